// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "engine/source/framefeed.h"

#include <deque>
#include <memory>
#include <stop_token>

namespace quorvix::engine {

// How long after a slot's end the timeline waits for frames stamped in it: what a camera's frame
// may take from its stamp (the moment of capture) to this program. A frame later than that still
// counts, for the next slot.
inline constexpr qint64 kFrameLatencyUs = 100000;

// The time a recording runs on: microseconds on the clock of the frames' time stamps
// (VideoFrame::timestampUs, monotonic). Replaceable, so that a recording can be run on made-up
// time and its frame choices checked exactly.
class RecordingClock
{
public:
    virtual ~RecordingClock() = default;
    virtual qint64 nowUs() = 0;
    // Returns once `feed` has a frame newer than `sequence`, the clock has reached `untilUs`,
    // `feed` stops streaming or `stop` is requested, whichever comes first.
    virtual void waitForFrame(std::stop_token stop, const FrameFeed &feed, qint64 sequence, qint64 untilUs) = 0;
};

// The steady clock as the frames of `feed` are stamped with it, from the feed's clock origin. A
// feed without one is read from its newest frame's stamp, which may lag the stamps by a frame's
// delivery time. Either way the clock moves forward when a frame is stamped later than it reads
// (a driver's stamps may run a little ahead), so it never runs behind the stamps and the timeline
// never decides a slot before its frames could have come.
std::unique_ptr<RecordingClock> steadyClockFor(const FrameFeed &feed);

// Which frame each slot of a movie's timeline shows, by the frames' time stamps. Slot k lasts
// from start + k * period to start + (k + 1) * period and shows the newest frame stamped before
// its end (before the recording began, for the first slot, if nothing newer came). A slot that
// no frame was stamped in shows the previous slot's frame again (a repeat); of several frames
// stamped in one slot all but the newest are left out.
//
// The newest frame before the slot's end, not the one nearest its start: the choice for a slot is
// complete once its end has passed, which a live timeline can wait for, and it is the picture that
// was current while the slot ran out. Either way a jittery source keeps one frame per slot as long
// as its frames stay inside their periods.
class SlotPicker
{
public:
    struct Pick
    {
        VideoFrame frame; // null until the first frame came
        bool repeat = false;
    };

    SlotPicker(qint64 startUs, qint64 periodUs);

    // A frame as it came, in the order the feed delivered them.
    void offer(const VideoFrame &frame);
    // Decides the next slot.
    Pick pickNext();

    qint64 nextSlot() const { return m_slot; }
    qint64 slotEndUs(qint64 slot) const { return m_startUs + (slot + 1) * m_periodUs; }
    // How many slots have ended by `us`.
    qint64 slotsEndedBy(qint64 us) const { return us < m_startUs ? 0 : (us - m_startUs) / m_periodUs; }
    // Frames that got no slot because a newer one came in the same slot.
    qint64 framesLeftOut() const { return m_leftOut; }

private:
    // The slot a stamp falls in; -1 before the start.
    qint64 slotOf(qint64 stampUs) const;

    qint64 m_startUs;
    qint64 m_periodUs;
    qint64 m_slot = 0;
    // Frames not yet decided on, one per slot (the newest), slots increasing.
    struct Waiting
    {
        VideoFrame frame;
        qint64 slot;
    };
    std::deque<Waiting> m_waiting;
    VideoFrame m_shown;
    qint64 m_shownSlot = -1;
    qint64 m_leftOut = 0;
};

} // namespace quorvix::engine
