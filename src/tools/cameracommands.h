// SPDX-License-Identifier: LGPL-2.1-or-later
// What quorvix-capture does with a camera's own settings (--save-camera-settings,
// --camera-settings) and with its survey (--survey).
#pragma once

#include "captureoptions.h"

#include "engine/source/camerasettings.h"

#include <optional>

namespace capturetool {

// The --camera-settings file for `driver`, or nothing after saying why not (`exitCode` says how
// the tool ends then): a file saved from another camera only with --force-camera-settings.
std::optional<quorvix::engine::CameraSettings> settingsFor(const quorvix::engine::DriverInfo &driver, const Options &options,
                                                           int *exitCode);

// The camera's format and control values now, written to --save-camera-settings FILE.
int saveCameraSettingsCommand(const Options &options);
// Every mode of the driver streamed and measured (--survey): a table on stdout, advice after it,
// and the report as JSON and CSV where asked.
int surveyCommand(const Options &options);

} // namespace capturetool
