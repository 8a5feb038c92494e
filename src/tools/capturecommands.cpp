// SPDX-License-Identifier: LGPL-2.1-or-later
#include "capturecommands.h"

#include "cameracommands.h"

#include "engine/output/repair/avirepair.h"
#include "engine/output/movie/recording.h"
#include "engine/output/stills/stillwriter.h"
#include "engine/output/files/writejournal.h"
#include "engine/source/camerasettings.h"
#include "engine/source/capturesession.h"
#include "engine/source/driverlist.h"
#include "engine/source/formatchooser.h"
#include "engine/source/formatrange.h"
#include "engine/source/framesource.h"
#include "engine/util/background.h"
#include "engine/util/endsignals.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace quorvix::engine;

namespace capturetool {

namespace {

constexpr int kFirstFrameTimeoutMs = 10000;

// --- stderr --------------------------------------------------------------------------------------


// --- signals -------------------------------------------------------------------------------------

volatile std::sig_atomic_t g_endRequested = 0; // the signal that asked, 0 before one
// Written by the handler, so that the event loop learns of the signal at once instead of looking
// for it every so often; -1 where no eventfd could be made.
int g_endWakeFd = -1;

void onEndSignal(int signal)
{
    const int savedErrno = errno;
    g_endRequested = signal;
    if (g_endWakeFd >= 0) {
        const eventfd_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(g_endWakeFd, &one, sizeof one);
    }
    errno = savedErrno;
}

QString kindName(DriverKind kind)
{
    switch (kind) {
    case DriverKind::V4l2: return QStringLiteral("v4l2");
    case DriverKind::TestPattern: return QStringLiteral("test-pattern");
    case DriverKind::PipeWire: return QStringLiteral("pipewire");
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

// Picks the offered format for `size` and rate (see chooseCaptureFormat), or says what is offered.
bool chooseFormat(const CaptureSession &session, std::optional<QSize> size, double wantedRate,
                  FormatChoice *choice, QString *error)
{
    const QList<FormatChoice> offered = session.formats();
    const FormatChoice current = session.currentFormat();
    const QSize wantedSize = size ? *size : current.size;
    if (const std::optional<FormatChoice> chosen = chooseCaptureFormat(offered, current, wantedSize, wantedRate)) {
        *choice = *chosen;
        return true;
    }
    QStringList sizes;
    for (const FormatChoice &format : offered) {
        const QString text = sizeText(format.size);
        if (!sizes.contains(text))
            sizes.append(text);
    }
    for (const FormatChoice &format : offered) {
        const QString text = QStringLiteral("%1 %2").arg(format.pixelFormat, describeSizeRange(format.sizeRange));
        if (format.sizeRange.isValid() && !sizes.contains(text))
            sizes.append(text);
    }
    // Where a range refuses the size, it says why (off its step, outside it).
    QString why;
    for (const FormatChoice &format : offered) {
        if (format.sizeRange.isValid() && why.isEmpty()) {
            acceptFormat(offered, FormatChoice(wantedSize, format.pixelFormat, format.fourcc), &why);
            why = QStringLiteral(" (%1)").arg(why);
        }
    }
    *error = size ? QStringLiteral("--size %1: %2 does not offer it%3; it offers %4")
                        .arg(sizeText(wantedSize), session.driver().name, why, sizes.join(QStringLiteral(", ")))
                  : QStringLiteral("%1 offers nothing at its current size %2; it offers %3 (see --size)")
                        .arg(session.driver().name, sizeText(wantedSize), sizes.join(QStringLiteral(", ")));
    return false;
}

// After the listed modes, the ranges they were taken from, one line per pixel format and size
// range, under a header of their own so that a reader of the list above reads on unchanged.
void printRanges(const QList<FormatChoice> &formats)
{
    struct Line
    {
        QString pixelFormat;
        SizeRange sizes;
        RateRange rates;
        bool ratesVary = false;
    };
    QList<Line> lines;
    for (const FormatChoice &f : formats) {
        if (!f.sizeRange.isValid() && !f.rateRange.isValid())
            continue;
        auto same = std::find_if(lines.begin(), lines.end(), [&](const Line &l) {
            return l.pixelFormat == f.pixelFormat && l.sizes == f.sizeRange;
        });
        if (same == lines.end()) {
            lines.append({f.pixelFormat, f.sizeRange, f.rateRange, false});
            continue;
        }
        if (same->rates == f.rateRange)
            continue;
        // V4L2 gives rates per size: a size range's line shows them all.
        same->ratesVary = true;
        if (!same->rates.isValid())
            same->rates = f.rateRange;
        else if (f.rateRange.isValid()) {
            same->rates.lowest = std::min(same->rates.lowest, f.rateRange.lowest);
            same->rates.highest = std::max(same->rates.highest, f.rateRange.highest);
        }
    }
    if (lines.isEmpty())
        return;
    std::printf("\nformat\tsize range\tframe rate range\n");
    for (const Line &l : std::as_const(lines)) {
        const QString sizes = l.sizes.isValid() ? describeSizeRange(l.sizes) : QStringLiteral("-");
        QString rates = l.rates.isValid() ? describeRateRange(l.rates) : QStringLiteral("-");
        if (l.ratesVary)
            rates += QStringLiteral(" (varies with the size)");
        std::printf("%s\t%s\t%s\n", qPrintable(l.pixelFormat), qPrintable(sizes), qPrintable(rates));
    }
}

// Opens the driver with the size and rate asked for; kExitOk, or the exit code after saying why not.
int openSource(CaptureSession &session, const Options &options, double wantedRate, QSize *frameSize)
{
    QString error;
    session.setCheckJpegData(options.checkJpegData);
    const QList<DriverInfo> drivers = listDrivers();
    if (options.driver < 0 || options.driver >= drivers.size()) {
        printError(QStringLiteral("no driver %1 any more (see --list)").arg(options.driver));
        return kExitUsage;
    }
    const DriverInfo &driver = drivers.at(options.driver);
    if (options.cameraSettingsPath.isEmpty()) {
        if (!session.open(driver, &error)) {
            printError(error);
            return kExitFailed;
        }
    } else {
        int refused = kExitOk;
        const std::optional<CameraSettings> settings = settingsFor(driver, options, &refused);
        if (!settings)
            return refused;
        AppliedSettings applied;
        if (!session.open(driver, *settings, &applied, &error)) {
            printError(error);
            return kExitFailed;
        }
        for (const QString &problem : std::as_const(applied.problems))
            printLine(QStringLiteral("camera settings: %1").arg(problem));
    }
    // Without a size or rate to ask for, the driver keeps the format it runs.
    FormatChoice format = session.currentFormat();
    if ((options.size || wantedRate > 0) && !chooseFormat(session, options.size, wantedRate, &format, &error)) {
        printError(error);
        return options.size ? kExitUsage : kExitFailed;
    }
    if (format.isValid() && changesStream(format, session.currentFormat()) && !session.setFormat(format, &error)) {
        printError(QStringLiteral("cannot set %1: %2").arg(sizeText(format.size), error));
        return kExitFailed;
    }
    const QSize size = format.isValid() ? format.size : QSize();
    // The first still or movie frame must be a real one of this size; an interrupt ends the wait.
    if (!session.waitForFrameOfSize(size, kFirstFrameTimeoutMs, endRequested)) {
        if (endRequested())
            printError(QStringLiteral("interrupted before %1 delivered a picture; nothing was written").arg(session.driver().name));
        else
            printError(QStringLiteral("%1 delivered no picture within %2 s%3")
                           .arg(session.driver().name)
                           .arg(kFirstFrameTimeoutMs / 1000)
                           .arg(session.errorString().isEmpty() ? QString() : QStringLiteral(": ") + session.errorString()));
        return kExitFailed;
    }
    *frameSize = session.feed()->latestUndecoded().size;
    return kExitOk;
}

// The movie's progress on stderr. On a terminal one line is rewritten in place a few times a
// second; elsewhere (a log, a pipe) whole lines come about once a second, so a log stays readable.
// Ends with a summary line either way. stdout is left alone: it carries the report scripts parse.
class ProgressLine
{
public:
    ProgressLine(ProgressMode mode, const RecordingSettings &settings)
        : m_path(settings.path), m_limitMs(settings.limitMs)
    {
        m_terminal = isatty(STDERR_FILENO) == 1;
        m_enabled = mode == ProgressMode::Always || (mode == ProgressMode::Auto && m_terminal);
        // A terminal that cannot clear to the end of the line gets the old line padded with blanks.
        const char *term = std::getenv("TERM");
        m_canClear = term && *term && std::strcmp(term, "dumb") != 0;
    }

    bool enabled() const { return m_enabled; }

    void update(qint64 elapsedMs, qint64 written, qint64 dropped)
    {
        if (!m_enabled)
            return;
        const qint64 interval = m_terminal ? kTerminalIntervalMs : kLineIntervalMs;
        if (m_shownMs >= 0 && elapsedMs - m_shownMs < interval)
            return;
        m_shownMs = elapsedMs;
        QString text = QStringLiteral("%1 s").arg(double(elapsedMs) / 1000.0, 5, 'f', 1);
        if (m_limitMs > 0)
            text += QStringLiteral(" / %1 s").arg(double(m_limitMs) / 1000.0, 0, 'f', 1);
        text += QStringLiteral("  %1 frames  %2 dropped  %3 MB").arg(written).arg(dropped).arg(megabytes(), 0, 'f', 1);
        show(QStringLiteral("  ") + text);
    }

    // Ends an in-place line, so that what is printed next starts on a line of its own.
    void breakLine()
    {
        if (m_lineOpen) {
            std::fputc('\n', stderr);
            m_lineOpen = false;
            m_openWidth = 0;
        }
    }

    void summary(const QString &outcome, qint64 elapsedMs, qint64 written, qint64 dropped)
    {
        if (!m_enabled)
            return;
        m_shownMs = elapsedMs;
        show(QStringLiteral("%1: %2 s, %3 frames, %4 dropped, %5 MB in %6")
                 .arg(outcome)
                 .arg(double(elapsedMs) / 1000.0, 0, 'f', 1)
                 .arg(written)
                 .arg(dropped)
                 .arg(megabytes(), 0, 'f', 1)
                 .arg(m_path));
        breakLine();
    }

private:
    static constexpr qint64 kTerminalIntervalMs = 250;
    static constexpr qint64 kLineIntervalMs = 1000;

    double megabytes() const { return double(QFileInfo(m_path).size()) / 1e6; }

    void show(const QString &text)
    {
        const QByteArray bytes = text.toLocal8Bit();
        if (!m_terminal) {
            std::fprintf(stderr, "%s\n", bytes.constData());
            return;
        }
        if (m_canClear) {
            std::fprintf(stderr, "\r%s\033[K", bytes.constData());
        } else {
            const int pad = std::max(0, m_openWidth - int(bytes.size()));
            std::fprintf(stderr, "\r%s%*s", bytes.constData(), pad, "");
        }
        std::fflush(stderr);
        m_lineOpen = true;
        m_openWidth = int(bytes.size());
    }

    QString m_path;
    qint64 m_limitMs = 0;
    bool m_terminal = false;
    bool m_enabled = false;
    bool m_canClear = true;
    bool m_lineOpen = false;
    int m_openWidth = 0;
    qint64 m_shownMs = -1;
};

} // namespace

void printLine(const QString &text)
{
    std::fprintf(stderr, "quorvix-capture: %s\n", qPrintable(text));
    std::fflush(stderr);
}

void printError(const QString &text)
{
    printLine(text);
}

void catchEndSignals()
{
    if (g_endWakeFd < 0)
        g_endWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = onEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : endSignals()) {
        struct sigaction inherited {};
        // A signal ignored when the tool started (SIGHUP under nohup, anything a parent chose to
        // ignore) stays ignored: the work was meant to outlive it. Not SIGINT: a shell ignores it
        // in the background jobs of a script by itself, and `kill -INT` there still means stop.
        if (signal != SIGINT && sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
            continue;
        sigaction(signal, &action, nullptr);
    }
    // A vanished reader of stdout or stderr, and a file-size limit (ulimit -f), are write errors
    // that end the work with its file complete, not a death mid-file.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

bool endRequested()
{
    return g_endRequested != 0;
}

void reportRecoveredWrites()
{
    for (const RecoveryNote &note : recoverInterruptedWrites()) {
        if (!note.message.isEmpty())
            printLine(note.message);
    }
}

int listCommand()
{
    QString pipeWireWhy;
    const QList<DriverInfo> drivers = listDrivers({}, &pipeWireWhy);
    std::printf("index\tname\tversion\tkind\tdevice\tidentity\n");
    for (qsizetype i = 0; i < drivers.size(); ++i) {
        const DriverInfo &driver = drivers.at(i);
        std::printf("%lld\t%s\t%s\t%s\t%s\t%s\n", static_cast<long long>(i), qPrintable(driver.name),
                    qPrintable(driver.version), qPrintable(kindName(driver.kind)),
                    driver.devicePath.isEmpty() ? "-" : qPrintable(driver.devicePath),
                    driver.identity.isEmpty() ? "-" : qPrintable(driver.identity));
    }
    // Only the test pattern: why, where the machine tells (on stderr, so the table stays a table).
    if (drivers.size() == 1) {
        if (const QString why = whyNoCameras({}, pipeWireWhy); !why.isEmpty())
            printLine(QStringLiteral("no camera: %1").arg(why));
    }
    return 0;
}

int formatsCommand(const Options &options)
{
    const QList<DriverInfo> drivers = listDrivers();
    if (options.driver < 0 || options.driver >= drivers.size()) {
        printError(QStringLiteral("no driver %1").arg(options.driver));
        return kExitUsage;
    }
    QString error;
    // Opened, not started: what it offers needs no stream.
    const std::unique_ptr<FrameSource> source = openFrameSource(drivers.at(options.driver), &error);
    if (!source) {
        printError(error);
        return kExitFailed;
    }
    std::printf("format\tsize\tframe rates\n");
    for (const FormatChoice &format : source->formats()) {
        QStringList rates;
        for (double rate : format.frameRates)
            rates << QString::number(rate, 'g', 6);
        std::printf("%s\t%dx%d\t%s\n", qPrintable(format.pixelFormat), format.size.width(), format.size.height(),
                    rates.isEmpty() ? "-" : qPrintable(rates.join(QLatin1Char(' '))));
    }
    printRanges(source->formats());
    return kExitOk;
}

int stillCommand(const Options &options)
{
    CaptureSession session;
    QSize frameSize;
    if (const int opened = openSource(session, options, 0, &frameSize); opened != kExitOk)
        return opened;
    // From here a signal does not stop the still: it is written whole (to a temporary file that
    // takes its name only when complete), then the tool ends.
    // A camera frame damaged inside its data shows only when decoded: the next one is taken then.
    QString error;
    const FrameFeedPtr feed = session.feed();
    const VideoFrame frame = feed ? feed->latestWhole(kWholeFrameWaitMs, &error) : VideoFrame();
    const StillOptions &still = options.still;
    QElapsedTimer timer;
    timer.start();
    const bool ok = !frame.image.isNull() && writeStill(frame.image, still.path, still.format, still.quality, &error);
    const double writeMs = double(timer.nsecsElapsed()) / 1e6;
    session.close();
    if (!ok) {
        printError(error);
        return kExitFailed;
    }
    std::printf("file: %s\n", qPrintable(still.path));
    std::printf("format: %s\n", still.format == StillJpeg ? "jpeg" : "bmp");
    std::printf("size: %s\n", qPrintable(sizeText(frame.size)));
    std::printf("frame: %lld\n", static_cast<long long>(frame.sequence));
    std::printf("write time ms: %.2f\n", writeMs);
    std::printf("output bytes: %lld\n", static_cast<long long>(QFileInfo(still.path).size()));
    return kExitOk;
}

// The movie's report on stdout, a "key: value" line each, in an order scripts rely on.
void printMovieReport(const Recording &recording, const RecordingSettings &settings, QSize frameSize, double measuredRate)
{
    const CpuTime cpu = processCpu();
    const qint64 written = recording.framesWritten();
    const qint64 dropped = recording.framesDropped();
    const double fileSeconds = double(written + dropped) * double(settings.periodUs) / 1e6;
    // The movie may have been saved under another name (the one asked for was taken meanwhile).
    const QString savedPath = recording.savedPath().isEmpty() ? settings.path : recording.savedPath();
    if (!recording.placementNote().isEmpty())
        printLine(recording.placementNote());
    std::printf("file: %s\n", qPrintable(savedPath));
    std::printf("size: %s\n", qPrintable(sizeText(frameSize)));
    std::printf("codec: %s\n", settings.codec == MovieCodec::Mjpeg ? "mjpeg" : "raw");
    std::printf("period us: %lld\n", static_cast<long long>(settings.periodUs));
    std::printf("frames written: %lld\n", static_cast<long long>(written));
    std::printf("frames repeated: %lld\n", static_cast<long long>(recording.framesRepeated()));
    std::printf("frames dropped: %lld\n", static_cast<long long>(dropped));
    // Frames that came faster than the movie's rate and lost their slot to a newer one.
    std::printf("frames left out: %lld\n", static_cast<long long>(recording.framesLeftOut()));
    // Losses before the frames reached this program, told apart from the ones above.
    std::printf("frames lost by camera: %lld\n", static_cast<long long>(recording.framesLostByCamera()));
    std::printf("frames damaged: %lld\n", static_cast<long long>(recording.framesDamaged()));
    std::printf("frames missed by program: %lld\n", static_cast<long long>(recording.framesMissed()));
    std::printf("frames as sent by camera: %lld\n", static_cast<long long>(recording.framesPassedThrough()));
    std::printf("camera fps: %.2f\n", measuredRate);
    if (settings.audio != AudioChoice::None) {
        std::printf("audio sample frames: %lld\n", static_cast<long long>(recording.audioFramesWritten()));
        // Silence put in where the sound input fell behind, so that sound and picture stay together.
        std::printf("audio silence frames: %lld\n", static_cast<long long>(recording.audioSilenceFrames()));
    }
    std::printf("duration s: %.3f\n", fileSeconds);
    std::printf("elapsed s: %.3f\n", double(recording.elapsedMs()) / 1000.0);
    std::printf("cpu user s: %.3f\n", cpu.user);
    std::printf("cpu sys s: %.3f\n", cpu.system);
    std::printf("cpu per frame ms: %.3f\n", written > 0 ? cpu.total() * 1000.0 / double(written) : 0.0);
    std::printf("peak rss kib: %ld\n", peakRssKiB());
    std::printf("output bytes: %lld\n", static_cast<long long>(QFileInfo(savedPath).size()));
}

int movieCommand(QCoreApplication &app, const Options &options)
{
    const RecordingSettings &settings = options.movie.recording;
    CaptureSession session;
    QSize frameSize;
    if (const int opened = openSource(session, options, 1e6 / double(settings.periodUs), &frameSize); opened != kExitOk)
        return opened;

    Recording recording;
    ProgressLine progress(options.movie.progress, settings);
    int exitCode = kExitOk;
    QObject::connect(&recording, &Recording::finished, &app, [&] { app.quit(); });
    QObject::connect(&recording, &Recording::failed, &app, [&](const QString &reason) {
        progress.breakLine();
        printError(reason.isEmpty() ? QStringLiteral("the movie failed") : reason);
        exitCode = kExitFailed;
        app.quit();
    });
    if (progress.enabled())
        QObject::connect(&recording, &Recording::progress, &app, [&](qint64 elapsedMs, qint64 written, qint64 dropped) {
            progress.update(elapsedMs, written, dropped);
        });
    // An interrupt ends the movie early but still completes the file. The handler wakes the
    // event loop through an eventfd; without one, the loop looks for it ten times a second.
    const auto stopWhenAsked = [&] {
        if (endRequested())
            recording.stop();
    };
    QTimer interruptPoll;
    std::unique_ptr<QSocketNotifier> interruptWake;
    if (g_endWakeFd >= 0) {
        interruptWake = std::make_unique<QSocketNotifier>(qintptr(g_endWakeFd), QSocketNotifier::Read);
        QObject::connect(interruptWake.get(), &QSocketNotifier::activated, &app, [&] {
            eventfd_t count = 0;
            [[maybe_unused]] const int read = eventfd_read(g_endWakeFd, &count);
            stopWhenAsked();
        });
    } else {
        QObject::connect(&interruptPoll, &QTimer::timeout, &app, stopWhenAsked);
        interruptPoll.start(100);
    }

    QString error;
    // The camera's frame intervals during the movie, for its report.
    if (session.feed())
        session.feed()->startIntervalLog();
    if (!recording.start(session, settings, &error)) {
        printError(error);
        return kExitFailed;
    }
    app.exec();
    recording.waitForDone();
    // The file is complete now, so the summary gives its final size.
    const QString outcome = exitCode != kExitOk ? QStringLiteral("failed")
                            : endRequested()    ? QStringLiteral("interrupted by %1").arg(signalName(g_endRequested))
                                                : QStringLiteral("done");
    progress.summary(outcome, recording.elapsedMs(), recording.framesWritten(), recording.framesDropped());
    const double measuredRate = session.feed() ? session.feed()->counters().measuredRate : 0.0;
    const IntervalStats intervals = intervalStats(session.feed() ? session.feed()->takeIntervalLog() : QList<double>());
    session.close();

    printMovieReport(recording, settings, frameSize, measuredRate);
    // How evenly the camera delivered while the movie was recorded, by the frames' own times.
    std::printf("camera intervals: %d\n", intervals.count);
    std::printf("camera interval median ms: %.3f\n", intervals.medianMs);
    std::printf("camera interval p95 ms: %.3f\n", intervals.p95Ms);
    std::printf("camera interval p99 ms: %.3f\n", intervals.p99Ms);
    std::printf("camera interval max ms: %.3f\n", intervals.maximumMs);
    if (exitCode == kExitOk && endRequested())
        std::printf("interrupted: yes\n");
    return exitCode;
}

int repairCommand(const Options &options)
{
    const QString writer = liveWriterOf(options.repairPath);
    if (!writer.isEmpty()) {
        printError(QStringLiteral("Cannot repair \"%1\": it is being recorded right now (%2); it was left as it is.")
                       .arg(options.repairPath, writer));
        return kExitFailed;
    }
    const AviRepairReport report = repairAvi(options.repairPath);
    const QString message = !report.message.isEmpty()
                                ? report.message
                                : QStringLiteral("Cannot repair \"%1\".").arg(options.repairPath);
    switch (report.outcome) {
    case AviRepairReport::Outcome::Repaired:
    case AviRepairReport::Outcome::AlreadyWhole:
        std::printf("%s\n", qPrintable(message));
        return kExitOk;
    case AviRepairReport::Outcome::NotRepairable:
    case AviRepairReport::Outcome::Failed:
        break;
    }
    printError(message);
    return kExitFailed;
}

} // namespace capturetool
