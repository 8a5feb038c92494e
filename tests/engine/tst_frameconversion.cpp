// SPDX-License-Identifier: LGPL-2.1-or-later
// Decoding and RGB conversion of the pixel formats cameras deliver, without a camera.

#include "engine/source/frameconverter.h"
#include "engine/source/jpegcheck.h"
#include "engine/source/jpegdecoder.h"

#include <QBuffer>
#include <QTest>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

using namespace quorvix::engine;

namespace {

// Tests the path from a raw camera frame to an RGB image. solidFrame() makes one-colour frames in
// many pixel formats with FFmpeg's scaler, FrameConverter turns them back into a QImage, and
// closeTo() compares pixels with some tolerance. JPEG frames go through checkCameraJpeg() and then
// JpegDecoder instead. Further tests cover the converter's reuse of image buffers and its answer
// to an empty frame. Frames are owned by a unique_ptr whose deleter is this type.
struct FrameDeleter
{
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A frame of one solid colour in `format`, made by FFmpeg's own converter from RGB.
FramePtr solidFrame(AVPixelFormat format, QSize size, QRgb colour)
{
    // Format, width and height have to be set before av_frame_get_buffer(), which works out the
    // size of the planes from them.
    FramePtr rgb(av_frame_alloc());
    rgb->format = AV_PIX_FMT_RGB24;
    rgb->width = size.width();
    rgb->height = size.height();
    if (av_frame_get_buffer(rgb.get(), 0) < 0)
        return {};
    for (int y = 0; y < size.height(); ++y) {
        // Rows are found through linesize, as a row may be padded beyond 3 * width bytes.
        uint8_t *row = rgb->data[0] + y * rgb->linesize[0];
        for (int x = 0; x < size.width(); ++x) {
            row[3 * x] = uint8_t(qRed(colour));
            row[3 * x + 1] = uint8_t(qGreen(colour));
            row[3 * x + 2] = uint8_t(qBlue(colour));
        }
    }
    // Full-range "yuvj" frames (as MJPEG decodes to) are made as plain YUV with a full range.
    const bool fullRange = format == AV_PIX_FMT_YUVJ422P;
    const AVPixelFormat layout = fullRange ? AV_PIX_FMT_YUV422P : format;
    FramePtr out(av_frame_alloc());
    out->format = layout;
    out->width = size.width();
    out->height = size.height();
    if (av_frame_get_buffer(out.get(), 0) < 0)
        return {};
    SwsContext *sws = sws_getContext(size.width(), size.height(), AV_PIX_FMT_RGB24, size.width(), size.height(),
                                     layout, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (fullRange) {
        // The two 1s mark source and destination as full range. Brightness 0 and 1 << 16, which is
        // 1.0 in 16.16 fixed point, for contrast and saturation leave the colours unchanged.
        sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                 0, 1 << 16, 1 << 16);
        out->color_range = AVCOL_RANGE_JPEG;
    }
    sws_scale(sws, rgb->data, rgb->linesize, 0, size.height(), out->data, out->linesize);
    sws_freeContext(sws);
    // The planes of YUVJ422P and YUV422P are laid out alike, so relabelling the finished frame is
    // enough. For the other formats this sets the value it already has.
    out->format = format;
    return out;
}

// Rounding and chroma conversion shift each channel slightly, hence the tolerance. Only `a`, the
// converted pixel, has to be opaque.
bool closeTo(QRgb a, QRgb b, int tolerance)
{
    return qAbs(qRed(a) - qRed(b)) <= tolerance && qAbs(qGreen(a) - qGreen(b)) <= tolerance
           && qAbs(qBlue(a) - qBlue(b)) <= tolerance && qAlpha(a) == 255;
}

} // namespace

class TestFrameConversion : public QObject
{
    Q_OBJECT

private slots:
    void pixelFormats_data();
    void pixelFormats();
    void mjpegFromCamera();
    void buffersAreReused();
    void rejectsEmptyFrame();
};

void TestFrameConversion::pixelFormats_data()
{
    QTest::addColumn<int>("format");
    // Covers packed, planar and semi-planar YUV, one full-range format and both RGB byte orders.
    // The format travels as an int and is cast back in the test.
    for (AVPixelFormat format : {AV_PIX_FMT_YUYV422, AV_PIX_FMT_UYVY422, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ422P,
                                 AV_PIX_FMT_NV12, AV_PIX_FMT_RGB24, AV_PIX_FMT_BGR24})
        QTest::newRow(av_get_pix_fmt_name(format)) << int(format);
}

void TestFrameConversion::pixelFormats()
{
    QFETCH(int, format);
    const QRgb colour = qRgb(200, 60, 30);
    FramePtr frame = solidFrame(AVPixelFormat(format), QSize(64, 48), colour);
    QVERIFY(frame);

    FrameConverter converter;
    QString error;
    const QImage image = converter.convert(frame.get(), &error);
    QVERIFY2(!image.isNull(), qPrintable(error));
    QCOMPARE(image.format(), QImage::Format_RGB32);
    QCOMPARE(image.size(), QSize(64, 48));
    // The first and last pixels show that the conversion reaches the edges. 31 is an odd column,
    // which shares its chroma sample with column 30 in the subsampled formats.
    for (QPoint point : {QPoint(0, 0), QPoint(31, 20), QPoint(63, 47)})
        QVERIFY2(closeTo(image.pixel(point), colour, 6), qPrintable(QString::number(image.pixel(point), 16)));
}

void TestFrameConversion::mjpegFromCamera()
{
    // A JPEG as a camera would send it, through the check and the decoder the camera path uses.
    QImage picture(320, 240, QImage::Format_RGB32);
    picture.fill(qRgb(30, 120, 220));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(picture.save(&buffer, "JPEG", 95));

    JpegDecoder decoder;
    QString error;
    // The check only reads the JPEG and compares its size with the stream's; the picture itself
    // comes from the decoder below.
    QVERIFY2(checkCameraJpeg(jpeg, QSize(320, 240), &error), qPrintable(error));
    const QImage image = decoder.decode(jpeg, {}, &error);
    QVERIFY2(!image.isNull(), qPrintable(error));
    QCOMPARE(image.size(), QSize(320, 240));
    QVERIFY2(closeTo(image.pixel(160, 120), qRgb(30, 120, 220), 6), qPrintable(QString::number(image.pixel(160, 120), 16)));

    // A truncated JPEG is reported, not fatal.
    const QByteArray broken = jpeg.left(64);
    // Emptied before each failing call, so that text found afterwards must come from that call.
    error.clear();
    QVERIFY(!checkCameraJpeg(broken, QSize(320, 240), &error));
    QVERIFY(!error.isEmpty());
    error.clear();
    QVERIFY(decoder.decode(broken, {}, &error).isNull());
    QVERIFY(!error.isEmpty());
}

void TestFrameConversion::buffersAreReused()
{
    FramePtr frame = solidFrame(AV_PIX_FMT_YUV420P, QSize(1920, 1080), qRgb(10, 20, 30));
    QVERIFY(frame);
    FrameConverter converter;
    const uchar *firstBuffer = nullptr;
    // The image is destroyed at the end of each pass, before the next convert(), so its buffer is
    // free again. constBits() is used because bits() could detach and copy the pixels, which would
    // change the address.
    for (int i = 0; i < 5; ++i) {
        const QImage image = converter.convert(frame.get());
        QVERIFY(!image.isNull());
        if (i == 0)
            firstBuffer = image.constBits();
        else
            QCOMPARE(image.constBits(), firstBuffer); // previous image released: its buffer comes back
    }
    // The last image of the loop is gone too, so the one buffer used all along is idle.
    QCOMPARE(converter.idleBuffers(), 1);

    // A consumer holding a frame keeps its buffer; the next frame gets another one.
    const QImage held = converter.convert(frame.get());
    const QImage next = converter.convert(frame.get());
    QVERIFY(held.constBits() != next.constBits());
    // Both images come from the same source frame: separate buffers, equal pixels.
    QCOMPARE(held.pixel(5, 5), next.pixel(5, 5));
}

void TestFrameConversion::rejectsEmptyFrame()
{
    // A newly allocated frame has no size, format or data. The converter has to return a null
    // image and a reason.
    FramePtr frame(av_frame_alloc());
    FrameConverter converter;
    QString error;
    QVERIFY(converter.convert(frame.get(), &error).isNull());
    QVERIFY(!error.isEmpty());
}

QTEST_GUILESS_MAIN(TestFrameConversion)
#include "tst_frameconversion.moc"
