// SPDX-License-Identifier: LGPL-2.1-or-later
#include "frameconverter.h"

#include "picture.h"

#include <QMutex>

#include <cstdlib>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace quorvix::engine {

// Keeps a few frame buffers of the current size. A QImage wraps a buffer without copying; when the
// last copy of that image goes away (on whatever thread) the buffer comes back here, so steady
// streaming allocates nothing while consumers that hold frames simply get fresh buffers.
class FramePool : public std::enable_shared_from_this<FramePool>
{
public:
    static constexpr int kMaxIdle = 4;
    static constexpr int kAlignment = 64; // swscale's SIMD writers prefer aligned rows

    ~FramePool()
    {
        for (uchar *buffer : m_idle)
            std::free(buffer);
    }

    QImage acquire(QSize size)
    {
        const qsizetype bytesPerLine = (qsizetype(size.width()) * 4 + kAlignment - 1) / kAlignment * kAlignment;
        const size_t bytes = size_t(bytesPerLine) * size_t(size.height());
        uchar *buffer = nullptr;
        {
            QMutexLocker lock(&m_mutex);
            if (bytes != m_bufferBytes) {
                for (uchar *idle : m_idle)
                    std::free(idle);
                m_idle.clear();
                m_bufferBytes = bytes;
            }
            if (!m_idle.empty()) {
                buffer = m_idle.back();
                m_idle.pop_back();
            }
        }
        if (!buffer)
            buffer = static_cast<uchar *>(std::aligned_alloc(kAlignment, bytes));
        if (!buffer)
            return {};
        auto *ticket = new Ticket{shared_from_this(), buffer, bytes};
        return QImage(buffer, size.width(), size.height(), bytesPerLine, QImage::Format_RGB32,
                      &FramePool::release, ticket);
    }

    int idleCount() const
    {
        QMutexLocker lock(&m_mutex);
        return int(m_idle.size());
    }

private:
    struct Ticket
    {
        std::shared_ptr<FramePool> pool;
        uchar *buffer;
        size_t bytes;
    };

    static void release(void *info)
    {
        auto *ticket = static_cast<Ticket *>(info);
        ticket->pool->giveBack(ticket->buffer, ticket->bytes);
        delete ticket;
    }

    void giveBack(uchar *buffer, size_t bytes)
    {
        {
            QMutexLocker lock(&m_mutex);
            if (bytes == m_bufferBytes && int(m_idle.size()) < kMaxIdle) {
                m_idle.push_back(buffer);
                return;
            }
        }
        std::free(buffer);
    }

    mutable QMutex m_mutex;
    std::vector<uchar *> m_idle;
    size_t m_bufferBytes = 0;
};

namespace {

// MJPEG decodes to the deprecated full-range "yuvj" formats; swscale wants the plain format
// plus an explicit range instead.
AVPixelFormat plainFormat(AVPixelFormat format, bool *fullRange)
{
    switch (format) {
    case AV_PIX_FMT_YUVJ420P: *fullRange = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: *fullRange = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: *fullRange = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: *fullRange = true; return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: *fullRange = true; return AV_PIX_FMT_YUV411P;
    default: return format;
    }
}

// Pixel layout of QImage::Format_RGB32 (0xffRRGGBB words) in FFmpeg's terms.
constexpr AVPixelFormat kRgb32Layout = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? AV_PIX_FMT_BGRA : AV_PIX_FMT_ARGB;

void unrefFrame(void *info)
{
    auto *frame = static_cast<AVFrame *>(info);
    av_frame_free(&frame);
}

// A frame already laid out as RGB32 is shared rather than copied: the image holds a reference to
// the frame's buffer, which goes back to its owner's pool when the last copy of the image is gone
// (buffer references are atomic, so that may happen on any thread). The image is read-only, so
// writing to it copies first instead of changing pixels that others may still see.
QImage wrapFrame(const AVFrame *frame)
{
    if (frame->format != kRgb32Layout || !frame->buf[0] || frame->linesize[0] <= 0 || frame->linesize[0] % 4)
        return {};
    AVFrame *reference = av_frame_clone(frame);
    if (!reference)
        return {};
    return QImage(static_cast<const uchar *>(reference->data[0]), reference->width, reference->height,
                  reference->linesize[0], QImage::Format_RGB32, &unrefFrame, reference);
}

} // namespace

FrameConverter::FrameConverter(Pooling pooling)
    : m_pool(pooling == Pooled ? std::make_shared<FramePool>() : nullptr)
{
}

FrameConverter::~FrameConverter()
{
    sws_freeContext(m_sws);
}

int FrameConverter::idleBuffers() const
{
    return m_pool ? m_pool->idleCount() : 0;
}

QImage FrameConverter::convert(const AVFrame *frame, QString *error)
{
    if (!frame || frame->width <= 0 || frame->height <= 0 || frame->format < 0) {
        if (error)
            *error = QStringLiteral("empty frame");
        return {};
    }
    if (QImage shared = wrapFrame(frame); !shared.isNull())
        return shared;
    const QSize size(frame->width, frame->height);
    QImage image = m_pool ? m_pool->acquire(size) : QImage(size, QImage::Format_RGB32);
    if (image.isNull()) {
        if (error)
            *error = QStringLiteral("out of memory for a %1x%2 frame").arg(frame->width).arg(frame->height);
        return {};
    }
    // constBits(): the image is ours alone here; bits() would be fine too but must not detach.
    uchar *const pixels = const_cast<uchar *>(image.constBits());
    // libyuv converts the common YUV layouts several times faster than swscale.
    if (convertToRgb32(frame, pixels, int(image.bytesPerLine())))
        return image;
    const PictureColour colour = pictureColour(frame);
    bool fullRange = colour.fullRange;
    const AVPixelFormat source = plainFormat(AVPixelFormat(frame->format), &fullRange);
    const int coefficients = colour.bt709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
    const Setup setup{frame->width, frame->height, int(source), coefficients, fullRange};
    if (!m_sws || setup != m_setup) {
        sws_freeContext(m_sws);
        m_sws = sws_getContext(frame->width, frame->height, source, frame->width, frame->height,
                               AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!m_sws) {
            if (error)
                *error = QStringLiteral("cannot convert %1 frames")
                             .arg(QString::fromLatin1(av_get_pix_fmt_name(source)));
            return {};
        }
        sws_setColorspaceDetails(m_sws, sws_getCoefficients(coefficients), fullRange ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
        m_setup = setup;
    }

    uint8_t *const destination[4] = {pixels, nullptr, nullptr, nullptr};
    const int destinationStride[4] = {int(image.bytesPerLine()), 0, 0, 0};
    sws_scale(m_sws, frame->data, frame->linesize, 0, frame->height, destination, destinationStride);
    return image;
}

} // namespace quorvix::engine
