// SPDX-License-Identifier: LGPL-2.1-or-later
#include "framefeed.h"

#include <utility>

#include "jpegdecoder.h"
#include "picture.h"

#include <algorithm>
#include <chrono>

namespace quorvix::engine {

// Works on a copy taken under the lock, so a slow decode never holds up publish(). A frame with
// neither picture nor JPEG data, as after forgetLatest(), comes back as it is, without an image
// and without setting `error`.
VideoFrame FrameFeed::latest(QString *error) const
{
    VideoFrame frame = latestUndecoded();
    if (!frame.image.isNull() || (frame.jpeg.isEmpty() && !frame.picture))
        return frame;
    // Made outside the lock: the capture thread keeps publishing meanwhile.
    QString why;
    // The decoded picture takes precedence over the JPEG data when a frame carries both. Two
    // readers arriving together may each decode the same frame.
    frame.image = frame.picture ? pictureToImage(frame.picture.get(), &why) : decodeJpeg(frame.jpeg, {}, &why);
    if (frame.image.isNull()) {
        if (error)
            *error = frame.picture ? why : QStringLiteral("the newest frame is damaged (%1)").arg(why);
        return {};
    }
    std::lock_guard lock(m_mutex);
    // Kept for the next reader while it is still the newest frame.
    if (m_latest.sequence == frame.sequence && m_latest.image.isNull())
        m_latest.image = frame.image;
    return frame;
}

VideoFrame FrameFeed::latestWhole(int timeoutMs, QString *error) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Read before latest(), so that a frame published while the old one is being decoded
        // already counts as newer and the wait below returns at once instead of passing it over.
        const qint64 sequence = latestUndecoded().sequence;
        VideoFrame frame = latest(error);
        // Only a camera's JPEG can be damaged; out of memory is not helped by waiting.
        if (!frame.isNull() || latestUndecoded().jpeg.isEmpty())
            return frame;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time is cut to whole milliseconds, so less than 1 ms counts as none. The
        // wait also fails once the feed stops streaming with nothing newer, and the loop then ends
        // early with the null frame.
        if (left.count() <= 0 || !waitForFrameAfter(sequence, int(left.count())))
            return frame;
    }
}

VideoFrame FrameFeed::latestUndecoded() const
{
    std::lock_guard lock(m_mutex);
    return m_latest;
}

FrameFeed::Counters FrameFeed::counters() const
{
    std::lock_guard lock(m_mutex);
    // framesDelivered() reads an atomic and takes no lock, which matters here because m_mutex is
    // held and is not recursive.
    return {framesDelivered(), m_lostByCamera, m_damaged, m_missed, m_measuredRate, m_nominalRate};
}

void FrameFeed::addLosses(quint64 lostByCamera, quint64 damaged, quint64 missed)
{
    if (!lostByCamera && !damaged && !missed)
        return;
    std::lock_guard lock(m_mutex);
    m_lostByCamera += lostByCamera;
    m_damaged += damaged;
    m_missed += missed;
}

void FrameFeed::setNominalRate(double rate)
{
    std::lock_guard lock(m_mutex);
    m_nominalRate = rate;
}

void FrameFeed::setMeasuredRate(double rate)
{
    std::lock_guard lock(m_mutex);
    m_measuredRate = rate;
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
    // A negative timeout becomes 0, which only checks the current state.
    m_changed.wait_for(lock, std::chrono::milliseconds(qMax(0, timeoutMs)),
                       [&] { return m_state != State::Streaming || m_latest.sequence > sequence; });
    // The answer comes from the sequence number, not from why the wait ended: with `sequence` 41
    // and frame 42 present, the result is true even if the stream has just been lost.
    return m_latest.sequence > sequence;
}

bool FrameFeed::waitForFrameAfter(qint64 sequence, std::stop_token stop, std::chrono::microseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, stop, std::max(timeout, std::chrono::microseconds(0)),
                       [&] { return m_state != State::Streaming || m_latest.sequence > sequence; });
    return m_latest.sequence > sequence;
}

void FrameFeed::setPreviewSize(QSize size)
{
    // Every invalid or empty size is stored as QSize(), so readers see one single value for "off".
    std::lock_guard lock(m_mutex);
    // The last preview stays until one of the new size comes: shown scaled meanwhile, it keeps a
    // camera's JPEG frames (which have no full-size picture) on screen while the window is resized.
    m_previewSize = size.isValid() && !size.isEmpty() ? size : QSize();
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
        // A frame with its full picture and no preview is shown from that picture; an older preview
        // must not stand in for it.
        if (!preview.isNull())
            m_preview = std::move(preview);
        else if (!frame.image.isNull())
            m_preview = QImage();
        // The first frame after a start or forgetLatest() has no predecessor (-1) and gives no
        // interval, nor does one whose time runs backward. Times of 1000000 and 1033000 us give 33
        // ms.
        if (m_lastTimeUs >= 0 && frame.timestampUs >= m_lastTimeUs) {
            const double intervalMs = double(frame.timestampUs - m_lastTimeUs) / 1000.0;
            m_recentIntervals.push_back(intervalMs);
            if (m_recentIntervals.size() > size_t(kRecentIntervals))
                m_recentIntervals.pop_front();
            // A full log keeps its oldest entries and ignores new ones, whereas the recent
            // intervals drop their oldest.
            if (m_logging && m_intervalLog.size() < kMaxLoggedIntervals)
                m_intervalLog.append(intervalMs);
        }
        m_lastTimeUs = frame.timestampUs;
        m_latest = std::move(frame);
    }
    // Counted after the lock is released, so a reader may briefly see the new frame before the
    // count includes it. Notifying without the lock lets woken readers take it straight away.
    m_delivered.fetch_add(1, std::memory_order_release);
    m_changed.notify_all();
}

void FrameFeed::forgetLatest()
{
    std::lock_guard lock(m_mutex);
    m_latest.image = QImage();
    m_latest.jpeg.clear();
    m_latest.picture.reset();
    m_latest.size = QSize();
    m_preview = QImage();
    m_measuredRate = 0;
    // Without this reset the pause between the old stream and the new would be recorded as one
    // long interval. A running interval log keeps what it has.
    m_lastTimeUs = -1;
    m_recentIntervals.clear();
}

QList<double> FrameFeed::recentIntervalsMs() const
{
    std::lock_guard lock(m_mutex);
    return QList<double>(m_recentIntervals.begin(), m_recentIntervals.end());
}

void FrameFeed::startIntervalLog()
{
    std::lock_guard lock(m_mutex);
    m_logging = true;
    m_intervalLog.clear();
}

QList<double> FrameFeed::takeIntervalLog()
{
    std::lock_guard lock(m_mutex);
    m_logging = false;
    // Leaves an empty list behind, so a second call without a new start returns nothing.
    return std::exchange(m_intervalLog, {});
}

void FrameFeed::setStreaming()
{
    {
        std::lock_guard lock(m_mutex);
        // Closed is final, whereas a lost stream may return to Streaming.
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
        // The newest frame and preview are left in place, so the last picture can still be read
        // after the loss.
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
    // Wakes waiting readers, whose condition now holds because the state is no longer Streaming,
    // so they need not sit out their timeout.
    m_changed.notify_all();
}

} // namespace quorvix::engine
