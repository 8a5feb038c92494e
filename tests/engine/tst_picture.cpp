// SPDX-License-Identifier: LGPL-2.1-or-later
// Frames in the source's own layouts: RGB made from them, the preview scaled from them and the
// movie's JPEG and BGR rows made from them must show the colours the source meant, whatever the
// layout, range and matrix.

#include "engine/output/movie/videoencoder.h"
#include "engine/source/jpegdecoder.h"
#include "engine/source/picture.h"

#include <QTest>

#include <algorithm>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

using namespace quorvix::engine;

namespace {

// Blocks of flat colour, 16 x 16 each: chroma subsampling cannot blur them except at edges,
// which the comparison leaves out.
const QList<QRgb> kColours{0xffffffff, 0xff000000, 0xffbfbf00, 0xff00bfbf, 0xff00bf00, 0xffbf00bf,
                           0xffbf0000, 0xff0000bf, 0xff3060c0, 0xff808080, 0xffe0a040, 0xff204020};

QImage blocks(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, kColours.at((x / 16 + y / 16 * 5) % kColours.size()));
    return image;
}

// The source's picture made with swscale, the reference implementation of these conversions.
std::shared_ptr<AVFrame> makeFrame(const QImage &rgb, AVPixelFormat format, bool fullRange, AVColorSpace space)
{
    std::shared_ptr<AVFrame> frame(av_frame_alloc(), [](AVFrame *f) { av_frame_free(&f); });
    frame->format = format;
    frame->width = rgb.width();
    frame->height = rgb.height();
    frame->color_range = fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    frame->colorspace = space;
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return {};
    SwsContext *sws = sws_getContext(rgb.width(), rgb.height(), AV_PIX_FMT_BGRA, rgb.width(), rgb.height(), format,
                                     SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    const int matrix = space == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_ITU601), 1, sws_getCoefficients(matrix),
                             fullRange ? 1 : 0, 0, 1 << 16, 1 << 16);
    const uint8_t *src[4] = {rgb.constBits(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {int(rgb.bytesPerLine()), 0, 0, 0};
    sws_scale(sws, src, srcStride, 0, rgb.height(), frame->data, frame->linesize);
    sws_freeContext(sws);
    return frame;
}

// Largest difference of any channel over the blocks' inner pixels (edges left out). `scale`
// maps a pixel of `image` to one of `reference`.
int worstDifference(const QImage &reference, const QImage &image)
{
    const double sx = double(reference.width()) / image.width(), sy = double(reference.height()) / image.height();
    int worst = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const int rx = int((x + 0.5) * sx), ry = int((y + 0.5) * sy);
            const int inX = rx % 16, inY = ry % 16;
            // Chroma is at half resolution, and scaling reads neighbours: keep clear of edges by that.
            const int margin = int(2 * std::max(sx, sy)) + 3;
            if (inX < margin || inX >= 16 - margin || inY < margin || inY >= 16 - margin)
                continue;
            const QRgb a = reference.pixel(rx, ry), b = image.pixel(x, y);
            const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                    std::abs(qBlue(a) - qBlue(b))});
            if (d > worst && qEnvironmentVariableIsSet("TST_PICTURE_DEBUG"))
                qDebug("%06x -> %06x", a & 0xffffff, b & 0xffffff);
            worst = std::max(worst, d);
        }
    }
    return worst;
}

} // namespace

class TestPicture : public QObject
{
    Q_OBJECT

private slots:
    void layouts_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<bool>("fullRange");
        QTest::addColumn<int>("space");
        QTest::newRow("I420 video range, BT.601") << int(AV_PIX_FMT_YUV420P) << false << int(AVCOL_SPC_BT470BG);
        QTest::newRow("I420 full range (JPEG)") << int(AV_PIX_FMT_YUVJ420P) << true << int(AVCOL_SPC_BT470BG);
        QTest::newRow("I420 video range, BT.709") << int(AV_PIX_FMT_YUV420P) << false << int(AVCOL_SPC_BT709);
        QTest::newRow("YUYV video range, BT.601") << int(AV_PIX_FMT_YUYV422) << false << int(AVCOL_SPC_BT470BG);
        QTest::newRow("YUYV video range, BT.709") << int(AV_PIX_FMT_YUYV422) << false << int(AVCOL_SPC_BT709);
        QTest::newRow("UYVY video range, BT.601") << int(AV_PIX_FMT_UYVY422) << false << int(AVCOL_SPC_BT470BG);
        QTest::newRow("NV12 video range, BT.601") << int(AV_PIX_FMT_NV12) << false << int(AVCOL_SPC_BT470BG);
        QTest::newRow("I422 full range") << int(AV_PIX_FMT_YUVJ422P) << true << int(AVCOL_SPC_BT470BG);
        QTest::newRow("RGB24") << int(AV_PIX_FMT_RGB24) << true << int(AVCOL_SPC_RGB);
    }

    // Every path out of a source's picture: RGB at full size, the preview, the movie's JPEG (from
    // the planes where it can) and the uncompressed movie's bottom-up BGR rows.
    void layouts()
    {
        QFETCH(int, format);
        QFETCH(bool, fullRange);
        QFETCH(int, space);
        const QImage reference = blocks(QSize(192, 128));
        const auto frame = makeFrame(reference, AVPixelFormat(format), fullRange, AVColorSpace(space));
        QVERIFY(frame);

        // libyuv's fixed-point BT.709 is a few levels off at the gamut's edge (yellow's blue comes
        // out as 9); a wrong range or matrix is 16 or more off.
        const int tolerance = 10;
        const QImage image = pictureToImage(frame.get());
        QCOMPARE(image.size(), reference.size());
        QCOMPARE(image.format(), QImage::Format_RGB32);
        QVERIFY2(worstDifference(reference, image) <= tolerance, qPrintable(QString::number(worstDifference(reference, image))));

        PictureScaler scaler;
        for (const QSize size : {QSize(64, 40), QSize(150, 100), QSize(192, 128)}) {
            const QImage preview = scaler.scale(frame.get(), size);
            QCOMPARE(preview.size(), size);
            QVERIFY2(worstDifference(reference, preview) <= tolerance,
                     qPrintable(QStringLiteral("%1x%2: %3").arg(size.width()).arg(size.height()).arg(worstDifference(reference, preview))));
        }

        QString error;
        AVPacket *packet = av_packet_alloc();
        const auto mjpeg = createMjpegEncoder(reference.width(), reference.height(), 100, &error);
        QVERIFY2(mjpeg && mjpeg->encode(frame.get(), packet, &error), qPrintable(error));
        const QImage decoded = decodeJpeg(QByteArray(reinterpret_cast<const char *>(packet->data), packet->size));
        QCOMPARE(decoded.size(), reference.size());
        QVERIFY2(worstDifference(reference, decoded) <= tolerance + 2, qPrintable(QString::number(worstDifference(reference, decoded))));
        av_packet_unref(packet);

        const auto raw = createRawBgrEncoder(reference.width(), reference.height(), &error);
        QVERIFY2(raw && raw->encode(frame.get(), packet, &error), qPrintable(error));
        const int stride = (reference.width() * 3 + 3) & ~3;
        QCOMPARE(packet->size, stride * reference.height());
        // Rows bottom-up, bytes B, G, R.
        QImage rows(reference.size(), QImage::Format_RGB32);
        for (int y = 0; y < rows.height(); ++y) {
            const uint8_t *row = packet->data + qsizetype(rows.height() - 1 - y) * stride;
            for (int x = 0; x < rows.width(); ++x)
                rows.setPixel(x, y, qRgb(row[3 * x + 2], row[3 * x + 1], row[3 * x]));
        }
        QVERIFY2(worstDifference(reference, rows) <= tolerance, qPrintable(QString::number(worstDifference(reference, rows))));
        av_packet_free(&packet);
    }

    // Previews are written into a few buffers, used again once the UI lets go of them: a preview
    // at 30 fps must not cost an allocation a frame.
    void previewBuffersAreReused()
    {
        const auto frame = makeFrame(blocks(QSize(192, 128)), AV_PIX_FMT_YUVJ420P, true, AVCOL_SPC_BT470BG);
        QVERIFY(frame);
        PictureScaler scaler;
        // The preview handed out is one of the scaler's own buffers, not a copy of it.
        QList<QImage> later;
        for (int i = 0; i < 3; ++i) {
            later.append(scaler.scale(frame.get(), QSize(96, 64)));
            QVERIFY(!later.last().isDetached());
        }
        // One the UI still holds is never written: its pixels stay as they were.
        const QImage shown = later.first();
        const QImage copy = shown.copy();
        QImage plain(192, 128, QImage::Format_RGB32);
        plain.fill(0xff3060c0);
        const auto other = makeFrame(plain, AV_PIX_FMT_YUVJ420P, true, AVCOL_SPC_BT470BG);
        later.clear();
        for (int i = 0; i < 4; ++i)
            scaler.scale(other.get(), QSize(96, 64));
        QCOMPARE(shown, copy);
    }

    // A picture shares its buffers: taking it empties the source's frame for the next read, and
    // the buffer lives as long as any copy.
    void takingAPicture()
    {
        AVFrame *frame = av_frame_alloc();
        frame->format = AV_PIX_FMT_YUVJ420P;
        frame->width = 32;
        frame->height = 16;
        QVERIFY(av_frame_get_buffer(frame, 0) >= 0);
        const uint8_t *pixels = frame->data[0];
        PictureRef picture = takePicture(frame);
        QVERIFY(!frame->buf[0]);
        QCOMPARE(pictureSize(picture.get()), QSize(32, 16));
        const PictureRef copy = picture;
        picture.reset();
        QCOMPARE(copy->data[0], pixels);
        av_frame_free(&frame);
    }
};

QTEST_GUILESS_MAIN(TestPicture)
#include "tst_picture.moc"
