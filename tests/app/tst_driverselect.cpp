// SPDX-License-Identifier: LGPL-2.1-or-later
// "&Connect Source" and the driver selection dialog on the scripted stand-in control.
#include "app/frmMain.h"
#include "driver_select/frmSelectDriver.h"
#include "standin/ModalHelper.h"
#include "standin/StandInQuorvixX.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

using namespace testgui;

namespace {
// A snapshot of the driver dialog, taken while it is open, because the checks run after the dialog
// has gone. A selectedRow of -2 means the dialog was never looked at, -1 means it was open with
// nothing selected, and 0 or more is the selected row.
struct DialogSeen
{
    QStringList entries;
    bool listEnabled = false;
    bool selectEnabled = false;
    int selectedRow = -2;
    bool listFocused = false;
    QString title;
    QRect geometry;
    Qt::WindowFlags flags;
    bool selectDefaultBold = false;
};

// Copies plain values out of the dialog rather than keeping pointers to its widgets, so the result
// stays valid once the dialog is closed. It must be called while the dialog is on screen, as the
// focus is part of what it records.
DialogSeen look(frmSelectDriver *d)
{
    DialogSeen seen;
    for (int i = 0; i < d->lstDrivers->count(); ++i)
        seen.entries << d->lstDrivers->item(i)->text();
    seen.listEnabled = d->lstDrivers->isEnabled();
    seen.selectEnabled = d->cmdSelect->isEnabled();
    const auto selected = d->lstDrivers->selectedItems();
    seen.selectedRow = selected.isEmpty() ? -1 : d->lstDrivers->row(selected.first());
    seen.listFocused = QApplication::focusWidget() == d->lstDrivers;
    seen.title = d->windowTitle();
    seen.geometry = d->geometry();
    seen.flags = d->windowFlags();
    // Being the default button and having a bold font are recorded as one fact, so a false here
    // can mean that either half is missing.
    seen.selectDefaultBold = d->cmdSelect->isDefault() && d->cmdSelect->font().bold();
    return seen;
}
} // namespace

class tst_DriverSelect : public QObject
{
    Q_OBJECT

    StandInQuorvixX *c = nullptr;
    std::unique_ptr<frmMain> f;

    // Opens the dialog with "&Connect Source"; keys are typed into the dialog once it shows.
    DialogSeen openAndType(const QList<int> &keys, ModalHelper **helperOut = nullptr)
    {
        DialogSeen seen;
        // The helper has to exist before the click, since the click opens a modal dialog and
        // control returns here only when that dialog has closed. The callback is what runs in
        // between. It ignores other modal windows, such as the message after a failed connect.
        auto *modals = new ModalHelper([&](QWidget *modal) {
            auto *dialog = qobject_cast<frmSelectDriver *>(modal);
            if (!dialog)
                return;
            seen = look(dialog);
            // The focus widget is looked up anew for every key, because an earlier key may have
            // moved the focus. With no focus widget the key goes to the dialog itself.
            for (int key : keys)
                QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dialog, Qt::Key(key));
        });
        c->clearLog();
        QTest::mouseClick(f->cmdConnect, Qt::LeftButton);
        // A caller that passes helperOut gets the helper with its recorded messages and must
        // delete it. Otherwise it is deleted here.
        if (helperOut)
            *helperOut = modals;
        else
            delete modals;
        return seen;
    }

private slots:
    void init()
    {
        c = new StandInQuorvixX;
        f = std::make_unique<frmMain>(c);
        f->show();
        // Focus checks and typed keys depend on the window being active, which the window system
        // grants some time after show().
        QVERIFY(QTest::qWaitForWindowActive(f.get()));
    }

    void cleanup()
    {
        QTRY_VERIFY(!QApplication::activeModalWidget());
        // A dialog object may still exist as a child of the window after closing; what matters is
        // that it is no longer visible.
        QVERIFY(f->findChildren<frmSelectDriver *>().isEmpty() || !f->findChild<frmSelectDriver *>()->isVisible());
        f.reset();
    }

    void listsDriversInOrderAndCancelCallsNothing()
    {
        // The middle driver has an empty name and version. It must still take up a row, shown as
        // "[] Ver. ", so that row numbers and driver indexes stay equal.
        c->setDrivers({{"Cam A", "1.0"}, {"", ""}, {"Test", "2.5"}});
        const DialogSeen seen = openAndType({Qt::Key_Escape});
        QCOMPARE(seen.entries, (QStringList{"[Cam A] Ver. 1.0", "[] Ver. ", "[Test] Ver. 2.5"}));
        QVERIFY(seen.listEnabled && seen.selectEnabled && seen.listFocused);
        QCOMPARE(seen.selectedRow, 0);
        QCOMPARE(seen.title, QStringLiteral("Select Video Capture Device"));
        QCOMPARE(seen.geometry.size(), QSize(246, 190));
        QCOMPARE(seen.geometry.center(), f->geometry().center());
        QVERIFY(!(seen.flags & Qt::WindowCloseButtonHint) && !(seen.flags & Qt::WindowSystemMenuHint));
        QVERIFY(seen.selectDefaultBold);
        // The count is read twice, then name and version are read for each index in turn: three
        // drivers give 2 + 3 * 2 = 8 entries. The exact comparison also shows that Esc leads to no
        // Connect call.
        QCOMPARE(c->log, (QStringList{"get DriverCount", "get DriverCount", "get DriverName(ref i16:0)",
                                      "get DriverVersion(ref i16:0)", "get DriverName(ref i16:1)",
                                      "get DriverVersion(ref i16:1)", "get DriverName(ref i16:2)",
                                      "get DriverVersion(ref i16:2)"}));
        QVERIFY(f->cmdConnect->isEnabled());
    }

    void noDrivers_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("0") << 0;
        // A negative count must be treated like zero and not reach the loop over the drivers.
        QTest::newRow("negative") << -3;
    }

    void noDrivers()
    {
        QFETCH(int, count);
        c->setValue("DriverCount", QVariant::fromValue(qint16(count)));
        // Enter does nothing while Select is disabled; Esc leaves.
        const DialogSeen seen = openAndType({Qt::Key_Return, Qt::Key_Escape});
        // The notice is itself an entry of the list, so the list has one row although there is no
        // driver. Disabling the list and leaving the row unselected keep it from being taken for
        // driver 0.
        QCOMPARE(seen.entries, QStringList{"There are no drivers installed!"});
        QVERIFY(!seen.listEnabled && !seen.selectEnabled);
        QCOMPARE(seen.selectedRow, -1);
        // A first count without drivers settles the matter: the second count is not read, and
        // neither are names or versions.
        QCOMPARE(c->log, QStringList{"get DriverCount"});
    }

    void selectConnects_data()
    {
        QTest::addColumn<bool>("result");
        QTest::newRow("True: connected state and read-out") << true;
        QTest::newRow("False: message, still disconnected") << false;
    }

    void selectConnects()
    {
        QFETCH(bool, result);
        c->setDrivers({{"A", "1"}, {"B", "1"}, {"C", "1"}});
        c->script("call Connect", {result});
        ModalHelper *modals = nullptr;
        // Row 0 is selected when the dialog opens, so two Down keys lead to row 2 and Enter must
        // connect to index 2.
        openAndType({Qt::Key_Down, Qt::Key_Down, Qt::Key_Return}, &modals);
        // Takes over the helper at once, so that it is deleted even when a failing check returns
        // early from the test.
        std::unique_ptr<ModalHelper> owner(modals);

        QCOMPARE(c->log.count("call Connect(i16:2)"), 1);
        const qsizetype at = c->log.indexOf("call Connect(i16:2)");
        if (result) {
            QCOMPARE(modals->messages.size(), 0);
            // The first reads after Connect belong to ControlsEnabled. Finding them directly
            // behind the call shows that nothing else touches the control in between.
            QCOMPARE(c->log.mid(at + 1, 2), (QStringList{"get DriverHasOverlay", "get DriverHasDlgVideoSource"}));
            // The read-out ran to its end: mode 0 selects "None", which writes 0 back.
            QCOMPARE(c->log.mid(c->log.size() - 2), (QStringList{"get DisplayMode", "set DisplayMode = i32:0"}));
            QCOMPARE(f->lblVideoConnected->text(), QStringLiteral("Video Connected"));
            QVERIFY(!f->cmdConnect->isEnabled());
        } else {
            QCOMPARE(modals->messages.size(), 1);
            QCOMPARE(modals->messages[0].title, QStringLiteral("Error:"));
            QCOMPARE(modals->messages[0].text,
                     QStringLiteral("An error occured attempting to connect to the specified device driver!"));
            QCOMPARE(modals->messages[0].icon, QMessageBox::Critical);
            // Connect being the last entry proves that after a refusal neither the capabilities
            // nor the other properties are read.
            QCOMPARE(c->log.last(), QStringLiteral("call Connect(i16:2)"));
            QVERIFY(f->cmdConnect->isEnabled());
            QCOMPARE(f->lblVideoConnected->text(), QStringLiteral("Video Not Connected"));
        }
    }

    void selectNeedsASelection_data()
    {
        QTest::addColumn<int>("drivers");
        QTest::newRow("empty list: Enter does nothing") << 0;
        QTest::newRow("click in the blank part keeps the selection") << 2;
    }

    // Select never passes "no driver" (-1), whatever the list shows; and after a failed connect
    // the main window has the keyboard again.
    void selectNeedsASelection()
    {
        QFETCH(int, drivers);
        QList<QPair<QString, QString>> list;
        for (int i = 0; i < drivers; ++i)
            list.append({QStringLiteral("D%1").arg(i), QStringLiteral("1")});
        c->setDrivers(list);
        c->setValue("DriverCount", QVariant::fromValue(qint16(drivers)));
        // With 0 drivers a first count that could be read would bring up the disabled notice.
        // Making it fail lets the load go on to the second count, which gives 0 and leaves the
        // list enabled but empty. With 2 drivers the second count fills the list as usual.
        c->throwOn("get DriverCount", 1); // the second count decides: an empty but enabled list
        c->script("call Connect", {false});
        DialogSeen afterClick;
        bool stillOpenAfterEnter = false;
        ModalHelper modals([&](QWidget *modal) {
            auto *dialog = qobject_cast<frmSelectDriver *>(modal);
            if (!dialog)
                return;
            // With two drivers this moves the selection from row 0 to row 1, so a selection that
            // was merely reset to the first row would be noticed.
            QTest::keyClick(dialog->lstDrivers, Qt::Key_Down);
            QWidget *viewport = dialog->lstDrivers->viewport();
            // Three pixels above the lower edge lies below the last of at most two rows. The next
            // check confirms that no item is there, as a click on an item would test something
            // else.
            const QPoint blank(viewport->width() / 2, viewport->height() - 3);
            QVERIFY(!dialog->lstDrivers->itemAt(blank));
            QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, blank);
            afterClick = look(dialog);
            QTest::keyClick(dialog->lstDrivers, Qt::Key_Return);
            stillOpenAfterEnter = dialog->isVisible();
            // Enter does not close the dialog when nothing can be selected. Esc must then do it,
            // or the click that opened the dialog would not return.
            if (stillOpenAfterEnter)
                QTest::keyClick(dialog->lstDrivers, Qt::Key_Escape);
        });
        c->clearLog();
        QTest::mouseClick(f->cmdConnect, Qt::LeftButton);
        QTRY_VERIFY(modals.modalsSeen >= 1 && !QApplication::activeModalWidget());
        for (const QString &call : std::as_const(c->log))
            QVERIFY2(call != QLatin1String("call Connect(i16:-1)"), qPrintable(c->log.join(", ")));
        if (drivers == 0) {
            QVERIFY(!afterClick.selectEnabled);
            QVERIFY(stillOpenAfterEnter);
            QVERIFY(!c->log.contains("call Connect(i16:-1)"));
            return;
        }
        QCOMPARE(afterClick.selectedRow, 1);
        QVERIFY(afterClick.selectEnabled);
        QCOMPARE(c->log.count("call Connect(i16:1)"), 1);
        QCOMPARE(modals.messages.size(), 1);
        // Activation comes back from the window system asynchronously after the message closes,
        // hence the waiting comparison.
        QTRY_COMPARE(QApplication::activeWindow(), f.get());
        QVERIFY(f->isAncestorOf(QApplication::focusWidget()) || QApplication::focusWidget() == f.get());
    }

    void secondOpeningListsAfresh()
    {
        c->setDrivers({{"A", "1"}, {"B", "2"}});
        // The refused connect leaves the connect button enabled, which the second opening needs.
        // Entries left from the first opening would show up as four rows instead of two.
        c->script("call Connect", {false});
        openAndType({Qt::Key_Return});
        const DialogSeen seen = openAndType({Qt::Key_Escape});
        QCOMPARE(seen.entries, (QStringList{"[A] Ver. 1", "[B] Ver. 2"}));
    }

    void altCOpensTheDialog()
    {
        c->setDrivers({{"A", "1"}});
        DialogSeen seen;
        ModalHelper modals([&](QWidget *modal) {
            if (auto *d = qobject_cast<frmSelectDriver *>(modal)) {
                seen = look(d);
                QTest::keyClick(d->lstDrivers, Qt::Key_Escape);
            }
        });
        QTest::keyClick(f.get(), Qt::Key_D, Qt::AltModifier); // disabled: nothing
        QTest::keyClick(f.get(), Qt::Key_C, Qt::AltModifier);
        // Exactly one modal window shows that Alt+C opened the dialog and that Alt+D before it
        // opened none.
        QTRY_COMPARE(modals.modalsSeen, 1);
        QCOMPARE(seen.entries, QStringList{"[A] Ver. 1"});
    }

    // Errors raised by the control are ignored step by step; each row names what fails.
    void errorsIgnoredStepByStep_data()
    {
        // The part after "#" counts accesses to that member from 1, so "get DriverName#2" fails at
        // the second name read, which is driver 1. An empty connectCall marks a row in which
        // nothing can be selected and the dialog is left with Esc.
        QTest::addColumn<QStringList>("throws");        // "member#nth"
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<int>("selectedRow");
        QTest::addColumn<QVariant>("connect");          // result, or "throw"
        QTest::addColumn<QString>("connectCall");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<int>("messages");

        const QString unread1 = frmSelectDriver::unreadableEntry(1);
        const QString unread0 = frmSelectDriver::unreadableEntry(0);
        QTest::newRow("load 1: first count fails, second gives 2")
            << QStringList{"get DriverCount#1"} << 2 << QStringList{"[D0] Ver. v0", "[D1] Ver. v1"} << 0 << QVariant(true)
            << "call Connect(i16:0)" << true << 0;
        QTest::newRow("load 2: second count fails -> no drivers")
            << QStringList{"get DriverCount#2"} << 2 << QStringList{"There are no drivers installed!"} << -1
            << QVariant() << QString() << false << 0;
        // Differs from the row above: the failed first count is skipped and the second one really
        // gives 0, so the list is empty and does not hold the notice.
        QTest::newRow("load 1 fails and second gives 0: empty list, Select off")
            << QStringList{"get DriverCount#1"} << 0 << QStringList{} << -1 << QVariant() << QString() << false << 0;
        // The unreadable driver keeps its row. If it were left out, "[D2]" would move up to row 1
        // and selecting it would connect to the wrong driver.
        QTest::newRow("load 3: name of driver 1 fails, positions stay in step")
            << QStringList{"get DriverName#2"} << 3 << QStringList{"[D0] Ver. v0", unread1, "[D2] Ver. v2"} << 0
            << QVariant(true) << "call Connect(i16:0)" << true << 0;
        // The name of driver 0 was read without trouble, yet the whole entry is replaced once its
        // version fails.
        QTest::newRow("load 3: version of driver 0 fails")
            << QStringList{"get DriverVersion#1"} << 2 << QStringList{unread0, "[D1] Ver. v1"} << 0 << QVariant(true)
            << "call Connect(i16:0)" << true << 0;
        QTest::newRow("select 1: Connect raises -> failed connect")
            << QStringList{"call Connect#1"} << 1 << QStringList{"[D0] Ver. v0"} << 0 << QVariant() << "call Connect(i16:0)"
            << false << 1;
        // Connect succeeds here, but the label is changed only after the capability reads, so the
        // window still says "Video Not Connected" and no message appears.
        QTest::newRow("select 2: ControlsEnabled fails at its first read")
            << QStringList{"get DriverHasOverlay#1"} << 1 << QStringList{"[D0] Ver. v0"} << 0 << QVariant(true)
            << "call Connect(i16:0)" << false << 0;
        QTest::newRow("select 3: read-out fails at BMPFile")
            << QStringList{"get BMPFile#1"} << 1 << QStringList{"[D0] Ver. v0"} << 0 << QVariant(true)
            << "call Connect(i16:0)" << true << 0;
    }

    void errorsIgnoredStepByStep()
    {
        QFETCH(QStringList, throws);
        QFETCH(int, count);
        QFETCH(QStringList, entries);
        QFETCH(int, selectedRow);
        QFETCH(QVariant, connect);
        QFETCH(QString, connectCall);
        QFETCH(bool, connected);
        QFETCH(int, messages);

        QList<QPair<QString, QString>> drivers;
        for (int i = 0; i < qMax(count, 0); ++i)
            drivers.append({QStringLiteral("D%1").arg(i), QStringLiteral("v%1").arg(i)});
        c->setDrivers(drivers);
        c->setValue("DriverCount", QVariant::fromValue(qint16(count)));
        // Splits "get DriverName#2" into the member "get DriverName" and the number 2.
        for (const QString &t : throws)
            c->throwOn(t.section('#', 0, 0), t.section('#', 1).toInt());
        // Rows with an invalid value script no result, because Connect either raises or is not
        // reached.
        if (connect.isValid())
            c->script("call Connect", {connect});

        ModalHelper *modals = nullptr;
        const bool canSelect = !connectCall.isEmpty();
        const DialogSeen seen = openAndType({canSelect ? Qt::Key_Return : Qt::Key_Escape}, &modals);
        std::unique_ptr<ModalHelper> owner(modals);
        if (!canSelect && count != 0) {
            QVERIFY(seen.entries.isEmpty() == false);
        }
        QCOMPARE(seen.entries, entries);
        QCOMPARE(seen.selectedRow, selectedRow);
        if (canSelect)
            QCOMPARE(c->log.count(connectCall), 1);
        QCOMPARE(modals->messages.size(), messages);
        // The dialog unloads in every case.
        QVERIFY(!QApplication::activeModalWidget());
        if (QTest::currentDataTag() == QByteArray("select 2: ControlsEnabled fails at its first read")) {
            // ControlsEnabled stopped at its first read, after its first row; the read-out still ran.
            QVERIFY(!f->cmdConnect->isEnabled());
            QVERIFY(f->cmdDisconnect->isEnabled() && f->optDsplNone->isEnabled());
            // These two would be enabled by steps behind the failed read. Their staying off shows
            // that ControlsEnabled was left at that point and not resumed after it.
            QVERIFY(!f->optDsplPreview->isEnabled() && !f->cmdCaptureBMP->isEnabled());
            QCOMPARE(f->lblVideoConnected->text(), QStringLiteral("Video Not Connected"));
            QVERIFY(c->log.contains("get DisplayMode"));
        } else {
            QCOMPARE(f->lblVideoConnected->text(),
                     connected ? QStringLiteral("Video Connected") : QStringLiteral("Video Not Connected"));
        }
        // The failing read is logged too and stays the last entry, so the rest of the read-out is
        // abandoned rather than continued with the next property.
        if (QTest::currentDataTag() == QByteArray("select 3: read-out fails at BMPFile"))
            QCOMPARE(c->log.last(), QStringLiteral("get BMPFile"));
    }
};

// Generates main() with a QApplication and runs the private slots as tests. The moc include below
// is needed because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(tst_DriverSelect)
#include "tst_driverselect.moc"
