// SPDX-License-Identifier: LGPL-2.1-or-later
// Every text of every window shows whole with the font the desktop actually gives: run as it is
// (Liberation Sans, which the package brings in) and again under a font configuration that has
// only DejaVu Sans, as a bare Debian has (tst_textfit_dejavu, QUORVIX_EXPECT_FONT names the face
// the run must get).
#include "app/frmMain.h"
#include "capture/frmFrameByFrame.h"
#include "driver_select/frmSelectDriver.h"
#include "forms/TextFit.h"
#include "presets/frmPresets.h"
#include "standin/DialogHelpers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

using namespace testgui;

namespace {

QString describe(const QList<CutText> &cut)
{
    QStringList lines;
    for (const CutText &c : cut)
        lines << QStringLiteral("%1 \"%2\": %3 px needed, %4 shown (%5 %6 pt)")
                     .arg(c.widget->objectName(), c.text)
                     .arg(c.neededPx)
                     .arg(c.availablePx)
                     .arg(QFontInfo(c.widget->font()).family())
                     .arg(c.widget->font().pointSizeF());
    return lines.join(QLatin1Char('\n'));
}

// The cut texts of the dialog of type D that a click on `button` opens, seen while it shows.
template<typename D> QList<CutText> cutTextsOf(QPushButton *button, int *seen)
{
    QList<CutText> cut;
    *seen = inDialog<D>([button] { QTest::mouseClick(button, Qt::LeftButton); }, [&](D &d) {
        cut = cutTexts(&d);
        d.reject();
    });
    return cut;
}

} // namespace

class tst_TextFit : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        ConnectedWindow w;
        const QString family = QFontInfo(w.f.font()).family();
        qInfo() << "the dialog font is" << family;
        const QByteArray expected = qgetenv("QUORVIX_EXPECT_FONT");
        if (!expected.isEmpty())
            QCOMPARE(family, QString::fromUtf8(expected));
    }

    void cleanup() { verifyNoWindowLeftOpen(); }

    void everyTextShowsWhole()
    {
        ConnectedWindow w;
        w.c->setDrivers({{QStringLiteral("Test pattern"), QStringLiteral("1.0")}});
        QVERIFY(QTest::qWaitForWindowExposed(&w.f));
        const QList<CutText> main = cutTexts(&w.f);
        QVERIFY2(main.isEmpty(), qPrintable(describe(main)));

        int seen = 0;
        QList<CutText> cut = cutTextsOf<frmPresets>(w.f.cmdSavePreset, &seen);
        QCOMPARE(seen, 1);
        QVERIFY2(cut.isEmpty(), qPrintable(describe(cut)));
        cut = cutTextsOf<frmFrameByFrame>(w.f.cmdCaptureFrameByFrame, &seen);
        QCOMPARE(seen, 1);
        QVERIFY2(cut.isEmpty(), qPrintable(describe(cut)));

        auto *unconnected = new StandInQuorvixX;
        unconnected->setDrivers({{QStringLiteral("Test pattern"), QStringLiteral("1.0")}});
        frmMain f(unconnected);
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        cut = cutTextsOf<frmSelectDriver>(f.cmdConnect, &seen);
        QCOMPARE(seen, 1);
        QVERIFY2(cut.isEmpty(), qPrintable(describe(cut)));
    }

    // The measure itself: each kind of widget, made narrower than its text after the window is
    // laid out, is found, and a widget pushed past its frame's edge counts only what shows.
    void aNarrowedWidgetIsFound_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("shrinkPx");
        QTest::addColumn<int>("movePx");
        QTest::newRow("check box") << "chkShowCompression" << 20 << 0;
        QTest::newRow("option box") << "optDsplPreview" << 40 << 0;
        QTest::newRow("command button") << "cmdCaptureFrameByFrame" << 40 << 0;
        QTest::newRow("drop-down list") << "cmbToolbarVertical" << 20 << 0;
        QTest::newRow("label") << "Label2" << 30 << 0;
        QTest::newRow("label past its frame's edge") << "Label5" << 0 << 60;
        QTest::newRow("label under the box beside it") << "Label10" << 0 << 40;
    }

    void aNarrowedWidgetIsFound()
    {
        QFETCH(QString, name);
        QFETCH(int, shrinkPx);
        QFETCH(int, movePx);
        ConnectedWindow w;
        QVERIFY2(cutTexts(&w.f).isEmpty(), qPrintable(describe(cutTexts(&w.f))));
        auto *widget = w.f.findChild<QWidget *>(name);
        QVERIFY(widget);
        widget->setGeometry(widget->x() + movePx, widget->y(), widget->width() - shrinkPx, widget->height());
        const QList<CutText> cut = cutTexts(&w.f);
        QCOMPARE(cut.size(), 1);
        QCOMPARE(cut.first().widget, widget);
        QVERIFY(cut.first().neededPx > cut.first().availablePx);
    }

    // A face too wide for a widget is made to fit by a smaller size, and one that cannot fit
    // even at the smallest size is reported rather than shrunk out of sight.
    void fittingShrinksOnlyWhatIsCut()
    {
        ConnectedWindow w;
        auto *check = w.f.chkShowDisplay; // whole at the full size in both faces
        auto *other = w.f.chkShowSource;
        const qreal before = check->font().pointSizeF();
        const qreal otherBefore = other->font().pointSizeF();
        // Just too narrow: a few pixels past the first width that cuts it.
        while (cutTexts(&w.f).isEmpty())
            check->resize(check->width() - 1, check->height());
        check->resize(check->width() - 3, check->height());
        QVERIFY(fitTexts(&w.f).isEmpty());
        QVERIFY(check->font().pointSizeF() < before);
        QVERIFY(check->font().pointSizeF() >= kSmallestFitPt);
        QCOMPARE(other->font().pointSizeF(), otherBefore);
        QVERIFY(cutTexts(&w.f).isEmpty());

        check->resize(30, check->height());
        const QList<CutText> left = fitTexts(&w.f);
        QCOMPARE(left.size(), 1);
        QCOMPARE(left.first().widget, check);
        QCOMPARE(check->font().pointSizeF(), kSmallestFitPt);
    }
};

QTEST_MAIN(tst_TextFit)
#include "tst_textfit.moc"
