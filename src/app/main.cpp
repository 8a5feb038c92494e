#include "app/frmMain.h"
#include "quorvixx/QuorvixX.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QStyleFactory>

#include <cstdio>
#include <cstdlib>

namespace {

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

} // namespace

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

    testgui::frmMain window(createStoredQuorvixX1());
    window.show();
    return app.exec();
}
