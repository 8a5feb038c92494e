// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CaptureFolders.h"

#include <QDir>
#include <QStandardPaths>

namespace quorvix::capture_folders {

// Places a relative name in the user's pictures or videos folder, so "a.jpg" for a still becomes
// "Pictures/a.jpg" under the user's home or wherever that folder is set. The folder is handed back
// too, so that makeFolder can create it before the file is written.
Target resolve(const QString &name, Kind kind)
{
    // An empty name stays empty, so the writer refuses it with its own reason.
    if (name.isEmpty() || !QDir::isRelativePath(name))
        return {name, {}};
    QString folder = QStandardPaths::writableLocation(kind == Kind::Still ? QStandardPaths::PicturesLocation
                                                                          : QStandardPaths::MoviesLocation);
    if (folder.isEmpty())
        folder = QDir::homePath();
    folder = QDir::cleanPath(QDir(folder).absolutePath());
    return {QDir::cleanPath(QDir(folder).absoluteFilePath(name)), folder};
}

bool makeFolder(const Target &target, QString *error)
{
    // mkpath also succeeds when the folder is there already.
    if (target.folder.isEmpty() || QDir().mkpath(target.folder))
        return true;
    if (error)
        *error = QStringLiteral("cannot create the folder \"%1\"").arg(QDir::toNativeSeparators(target.folder));
    return false;
}

} // namespace quorvix::capture_folders
