// SPDX-License-Identifier: LGPL-2.1-or-later
#include "previewscaler.h"

#include <libyuv/scale_argb.h>

namespace quorvix::engine {

PreviewScaler::~PreviewScaler() = default;

QImage PreviewBuffers::next(QSize size)
{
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
    }
    m_next = (m_next + 1) % 3;
    return *target;
}

QImage PreviewScaler::scale(const QImage &frame, QSize size)
{
    if (frame.isNull() || size.isEmpty()
        || (frame.format() != QImage::Format_RGB32 && frame.format() != QImage::Format_ARGB32))
        return {};
    // Box filtering when shrinking a lot keeps fine detail from aliasing; bilinear otherwise.
    const bool shrinkingMuch = size.width() * 2 < frame.width() || size.height() * 2 < frame.height();
    QImage target = m_buffers.next(size);
    if (target.isNull())
        return {};
    // libyuv scales 32-bit pixels in place with SIMD, several times faster here than swscale,
    // which goes through planar formats for packed RGB. The byte order does not matter to it.
    libyuv::ARGBScale(frame.constBits(), int(frame.bytesPerLine()), frame.width(), frame.height(),
                      PreviewBuffers::pixels(target),
                      int(target.bytesPerLine()), size.width(), size.height(),
                      shrinkingMuch ? libyuv::kFilterBox : libyuv::kFilterBilinear);
    return target;
}

} // namespace quorvix::engine
