// SPDX-License-Identifier: LGPL-2.1-or-later
// What quorvix-capture does once its command line is understood.
#pragma once

#include "captureoptions.h"

class QCoreApplication;

namespace capturetool {

// A line on stderr: "quorvix-capture: " and the text. The engine returns its failures and logs
// them at debug level only, so a failure shows once, here.
void printError(const QString &text);
// The same for what is no error: a note on what was done instead, progress, a recovered file.
void printLine(const QString &text);

// From now on SIGINT, SIGTERM, SIGHUP (a closed terminal or ssh session) and every other signal
// that would end the tool by default and reports no fault (SIGUSR1/2, SIGALRM, SIGXCPU, the
// real-time signals...) ask the running command to end: a movie ends early with its file
// complete, a still being written is completed, nothing is cut off half written. A signal other
// than SIGINT that was ignored when the tool started (SIGHUP under nohup) stays ignored. SIGPIPE
// and SIGXFSZ are ignored, so a vanished terminal or a file-size limit becomes a write error
// instead of killing the tool mid-file.
void catchEndSignals();
bool endRequested();

// Finishes writes that an earlier run left behind when it died and says what became of them.
void reportRecoveredWrites();

int listCommand();
// The driver's formats, one line each: pixel format, size, frame rates (highest last).
int formatsCommand(const Options &options);
int stillCommand(const Options &options);
int movieCommand(QCoreApplication &app, const Options &options);
int repairCommand(const Options &options);

} // namespace capturetool
