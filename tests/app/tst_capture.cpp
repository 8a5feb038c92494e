// SPDX-License-Identifier: LGPL-2.1-or-later
// Still, movie and clipboard captures, the frame grab into the window, and the frame-by-frame
// dialog, on the scripted stand-in control.
#include "app/frmMain.h"
#include "capture/FitRule.h"
#include "capture/frmFrameByFrame.h"
#include "forms/ImageBox.h"
#include "forms/Layout.h"
#include "standin/DialogHelpers.h"
#include "standin/ModalHelper.h"
#include "standin/StandInQuorvixX.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

#include <cstdint>
#include <functional>
#include <limits>

using namespace testgui;

namespace {

using Window = ConnectedWindow;

// Clicks the button that opens the dialog and runs the script on the dialog once it is up. The
// result is the number of dialogs that appeared: 1 normally, 0 when opening fails. Scripts end by
// closing the dialog, since the click does not return while a modal dialog is still running, and
// the tests read the log straight afterwards.
int openFrameByFrame(Window &w, const std::function<void(frmFrameByFrame &)> &script)
{
    return inDialog<frmFrameByFrame>([&] { QTest::mouseClick(w.f.cmdCaptureFrameByFrame, Qt::LeftButton); }, script);
}

// Selects an entry with the arrow keys, as a user would, so the list's own change handling runs.
// The list has to be enabled first, which is why the rows that choose a quality click optJPEG
// beforehand.
void chooseEntry(QComboBox *list, const QString &text)
{
    const int target = list->findText(text);
    list->setFocus();
    // No entry is more than count() - 1 steps away, so the bound is enough for every real target.
    // It also ends the loop for a text that is not in the list: findText() then gives -1, which
    // the current index never reaches by key.
    for (int i = 0; i < list->count() && list->currentIndex() != target; ++i)
        QTest::keyClick(list, list->currentIndex() < target ? Qt::Key_Down : Qt::Key_Up);
}

// An empty size, which includes the default QSize() of -1 x -1, gives a null image. The grab tests
// use that as the control's empty picture.
QImage picture(QSize size)
{
    if (size.isEmpty())
        return {};
    // A new QImage of a given size has uninitialised pixels, hence the fill.
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return image;
}

} // namespace

// Each test builds its own window, so no scripted answer, log entry or chosen option carries over
// from one data row to the next. The usual course is to script the control's answer, click a
// button, then compare the control's log and what the window shows.
class tst_Capture : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this after every test function and every data row, so a window left open is
    // reported against the row that left it.
    void cleanup() { verifyNoWindowLeftOpen(); }

    // --- still captures ------------------------------------------------------------------------

    void captureFrameFormatAndQuality_data()
    {
        QTest::addColumn<QStringList>("steps"); // option buttons clicked, or quality entries chosen
        QTest::addColumn<QString>("call");
        QTest::addColumn<bool>("listEnabled");
        QTest::addColumn<QString>("listShows");

        // With nothing chosen the call carries quality 100 and format 0. Across the rows the
        // format is 0 for BMP and 1 for JPEG, and the quality is 100, 50 or 0 for High, Medium or
        // Low.
        QTest::newRow("right after start") << QStringList{} << "call CaptureFrame(ref i16:100, ref i32:0)" << false
                                           << "High Quality";
        QTest::newRow("JPEG, low quality") << QStringList{"optJPEG", "Low Quality"}
                                           << "call CaptureFrame(ref i16:0, ref i32:1)" << true << "Low Quality";
        QTest::newRow("JPEG, medium quality") << QStringList{"optJPEG", "Medium Quality"}
                                              << "call CaptureFrame(ref i16:50, ref i32:1)" << true << "Medium Quality";
        // Going back to BMP disables the list but does not reset it: Low Quality stays shown, and
        // its 0 is still passed along with format 0.
        QTest::newRow("back to BMP keeps the entry shown")
            << QStringList{"optJPEG", "Low Quality", "optBMP"} << "call CaptureFrame(ref i16:0, ref i32:0)" << false
            << "Low Quality";
        // Clicking the option that is already selected must leave the starting state as it was.
        QTest::newRow("as BMP clicked again") << QStringList{"optBMP"} << "call CaptureFrame(ref i16:100, ref i32:0)"
                                              << false << "High Quality";
    }

    void captureFrameFormatAndQuality()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, call);
        QFETCH(bool, listEnabled);
        QFETCH(QString, listShows);

        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.f));
        for (const QString &step : steps) {
            // A step is first looked up as the object name of an option button. "Low Quality"
            // names none, so it falls through to the quality list.
            if (auto *option = w.f.findChild<QRadioButton *>(step))
                QTest::mouseClick(option, Qt::LeftButton);
            else
                chooseEntry(w.f.cmbQuality, step);
        }
        QCOMPARE(w.f.cmbQuality->isEnabled(), listEnabled);
        QCOMPARE(w.f.cmbQuality->currentText(), listShows);
        QVERIFY(w.c->log.isEmpty()); // choosing format and quality tells the control nothing

        // The references handed over are the handler's own variables: they live on the stack
        // between this test's frame and the control's, not in the window or anywhere else.
        const char testFrame = 0;
        std::uintptr_t callFrame = 0;
        // Runs inside the control's call, so the address of its local marks a point deeper in the
        // stack than the handler's variables.
        w.c->onUse = [&](const QString &) {
            const char controlFrame = 0;
            callFrame = reinterpret_cast<std::uintptr_t>(&controlFrame);
        };
        QTest::mouseClick(w.f.cmdCaptureBMP, Qt::LeftButton);
        QCOMPARE(w.c->log, QStringList{call});
        const auto quality = reinterpret_cast<std::uintptr_t>(w.c->lastQualityAddress);
        const auto format = reinterpret_cast<std::uintptr_t>(w.c->lastFormatAddress);
        for (std::uintptr_t address : {quality, format}) {
            // On a stack that grows towards lower addresses, the handler's variables lie above the
            // control's frame and below this test's. A static or heap variable would normally fall
            // outside that range.
            QVERIFY(address > callFrame);
            QVERIFY(address < reinterpret_cast<std::uintptr_t>(&testFrame));
            const auto window = reinterpret_cast<std::uintptr_t>(&w.f);
            // The window needs its own check, because w is itself a local of this test and the
            // stack bounds alone need not exclude it.
            QVERIFY(address < window || address >= window + sizeof(frmMain));
        }
    }

    void captureResults_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("member");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("icon");

        // The message texts are compared whole, so their spelling here has to match the program's
        // letter for letter.
        const struct
        {
            const char *button, *member, *text;
            QMessageBox::Icon icon;
        } captures[] = {
            {"cmdCaptureBMP", "CaptureFrame", "An error occured while capturing the frame...", QMessageBox::Warning},
            {"cmdCaptureAVI", "CaptureAVI", "An error occured while capturing the movie...", QMessageBox::Warning},
            {"cmdClipboardCopy", "CopyFrameToClipboard", "An error occurred while copying the frame to the clipboard!",
             QMessageBox::Critical},
        };
        // Three captures with two results each give six rows, named like "CaptureAVI False". The
        // True rows have an empty text; their icon is filled in but not looked at.
        for (const auto &capture : captures) {
            for (bool result : {true, false}) {
                QTest::addRow("%s %s", capture.member, result ? "True" : "False")
                    << capture.button << capture.member << result << (result ? QString() : QString(capture.text))
                    << int(capture.icon);
            }
        }
    }

    void captureResults()
    {
        QFETCH(QString, button);
        QFETCH(QString, member);
        QFETCH(bool, result);
        QFETCH(QString, text);
        QFETCH(int, icon);

        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.f));
        w.c->script("call " + member, {result});
        // Has to exist before the click, because a message box opened by the handler would
        // otherwise hold the click up with nobody to answer it.
        ModalHelper modals;
        QTest::mouseClick(w.f.findChild<QPushButton *>(button), Qt::LeftButton);

        QCOMPARE(w.c->log.size(), 1);
        // Only the member's name is compared, since the argument lists differ between the three;
        // captureFrameFormatAndQuality() checks the arguments of CaptureFrame.
        QVERIFY(w.c->log[0].startsWith("call " + member + "("));
        if (result) {
            // Success must be silent: no modal window of any kind, not merely no error message.
            QCOMPARE(modals.modalsSeen, 0);
        } else {
            QCOMPARE(modals.messages.size(), 1);
            QCOMPARE(modals.messages[0].title, QStringLiteral("Error:"));
            QCOMPARE(modals.messages[0].text, text);
            QCOMPARE(int(modals.messages[0].icon), icon);
        }
    }

    // --- frame grab ----------------------------------------------------------------------------

    void fitRule_data()
    {
        // w and h are the picture's size and the other columns the expected placement, all in
        // twips.
        QTest::addColumn<float>("w");
        QTest::addColumn<float>("h");
        QTest::addColumn<bool>("stretch");
        QTest::addColumn<float>("left");
        QTest::addColumn<float>("top");
        QTest::addColumn<float>("width");
        QTest::addColumn<float>("height");

        // The box's inner area is 2655 x 1995 twips throughout.
        QTest::newRow("exactly the inner size") << 2655.f << 1995.f << false << 0.f << 0.f << 2655.f << 1995.f;
        // One twip too wide is enough to stretch, and stretching fills the box both ways: the
        // height goes from 997.5 to 1995, so the proportions are not kept.
        QTest::newRow("one twip wider, half as tall") << 2656.f << 997.5f << true << 0.f << 0.f << 2655.f << 1995.f;
        QTest::newRow("one twip taller") << 100.f << 1996.f << true << 0.f << 0.f << 2655.f << 1995.f;
        // A picture that fits keeps its size and is centred: (2655 - 2554) / 2 = 50.5. The half
        // twip must survive, so whole-number arithmetic would fail here.
        QTest::newRow("101 twips narrower") << 2554.f << 1995.f << false << 50.5f << 0.f << 2554.f << 1995.f;
        // Centred on both axes: (2655 - 1200) / 2 = 727.5 and (1995 - 900) / 2 = 547.5.
        QTest::newRow("smaller both ways") << 1200.f << 900.f << false << 727.5f << 547.5f << 1200.f << 900.f;
    }

    void fitRule()
    {
        QFETCH(float, w);
        QFETCH(float, h);
        QFETCH(bool, stretch);
        QFETCH(float, left);
        QFETCH(float, top);
        QFETCH(float, width);
        QFETCH(float, height);

        const Fit fit = fitPicture(2655.f, 1995.f, w, h);
        QCOMPARE(fit.stretch, stretch);
        QCOMPARE(fit.left, left);
        QCOMPARE(fit.top, top);
        QCOMPARE(fit.width, width);
        QCOMPARE(fit.height, height);
    }

    void grabFrame_data()
    {
        QTest::addColumn<QSize>("before"); // pixels; empty: no earlier grab
        QTest::addColumn<QSize>("frame");  // pixels; empty: the control gives the empty picture
        QTest::addColumn<bool>("shown");
        QTest::addColumn<bool>("stretch");
        QTest::addColumn<float>("left");
        QTest::addColumn<float>("top");
        QTest::addColumn<float>("width");
        QTest::addColumn<float>("height");

        // The box's inner area is 177 x 133 pixels, 2655 x 1995 twips.
        QTest::newRow("exactly the inner size") << QSize() << QSize(177, 133) << true << false << 0.f << 0.f << 2655.f
                                                << 1995.f;
        // A pixel is 15 twips here (2655 / 177), so 178 pixels make 2670 twips, just over the
        // inner width.
        QTest::newRow("one pixel wider, half as tall")
            << QSize() << QSize(178, 66) << true << true << 0.f << 0.f << 2655.f << 1995.f;
        // 170 pixels are 2550 twips, leaving (2655 - 2550) / 2 = 52.5 on the left.
        QTest::newRow("105 twips narrower keeps the half twip")
            << QSize() << QSize(170, 133) << true << false << 52.5f << 0.f << 2550.f << 1995.f;
        // The first frame, 6000 x 4500 twips, is stretched. The second, 1200 x 900, must be
        // centred at its own size, which shows that neither the stretching nor the old geometry is
        // carried over.
        QTest::newRow("small frame after a stretched large one")
            << QSize(400, 300) << QSize(80, 60) << true << false << 727.5f << 547.5f << 1200.f << 900.f;
        // The stretch flag and the zeros are placeholders: grabFrame() returns before comparing
        // them when nothing is shown.
        QTest::newRow("empty picture after a good one") << QSize(80, 60) << QSize() << false << false << 0.f << 0.f
                                                        << 0.f << 0.f;
    }

    void grabFrame()
    {
        QFETCH(QSize, before);
        QFETCH(QSize, frame);
        QFETCH(bool, shown);
        QFETCH(bool, stretch);
        QFETCH(float, left);
        QFETCH(float, top);
        QFETCH(float, width);
        QFETCH(float, height);

        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.f));
        ImageBox *img = w.f.imgGrab;
        // The expected positions are all worked out from this size, so a changed layout fails here
        // first rather than as a puzzling offset later.
        QCOMPARE(w.f.picGrabContainer->contentsRect().size(), QSize(177, 133));

        // While the control grabs, the box shows nothing: hidden, empty and unstretched.
        int grabs = 0;
        w.c->onUse = [&](const QString &entry) {
            // The hook sees every use of the control, including the disconnect at the end, when
            // the box is rightly visible.
            if (entry != QLatin1String("call GrabFrame()"))
                return;
            // A failed QVERIFY in here leaves only the lambda, though the test is still marked as
            // failed. Counting the grabs makes sure that the checks ran at all.
            ++grabs;
            QVERIFY(img->isHidden());
            QVERIFY(img->picture().isNull());
            QVERIFY(!img->stretch());
        };
        ModalHelper modals;
        if (!before.isEmpty()) {
            w.c->script("call GrabFrame", {QVariant::fromValue(picture(before))});
            QTest::mouseClick(w.f.cmdGrabFrame, Qt::LeftButton);
            QVERIFY(img->isVisible());
        }
        w.c->script("call GrabFrame", {QVariant::fromValue(picture(frame))});
        QTest::mouseClick(w.f.cmdGrabFrame, Qt::LeftButton);

        QCOMPARE(grabs, before.isEmpty() ? 1 : 2);
        // This holds for the empty picture too: the box just stays hidden, with no error message.
        QCOMPARE(modals.modalsSeen, 0);
        QCOMPARE(img->isVisible(), shown);
        if (!shown) {
            QVERIFY(img->picture().isNull());
            return;
        }
        // The picture keeps its own pixel size even when stretched; only the box around it
        // changes.
        QCOMPARE(img->picture().size(), frame);
        QCOMPARE(img->stretch(), stretch);
        QCOMPARE(img->leftTwips(), left);
        QCOMPARE(img->topTwips(), top);
        QCOMPARE(img->widthTwips(), width);
        QCOMPARE(img->heightTwips(), height);
        // Pixels are compared only for a stretched frame, which fills the container exactly. A
        // centred one may fall between pixels: 52.5 twips are 3.5 pixels.
        if (stretch)
            QCOMPARE(img->geometry(), w.f.picGrabContainer->contentsRect());

        // Disconnecting leaves the grabbed frame where it is.
        QTest::mouseClick(w.f.cmdDisconnect, Qt::LeftButton);
        QVERIFY(img->isVisible());
        QCOMPARE(img->picture().size(), frame);
    }

    // --- frame by frame ------------------------------------------------------------------------

    void frameByFrameDialogAsShown()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.f));
        const int dialogs = openFrameByFrame(w, [&](frmFrameByFrame &d) {
            QCOMPARE(d.windowTitle(), QStringLiteral("Frame-by-Frame"));
            QCOMPARE(d.parentWidget(), &w.f); // owned by the main window: no task-bar entry
            const Qt::WindowFlags flags = d.windowFlags();
            QVERIFY(flags & Qt::WindowTitleHint);
            for (Qt::WindowType absent : {Qt::WindowCloseButtonHint, Qt::WindowSystemMenuHint,
                                          Qt::WindowMinimizeButtonHint, Qt::WindowMaximizeButtonHint})
                QVERIFY(!(flags & absent));
            QCOMPARE(d.geometry(), layout::clientRect(layout::frmFrameByFrame));
            // Equal minimum and maximum sizes mean that the dialog cannot be resized.
            QCOMPARE(d.minimumSize(), d.maximumSize());
            QVERIFY(d.isModal());

            QCOMPARE(d.cmdCapture->text(), QStringLiteral("&Capture Frame"));
            QVERIFY(d.cmdCapture->font().bold());
            QVERIFY(d.cmdCapture->isDefault());
            // Focus arrives through the event loop after the dialog is shown, so this is retried
            // rather than checked once.
            QTRY_COMPARE(QApplication::focusWidget(), d.cmdCapture);
            QCOMPARE(d.cmdClose->text(), QStringLiteral("C&lose"));
            QCOMPARE(d.lblFrames->text(), QStringLiteral("Frames captured: 0"));
            QCOMPARE(d.lblFrames->alignment(), Qt::Alignment(Qt::AlignCenter));
            QVERIFY(!d.lblFrames->autoFillBackground());
            QCOMPARE(d.FramesCaptured, 0);
            QCOMPARE(d.cmdCapture->nextInFocusChain(), d.cmdClose);
            QTest::mouseClick(d.cmdClose, Qt::LeftButton);
        });
        QCOMPARE(dialogs, 1);
    }

    void framesCaptured_data()
    {
        // Each capture's result: T True, F False, X the control raises an error.
        QTest::addColumn<QString>("results");
        // One label for each letter of the results, read after that capture; messages is the total
        // of error boxes over the whole row.
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<int>("messages");

        QTest::newRow("three captures") << "TTT"
                                        << QStringList{"Frames captured: 1", "Frames captured: 2", "Frames captured: 3"}
                                        << 0;
        // The failed capture leaves the count at 1, and the next good one takes it to 2.
        QTest::newRow("a failure between two good ones")
            << "TFT" << QStringList{"Frames captured: 1", "Frames captured: 1", "Frames captured: 2"} << 1;
        QTest::newRow("an error between two good ones")
            << "TXT" << QStringList{"Frames captured: 1", "Frames captured: 1", "Frames captured: 2"} << 1;
    }

    void framesCaptured()
    {
        QFETCH(QString, results);
        QFETCH(QStringList, labels);
        QFETCH(int, messages);

        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.f));
        ModalHelper modals;
        openFrameByFrame(w, [&](frmFrameByFrame &d) {
            // Nothing is set up for a T: an unscripted call succeeds. The third capture of TFT and
            // TXT relies on this, and on a scripted failure lasting for one call only.
            for (int i = 0; i < results.size(); ++i) {
                if (results[i] == 'F')
                    w.c->script("call CaptureSingleFrame", {false});
                else if (results[i] == 'X')
                    w.c->throwOn("call CaptureSingleFrame");
                QTest::mouseClick(d.cmdCapture, Qt::LeftButton);
                QCOMPARE(d.lblFrames->text(), labels[i]);
                // A failed capture must not close the dialog, or the remaining clicks would have
                // no target.
                QVERIFY(d.isVisible());
            }
            QTest::mouseClick(d.cmdClose, Qt::LeftButton);
        });

        // Failed captures are logged as well, so TFT expects five calls: the opening, three
        // captures and the closing.
        QStringList expected{"call OpenFrameByFrame()"};
        for (int i = 0; i < results.size(); ++i)
            expected << "call CaptureSingleFrame()";
        expected << "call CloseFrameByFrame()";
        QCOMPARE(w.c->log, expected);
        QCOMPARE(modals.messages.size(), messages);
        for (const ShownMessage &message : std::as_const(modals.messages)) {
            QCOMPARE(message.title, QStringLiteral("Error:"));
            QCOMPARE(message.icon, QMessageBox::Critical);
            // Tests the whole row and not the single message, which works because no row mixes F
            // and X.
            if (results.contains('F'))
                QCOMPARE(message.text, QStringLiteral("An error occured trying to capture a single frame to the AVI file!"));
            else
                QVERIFY(message.text.contains("scripted failure of call CaptureSingleFrame"));
        }
    }

    void countStopsAtTheLargest32BitValue()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.f));
        openFrameByFrame(w, [&](frmFrameByFrame &d) {
            // Starts at 2147483646: the first click reaches the maximum and the second must leave
            // it there instead of wrapping to a negative number.
            d.FramesCaptured = std::numeric_limits<qint32>::max() - 1;
            QTest::mouseClick(d.cmdCapture, Qt::LeftButton);
            QTest::mouseClick(d.cmdCapture, Qt::LeftButton);
            QCOMPARE(d.FramesCaptured, std::numeric_limits<qint32>::max());
            QCOMPARE(d.lblFrames->text(), QStringLiteral("Frames captured: 2147483647"));
            QTest::mouseClick(d.cmdClose, Qt::LeftButton);
        });
        // Only the count stops; the second capture still goes to the control.
        QCOMPARE(w.c->log.count("call CaptureSingleFrame()"), 2);
    }

    void failedCloseStillClosesAndNextOpeningStartsAtZero_data()
    {
        QTest::addColumn<bool>("raises"); // the control raises an error instead of answering False
        QTest::newRow("False") << false;
        QTest::newRow("error raised") << true;
    }

    void failedCloseStillClosesAndNextOpeningStartsAtZero()
    {
        QFETCH(bool, raises);
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.f));
        ModalHelper modals;
        openFrameByFrame(w, [&](frmFrameByFrame &d) {
            QTest::mouseClick(d.cmdCapture, Qt::LeftButton);
            QTest::mouseClick(d.cmdCapture, Qt::LeftButton);
            // Set up just before the closing click, so both captures before it succeed and the
            // count stands at 2 when the close fails.
            if (raises)
                w.c->throwOn("call CloseFrameByFrame");
            else
                w.c->script("call CloseFrameByFrame", {false});
            QTest::mouseClick(d.cmdClose, Qt::LeftButton);
            QVERIFY(!d.isVisible());
        });
        QCOMPARE(modals.messages.size(), 1);
        QCOMPARE(modals.messages[0].title, QStringLiteral("Error:"));
        QCOMPARE(modals.messages[0].icon, QMessageBox::Critical);
        if (raises)
            QVERIFY(modals.messages[0].text.contains("scripted failure of call CloseFrameByFrame"));
        else
            QCOMPARE(modals.messages[0].text, QStringLiteral("An error occured trying to close the specified AVI file!"));

        // Drops the first round's calls so that the final comparison covers the second opening
        // alone.
        w.c->clearLog();
        const int dialogs = openFrameByFrame(w, [&](frmFrameByFrame &d) {
            // The first round ended at 2, so a zero here shows that the count starts afresh even
            // after a close that failed.
            QCOMPARE(d.FramesCaptured, 0);
            QCOMPARE(d.lblFrames->text(), QStringLiteral("Frames captured: 0"));
            QTest::mouseClick(d.cmdClose, Qt::LeftButton);
        });
        QCOMPARE(dialogs, 1);
        QCOMPARE(w.c->log, (QStringList{"call OpenFrameByFrame()", "call CloseFrameByFrame()"}));
    }

    void keyboardAndWindowClose_data()
    {
        QTest::addColumn<bool>("byEsc");
        QTest::newRow("Esc") << true;
        QTest::newRow("window manager's close") << false;
    }

    void keyboardAndWindowClose()
    {
        QFETCH(bool, byEsc);
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.f));
        openFrameByFrame(w, [&](frmFrameByFrame &d) {
            // The keys go to whichever widget has the focus, so Return must wait until that is the
            // capture button.
            QTRY_COMPARE(QApplication::focusWidget(), d.cmdCapture);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            QCOMPARE(d.lblFrames->text(), QStringLiteral("Frames captured: 1"));
            if (byEsc)
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            else
                QVERIFY(d.close());
            QVERIFY(!d.isVisible());
        });
        // Either way out must tell the control to close, exactly once, just as the Close button
        // does.
        QCOMPARE(w.c->log, (QStringList{"call OpenFrameByFrame()", "call CaptureSingleFrame()", "call CloseFrameByFrame()"}));
    }

    void failedOpenShowsNoDialog()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.f));
        w.c->script("call OpenFrameByFrame", {false});
        ModalHelper modals;
        // The script is not expected to run. Should a dialog appear after all, it closes it, so
        // the test fails on the count below instead of hanging.
        const int dialogs = openFrameByFrame(w, [](frmFrameByFrame &d) { d.cmdClose->click(); });
        QCOMPARE(dialogs, 0);
        QCOMPARE(w.c->log, QStringList{"call OpenFrameByFrame()"});
        // The single modal window is the error message itself.
        QCOMPARE(modals.modalsSeen, 1);
        QCOMPARE(modals.messages.size(), 1);
        QCOMPARE(modals.messages[0].title, QStringLiteral("Error:"));
        QCOMPARE(modals.messages[0].text, QStringLiteral("An error occured trying to open the specified AVI file!"));
        QCOMPARE(modals.messages[0].icon, QMessageBox::Critical);
    }
};

// Supplies main() with the application object that the widgets need. The .moc include has to
// follow because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(tst_Capture)
#include "tst_capture.moc"
