// SPDX-License-Identifier: LGPL-2.1-or-later
// A window built from a Qt Designer form (capturewindow.ui, compiled by uic) that holds the
// QuorvixX capture control: the form sets the control's toolbar buttons, background colour and
// still file name; the program connects it to the test-pattern driver, previews, and grabs a frame
// into the window when the button is pressed.
//
//   quorvixx-designer-example [--quit-after MS]
//
// --quit-after presses the button after MS milliseconds and closes the window, so the example can
// run unattended; the exit status then says whether a frame was grabbed.
#include "ui_capturewindow.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);

    QWidget window;
    Ui::CaptureWindow ui;
    ui.setupUi(&window);
    quorvix::QuorvixX *control = ui.capture;
    window.show();
    // Mends what a crash cut off in an earlier run (movies left half-written), in the background.
    quorvix::QuorvixX::startWriteRecovery(&window);

    // The test pattern is always the last driver, so this runs on any machine.
    qint16 driver = qint16(control->DriverCount() - 1);
    if (driver < 0 || !control->Connect(driver)) {
        std::fprintf(stderr, "quorvixx-designer-example: cannot connect the test pattern: %s\n",
                     qPrintable(control->LastError()));
        return 1;
    }
    try {
        control->setDisplayMode(2); // preview
    } catch (const quorvix::QuorvixXError &error) {
        std::fprintf(stderr, "quorvixx-designer-example: no preview: %s\n", qPrintable(error.message()));
        return 1;
    }
    std::printf("quorvixx-designer-example: previewing %s; the form set ShowFormatButton=%s, BackColor=%d\n",
                qPrintable(control->DriverName(driver)), control->ShowFormatButton() ? "true" : "false",
                control->BackColor());
    std::fflush(stdout);

    bool grabbed = false;
    QObject::connect(ui.grabButton, &QPushButton::clicked, &window, [&] {
        const QImage frame = control->GrabFrame();
        grabbed = !frame.isNull();
        const QString text = grabbed ? QStringLiteral("Grabbed a %1 x %2 frame").arg(frame.width()).arg(frame.height())
                                     : QStringLiteral("No frame: %1").arg(control->LastError());
        ui.frameLabel->setText(text);
        std::printf("quorvixx-designer-example: %s\n", qPrintable(text));
        std::fflush(stdout);
    });

    const QStringList arguments = QApplication::arguments();
    const qsizetype quitAt = arguments.indexOf(QStringLiteral("--quit-after"));
    const bool unattended = quitAt >= 0 && quitAt + 1 < arguments.size();
    if (unattended) {
        QTimer::singleShot(arguments.at(quitAt + 1).toInt(), &window, [&] {
            ui.grabButton->click();
            window.close();
        });
    }
    const int code = app.exec();
    // A movie the control was writing is completed in the background once it is let go of: give
    // it time to finish before the process ends.
    delete control;
    quorvix::QuorvixX::waitForFilesAtExit(60000);
    return unattended && !grabbed ? 1 : code;
}
