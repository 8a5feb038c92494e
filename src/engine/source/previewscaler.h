#pragma once

#include <QImage>

namespace quorvix::engine {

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
    QImage m_buffers[3];
    int m_next = 0;
};

} // namespace quorvix::engine
