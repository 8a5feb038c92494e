#include "engine/output/audiosource.h"
#include "engine/output/moviecapture.h"
#include "engine/output/moviewriter.h"

#include "engine/outputtesttools.h"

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

Q_DECLARE_METATYPE(quorvix::engine::MovieCodec)

namespace {

constexpr qint64 kPeriodUs = 66667;

// Red above, blue below, with a moving bar so consecutive frames differ.
QImage pattern(int width, int height, int index, QImage::Format format = QImage::Format_RGB888)
{
    QImage image(width, height, format);
    image.fill(QColor(220, 20, 20));
    for (int y = height / 2; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixelColor(x, y, QColor(20, 20, 220));
    const int bar = (index * 8) % width;
    for (int y = 0; y < height; ++y)
        image.setPixelColor(bar, y, Qt::white);
    return image;
}

MovieParams params(const QString &path, MovieCodec codec)
{
    MovieParams p;
    p.path = path;
    p.codec = codec;
    p.width = 320;
    p.height = 240;
    p.periodUs = kPeriodUs;
    p.quality = 80;
    return p;
}

// A source whose frame changes every `changeUs` of real time.
FrameProvider timedSource(qint64 changeUs, std::shared_ptr<std::atomic<qint64>> lastSequence = {})
{
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    auto frames = std::make_shared<std::vector<QImage>>();
    for (int i = 0; i < 8; ++i)
        frames->push_back(pattern(320, 240, i));
    return [=] {
        const qint64 sequence = timer->nsecsElapsed() / 1000 / changeUs;
        if (lastSequence)
            *lastSequence = sequence;
        return CaptureFrame{frames->at(size_t(sequence % 8)), sequence};
    };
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
    void capturePlays_data();
    void capturePlays();
    void captureTiming_data();
    void captureTiming();
    void abortKeepsPlayableFile();
    void fullDiskKeepsWhatWasWritten();
    void audioMatchesVideo();
    void unavailableAudioFailsCleanly();

private:
    void checkMovie(const QString &file, qint64 frames, const QString &codecName);
};

void TestMovieWriter::initTestCase()
{
    if (outputtest::runTool(QStringLiteral("ffprobe"), {QStringLiteral("-version")}).exitCode != 0)
        QSKIP("ffprobe is not installed");
}

void TestMovieWriter::checkMovie(const QString &file, qint64 frames, const QString &codecName)
{
    const QString errors = strictDecodeErrors(file);
    QVERIFY2(errors.isEmpty(), qPrintable(errors));
    const QJsonObject video = probeStream(file, QStringLiteral("v:0"));
    QCOMPARE(video.value(QStringLiteral("codec_name")).toString(), codecName);
    QCOMPARE(video.value(QStringLiteral("nb_read_frames")).toString().toLongLong(), frames);
    QCOMPARE(video.value(QStringLiteral("r_frame_rate")).toString(), QStringLiteral("1000000/66667"));
    QCOMPARE(video.value(QStringLiteral("avg_frame_rate")).toString(), QStringLiteral("1000000/66667"));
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
    QVERIFY(writer.appendVideo(pattern(160, 120, 0))); // another size is scaled
    QVERIFY2(writer.finish(&error), qPrintable(error));
    QCOMPARE(writer.framesWritten(), 13);
    checkMovie(file, 13, codecName);

    // Stored bottom-up where AVI wants it, decoded upright.
    const QString png = dir.filePath(QStringLiteral("first.png"));
    const auto r = outputtest::runTool(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), file, QStringLiteral("-frames:v"), QStringLiteral("1"), png});
    QCOMPARE(r.exitCode, 0);
    const QImage first(png);
    QCOMPARE(first.size(), QSize(320, 240));
    const QColor top = first.pixelColor(100, 20);
    const QColor bottom = first.pixelColor(100, 220);
    QVERIFY2(top.red() > 180 && top.blue() < 60, qPrintable(top.name()));
    QVERIFY2(bottom.blue() > 180 && bottom.red() < 60, qPrintable(bottom.name()));
}

void TestMovieWriter::frameByFrameStates()
{
    QTemporaryDir dir;
    MovieWriter writer;
    const QImage frame = pattern(320, 240, 0);
    QVERIFY(!writer.appendVideo(frame));
    QVERIFY(!writer.finish());
    QString error;
    QVERIFY(!writer.open(params(dir.filePath(QStringLiteral("no/such/folder.avi")), MovieCodec::Mjpeg), &error));
    QVERIFY(error.contains(QStringLiteral("folder.avi")));
    QVERIFY(writer.open(params(dir.filePath(QStringLiteral("a.avi")), MovieCodec::Mjpeg), &error));
    QVERIFY(!writer.open(params(dir.filePath(QStringLiteral("b.avi")), MovieCodec::Mjpeg), &error));
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("b.avi"))));
    QVERIFY(writer.appendVideo(frame));
    QVERIFY(!writer.appendVideo(QImage()));
    QVERIFY(writer.finish(&error));
    QVERIFY(!writer.appendVideo(frame));
    QVERIFY(!writer.finish());
    QCOMPARE(decodedFrames(dir.filePath(QStringLiteral("a.avi"))), 1);
}

void TestMovieWriter::destroyingOpenWriterKeepsFile()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("dropped.avi"));
    {
        MovieWriter writer;
        QVERIFY(writer.open(params(file, MovieCodec::Mjpeg)));
        for (int i = 0; i < 5; ++i)
            QVERIFY(writer.appendVideo(pattern(320, 240, i)));
    }
    checkMovie(file, 5, QStringLiteral("mjpeg"));
}

void TestMovieWriter::capturePlays_data()
{
    QTest::addColumn<MovieCodec>("codec");
    QTest::addColumn<QString>("codecName");
    QTest::newRow("mjpeg") << MovieCodec::Mjpeg << "mjpeg";
    QTest::newRow("raw") << MovieCodec::Raw24 << "rawvideo";
}

void TestMovieWriter::capturePlays()
{
    QFETCH(MovieCodec, codec);
    QFETCH(QString, codecName);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("capture.avi"));
    MovieCapture capture;
    QSignalSpy finished(&capture, &MovieCapture::finished);
    QString error;
    QVERIFY2(capture.start(params(file, codec), 1000, timedSource(10000), {}, &error), qPrintable(error));
    QCOMPARE(capture.limitMs(), 1000);
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.first().at(0).toBool(), true);
    QVERIFY(capture.succeeded());
    QVERIFY(capture.elapsedMs() >= 900);
    // 1 s at 66667 us is 15 slots.
    QCOMPARE(capture.framesWritten() + capture.framesDropped(), 15);
    QCOMPARE(capture.framesDropped(), 0);
    checkMovie(file, capture.framesWritten(), codecName);
}

void TestMovieWriter::captureTiming_data()
{
    QTest::addColumn<qint64>("changeUs");
    QTest::newRow("slower source") << qint64(3 * kPeriodUs);
    QTest::newRow("faster source") << qint64(5000);
}

void TestMovieWriter::captureTiming()
{
    QFETCH(qint64, changeUs);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("timing.avi"));
    MovieCapture capture;
    QSignalSpy finished(&capture, &MovieCapture::finished);
    auto lastSequence = std::make_shared<std::atomic<qint64>>(0);
    QVERIFY(capture.start(params(file, MovieCodec::Mjpeg), 1200, timedSource(changeUs, lastSequence)));
    QVERIFY(finished.wait(5000));
    QVERIFY(capture.succeeded());
    QCOMPARE(capture.framesDropped(), 0);
    QCOMPARE(capture.framesWritten(), 18);
    if (changeUs > kPeriodUs) {
        // About two slots in three see no new frame.
        QVERIFY2(capture.framesRepeated() >= 9 && capture.framesRepeated() <= 14, qPrintable(QString::number(capture.framesRepeated())));
    } else {
        // The source ran ahead: far more source frames than slots, each slot a new one.
        QCOMPARE(capture.framesRepeated(), 0);
        QVERIFY(lastSequence->load() > 3 * capture.framesWritten());
    }
    QCOMPARE(decodedFrames(file), capture.framesWritten());
}

void TestMovieWriter::abortKeepsPlayableFile()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("aborted.avi"));
    MovieCapture capture;
    QSignalSpy finished(&capture, &MovieCapture::finished);
    QVERIFY(capture.start(params(file, MovieCodec::Mjpeg), 0, timedSource(kPeriodUs)));
    QCOMPARE(capture.limitMs(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(capture.framesWritten() >= 5, 5000);
    QVERIFY(capture.isRunning());
    capture.abort();
    QVERIFY(finished.wait(2000));
    QVERIFY(capture.succeeded());
    QVERIFY(!capture.isRunning());
    QVERIFY(capture.elapsedMs() < 2000);
    checkMovie(file, capture.framesWritten(), QStringLiteral("mjpeg"));
}

void TestMovieWriter::fullDiskKeepsWhatWasWritten()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("small"));
    // About 1.2 MiB of 230 KiB raw frames: a handful fit, a 2 s capture does not.
    outputtest::ScratchMount mount(folder, QStringLiteral("size=1200k"));
    if (!mount.mounted())
        QSKIP("cannot mount a scratch tmpfs here");
    const QString file = folder + QStringLiteral("/full.avi");
    MovieCapture capture;
    QSignalSpy finished(&capture, &MovieCapture::finished);
    QVERIFY(capture.start(params(file, MovieCodec::Raw24), 2000, timedSource(kPeriodUs)));
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.first().at(0).toBool(), false);
    QVERIFY(!capture.succeeded());
    QVERIFY2(capture.errorString().contains(file) && capture.errorString().contains(QStringLiteral("full")), qPrintable(capture.errorString()));
    QVERIFY(capture.framesWritten() > 0);
    QVERIFY(capture.framesWritten() < 30);
    checkMovie(file, capture.framesWritten(), QStringLiteral("rawvideo"));
}

void TestMovieWriter::audioMatchesVideo()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("tone.avi"));
    MovieParams p = params(file, MovieCodec::Mjpeg);
    p.audioSampleRate = 44100;
    p.audioChannels = 2;
    MovieCapture capture;
    QSignalSpy finished(&capture, &MovieCapture::finished);
    QVERIFY(capture.start(p, 1500, timedSource(kPeriodUs), std::make_unique<ToneGenerator>(1000.0)));
    QVERIFY(finished.wait(5000));
    QVERIFY2(capture.succeeded(), qPrintable(capture.errorString()));
    checkMovie(file, capture.framesWritten(), QStringLiteral("mjpeg"));

    const QJsonObject audio = probeStream(file, QStringLiteral("a:0"));
    QCOMPARE(audio.value(QStringLiteral("codec_name")).toString(), QStringLiteral("pcm_s16le"));
    QCOMPARE(audio.value(QStringLiteral("sample_rate")).toString(), QStringLiteral("44100"));
    QCOMPARE(audio.value(QStringLiteral("channels")).toInt(), 2);
    const double audioSeconds = outputtest::streamEndSeconds(file, QStringLiteral("a:0"));
    const double videoSeconds = outputtest::streamEndSeconds(file, QStringLiteral("v:0"));
    QVERIFY2(qAbs(audioSeconds - videoSeconds) <= kPeriodUs / 1e6, qPrintable(QStringLiteral("audio %1 s, video %2 s").arg(audioSeconds).arg(videoSeconds)));
    QVERIFY(videoSeconds > 1.4);
    QCOMPARE(capture.audioFramesWritten(), qint64(audioSeconds * 44100 + 0.5));
}

void TestMovieWriter::unavailableAudioFailsCleanly()
{
    // Whatever this machine has, opening the default input either works or says why.
    DeviceAudioSource device;
    QString error;
    const bool opened = device.open(44100, 2, &error);
    std::unique_ptr<AudioSource> failing;
    if (opened) {
        std::vector<qint16> buffer(4410 * 2);
        QVERIFY(device.read(buffer.data(), 4410));
        device.close();
        failing = std::make_unique<ToneGenerator>(); // fails on the channel count below
    } else {
        QVERIFY2(error.contains(QStringLiteral("audio input")), qPrintable(error));
        failing = std::make_unique<DeviceAudioSource>();
    }

    // A source that cannot open stops the start and leaves no file.
    QTemporaryDir dir;
    MovieParams p = params(dir.filePath(QStringLiteral("bad.avi")), MovieCodec::Mjpeg);
    p.audioSampleRate = 44100;
    p.audioChannels = opened ? 0 : 2;
    MovieCapture capture;
    error.clear();
    QVERIFY(!capture.start(p, 500, timedSource(kPeriodUs), std::move(failing), &error));
    QVERIFY(error.contains(p.path));
    QVERIFY(!capture.isRunning());
    QVERIFY(!QFileInfo::exists(p.path));
}

QTEST_GUILESS_MAIN(TestMovieWriter)
#include "tst_moviewriter.moc"
