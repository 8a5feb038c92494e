// SPDX-License-Identifier: LGPL-2.1-or-later
// Still latency at 1080p: call -> file closed, for our writer (libjpeg-turbo / BMP) and Qt's
// JPEG writer on the same frame. Prints median and p99 over the given number of runs.
#include "engine/output/stills/stillwriter.h"
#include "engine/source/patternpainter.h"
#include "engine/source/picture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QBuffer>
#include <QImageWriter>
#include <QTemporaryDir>

#include <algorithm>

extern "C" {
#include <libavutil/frame.h>
}
#include <cstdio>
#include <functional>
#include <vector>

using namespace quorvix::engine;

static void measure(const char *name, int runs, const std::function<bool()> &write)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        if (!write()) {
            std::printf("%s: failed\n", name);
            return;
        }
        ms.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    const double p99 = ms[std::min(ms.size() - 1, size_t(ms.size() * 0.99))];
    std::printf("%-28s median %7.2f ms   p99 %7.2f ms\n", name, median, p99);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 50;
    const QString folder = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    QTemporaryDir dir(folder.isEmpty() ? QDir::tempPath() + QStringLiteral("/stillbench-XXXXXX") : folder + QStringLiteral("/stillbench-XXXXXX"));
    // A camera-like frame: smooth gradients plus some noise.
    QImage rgb(1920, 1080, QImage::Format_RGB888);
    quint32 seed = 7;
    for (int y = 0; y < rgb.height(); ++y) {
        uchar *line = rgb.scanLine(y);
        for (int x = 0; x < rgb.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = int(seed >> 28);
            line[3 * x] = uchar((x / 8 + noise) & 255);
            line[3 * x + 1] = uchar((y / 5 + noise) & 255);
            line[3 * x + 2] = uchar(((x + y) / 12) & 255);
        }
    }
    const QImage argb = rgb.convertToFormat(QImage::Format_RGB32);
    const QString path = dir.filePath(QStringLiteral("still"));
    QString error;
    std::printf("1920x1080, %d runs, folder %s\n", runs, qPrintable(dir.path()));
    measure("BMP (ours, RGB888)", runs, [&] { return writeStill(rgb, path, StillBmp, 0, &error); });
    measure("JPEG q85 libjpeg-turbo RGB888", runs, [&] { return writeStill(rgb, path, StillJpeg, 85, &error); });
    measure("JPEG q85 libjpeg-turbo RGB32", runs, [&] { return writeStill(argb, path, StillJpeg, 85, &error); });
    // The newest frame as sources deliver it now, 4:2:0 YUV (the test pattern's): its RGB is made
    // on request, so that is part of a still's latency.
    {
        PatternPainter painter;
        AVFrame *frame = av_frame_alloc();
        if (frame && painter.configure(PatternPainter::Kind::Moving, QSize(1920, 1080), {}, &error)
            && painter.paint(frame, 0, 0, &error)) {
            const PictureRef picture = takePicture(frame);
            measure("JPEG q85 from I420 frame", runs, [&] {
                return writeStill(pictureToImage(picture.get()), path, StillJpeg, 85, &error);
            });
            measure("BMP from I420 frame", runs, [&] {
                return writeStill(pictureToImage(picture.get()), path, StillBmp, 0, &error);
            });
        }
        av_frame_free(&frame);
    }
    measure("JPEG q85 Qt writer RGB888", runs, [&] {
        QImageWriter writer(path, "jpeg");
        writer.setQuality(85);
        return writer.write(rgb);
    });
    measure("JPEG q85 Qt writer RGB32", runs, [&] {
        QImageWriter writer(path, "jpeg");
        writer.setQuality(85);
        return writer.write(argb);
    });
    // Encoding alone (no file, no fsync), to separate codec speed from disk latency.
    QByteArray bytes;
    measure("encode only libjpeg-turbo", runs, [&] { return encodeJpeg(rgb, 85, &bytes, &error); });
    measure("encode only Qt writer", runs, [&] {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(85);
        return writer.write(rgb);
    });
    measure("encode only BMP", runs, [&] { return encodeBmp(rgb, &bytes, &error); });
    return 0;
}
