#include "previewscaler.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace quorvix::engine {

PreviewScaler::~PreviewScaler()
{
    sws_freeContext(m_sws);
}

QImage PreviewScaler::scale(const QImage &frame, QSize size)
{
    if (frame.isNull() || size.isEmpty()
        || (frame.format() != QImage::Format_RGB32 && frame.format() != QImage::Format_ARGB32))
        return {};
    // Qt's 0xAARRGGBB words are B, G, R, A in memory on little-endian machines.
    const AVPixelFormat format = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? AV_PIX_FMT_BGRA : AV_PIX_FMT_ARGB;
    // Area averaging when shrinking a lot keeps fine detail from aliasing; bilinear otherwise.
    const bool shrinkingMuch = size.width() * 2 < frame.width() || size.height() * 2 < frame.height();
    m_sws = sws_getCachedContext(m_sws, frame.width(), frame.height(), format, size.width(), size.height(), format,
                                 shrinkingMuch ? SWS_AREA : SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!m_sws)
        return {};
    // A buffer the UI still holds is left alone; one nobody holds is written again.
    QImage *target = nullptr;
    for (int i = 0; i < 3 && !target; ++i) {
        QImage &candidate = m_buffers[(m_next + i) % 3];
        if (candidate.size() == size && candidate.isDetached())
            target = &candidate;
    }
    if (!target) {
        target = &m_buffers[m_next];
        *target = QImage(size, QImage::Format_RGB32);
        if (target->isNull())
            return {};
    }
    m_next = (m_next + 1) % 3;
    const uint8_t *src[4] = {frame.constBits(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {int(frame.bytesPerLine()), 0, 0, 0};
    uint8_t *dst[4] = {target->bits(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {int(target->bytesPerLine()), 0, 0, 0};
    sws_scale(m_sws, src, srcStride, 0, frame.height(), dst, dstStride);
    return *target;
}

} // namespace quorvix::engine
