// SPDX-License-Identifier: LGPL-2.1-or-later
// The preset formats dialog opened by "Save Preset" and "Load Preset", on the scripted stand-in
// control.
#include "app/frmMain.h"
#include "forms/Layout.h"
#include "presets/frmPresets.h"
#include "standin/DialogHelpers.h"
#include "standin/ModalHelper.h"
#include "standin/StandInQuorvixX.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <functional>

using namespace testgui;

namespace {

using Window = ConnectedWindow;

// Runs script inside the preset dialog that a click on button opens.
int inPresets(QPushButton *button, const std::function<void(frmPresets &)> &script)
{
    // The click is handed over as a callable, so inDialog decides when it happens relative to
    // script. Its int result is passed through unchanged; dialogAsShown expects 1 after one click.
    // The button must not be null, so an object name given to findChild has to match a real
    // widget.
    return inDialog<frmPresets>([button] { QTest::mouseClick(button, Qt::LeftButton); }, script);
}

// Steps down from whatever entry is current, so it lands on slot only if the list still stands at
// entry 0. Slot 7 sends seven Down keys and slot 0 sends none. Call it once per opened dialog,
// before anything else moves the selection.
void chooseSlot(frmPresets &d, int slot)
{
    // The dialog opens with the focus on cmdOK, so the focus moves to the list before the keys are
    // sent, as it would for a user.
    d.cmbPresets->setFocus();
    for (int i = 0; i < slot; ++i)
        QTest::keyClick(d.cmbPresets, Qt::Key_Down);
}

// What the user sees of the main window's widgets.
QStringList snapshot(const frmMain &f)
{
    // Holds one line per descendant widget, in findChildren order. Two snapshots are equal only if
    // the same number of widgets comes back in the same order, so an added or removed widget shows
    // up as a difference too.
    QStringList shown;
    for (const QWidget *w : f.findChildren<QWidget *>()) {
        // The bools are formatted as 0 or 1. isVisible is also false for a widget whose parent is
        // hidden, so hiding a container changes the lines of its children.
        QString line = QStringLiteral("%1 enabled=%2 visible=%3").arg(w->objectName()).arg(w->isEnabled()).arg(w->isVisible());
        // QAbstractButton takes in push buttons, check boxes and radio buttons alike. The four
        // casts name unrelated widget classes, so at most one of them adds to a line.
        if (auto *button = qobject_cast<const QAbstractButton *>(w))
            line += QStringLiteral(" text=%1 checked=%2").arg(button->text()).arg(button->isChecked());
        if (auto *list = qobject_cast<const QComboBox *>(w))
            line += QStringLiteral(" entry=%1 of %2").arg(list->currentIndex()).arg(list->count());
        if (auto *label = qobject_cast<const QLabel *>(w))
            line += QStringLiteral(" text=%1").arg(label->text());
        if (auto *box = qobject_cast<const QLineEdit *>(w))
            line += QStringLiteral(" text=%1").arg(box->text());
        shown << line;
    }
    return shown;
}

} // namespace

// Each test builds its own Window, waits until it is exposed, drives the dialog through inPresets
// and then compares the control's log with the exact calls expected. The log must therefore be
// empty when a Window is ready, since the tests do not clear it themselves.
class tst_Presets : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this after every data row. The test's local Window is already destroyed by
    // then, so a window found here was left behind by the dialog or a message box.
    void cleanup() { verifyNoWindowLeftOpen(); }

    void dialogAsShown_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<bool>("mode");
        QTest::newRow("Save Preset") << "cmdSavePreset" << "Select Preset format to save:" << true;
        QTest::newRow("Load Preset") << "cmdLoadPreset" << "Select Preset format to load:" << false;
    }

    void dialogAsShown()
    {
        QFETCH(QString, button);
        QFETCH(QString, caption);
        QFETCH(bool, mode);

        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.f));
        // A failing check inside the script returns from the lambda only. The checks after
        // inPresets still run, so one fault in the dialog can be followed by others from the log.
        const int dialogs = inPresets(w.f.findChild<QPushButton *>(button), [&](frmPresets &d) {
            QCOMPARE(d.windowTitle(), QStringLiteral("Preset Formats"));
            QCOMPARE(d.parentWidget(), &w.f);
            const Qt::WindowFlags flags = d.windowFlags();
            QVERIFY(flags & Qt::WindowTitleHint);
            for (Qt::WindowType absent : {Qt::WindowCloseButtonHint, Qt::WindowSystemMenuHint,
                                          Qt::WindowMinimizeButtonHint, Qt::WindowMaximizeButtonHint})
                QVERIFY(!(flags & absent));
            // geometry() leaves out the window frame, which is why it is compared with the client
            // rectangle of the layout.
            QCOMPARE(d.geometry(), layout::clientRect(layout::frmPresets));
            // Equal minimum and maximum sizes mean that the user cannot resize the dialog.
            QCOMPARE(d.minimumSize(), d.maximumSize());
            QVERIFY(d.isModal());

            QCOMPARE(d.lblFormat->text(), caption);
            QCOMPARE(d.Mode, mode);
            QCOMPARE(d.cmbPresets->count(), 10);
            QCOMPARE(d.cmbPresets->itemText(0), QStringLiteral("Preset Format 0"));
            QCOMPARE(d.cmbPresets->itemText(9), QStringLiteral("Preset Format 9"));
            QCOMPARE(d.cmbPresets->currentIndex(), 0);
            QVERIFY(!d.cmbPresets->isEditable());
            QCOMPARE(d.cmdOK->text(), QStringLiteral("&Select"));
            QVERIFY(d.cmdOK->isDefault());
            // Focus arrives only once the window system has activated the dialog, so this polls
            // instead of comparing once. The Esc key below goes to the focused widget and relies
            // on this wait.
            QTRY_COMPARE(QApplication::focusWidget(), d.cmdOK);
            QCOMPARE(d.cmdCancel->text(), QStringLiteral("&Cancel"));

            // Esc cancels without a word to the control.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            QVERIFY(!d.isVisible());
        });
        QCOMPARE(dialogs, 1);
        QVERIFY(w.c->log.isEmpty());
    }

    // The rows cover the first entry without moving the selection, one in the middle and the last
    // one. In the expected call the slot is a 16-bit integer equal to the list position.
    void selectSavesOrLoads_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("slot");
        QTest::addColumn<QString>("call");
        QTest::newRow("save in slot 7") << "cmdSavePreset" << 7 << "call SavePreset(i16:7, str:\"DoduZAV\")";
        QTest::newRow("load at once") << "cmdLoadPreset" << 0 << "call LoadPreset(i16:0, str:\"DoduZAV\")";
        QTest::newRow("load slot 9 with Enter") << "cmdLoadPreset" << 9 << "call LoadPreset(i16:9, str:\"DoduZAV\")";
    }

    void selectSavesOrLoads()
    {
        QFETCH(QString, button);
        QFETCH(int, slot);
        QFETCH(QString, call);

        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.f));
        // Created before the dialog opens, so that a message box raised by Select would be
        // recorded; a successful call must raise none.
        ModalHelper modals;
        inPresets(w.f.findChild<QPushButton *>(button), [&](frmPresets &d) {
            chooseSlot(d, slot);
            QCOMPARE(d.cmbPresets->currentIndex(), slot);
            // Slot 9 doubles as the switch for the keyboard route. Giving that row another slot
            // would silently turn it into a second mouse test.
            if (slot == 9)
                QTest::keyClick(d.cmbPresets, Qt::Key_Return); // the default button takes Enter
            else
                QTest::mouseClick(d.cmdOK, Qt::LeftButton);
            QVERIFY(!d.isVisible());
        });
        QCOMPARE(w.c->log, QStringList{call});
        QCOMPARE(modals.messages.size(), 0);
    }

    void failureKeepsTheDialogOpen_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("member");
        QTest::addColumn<bool>("raises"); // the control raises an error instead of answering False
        QTest::addColumn<bool>("retry");  // Select again, or Cancel
        QTest::addColumn<QString>("text");

        const QString saveText = QStringLiteral("An error occured trying to save the preset format!");
        const QString loadText = QStringLiteral("An error occured trying to load the selected preset format!");
        QTest::newRow("save False, Select again") << "cmdSavePreset" << "SavePreset" << false << true << saveText;
        QTest::newRow("load False, Select again") << "cmdLoadPreset" << "LoadPreset" << false << true << loadText;
        QTest::newRow("load False, Cancel") << "cmdLoadPreset" << "LoadPreset" << false << false << loadText;
        QTest::newRow("save raises, Select again") << "cmdSavePreset" << "SavePreset" << true << true << saveText;
        QTest::newRow("save raises, Cancel") << "cmdSavePreset" << "SavePreset" << true << false << saveText;
    }

    void failureKeepsTheDialogOpen()
    {
        QFETCH(QString, button);
        QFETCH(QString, member);
        QFETCH(bool, raises);
        QFETCH(bool, retry);
        QFETCH(QString, text);

        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.f));
        // Either failure has to hold for one call only. The retry rows expect the second Select to
        // succeed, which closes the dialog without another message.
        if (raises)
            w.c->throwOn("call " + member);
        else
            w.c->script("call " + member, {false});
        ModalHelper modals;
        inPresets(w.f.findChild<QPushButton *>(button), [&](frmPresets &d) {
            const bool mode = d.Mode;
            chooseSlot(d, 3);
            QTest::mouseClick(d.cmdOK, Qt::LeftButton);
            // The message box has been opened and dismissed by the time mouseClick returns, so the
            // dialog can be examined straight away.
            QCOMPARE(modals.messages.size(), 1);
            QVERIFY(d.isVisible());
            // The choice survives the failure, so a retry sends slot 3 again without choosing it
            // anew.
            QCOMPARE(d.cmbPresets->currentIndex(), 3);
            QCOMPARE(d.Mode, mode);
            QTest::mouseClick(retry ? d.cmdOK : d.cmdCancel, Qt::LeftButton);
            QVERIFY(!d.isVisible());
        });

        const QString call = QStringLiteral("call %1(i16:3, str:\"DoduZAV\")").arg(member);
        // A retry leaves two identical calls in the log; Cancel leaves just the failed one.
        QCOMPARE(w.c->log, retry ? (QStringList{call, call}) : (QStringList{call}));
        QCOMPARE(modals.messages.size(), 1);
        QCOMPARE(modals.messages[0].title, QStringLiteral("Error:"));
        QCOMPARE(modals.messages[0].text, text);
        QCOMPARE(modals.messages[0].icon, QMessageBox::Critical);
    }

    void reopeningSelectsSlot0()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.f));
        // Leaves entry 5 selected and cancels, so a selection carried over to the next opening
        // would be seen there.
        inPresets(w.f.cmdLoadPreset, [](frmPresets &d) {
            chooseSlot(d, 5);
            QTest::mouseClick(d.cmdCancel, Qt::LeftButton);
        });
        inPresets(w.f.cmdLoadPreset, [](frmPresets &d) {
            QCOMPARE(d.cmbPresets->currentIndex(), 0);
            QTest::mouseClick(d.cmdCancel, Qt::LeftButton);
        });
        QVERIFY(w.c->log.isEmpty());
    }

    void loadLeavesTheMainWindowAsItWas()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.f));
        // Taken after the window is exposed, because visibility is part of each line and would
        // differ before that.
        const QStringList before = snapshot(w.f);
        inPresets(w.f.cmdLoadPreset, [](frmPresets &d) { QTest::mouseClick(d.cmdOK, Qt::LeftButton); });
        // Proves that the load really reached the control; without it, an unchanged snapshot could
        // just mean that nothing happened.
        QCOMPARE(w.c->log, QStringList{"call LoadPreset(i16:0, str:\"DoduZAV\")"});
        QCOMPARE(snapshot(w.f), before);
    }
};

QTEST_MAIN(tst_Presets)
#include "tst_presets.moc"
