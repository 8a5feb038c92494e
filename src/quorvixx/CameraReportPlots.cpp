// SPDX-License-Identifier: LGPL-2.1-or-later
// The camera report's plots (frame intervals over time and their histogram, Qt Charts) and its
// exports (JSON and CSV of the survey, PNG and SVG of the plots), apart from its table and survey.
#include "CameraReportWindow.h"

#include "engine/output/files/atomicfile.h"
#include "engine/util/background.h"

#include <QAreaSeries>
#include <QBuffer>
#include <QChart>
#include <QChartView>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineSeries>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSvgGenerator>
#include <QValueAxis>

#include <algorithm>
#include <cmath>

namespace quorvix {

namespace {

// Both plots side by side, the size they are shown at.
QSize sideBySide(const QWidget *left, const QWidget *right)
{
    return QSize(left->width() + right->width(), std::max(left->height(), right->height()));
}

} // namespace

CameraReportWindow::Plot CameraReportWindow::makePlot(const QString &name, const QString &xTitle, const QString &yTitle,
                                                      bool area)
{
    Plot plot;
    plot.chart = new QChart;
    plot.chart->setObjectName(name + QStringLiteral("Chart"));
    plot.chart->setMargins(QMargins(4, 4, 4, 4));
    plot.chart->legend()->setAlignment(Qt::AlignBottom);
    plot.data = new QLineSeries;
    plot.data->setObjectName(area ? QStringLiteral("histogramSeries") : QStringLiteral("intervalSeries"));
    plot.data->setName(area ? tr("Frames per bin") : tr("Interval"));
    plot.requested = new QLineSeries;
    plot.requested->setObjectName(area ? QStringLiteral("histogramRequestedSeries") : QStringLiteral("requestedSeries"));
    plot.requested->setName(tr("Asked for"));
    QPen dashed(QColor(200, 40, 40));
    dashed.setWidthF(1.5);
    dashed.setStyle(Qt::DashLine);
    plot.requested->setPen(dashed);
    QAbstractSeries *shown = plot.data;
    if (area) {
        // A step outline filled below: a bin's count over its whole width, readable at any
        // number of bins, where bars with a category each would crowd their labels.
        auto *filled = new QAreaSeries(plot.data);
        // An area series draws its line series without owning it; the chart owns only what was
        // added to it.
        plot.data->setParent(filled);
        filled->setObjectName(QStringLiteral("histogramArea"));
        filled->setName(plot.data->name());
        filled->setColor(QColor(60, 120, 200, 150));
        filled->setBorderColor(QColor(30, 70, 150));
        shown = filled;
    } else {
        QPen line(QColor(30, 90, 170));
        line.setWidthF(1.2);
        plot.data->setPen(line);
    }
    plot.chart->addSeries(shown);
    plot.chart->addSeries(plot.requested);
    plot.x = new QValueAxis;
    plot.x->setTitleText(xTitle);
    plot.x->setLabelFormat(area ? QStringLiteral("%.1f") : QStringLiteral("%d"));
    plot.y = new QValueAxis;
    plot.y->setTitleText(yTitle);
    plot.y->setLabelFormat(area ? QStringLiteral("%d") : QStringLiteral("%.1f"));
    plot.chart->addAxis(plot.x, Qt::AlignBottom);
    plot.chart->addAxis(plot.y, Qt::AlignLeft);
    for (QAbstractSeries *series : {shown, static_cast<QAbstractSeries *>(plot.requested)}) {
        series->attachAxis(plot.x);
        series->attachAxis(plot.y);
    }
    plot.view = new QChartView(plot.chart);
    plot.view->setObjectName(name);
    plot.view->setRenderHint(QPainter::Antialiasing);
    plot.view->setMinimumSize(320, 240);
    return plot;
}

void CameraReportWindow::clearPlots(const QString &what)
{
    for (Plot *plot : {&m_intervals, &m_histogram}) {
        plot->data->clear();
        plot->requested->clear();
    }
    m_intervals.chart->setTitle(tr("Frame intervals: %1 (none)").arg(what));
    m_histogram.chart->setTitle(tr("Histogram of the intervals"));
}

void CameraReportWindow::plotIntervals(const QString &what, const QList<double> &intervalsMs,
                                       const engine::IntervalStats &stats, double requestedMs)
{
    if (intervalsMs.isEmpty()) {
        clearPlots(what);
        return;
    }
    // Each plot's data replaced in one go: one redraw however many points.
    QList<QPointF> points;
    points.reserve(intervalsMs.size());
    for (qsizetype i = 0; i < intervalsMs.size(); ++i)
        points.append(QPointF(double(i + 1), intervalsMs.at(i)));
    m_intervals.data->replace(points);
    const double last = std::max(2.0, double(intervalsMs.size()));
    const double top = std::max(stats.maximumMs, requestedMs) * 1.1;
    if (requestedMs > 0)
        m_intervals.requested->replace({QPointF(1, requestedMs), QPointF(last, requestedMs)});
    else
        m_intervals.requested->clear();
    m_intervals.x->setRange(1, last);
    m_intervals.x->applyNiceNumbers();
    m_intervals.y->setRange(0, std::max(1.0, top));
    m_intervals.y->applyNiceNumbers();
    m_intervals.chart->setTitle(tr("Frame intervals: %1").arg(what));

    // The histogram as a step outline: up at each bin's start, across at its count, down at the end.
    QList<QPointF> steps;
    steps.reserve(2 * stats.histogram.size() + 2);
    int highest = 0;
    const double bin = stats.binMs > 0 ? stats.binMs : 1;
    steps.append(QPointF(stats.histogramStartMs, 0));
    for (qsizetype i = 0; i < stats.histogram.size(); ++i) {
        const double from = stats.histogramStartMs + double(i) * bin;
        steps.append(QPointF(from, stats.histogram.at(i)));
        steps.append(QPointF(from + bin, stats.histogram.at(i)));
        highest = std::max(highest, stats.histogram.at(i));
    }
    steps.append(QPointF(stats.histogramStartMs + double(stats.histogram.size()) * bin, 0));
    m_histogram.data->replace(steps);
    double from = stats.histogramStartMs - bin;
    double to = stats.histogramStartMs + double(stats.histogram.size() + 1) * bin;
    if (requestedMs > 0) {
        from = std::min(from, requestedMs - bin);
        to = std::max(to, requestedMs + bin);
        m_histogram.requested->replace({QPointF(requestedMs, 0), QPointF(requestedMs, highest * 1.1 + 1)});
    } else {
        m_histogram.requested->clear();
    }
    m_histogram.x->setRange(std::max(0.0, from), to);
    m_histogram.x->applyNiceNumbers();
    m_histogram.y->setRange(0, std::max(1.0, highest * 1.1 + 1));
    m_histogram.y->applyNiceNumbers();
    m_histogram.chart->setTitle(tr("Histogram, bins of %1 ms").arg(QString::number(bin, 'g', 3)));
}

void CameraReportWindow::askForFile(Export kind)
{
    static const struct
    {
        const char *suffix;
        const char *filter;
        const char *title;
    } kinds[] = {
        {"json", QT_TR_NOOP("JSON (*.json)"), QT_TR_NOOP("Export the survey as JSON")},
        {"csv", QT_TR_NOOP("CSV (*.csv)"), QT_TR_NOOP("Export the survey's table as CSV")},
        {"png", QT_TR_NOOP("PNG image (*.png)"), QT_TR_NOOP("Save the plots as PNG")},
        {"svg", QT_TR_NOOP("SVG drawing (*.svg)"), QT_TR_NOOP("Save the plots as SVG")},
    };
    const auto &k = kinds[int(kind)];
    const QString suffix = QLatin1String(k.suffix);
    const QString base = kind == Export::Json || kind == Export::Csv ? QStringLiteral("camera-survey") : QStringLiteral("camera-intervals");
    const QString folder = m_exportFolder.isEmpty() ? QDir::homePath() : m_exportFolder;
    // Qt's own dialog, so that a test can fill it in; opened without a nested event loop.
    auto *dialog = new QFileDialog(this, tr(k.title), folder, tr(k.filter));
    dialog->setObjectName(QStringLiteral("exportFileDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setDefaultSuffix(suffix);
    dialog->selectFile(QStringLiteral("%1.%2").arg(base, suffix));
    connect(dialog, &QFileDialog::fileSelected, this, [this, kind](const QString &path) {
        if (!path.isEmpty())
            exportTo(kind, path);
    });
    dialog->open();
}

QImage CameraReportWindow::plotsImage() const
{
    const QPixmap left = m_intervals.view->grab();
    const QPixmap right = m_histogram.view->grab();
    QImage image(QSize(left.width() + right.width(), std::max(left.height(), right.height())), QImage::Format_RGB32);
    image.setDevicePixelRatio(left.devicePixelRatio());
    image.fill(Qt::white);
    QPainter p(&image);
    p.drawPixmap(0, 0, left);
    p.drawPixmap(int(left.width() / left.devicePixelRatio()), 0, right);
    return image;
}

QByteArray CameraReportWindow::plotsSvg() const
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    const QSize size = sideBySide(m_intervals.view, m_histogram.view);
    QSvgGenerator svg;
    svg.setOutputDevice(&buffer);
    svg.setSize(size);
    svg.setViewBox(QRect(QPoint(), size));
    svg.setTitle(windowTitle());
    svg.setDescription(m_intervals.chart->title());
    QPainter p(&svg);
    // The scenes drawn as shapes and text, not as pictures of the screen.
    m_intervals.view->render(&p, QRectF(QPointF(0, 0), m_intervals.view->size()));
    m_histogram.view->render(&p, QRectF(QPointF(m_intervals.view->width(), 0), m_histogram.view->size()));
    p.end();
    return buffer.data();
}

void CameraReportWindow::exportTo(Export kind, const QString &path)
{
    m_exportFolder = QFileInfo(path).absolutePath();
    m_exportState->setText(tr("Writing %1...").arg(QDir::toNativeSeparators(path)));
    // The pictures are taken here, where the plots are; turning them into bytes and writing the
    // file (fsync'ed, which a slow disk or a network folder makes take seconds) happen on a worker.
    std::function<QByteArray()> bytes;
    switch (kind) {
    case Export::Json:
        bytes = [report = m_report] { return engine::surveyToJson(report); };
        break;
    case Export::Csv:
        bytes = [report = m_report] { return engine::surveyToCsv(report); };
        break;
    case Export::Png:
        bytes = [image = plotsImage()] {
            QBuffer buffer;
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
            return buffer.data();
        };
        break;
    case Export::Svg:
        bytes = [svg = plotsSvg()] { return svg; };
        break;
    }
    const QPointer<CameraReportWindow> window(this);
    engine::runInBackground("report-export", [window, path, bytes = std::move(bytes)] {
        const QByteArray data = bytes();
        QString error;
        const bool ok = !data.isEmpty() && engine::writeFileAtomically(path, data.constData(), data.size(), &error);
        if (data.isEmpty())
            error = QStringLiteral("nothing to write");
        if (!QCoreApplication::instance())
            return;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [window, path, ok, error] {
            if (window)
                window->exportDone(path, ok, error);
        }, Qt::QueuedConnection);
    });
}

void CameraReportWindow::exportDone(const QString &path, bool ok, const QString &error)
{
    m_exportState->setText(ok ? tr("Saved %1").arg(QDir::toNativeSeparators(path))
                              : tr("Cannot save %1: %2").arg(QDir::toNativeSeparators(path), error));
}

} // namespace quorvix
