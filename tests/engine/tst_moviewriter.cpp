// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/audio/audiosource.h"
#include "engine/output/movie/moviewriter.h"

#include "engine/avichunks.h"
#include "engine/outputtesttools.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

using namespace quorvix::engine;
using outputtest::decodedFrames;
using outputtest::probeStream;
using outputtest::strictDecodeErrors;

// Tests MovieWriter by writing short AVI files and examining them with ffprobe, ffmpeg and the
// chunk reader from the test tools. Each test opens a writer on a temporary path, appends frames,
// finishes, and then compares the writer's counters with what the file really holds. The tests
// cover refused calls, a writer destroyed while open, a full queue, camera JPEGs stored unchanged
// and a file name that gets taken. The declaration here lets a codec be used as a test data
// column.
Q_DECLARE_METATYPE(quorvix::engine::MovieCodec)

namespace {

// 66667 microseconds a frame is about 15 frames a second.
constexpr qint64 kPeriodUs = 66667;

// Red above, blue below, with a moving bar so consecutive frames differ.
QImage pattern(int width, int height, int index, QImage::Format format = QImage::Format_RGB888)
{
    QImage image(width, height, format);
    image.fill(QColor(220, 20, 20));
    for (int y = height / 2; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixelColor(x, y, QColor(20, 20, 220));
    // The bar moves 8 columns a frame and wraps at the width: at 320 columns, frame 1 has it at 8
    // and frame 40 at 0 again.
    const int bar = (index * 8) % width;
    for (int y = 0; y < height; ++y)
        image.setPixelColor(bar, y, Qt::white);
    return image;
}

// A camera's JPEG frame of the given size, different for every index.
QByteArray cameraJpeg(QSize size, int index)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    pattern(size.width(), size.height(), index).save(&buffer, "JPEG", 60);
    return bytes;
}

MovieParams params(const QString &path, MovieCodec codec)
{
    // Members not set here keep their defaults; tests that need others change the returned copy
    // before open().
    MovieParams p;
    p.path = path;
    p.codec = codec;
    p.width = 320;
    p.height = 240;
    p.periodUs = kPeriodUs;
    p.quality = 80;
    return p;
}

} // namespace

class TestMovieWriter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void frameByFrame_data();
    void frameByFrame();
    void frameByFrameStates();
    void destroyingOpenWriterKeepsFile();
    void tryAppendWithFullQueue();
    void frameByFrameKeepsCameraJpeg_data();
    void frameByFrameKeepsCameraJpeg();
    void nameTakenMeanwhileIsSavedBeside();
};

void TestMovieWriter::initTestCase()
{
    // A skip in initTestCase() skips the whole class, as the later tests need ffprobe to judge
    // their files.
    if (outputtest::runTool(QStringLiteral("ffprobe"), {QStringLiteral("-version")}).exitCode != 0)
        QSKIP("ffprobe is not installed");
}

void TestMovieWriter::frameByFrame_data()
{
    QTest::addColumn<MovieCodec>("codec");
    QTest::addColumn<QString>("codecName");
    QTest::addColumn<int>("imageFormat");
    QTest::newRow("mjpeg") << MovieCodec::Mjpeg << "mjpeg" << int(QImage::Format_RGB888);
    QTest::newRow("mjpeg rgb32") << MovieCodec::Mjpeg << "mjpeg" << int(QImage::Format_RGB32);
    QTest::newRow("raw") << MovieCodec::Raw24 << "rawvideo" << int(QImage::Format_RGB888);
    QTest::newRow("raw rgb32") << MovieCodec::Raw24 << "rawvideo" << int(QImage::Format_RGB32);
}

void TestMovieWriter::frameByFrame()
{
    QFETCH(MovieCodec, codec);
    QFETCH(QString, codecName);
    QFETCH(int, imageFormat);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("frames.avi"));
    MovieWriter writer;
    QString error;
    QVERIFY2(writer.open(params(file, codec), &error), qPrintable(error));
    for (int i = 0; i < 12; ++i)
        QVERIFY(writer.appendVideo(pattern(320, 240, i, QImage::Format(imageFormat))));
    // The thirteenth frame is a quarter of the movie's area. It has to count as a normal frame,
    // and the file must still hold one uniform stream.
    QVERIFY(writer.appendVideo(pattern(160, 120, 0))); // another size is scaled
    QVERIFY2(writer.finish(&error), qPrintable(error));
    QCOMPARE(writer.framesWritten(), 13);
    // movieProblem() returns an empty string for a good file. Comparing it instead of testing a
    // bool puts the problem's text into the failure message.
    QCOMPARE(outputtest::movieProblem(file, 13, codecName), QString());

    // Stored bottom-up where AVI wants it, decoded upright.
    const QString png = dir.filePath(QStringLiteral("first.png"));
    const auto r = outputtest::runTool(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), file, QStringLiteral("-frames:v"), QStringLiteral("1"), png});
    QCOMPARE(r.exitCode, 0);
    const QImage first(png);
    QCOMPARE(first.size(), QSize(320, 240));
    // Frame 0 has its white bar in column 0, so column 100 is clear of it. Rows 20 and 220 lie on
    // either side of the colour change at row 120. A movie stored upside down would swap the two
    // colours.
    const QColor top = first.pixelColor(100, 20);
    const QColor bottom = first.pixelColor(100, 220);
    // The pattern uses 220 and 20; the limits 180 and 60 leave room for JPEG loss.
    QVERIFY2(top.red() > 180 && top.blue() < 60, qPrintable(top.name()));
    QVERIFY2(bottom.blue() > 180 && bottom.red() < 60, qPrintable(bottom.name()));
}

void TestMovieWriter::frameByFrameStates()
{
    QTemporaryDir dir;
    MovieWriter writer;
    const QImage frame = pattern(320, 240, 0);
    // Before open() the writer has to refuse both ways of appending as well as finish().
    QVERIFY(!writer.appendVideo(frame));
    QVERIFY(!writer.tryAppendVideo(frame));
    QVERIFY(!writer.finish());
    QString error;
    // The parent folder does not exist, so open() fails and has to name the path. The same writer
    // must still open the next file.
    QVERIFY(!writer.open(params(dir.filePath(QStringLiteral("no/such/folder.avi")), MovieCodec::Mjpeg), &error));
    QVERIFY(error.contains(QStringLiteral("folder.avi")));
    QVERIFY(writer.open(params(dir.filePath(QStringLiteral("a.avi")), MovieCodec::Mjpeg), &error));
    // A second open() during a movie is refused without creating b.avi, and the movie in a.avi
    // goes on.
    QVERIFY(!writer.open(params(dir.filePath(QStringLiteral("b.avi")), MovieCodec::Mjpeg), &error));
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("b.avi"))));
    QVERIFY(writer.appendVideo(frame));
    // A null image is refused but does not fail the movie: finish() below succeeds and one frame
    // is decoded at the end.
    QVERIFY(!writer.appendVideo(QImage()));
    QVERIFY(writer.finish(&error));
    // After finish() the writer refuses calls just as it did before open().
    QVERIFY(!writer.appendVideo(frame));
    QVERIFY(!writer.tryAppendVideo(frame));
    QVERIFY(!writer.finish());
    QCOMPARE(decodedFrames(dir.filePath(QStringLiteral("a.avi"))), 1);
}

void TestMovieWriter::destroyingOpenWriterKeepsFile()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("dropped.avi"));
    {
        // The inner block destroys the writer without finish(). The file is examined only after
        // that, so the destructor has to write out all five frames and complete the file.
        MovieWriter writer;
        QVERIFY(writer.open(params(file, MovieCodec::Mjpeg)));
        for (int i = 0; i < 5; ++i)
            QVERIFY(writer.appendVideo(pattern(320, 240, i)));
    }
    QCOMPARE(outputtest::movieProblem(file, 5, QStringLiteral("mjpeg")), QString());
}

void TestMovieWriter::tryAppendWithFullQueue()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("try.avi"));
    MovieParams p = params(file, MovieCodec::Mjpeg);
    p.width = 1920;
    p.height = 1080;
    // One place in the queue makes the refusal easy to reach, and the large frame size keeps that
    // place taken for longer.
    p.queueFrames = 1;
    MovieWriter writer;
    QString error;
    QVERIFY2(writer.open(p, &error), qPrintable(error));
    QCOMPARE(writer.queuedVideoFrames(), 0);
    // Compressing a 1080p frame takes the writer milliseconds and handing one over takes
    // microseconds, so the one place is soon taken when a try comes.
    const QImage frame = pattern(1920, 1080, 0);
    qint64 accepted = 0;
    bool refused = false;
    // The first refusal ends the loop. The limit of 100 makes the test fail instead of running on
    // if the queue never fills.
    for (int i = 0; i < 100 && !refused; ++i) {
        if (writer.tryAppendVideo(frame))
            ++accepted;
        else
            refused = true;
        QVERIFY(writer.queuedVideoFrames() <= 1);
    }
    QVERIFY(refused);
    // The first try meets an empty queue, so at least one frame must have been taken.
    QVERIFY(accepted >= 1);
    QCOMPARE(writer.framesDropped(), 0); // a try without room is not a dropped frame
    QVERIFY(writer.appendVideo(frame)); // waits for the room
    ++accepted;
    // finish() has to write what is still queued: the queue is empty afterwards, and the frames
    // written equal those accepted, the waiting one included.
    QVERIFY2(writer.finish(&error), qPrintable(error));
    QCOMPARE(writer.queuedVideoFrames(), 0);
    QCOMPARE(writer.framesWritten(), accepted);
    QCOMPARE(writer.framesDropped(), 0);
    QCOMPARE(decodedFrames(file), accepted);
}

void TestMovieWriter::frameByFrameKeepsCameraJpeg_data()
{
    QTest::addColumn<bool>("keepCameraJpeg");
    QTest::newRow("kept") << true;
    QTest::newRow("encoded again") << false;
}

// A frame-by-frame movie takes the source's frame as it is: a camera's JPEG goes into an MJPEG
// movie byte for byte (unless asked to encode it again), whichever way it was handed over.
void TestMovieWriter::frameByFrameKeepsCameraJpeg()
{
    QFETCH(bool, keepCameraJpeg);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("camera.avi"));
    MovieParams p = params(file, MovieCodec::Mjpeg);
    p.keepCameraJpeg = keepCameraJpeg;
    MovieWriter writer;
    QString error;
    QVERIFY2(writer.open(p, &error), qPrintable(error));
    QList<QByteArray> jpegs;
    for (int i = 0; i < 4; ++i) {
        jpegs << cameraJpeg(QSize(320, 240), i);
        // The first member is left empty, so the frame brings only JPEG bytes with their size and
        // index.
        const VideoFrame frame{{}, jpegs.last(), QSize(320, 240), i, 0, {}};
        // Odd frames use appendVideo(). Even ones try first and fall back to the waiting call when
        // the queue has no room, so a busy writer does not fail the test.
        QVERIFY(i % 2 ? writer.appendVideo(frame) : (writer.tryAppendVideo(frame) || writer.appendVideo(frame)));
    }
    QVERIFY2(writer.finish(&error), qPrintable(error));
    QCOMPARE(writer.framesWritten(), 4);
    QCOMPARE(writer.framesPassedThrough(), keepCameraJpeg ? 4 : 0);
    // Reads the stored chunks without decoding them, as only the raw bytes show whether a JPEG was
    // encoded again.
    const QList<QByteArray> chunks = outputtest::videoChunks(file);
    QCOMPARE(chunks.size(), 4);
    // Works both ways: with keepCameraJpeg each chunk has to equal its source, without it each one
    // has to differ.
    for (int i = 0; i < 4; ++i)
        QCOMPARE(chunks[i] == jpegs[i], keepCameraJpeg);
    QCOMPARE(outputtest::movieProblem(file, 4, QStringLiteral("mjpeg")), QString());
}

// Something that is not a file took the movie's name while it was written: the movie is whole and
// saved beside it, a success that says where.
void TestMovieWriter::nameTakenMeanwhileIsSavedBeside()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("taken.avi"));
    MovieWriter writer;
    QString error;
    QVERIFY2(writer.open(params(file, MovieCodec::Mjpeg), &error), qPrintable(error));
    for (int i = 0; i < 3; ++i)
        QVERIFY(writer.appendVideo(pattern(320, 240, i)));
    // mkdir() succeeds only if nothing has this name yet, so this also shows that the open movie
    // is not being written under its final name.
    QVERIFY(QDir().mkdir(file));
    QVERIFY2(writer.finish(&error), qPrintable(error));
    QVERIFY(!writer.hasFailed());
    // The folder that took the name must still be there, neither replaced nor removed.
    QVERIFY(QFileInfo(file).isDir());
    const QString saved = writer.savedPath();
    // The movie needs a file name of its own, and the note has to contain that path so that the
    // user can find it.
    QVERIFY2(!saved.isEmpty() && QFileInfo(saved).fileName() != QFileInfo(file).fileName(), qPrintable(saved));
    QVERIFY2(writer.placementNote().contains(saved), qPrintable(writer.placementNote()));
    QCOMPARE(outputtest::movieProblem(saved, 3, QStringLiteral("mjpeg")), QString());
}

QTEST_GUILESS_MAIN(TestMovieWriter)
#include "tst_moviewriter.moc"
