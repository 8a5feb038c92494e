// SPDX-License-Identifier: LGPL-2.1-or-later
#include "frameclock.h"

#include <algorithm>

namespace quorvix::engine {

namespace {

// How far a driver's stamp may lie ahead of the frame's arrival. Taken on one clock it never
// would; UVC drivers translate the camera's own clock to the host's, which can land a few
// milliseconds ahead.
constexpr qint64 kFutureSlackUs = 20'000;

} // namespace

QString FrameClock::driverFault(qint64 driverUs, qint64 arrivalUs) const
{
    if (driverUs < 0)
        return QStringLiteral("the driver gives no time stamps on the monotonic clock");
    if (driverUs > arrivalUs + kFutureSlackUs)
        return QStringLiteral("a driver time stamp %1 ms in the future").arg((driverUs - arrivalUs) / 1000);
    if (m_choice == Choice::Undecided && driverUs < m_streamStartUs)
        return QStringLiteral("the first driver time stamp lies before the stream started");
    if (m_choice == Choice::Driver && driverUs <= m_lastDriverUs)
        return QStringLiteral("the driver's time stamps ran backward (%1 us)").arg(driverUs - m_lastDriverUs);
    return {};
}

qint64 FrameClock::stamp(qint64 driverUs, qint64 arrivalUs)
{
    if (m_choice != Choice::Arrival) {
        const QString fault = driverFault(driverUs, arrivalUs);
        if (fault.isEmpty()) {
            m_choice = Choice::Driver;
        } else {
            m_choice = Choice::Arrival;
            m_reason = fault;
        }
    }
    qint64 time = m_choice == Choice::Driver ? driverUs : arrivalUs;
    // After a switch the arrival time can trail a driver stamp that lay slightly ahead.
    if (m_lastUs != std::numeric_limits<qint64>::min())
        time = std::max(time, m_lastUs + 1);
    m_lastUs = time;
    m_lastDriverUs = driverUs;
    return time;
}

} // namespace quorvix::engine
