// SPDX-License-Identifier: LGPL-2.1-or-later
// The main window on the scripted stand-in control: start-up, connection state, read-out,
// disconnect and errors raised by the control.
#include "app/frmMain.h"
#include "capture/frmFrameByFrame.h"
#include "driver_select/frmSelectDriver.h"
#include "forms/FormDialog.h"
#include "forms/ImageBox.h"
#include "standin/DialogHelpers.h"
#include "standin/ModalHelper.h"
#include "standin/StandInQuorvixX.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

using namespace testgui;
using namespace standin;

class tst_frmMain : public QObject
{
    Q_OBJECT

    // A stand-in holding the main window's stored properties over plain defaults.
    static StandInQuorvixX *storedControl()
    {
        auto *c = new StandInQuorvixX;
        // Values set this way do not appear in the log, which is why the load test can compare the
        // log from its first entry without clearing it.
        c->setValue(QStringLiteral("BorderStyle"), 1);
        c->setValue(QStringLiteral("ToolbarBorder"), 0);
        c->setValue(QStringLiteral("ToolbarVisible"), true);
        for (const char *p : {"ShowOverlayButton", "ShowPreviewButton", "ShowSourceButton", "ShowFormatButton",
                              "ShowDisplayButton", "ShowCompressionButton"})
            c->setValue(QLatin1String(p), true);
        return c;
    }

    // Builds the expected log for the six toolbar button properties. Each is read, but only the
    // ones in names are written back, since a True ticks a box that was clear and so triggers its
    // handler. A False changes nothing and leaves just the "get". The order is fixed here,
    // whatever the order of names.
    static QStringList showWrites(const QStringList &names)
    {
        QStringList log;
        for (const QString &name : {QStringLiteral("ShowOverlayButton"), QStringLiteral("ShowPreviewButton"),
                                    QStringLiteral("ShowSourceButton"), QStringLiteral("ShowFormatButton"),
                                    QStringLiteral("ShowDisplayButton"), QStringLiteral("ShowCompressionButton")}) {
            log << QStringLiteral("get ") + name;
            if (names.contains(name))
                log << QStringLiteral("set %1 = bool:true").arg(name);
        }
        return log;
    }

    // The members the control was called with, leaving out property reads and writes.
    static QStringList calls(const StandInQuorvixX &c)
    {
        QStringList result;
        for (const QString &entry : c.log)
            if (entry.startsWith(QLatin1String("call ")))
                result << entry;
        // The entries keep their order, so comparing the result checks the sequence of calls as
        // well as their number.
        return result;
    }

    // A shown, active main window whose driver offers every dialog; connected if asked.
    struct ActiveWindow
    {
        // The control must be declared before the window, because members are initialised in this
        // order and f is built from c.
        StandInQuorvixX *c = new StandInQuorvixX;
        frmMain f{c};
        explicit ActiveWindow(bool connected)
        {
            // Setting the drivers and capabilities after the window was built is early enough: the
            // load does not read them, only the connect path and the read-out do.
            c->setDrivers({{QStringLiteral("A"), QStringLiteral("1")}});
            for (const char *p : {"DriverHasOverlay", "DriverHasDlgVideoSource", "DriverHasDlgVideoFormat",
                                  "DriverHasDlgVideoDisplay"})
                c->setValue(QLatin1String(p), true);
            f.show();
            // Calling this directly gives the connected state without a Connect call or the driver
            // dialog. Clearing the log afterwards removes the load and the capability reads, so
            // tests see only what they cause themselves.
            if (connected)
                f.ControlsEnabled();
            c->clearLog();
        }
    };

    // The widgets that are all disabled while no driver is connected. The connect button is left
    // out because it works the other way round. Being connected does not enable every one of them,
    // as some also depend on what the driver offers.
    static QList<QWidget *> stateWidgets(frmMain &f)
    {
        return {f.cmdDisconnect, f.optDsplNone, f.optDsplOverlay, f.optDsplPreview, f.cmdSourceDialog,
                f.cmdFormatDialog, f.cmdDisplayDialog, f.cmdCompressionDialog, f.cmdSavePreset, f.cmdLoadPreset,
                f.cmdCaptureBMP, f.cmdCaptureAVI, f.cmdCaptureFrameByFrame, f.cmdGrabFrame, f.cmdClipboardCopy};
    }

private slots:
    // Runs after every data row, so a dialog left behind is reported for the row that caused it
    // and cannot disturb the next one.
    void cleanup() { verifyNoWindowLeftOpen(); }

    void loadWritesBackWhatItSets_data()
    {
        QTest::addColumn<QString>("bmpFile");
        QTest::addColumn<QString>("aviFile");
        QTest::addColumn<bool>("showSource");
        // Names are compared as exact log entries: a name with outer spaces is written back
        // trimmed, while an empty one equals the empty box, changes nothing and causes no write.
        QTest::addColumn<QStringList>("fileLog");

        QTest::newRow("stored properties, empty names")
            << QString() << QString() << true << QStringList{"get BMPFile", "get AVIFile"};
        QTest::newRow("names with surrounding spaces")
            << QStringLiteral("  shot.bmp ") << QStringLiteral(" movie.avi")
            << true
            << QStringList{"get BMPFile", "set BMPFile = str:\"shot.bmp\"", "get AVIFile", "set AVIFile = str:\"movie.avi\""};
        QTest::newRow("ShowSourceButton False") << QString() << QString() << false << QStringList{"get BMPFile", "get AVIFile"};
    }

    void loadWritesBackWhatItSets()
    {
        QFETCH(QString, bmpFile);
        QFETCH(QString, aviFile);
        QFETCH(bool, showSource);
        QFETCH(QStringList, fileLog);

        auto *c = storedControl();
        c->setValue(QStringLiteral("BMPFile"), bmpFile);
        c->setValue(QStringLiteral("AVIFile"), aviFile);
        c->setValue(QStringLiteral("ShowSourceButton"), showSource);
        frmMain f(c);

        QStringList shown{"ShowOverlayButton", "ShowPreviewButton", "ShowFormatButton", "ShowDisplayButton",
                          "ShowCompressionButton"};
        if (showSource)
            shown << "ShowSourceButton";
        // Reading a property sets a widget, and the widget's change handler writes the value back,
        // which explains the pairs. MicroSecPerFrame and TimeLimit are written without a read, as
        // they come from the entries the load selects. ToolbarBorder is read as 0, which leaves
        // its box clear, so no write follows.
        QStringList expected{"get ToolbarVertical",         "set ToolbarVertical = i32:0",
                             "get ToolbarHorizontal",       "set ToolbarHorizontal = i32:0",
                             "set MicroSecPerFrame = i32:66667", "set TimeLimit = i16:5",
                             "get BorderStyle",             "set BorderStyle = i32:1",
                             "get ToolbarVisible",          "set ToolbarVisible = bool:true",
                             "get ToolbarBorder"};
        expected << showWrites(shown) << fileLog;
        QCOMPARE(c->log, expected);

        // The boxes keep the names as read, spaces and all.
        QCOMPARE(f.txtBMPFile->text(), bmpFile);
        QCOMPARE(f.txtAVIFile->text(), aviFile);
        QCOMPARE(f.chkShowSource->isChecked(), showSource);
        QVERIFY(f.chkControlBorder->isChecked());
        QVERIFY(!f.chkToolbarBorder->isChecked());
    }

    void loadChoosesTheToolbarPositionsRead()
    {
        auto *c = storedControl();
        c->setValue(QStringLiteral("ToolbarVertical"), 1);
        c->setValue(QStringLiteral("ToolbarHorizontal"), 2);
        frmMain f(c);
        // The property value is the position in the list: 1 gives "Bottom" and 2 gives "Right".
        // The same numbers must be written back, so loading does not move the toolbar.
        QCOMPARE(f.cmbToolbarVertical->currentText(), QStringLiteral("Bottom"));
        QCOMPARE(f.cmbToolbarHorizontal->currentText(), QStringLiteral("Right"));
        QVERIFY(c->log.contains("set ToolbarVertical = i32:1"));
        QVERIFY(c->log.contains("set ToolbarHorizontal = i32:2"));
    }

    void windowAtStart()
    {
        frmMain f(storedControl());
        f.show();
        QVERIFY(QTest::qWaitForWindowActive(&f));

        QCOMPARE(f.windowTitle(), QStringLiteral("Quorvix Test GUI"));
        QCOMPARE(f.size(), QSize(614, 539));
        // Equal minimum and maximum sizes are what keep the user from resizing the window.
        QCOMPARE(f.minimumSize(), f.maximumSize());
        QVERIFY(!(f.windowFlags() & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(f.windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(f.windowFlags() & Qt::WindowCloseButtonHint);
        QVERIFY(!f.windowIcon().isNull());
        QCOMPARE(f.QuorvixX1Widget->geometry(), QRect(12, 10, 273, 251));
        QCOMPARE(f.QuorvixX1Widget->objectName(), QStringLiteral("QuorvixX1"));
        QCOMPARE(f.cmdConnect->geometry(), QRect(298, 6, 153, 25));
        // The position checked next is relative to frmCapture, not to the window, so the parent
        // has to be right for the numbers to mean anything.
        QCOMPARE(f.chkAbortRightMouse->parentWidget(), f.frmCapture);
        QCOMPARE(f.chkAbortRightMouse->geometry(), QRect(16, 132, 231, 17));
        QCOMPARE(f.imgGrab->leftTwips(), 480.0f);

        // Disconnected, focus on "&Connect Source".
        QCOMPARE(QApplication::focusWidget(), f.cmdConnect);
        QVERIFY(f.cmdConnect->isEnabled());
        for (QWidget *w : stateWidgets(f))
            QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
        QCOMPARE(f.lblVideoConnected->text(), QStringLiteral("Video Not Connected"));
        QVERIFY(f.lblVideoConnected->font().bold());
        QVERIFY(f.cmdGrabFrame->font().bold() && f.cmdClipboardCopy->font().bold());

        // Lists as the load leaves them.
        QCOMPARE(f.cmbBackColor->currentIndex(), -1);
        QCOMPARE(f.cmbBackColor->count(), 8);
        QCOMPARE(f.cmbBackColor->itemText(5), QStringLiteral("Magenta"));
        // The two escaped bytes are the UTF-8 form of the micro sign. The frame rate follows from
        // the time: 1,000,000 / 66,667 is about 15 frames a second.
        QCOMPARE(f.cmbMicroSecPerFrame->currentText(), QString::fromUtf8("66667 \xC2\xB5sec (15 fps)"));
        QCOMPARE(f.cmbTimeLimit->currentText(), QStringLiteral("5 seconds"));
        QCOMPARE(f.cmbQuality->currentText(), QStringLiteral("High Quality"));
        QCOMPARE(f.cmbQuality->currentData().toInt(), 100);
        QVERIFY(!f.cmbQuality->isEnabled());
        QVERIFY(f.optBMP->isChecked());
        // None of the three is chosen until the first read-out. That read-out can therefore write
        // DisplayMode back even when it finds mode 0, because "None" only then becomes selected.
        QVERIFY(!f.optDsplNone->isChecked() && !f.optDsplOverlay->isChecked() && !f.optDsplPreview->isChecked());
        // BackColors runs parallel to the list: 16711935 is 0xFF00FF, full red and full blue, and
        // stands at the same index 5 as "Magenta". Inserting a colour in one of them means
        // inserting it in the other.
        QCOMPARE(f.BackColors[5], 16711935);
        QCOMPARE(f.BackColors[6], 16776960);

        // Tab order follows the table, skipping what cannot take the focus.
        QCOMPARE(f.cmdConnect->nextInFocusChain()->objectName(), QStringLiteral("cmdDisconnect"));
        QTest::keyClick(&f, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("chkShowOverlay"));
    }

    void controlsEnabledReadsCapabilitiesInOrder()
    {
        auto *c = storedControl();
        // The four capabilities alternate between False and True, so a button tied to its
        // neighbour's property would come out in the wrong state.
        c->setValue(QStringLiteral("DriverHasOverlay"), false);
        c->setValue(QStringLiteral("DriverHasDlgVideoSource"), true);
        c->setValue(QStringLiteral("DriverHasDlgVideoFormat"), false);
        c->setValue(QStringLiteral("DriverHasDlgVideoDisplay"), true);
        frmMain f(c);
        c->clearLog();

        f.ControlsEnabled();
        // Format is read before Display here, whereas the read-out asks for Display before Format.
        // The two orders are separate expectations and must not be merged.
        QCOMPARE(c->log, (QStringList{"get DriverHasOverlay", "get DriverHasDlgVideoSource", "get DriverHasDlgVideoFormat",
                                      "get DriverHasDlgVideoDisplay"}));
        QVERIFY(!f.cmdConnect->isEnabled());
        QVERIFY(!f.optDsplOverlay->isEnabled());
        QVERIFY(f.cmdSourceDialog->isEnabled());
        QVERIFY(!f.cmdFormatDialog->isEnabled());
        QVERIFY(f.cmdDisplayDialog->isEnabled());
        // These depend on the connection alone and come on whatever the driver offers. The casts
        // give the braced list one common element type, which the range loop needs.
        for (QWidget *w : {static_cast<QWidget *>(f.cmdDisconnect), static_cast<QWidget *>(f.optDsplNone),
                           static_cast<QWidget *>(f.optDsplPreview), static_cast<QWidget *>(f.cmdCompressionDialog),
                           static_cast<QWidget *>(f.cmdSavePreset), static_cast<QWidget *>(f.cmdLoadPreset),
                           static_cast<QWidget *>(f.cmdCaptureBMP), static_cast<QWidget *>(f.cmdCaptureAVI),
                           static_cast<QWidget *>(f.cmdCaptureFrameByFrame), static_cast<QWidget *>(f.cmdGrabFrame),
                           static_cast<QWidget *>(f.cmdClipboardCopy)})
            QVERIFY2(w->isEnabled(), qPrintable(w->objectName()));
        QCOMPARE(f.lblVideoConnected->text(), QStringLiteral("Video Connected"));
        QCOMPARE(f.lblVideoConnected->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    }

    void readOutWritesBackOnlyChanges_data()
    {
        QTest::addColumn<int>("displayMode");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QStringList>("modeLog");
        // Modes 0 to 2 select an option button. A write follows only when the selection changes,
        // so mode 2 after "None" is written back and mode 0 is not. Values outside that range
        // leave the selection as it was.
        QTest::newRow("mode 2 after None") << 2 << "optDsplPreview" << QStringList{"get DisplayMode", "set DisplayMode = i32:2"};
        QTest::newRow("mode 0 already selected") << 0 << "optDsplNone" << QStringList{"get DisplayMode"};
        QTest::newRow("mode 3 touches nothing") << 3 << "optDsplNone" << QStringList{"get DisplayMode"};
        QTest::newRow("mode -1 touches nothing") << -1 << "optDsplNone" << QStringList{"get DisplayMode"};
    }

    void readOutWritesBackOnlyChanges()
    {
        QFETCH(int, displayMode);
        QFETCH(QString, selected);
        QFETCH(QStringList, modeLog);

        auto *c = storedControl();
        frmMain f(c);
        // Makes "None" the selection to start from, since a new window has no option selected. The
        // write this causes is removed when the log is cleared below.
        f.optDsplNone->setChecked(true); // "None" chosen before
        c->setValue(QStringLiteral("DriverHasOverlay"), true);
        c->setValue(QStringLiteral("BMPFile"), QStringLiteral("a.bmp "));
        c->setValue(QStringLiteral("CaptureAudio"), true);
        c->setValue(QStringLiteral("DisplayMode"), displayMode);
        c->clearLog();

        f.UpdatePropertiesDisplay();
        // Only two of these properties differ from what the widgets show: BMPFile, which is
        // written back trimmed, and CaptureAudio. The overlay box also changes, but it merely
        // displays a driver capability, so nothing is written for it.
        QStringList expected{"get DriverHasOverlay",
                             "get DriverHasDlgVideoSource",
                             "get DriverHasDlgVideoDisplay",
                             "get DriverHasDlgVideoFormat",
                             "get BMPFile",
                             "set BMPFile = str:\"a.bmp\"",
                             "get AVIFile",
                             "get HitOKToCapture",
                             "get CaptureAudio",
                             "set CaptureAudio = bool:true",
                             "get LimitEnabled",
                             "get AbortLeftMouse",
                             "get AbortRightMouse"};
        expected << modeLog;
        QCOMPARE(c->log, expected);
        QVERIFY(f.chkDriverHasOverlay->isChecked());
        QCOMPARE(f.txtBMPFile->text(), QStringLiteral("a.bmp "));
        QVERIFY(f.findChild<QRadioButton *>(selected)->isChecked());

        // The box now shows the control's trimmed name, written back once more; after that a
        // read-out with nothing changed writes nothing.
        f.UpdatePropertiesDisplay();
        c->clearLog();
        f.UpdatePropertiesDisplay();
        // By this third read-out the control holds "a.bmp" and so does the box, so a write could
        // only come from a handler that runs without a change.
        for (const QString &entry : c->log)
            QVERIFY2(entry.startsWith("get "), qPrintable(entry));
    }

    void disconnect_data()
    {
        QTest::addColumn<bool>("result");
        QTest::newRow("True returns to disconnected") << true;
        QTest::newRow("False changes nothing, silently") << false;
    }

    void disconnect()
    {
        QFETCH(bool, result);
        auto *c = storedControl();
        frmMain f(c);
        f.show();
        // These two calls put the window in the state it has after a successful connect, without
        // going through the driver dialog.
        f.ControlsEnabled();
        f.UpdatePropertiesDisplay();
        // Changed only after the read-out above, so that the window is out of date and a read-out
        // following Disconnect has something visible to correct.
        c->setValue(QStringLiteral("DisplayMode"), 2);
        c->script("call Disconnect", {result});
        c->clearLog();

        ModalHelper modals;
        QTest::mouseClick(f.cmdDisconnect, Qt::LeftButton);
        // value(0) gives an empty string for an empty log, so a missing call fails the comparison
        // instead of stopping the program.
        QCOMPARE(c->log.value(0), QStringLiteral("call Disconnect()"));
        // Holds for both rows: unlike a refused connect, a refused disconnect shows no message.
        QCOMPARE(modals.modalsSeen, 0);
        if (result) {
            QVERIFY(f.cmdConnect->isEnabled());
            for (QWidget *w : stateWidgets(f))
                QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
            QCOMPARE(f.lblVideoConnected->text(), QStringLiteral("Video Not Connected"));
            QCOMPARE(f.lblVideoConnected->palette().color(QPalette::WindowText), QColor(0, 0, 0));
            // The read-out ran: "Preview" selected although disabled, and 2 written back.
            QVERIFY(f.optDsplPreview->isChecked());
            QCOMPARE(c->log.last(), QStringLiteral("set DisplayMode = i32:2"));
        } else {
            // A single entry means that after a refusal no property was read, so the window keeps
            // its connected state.
            QCOMPARE(c->log, QStringList{"call Disconnect()"});
            QVERIFY(!f.cmdConnect->isEnabled());
            QVERIFY(f.cmdDisconnect->isEnabled());
            QCOMPARE(f.lblVideoConnected->text(), QStringLiteral("Video Connected"));
        }
    }

    void widgetEventsFollowUserAndProgramChanges()
    {
        auto *c = storedControl();
        frmMain f(c);
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        f.ControlsEnabled();
        c->clearLog();

        // A user's change of entry runs the list's handler once, not twice.
        f.cmbTimeLimit->setFocus();
        // The load left "5 seconds" selected, so Down moves to the next entry, whose value is 10.
        // A handler attached to two signals of the list would log the write twice.
        QTest::keyClick(f.cmbTimeLimit, Qt::Key_Down);
        QCOMPARE(c->log, QStringList{"set TimeLimit = i16:10"});
        // Re-choosing the entry already shown runs it again.
        c->clearLog();
        f.cmbTimeLimit->showPopup();
        QTRY_VERIFY(f.cmbTimeLimit->view()->isVisible());
        // The index stays the same here. In Qt a choice by the user is still announced by the
        // activated signal, while currentIndexChanged stays silent, so the latter alone could not
        // produce this write.
        QTest::keyClick(f.cmbTimeLimit->view(), Qt::Key_Return);
        QCOMPARE(c->log, QStringList{"set TimeLimit = i16:10"});

        // Option buttons: becoming selected writes once; clicking the selected one writes again.
        c->clearLog();
        QTest::mouseClick(f.optDsplPreview, Qt::LeftButton);
        QTest::mouseClick(f.optDsplPreview, Qt::LeftButton);
        QTest::mouseClick(f.optDsplNone, Qt::LeftButton);
        // Three clicks give three writes. The last click also deselects "Preview", and that must
        // not add a write of its own.
        QCOMPARE(c->log, (QStringList{"set DisplayMode = i32:2", "set DisplayMode = i32:2", "set DisplayMode = i32:0"}));

        // Check boxes write on every change by the user; the program setting the same state writes nothing.
        c->clearLog();
        QTest::mouseClick(f.chkControlBorder, Qt::LeftButton);
        QTest::mouseClick(f.chkControlBorder, Qt::LeftButton);
        WidgetEvents::setState(f.chkControlBorder, 1);
        // The load ticked this box from BorderStyle 1, so the first click writes 0 and the second
        // writes 1. The program's own call then finds the state already set and adds nothing.
        QCOMPARE(c->log, (QStringList{"set BorderStyle = i32:0", "set BorderStyle = i32:1"}));

        // Text boxes: one write per keystroke, the program's same text writes nothing.
        c->clearLog();
        f.txtBMPFile->clear(); // user-side change through the widget's own signal
        c->clearLog();
        QTest::keyClicks(f.txtBMPFile, "a b");
        WidgetEvents::setText(f.txtBMPFile, QStringLiteral("a b"));
        // Three keys give three writes. After the second key the box holds "a" and a space, which
        // is trimmed, so "a" is written a second time. A fourth entry would come from the program
        // setting the text that is already there.
        QCOMPARE(c->log, (QStringList{"set BMPFile = str:\"a\"", "set BMPFile = str:\"a\"", "set BMPFile = str:\"a b\""}));
    }

    void errorFromControlIsReportedAndWindowGoesOn()
    {
        auto *c = storedControl();
        frmMain f(c);
        f.show();
        // Without a number the failure applies to one use only, which lets the second click below
        // succeed.
        c->throwOn("call AboutBox");
        ModalHelper modals;
        QTest::mouseClick(f.cmdAbout, Qt::LeftButton);
        QCOMPARE(modals.messages.size(), 1);
        QCOMPARE(modals.messages[0].title, QStringLiteral("Error:"));
        QCOMPARE(modals.messages[0].icon, QMessageBox::Critical);
        // The message has to name the button that was used as well as the text of the error, so
        // that the user can tell which action failed.
        QVERIFY(modals.messages[0].text.contains("About..."));
        QVERIFY(modals.messages[0].text.contains("scripted failure of call AboutBox"));
        // Still running: the next click works.
        c->clearLog();
        QTest::mouseClick(f.cmdAbout, Qt::LeftButton);
        QCOMPARE(c->log, QStringList{"call AboutBox()"});
        // Still one message, the one from the first click.
        QCOMPARE(modals.messages.size(), 1);
    }

    // Enter on the focused command button presses it, as Space does; the handler runs once.
    void enterPressesTheFocusedButton_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QStringList>("calls");
        // Holds the object name of the dialog, since that is what the helper's callback records.
        // An empty string means that no dialog may appear.
        QTest::addColumn<QString>("dialog"); // the modal dialog the handler opens, if any

        const int none = Qt::NoModifier;
        QTest::newRow("About") << "cmdAbout" << true << int(Qt::Key_Return) << none
                               << QStringList{"call AboutBox()"} << QString();
        QTest::newRow("About, Space") << "cmdAbout" << true << int(Qt::Key_Space) << none
                                      << QStringList{"call AboutBox()"} << QString();
        // Enter together with Ctrl is not a button press, so neither a call nor a dialog is
        // expected.
        QTest::newRow("About, Ctrl+Return: nothing") << "cmdAbout" << true << int(Qt::Key_Return)
                                                     << int(Qt::ControlModifier) << QStringList{} << QString();
        QTest::newRow("Disconnect") << "cmdDisconnect" << true << int(Qt::Key_Return) << none
                                    << QStringList{"call Disconnect()"} << QString();
        QTest::newRow("Source Dialog") << "cmdSourceDialog" << true << int(Qt::Key_Return) << none
                                       << QStringList{"call ShowSourceDialog()"} << QString();
        QTest::newRow("Format Dialog") << "cmdFormatDialog" << true << int(Qt::Key_Return) << none
                                       << QStringList{"call ShowFormatDialog()"} << QString();
        QTest::newRow("Display Dialog") << "cmdDisplayDialog" << true << int(Qt::Key_Return) << none
                                        << QStringList{"call ShowDisplayDialog()"} << QString();
        QTest::newRow("Compression Dialog") << "cmdCompressionDialog" << true << int(Qt::Key_Return) << none
                                            << QStringList{"call ShowCompressionDialog()"} << QString();
        QTest::newRow("Capture Frame") << "cmdCaptureBMP" << true << int(Qt::Key_Return) << none
                                       << QStringList{"call CaptureFrame(ref i16:100, ref i32:0)"} << QString();
        // The keypad key has its own key code and carries the keypad modifier, so a handler that
        // checks only for Return or for no modifiers at all would miss it.
        QTest::newRow("Capture AVI, keypad Enter") << "cmdCaptureAVI" << true << int(Qt::Key_Enter)
                                                   << int(Qt::KeypadModifier) << QStringList{"call CaptureAVI()"}
                                                   << QString();
        QTest::newRow("Grab a frame") << "cmdGrabFrame" << true << int(Qt::Key_Return) << none
                                      << QStringList{"call GrabFrame()"} << QString();
        QTest::newRow("Grab to ClipB") << "cmdClipboardCopy" << true << int(Qt::Key_Return) << none
                                       << QStringList{"call CopyFrameToClipboard()"} << QString();
        // The callback dismisses the dialog, and the capture session must be closed even then. The
        // two calls therefore belong together.
        QTest::newRow("Capture Frame-by-Frame") << "cmdCaptureFrameByFrame" << true << int(Qt::Key_Return) << none
                                                << QStringList{"call OpenFrameByFrame()", "call CloseFrameByFrame()"}
                                                << "frmFrameByFrame";
        QTest::newRow("Save Preset") << "cmdSavePreset" << true << int(Qt::Key_Return) << none << QStringList{}
                                     << "frmPresets";
        QTest::newRow("Load Preset") << "cmdLoadPreset" << true << int(Qt::Key_Return) << none << QStringList{}
                                     << "frmPresets";
        // The one row that starts disconnected, because the connect button is disabled while a
        // driver is connected. No call is expected, as the dialog is left without a choice.
        QTest::newRow("Connect Source") << "cmdConnect" << false << int(Qt::Key_Return) << none << QStringList{}
                                        << "frmSelectDriver";
    }

    void enterPressesTheFocusedButton()
    {
        QFETCH(QString, button);
        QFETCH(bool, connected);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QStringList, calls);
        QFETCH(QString, dialog);

        ActiveWindow w(connected);
        QVERIFY(QTest::qWaitForWindowActive(&w.f));
        auto *target = w.f.findChild<QPushButton *>(button);
        QVERIFY(target && target->isEnabled());
        target->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), target);

        QStringList dialogsShown;
        // The key press does not return while a dialog is open, so the dialog must be dismissed
        // from this callback. Recording its name first also reveals a handler that ran twice,
        // since the list would then have two entries.
        ModalHelper modals([&](QWidget *modal) {
            dialogsShown << modal->objectName();
            if (auto *d = qobject_cast<QDialog *>(modal))
                d->reject(); // Esc: the dialog's cancel button
        });
        QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        // The this-> is needed because the fetched column named calls hides the member function of
        // the same name.
        QCOMPARE(this->calls(*w.c), calls);
        QCOMPARE(dialogsShown, dialog.isEmpty() ? QStringList{} : QStringList{dialog});
        QCOMPARE(modals.messages.size(), 0);
    }

    // In the dialogs Enter presses the button that has the focus, and the default button while
    // the focus is on the list; Space presses the focused button.
    void dialogButtonKeys_data()
    {
        QTest::addColumn<QString>("opener");
        QTest::addColumn<bool>("connected");
        // The object name of the widget that receives the key, looked up inside the dialog. The
        // calls column covers only what that key causes, not what opening the dialog did.
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<bool>("closes");

        const int enter = Qt::Key_Return;
        const int space = Qt::Key_Space;
        const QStringList none;
        QTest::newRow("drivers: Enter on Cancel") << "cmdConnect" << false << "cmdCancel" << enter << none << true;
        QTest::newRow("drivers: Space on Cancel") << "cmdConnect" << false << "cmdCancel" << space << none << true;
        QTest::newRow("drivers: Enter on Select") << "cmdConnect" << false << "cmdSelect" << enter
                                                  << QStringList{"call Connect(i16:0)"} << true;
        // The list is not a button, so Enter goes to the default button and connects to the
        // preselected row 0.
        QTest::newRow("drivers: Enter on the list") << "cmdConnect" << false << "lstDrivers" << enter
                                                    << QStringList{"call Connect(i16:0)"} << true;
        QTest::newRow("presets: Enter on Cancel") << "cmdLoadPreset" << true << "cmdCancel" << enter << none << true;
        QTest::newRow("presets: Space on Cancel") << "cmdLoadPreset" << true << "cmdCancel" << space << none << true;
        QTest::newRow("presets: Enter on the list") << "cmdLoadPreset" << true << "cmbPresets" << enter
                                                    << QStringList{"call LoadPreset(i16:0, str:\"DoduZAV\")"} << true;
        QTest::newRow("frame-by-frame: Enter on Close") << "cmdCaptureFrameByFrame" << true << "cmdClose" << enter
                                                        << QStringList{"call CloseFrameByFrame()"} << true;
        QTest::newRow("frame-by-frame: Space on Close") << "cmdCaptureFrameByFrame" << true << "cmdClose" << space
                                                        << QStringList{"call CloseFrameByFrame()"} << true;
        // The only row in which the dialog stays open: capturing a single frame can be repeated,
        // so no CloseFrameByFrame call may follow the key.
        QTest::newRow("frame-by-frame: Enter on Capture Frame")
            << "cmdCaptureFrameByFrame" << true << "cmdCapture" << enter << QStringList{"call CaptureSingleFrame()"}
            << false;
    }

    void dialogButtonKeys()
    {
        QFETCH(QString, opener);
        QFETCH(bool, connected);
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(QStringList, calls);
        QFETCH(bool, closes);

        ActiveWindow w(connected);
        QVERIFY(QTest::qWaitForWindowActive(&w.f));
        ModalHelper messages;
        QStringList seen;
        bool closed = false;
        // The first function opens the dialog and does not return until it has closed; the second
        // one works inside it. The result is the number of dialogs met.
        const int dialogs = inDialog<FormDialog>(
            [&] { QTest::mouseClick(w.f.findChild<QPushButton *>(opener), Qt::LeftButton); },
            [&](FormDialog &d) {
                auto *target = d.findChild<QWidget *>(focus);
                QVERIFY(target);
                target->setFocus();
                QTRY_COMPARE(QApplication::focusWidget(), target);
                // Drops what opening the dialog logged, such as OpenFrameByFrame, so that seen
                // holds the effect of the key alone.
                w.c->clearLog();
                QTest::keyClick(target, Qt::Key(key));
                seen = this->calls(*w.c);
                closed = !d.isVisible();
                // A dialog that is meant to stay open must still be dismissed, or the opening
                // click would never return. The calls were copied before this, so the ones made by
                // closing are not counted.
                if (!closed)
                    d.reject();
            });
        // The checks inside the callback leave only the callback when they fail. This count makes
        // sure that it ran at all.
        QCOMPARE(dialogs, 1);
        QCOMPARE(seen, calls);
        QCOMPARE(closed, closes);
        QCOMPARE(messages.messages.size(), 0);
    }

    // An access key acts when it is pressed: Alt+D and a click right after it on "Capture
    // Frame-by-Frame" disconnect first, and nothing of the main window runs while the dialog is open.
    void accessKeyActsBeforeALaterClick_data()
    {
        QTest::addColumn<bool>("disconnects");
        QTest::newRow("disconnected: the click finds the button off") << true;
        QTest::newRow("disconnect fails: the dialog opens afterwards") << false;
    }

    void accessKeyActsBeforeALaterClick()
    {
        QFETCH(bool, disconnects);
        ActiveWindow w(true);
        QVERIFY(QTest::qWaitForWindowActive(&w.f));
        w.c->script("call Disconnect", {disconnects});
        QStringList usedInDialog;
        // Called for each use of the control. Noting only the uses made while the frame-by-frame
        // dialog is the active modal window shows whether a late disconnect slipped in behind it.
        w.c->onUse = [&](const QString &entry) {
            if (qobject_cast<frmFrameByFrame *>(QApplication::activeModalWidget()))
                usedInDialog << entry;
        };

        // Starts as true so that the check below fails if the opening function is never run.
        bool clickPending = true;
        const int dialogs = inDialog<frmFrameByFrame>(
            [&] {
                QTest::keyClick(&w.f, Qt::Key_D, Qt::AltModifier);
                // Qt's animateClick presses a button at once but emits its click a moment later.
                // Reading the state between the key and the mouse click tells that case from a
                // click already carried out.
                clickPending = w.f.cmdDisconnect->isDown(); // a deferred click holds the button down
                QTest::mouseClick(w.f.cmdCaptureFrameByFrame, Qt::LeftButton);
            },
            [&](frmFrameByFrame &d) { QTest::mouseClick(d.cmdClose, Qt::LeftButton); });
        // The hook refers to usedInDialog, which is destroyed before w. It must be removed so that
        // no use of the control during the window's destruction reaches the dead list.
        w.c->onUse = nullptr;

        QVERIFY(!clickPending);
        if (disconnects) {
            // Disconnect succeeded at once, so the button was already disabled when the mouse
            // click arrived and no dialog opened.
            QCOMPARE(dialogs, 0);
            QCOMPARE(calls(*w.c), QStringList{"call Disconnect()"});
            QVERIFY(w.f.cmdConnect->isEnabled());
            QVERIFY(!w.f.cmdCaptureFrameByFrame->isEnabled());
        } else {
            QCOMPARE(dialogs, 1);
            QCOMPARE(calls(*w.c), (QStringList{"call Disconnect()", "call OpenFrameByFrame()", "call CloseFrameByFrame()"}));
            // OpenFrameByFrame is missing because it is called before the dialog becomes the
            // active modal window. Only the closing call falls within its lifetime.
            QCOMPARE(usedInDialog, QStringList{"call CloseFrameByFrame()"});
        }
    }

    // While one of the program's dialogs is open, a click that still reaches a main-window
    // button (delivered straight to it, or a late programmatic click) runs nothing; the dialog's
    // own updates of the window still go through.
    void mainWindowIgnoresClicksWhileADialogIsOpen_data()
    {
        QTest::addColumn<QString>("opener");
        QTest::addColumn<bool>("connected");
        QTest::newRow("driver selection") << "cmdConnect" << false;
        QTest::newRow("presets") << "cmdSavePreset" << true;
        QTest::newRow("frame-by-frame") << "cmdCaptureFrameByFrame" << true;
    }

    void mainWindowIgnoresClicksWhileADialogIsOpen()
    {
        QFETCH(QString, opener);
        QFETCH(bool, connected);
        ActiveWindow w(connected);
        QVERIFY(QTest::qWaitForWindowActive(&w.f));
        ModalHelper messages;
        QStringList duringDialog;
        bool stillOpen = false;
        const int dialogs = inDialog<FormDialog>(
            [&] { QTest::mouseClick(w.f.findChild<QPushButton *>(opener), Qt::LeftButton); },
            [&](FormDialog &d) {
                w.c->clearLog();
                QTest::mouseClick(w.f.cmdAbout, Qt::LeftButton);
                w.f.cmdAbout->click();
                QTest::keyClick(w.f.cmdAbout, Qt::Key_Return);
                // Tried only when connected, since a disabled button ignores click() anyway and
                // would prove nothing.
                if (connected)
                    w.f.cmdDisconnect->click();
                // Copied before the dialog is left, because leaving it can use the control as
                // well: Connect from the driver dialog or CloseFrameByFrame.
                duringDialog = w.c->log;
                stillOpen = d.isVisible();
                // Selecting a driver puts the window beneath into the connected state.
                if (auto *drivers = qobject_cast<frmSelectDriver *>(&d))
                    QTest::mouseClick(drivers->cmdSelect, Qt::LeftButton);
                else
                    d.reject();
            });
        QCOMPARE(dialogs, 1);
        QCOMPARE(duringDialog, QStringList{});
        QVERIFY(stillOpen);
        QCOMPARE(messages.messages.size(), 0);
        // The block on clicks must not hold back the dialog's own work. Connecting from inside it
        // changed the buttons and the label, and the ticked overlay box shows that the read-out
        // ran too.
        if (!connected) {
            QVERIFY(w.f.cmdDisconnect->isEnabled());
            QCOMPARE(w.f.lblVideoConnected->text(), QStringLiteral("Video Connected"));
            QVERIFY(w.f.chkDriverHasOverlay->isChecked());
        }

        // With the dialog gone the window answers again.
        w.c->clearLog();
        // The same click that was ignored before must now work, so the block does not outlast the
        // dialog.
        QTest::mouseClick(w.f.cmdAbout, Qt::LeftButton);
        QCOMPARE(w.c->log, QStringList{"call AboutBox()"});
    }

    void errorDuringLoadStopsLoadAndIsReported()
    {
        auto *c = storedControl();
        c->throwOn("get BorderStyle");
        // Must be created before the window: the load runs in the constructor, and its message
        // would otherwise wait for an answer that nobody gives.
        ModalHelper modals;
        frmMain f(c);
        QCOMPARE(modals.messages.size(), 1);
        QCOMPARE(modals.messages[0].title, QStringLiteral("Error:"));
        // The failing read is the last entry, so the load is given up there. The later reads, from
        // ToolbarVisible on, are not attempted.
        QCOMPARE(c->log.last(), QStringLiteral("get BorderStyle"));
        // Steps before the failing one took effect.
        QCOMPARE(f.cmbTimeLimit->currentText(), QStringLiteral("5 seconds"));
    }
};

// Supplies this source file with its own main(), so it is built as a test program separate from
// the driver selection tests.
QTEST_MAIN(tst_frmMain)
#include "tst_frmmain.moc"
