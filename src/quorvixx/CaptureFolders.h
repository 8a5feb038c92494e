// SPDX-License-Identifier: LGPL-2.1-or-later
// Where a still or movie with a relative name goes. A program started from a desktop menu runs in
// "/" or wherever its launcher was, so a relative name is placed in the user's pictures or videos
// folder instead, where it can be written and found; an absolute name is used as given. The
// control's properties keep the name as the host set it.
#pragma once

#include <QString>

namespace quorvix::capture_folders {

enum class Kind { Still, Movie };

struct Target
{
    QString path;   // the file to write: absolute when the name was relative
    QString folder; // the user folder a relative name was placed in; empty for a name used as given
};

// Reads the user's folder settings only; touches nothing on disk.
Target resolve(const QString &name, Kind kind);

// Creates the user folder of a placed name if it is missing (disk work: off the UI thread). True
// when there is nothing to create or it is there now; false with the reason in `error`.
bool makeFolder(const Target &target, QString *error);

} // namespace quorvix::capture_folders
