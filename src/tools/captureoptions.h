// The command line of quorvix-capture, parsed and checked before anything is opened.
#pragma once

#include "engine/output/moviewriter.h"
#include "engine/output/recording.h"

#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>

namespace capturetool {

// Exit codes: 0 success, 1 the capture failed, 2 the command line is wrong.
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
    enum class Command { List, Still, Movie, Help, Version };
    Command command = Command::List;
    int driver = 0;
    std::optional<QSize> size;
    bool verbose = false;
    StillOptions still;
    MovieOptions movie;
    QString helpText;
};

// Parses `arguments` (argv, program name first). Nothing, with the reason in `error`, for a
// command line that is wrong.
std::optional<Options> parseArguments(const QStringList &arguments, QString *error);

} // namespace capturetool
