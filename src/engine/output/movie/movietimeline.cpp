// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/movie/movietimeline.h"

#include <algorithm>
#include <chrono>

namespace quorvix::engine {

namespace {

qint64 steadyUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class SteadyFeedClock : public RecordingClock
{
public:
    explicit SteadyFeedClock(qint64 originUs)
        : m_originUs(originUs)
    {
    }

    qint64 nowUs() override { return steadyUs() - m_originUs; }

    void waitForFrame(std::stop_token stop, const FrameFeed &feed, qint64 sequence, qint64 untilUs) override
    {
        // One wait to the frame, the deadline or `stop`: a steady stream wakes this thread once a
        // frame. A wait with no end (untilUs at its maximum) is taken an hour at a time.
        constexpr qint64 kLongestWaitUs = 3600'000'000;
        while (!stop.stop_requested()) {
            const qint64 leftUs = untilUs - nowUs();
            if (leftUs <= 0)
                return;
            if (feed.waitForFrameAfter(sequence, stop, std::chrono::microseconds(std::min(leftUs, kLongestWaitUs)))) {
                follow(feed.latestUndecoded().timestampUs);
                return;
            }
            if (feed.state() != FrameFeed::State::Streaming)
                return;
        }
    }

private:
    // A frame is never stamped later than the time it came.
    void follow(qint64 stampUs)
    {
        if (stampUs > nowUs())
            m_originUs = steadyUs() - stampUs;
    }

    qint64 m_originUs; // where the steady clock read when the stamps began
};

} // namespace

std::unique_ptr<RecordingClock> steadyClockFor(const FrameFeed &feed)
{
    if (feed.clockOriginUs() >= 0)
        return std::make_unique<SteadyFeedClock>(feed.clockOriginUs());
    // Stamps on no known clock: start at the newest frame's stamp and follow later ones.
    const VideoFrame newest = feed.latestUndecoded();
    return std::make_unique<SteadyFeedClock>(steadyUs() - (newest.isNull() ? 0 : newest.timestampUs));
}

SlotPicker::SlotPicker(qint64 startUs, qint64 periodUs)
    : m_startUs(startUs)
    , m_periodUs(std::max<qint64>(periodUs, 1))
{
}

qint64 SlotPicker::slotOf(qint64 stampUs) const
{
    return stampUs < m_startUs ? -1 : (stampUs - m_startUs) / m_periodUs;
}

void SlotPicker::offer(const VideoFrame &frame)
{
    if (frame.isNull())
        return;
    // Stamps only grow; should one not, the later arrival is taken as the newer frame.
    qint64 slot = slotOf(frame.timestampUs);
    if (!m_waiting.empty() && m_waiting.back().slot >= slot) {
        slot = m_waiting.back().slot;
        if (slot >= 0)
            ++m_leftOut;
        m_waiting.back().frame = frame;
        return;
    }
    m_waiting.push_back({frame, slot});
}

SlotPicker::Pick SlotPicker::pickNext()
{
    Pick pick;
    bool fresh = false;
    // Frames of earlier slots are here only when they came after their slot was decided: the
    // newest of them still beats showing the old picture again.
    // A frame from before the start that a newer one replaces was never the movie's to show.
    while (!m_waiting.empty() && m_waiting.front().slot <= m_slot) {
        if (fresh && m_shownSlot >= 0)
            ++m_leftOut;
        fresh = true;
        m_shown = m_waiting.front().frame;
        m_shownSlot = m_waiting.front().slot;
        m_waiting.pop_front();
    }
    pick.frame = m_shown;
    pick.repeat = !fresh && !m_shown.isNull();
    ++m_slot;
    return pick;
}

} // namespace quorvix::engine
