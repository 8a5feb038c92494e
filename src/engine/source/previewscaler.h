// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QImage>

namespace quorvix::engine {

// The few RGB32 images previews are written into, reused once nobody holds them any more: the
// UI paints one while the capture thread writes the next.
class PreviewBuffers
{
public:
    // An image of `size` that only this object holds besides the caller; null when out of memory.
    // Write it through pixels(): bits() would copy it, since this object keeps a reference.
    QImage next(QSize size);
    static uchar *pixels(QImage &image) { return const_cast<uchar *>(image.constBits()); }

private:
    QImage m_buffers[3];
    int m_next = 0;
};

// Scales converted frames down (or up) to the size the preview is shown at. Runs on the capture
// thread, so that the UI thread only ever paints a picture of the right size. Output buffers are
// reused once nobody holds them any more.
class PreviewScaler
{
public:
    PreviewScaler() = default;
    ~PreviewScaler();
    PreviewScaler(const PreviewScaler &) = delete;
    PreviewScaler &operator=(const PreviewScaler &) = delete;

    // `frame` in Format_RGB32/ARGB32 scaled to `size`; null when it cannot be scaled.
    QImage scale(const QImage &frame, QSize size);

private:
    PreviewBuffers m_buffers;
};

} // namespace quorvix::engine
