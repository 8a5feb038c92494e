// SPDX-License-Identifier: LGPL-2.1-or-later
// A camera's own settings, kept per camera and put back when it is opened: UVC cameras forget
// their controls when unplugged or when the machine sleeps, and come back at another node number.
// Separate from the ten presets, which belong to the program and hold capture options.
#pragma once

#include "sourcetypes.h"

#include <QJsonObject>
#include <QList>
#include <QStringList>

#include <optional>

namespace quorvix::engine {

class FrameSource;

struct CameraSettings
{
    QString identity; // whose settings these are (DriverInfo::identity)
    QString camera;   // its name when saved, for a person reading the file
    FormatChoice format; // frameRate is the rate in use; invalid when not kept
    struct Control
    {
        quint32 id = 0;
        QString name;
        ControlType type = ControlType::Integer;
        QVariant value;
        friend bool operator==(const Control &, const Control &) = default;
    };
    // Every value the camera let the user set, in the camera's own order. Values that an
    // automatic mode governed when they were read (exposure while auto-exposure is on) are left
    // out: putting them back would fight the mode, and a UVC camera refuses them anyway.
    QList<Control> controls;
    // What the capture control keeps of its own per camera (display mode, compression); the
    // engine stores it and does not look inside.
    QJsonObject control;

    friend bool operator==(const CameraSettings &, const CameraSettings &) = default;
};

// The settings `source` has now, read from the device.
CameraSettings readCameraSettings(const FrameSource &source);

// The file format: JSON, one object, "quorvix-camera-settings" version 1 (README).
QByteArray cameraSettingsToJson(const CameraSettings &settings);
// Null with `error` set for what is not such a file; unknown members are ignored, so that a newer
// program's file still loads.
std::optional<CameraSettings> cameraSettingsFromJson(const QByteArray &json, QString *error);

// What applyCameraSettings() did: how many values it set, and one line for each it could not set
// as saved, saying what the camera has instead.
struct AppliedSettings
{
    int applied = 0;
    QStringList problems;
};

// Puts `settings` on `source` before its stream starts (the format is set for start() to use):
// automatic modes first, then the values they govern, as a UVC camera needs; then the rest in
// the camera's order. A control the camera no longer has, a value outside its range now, a
// format it no longer offers is reported and the nearest possible is used (a value clamped to
// the range, the camera's own format).
AppliedSettings applyCameraSettings(FrameSource &source, const CameraSettings &settings);

// Whether control `info` is one that switches an automatic mode (auto-exposure, auto white
// balance, autofocus, auto gain...), which is set before the values it governs.
bool isAutomaticModeControl(const ControlInfo &info);

} // namespace quorvix::engine
