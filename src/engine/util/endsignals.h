// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QList>
#include <QString>

namespace quorvix::engine {

// Every signal whose default action ends the process and that reports no fault: the session
// ending, a CPU-time limit, and those a script or another program may send (the user signals,
// timers, SIGIO, a power failure, the real-time signals). A program that writes files catches
// these to finish them. The ones that stop a broken process (SIGQUIT, SIGABRT, SIGSEGV and the
// like) are not among them; the next start repairs what they cut off.
QList<int> endSignals();

// The signal's name as kill -l gives it ("SIGTERM", "SIGRTMIN+3").
QString signalName(int signal);

} // namespace quorvix::engine
