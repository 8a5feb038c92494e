// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/movie/videoencoder.h"

#include "engine/source/frameconverter.h"
#include "engine/source/picture.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <turbojpeg.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace quorvix::engine {

namespace {

constexpr bool kLittleEndian = Q_BYTE_ORDER == Q_LITTLE_ENDIAN;
// Qt's RGB32 is one 0xffRRGGBB word per pixel: B, G, R, X in memory on little-endian machines.
constexpr AVPixelFormat kSwsRgb32 = kLittleEndian ? AV_PIX_FMT_BGRA : AV_PIX_FMT_ARGB;
constexpr int kTjRgb32 = kLittleEndian ? TJPF_BGRX : TJPF_XRGB;

// Maps the writer's quality 0..100 to the libjpeg quality whose quantiser scale equals that of
// FFmpeg's MJPEG qscale 31..1 (0 -> 31, 100 -> 1). At qscale q FFmpeg scales the standard JPEG
// tables by q/8; libjpeg's quality Q scales them by (200 - 2Q)% for Q >= 50 and by 5000/Q %
// below. So 100 -> 94, 75 -> 50, 50 -> 25, 0 -> 13.
int libjpegQuality(int quality)
{
    const int qscale = 31 - (std::clamp(quality, 0, 100) * 30 + 50) / 100;
    const double percent = 12.5 * qscale;
    const double q = percent <= 100 ? (200 - percent) / 2 : 5000 / percent;
    return std::clamp(int(q + 0.5), 1, 100);
}

// Pooled packet buffers of one size, with room for the padding FFmpeg expects after packet data.
// Not zeroed: a JPEG takes a small part of the worst case it is sized for, and pages never
// written are never made resident.
AVBufferPool *makePacketPool(size_t bytes)
{
    return av_buffer_pool_init(bytes + AV_INPUT_BUFFER_PADDING_SIZE, av_buffer_alloc);
}

void setPacket(AVPacket *packet, AVBufferRef *buffer, uint8_t *data, int size)
{
    std::memset(data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    packet->buf = buffer;
    packet->data = data;
    packet->size = size;
    packet->flags |= AV_PKT_FLAG_KEY;
}

// Converts frames of any size and format to the movie's size in one pixel format.
class FrameScaler
{
public:
    FrameScaler() = default;
    ~FrameScaler() { sws_freeContext(m_sws); }
    FrameScaler(const FrameScaler &) = delete;
    FrameScaler &operator=(const FrameScaler &) = delete;

    // Writes `frame` as a width x height picture in `format` to `dst`, rows `dstStride` bytes
    // apart; `bottomUp` stores the frame's last row first.
    bool convert(const QImage &frame, int width, int height, AVPixelFormat format, uint8_t *dst, int dstStride,
                 bool bottomUp, QString *error)
    {
        QImage image = frame;
        const AVPixelFormat srcFormat = swscaleInput(image);
        m_sws = sws_getCachedContext(m_sws, image.width(), image.height(), srcFormat, width, height, format,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!m_sws) {
            *error = cannotConvert(image);
            return false;
        }
        const qsizetype stride = image.bytesPerLine();
        const uint8_t *first = image.constBits() + (bottomUp ? qsizetype(image.height() - 1) * stride : 0);
        const uint8_t *srcData[4] = {first, nullptr, nullptr, nullptr};
        const int srcStride[4] = {int(bottomUp ? -stride : stride), 0, 0, 0};
        uint8_t *dstData[4] = {dst, nullptr, nullptr, nullptr};
        const int dstStrides[4] = {dstStride, 0, 0, 0};
        sws_scale(m_sws, srcData, srcStride, 0, image.height(), dstData, dstStrides);
        return true;
    }

    static QString cannotConvert(const QImage &frame)
    {
        return QStringLiteral("cannot convert a %1x%2 frame").arg(frame.width()).arg(frame.height());
    }

private:
    // The swscale format of a frame's pixels; a frame in an unusual format becomes RGB888.
    static AVPixelFormat swscaleInput(QImage &image)
    {
        switch (image.format()) {
        case QImage::Format_RGB888:
            return AV_PIX_FMT_RGB24;
        case QImage::Format_RGB32:
        case QImage::Format_ARGB32:
            return kSwsRgb32;
        default:
            image = image.convertToFormat(QImage::Format_RGB888);
            return AV_PIX_FMT_RGB24;
        }
    }

    SwsContext *m_sws = nullptr;
};

// Compresses frames straight from RGB with libjpeg-turbo into pooled buffers sized for the
// largest JPEG a frame can give.
class MjpegEncoder final : public VideoEncoder
{
public:
    MjpegEncoder(int width, int height, int quality)
        : m_width(width)
        , m_height(height)
        , m_quality(libjpegQuality(quality))
    {
    }
    ~MjpegEncoder() override
    {
        if (m_jpeg)
            tjDestroy(m_jpeg);
        // Buffers the muxer still holds keep the pool alive until they come back.
        av_buffer_pool_uninit(&m_buffers);
    }

    bool init(QString *error)
    {
        m_jpeg = tjInitCompress();
        m_maxBytes = tjBufSize(m_width, m_height, TJSAMP_420);
        if (!m_jpeg || m_maxBytes == 0 || m_maxBytes > static_cast<unsigned long>(INT_MAX)) {
            *error = QStringLiteral("cannot set up the JPEG encoder");
            return false;
        }
        m_buffers = makePacketPool(m_maxBytes);
        if (!m_buffers) {
            *error = QStringLiteral("out of memory");
            return false;
        }
        return true;
    }

    void describeStream(AVCodecParameters *par, AVRational) const override
    {
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = AV_CODEC_ID_MJPEG;
        par->codec_tag = MKTAG('M', 'J', 'P', 'G');
        par->format = AV_PIX_FMT_YUVJ420P;
        par->color_range = AVCOL_RANGE_JPEG;
        par->width = m_width;
        par->height = m_height;
    }

    bool encode(const QImage &frame, AVPacket *packet, QString *error) override
    {
        const QImage *image = &frame;
        int pixelFormat = -1;
        if (frame.size() == QSize(m_width, m_height)) {
            switch (frame.format()) {
            case QImage::Format_RGB32:
            case QImage::Format_ARGB32:
                pixelFormat = kTjRgb32;
                break;
            case QImage::Format_RGB888:
                pixelFormat = TJPF_RGB;
                break;
            default:
                break;
            }
        }
        if (pixelFormat < 0) {
            if (m_scaled.size() != QSize(m_width, m_height))
                m_scaled = QImage(m_width, m_height, QImage::Format_RGB32);
            if (m_scaled.isNull()) {
                *error = FrameScaler::cannotConvert(frame);
                return false;
            }
            if (!m_scaler.convert(frame, m_width, m_height, kSwsRgb32, m_scaled.bits(), int(m_scaled.bytesPerLine()),
                                  false, error))
                return false;
            image = &m_scaled;
            pixelFormat = kTjRgb32;
        }
        return compress(packet, error, [&](unsigned char **data, unsigned long *size) {
            return tjCompress2(m_jpeg, image->constBits(), image->width(), int(image->bytesPerLine()), image->height(),
                               pixelFormat, data, size, TJSAMP_420, m_quality, kFlags);
        });
    }

    bool encode(const AVFrame *picture, AVPacket *packet, QString *error) override
    {
        // YUV from the source is compressed as it is: libjpeg-turbo's own RGB to YCbCr step, a
        // fifth of its time, is not needed, nor is making RGB first.
        JpegPlanes planes;
        if (pictureSize(picture) == QSize(m_width, m_height) && m_planes.jpegPlanes(picture, &planes)) {
            return compress(packet, error, [&](unsigned char **data, unsigned long *size) {
                return tjCompressFromYUVPlanes(m_jpeg, planes.planes, m_width, planes.strides, m_height, TJSAMP_420,
                                               data, size, m_quality, kFlags);
            });
        }
        const QImage image = m_converter.convert(picture, error);
        return !image.isNull() && encode(image, packet, error);
    }

private:
    // Fast integer DCT: its error is far below the quantisation of movie qualities.
    static constexpr int kFlags = TJFLAG_NOREALLOC | TJFLAG_FASTDCT;

    // Runs `compressInto` into a pooled packet buffer and hands that to `packet`.
    template<typename Compress>
    bool compress(AVPacket *packet, QString *error, Compress compressInto)
    {
        AVBufferRef *buffer = av_buffer_pool_get(m_buffers);
        if (!buffer) {
            *error = QStringLiteral("out of memory");
            return false;
        }
        unsigned char *data = buffer->data;
        unsigned long size = m_maxBytes;
        if (compressInto(&data, &size) != 0) {
            av_buffer_unref(&buffer);
            *error = QStringLiteral("encoding failed: %1").arg(QString::fromLocal8Bit(tjGetErrorStr2(m_jpeg)));
            return false;
        }
        setPacket(packet, buffer, data, int(size));
        return true;
    }

    const int m_width;
    const int m_height;
    const int m_quality;
    tjhandle m_jpeg = nullptr;
    PlaneBuffers m_planes;
    FrameConverter m_converter; // layouts that are compressed from RGB
    AVBufferPool *m_buffers = nullptr;
    unsigned long m_maxBytes = 0;
    FrameScaler m_scaler;
    QImage m_scaled; // movie-sized RGB32 for frames of another size or format
};

// Converts frames with swscale straight into pooled packet buffers, rows bottom-up and padded to
// four bytes as in a BMP, which is how the muxer would store them anyway.
class RawBgrEncoder final : public VideoEncoder
{
public:
    RawBgrEncoder(int width, int height)
        : m_width(width)
        , m_height(height)
        , m_stride((width * 3 + 3) & ~3)
    {
    }
    ~RawBgrEncoder() override { av_buffer_pool_uninit(&m_buffers); }

    bool init(QString *error)
    {
        m_buffers = makePacketPool(size_t(m_stride) * size_t(m_height));
        if (!m_buffers) {
            *error = QStringLiteral("out of memory");
            return false;
        }
        return true;
    }

    void describeStream(AVCodecParameters *par, AVRational frameRate) const override
    {
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = AV_CODEC_ID_RAWVIDEO;
        par->codec_tag = 0; // BI_RGB
        par->format = AV_PIX_FMT_BGR24;
        par->bits_per_coded_sample = 24;
        par->width = m_width;
        par->height = m_height;
        par->bit_rate = int64_t(24) * m_width * m_height * frameRate.num / frameRate.den;
    }

    void addMuxerOptions(AVDictionary **options) const override
    {
        // Positive biHeight: the rows are stored bottom-up, as AVI readers expect for RGB.
        av_dict_set(options, "flipped_raw_rgb", "1", 0);
    }

    bool encode(const QImage &frame, AVPacket *packet, QString *error) override
    {
        AVBufferRef *buffer = av_buffer_pool_get(m_buffers);
        if (!buffer) {
            *error = QStringLiteral("out of memory");
            return false;
        }
        if (!m_scaler.convert(frame, m_width, m_height, AV_PIX_FMT_BGR24, buffer->data, m_stride, true, error)) {
            av_buffer_unref(&buffer);
            return false;
        }
        finish(buffer, packet);
        return true;
    }

    bool encode(const AVFrame *picture, AVPacket *packet, QString *error) override
    {
        // Planar YUV goes straight into the file's bottom-up BGR rows, one conversion.
        if (pictureSize(picture) == QSize(m_width, m_height)) {
            AVBufferRef *buffer = av_buffer_pool_get(m_buffers);
            if (!buffer) {
                *error = QStringLiteral("out of memory");
                return false;
            }
            if (convertToBgr24(picture, buffer->data, m_stride, true)) {
                finish(buffer, packet);
                return true;
            }
            av_buffer_unref(&buffer);
        }
        const QImage image = m_converter.convert(picture, error);
        return !image.isNull() && encode(image, packet, error);
    }

private:
    void finish(AVBufferRef *buffer, AVPacket *packet)
    {
        const int rowBytes = m_width * 3;
        if (m_stride > rowBytes) {
            for (int y = 0; y < m_height; ++y)
                std::memset(buffer->data + qsizetype(y) * m_stride + rowBytes, 0, size_t(m_stride - rowBytes));
        }
        setPacket(packet, buffer, buffer->data, m_stride * m_height);
    }

    const int m_width;
    const int m_height;
    const int m_stride;
    AVBufferPool *m_buffers = nullptr;
    FrameScaler m_scaler;
    FrameConverter m_converter; // layouts converted through RGB
};

template<typename Encoder, typename... Args>
std::unique_ptr<VideoEncoder> create(QString *error, Args... args)
{
    auto encoder = std::make_unique<Encoder>(args...);
    if (!encoder->init(error))
        return nullptr;
    return encoder;
}

} // namespace

std::unique_ptr<VideoEncoder> createMjpegEncoder(int width, int height, int quality, QString *error)
{
    return create<MjpegEncoder>(error, width, height, quality);
}

std::unique_ptr<VideoEncoder> createRawBgrEncoder(int width, int height, QString *error)
{
    return create<RawBgrEncoder>(error, width, height);
}

} // namespace quorvix::engine
