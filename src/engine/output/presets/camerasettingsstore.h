// SPDX-License-Identifier: LGPL-2.1-or-later
// Where a camera's remembered settings (engine/source/camerasettings.h) are kept: one JSON file
// per camera, written atomically like the presets.
#pragma once

#include "engine/source/camerasettings.h"

#include <optional>

namespace quorvix::engine {

// Where each camera's remembered settings live: one file per identity in `folder` (by default
// quorvix/cameras in the user's configuration folder), written atomically.
class CameraSettingsStore
{
public:
    explicit CameraSettingsStore(const QString &folder = {});

    QString folder() const;
    // The file for `identity`: a readable part and a hash, so that identities that differ only
    // in characters a file name cannot hold still get files of their own. Empty for no identity.
    QString fileFor(const QString &identity) const;

    // Nothing (and no error) when none are remembered; nothing with `error` set for a file that
    // cannot be read or is not valid (which is then left as it is, for a person to look at).
    std::optional<CameraSettings> load(const QString &identity, QString *error) const;
    bool save(const CameraSettings &settings, QString *error) const;
    // Removes the camera's file; true also when there was none.
    bool forget(const QString &identity, QString *error) const;

private:
    QString m_folder;
};

// Saves to / loads from a file the user names (the command-line tool's --save-camera-settings and
// --camera-settings): the same format as the store's.
bool saveCameraSettingsFile(const QString &path, const CameraSettings &settings, QString *error);
std::optional<CameraSettings> loadCameraSettingsFile(const QString &path, QString *error);

} // namespace quorvix::engine
