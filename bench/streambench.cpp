// SPDX-License-Identifier: LGPL-2.1-or-later
// What receiving a camera's frames costs, with nothing written: opens a driver, streams for the
// given seconds with the preview off or at a given size, and reports frames, the camera's rate by
// its own time stamps, losses and CPU. bench/camera.sh runs it against the fake camera.
//
// Usage: quorvix_streambench DRIVER SECONDS [PREVIEW_WxH|off] [FORMAT WxH]
#include "engine/source/capturesession.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstdio>
#include <sys/resource.h>

using namespace quorvix::engine;

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

QSize parseSize(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('x'));
    return parts.size() == 2 ? QSize(parts[0].toInt(), parts[1].toInt()) : QSize();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DRIVER SECONDS [PREVIEW_WxH|off] [FORMAT WxH]\n", argv[0]);
        return 2;
    }
    const int driver = atoi(argv[1]);
    const double seconds = atof(argv[2]);
    const QSize preview = argc > 3 ? parseSize(QString::fromLocal8Bit(argv[3])) : QSize();
    CaptureSession session;
    QString error;
    if (!session.open(driver, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    if (argc > 5) {
        FormatChoice wanted;
        wanted.pixelFormat = QString::fromLocal8Bit(argv[4]);
        wanted.size = parseSize(QString::fromLocal8Bit(argv[5]));
        for (const FormatChoice &format : session.formats()) {
            if (format.pixelFormat == wanted.pixelFormat && format.size == wanted.size)
                wanted = format;
        }
        if (!session.setFormat(wanted, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
    }
    session.feed()->setPreviewSize(preview);
    // The first second (start-up, buffers, caches) is not counted.
    if (!session.waitForFrame(5000)) {
        std::fprintf(stderr, "no frames: %s\n", qPrintable(session.errorString()));
        return 1;
    }
    QThread::msleep(1000);
    const FrameFeed::Counters before = session.feed()->counters();
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QThread::msleep(static_cast<unsigned long>(seconds * 1000));
    const double cpu = cpuSeconds() - cpuBefore;
    const double elapsed = double(wall.nsecsElapsed()) / 1e9;
    const FrameFeed::Counters after = session.feed()->counters();
    const FormatChoice format = session.currentFormat();
    const quint64 frames = after.delivered - before.delivered;
    std::printf("format: %s %dx%d at %g fps\n", qPrintable(format.pixelFormat), format.size.width(), format.size.height(),
                format.frameRate);
    std::printf("preview: %s\n", preview.isValid() ? qPrintable(QStringLiteral("%1x%2").arg(preview.width()).arg(preview.height())) : "off");
    std::printf("frames: %llu\n", static_cast<unsigned long long>(frames));
    std::printf("camera fps: %.2f\n", after.measuredRate);
    std::printf("lost by camera: %llu\n", static_cast<unsigned long long>(after.lostByCamera - before.lostByCamera));
    std::printf("damaged: %llu\n", static_cast<unsigned long long>(after.damaged - before.damaged));
    std::printf("cpu percent: %.1f\n", 100.0 * cpu / elapsed);
    std::printf("cpu per frame ms: %.3f\n", frames ? cpu * 1000.0 / double(frames) : 0.0);
    session.close();
    return 0;
}
