// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/stills/stillwriter.h"

#include "engine/outputtesttools.h"

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>
#include <QTest>

using namespace quorvix::engine;

namespace {

// Distinct quadrants so a flipped or channel-swapped file shows up.
QImage quadrants(int width, int height, QImage::Format format)
{
    // Integer halves decide the borders: at width 333 the left half is columns 0 to 165 and the
    // right half 166 to 332. The colours are red and green on top, blue and near-white below.
    // setPixelColor converts to the given format, so an RGB16 image already holds rounded colours.
    QImage image(width, height, format);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool right = x >= width / 2;
            const bool bottom = y >= height / 2;
            image.setPixelColor(x, y, bottom ? (right ? QColor(250, 250, 250) : QColor(0, 0, 240)) : (right ? QColor(0, 230, 0) : QColor(240, 0, 0)));
        }
    }
    return image;
}

// Each channel has to be within the tolerance by itself; differences are not summed, and alpha is
// not compared.
bool near(QColor a, QColor b, int tolerance)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance && qAbs(a.blue() - b.blue()) <= tolerance;
}

// Hidden files are listed too, so a temporary file with a leading dot counts as a leftover.
// Subfolders are not listed, and a folder that does not exist gives an empty list.
QStringList leftovers(const QString &folder, const QString &keep)
{
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    names.removeAll(keep);
    return names;
}

} // namespace

class TestStillWriter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test finds these slots by name: a slot ending in _data runs first and fills the table,
    // then its partner runs once per row.
    void roundTrip_data();
    void roundTrip();
    void jpegQualityRange();
    void replacesExistingFile();
    void failureLeavesNothing_data();
    void failureLeavesNothing();
};

void TestStillWriter::roundTrip_data()
{
    // QFETCH looks a column up by this name and needs the same type, so names and types here must
    // match those in roundTrip(). The enums travel as int.
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("imageFormat");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("tolerance");
    // 333 wide: 999-byte rows need BMP padding.
    QTest::newRow("bmp rgb888") << int(StillBmp) << int(QImage::Format_RGB888) << QSize(333, 201) << 0;
    QTest::newRow("bmp rgb32") << int(StillBmp) << int(QImage::Format_RGB32) << QSize(333, 201) << 0;
    // RGB16 keeps 5 or 6 bits a channel, so widening to 8 bits may round differently on the two
    // sides; a tolerance of 8 covers that.
    QTest::newRow("bmp other format") << int(StillBmp) << int(QImage::Format_RGB16) << QSize(64, 48) << 8;
    // JPEG is lossy even on flat colour, hence a tolerance where the BMP rows from 8-bit formats
    // must match exactly.
    QTest::newRow("jpeg rgb888") << int(StillJpeg) << int(QImage::Format_RGB888) << QSize(333, 201) << 24;
    QTest::newRow("jpeg rgb32") << int(StillJpeg) << int(QImage::Format_RGB32) << QSize(1920, 1080) << 24;
}

void TestStillWriter::roundTrip()
{
    QFETCH(int, format);
    QFETCH(int, imageFormat);
    QFETCH(QSize, size);
    QFETCH(int, tolerance);
    QTemporaryDir dir;
    // The suffix names no image format, so the writer has to go by its format argument and the
    // reader by the contents of the file.
    const QString path = dir.filePath(QStringLiteral("still.noext"));
    const QImage frame = quadrants(size.width(), size.height(), QImage::Format(imageFormat));
    QString error;
    QVERIFY2(writeStill(frame, path, format, 90, &error), qPrintable(error));
    // After a success the still must be alone in the folder, with no temporary file beside it.
    QCOMPARE(leftovers(dir.path(), QStringLiteral("still.noext")), QStringList());

    QImageReader reader(path);
    QCOMPARE(reader.format(), format == StillBmp ? QByteArray("bmp") : QByteArray("jpeg"));
    const QImage back = reader.read();
    QVERIFY2(!back.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(back.size(), size);
    if (format == StillBmp)
        QCOMPARE(back.depth(), 32); // Qt reads 24-bit BMP as RGB32
    // One probe sits in the middle of each quadrant, away from the borders where JPEG blurs
    // neighbouring colours. For 333x201 they are (83,50), (249,50), (83,150) and (249,150), with
    // the borders at x 166 and y 100.
    const QPoint probes[] = {{size.width() / 4, size.height() / 4}, {3 * size.width() / 4, size.height() / 4},
                             {size.width() / 4, 3 * size.height() / 4}, {3 * size.width() / 4, 3 * size.height() / 4}};
    for (const QPoint &p : probes)
        QVERIFY2(near(back.pixelColor(p), frame.pixelColor(p), tolerance), qPrintable(QStringLiteral("pixel %1,%2").arg(p.x()).arg(p.y())));

    // BMP3: ImageMagick's name for the BITMAPINFOHEADER layout.
    const auto identify = outputtest::runTool(QStringLiteral("identify"), {QStringLiteral("-regard-warnings"), QStringLiteral("-format"), QStringLiteral("%m %w %h"), path});
    // With -regard-warnings a mere warning also gives a nonzero exit code, so a second decoder
    // must accept the file without complaint.
    QCOMPARE(identify.exitCode, 0);
    // For the first row this expects "BMP3 333 201".
    QCOMPARE(QString::fromLatin1(identify.out), QStringLiteral("%1 %2 %3").arg(format == StillBmp ? QStringLiteral("BMP3") : QStringLiteral("JPEG")).arg(size.width()).arg(size.height()));
    if (format == StillJpeg) {
        // The quality asked for, and chroma halved both ways (4:2:0).
        const auto jpeg = outputtest::runTool(QStringLiteral("identify"), {QStringLiteral("-format"), QStringLiteral("%Q %[jpeg:sampling-factor]"), path});
        QCOMPARE(QString::fromLatin1(jpeg.out), QStringLiteral("90 2x2,1x1,1x1"));
    }
}

void TestStillWriter::jpegQualityRange()
{
    QTemporaryDir dir;
    QImage frame(320, 240, QImage::Format_RGB888);
    // The masks wrap the products at 256, which gives a busy picture. A flat one would compress
    // well at either quality and leave little difference in size to measure.
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x)
            frame.setPixel(x, y, qRgb((x * 7) & 255, (y * 5) & 255, (x * y) & 255));
    QString error;
    QVERIFY2(writeStill(frame, dir.filePath(QStringLiteral("low")), StillJpeg, 0, &error), qPrintable(error));
    QVERIFY2(writeStill(frame, dir.filePath(QStringLiteral("high")), StillJpeg, 100, &error), qPrintable(error));
    // The factor of three shows that the quality value reaches the encoder, without tying the test
    // to exact file sizes.
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("low"))).size() * 3 < QFileInfo(dir.filePath(QStringLiteral("high"))).size());
    QVERIFY(!QImage(dir.filePath(QStringLiteral("low"))).isNull());
    // 0 is the encoder's lowest quality, 1.
    const auto identify = outputtest::runTool(QStringLiteral("identify"), {QStringLiteral("-format"), QStringLiteral("%Q "), dir.filePath(QStringLiteral("low")), dir.filePath(QStringLiteral("high"))});
    // identify prints the files in argument order with nothing between them, so the trailing space
    // in the format keeps the two numbers apart.
    QCOMPARE(QString::fromLatin1(identify.out), QStringLiteral("1 100 "));
}

void TestStillWriter::replacesExistingFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("shot.bmp"));
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old");
    // Closing flushes the three bytes, so the writer meets a finished file under its target name.
    old.close();
    QString error;
    QVERIFY2(writeStill(quadrants(16, 16, QImage::Format_RGB888), path, StillBmp, 0, &error), qPrintable(error));
    // The two BMP headers take 14 + 40 = 54 bytes. A row of 16 pixels is 48 bytes, already a
    // multiple of 4, so there is no padding and the file is 822 bytes.
    QCOMPARE(QFileInfo(path).size(), 54 + 16 * 48);
    QCOMPARE(leftovers(dir.path(), QStringLiteral("shot.bmp")), QStringList());

    // A replaced file keeps its permissions, and a symbolic link keeps pointing at the file it
    // named, which gets the new picture.
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    const QString link = dir.filePath(QStringLiteral("latest.bmp"));
    // The first argument is the existing file and the second the name of the new link.
    QVERIFY(QFile::link(path, link));
    QVERIFY2(writeStill(quadrants(8, 8, QImage::Format_RGB888), link, StillBmp, 0, &error), qPrintable(error));
    // Renaming a finished file over the link would turn the link into a regular file; this check
    // catches that.
    QVERIFY(QFileInfo(link).isSymLink());
    // The size is read through the original path: 8 rows of 24 bytes plus the headers, 246 in all,
    // so the second picture went to the linked file.
    QCOMPARE(QFileInfo(path).size(), 54 + 8 * 24);
    // Group read must be set, and group write and other read clear. A new file with mode 0644
    // would fail on other read, and a private temporary file with mode 0600 on group read.
    QCOMPARE(QFileInfo(path).permissions() & (QFile::ReadOther | QFile::WriteGroup | QFile::ReadGroup),
             QFile::Permissions(QFile::ReadGroup));
}

void TestStillWriter::failureLeavesNothing_data()
{
    QTest::addColumn<QString>("place");  // how the target is set up
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("nullFrame");
    QTest::newRow("empty name") << "empty" << int(StillJpeg) << false;
    QTest::newRow("empty name, unknown format, null frame") << "empty" << 2 << true;
    QTest::newRow("missing folder") << "missing" << int(StillBmp) << false;
    QTest::newRow("folder at the name") << "folder" << int(StillBmp) << false;
    QTest::newRow("read-only folder") << "readonly" << int(StillJpeg) << false;
    // The BMP needs 54 + 1920 * 1080 * 3 = 6220854 bytes, against 196608 on the mount.
    QTest::newRow("full disk bmp") << "full" << int(StillBmp) << false;
    QTest::newRow("full disk jpeg") << "full" << int(StillJpeg) << false;
    QTest::newRow("unknown format") << "plain" << 2 << false;
    QTest::newRow("null frame") << "plain" << int(StillJpeg) << true;
}

void TestStillWriter::failureLeavesNothing()
{
    QFETCH(QString, place);
    QFETCH(int, format);
    QFETCH(bool, nullFrame);
    QTemporaryDir dir;
    QString folder = dir.filePath(QStringLiteral("target"));
    // Declared after dir, so it is destroyed first, before the temporary folder that contains the
    // mount point is removed.
    std::unique_ptr<outputtest::ScratchMount> mount;
    if (place == QLatin1String("readonly") || place == QLatin1String("full")) {
        // Root ignores permission bits, so a read-only or tiny filesystem is the honest check.
        mount = std::make_unique<outputtest::ScratchMount>(folder, QStringLiteral("size=192k"));
        if (!mount->mounted())
            QSKIP("cannot mount a scratch tmpfs here");
    } else {
        QDir().mkpath(folder);
    }
    QString path = folder + QStringLiteral("/shot");
    const QByteArray oldContents("previous still");
    // The read-only, full and plain cases start with a previous still in place, which has to
    // survive the failed write.
    if (place != QLatin1String("missing") && place != QLatin1String("empty") && place != QLatin1String("folder")) {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(oldContents);
        old.close();
    }
    // This has to come after the old still is written, since nothing can be created once the mount
    // is read-only.
    if (place == QLatin1String("readonly"))
        QVERIFY(mount->remountReadOnly());
    // The folder "nowhere" is never created here. The untouched target folder is still searched
    // for leftovers at the end.
    if (place == QLatin1String("missing"))
        path = dir.filePath(QStringLiteral("nowhere/shot"));
    if (place == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(path));
    if (place == QLatin1String("empty"))
        path.clear();

    // Noise defeats JPEG compression so a 1080p frame cannot fit in 192 KiB.
    QImage frame;
    if (!nullFrame) {
        frame = QImage(1920, 1080, QImage::Format_RGB888);
        // A fixed seed makes the noise the same on each run. The unsigned arithmetic wraps at 32
        // bits, and the top byte is taken because the low bits of such a generator repeat after
        // short periods.
        quint32 seed = 1;
        for (int y = 0; y < frame.height(); ++y) {
            // A row is 5760 bytes, a multiple of 4, so the loop over width * 3 fills the whole
            // scan line.
            uchar *line = frame.scanLine(y);
            for (int i = 0; i < frame.width() * 3; ++i)
                line[i] = uchar((seed = seed * 1664525u + 1013904223u) >> 24);
        }
    }
    QString error;
    QVERIFY(!writeStill(frame, path, format, 95, &error));
    QVERIFY(!error.isEmpty());
    if (!path.isEmpty())
        QVERIFY2(error.contains(path), qPrintable(error));
    else // the name is named as the cause, before anything else that is wrong
        QVERIFY2(error.contains(QStringLiteral("the file name is empty")), qPrintable(error));
    // A folder at the target name must still be a folder afterwards. It does not show up in
    // leftovers(), which lists files only.
    if (place == QLatin1String("folder")) {
        QVERIFY(QFileInfo(path).isDir());
    } else if (place != QLatin1String("missing") && place != QLatin1String("empty")) {
        QFile old(path);
        QVERIFY(old.open(QIODevice::ReadOnly));
        // Comparing the contents also catches a file that was truncated or partly overwritten
        // before the write failed.
        QCOMPARE(old.readAll(), oldContents);
    }
    QCOMPARE(leftovers(folder, QStringLiteral("shot")), QStringList());
}

// The guiless main creates a QCoreApplication, so the test needs no display; QImage works without
// one.
QTEST_GUILESS_MAIN(TestStillWriter)
#include "tst_stillwriter.moc"
