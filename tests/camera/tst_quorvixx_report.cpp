// SPDX-License-Identifier: LGPL-2.1-or-later
// The control's camera report on the fake V4L2 camera (camera/CMakeLists.txt): a YUYV and an MJPEG
// mode at 320x240 and 30 fps in dim light, where Auto Exposure (Aperture Priority, the camera's
// default) halves the rate. The window is reached by name and from the video area's menu; a survey
// runs on a worker while the UI thread keeps running, fills the table, the plots and the advice,
// stops early when asked, and gives the camera back; the members that need the device refuse
// meanwhile, Disconnect and deleting the control end it; the exports are written.
#include "quorvixx/QuorvixX.h"
#include "quorvixx/QuorvixXInternal.h"

#include "engine/source/capturesession.h"

#include <QAreaSeries>
#include <QChart>
#include <QChartView>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineSeries>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QToolButton>
#include <QtTest>

#include <functional>
#include <memory>

using quorvix::QuorvixX;

namespace {

// The report window's parts, by the names the window gives them.
struct Report
{
    QWidget *window = nullptr;
    QPushButton *survey = nullptr;
    QPushButton *stop = nullptr;
    QDoubleSpinBox *seconds = nullptr;
    QProgressBar *progress = nullptr;
    QTableWidget *table = nullptr;
    QChartView *intervals = nullptr;
    QChartView *histogram = nullptr;
    QTextBrowser *advice = nullptr;

    explicit Report(const QuorvixX &control)
    {
        window = control.findChild<QWidget *>(QStringLiteral("cameraReport"));
        if (!window)
            return;
        survey = window->findChild<QPushButton *>(QStringLiteral("surveyButton"));
        stop = window->findChild<QPushButton *>(QStringLiteral("stopButton"));
        seconds = window->findChild<QDoubleSpinBox *>(QStringLiteral("secondsPerMode"));
        progress = window->findChild<QProgressBar *>(QStringLiteral("surveyProgress"));
        table = window->findChild<QTableWidget *>(QStringLiteral("surveyTable"));
        intervals = window->findChild<QChartView *>(QStringLiteral("intervalChart"));
        histogram = window->findChild<QChartView *>(QStringLiteral("histogramChart"));
        advice = window->findChild<QTextBrowser *>(QStringLiteral("adviceText"));
    }
    bool complete() const { return survey && stop && seconds && progress && table && intervals && histogram && advice; }
    bool running() const { return !survey->isEnabled(); }
};

// A plot's series by name; the histogram's outline is the upper edge of its area.
QLineSeries *seriesNamed(QChartView *view, const QString &name)
{
    for (QAbstractSeries *series : view->chart()->series()) {
        if (series->objectName() == name)
            return qobject_cast<QLineSeries *>(series);
        if (auto *area = qobject_cast<QAreaSeries *>(series); area && area->upperSeries()->objectName() == name)
            return area->upperSeries();
    }
    return nullptr;
}

int pointsOf(QChartView *view, const QString &name)
{
    QLineSeries *series = seriesNamed(view, name);
    return series ? int(series->count()) : -1;
}

// The longest time the UI thread went without running a 10 ms timer while it was on.
class Heartbeat
{
public:
    Heartbeat()
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, m_clock.restart());
        });
        m_clock.start();
        m_timer.start();
    }
    qint64 longestGapMs() const { return std::max(m_longest, m_clock.elapsed()); }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
};

QMenu *shownMenu(const QuorvixX &control)
{
    for (QMenu *menu : control.videoArea()->findChildren<QMenu *>(QStringLiteral("videoAreaMenu")))
        if (menu->isVisible())
            return menu;
    return nullptr;
}

QAction *reportAction(QMenu *menu)
{
    return menu ? menu->findChild<QAction *>(QStringLiteral("cameraReportAction")) : nullptr;
}

// Through the window system, as a real click comes: the widget overloads of QTest deliver to the
// widget directly, which neither makes a context menu event nor passes the application's filters.
void rightClick(const QuorvixX &control)
{
    QWidget *area = control.videoArea();
    QTest::mouseClick(area->window()->windowHandle(), Qt::RightButton, {}, area->mapTo(area->window(), QPoint(30, 30)));
}

} // namespace

class tst_QuorvixXReport : public QObject
{
    Q_OBJECT

    QString m_node;
    QTemporaryDir m_files;

    // A shown control on the fake camera with its report open.
    std::unique_ptr<QuorvixX> reportingControl()
    {
        auto control = std::make_unique<QuorvixX>();
        control->resize(320, 280);
        control->show();
        control->setDisplayMode(2);
        if (control->DriverCount() < 1 || !control->Connect(0) || !sessionOf(*control)->waitForFrame(3000)) {
            qWarning("no camera: %s", qPrintable(control->LastError()));
            return nullptr;
        }
        if (!control->ShowCameraReport()) {
            qWarning("no report: %s", qPrintable(control->LastError()));
            return nullptr;
        }
        return control;
    }

    // Starts a survey through the window's button and waits until its first mode streams.
    static bool startSurvey(const Report &report, double secondsPerMode)
    {
        report.seconds->setValue(secondsPerMode);
        report.survey->click();
        return report.running()
               && QTest::qWaitFor([&] { return report.progress->format().startsWith(QLatin1String("mode 1 of 2")); }, 5000);
    }

private slots:
    void initTestCase()
    {
        m_node = qEnvironmentVariable("QUORVIX_TEST_CAMERA_NODE");
        if (m_node.isEmpty() || qEnvironmentVariableIsEmpty("QUORVIX_FAKEV4L2"))
            QSKIP("run through CTest, which preloads the fake camera");
        QVERIFY(QDir().mkpath(QFileInfo(m_node).path()));
        qputenv("QUORVIX_VIDEO_DEVICE_DIR", QFile::encodeName(QFileInfo(m_node).path()));
        QFile node(m_node);
        QVERIFY(node.open(QIODevice::WriteOnly));
        QVERIFY(m_files.isValid());
    }

    void cleanupTestCase() { QVERIFY(QuorvixX::waitForFilesAtExit(30000)); }

    void menuOpensTheReportButNotDuringACapture()
    {
        QuorvixX c;
        c.resize(320, 280);
        c.show();
        QVERIFY(QTest::qWaitForWindowExposed(&c));

        // Nothing connected: the entry is there but off, and the member says why.
        rightClick(c);
        QVERIFY(reportAction(shownMenu(c)));
        QVERIFY(!reportAction(shownMenu(c))->isEnabled());
        shownMenu(c)->close();
        QVERIFY(!c.ShowCameraReport());
        QVERIFY2(c.LastError().contains(QLatin1String("no driver is connected")), qPrintable(c.LastError()));

        QVERIFY(c.Connect(0));
        rightClick(c);
        QAction *action = reportAction(shownMenu(c));
        QVERIFY(action && action->isEnabled());
        action->trigger();
        Report report(c);
        QVERIFY(report.window && report.complete());
        QTRY_VERIFY(report.window->isVisible());
        report.window->close();

        // A right click during a capture stops it (AbortRightMouse) and opens nothing.
        c.setAVIFile(m_files.filePath(QStringLiteral("menu.avi")));
        c.setHitOKToCapture(false);
        c.setLimitEnabled(true);
        c.setTimeLimit(5);
        c.setAbortRightMouse(true);
        bool menuDuringCapture = true;
        QTimer::singleShot(500, &c, [&] {
            rightClick(c);
            menuDuringCapture = shownMenu(c) != nullptr;
        });
        QElapsedTimer capture;
        capture.start();
        c.CaptureAVI();
        QVERIFY2(capture.elapsed() < 3000, "the right click did not stop the capture");
        QVERIFY(!menuDuringCapture);
    }

    void surveyFillsTheReportWhileTheWindowRuns()
    {
        const auto c = reportingControl();
        QVERIFY(c);
        const Report report(*c);
        QVERIFY(report.complete());
        QCOMPARE(report.seconds->value(), 2.0);

        Heartbeat heart;
        QElapsedTimer took;
        took.start();
        QVERIFY(startSurvey(report, 0.5));
        QVERIFY(!c->toolbarButton(QuorvixX::Format)->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!report.running(), 10000);
        // A UI thread that waited for the survey would stop for its whole second; a sanitizer build
        // slows the UI thread's own work (the table and the plots) several times over.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        constexpr qint64 kLongestGapMs = 600;
#else
        constexpr qint64 kLongestGapMs = 200;
#endif
        QVERIFY2(heart.longestGapMs() < kLongestGapMs, qPrintable(QString::number(heart.longestGapMs())));
        qInfo("survey of 2 modes took %lld ms; the UI thread's longest gap %lld ms", took.elapsed(), heart.longestGapMs());
        QCOMPARE(report.progress->format(), QStringLiteral("2 modes measured"));
        QVERIFY(c->toolbarButton(QuorvixX::Format)->isEnabled());

        // One row per mode after the live stream's, each at half the rate asked for: dim light and
        // Aperture Priority.
        QCOMPARE(report.table->rowCount(), 3);
        const QStringList modes{QStringLiteral("YUYV 320x240 at 30 fps"), QStringLiteral("MJPEG 320x240 at 30 fps")};
        for (int i = 0; i < modes.size(); ++i) {
            const int row = i + 1;
            QCOMPARE(report.table->item(row, 0)->text(), modes.at(i));
            QCOMPARE(report.table->item(row, 1)->text(), QStringLiteral("30"));
            const double measured = report.table->item(row, 2)->text().toDouble();
            QVERIFY2(measured > 12 && measured < 18, qPrintable(modes.at(i) + QStringLiteral(": %1 fps").arg(measured)));
            const double median = report.table->item(row, 4)->text().toDouble();
            QVERIFY2(median > 55 && median < 80, qPrintable(QString::number(median)));
        }
        QVERIFY2(report.advice->toPlainText().contains(QLatin1String("Auto Exposure")), qPrintable(report.advice->toPlainText()));

        // The selected mode's intervals over time, the line asked for, and the histogram.
        report.table->selectRow(2);
        QVERIFY(pointsOf(report.intervals, QStringLiteral("intervalSeries")) >= 5);
        QLineSeries *asked = seriesNamed(report.intervals, QStringLiteral("requestedSeries"));
        QVERIFY(asked && asked->count() == 2);
        QCOMPARE(qRound(asked->at(0).y() * 10), 333);
        QVERIFY(pointsOf(report.histogram, QStringLiteral("histogramSeries")) >= 4);
        QVERIFY(report.intervals->chart()->title().contains(modes.at(1)));
        for (QChartView *view : {report.intervals, report.histogram})
            for (QAbstractAxis *axis : view->chart()->axes())
                QVERIFY(!axis->titleText().isEmpty());

        // The preview streams again, and the live row plots it.
        QVERIFY(sessionOf(*c)->waitForFrame(3000));
        report.table->selectRow(0);
        QTRY_VERIFY_WITH_TIMEOUT(pointsOf(report.intervals, QStringLiteral("intervalSeries")) >= 5, 5000);
        QVERIFY(pointsOf(report.histogram, QStringLiteral("histogramSeries")) >= 4);

        // Each export from its button and Qt's file dialog; the files are whole.
        const struct
        {
            const char *button;
            const char *file;
            std::function<bool(const QByteArray &)> whole;
        } exports[] = {
            {"exportJson", "survey.json", [](const QByteArray &bytes) {
                 const QJsonObject root = QJsonDocument::fromJson(bytes).object();
                 return root.value(QStringLiteral("format")).toString() == QLatin1String("quorvix-camera-survey")
                        && root.value(QStringLiteral("modes")).toArray().size() == 2;
             }},
            {"exportCsv", "survey.csv", [](const QByteArray &bytes) { return bytes.trimmed().split('\n').size() == 3; }},
            {"exportPng", "plots.png", [](const QByteArray &bytes) { return QImage::fromData(bytes, "PNG").width() >= 640; }},
            {"exportSvg", "plots.svg", [](const QByteArray &bytes) {
                 return bytes.contains("<svg") && bytes.contains("Interval (ms)");
             }},
        };
        for (const auto &e : exports) {
            const QString path = m_files.filePath(QLatin1String(e.file));
            report.window->findChild<QPushButton *>(QLatin1String(e.button))->click();
            QPointer<QFileDialog> dialog;
            QTRY_VERIFY((dialog = report.window->findChild<QFileDialog *>(QStringLiteral("exportFileDialog"))) && dialog->isVisible());
            dialog->selectFile(path);
            static_cast<QDialog *>(dialog)->accept(); // as its Save button does
            QLabel *state = report.window->findChild<QLabel *>(QStringLiteral("exportState"));
            QTRY_VERIFY2(state->text().startsWith(QLatin1String("Saved")), qPrintable(e.file + QStringLiteral(": ") + state->text()));
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(e.whole(file.readAll()), e.file);
            QTRY_VERIFY(!dialog); // it deletes itself once closed
        }
    }

    void stopEndsTheSurveyEarlyAndTheCameraStreamsAgain()
    {
        const auto c = reportingControl();
        QVERIFY(c);
        const Report report(*c);
        QVERIFY(startSurvey(report, 5));
        QTest::qWait(300);
        QElapsedTimer stopping;
        stopping.start();
        report.stop->click();
        QTRY_VERIFY_WITH_TIMEOUT(!report.running(), 3000);
        QVERIFY2(stopping.elapsed() < 1500, qPrintable(QString::number(stopping.elapsed())));
        QVERIFY2(report.progress->format().startsWith(QLatin1String("stopped after")), qPrintable(report.progress->format()));
        QVERIFY(report.table->rowCount() <= 2);
        QVERIFY(report.advice->toPlainText().contains(QLatin1String("stopped")));
        QVERIFY(sessionOf(*c)->waitForFrame(3000));
        QCOMPARE(sessionOf(*c)->currentFormat().pixelFormat, QStringLiteral("YUYV"));
    }

    void membersNeedingTheDeviceRefuseAndDisconnectEndsTheSurvey()
    {
        auto c = reportingControl();
        QVERIFY(c);
        Report report(*c);
        QVERIFY(startSurvey(report, 3));

        const struct
        {
            const char *member;
            std::function<bool()> call; // true when it went ahead
        } refused[] = {
            {"ShowSourceDialog", [&] { return c->ShowSourceDialog(); }},
            {"ShowFormatDialog", [&] { return c->ShowFormatDialog(); }},
            {"Connect", [&] { return c->Connect(0); }},
            {"CaptureFrame", [&] { return c->CaptureFrame(85, 0); }},
            {"CaptureAVI", [&] { return c->CaptureAVI(); }},
            {"GrabFrame", [&] { return !c->GrabFrame().isNull(); }},
            {"OpenFrameByFrame", [&] { return c->OpenFrameByFrame(); }},
        };
        for (const auto &r : refused) {
            QElapsedTimer call;
            call.start();
            QVERIFY2(!r.call(), r.member);
            QVERIFY2(call.elapsed() < 500, r.member);
            QVERIFY2(c->LastError().contains(QLatin1String("a camera survey is running")), qPrintable(r.member + QStringLiteral(": ") + c->LastError()));
        }
        QVERIFY(report.running());

        // Disconnect returns at once; the survey ends by itself and the camera can be taken again.
        QElapsedTimer call;
        call.start();
        QVERIFY(c->Disconnect());
        QVERIFY2(call.elapsed() < 200, qPrintable(QString::number(call.elapsed())));
        QTRY_VERIFY_WITH_TIMEOUT(!report.running(), 3000);
        QVERIFY(report.progress->format().startsWith(QLatin1String("stopped after")));
        QVERIFY(c->Connect(0));
        QVERIFY(sessionOf(*c)->waitForFrame(3000));

        // So does deleting the control mid-survey, window and all.
        QVERIFY(startSurvey(report, 3));
        const QPointer<QWidget> window(report.window);
        call.restart();
        c.reset();
        QVERIFY2(call.elapsed() < 200, qPrintable(QString::number(call.elapsed())));
        QVERIFY(!window);
        QuorvixX again;
        QVERIFY(again.Connect(0));
        QVERIFY(sessionOf(again)->waitForFrame(3000));
    }
};

QTEST_MAIN(tst_QuorvixXReport)
#include "tst_quorvixx_report.moc"
