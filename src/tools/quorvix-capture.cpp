// quorvix-capture: lists the capture drivers and writes stills and movies from the command line,
// using the same engine as the program, without a display.
#include "capturecommands.h"
#include "captureoptions.h"

#include "engine/source/sourcetypes.h"
#include "engine/util/background.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <csignal>
#include <cstdio>

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void onInterrupt(int)
{
    g_interrupted = 1;
}

} // namespace

int main(int argc, char **argv)
{
    using namespace capturetool;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvix-capture"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(quorvix::engine::kProgramVersion));

    QString error;
    const std::optional<Options> options = parseArguments(QCoreApplication::arguments(), &error);
    if (!options) {
        std::fprintf(stderr, "quorvix-capture: %s\nTry 'quorvix-capture --help'.\n", qPrintable(error));
        return kExitUsage;
    }
    // The engine's informational messages are noise on a terminal unless asked for.
    if (!options->verbose)
        QLoggingCategory::setFilterRules(QStringLiteral("quorvix.*.debug=false\nquorvix.*.info=false"));

    int result = kExitOk;
    switch (options->command) {
    case Options::Command::Help:
        std::fputs(qPrintable(options->helpText), stdout);
        break;
    case Options::Command::Version:
        std::printf("quorvix-capture %s\n", quorvix::engine::kProgramVersion);
        break;
    case Options::Command::List:
        result = listCommand();
        break;
    case Options::Command::Still:
        result = stillCommand(*options);
        break;
    case Options::Command::Movie:
        std::signal(SIGINT, onInterrupt);
        std::signal(SIGTERM, onInterrupt);
        result = movieCommand(app, *options, g_interrupted);
        break;
    }
    // Nothing the engine still completes in the background is cut short by the exit.
    quorvix::engine::waitForBackgroundWork();
    return result;
}
