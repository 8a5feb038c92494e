// SPDX-License-Identifier: LGPL-2.1-or-later
// The files the controls have let go of and that are still being completed (a movie finishing
// after a disconnect, the repair of interrupted movies): what the wait at exit names.
#pragma once

#include <QStringList>

#include <memory>

namespace quorvix::files_in_progress {

// `what` (a file's path, or plain words) is listed for as long as the returned handle lives;
// hand it to the work that completes the file. Thread-safe.
std::shared_ptr<void> note(const QString &what);
// What is listed now, oldest first.
QStringList current();

} // namespace quorvix::files_in_progress
