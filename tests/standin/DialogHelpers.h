// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared fixtures for tests that drive the main window and its modal dialogs.
#pragma once

#include "app/frmMain.h"
#include "standin/StandInQuorvixX.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <functional>

// The main window on a fresh stand-in, shown and in the connected state, with an empty log.
struct ConnectedWindow
{
    StandInQuorvixX *c = new StandInQuorvixX;
    testgui::frmMain f{c};
    ConnectedWindow()
    {
        f.show();
        f.ControlsEnabled();
        c->clearLog();
    }
};

// Runs script once inside the first modal dialog of type D that trigger opens, the way a user
// works in it while trigger waits; returns how many such dialogs were seen. A dialog the script
// leaves open is closed and fails the test, so trigger always returns.
template<typename D> int inDialog(const std::function<void()> &trigger, const std::function<void(D &)> &script)
{
    int seen = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *dialog = qobject_cast<D *>(QApplication::activeModalWidget());
        if (!dialog || seen > 0)
            return;
        ++seen;
        QPointer<D> open(dialog);
        script(*dialog);
        if (open && open->isVisible()) {
            if (!QTest::currentTestFailed())
                QTest::qFail("the dialog was left open", __FILE__, __LINE__);
            open->done(QDialog::Rejected);
        }
    });
    poll.start(10);
    trigger();
    return seen;
}

// For cleanup(): no modal dialog or message box, and no top-level window but the main window,
// is left open by a test.
inline void verifyNoWindowLeftOpen()
{
    QTRY_VERIFY(!QApplication::activeModalWidget());
    const auto tops = QApplication::topLevelWidgets();
    for (QWidget *w : tops)
        QVERIFY2(!w->isVisible() || qobject_cast<testgui::frmMain *>(w), qPrintable(w->objectName()));
}
