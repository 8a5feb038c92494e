// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "engine/output/movie/moviewriter.h"
#include "engine/source/sourcetypes.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace quorvix::engine {

// How a preview fits the picture into its area.
enum class PreviewScaling { Fit, Stretch, ActualSize };

// Everything a preset keeps: the driver's format and the capture settings around it. It is
// stored as one JSON object in a PresetStore slot.
struct CapturePreset
{
    QString driverName; // informational: a preset may be loaded on another driver
    FormatChoice format; // size, pixel format, fourcc and the rate in use (0: the highest)
    PreviewScaling scaling = PreviewScaling::Fit;
    MovieCodec codec = MovieCodec::Mjpeg;
    int quality = 85;
    bool keepCameraJpeg = true; // see MovieParams
    qint32 periodUs = 66667;
    qint16 timeLimitS = 10;
    bool limitEnabled = false;
    bool captureAudio = false;
    bool hitOKToCapture = false;
    bool abortLeftMouse = false;
    bool abortRightMouse = false;

    friend bool operator==(const CapturePreset &, const CapturePreset &) = default;
};

QJsonObject presetToJson(const CapturePreset &preset);
// The preset in `json`, checked as a whole: every field present, of its type and in its range.
// Nothing (and the reason) for anything else, so a damaged preset is never half applied.
std::optional<CapturePreset> presetFromJson(const QJsonObject &json, QString *error);

// The offered format that `preset` asks for (same size, pixel format and fourcc, offering the
// preset's rate), with the preset's rate chosen; nothing if this driver does not offer it.
std::optional<FormatChoice> offeredFormatFor(const CapturePreset &preset, const QList<FormatChoice> &offered);
// Whether `current` already is the format `preset` asks for.
bool presetFormatInUse(const CapturePreset &preset, const FormatChoice &current);

} // namespace quorvix::engine
