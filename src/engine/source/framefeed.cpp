#include "framefeed.h"

#include <chrono>

namespace quorvix::engine {

VideoFrame FrameFeed::latest() const
{
    std::lock_guard lock(m_mutex);
    return m_latest;
}

QImage FrameFeed::latestPreview() const
{
    std::lock_guard lock(m_mutex);
    return m_preview;
}

FrameFeed::State FrameFeed::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

QString FrameFeed::lostReason() const
{
    std::lock_guard lock(m_mutex);
    return m_lostReason;
}

bool FrameFeed::waitForFrameAfter(qint64 sequence, int timeoutMs) const
{
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::milliseconds(qMax(0, timeoutMs)),
                       [&] { return m_state != State::Streaming || m_latest.sequence > sequence; });
    return m_latest.sequence > sequence;
}

void FrameFeed::setPreviewSize(QSize size)
{
    std::lock_guard lock(m_mutex);
    m_previewSize = size.isValid() && !size.isEmpty() ? size : QSize();
    if (m_preview.size() != m_previewSize)
        m_preview = QImage();
}

QSize FrameFeed::previewSize() const
{
    std::lock_guard lock(m_mutex);
    return m_previewSize;
}

void FrameFeed::publish(VideoFrame frame, QImage preview)
{
    {
        std::lock_guard lock(m_mutex);
        m_latest = std::move(frame);
        // A preview made for a size that has since changed would be shown at the wrong size.
        m_preview = preview.size() == m_previewSize ? std::move(preview) : QImage();
    }
    m_delivered.fetch_add(1, std::memory_order_release);
    m_changed.notify_all();
}

void FrameFeed::forgetLatest()
{
    std::lock_guard lock(m_mutex);
    m_latest.image = QImage();
    m_preview = QImage();
}

void FrameFeed::setStreaming()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_state == State::Closed)
            return;
        m_state = State::Streaming;
        m_lostReason.clear();
    }
    m_changed.notify_all();
}

void FrameFeed::markLost(const QString &reason)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_state == State::Closed)
            return;
        m_state = State::Lost;
        m_lostReason = reason;
    }
    m_changed.notify_all();
}

void FrameFeed::markClosed()
{
    {
        std::lock_guard lock(m_mutex);
        m_state = State::Closed;
        m_latest = {};
        m_preview = QImage();
    }
    m_changed.notify_all();
}

} // namespace quorvix::engine
