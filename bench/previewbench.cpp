// SPDX-License-Identifier: LGPL-2.1-or-later
// What showing the preview costs: the capture control on screen, its video area a given size in
// Fit mode, connected to the test pattern at a given size and rate, for a given time. Prints the
// frames the video area painted, the frames the source delivered and the process's CPU time, the
// figures bench/preview.sh sets against ffplay showing the same pictures in a window that size.
//
// Needs a display (bench/preview.sh starts Xvfb); --help lists the options.
#include "quorvixx/QuorvixX.h"
#include "quorvixx/QuorvixXInternal.h"
#include "quorvixx/QuorvixXVideoArea.h"
#include "engine/source/capturesession.h"
#include "engine/source/framefeed.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>

#include <sys/resource.h>

using quorvix::QuorvixX;
using quorvix::QuorvixXVideoArea;
namespace engine = quorvix::engine;

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void pump(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

QSize parseSize(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('x'));
    return parts.size() == 2 ? QSize(parts[0].toInt(), parts[1].toInt()) : QSize();
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Preview cost of the capture control"));
    parser.addHelpOption();
    const QCommandLineOption secondsOption(QStringLiteral("seconds"), QStringLiteral("How long the preview runs (default 20)."),
                                           QStringLiteral("s"), QStringLiteral("20"));
    const QCommandLineOption areaOption(QStringLiteral("area"), QStringLiteral("Size of the video area (default 273x251)."),
                                        QStringLiteral("WxH"), QStringLiteral("273x251"));
    const QCommandLineOption sizeOption(QStringLiteral("size"), QStringLiteral("Source size (default 1920x1080)."),
                                        QStringLiteral("WxH"), QStringLiteral("1920x1080"));
    const QCommandLineOption rateOption(QStringLiteral("rate"), QStringLiteral("Source rate in fps (default 30)."),
                                        QStringLiteral("fps"), QStringLiteral("30"));
    parser.addOptions({secondsOption, areaOption, sizeOption, rateOption});
    parser.process(app);
    const double seconds = parser.value(secondsOption).toDouble();
    const QSize area = parseSize(parser.value(areaOption));
    const QSize size = parseSize(parser.value(sizeOption));
    const double rate = parser.value(rateOption).toDouble();
    if (seconds <= 0 || area.isEmpty() || size.isEmpty() || rate <= 0) {
        std::fprintf(stderr, "previewbench: bad option\n");
        return 2;
    }

    QElapsedTimer wall;
    wall.start();

    QuorvixX control;
    control.setToolbarVisible(false);
    control.setBorderStyle(0);
    control.setWindowTitle(QStringLiteral("quorvix_previewbench"));
    auto *videoArea = control.findChild<QWidget *>(QStringLiteral("videoArea"));
    if (!videoArea) {
        std::fprintf(stderr, "previewbench: the control has no video area\n");
        return 1;
    }
    auto *painted = static_cast<QuorvixXVideoArea *>(videoArea);
    control.resize(area);
    control.show();
    // Whatever the window manager or the control keeps around the video area, the area itself
    // gets the size asked for.
    pump(50);
    if (videoArea->size() != area) {
        control.resize(control.size() + area - videoArea->size());
        pump(50);
    }
    if (!control.Connect(0)) {
        std::fprintf(stderr, "previewbench: cannot connect driver 0: %s\n", qPrintable(control.LastError()));
        return 1;
    }
    control.setScaling(QuorvixX::Scaling::Fit);
    control.setDisplayMode(2);
    engine::CaptureSession *session = sessionOf(control);
    QString error;
    if (!session->setFormat(engine::FormatChoice{size, session->currentFormat().pixelFormat, 0, {}, rate}, &error)
        || session->currentFormat().size != size) {
        std::fprintf(stderr, "previewbench: cannot select %dx%d at %g fps: %s\n", size.width(), size.height(), rate,
                     qPrintable(error));
        return 1;
    }
    if (!session->waitForFrame(5000)) {
        std::fprintf(stderr, "previewbench: no frame from driver 0\n");
        return 1;
    }

    // The measured stretch starts once frames flow at the chosen size, so start-up is left out of
    // the window figures (the whole process's CPU is printed as well).
    const engine::FrameFeedPtr feed = session->feed();
    const quint64 paintedBefore = painted->framesPainted();
    const quint64 deliveredBefore = feed->framesDelivered();
    const double cpuBefore = cpuSeconds();
    QElapsedTimer window;
    window.start();
    pump(int(seconds * 1000));
    const double windowSeconds = window.nsecsElapsed() / 1e9;
    const quint64 paintedFrames = painted->framesPainted() - paintedBefore;
    const quint64 deliveredFrames = feed->framesDelivered() - deliveredBefore;
    const double windowCpu = cpuSeconds() - cpuBefore;

    std::printf("video area: %dx%d\n", videoArea->width(), videoArea->height());
    std::printf("source: %dx%d at %g fps\n", size.width(), size.height(), rate);
    std::printf("seconds: %.3f\n", windowSeconds);
    std::printf("frames painted: %llu\n", static_cast<unsigned long long>(paintedFrames));
    std::printf("frames delivered: %llu\n", static_cast<unsigned long long>(deliveredFrames));
    std::printf("cpu s: %.3f\n", windowCpu);
    std::printf("cpu per painted frame ms: %.3f\n", paintedFrames ? windowCpu * 1000 / paintedFrames : 0.0);
    std::printf("process frames painted: %llu\n", static_cast<unsigned long long>(painted->framesPainted()));
    std::printf("process frames delivered: %llu\n", static_cast<unsigned long long>(feed->framesDelivered()));
    std::printf("process cpu s: %.3f\n", cpuSeconds());
    std::printf("process seconds: %.3f\n", wall.nsecsElapsed() / 1e9);
    std::fflush(stdout);
    control.Disconnect();
    return 0;
}
