// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CameraReportWindow.h"

#include "engine/output/files/atomicfile.h"
#include "engine/util/background.h"

#include <QAreaSeries>
#include <QBuffer>
#include <QChart>
#include <QChartView>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineSeries>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QSvgGenerator>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QValueAxis>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quorvix {

namespace {

// Twice a second is enough to watch a stream settle, and costs the UI thread one copy of the last
// intervals and one redraw of each plot.
constexpr int kLiveRefreshMs = 500;

enum Column { ModeCol, AskedCol, MeasuredCol, OffCol, MedianCol, P95Col, P99Col, MaxCol, LostCol, DamagedCol, MissedCol,
              FirstFrameCol, BytesCol, ColumnCount };

QString number(double value, int decimals = 1)
{
    return QString::number(value, 'f', decimals);
}

QString rateText(double rate)
{
    if (rate <= 0)
        return QStringLiteral("driver's");
    return QString::number(rate, 'f', std::abs(rate - std::round(rate)) < 1e-3 ? 0 : 2);
}

QString bytesText(double bytes)
{
    if (bytes <= 0)
        return {};
    if (bytes >= 1024 * 1024)
        return QStringLiteral("%1 MiB").arg(number(bytes / (1024.0 * 1024.0), 2));
    if (bytes >= 1024)
        return QStringLiteral("%1 KiB").arg(number(bytes / 1024.0, 1));
    return QStringLiteral("%1 B").arg(qint64(bytes));
}

QTableWidgetItem *cell(const QString &text, Qt::Alignment alignment = Qt::AlignRight | Qt::AlignVCenter)
{
    auto *item = new QTableWidgetItem(text);
    item->setTextAlignment(alignment);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    return item;
}

} // namespace

CameraReportWindow::CameraReportWindow(Actions actions, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("cameraReport"));
    setWindowTitle(tr("Camera report"));

    m_start = new QPushButton(tr("&Survey"));
    m_start->setObjectName(QStringLiteral("surveyButton"));
    m_start->setToolTip(tr("Streams every format, size and rate the camera offers and measures each"));
    m_seconds = new QDoubleSpinBox;
    m_seconds->setObjectName(QStringLiteral("secondsPerMode"));
    m_seconds->setRange(0.2, 60);
    m_seconds->setDecimals(1);
    m_seconds->setSingleStep(0.5);
    m_seconds->setValue(2);
    m_seconds->setSuffix(tr(" s"));
    m_stop = new QPushButton(tr("S&top"));
    m_stop->setObjectName(QStringLiteral("stopButton"));
    m_stop->setEnabled(false);
    m_progress = new QProgressBar;
    m_progress->setObjectName(QStringLiteral("surveyProgress"));
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    m_progress->setTextVisible(true);
    m_progress->setFormat(tr("No survey yet"));
    m_state = new QLabel;
    m_state->setObjectName(QStringLiteral("surveyState"));
    m_state->setWordWrap(true);
    m_state->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto *top = new QHBoxLayout;
    top->addWidget(m_start);
    auto *secondsLabel = new QLabel(tr("Time per &mode:"));
    secondsLabel->setBuddy(m_seconds);
    top->addWidget(secondsLabel);
    top->addWidget(m_seconds);
    top->addWidget(m_stop);
    top->addWidget(m_progress, 1);

    m_table = new QTableWidget(0, ColumnCount);
    m_table->setObjectName(QStringLiteral("surveyTable"));
    m_table->setHorizontalHeaderLabels({tr("Mode"), tr("fps asked"), tr("measured"), tr("off %"), tr("median ms"),
                                        tr("p95 ms"), tr("p99 ms"), tr("max ms"), tr("lost"), tr("damaged"),
                                        tr("missed"), tr("first frame ms"), tr("bytes/frame")});
    m_table->horizontalHeaderItem(LostCol)->setToolTip(tr("Frames the camera lost: gaps in the driver's sequence numbers"));
    m_table->horizontalHeaderItem(DamagedCol)->setToolTip(tr("Frames that arrived cut short or corrupt"));
    m_table->horizontalHeaderItem(MissedCol)->setToolTip(tr("Frames the driver dropped because this program took them too late"));
    m_table->horizontalHeaderItem(OffCol)->setToolTip(tr("How far the mean interval is from the one asked for"));
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->hide();
    m_table->setWordWrap(false);
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_table->horizontalHeader()->setSectionResizeMode(ModeCol, QHeaderView::Stretch);
    m_table->setRowCount(1);
    m_table->setItem(0, ModeCol, cell(tr("Live stream"), Qt::AlignLeft | Qt::AlignVCenter));
    for (int column = 1; column < ColumnCount; ++column)
        m_table->setItem(0, column, cell({}));
    QFont bold = m_table->font();
    bold.setBold(true);
    m_table->item(0, ModeCol)->setFont(bold);
    connect(m_table, &QTableWidget::itemSelectionChanged, this, &CameraReportWindow::selectionChanged);

    m_intervals = makePlot(QStringLiteral("intervalChart"), tr("Frame"), tr("Interval (ms)"), false);
    m_histogram = makePlot(QStringLiteral("histogramChart"), tr("Interval (ms)"), tr("Frames"), true);
    auto *plots = new QSplitter(Qt::Horizontal);
    plots->addWidget(m_intervals.view);
    plots->addWidget(m_histogram.view);
    plots->setChildrenCollapsible(false);

    m_advice = new QTextBrowser;
    m_advice->setObjectName(QStringLiteral("adviceText"));
    m_advice->setOpenLinks(false);

    auto *split = new QSplitter(Qt::Vertical);
    split->addWidget(m_table);
    split->addWidget(plots);
    split->addWidget(m_advice);
    // The plots get the room; the table scrolls when a camera has many modes, and the advice has
    // room for two findings at a time.
    split->setStretchFactor(0, 2);
    split->setStretchFactor(1, 5);
    split->setStretchFactor(2, 2);
    split->setSizes({170, 400, 210});
    split->setChildrenCollapsible(false);

    m_exportJson = new QPushButton(tr("Export &JSON..."));
    m_exportJson->setObjectName(QStringLiteral("exportJson"));
    m_exportCsv = new QPushButton(tr("Export &CSV..."));
    m_exportCsv->setObjectName(QStringLiteral("exportCsv"));
    m_exportPng = new QPushButton(tr("Plots as &PNG..."));
    m_exportPng->setObjectName(QStringLiteral("exportPng"));
    m_exportSvg = new QPushButton(tr("Plots as S&VG..."));
    m_exportSvg->setObjectName(QStringLiteral("exportSvg"));
    m_exportJson->setEnabled(false);
    m_exportCsv->setEnabled(false);
    m_exportState = new QLabel;
    m_exportState->setObjectName(QStringLiteral("exportState"));
    m_exportState->setTextInteractionFlags(Qt::TextSelectableByMouse);
    connect(m_exportJson, &QPushButton::clicked, this, [this] { askForFile(Export::Json); });
    connect(m_exportCsv, &QPushButton::clicked, this, [this] { askForFile(Export::Csv); });
    connect(m_exportPng, &QPushButton::clicked, this, [this] { askForFile(Export::Png); });
    connect(m_exportSvg, &QPushButton::clicked, this, [this] { askForFile(Export::Svg); });
    auto *bottom = new QHBoxLayout;
    bottom->addWidget(m_exportJson);
    bottom->addWidget(m_exportCsv);
    bottom->addWidget(m_exportPng);
    bottom->addWidget(m_exportSvg);
    bottom->addWidget(m_exportState, 1);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_state);
    layout->addWidget(split, 1);
    layout->addLayout(bottom);

    connect(m_start, &QPushButton::clicked, this, &CameraReportWindow::startClicked);
    connect(m_stop, &QPushButton::clicked, this, [this] {
        m_stop->setEnabled(false);
        m_state->setText(tr("Stopping after the current read..."));
        if (m_actions.stopSurvey)
            m_actions.stopSurvey();
    });

    m_liveTimer = new QTimer(this);
    m_liveTimer->setInterval(kLiveRefreshMs);
    connect(m_liveTimer, &QTimer::timeout, this, &CameraReportWindow::refreshLive);

    showAdvice();
    m_table->selectRow(0);
    resize(1120, 860);
}

CameraReportWindow::~CameraReportWindow() = default;

void CameraReportWindow::setCameraName(const QString &name)
{
    setWindowTitle(name.isEmpty() ? tr("Camera report") : tr("Camera report - %1").arg(name));
}

void CameraReportWindow::startClicked()
{
    if (m_running || !m_actions.startSurvey)
        return;
    QString why;
    if (!m_actions.startSurvey(m_seconds->value(), &why)) {
        m_state->setText(tr("No survey: %1").arg(why));
        return;
    }
}

void CameraReportWindow::setRunning(bool running)
{
    m_running = running;
    m_start->setEnabled(!running);
    m_seconds->setEnabled(!running);
    m_stop->setEnabled(running);
    m_exportJson->setEnabled(!running && m_report.started.isValid());
    m_exportCsv->setEnabled(!running && m_report.started.isValid());
}

void CameraReportWindow::surveyStarted()
{
    m_report = {};
    m_report.secondsPerMode = m_seconds->value();
    rebuildTable();
    showAdvice();
    m_state->setText(tr("Surveying: the preview pauses and comes back when the survey ends."));
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    m_progress->setFormat(tr("Starting..."));
    setRunning(true);
}

void CameraReportWindow::modeStarting(int index, int count, const engine::SurveyMode &mode)
{
    m_progress->setRange(0, std::max(1, count));
    m_progress->setValue(index);
    m_progress->setFormat(tr("mode %1 of %2: %3").arg(index + 1).arg(count).arg(mode.text()));
}

void CameraReportWindow::modeMeasured(const engine::SurveyModeResult &result)
{
    // Follow the newest mode while the live stream (paused now) or the mode before is shown.
    const int selected = selectedMode();
    const bool follow = selected < 0 || selected == int(m_report.modes.size()) - 1;
    m_report.modes.append(result);
    addModeRow(result);
    m_progress->setValue(std::min(m_progress->maximum(), int(m_report.modes.size())));
    if (follow)
        m_table->selectRow(int(m_report.modes.size()));
}

void CameraReportWindow::surveyFinished(const engine::SurveyReport &report, const QString &error)
{
    const int selected = selectedMode();
    m_report = report;
    setRunning(false);
    rebuildTable();
    m_table->selectRow(selected >= 0 && selected < m_report.modes.size() ? selected + 1 : 0);
    showAdvice();
    const int measured = int(m_report.modes.size());
    const int total = std::max(m_progress->maximum(), measured);
    m_progress->setRange(0, std::max(1, total));
    m_progress->setValue(m_report.stopped ? measured : m_progress->maximum());
    m_progress->setFormat(m_report.stopped ? tr("stopped after %1 of %2 modes").arg(measured).arg(total)
                                           : tr("%1 modes measured").arg(measured));
    QString state = m_report.started.isValid()
                        ? tr("Surveyed %1 at %2, %3 s per mode.")
                              .arg(m_report.camera.name, QLocale().toString(m_report.started.toLocalTime(), QLocale::ShortFormat),
                                   QString::number(m_report.secondsPerMode))
                        : QString();
    if (!error.isEmpty())
        state = (state.isEmpty() ? QString() : state + QLatin1Char(' ')) + error;
    m_state->setText(state);
}

void CameraReportWindow::rebuildTable()
{
    m_table->clearSpans();
    m_table->setRowCount(1);
    for (const engine::SurveyModeResult &result : std::as_const(m_report.modes))
        addModeRow(result);
}

void CameraReportWindow::addModeRow(const engine::SurveyModeResult &result)
{
    const int row = m_table->rowCount();
    m_table->insertRow(row);
    fillModeRow(row, result);
}

void CameraReportWindow::fillModeRow(int row, const engine::SurveyModeResult &result)
{
    m_table->setItem(row, ModeCol, cell(result.mode.text(), Qt::AlignLeft | Qt::AlignVCenter));
    m_table->setItem(row, AskedCol, cell(rateText(result.mode.frameRate)));
    if (!result.streamed) {
        // A mode that refused: the driver's own words across the figures it has none of.
        const QString why = result.noBandwidth ? tr("no USB bandwidth: %1").arg(result.error) : result.error;
        QTableWidgetItem *item = cell(why, Qt::AlignLeft | Qt::AlignVCenter);
        item->setForeground(QColor(160, 0, 0));
        item->setToolTip(why);
        m_table->setItem(row, MeasuredCol, item);
        m_table->setSpan(row, MeasuredCol, 1, ColumnCount - MeasuredCol);
        return;
    }
    const engine::IntervalStats &s = result.intervals;
    const bool timed = s.count > 0;
    QTableWidgetItem *measured = cell(number(result.measuredRate, 2));
    if (result.manualExposureRate >= 0)
        measured->setToolTip(tr("%1 fps with the exposure in manual mode").arg(number(result.manualExposureRate, 2)));
    m_table->setItem(row, MeasuredCol, measured);
    QTableWidgetItem *off = cell(result.requestedIntervalMs > 0 && timed ? number(result.offPercent) : QString());
    if (result.requestedIntervalMs > 0 && timed && std::abs(result.offPercent) >= 5)
        off->setForeground(QColor(160, 0, 0));
    m_table->setItem(row, OffCol, off);
    m_table->setItem(row, MedianCol, cell(timed ? number(s.medianMs) : QString()));
    m_table->setItem(row, P95Col, cell(timed ? number(s.p95Ms) : QString()));
    m_table->setItem(row, P99Col, cell(timed ? number(s.p99Ms) : QString()));
    m_table->setItem(row, MaxCol, cell(timed ? number(s.maximumMs) : QString()));
    m_table->setItem(row, LostCol, cell(QString::number(result.lostByCamera)));
    m_table->setItem(row, DamagedCol, cell(QString::number(result.damaged)));
    m_table->setItem(row, MissedCol, cell(QString::number(result.missedByProgram)));
    m_table->setItem(row, FirstFrameCol, cell(result.firstFrameMs >= 0 ? number(result.firstFrameMs) : QString()));
    m_table->setItem(row, BytesCol, cell(bytesText(result.bytesPerFrame)));
    if (!result.error.isEmpty())
        m_table->item(row, ModeCol)->setToolTip(result.error);
}

void CameraReportWindow::showAdvice()
{
    QString html;
    if (m_running) {
        html = tr("<p>The advice follows when every mode has been measured.</p>");
    } else if (!m_report.started.isValid()) {
        html = tr("<p>Press <b>Survey</b> to measure every mode the camera offers. The preview pauses while it runs.</p>");
    } else if (m_report.advice.isEmpty()) {
        html = tr("<p>No advice: the modes measured delivered what was asked for, whole and on time.</p>");
    } else {
        for (const engine::SurveyAdvice &advice : std::as_const(m_report.advice)) {
            const QString where = advice.mode.isEmpty() ? QString() : advice.mode.toHtmlEscaped() + QStringLiteral(": ");
            html += QStringLiteral("<p><b>%1%2</b><br>%3 %4<br>%5 %6</p>")
                        .arg(where, advice.finding.toHtmlEscaped(), tr("Measured:"), advice.measurement.toHtmlEscaped(),
                             tr("Setting:"), advice.setting.toHtmlEscaped());
        }
    }
    if (m_report.stopped)
        html += tr("<p><i>The survey was stopped before every mode was measured.</i></p>");
    m_advice->setHtml(html);
}

int CameraReportWindow::selectedMode() const
{
    const QList<QTableWidgetSelectionRange> ranges = m_table->selectedRanges();
    if (ranges.isEmpty())
        return -1;
    const int row = ranges.constFirst().topRow();
    return row >= 1 && row - 1 < m_report.modes.size() ? row - 1 : -1;
}

void CameraReportWindow::selectionChanged()
{
    const int mode = selectedMode();
    if (mode < 0) {
        refreshLive();
        return;
    }
    const engine::SurveyModeResult &result = m_report.modes.at(mode);
    if (!result.streamed) {
        clearPlots(result.mode.text());
        return;
    }
    plotIntervals(result.mode.text(), result.intervalsMs, result.intervals, result.requestedIntervalMs);
}

void CameraReportWindow::refreshLive()
{
    const engine::FrameFeedPtr feed = m_actions.liveFeed ? m_actions.liveFeed() : nullptr;
    const bool shown = selectedMode() < 0;
    if (!feed) {
        m_table->item(0, ModeCol)->setText(tr("Live stream: no driver connected"));
        for (int column = 1; column < ColumnCount; ++column)
            m_table->item(0, column)->setText({});
        if (shown)
            clearPlots(tr("Live stream"));
        return;
    }
    const QList<double> intervals = feed->recentIntervalsMs();
    const engine::FrameFeed::Counters counters = feed->counters();
    const double requestedMs = counters.nominalRate > 0 ? 1000.0 / counters.nominalRate : 0;
    const engine::IntervalStats stats = engine::intervalStats(intervals, requestedMs);
    const bool timed = stats.count > 0;
    m_table->item(0, ModeCol)->setText(m_running ? tr("Live stream (paused for the survey)") : tr("Live stream"));
    m_table->item(0, AskedCol)->setText(counters.nominalRate > 0 ? rateText(counters.nominalRate) : QString());
    m_table->item(0, MeasuredCol)->setText(counters.measuredRate > 0 ? number(counters.measuredRate, 2) : QString());
    m_table->item(0, OffCol)->setText(timed && requestedMs > 0 ? number((stats.meanMs - requestedMs) / requestedMs * 100.0) : QString());
    m_table->item(0, MedianCol)->setText(timed ? number(stats.medianMs) : QString());
    m_table->item(0, P95Col)->setText(timed ? number(stats.p95Ms) : QString());
    m_table->item(0, P99Col)->setText(timed ? number(stats.p99Ms) : QString());
    m_table->item(0, MaxCol)->setText(timed ? number(stats.maximumMs) : QString());
    m_table->item(0, LostCol)->setText(QString::number(counters.lostByCamera));
    m_table->item(0, DamagedCol)->setText(QString::number(counters.damaged));
    m_table->item(0, MissedCol)->setText(QString::number(counters.missed));
    if (shown)
        plotIntervals(tr("Live stream, last %1 frames").arg(intervals.size()), intervals, stats, requestedMs);
}

void CameraReportWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_liveTimer->start();
    refreshLive();
}

void CameraReportWindow::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_liveTimer->stop();
}

void CameraReportWindow::closeEvent(QCloseEvent *event)
{
    // Whoever closes the window no longer wants the survey: the camera goes back to its preview.
    if (m_running && m_actions.stopSurvey)
        m_actions.stopSurvey();
    event->accept();
}

// --- exports ---------------------------------------------------------------------------------

} // namespace quorvix
