#include "app/frmMain.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QStyleFactory>

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    // Without a display Qt would abort with a terse message; say how to run it instead.
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    if (!platform && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::fprintf(stderr,
                     "quorvix-test-gui: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                     "Run it inside a desktop session, or under a virtual X server:\n"
                     "    xvfb-run -a %s\n",
                     argv[0]);
        return 2;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quorvix-test-gui"));
    QApplication::setOrganizationName(QStringLiteral("quorvix"));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    testgui::frmMain window(testgui::createStoredQuorvixX1());
    window.show();
    return app.exec();
}
