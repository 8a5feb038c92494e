// SPDX-License-Identifier: LGPL-2.1-or-later
// quorvix-capture: lists the capture drivers, writes stills and movies and repairs cut-off movies
// from the command line, using the same engine as the program, without a display.
#include "cameracommands.h"
#include "capturecommands.h"
#include "captureoptions.h"

#include "engine/source/driverlist.h"
#include "engine/source/sourcetypes.h"
#include "engine/util/background.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstdio>

int main(int argc, char **argv)
{
    using namespace capturetool;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvix-capture"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(quorvix::engine::kProgramVersion));

    QString error;
    std::optional<Options> options = parseArguments(QCoreApplication::arguments(), &error);
    if (!options) {
        std::fprintf(stderr, "quorvix-capture: %s\n", qPrintable(error));
        return kExitUsage;
    }
    switch (options->command) {
    case Options::Command::Help:
        std::fputs(qPrintable(options->helpText), stdout);
        return kExitOk;
    case Options::Command::Version:
        std::printf("quorvix-capture %s\n", quorvix::engine::kProgramVersion);
        return kExitOk;
    default:
        break;
    }

    // The engine's informational messages are noise on a terminal unless asked for; its categories
    // show warnings only by themselves, so --verbose turns the rest on.
    QLoggingCategory::setFilterRules(options->verbose ? QStringLiteral("quorvix.*.debug=true\nquorvix.*.info=true")
                                                      : QStringLiteral("quorvix.*.debug=false\nquorvix.*.info=false"));
    // Before anything is recovered or written, so that neither is cut off half-way.
    catchEndSignals();
    if (options->command == Options::Command::Still || options->command == Options::Command::Movie
        || options->command == Options::Command::Formats || options->command == Options::Command::SaveCameraSettings
        || options->command == Options::Command::Survey) {
        if (!checkDriver(*options, quorvix::engine::listDrivers().size(), &error)) {
            printError(error);
            return kExitUsage;
        }
    }
    reportRecoveredWrites();

    int result = kExitOk;
    switch (options->command) {
    case Options::Command::List:
        result = listCommand();
        break;
    case Options::Command::Formats:
        result = formatsCommand(*options);
        break;
    case Options::Command::Still:
        result = stillCommand(*options);
        break;
    case Options::Command::Movie:
        result = movieCommand(app, *options);
        break;
    case Options::Command::Repair:
        result = repairCommand(*options);
        break;
    case Options::Command::SaveCameraSettings:
        result = saveCameraSettingsCommand(*options);
        break;
    case Options::Command::Survey:
        result = surveyCommand(*options);
        break;
    case Options::Command::Help:
    case Options::Command::Version:
        break;
    }
    // Nothing the engine still completes in the background is cut short by the exit.
    quorvix::engine::waitForBackgroundWork();
    return result;
}
