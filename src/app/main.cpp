// SPDX-License-Identifier: LGPL-2.1-or-later
#include "app/FrameMemory.h"
#include "app/frmMain.h"
#include "engine/util/endsignals.h"
#include "engine/version.h"
#include "quorvixx/QuorvixX.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QStyleFactory>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// The session ending (SIGTERM at logout or shutdown, SIGHUP when the terminal or ssh session goes),
// Ctrl-C (SIGINT) and every other signal whose default action would end the program and that
// reports no fault (SIGUSR1/2, SIGALRM, SIGXCPU at a CPU-time limit, the real-time signals...) end
// it the way closing its window does, so a movie being recorded is finished with its index
// instead of being cut off.
// Those that stop a broken program (SIGQUIT, SIGABRT, SIGSEGV...) are left alone: the next start
// repairs what they cut off. A signal handler may not call Qt, so it only writes the signal's
// number into a socket pair that the event loop watches. A second signal while the program is
// finishing ends it at once: whoever sends it means it.
int g_signalPipe[2] = {-1, -1};

// How long the program waits at exit for movies that are still being completed.
constexpr int kExitWaitMs = 60000;
volatile std::sig_atomic_t g_signalSeen = 0;

extern "C" void onSessionEndSignal(int signal)
{
    if (g_signalSeen) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    g_signalSeen = 1;
    const int savedErrno = errno;
    const char number = char(signal);
    const ssize_t written = ::write(g_signalPipe[0], &number, 1);
    Q_UNUSED(written);
    errno = savedErrno;
}

void endOnSessionSignals(QApplication &app)
{
    // A file-size limit (ulimit -f) is a write error that ends the movie with its index, not a
    // death mid-file.
    std::signal(SIGXFSZ, SIG_IGN);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalPipe) != 0) {
        std::fprintf(stderr, "quorvix-test-gui: cannot watch for SIGTERM, SIGHUP, SIGINT and the like: %s\n",
                     std::strerror(errno));
        return;
    }
    auto *notifier = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier] {
        char number = 0;
        if (::read(g_signalPipe[1], &number, 1) != 1)
            return;
        notifier->setEnabled(false);
        std::fprintf(stderr, "quorvix-test-gui: %s: closing; a movie being recorded is finished first\n",
                     qPrintable(quorvix::engine::signalName(number)));
        // As if the user closed the window: the control disconnects and completes its files in the
        // background, and the application waits for them as it ends. Quitting also ends a capture's
        // or dialog's own event loop that is running now.
        QApplication::closeAllWindows();
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onSessionEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : quorvix::engine::endSignals()) {
        struct sigaction inherited {};
        // A signal ignored when the program started (SIGHUP under nohup, anything a parent chose
        // to ignore) stays ignored: the program was meant to outlive it. Not SIGINT: a shell
        // ignores it in the background jobs of a script by itself, and `kill -INT` still means stop.
        if (signal != SIGINT && sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
            continue;
        sigaction(signal, &action, nullptr);
    }
}

// The capture control as the main window stores it: border on, toolbar border off, black. It is
// made here, where the program starts, so the window and its tests never link the control.
QWidget *createStoredQuorvixX1()
{
    auto *control = new quorvix::QuorvixX;
    control->ReadProperties({
        {QStringLiteral("_extentx"), qint32(7223)},
        {QStringLiteral("_extenty"), qint32(6641)},
        {QStringLiteral("borderstyle"), qint16(1)},
        {QStringLiteral("toolbarborder"), qint16(0)},
        {QStringLiteral("backcolor"), qint32(0)},
    });
    return control;
}

// --help and --version are answered before Qt starts, which needs a display: a packager's check
// or a user over ssh gets the answer, not an error about the display.
void printUsage()
{
    std::printf("Usage: quorvix-test-gui [--help] [--version] [Qt options]\n"
                "Exercise the QuorvixX video-capture control: preview, stills, movies and presets.\n"
                "\n"
                "Options:\n"
                "  -h, --help        show this help and exit\n"
                "  -v, --version     show the version and exit\n"
                "\n"
                "The options every Qt program takes work too, for instance:\n"
                "  -platform NAME    the Qt platform plugin (xcb, wayland, offscreen...)\n"
                "  -display DISPLAY  the X display to open\n"
                "  -style NAME       the widget style (Fusion unless one is asked for here\n"
                "                    or in QT_STYLE_OVERRIDE)\n"
                "\n"
                "See quorvix-test-gui(1).\n");
}

// Qt's own options that take the next argument as their value: that value is never an option
// of ours, whatever it looks like.
bool takesValue(std::string_view arg)
{
    if (arg.substr(0, 2) == "--")
        arg.remove_prefix(1);
    for (const std::string_view option : {"-style", "-stylesheet", "-platform", "-platformpluginpath", "-platformtheme",
                                          "-plugin", "-session", "-qwindowgeometry", "-qwindowicon", "-qwindowtitle",
                                          "-display", "-geometry", "-name", "-title", "-visual", "-ncols", "-cmap"}) {
        if (arg == option)
            return true;
    }
    return false;
}

// The exit status when the command line asks for help or the version (answered here), or -1 to
// start the program.
int answerInfoOptions(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            printUsage();
            return 0;
        }
        if (arg == "--version" || arg == "-v") {
            std::printf("quorvix-test-gui %s\n", QUORVIX_VERSION);
            return 0;
        }
        if (takesValue(arg))
            ++i;
    }
    return -1;
}

// Whether a Qt option (-NAME or --NAME, its value next or after "=") is on the command line. Qt
// reads and removes its options while the application is made, so this looks first.
bool qtOptionGiven(int argc, char *argv[], std::string_view name)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.substr(0, 2) == "--")
            arg.remove_prefix(1);
        if (arg.substr(0, 1) != "-")
            continue;
        arg.remove_prefix(1);
        if (arg == name || (arg.substr(0, name.size()) == name && arg.substr(name.size(), 1) == "="))
            return true;
    }
    return false;
}

// Whether the user chose a widget style, on the command line or in the environment.
bool styleAskedFor(int argc, char *argv[])
{
    const char *override = std::getenv("QT_STYLE_OVERRIDE");
    return (override && *override) || qtOptionGiven(argc, argv, "style");
}

} // namespace

int main(int argc, char *argv[])
{
    if (const int status = answerInfoOptions(argc, argv); status >= 0)
        return status;
    // Without a display Qt would abort with a terse message; say how to run it instead.
    // A platform named on the command line (-platform offscreen) needs no display either.
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    if (!platform && !qtOptionGiven(argc, argv, "platform") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::fprintf(stderr,
                     "quorvix-test-gui: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                     "Run it inside a desktop session, or under a virtual X server:\n"
                     "    xvfb-run -a %s\n",
                     argv[0]);
        return 2;
    }

    testgui::returnFrameMemoryOnFree();
    const bool styleChosen = styleAskedFor(argc, argv);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quorvix-test-gui"));
    QApplication::setApplicationVersion(QStringLiteral(QUORVIX_VERSION));
    QApplication::setOrganizationName(QStringLiteral("quorvix"));
    // A Wayland shell matches the window to its menu entry and icon by this name: the installed
    // desktop entry's, packaging/org.quorvix.TestGui.desktop.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.quorvix.TestGui"));
    // The program looks the same everywhere unless the user asked for another style.
    if (!styleChosen)
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    endOnSessionSignals(app);

    int result = 0;
    {
        testgui::frmMain window(createStoredQuorvixX1());
        window.show();
        // What a crash, kill or power cut interrupted last time is mended now, off the UI thread,
        // and reported over the window.
        quorvix::QuorvixX::startWriteRecovery(&window);
        result = app.exec();
    } // the control goes with the window and lets go of any movie still open
    // Movies still being completed are waited for, within reason: a disk that does not answer
    // must not keep the program from ending, and the next start repairs what was cut off.
    if (!quorvix::QuorvixX::waitForFilesAtExit(kExitWaitMs)) {
        std::fprintf(stderr, "quorvix-test-gui: files were still being completed after %d s; the next start repairs them\n",
                     kExitWaitMs / 1000);
        std::fflush(stderr);
        // The threads still writing must not meet the program's statics being destroyed.
        std::_Exit(result);
    }
    return result;
}
