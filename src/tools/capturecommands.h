// What quorvix-capture does once its command line is understood.
#pragma once

#include "captureoptions.h"

#include <csignal>

class QCoreApplication;

namespace capturetool {

int listCommand();
int stillCommand(const Options &options);
// Ends early, with the file completed, when `interrupted` becomes non-zero (a signal handler).
int movieCommand(QCoreApplication &app, const Options &options, const volatile std::sig_atomic_t &interrupted);

} // namespace capturetool
