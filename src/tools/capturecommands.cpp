#include "capturecommands.h"

#include "engine/output/recording.h"
#include "engine/output/stillwriter.h"
#include "engine/source/capturesession.h"
#include "engine/source/driverlist.h"
#include "engine/util/background.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include <sys/resource.h>

using namespace quorvix::engine;

namespace capturetool {

namespace {

constexpr int kFirstFrameTimeoutMs = 10000;

void printErr(const QString &text)
{
    std::fprintf(stderr, "quorvix-capture: %s\n", qPrintable(text));
}

QString kindName(DriverKind kind)
{
    switch (kind) {
    case DriverKind::V4l2: return QStringLiteral("v4l2");
    case DriverKind::TestPattern: return QStringLiteral("test-pattern");
    }
    return QStringLiteral("unknown");
}

// Seconds of CPU (user + system) used by the whole process, all threads included.
struct CpuTime
{
    double user = 0;
    double system = 0;
    double total() const { return user + system; }
};

CpuTime processCpu()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6,
            double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6};
}

long peakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

QString sizeText(QSize size)
{
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

// Picks the offered format for `size` (keeping the current pixel format when it offers that size)
// and the lowest rate that still delivers a new picture for every movie frame; 0 = the highest.
bool chooseFormat(const CaptureSession &session, std::optional<QSize> size, double wantedRate,
                  FormatChoice *choice, QString *error)
{
    const QList<FormatChoice> offered = session.formats();
    const FormatChoice current = session.currentFormat();
    const QSize wantedSize = size ? *size : current.size;
    const FormatChoice *match = nullptr;
    for (const FormatChoice &format : offered) {
        if (format.size != wantedSize)
            continue;
        if (!match || (format.pixelFormat == current.pixelFormat && match->pixelFormat != current.pixelFormat))
            match = &format;
    }
    if (!match) {
        if (!size && offered.isEmpty()) {
            *choice = current; // the driver lists nothing; keep what it runs
            return true;
        }
        QStringList sizes;
        for (const FormatChoice &format : offered) {
            const QString text = sizeText(format.size);
            if (!sizes.contains(text))
                sizes.append(text);
        }
        *error = QStringLiteral("%1 offers no %2 size (offered: %3)")
                     .arg(session.driver().name, sizeText(wantedSize), sizes.join(QStringLiteral(", ")));
        return false;
    }
    *choice = *match;
    choice->frameRate = 0;
    if (wantedRate > 0) {
        QList<double> rates = match->frameRates;
        std::sort(rates.begin(), rates.end());
        for (double rate : std::as_const(rates)) {
            if (rate + 1e-3 >= wantedRate) {
                choice->frameRate = rate;
                break;
            }
        }
    }
    return true;
}

// Waits until a frame of `size` has arrived, so that the first still or movie frame is a real one.
bool waitForFrameOfSize(CaptureSession &session, QSize size, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const VideoFrame frame = session.latestFrame();
        if (!frame.isNull() && (!size.isValid() || frame.image.size() == size))
            return true;
        const int left = int(deadline.remainingTime());
        if (left <= 0 || !session.isStreaming())
            return false;
        session.waitForFrameAfter(frame.sequence, left);
    }
}

bool openSource(CaptureSession &session, const Options &options, double wantedRate, QSize *frameSize)
{
    QString error;
    if (!session.open(options.driver, &error)) {
        printErr(error);
        return false;
    }
    // Without a size or rate to ask for, the driver keeps the format it runs.
    FormatChoice format = session.currentFormat();
    if ((options.size || wantedRate > 0) && !chooseFormat(session, options.size, wantedRate, &format, &error)) {
        printErr(error);
        return false;
    }
    if (format.isValid() && format != session.currentFormat() && !session.setFormat(format, &error)) {
        printErr(QStringLiteral("cannot set %1: %2").arg(sizeText(format.size), error));
        return false;
    }
    const QSize size = format.isValid() ? format.size : QSize();
    if (!waitForFrameOfSize(session, size, kFirstFrameTimeoutMs)) {
        printErr(QStringLiteral("%1 delivered no picture within %2 s%3")
                     .arg(session.driver().name)
                     .arg(kFirstFrameTimeoutMs / 1000)
                     .arg(session.errorString().isEmpty() ? QString() : QStringLiteral(": ") + session.errorString()));
        return false;
    }
    *frameSize = session.latestFrame().image.size();
    return true;
}

} // namespace

int listCommand()
{
    const QList<DriverInfo> drivers = listDrivers();
    std::printf("index\tname\tversion\tkind\tdevice\n");
    for (qsizetype i = 0; i < drivers.size(); ++i) {
        const DriverInfo &driver = drivers.at(i);
        std::printf("%lld\t%s\t%s\t%s\t%s\n", static_cast<long long>(i), qPrintable(driver.name),
                    qPrintable(driver.version), qPrintable(kindName(driver.kind)),
                    driver.devicePath.isEmpty() ? "-" : qPrintable(driver.devicePath));
    }
    return 0;
}

int stillCommand(const Options &options)
{
    CaptureSession session;
    QSize frameSize;
    if (!openSource(session, options, 0, &frameSize))
        return kExitFailed;
    const VideoFrame frame = session.latestFrame();
    const StillOptions &still = options.still;
    QElapsedTimer timer;
    timer.start();
    QString error;
    const bool ok = writeStill(frame.image, still.path, still.format, still.quality, &error);
    const double writeMs = double(timer.nsecsElapsed()) / 1e6;
    session.close();
    if (!ok) {
        printErr(error);
        return kExitFailed;
    }
    std::printf("file: %s\n", qPrintable(still.path));
    std::printf("format: %s\n", still.format == StillJpeg ? "jpeg" : "bmp");
    std::printf("size: %s\n", qPrintable(sizeText(frame.image.size())));
    std::printf("frame: %lld\n", static_cast<long long>(frame.sequence));
    std::printf("write time ms: %.2f\n", writeMs);
    std::printf("output bytes: %lld\n", static_cast<long long>(QFileInfo(still.path).size()));
    return kExitOk;
}

int movieCommand(QCoreApplication &app, const Options &options, const volatile std::sig_atomic_t &interrupted)
{
    const RecordingSettings &settings = options.movie.recording;
    CaptureSession session;
    QSize frameSize;
    if (!openSource(session, options, 1e6 / double(settings.periodUs), &frameSize))
        return kExitFailed;

    Recording recording;
    int exitCode = kExitOk;
    QObject::connect(&recording, &Recording::finished, &app, [&] { app.quit(); });
    QObject::connect(&recording, &Recording::failed, &app, [&](const QString &reason) {
        printErr(reason.isEmpty() ? QStringLiteral("the movie failed") : reason);
        exitCode = kExitFailed;
        app.quit();
    });
    if (options.movie.progress) {
        QObject::connect(&recording, &Recording::progress, &app, [](qint64 elapsedMs, qint64 frames, qint64) {
            std::fprintf(stderr, "\r%7.1f s  %lld frames", double(elapsedMs) / 1000.0, static_cast<long long>(frames));
        });
    }
    // An interrupt ends the movie early but still completes the file.
    QTimer interruptPoll;
    QObject::connect(&interruptPoll, &QTimer::timeout, &app, [&] {
        if (interrupted)
            recording.stop();
    });
    interruptPoll.start(100);

    QString error;
    if (!recording.start(session, settings, &error)) {
        printErr(error);
        return kExitFailed;
    }
    app.exec();
    recording.waitForDone();
    if (options.movie.progress)
        std::fprintf(stderr, "\n");
    session.close();

    const CpuTime cpu = processCpu();
    const qint64 written = recording.framesWritten();
    const qint64 dropped = recording.framesDropped();
    const double fileSeconds = double(written + dropped) * double(settings.periodUs) / 1e6;
    std::printf("file: %s\n", qPrintable(settings.path));
    std::printf("size: %s\n", qPrintable(sizeText(frameSize)));
    std::printf("codec: %s\n", settings.codec == MovieCodec::Mjpeg ? "mjpeg" : "raw");
    std::printf("period us: %lld\n", static_cast<long long>(settings.periodUs));
    std::printf("frames written: %lld\n", static_cast<long long>(written));
    std::printf("frames repeated: %lld\n", static_cast<long long>(recording.framesRepeated()));
    std::printf("frames dropped: %lld\n", static_cast<long long>(dropped));
    if (settings.audio != AudioChoice::None)
        std::printf("audio sample frames: %lld\n", static_cast<long long>(recording.audioFramesWritten()));
    std::printf("duration s: %.3f\n", fileSeconds);
    std::printf("elapsed s: %.3f\n", double(recording.elapsedMs()) / 1000.0);
    std::printf("cpu user s: %.3f\n", cpu.user);
    std::printf("cpu sys s: %.3f\n", cpu.system);
    std::printf("cpu per frame ms: %.3f\n", written > 0 ? cpu.total() * 1000.0 / double(written) : 0.0);
    std::printf("peak rss kib: %ld\n", peakRssKiB());
    std::printf("output bytes: %lld\n", static_cast<long long>(QFileInfo(settings.path).size()));
    if (exitCode == kExitOk && interrupted)
        std::printf("interrupted: yes\n");
    return exitCode;
}

} // namespace capturetool
