// SPDX-License-Identifier: LGPL-2.1-or-later
// The settings widgets: display mode, driver dialogs, appearance and capture parameters, and
// the text rules behind the two lists and the two file-name boxes.
#include "app/frmMain.h"
#include "settings/TextRules.h"
#include "standin/StandInQuorvixX.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

using namespace testgui;

// init gives every data row a fresh control and window with an empty log. The widget tests then
// act on the window and compare the log with the exact list of writes and calls, so an extra or
// repeated write fails as well. The text rule tests call their functions directly and leave the
// window alone.
class tst_Settings : public QObject
{
    Q_OBJECT

    StandInQuorvixX *c = nullptr;
    // Reset in cleanup, so the window of one row is gone before init builds the next.
    std::unique_ptr<frmMain> f;

    // Chooses an entry as a user does: the list's activation for that position.
    static void userChoose(QComboBox *list, int position)
    {
        // Setting the index from code does not emit activated, which Qt reserves for user choices,
        // so the signal is sent by hand. The index is set first, so that a slot reading the
        // current entry sees the new one.
        list->setCurrentIndex(position);
        emit list->activated(position);
    }

private slots:
    void init()
    {
        c = new StandInQuorvixX;
        f = std::make_unique<frmMain>(c);
        f->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.get()));
        // Drops whatever was logged while the window was built and shown, so that tests compare
        // only their own actions.
        c->clearLog();
    }
    void cleanup() { f.reset(); }

    void leadingNumber_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("as16");
        QTest::addColumn<int>("as32");
        const QString micro = QString::fromUtf8("\xC2\xB5");
        for (const char *entry : {"40000 %1sec (25 fps)", "66667 %1sec (15 fps)", "100000 %1sec (10 fps)",
                                  "200000 %1sec (5 fps)", "1000000 %1sec (1 fps)"}) {
            const QString text = QString::fromLatin1(entry).arg(micro);
            // The expected number is the text before the first space: "66667" from the 15 fps
            // entry gives 66667.
            const int n = text.section(' ', 0, 0).toInt();
            // All five frame intervals are above 32767, so the 16-bit reading is capped at 32767
            // for each, while the 32-bit one keeps the full value.
            QTest::newRow(qPrintable(text)) << text << int(std::min(n, 32767)) << n;
        }
        for (int n : {3, 5, 10, 15, 30, 60})
            QTest::newRow(qPrintable(QStringLiteral("%1 seconds").arg(n))) << QStringLiteral("%1 seconds").arg(n) << n << n;
        // Spaces, tabs and line breaks are skipped even between digits, so 1, 2, 3 and 4 join into
        // 1234. Reading stops at the "f".
        QTest::newRow("blanks inside the number") << " 1 2\t3\n4 fps" << 1234 << 1234;
        QTest::newRow("sign") << "-  42 s" << -42 << -42;
        QTest::newRow("plus sign") << "+7" << 7 << 7;
        QTest::newRow("decimal point") << "12.25 s" << 12 << 12;
        // Reads 1.5 and stops at the second point; the half then rounds to the even neighbour, 2.
        QTest::newRow("second point ends the number") << "1.5.9" << 2 << 2;
        QTest::newRow("half to even, down") << "2.5" << 2 << 2;
        QTest::newRow("half to even, up") << "3.5" << 4 << 4;
        // Halfway between -1 and 0, and 0 is the even one.
        QTest::newRow("negative half") << "-0.5" << 0 << 0;
        QTest::newRow("no leading number") << "fps 15" << 0 << 0;
        QTest::newRow("sign alone") << "- x" << 0 << 0;
        QTest::newRow("empty") << "" << 0 << 0;
        QTest::newRow("past 16 bits saturates") << "70000" << 32767 << 70000;
        // Values out of range stop at the nearest limit of the width, here the lowest one, and do
        // not wrap around.
        QTest::newRow("past 32 bits saturates") << "-99999999999" << -32768 << int(std::numeric_limits<qint32>::min());
    }

    void leadingNumber()
    {
        QFETCH(QString, text);
        QFETCH(int, as16);
        QFETCH(int, as32);
        // The result is widened to int because QCOMPARE needs both sides to have the same type.
        QCOMPARE(int(leadingNumber16(text)), as16);
        QCOMPARE(int(leadingNumber32(text)), as32);
    }

    void trimRule_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("written");
        QTest::newRow("spaces around") << "  movie.avi  " << "movie.avi";
        QTest::newRow("spaces only") << "   " << "";
        // Only the space character is trimmed, and only at the ends; a tab counts as part of the
        // name.
        QTest::newRow("tabs kept") << "\tname\t" << "\tname\t";
        QTest::newRow("inner spaces kept") << " my file.bmp " << "my file.bmp";
        QTest::newRow("empty") << "" << "";
    }

    void trimRule()
    {
        QFETCH(QString, typed);
        QFETCH(QString, written);
        QCOMPARE(trimSpaces(typed), written);
    }

    void typingWritesAtEveryKeystroke()
    {
        // Five keys give five writes, each carrying the whole text so far and not just the new
        // character.
        QTest::keyClicks(f->txtAVIFile, "ab.av");
        QCOMPARE(c->log, (QStringList{"set AVIFile = str:\"a\"", "set AVIFile = str:\"ab\"", "set AVIFile = str:\"ab.\"",
                                      "set AVIFile = str:\"ab.a\"", "set AVIFile = str:\"ab.av\""}));
        c->clearLog();
        // The box keeps the typed spaces while the control gets the trimmed name. Both keystrokes
        // write, although the value stays the same.
        QTest::keyClicks(f->txtAVIFile, "  ");
        QCOMPARE(f->txtAVIFile->text(), QStringLiteral("ab.av  "));
        QCOMPARE(c->log, (QStringList{"set AVIFile = str:\"ab.av\"", "set AVIFile = str:\"ab.av\""}));
        c->clearLog();
        // Deleting the whole selection is a single change, so it gives one write, with an empty
        // string.
        f->txtAVIFile->selectAll();
        QTest::keyClick(f->txtAVIFile, Qt::Key_Delete);
        QCOMPARE(c->log, QStringList{"set AVIFile = str:\"\""});
    }

    // Each settings widget writes one property with its value and width.
    void eachWidgetWrites_data()
    {
        QTest::addColumn<QString>("widget");
        QTest::addColumn<int>("position"); // list position, or -1 to click the box/button
        QTest::addColumn<QStringList>("log");

        // The expected text includes the type as well as the value. The two border properties take
        // a 32-bit 1, while the visibility and button properties take a bool.
        QTest::newRow("Control Border on") << "chkControlBorder" << -1 << QStringList{"set BorderStyle = i32:1"};
        QTest::newRow("Toolbar Border on") << "chkToolbarBorder" << -1 << QStringList{"set ToolbarBorder = i32:1"};
        QTest::newRow("Toolbar Visible on") << "chkToolbarVisible" << -1 << QStringList{"set ToolbarVisible = bool:true"};
        QTest::newRow("Show Overlay") << "chkShowOverlay" << -1 << QStringList{"set ShowOverlayButton = bool:true"};
        QTest::newRow("Show Preview") << "chkShowPreview" << -1 << QStringList{"set ShowPreviewButton = bool:true"};
        QTest::newRow("Show Source") << "chkShowSource" << -1 << QStringList{"set ShowSourceButton = bool:true"};
        QTest::newRow("Show Format") << "chkShowFormat" << -1 << QStringList{"set ShowFormatButton = bool:true"};
        QTest::newRow("Show Display") << "chkShowDisplay" << -1 << QStringList{"set ShowDisplayButton = bool:true"};
        QTest::newRow("Show Compression") << "chkShowCompression" << -1
                                          << QStringList{"set ShowCompressionButton = bool:true"};
        QTest::newRow("Bottom") << "cmbToolbarVertical" << 1 << QStringList{"set ToolbarVertical = i32:1"};
        QTest::newRow("Center") << "cmbToolbarHorizontal" << 1 << QStringList{"set ToolbarHorizontal = i32:1"};
        // The "ref" marks a colour passed by reference; backColorPassesTheTableEntryItself checks
        // which variable it refers to.
        QTest::newRow("Black") << "cmbBackColor" << 0 << QStringList{"set BackColor = ref i32:0"};
        QTest::newRow("Magenta") << "cmbBackColor" << 5 << QStringList{"set BackColor = ref i32:16711935"};
        // Red sits in the lowest byte and blue in the highest. 16776960 is hex FFFF00, which is
        // full blue and green without red, hence cyan; read in the opposite order it would be
        // yellow.
        QTest::newRow("Cyan") << "cmbBackColor" << 6 << QStringList{"set BackColor = ref i32:16776960"};
        QTest::newRow("White") << "cmbBackColor" << 7 << QStringList{"set BackColor = ref i32:16777215"};
        QTest::newRow("Hit OK to Capture") << "chkHitOKToCapture" << -1 << QStringList{"set HitOKToCapture = bool:true"};
        QTest::newRow("Capture Audio") << "chkCaptureAudio" << -1 << QStringList{"set CaptureAudio = bool:true"};
        QTest::newRow("Time Limit Enabled") << "chkLimitEnabled" << -1 << QStringList{"set LimitEnabled = bool:true"};
        QTest::newRow("Abort left") << "chkAbortLeftMouse" << -1 << QStringList{"set AbortLeftMouse = bool:true"};
        QTest::newRow("Abort right") << "chkAbortRightMouse" << -1 << QStringList{"set AbortRightMouse = bool:true"};
        // Position 2 holds "10 seconds", and its leading number is written in 16 bits. The frame
        // interval below needs 32 bits, as 66667 would not fit.
        QTest::newRow("10 seconds") << "cmbTimeLimit" << 2 << QStringList{"set TimeLimit = i16:10"};
        QTest::newRow("66667 usec") << "cmbMicroSecPerFrame" << 1 << QStringList{"set MicroSecPerFrame = i32:66667"};
        QTest::newRow("1000000 usec") << "cmbMicroSecPerFrame" << 4 << QStringList{"set MicroSecPerFrame = i32:1000000"};
        QTest::newRow("About") << "cmdAbout" << -1 << QStringList{"call AboutBox()"};
    }

    void eachWidgetWrites()
    {
        QFETCH(QString, widget);
        QFETCH(int, position);
        QFETCH(QStringList, log);
        QWidget *w = f->findChild<QWidget *>(widget);
        QVERIFY(w);
        // The widget's class picks the route: a list is given the row's position, and anything
        // else is clicked with the position ignored. The rows that expect 1 or true rely on the
        // box being unchecked at the start.
        if (auto *list = qobject_cast<QComboBox *>(w))
            userChoose(list, position);
        else
            QTest::mouseClick(w, Qt::LeftButton);
        QCOMPARE(c->log, log);
    }

    void backColorPassesTheTableEntryItself()
    {
        userChoose(f->cmbBackColor, 5);
        // Compares addresses and not values, so passing a temporary copy of the right colour would
        // fail.
        QCOMPARE(c->lastBackColorAddress, &f->BackColors[5]);
        // A position outside the table is refused before the table is read.
        c->clearLog();
        f->cmbBackColor->setCurrentIndex(-1);
        emit f->cmbBackColor->activated(-1);
        QVERIFY(c->log.isEmpty());
    }

    void displayModeAndDialogButtonsWhenConnected()
    {
        c->setValue("DriverHasOverlay", true);
        c->setValue("DriverHasDlgVideoSource", true);
        c->setValue("DriverHasDlgVideoFormat", true);
        c->setValue("DriverHasDlgVideoDisplay", true);
        // Runs after the driver answers are set, so that the buttons can follow them; a disabled
        // button would ignore the clicks below. The log is cleared next to leave out anything this
        // step records.
        f->ControlsEnabled();
        c->clearLog();
        QTest::mouseClick(f->optDsplOverlay, Qt::LeftButton);
        // The second click hits a radio button that is already checked. It must write again, so
        // the write has to hang on the click and not on a change of state.
        QTest::mouseClick(f->optDsplOverlay, Qt::LeftButton);
        QTest::mouseClick(f->cmdSourceDialog, Qt::LeftButton);
        QTest::mouseClick(f->cmdFormatDialog, Qt::LeftButton);
        QTest::mouseClick(f->cmdDisplayDialog, Qt::LeftButton);
        QTest::mouseClick(f->cmdCompressionDialog, Qt::LeftButton);
        QCOMPARE(c->log, (QStringList{"set DisplayMode = i32:1", "set DisplayMode = i32:1", "call ShowSourceDialog()",
                                      "call ShowFormatDialog()", "call ShowDisplayDialog()",
                                      "call ShowCompressionDialog()"}));
    }

    void settingsWorkInBothStatesAndSurviveReadOut()
    {
        // Disconnected: the capture parameters still reach the control.
        QTest::mouseClick(f->chkCaptureAudio, Qt::LeftButton);
        // Position 5 is "60 seconds", which is written as 60.
        userChoose(f->cmbTimeLimit, 5);
        QCOMPARE(c->log, (QStringList{"set CaptureAudio = bool:true", "set TimeLimit = i16:60"}));
        // The lists keep the entries last chosen across a read-out.
        f->ControlsEnabled();
        // Reads the control's state back into the window, which is when a list could lose its
        // entry.
        f->UpdatePropertiesDisplay();
        QCOMPARE(f->cmbTimeLimit->currentText(), QStringLiteral("60 seconds"));
        // The log has not been cleared since init, so this covers the whole test: the time limit
        // is written but never read back.
        QVERIFY(!c->log.contains("get TimeLimit"));
    }
};

QTEST_MAIN(tst_Settings)
#include "tst_settings.moc"
