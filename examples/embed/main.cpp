// SPDX-License-Identifier: LGPL-2.1-or-later
// The smallest host of the QuorvixX capture control: a window with the control in it, connected
// to the first driver (the test pattern when there is no camera) and showing its preview.
//
//   quorvixx-embed [--quit-after MS]
//
// --quit-after closes the window after MS milliseconds, so the example can run unattended.
#include "quorvixx/QuorvixX.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);

    QWidget window;
    window.setWindowTitle(QStringLiteral("QuorvixX embedded"));
    auto *layout = new QVBoxLayout(&window);
    auto *control = new quorvix::QuorvixX(&window);
    control->setMinimumSize(320, 240);
    auto *status = new QLabel(&window);
    layout->addWidget(control, 1);
    layout->addWidget(status);
    QObject::connect(control, &quorvix::QuorvixX::statusChanged, status, &QLabel::setText);
    window.resize(640, 520);
    window.show();
    // Mends what a crash cut off in an earlier run (movies left half-written), in the background.
    quorvix::QuorvixX::startWriteRecovery(&window);

    qint16 driver = 0;
    if (control->DriverCount() < 1 || !control->Connect(driver)) {
        std::fprintf(stderr, "quorvixx-embed: cannot connect driver 0: %s\n", qPrintable(control->LastError()));
        return 1;
    }
    try {
        control->setDisplayMode(2); // preview
    } catch (const quorvix::QuorvixXError &error) {
        std::fprintf(stderr, "quorvixx-embed: no preview: %s\n", qPrintable(error.message()));
        return 1;
    }
    std::printf("quorvixx-embed: previewing %s %s\n", qPrintable(control->DriverName(driver)),
                qPrintable(control->DriverVersion(driver)));
    std::fflush(stdout);

    // Unattended, the run ends by saying whether live frames arrived, so a script can tell.
    int result = 0;
    const QStringList arguments = QApplication::arguments();
    const qsizetype quitAt = arguments.indexOf(QStringLiteral("--quit-after"));
    if (quitAt >= 0 && quitAt + 1 < arguments.size()) {
        QTimer::singleShot(arguments.at(quitAt + 1).toInt(), &window, [&] {
            const QImage frame = control->GrabFrame();
            if (frame.isNull()) {
                std::fprintf(stderr, "quorvixx-embed: no live frame: %s\n", qPrintable(control->LastError()));
                result = 1;
            } else {
                std::printf("quorvixx-embed: showed live video, %dx%d\n", frame.width(), frame.height());
            }
            window.close();
        });
    }
    const int code = app.exec();
    // A movie the control was writing is completed in the background once it is let go of: give
    // it time to finish before the process ends.
    delete control;
    quorvix::QuorvixX::waitForFilesAtExit(60000);
    return result ? result : code;
}
