/*
 * Declares the logging category shared by output code; outputlog.cpp defines it.
 */
#pragma once

#include <QLoggingCategory>

namespace quorvix::engine {
Q_DECLARE_LOGGING_CATEGORY(lcOutput)
}
