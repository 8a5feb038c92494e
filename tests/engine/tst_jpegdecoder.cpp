// SPDX-License-Identifier: LGPL-2.1-or-later
// Camera JPEG frames as cameras and cables deliver them: whole, with stray bytes before the end
// marker (many webcams), cut off, or with broken data between intact markers.
#include "engine/source/jpegcheck.h"
#include "engine/source/jpegdecoder.h"

#include <QBuffer>
#include <QTest>

using namespace quorvix::engine;

namespace {

// Tests JpegDecoder and checkCameraJpeg() on the same kinds of good and damaged frames. jpegOf()
// encodes a colour gradient whose corners are known, and the data functions damage copies of it at
// chosen places. restartFrame() assembles a small frame with restart markers, which serves the
// marker check only. In both data functions a row gives the expected outcome as a piece of the
// error text, so a frame has to be refused for the right reason.
QByteArray jpegOf(QSize size)
{
    QImage picture(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            picture.setPixel(x, y, qRgb(x * 255 / size.width(), y * 255 / size.height(), 128));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "JPEG", 90);
    return bytes;
}

// A 32x16 4:2:2 frame with a restart marker after every unit of 16x8 pixels (four units, so three
// markers), as cameras with restart markers send it, built marker by marker without Huffman
// tables (UVC cameras leave them out); `restarts` are the markers' numbers as sent.
QByteArray restartFrame(const QList<int> &restarts, bool restartAtEnd = false)
{
    QByteArray frame = QByteArray::fromHex("ffd8"
                                           "ffc00011080010002003012100021101031101"
                                           "ffdd00040001"
                                           "ffda000c03010002110311003f00");
    const QByteArray unit = QByteArray::fromHex("1234ff0056");
    frame += unit;
    // Restart markers are FF D0 to FF D7, so n has to be 0 to 7; 2 gives FF D2. A unit follows
    // each marker, so the frame holds one unit more than it has markers.
    for (int n : restarts)
        frame += QByteArray::fromHex("ff") + char(0xd0 + n) + unit;
    // Continues the count after the last unit: after {0, 1, 2} the size is 3, which gives FF D3.
    // The modulo follows the numbering, which goes from 7 back to 0.
    if (restartAtEnd)
        frame += QByteArray::fromHex("ff") + char(0xd0 + restarts.size() % 8);
    return frame + QByteArray::fromHex("ffd9");
}

} // namespace

class TestJpegDecoder : public QObject
{
    Q_OBJECT

private slots:
    void frames_data()
    {
        QTest::addColumn<QByteArray>("jpeg");
        QTest::addColumn<QSize>("atLeast");
        QTest::addColumn<QSize>("decoded"); // invalid: refused as damaged
        QTest::addColumn<QString>("reason");

        const QByteArray whole = jpegOf({640, 480});
        QTest::newRow("whole") << whole << QSize() << QSize(640, 480) << QString();
        // Half size, 320x240, still covers 300x200, while a quarter, 160x120, would not.
        QTest::newRow("scaled to fit 300x200") << whole << QSize(300, 200) << QSize(320, 240) << QString();
        // One eighth is the smallest result, however little is asked for: 640x480 gives 80x60.
        QTest::newRow("smallest scale") << whole << QSize(1, 1) << QSize(80, 60) << QString();
        QByteArray padded = whole;
        // The last two bytes are the end marker, so inserting at size - 2 puts the stray bytes
        // right in front of it.
        padded.insert(padded.size() - 2, QByteArray(9, '\x11'));
        QTest::newRow("stray bytes before the end marker") << padded << QSize() << QSize(640, 480) << QString();
        QTest::newRow("zero fill after the end marker") << whole + QByteArray(100, '\0') << QSize() << QSize(640, 480)
                                                        << QString();
        QTest::newRow("cut off") << whole.left(whole.size() * 4 / 10) << QSize() << QSize() << "no end marker";
        QByteArray broken = whole;
        // Overwrites 400 bytes from the middle on. The start and end markers stay, so only
        // decoding the data can show the damage.
        for (qsizetype i = broken.size() / 2; i < broken.size() / 2 + 400; ++i)
            broken[i] = char(0xff);
        QTest::newRow("broken data, markers intact") << broken << QSize() << QSize() << "damaged JPEG frame";
        QTest::newRow("not a JPEG") << QByteArray(1000, 'x') << QSize() << QSize() << "no start marker";
    }

    void frames()
    {
        QFETCH(QByteArray, jpeg);
        QFETCH(QSize, atLeast);
        QFETCH(QSize, decoded);
        QFETCH(QString, reason);
        JpegDecoder decoder;
        QString error;
        const QImage image = decoder.decode(jpeg, atLeast, &error);
        // An invalid expected size means the image has to be null, a valid one that it must not
        // be.
        QCOMPARE(image.isNull(), !decoded.isValid());
        if (decoded.isValid())
            QCOMPARE(image.size(), decoded);
        if (!reason.isEmpty())
            QVERIFY2(error.contains(reason), qPrintable(error));
        else
            QVERIFY2(error.isEmpty(), qPrintable(error));
        // Red rises from 0 at the left edge to 254 at the right (639 * 255 / 640). The margin of
        // 24 leaves room for JPEG loss and scaling.
        if (decoded.isValid()) // the gradient survived: right colours, right place
            QVERIFY(qAbs(qRed(image.pixel(image.width() - 1, 0)) - 255) < 24 && qRed(image.pixel(0, 0)) < 24);
    }

    // The one check every camera frame passes: a walk over its markers, no decoding.
    void cameraCheck_data()
    {
        QTest::addColumn<QByteArray>("jpeg");
        QTest::addColumn<QSize>("streamSize");
        QTest::addColumn<QString>("reason"); // empty: passes

        const QByteArray whole = jpegOf({320, 240});
        QTest::newRow("whole, the stream's size") << whole << QSize(320, 240) << QString();
        // An invalid stream size turns the size comparison off; cameraCheck() then expects the
        // picture's own 320x240.
        QTest::newRow("whole, any size") << whole << QSize() << QString();
        QByteArray padded = whole;
        padded.insert(padded.size() - 2, QByteArray(9, '\x11'));
        QTest::newRow("stray bytes before the end marker") << padded << QSize(320, 240) << QString();
        QTest::newRow("zero fill after the end marker") << whole + QByteArray(64, '\0') << QSize(320, 240) << QString();
        QTest::newRow("another size than the stream's") << whole << QSize(640, 480) << "a 320x240 JPEG frame in a 640x480 stream";
        QTest::newRow("cut off in the data") << whole.left(whole.size() / 2) << QSize(320, 240) << "cut short";
        QTest::newRow("cut off in the header") << whole.left(30) << QSize(320, 240) << "runs past the end";
        QTest::newRow("not a JPEG") << QByteArray(1000, 'x') << QSize(320, 240) << "no start marker";
        // Zero bytes after the end marker pass, as the row above shows, but a second frame does
        // not.
        QTest::newRow("the next frame's start after the end") << whole + whole << QSize(320, 240) << "bytes after the JPEG end marker";
        QByteArray header = whole;
        // The length 2 is passed along with the bytes FF C0, the marker of a baseline frame
        // header. In that segment the marker, the length and the precision take five bytes, so the
        // height is at offsets 5 and 6.
        const qsizetype frameHeader = header.indexOf(QByteArray("\xff\xc0", 2));
        header[frameHeader + 5] = header[frameHeader + 6] = 0; // a picture 0 lines high
        QTest::newRow("no height in the header") << header << QSize(320, 240) << "without a picture size";
        QByteArray restarted = whole;
        restarted.insert(restarted.size() * 2 / 3, QByteArray("\xff\xd8", 2));
        QTest::newRow("a start marker inside the data") << restarted << QSize(320, 240) << "marker FFD8 out of place";
        QByteArray noFrameHeader = whole;
        // FF E5 is an application segment, which a marker walk steps over, so the scan is reached
        // with no picture size known.
        noFrameHeader[frameHeader + 1] = char(0xe5); // an application segment instead
        QTest::newRow("picture data before any frame header") << noFrameHeader << QSize(320, 240) << "before the frame header";

        QTest::newRow("restart markers in order") << restartFrame({0, 1, 2}) << QSize(32, 16) << QString();
        // A fourth marker, behind the last unit, is accepted although the picture needs three.
        QTest::newRow("one more restart marker after the last unit") << restartFrame({0, 1, 2}, true) << QSize(32, 16)
                                                                     << QString();
        // Three markers is the right count, but the second one is numbered 2 where 1 should follow
        // 0.
        QTest::newRow("a restart marker skipped") << restartFrame({0, 2, 3}) << QSize(32, 16)
                                                  << "restart marker 2 where 1 was due";
        // The numbers 0 and 1 are in order, so only the count gives the loss away: 32x16 in units
        // of 16x8 is four units, which need three markers.
        QTest::newRow("data lost with its restart marker") << restartFrame({0, 1}) << QSize(32, 16)
                                                           << "2 JPEG restart markers where the picture has 3";
    }

    void cameraCheck()
    {
        QFETCH(QByteArray, jpeg);
        QFETCH(QSize, streamSize);
        QFETCH(QString, reason);
        QString why;
        QSize size;
        QCOMPARE(checkCameraJpeg(jpeg, streamSize, &why, &size), reason.isEmpty());
        // A passing frame must leave the error text empty; a refused one must contain the row's
        // reason.
        QVERIFY2(reason.isEmpty() ? why.isEmpty() : why.contains(reason), qPrintable(why));
        if (reason.isEmpty())
            QCOMPARE(size, streamSize.isValid() ? streamSize : QSize(320, 240));
    }
};

// Starts with a GUI application object, so a Qt platform plugin has to be available when this test
// runs.
QTEST_MAIN(TestJpegDecoder)
#include "tst_jpegdecoder.moc"
