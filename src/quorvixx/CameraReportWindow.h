// SPDX-License-Identifier: LGPL-2.1-or-later
// The control's camera report: a window of its own (one per control, not modal) that surveys
// every mode of the connected camera and shows what each delivered, with plots of its frame
// intervals, the advice drawn from the figures, the same plots for the live stream, and exports.
// A view only: the control runs the survey and says what happens (QuorvixXReport.cpp).
#pragma once

#include "engine/source/camerasurvey.h"
#include "engine/source/framefeed.h"

#include <QImage>
#include <QWidget>

#include <functional>

class QChart;
class QChartView;
class QDoubleSpinBox;
class QLabel;
class QLineSeries;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QTextBrowser;
class QTimer;
class QValueAxis;

namespace quorvix {

class CameraReportWindow : public QWidget
{
    Q_OBJECT

public:
    // What the window asks of the control. startSurvey returns at once: false, with the reason,
    // when no survey can start now; otherwise the control reports through the calls below.
    struct Actions
    {
        std::function<bool(double secondsPerMode, QString *why)> startSurvey;
        std::function<void()> stopSurvey;
        std::function<engine::FrameFeedPtr()> liveFeed; // null while nothing is connected
    };

    CameraReportWindow(Actions actions, QWidget *parent);
    ~CameraReportWindow() override;

    void setCameraName(const QString &name);

    // The survey's progress, from the control, on this thread.
    void surveyStarted();
    void modeStarting(int index, int count, const engine::SurveyMode &mode);
    void modeMeasured(const engine::SurveyModeResult &result);
    void surveyFinished(const engine::SurveyReport &report, const QString &error);

    bool surveyRunning() const { return m_running; }
    const engine::SurveyReport &report() const { return m_report; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    struct Plot
    {
        QChartView *view = nullptr;
        QChart *chart = nullptr;
        QLineSeries *data = nullptr;
        QLineSeries *requested = nullptr;
        QValueAxis *x = nullptr;
        QValueAxis *y = nullptr;
    };
    Plot makePlot(const QString &name, const QString &xTitle, const QString &yTitle, bool area);
    void startClicked();
    void setRunning(bool running);
    void addModeRow(const engine::SurveyModeResult &result);
    void fillModeRow(int row, const engine::SurveyModeResult &result);
    void rebuildTable();
    void showAdvice();
    void selectionChanged();
    void refreshLive();
    // Both plots for one set of intervals; `requestedMs` 0 when no rate was asked for.
    void plotIntervals(const QString &what, const QList<double> &intervalsMs, const engine::IntervalStats &stats,
                       double requestedMs);
    void clearPlots(const QString &what);
    // The selected row's mode, -1 for the live stream (row 0) or none.
    int selectedMode() const;

    enum class Export { Json, Csv, Png, Svg };
    void askForFile(Export kind);
    void exportTo(Export kind, const QString &path);
    QImage plotsImage() const;
    QByteArray plotsSvg() const;
    void exportDone(const QString &path, bool ok, const QString &error);

    Actions m_actions;
    engine::SurveyReport m_report;
    bool m_running = false;
    QString m_exportFolder; // where the last export went, for the next one

    QPushButton *m_start = nullptr;
    QPushButton *m_stop = nullptr;
    QDoubleSpinBox *m_seconds = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_state = nullptr;
    QTableWidget *m_table = nullptr;
    Plot m_intervals;
    Plot m_histogram;
    QTextBrowser *m_advice = nullptr;
    QPushButton *m_exportJson = nullptr;
    QPushButton *m_exportCsv = nullptr;
    QPushButton *m_exportPng = nullptr;
    QPushButton *m_exportSvg = nullptr;
    QLabel *m_exportState = nullptr;
    QTimer *m_liveTimer = nullptr;
};

} // namespace quorvix
