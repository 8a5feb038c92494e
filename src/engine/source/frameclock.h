// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QString>

#include <limits>

namespace quorvix::engine {

// Which clock stamps a stream's frames, decided once per stream: the driver's own time of capture
// when its buffers say it is on the monotonic clock and the first frame's stamp is plausible, else
// the time each frame was taken. A driver whose stamps later run backward or into the future loses
// the choice for the rest of the stream. Both are the monotonic clock (steady_clock), so the stream
// keeps one clock, and every stamp is later than the one before it. Pure; one stream at a time.
class FrameClock
{
public:
    enum class Choice { Undecided, Driver, Arrival };

    // A stamp before `streamStartUs` cannot belong to a frame of this stream.
    explicit FrameClock(qint64 streamStartUs = std::numeric_limits<qint64>::min()) : m_streamStartUs(streamStartUs) {}

    // The frame's time in microseconds. `driverUs`: the driver's stamp on the monotonic clock, or
    // -1 when it gives none; `arrivalUs`: when the frame was taken, on the same clock.
    qint64 stamp(qint64 driverUs, qint64 arrivalUs);

    Choice choice() const { return m_choice; }
    // Why the frames are stamped on arrival; empty while the driver's time is used.
    QString reason() const { return m_reason; }

private:
    QString driverFault(qint64 driverUs, qint64 arrivalUs) const;

    qint64 m_streamStartUs;
    Choice m_choice = Choice::Undecided;
    QString m_reason;
    qint64 m_lastDriverUs = -1;
    qint64 m_lastUs = std::numeric_limits<qint64>::min();
};

} // namespace quorvix::engine
