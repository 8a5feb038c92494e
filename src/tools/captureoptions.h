// SPDX-License-Identifier: LGPL-2.1-or-later
// The command line of quorvix-capture, parsed and checked before anything is opened.
#pragma once

#include "engine/output/movie/moviewriter.h"
#include "engine/output/movie/recording.h"

#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>

namespace capturetool {

// Exit codes, the same whatever the command: 0 success, 1 the work failed, 2 the command line is
// wrong (an unknown or misplaced option, a malformed value, or a driver or size this machine does
// not have).
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct StillOptions
{
    QString path;
    int format = 0; // quorvix::engine::StillFormat
    int quality = 85;
};

// When the movie's progress goes to stderr: Auto on a terminal only.
enum class ProgressMode { Auto, Always, Never };

struct MovieOptions
{
    quorvix::engine::RecordingSettings recording;
    ProgressMode progress = ProgressMode::Auto;
};

struct Options
{
    enum class Command { List, Still, Movie, Repair, Help, Version, Formats, SaveCameraSettings, Survey };
    Command command = Command::List;
    // As given; checkDriver() turns it into `driver` once the drivers are known.
    QString driverText = QStringLiteral("0");
    int driver = 0;
    std::optional<QSize> size;
    bool verbose = false;
    bool checkJpegData = false; // decode every camera JPEG frame as well (CaptureSession::setCheckJpegData)
    StillOptions still;
    MovieOptions movie;
    QString repairPath;
    // --camera-settings: a camera's settings to put on it before a still or movie, and whether
    // they may go on another camera than the one they were saved from.
    QString cameraSettingsPath;
    bool forceCameraSettings = false;
    QString saveCameraSettingsPath; // --save-camera-settings
    // --survey: how long each mode streams, and where the report goes besides stdout.
    double surveySecondsPerMode = 2;
    QString surveyJsonPath;
    QString surveyCsvPath;
    QString helpText;
};

// Parses `arguments` (argv, program name first). Nothing, with a one-line reason in `error`, for
// a command line that is wrong.
std::optional<Options> parseArguments(const QStringList &arguments, QString *error);

// Checks --driver against the number of drivers there are and sets `options.driver`. False, with
// a one-line reason naming the value and the drivers there are, when it names none.
bool checkDriver(Options &options, qsizetype driverCount, QString *error);

} // namespace capturetool
