// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/util/endsignals.h"

#include <csignal>
#include <cstring>

namespace quorvix::engine {

// Lists signals and names them; both functions read SIGRTMIN and SIGRTMAX at run time, since the C
// library sets those bounds.
QList<int> endSignals()
{
    QList<int> list{SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR};
#ifdef SIGSTKFLT
    list << SIGSTKFLT;
#endif
    for (int rt = SIGRTMIN; rt <= SIGRTMAX; ++rt)
        list << rt;
    return list;
}

QString signalName(int signal)
{
    if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
        // Counts from the nearer end, a tie going to SIGRTMIN: with a range of 34 to 64, 37 gives
        // SIGRTMIN+3, 62 gives SIGRTMAX-2 and 49 gives SIGRTMIN+15.
        const int fromMin = signal - SIGRTMIN;
        const int fromMax = SIGRTMAX - signal;
        return fromMin <= fromMax ? QStringLiteral("SIGRTMIN") + (fromMin ? QStringLiteral("+%1").arg(fromMin) : QString())
                                  : QStringLiteral("SIGRTMAX") + (fromMax ? QStringLiteral("-%1").arg(fromMax) : QString());
    }
    // sigabbrev_np calls it POLL.
    if (signal == SIGIO)
        return QStringLiteral("SIGIO");
    // Null for a number without an abbreviation, which then becomes "signal N".
    const char *abbrev = sigabbrev_np(signal);
    return abbrev ? QStringLiteral("SIG") + QLatin1String(abbrev) : QStringLiteral("signal %1").arg(signal);
}

} // namespace quorvix::engine
