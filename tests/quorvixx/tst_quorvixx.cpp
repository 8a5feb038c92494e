// SPDX-License-Identifier: LGPL-2.1-or-later
// The QuorvixX widget's own properties, appearance and toolbar layout.
#include "quorvixx/QuorvixX.h"

#include "engine/output/outputlog.h"
#include "engine/source/enginelog.h"

#include <QMetaProperty>
#include <QToolButton>
#include <QtTest>

using quorvix::QuorvixX;

// Exercises a QuorvixX control with no driver connected: stored and named properties, refused
// values, toolbar geometry, painting and default logging. Slots that need a control build their
// own, so nothing carries over from one to the next, and a function ending in _data fills the rows
// that the slot of the same name fetches. One table of bad values serves two slots, first through
// the C++ setters, which throw, and then through setProperty(), which must refuse without
// throwing. The two categories declared here are defined in the code under test and are looked at
// by the logging slot.
Q_DECLARE_LOGGING_CATEGORY(lcControl)
Q_DECLARE_LOGGING_CATEGORY(lcWorker)

class tst_QuorvixX : public QObject
{
    Q_OBJECT

private slots:
    void storedPropertiesApply()
    {
        QuorvixX c;
        // The extents are not pixels: both pairs scale by the same factor, about 26.46 units to a
        // pixel, so 7223 / 26.46 gives 273 and 6641 / 26.46 gives 251.
        c.ReadProperties({{"_extentx", 7223}, {"_extenty", 6641}, {"borderstyle", 1}, {"toolbarborder", 0}, {"backcolor", 0}});
        QCOMPARE(c.size(), QSize(273, 251));
        QCOMPARE(c.BorderStyle(), 1);
        QCOMPARE(c.ToolbarBorder(), 0);
        QCOMPARE(c.BackColor(), 0);
        // Not connected: no capabilities and no frame.
        QVERIFY(!c.DriverHasOverlay());
        QVERIFY(c.GrabFrame().isNull());
    }

    // Looks members up as a host does that knows them by name alone. Renaming a property or
    // changing an argument type would still compile here, but such a host would no longer find the
    // member.
    void membersReachableByName()
    {
        QuorvixX c;
        const QMetaObject *meta = c.metaObject();
        for (const char *name : {"DriverCount", "ToolbarHorizontal", "ToolbarVertical", "TimeLimit", "LimitEnabled",
                                 "DisplayMode", "DriverHasDlgVideoDisplay", "DriverHasDlgVideoFormat",
                                 "DriverHasDlgVideoSource", "DriverHasOverlay", "ShowFormatButton",
                                 "ShowCompressionButton", "ShowDisplayButton", "ShowSourceButton", "ShowPreviewButton",
                                 "ShowOverlayButton", "AbortRightMouse", "AbortLeftMouse", "CaptureAudio",
                                 "HitOKToCapture", "MicroSecPerFrame", "BMPFile", "AVIFile", "BackColor",
                                 "ToolbarBorder", "BorderStyle", "ToolbarVisible"})
            QVERIFY2(meta->indexOfProperty(name) >= 0, name);
        // The argument types are part of the lookup, so CaptureFrame must keep taking a qint16 and
        // a qint32. The return type is not part of it; the invokeMethod() calls below cover that
        // for two members.
        for (const char *method : {"Connect(qint16)", "ShowSourceDialog()", "ShowFormatDialog()", "ShowDisplayDialog()",
                                   "ShowCompressionDialog()", "CaptureFrame(qint16,qint32)", "CaptureAVI()",
                                   "GrabFrame()", "Disconnect()", "CopyFrameToClipboard()", "CaptureSingleFrame()",
                                   "CloseFrameByFrame()", "LoadPreset(qint16,QString)", "OpenFrameByFrame()",
                                   "SavePreset(qint16,QString)", "AboutBox()", "DriverName(qint16)",
                                   "DriverVersion(qint16)"})
            QVERIFY2(meta->indexOfMethod(QMetaObject::normalizedSignature(method)) >= 0, method);

        QVERIFY(c.setProperty("BMPFile", QStringLiteral("x.bmp")));
        QCOMPARE(c.BMPFile(), QStringLiteral("x.bmp"));
        QVERIFY(c.setProperty("BackColor", 16711935));
        QCOMPARE(c.BackColor(), 16711935);
        // Starts as true so that the false checked below can come only from the call's return
        // value, not from a call that never stored one.
        bool connected = true;
        QVERIFY(QMetaObject::invokeMethod(&c, "Connect", Q_RETURN_ARG(bool, connected), Q_ARG(qint16, -1)));
        QVERIFY(!connected);
        // Members taking references take const ones, so a call by name passes plain values.
        bool captured = true;
        QVERIFY(QMetaObject::invokeMethod(&c, "CaptureFrame", Q_RETURN_ARG(bool, captured), Q_ARG(qint16, 100),
                                          Q_ARG(qint32, 0)));
        QVERIFY(!captured);
        QCOMPARE(c.LastError(), QStringLiteral("Cannot capture a frame: no driver is connected"));
    }

    void outOfRangeValuesThrow_data()
    {
        QTest::addColumn<QString>("property");
        QTest::addColumn<int>("value");
        QTest::newRow("ToolbarHorizontal 3") << "ToolbarHorizontal" << 3;
        QTest::newRow("ToolbarVertical -1") << "ToolbarVertical" << -1;
        QTest::newRow("BorderStyle 2") << "BorderStyle" << 2;
        QTest::newRow("ToolbarBorder 5") << "ToolbarBorder" << 5;
        QTest::newRow("DisplayMode 3") << "DisplayMode" << 3;
        QTest::newRow("MicroSecPerFrame 0") << "MicroSecPerFrame" << 0;
        // One more than 0xFFFFFF (16777215), the largest number that three colour bytes can hold.
        QTest::newRow("BackColor past white") << "BackColor" << 0x1000000;
        QTest::newRow("TimeLimit 0") << "TimeLimit" << 0;
    }

    void outOfRangeValuesThrow()
    {
        QFETCH(QString, property);
        QFETCH(int, value);
        QuorvixX c;
        // The control's initial value, read by name so that one line serves every row; the refused
        // write must leave it in place.
        const QVariant before = c.property(property.toLatin1());
        bool threw = false;
        try {
            // Each property needs its own branch, because the exception has to come straight out
            // of the setter. A row whose property has no branch here leaves threw false and fails
            // below.
            if (property == "ToolbarHorizontal") c.setToolbarHorizontal(value);
            else if (property == "ToolbarVertical") c.setToolbarVertical(value);
            else if (property == "BorderStyle") c.setBorderStyle(value);
            else if (property == "ToolbarBorder") c.setToolbarBorder(value);
            else if (property == "DisplayMode") c.setDisplayMode(value);
            else if (property == "MicroSecPerFrame") c.setMicroSecPerFrame(value);
            else if (property == "BackColor") c.setBackColor(value);
            else if (property == "TimeLimit") c.setTimeLimit(qint16(value));
        } catch (const quorvix::QuorvixXError &e) {
            threw = true;
            QVERIFY(e.message().contains(property));
            // The same reason stays readable through the interface and is shown in the control.
            QCOMPARE(c.LastError(), e.message());
            QCOMPARE(c.shownFailure(), e.message());
        }
        QVERIFY(threw);
        QCOMPARE(c.property(property.toLatin1()), before);
    }

    void outOfRangeWritesByNameRefused_data() { outOfRangeValuesThrow_data(); }

    // setProperty() runs the write inside Qt's generated code, which no exception may cross: the
    // value is refused with a warning instead.
    void outOfRangeWritesByNameRefused()
    {
        QFETCH(QString, property);
        QFETCH(int, value);
        QuorvixX c;
        const QVariant before = c.property(property.toLatin1());
        // The pattern is anchored at the start, so the warning must begin with the property's
        // name. Qt Test also fails the slot if the announced warning never arrives, which makes
        // this a check and not just a filter.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^%1 not changed: ").arg(property)));
        try {
            c.setProperty(property.toLatin1(), value);
        } catch (...) {
            QFAIL("setProperty threw");
        }
        QCOMPARE(c.property(property.toLatin1()), before);
        QVERIFY2(c.LastError().contains(property), qPrintable(c.LastError()));
    }

    void toolbarLayout_data()
    {
        QTest::addColumn<int>("vertical");
        QTest::addColumn<int>("horizontal");
        QTest::addColumn<bool>("showSource");
        QTest::newRow("top left, all six") << 0 << 0 << true;
        QTest::newRow("bottom center") << 1 << 1 << true;
        QTest::newRow("top right, no Source") << 0 << 2 << false;
    }

    void toolbarLayout()
    {
        QFETCH(int, vertical);
        QFETCH(int, horizontal);
        QFETCH(bool, showSource);
        QuorvixX c;
        c.resize(273, 251);
        c.setBorderStyle(1);
        c.setToolbarVertical(vertical);
        c.setToolbarHorizontal(horizontal);
        c.setShowSourceButton(showSource);
        c.show();
        // Child widgets report isVisible() only once their window is shown, so the button checks
        // below need the control on screen first.
        QVERIFY(QTest::qWaitForWindowExposed(&c));

        const QRect inner = c.innerRect();
        const QRect bar = c.toolbar()->geometry();
        const QRect video = c.videoArea()->geometry();
        QVERIFY(inner.contains(bar));
        QVERIFY(inner.contains(video));
        QVERIFY(!bar.intersects(video));
        // QRect::bottom() and right() name the last row and column inside a rectangle, so equal
        // values mean that the bar touches the inner edge with no gap.
        if (vertical == 0)
            QCOMPARE(bar.top(), inner.top());
        else
            QCOMPARE(bar.bottom(), inner.bottom());
        // The centered case allows one pixel for rounding: a bar 100 wide in an inner width of 271
        // starts at 85 and has its center at 134, while the inner center is 135.
        if (horizontal == 0)
            QCOMPARE(bar.left(), inner.left());
        else if (horizontal == 2)
            QCOMPARE(bar.right(), inner.right());
        else
            QVERIFY(qAbs(bar.center().x() - inner.center().x()) <= 1);
        QCOMPARE(c.toolbarButton(QuorvixX::Source)->isVisible(), showSource);
        QVERIFY(c.toolbarButton(QuorvixX::Compression)->isVisible());
        // The visible buttons sit in their order, left to right, inside the bar.
        int lastRight = -1;
        for (int b = 0; b < QuorvixX::ButtonCount; ++b) {
            QToolButton *button = c.toolbarButton(QuorvixX::Button(b));
            if (!button->isVisible())
                continue;
            // Strictly greater still lets buttons touch: one whose right() is 23 may be followed
            // by one whose left() is 24, but not by one that starts at 23.
            QVERIFY(button->geometry().left() > lastRight);
            QVERIFY(c.toolbar()->rect().contains(button->geometry()));
            lastRight = button->geometry().right();
        }

        // Hiding the bar must give its strip back to the picture, so the video area then fills the
        // whole inner rectangle.
        c.setToolbarVisible(false);
        QVERIFY(!c.toolbar()->isVisible());
        QCOMPARE(c.videoArea()->geometry(), inner);
    }

    void borderAndBackColorDrawn()
    {
        QuorvixX c;
        c.resize(100, 100);
        c.setToolbarVisible(false);
        c.setBorderStyle(0);
        // Red and blue are both 255 here, so the number reads as the same colour in either byte
        // order; these checks do not show which order the property uses.
        qint32 magenta = 0xFF00FF;
        c.setBackColor(magenta);
        // grab() renders the widget into a pixmap by itself, so the control is never shown in this
        // slot.
        QImage noBorder = c.grab().toImage();
        QCOMPARE(QColor(noBorder.pixel(0, 0)), QColor(255, 0, 255));
        QCOMPARE(QColor(noBorder.pixel(50, 50)), QColor(255, 0, 255));
        c.setBorderStyle(1);
        QImage border = c.grab().toImage();
        // Pins only that the border covers the corner pixel, not its colour. The middle pixel must
        // keep the background in both styles.
        QVERIFY(QColor(border.pixel(0, 0)) != QColor(255, 0, 255));
        QCOMPARE(QColor(border.pixel(50, 50)), QColor(255, 0, 255));
    }

    // The control is a library: an embedding program's stderr gets its warnings, not its info and
    // debug lines, unless the program or QT_LOGGING_RULES asks for them.
    void logQuietByDefault_data()
    {
        QTest::addColumn<const QLoggingCategory *>("category");
        // The rows hold pointers because a QLoggingCategory cannot be copied; what is tested is
        // the live category itself.
        QTest::newRow("control") << &lcControl();
        QTest::newRow("engine source") << &quorvix::engine::lcSource();
        QTest::newRow("engine output") << &quorvix::engine::lcOutput();
        QTest::newRow("engine worker") << &lcWorker();
    }

    void logQuietByDefault()
    {
        // Rules from the environment override a category's defaults, so with them set the checks
        // below would measure the environment and not the library.
        if (qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
            QSKIP("QT_LOGGING_RULES is set");
        QFETCH(const QLoggingCategory *, category);
        // With a shared prefix a program can address all four categories with one rule such as
        // quorvix.*=true.
        QVERIFY2(QByteArray(category->categoryName()).startsWith("quorvix."), category->categoryName());
        QVERIFY(!category->isInfoEnabled());
        QVERIFY(!category->isDebugEnabled());
        QVERIFY(category->isWarningEnabled());
        QVERIFY(category->isCriticalEnabled());
    }
};

QTEST_MAIN(tst_QuorvixX)
#include "tst_quorvixx.moc"
