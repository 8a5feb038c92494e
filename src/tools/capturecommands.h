// What quorvix-capture does once its command line is understood.
#pragma once

#include "captureoptions.h"

class QCoreApplication;

namespace capturetool {

// Lines on stderr, each "quorvix-capture: " and one line. Unless `verbose`, the engine's own
// warnings (categories quorvix.*) are held back: a failure then shows once, as the tool's error
// line, and a warning the error line does not already say is shown next to it or at the end.
void setUpMessages(bool verbose);
void printError(const QString &text);
// Shows the engine warnings still held back; the tool calls it before it exits.
void releaseEngineWarnings();

// From now on SIGINT, SIGTERM and SIGHUP (a closed terminal or ssh session) ask the running
// command to end: a movie ends early with its file complete, a still being written is completed,
// nothing is cut off half written. A SIGHUP that was ignored when the tool started (nohup) stays
// ignored, and SIGPIPE is ignored, so a vanished terminal cannot kill the tool mid-file.
void catchEndSignals();
bool endRequested();

// Finishes writes that an earlier run left behind when it died and says what became of them.
void reportRecoveredWrites();

int listCommand();
int stillCommand(const Options &options);
int movieCommand(QCoreApplication &app, const Options &options);
int repairCommand(const Options &options);

} // namespace capturetool
