// quorvix-capture: lists the capture drivers and writes stills and movies from the command line,
// using the same engine as the program, without a display.
#include "engine/output/audiosource.h"
#include "engine/output/moviecapture.h"
#include "engine/output/moviewriter.h"
#include "engine/output/stillwriter.h"
#include "engine/source/capturesession.h"
#include "engine/source/driverlist.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <optional>

#include <sys/resource.h>

using namespace quorvix::engine;

namespace {

// Exit codes: 0 success, 1 the capture failed, 2 the command line is wrong.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kFirstFrameTimeoutMs = 10000;

volatile std::sig_atomic_t g_interrupted = 0;

void onInterrupt(int)
{
    g_interrupted = 1;
}

void printErr(const QString &text)
{
    std::fprintf(stderr, "quorvix-capture: %s\n", qPrintable(text));
}

int usageError(const QString &text)
{
    printErr(text);
    std::fprintf(stderr, "Try 'quorvix-capture --help'.\n");
    return kExitUsage;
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

std::optional<int> parseInt(const QString &text, int minimum, int maximum)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < minimum || value > maximum)
        return std::nullopt;
    return value;
}

std::optional<QSize> parseSize(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d{1,5})[xX](\\d{1,5})$"));
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QSize size(match.captured(1).toInt(), match.captured(2).toInt());
    if (size.isEmpty())
        return std::nullopt;
    return size;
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

struct Options
{
    int driver = 0;
    std::optional<QSize> size;
};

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

int stillCommand(const Options &options, const QString &path, int format, int quality)
{
    CaptureSession session;
    QSize frameSize;
    if (!openSource(session, options, 0, &frameSize))
        return kExitFailed;
    const VideoFrame frame = session.latestFrame();
    QElapsedTimer timer;
    timer.start();
    QString error;
    const bool ok = writeStill(frame.image, path, format, quality, &error);
    const double writeMs = double(timer.nsecsElapsed()) / 1e6;
    session.close();
    if (!ok) {
        printErr(error);
        return kExitFailed;
    }
    std::printf("file: %s\n", qPrintable(path));
    std::printf("format: %s\n", format == StillJpeg ? "jpeg" : "bmp");
    std::printf("size: %s\n", qPrintable(sizeText(frame.image.size())));
    std::printf("frame: %lld\n", static_cast<long long>(frame.sequence));
    std::printf("write time ms: %.2f\n", writeMs);
    std::printf("output bytes: %lld\n", static_cast<long long>(QFileInfo(path).size()));
    return 0;
}

struct MovieOptions
{
    QString path;
    qint64 periodUs = 66667;
    double seconds = 5;
    MovieCodec codec = MovieCodec::Mjpeg;
    int quality = 75;
    bool audio = false;
    bool deviceAudio = false;
    int audioRate = 44100;
    int audioChannels = 2;
    bool progress = false;
};

int movieCommand(QCoreApplication &app, const Options &options, const MovieOptions &movie)
{
    CaptureSession session;
    QSize frameSize;
    if (!openSource(session, options, 1e6 / double(movie.periodUs), &frameSize))
        return kExitFailed;

    MovieParams params;
    params.path = movie.path;
    params.codec = movie.codec;
    params.width = frameSize.width();
    params.height = frameSize.height();
    params.periodUs = movie.periodUs;
    params.quality = movie.quality;
    std::unique_ptr<AudioSource> audio;
    if (movie.audio) {
        params.audioSampleRate = movie.audioRate;
        params.audioChannels = movie.audioChannels;
        if (movie.deviceAudio)
            audio = std::make_unique<DeviceAudioSource>();
        else
            audio = std::make_unique<ToneGenerator>();
    }

    MovieCapture capture;
    const FrameProvider provider = [&session] {
        const VideoFrame frame = session.latestFrame();
        return CaptureFrame{frame.image, frame.sequence};
    };
    int exitCode = 0;
    QObject::connect(&capture, &MovieCapture::finished, &app, [&](bool ok, const QString &error) {
        if (!ok) {
            printErr(error.isEmpty() ? QStringLiteral("the movie failed") : error);
            exitCode = kExitFailed;
        }
        app.quit();
    });
    QObject::connect(&session, &CaptureSession::signalLost, &app, [&](const QString &reason) {
        printErr(QStringLiteral("signal lost: %1").arg(reason));
        exitCode = kExitFailed;
        capture.abort();
    });
    if (movie.progress) {
        QObject::connect(&capture, &MovieCapture::progress, &app, [](qint64 elapsedMs, qint64 frames) {
            std::fprintf(stderr, "\r%7.1f s  %lld frames", double(elapsedMs) / 1000.0, static_cast<long long>(frames));
        });
    }
    // Ctrl+C ends the movie early but still closes the file properly.
    QTimer interruptPoll;
    QObject::connect(&interruptPoll, &QTimer::timeout, &app, [&] {
        if (g_interrupted)
            capture.abort();
    });
    interruptPoll.start(100);

    const qint64 durationMs = qint64(std::llround(movie.seconds * 1000.0));
    QString error;
    if (!capture.start(params, durationMs, provider, std::move(audio), &error)) {
        printErr(error);
        return kExitFailed;
    }
    app.exec();
    capture.wait(-1);
    if (movie.progress)
        std::fprintf(stderr, "\n");
    session.close();

    const CpuTime cpu = processCpu();
    const qint64 written = capture.framesWritten();
    const qint64 dropped = capture.framesDropped();
    const double fileSeconds = double(written + dropped) * double(movie.periodUs) / 1e6;
    std::printf("file: %s\n", qPrintable(movie.path));
    std::printf("size: %s\n", qPrintable(sizeText(frameSize)));
    std::printf("codec: %s\n", movie.codec == MovieCodec::Mjpeg ? "mjpeg" : "raw");
    std::printf("period us: %lld\n", static_cast<long long>(movie.periodUs));
    std::printf("frames written: %lld\n", static_cast<long long>(written));
    std::printf("frames repeated: %lld\n", static_cast<long long>(capture.framesRepeated()));
    std::printf("frames dropped: %lld\n", static_cast<long long>(dropped));
    if (movie.audio)
        std::printf("audio sample frames: %lld\n", static_cast<long long>(capture.audioFramesWritten()));
    std::printf("duration s: %.3f\n", fileSeconds);
    std::printf("elapsed s: %.3f\n", double(capture.elapsedMs()) / 1000.0);
    std::printf("cpu user s: %.3f\n", cpu.user);
    std::printf("cpu sys s: %.3f\n", cpu.system);
    std::printf("cpu per frame ms: %.3f\n", written > 0 ? cpu.total() * 1000.0 / double(written) : 0.0);
    std::printf("peak rss kib: %ld\n", peakRssKiB());
    std::printf("output bytes: %lld\n", static_cast<long long>(QFileInfo(movie.path).size()));
    if (exitCode == 0 && g_interrupted)
        std::printf("interrupted: yes\n");
    return exitCode;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvix-capture"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kProgramVersion));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Lists capture drivers and writes stills (BMP/JPEG) and movies (AVI) without a display.\n"
        "Exactly one of --list, --still, --movie. Exit codes: 0 done, 1 capture failed, 2 bad arguments."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption listOption(QStringLiteral("list"), QStringLiteral("List the capture drivers."));
    const QCommandLineOption stillOption(QStringLiteral("still"), QStringLiteral("Write one still to <file>."),
                                         QStringLiteral("file"));
    const QCommandLineOption movieOption(QStringLiteral("movie"), QStringLiteral("Record a movie to <file> (AVI)."),
                                         QStringLiteral("file"));
    const QCommandLineOption driverOption(QStringLiteral("driver"),
                                          QStringLiteral("Driver number from --list (default 0)."),
                                          QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption sizeOption(QStringLiteral("size"),
                                        QStringLiteral("Frame size, e.g. 1920x1080 (default: the driver's current)."),
                                        QStringLiteral("WxH"));
    const QCommandLineOption formatOption(QStringLiteral("format"),
                                          QStringLiteral("Still format: bmp or jpeg (default: from the file name, else jpeg)."),
                                          QStringLiteral("bmp|jpeg"));
    const QCommandLineOption qualityOption(QStringLiteral("quality"),
                                           QStringLiteral("JPEG/MJPEG quality 0..100 (default 85 for stills, 75 for movies)."),
                                           QStringLiteral("n"));
    const QCommandLineOption periodOption(QStringLiteral("period-us"),
                                          QStringLiteral("Movie frame period in microseconds (default 66667)."),
                                          QStringLiteral("n"), QStringLiteral("66667"));
    const QCommandLineOption secondsOption(QStringLiteral("seconds"),
                                           QStringLiteral("Movie length in seconds (default 5)."),
                                           QStringLiteral("s"), QStringLiteral("5"));
    const QCommandLineOption codecOption(QStringLiteral("codec"),
                                         QStringLiteral("Movie codec: mjpeg or raw (default mjpeg)."),
                                         QStringLiteral("mjpeg|raw"), QStringLiteral("mjpeg"));
    const QCommandLineOption audioOption(QStringLiteral("audio"), QStringLiteral("Add a PCM sound track to the movie."));
    const QCommandLineOption audioSourceOption(QStringLiteral("audio-source"),
                                               QStringLiteral("Sound for --audio: tone (1 kHz test tone) or device "
                                                              "(the default audio input) (default tone)."),
                                               QStringLiteral("tone|device"), QStringLiteral("tone"));
    const QCommandLineOption progressOption(QStringLiteral("progress"),
                                            QStringLiteral("Show the movie's progress on stderr."));
    const QCommandLineOption verboseOption(QStringLiteral("verbose"), QStringLiteral("Show the engine's log messages."));
    parser.addOptions({listOption, stillOption, movieOption, driverOption, sizeOption, formatOption, qualityOption,
                       periodOption, secondsOption, codecOption, audioOption, audioSourceOption, progressOption,
                       verboseOption});

    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("quorvix-capture %s\n", kProgramVersion);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().constFirst()));
    const int commands = int(parser.isSet(listOption)) + int(parser.isSet(stillOption)) + int(parser.isSet(movieOption));
    if (commands != 1)
        return usageError(QStringLiteral("give exactly one of --list, --still FILE, --movie FILE"));

    // The engine's informational messages are noise on a terminal unless asked for.
    if (!parser.isSet(verboseOption))
        QLoggingCategory::setFilterRules(QStringLiteral("quorvix.*.debug=false\nquorvix.*.info=false"));

    if (parser.isSet(listOption))
        return listCommand();

    Options options;
    {
        const auto driver = parseInt(parser.value(driverOption), 0, 1000);
        if (!driver)
            return usageError(QStringLiteral("--driver wants a driver number, not \"%1\"").arg(parser.value(driverOption)));
        options.driver = *driver;
    }
    if (parser.isSet(sizeOption)) {
        options.size = parseSize(parser.value(sizeOption));
        if (!options.size)
            return usageError(QStringLiteral("--size wants WIDTHxHEIGHT, e.g. 640x480, not \"%1\"").arg(parser.value(sizeOption)));
    }
    std::optional<int> quality;
    if (parser.isSet(qualityOption)) {
        quality = parseInt(parser.value(qualityOption), 0, 100);
        if (!quality)
            return usageError(QStringLiteral("--quality wants a number from 0 to 100, not \"%1\"").arg(parser.value(qualityOption)));
    }

    if (parser.isSet(stillOption)) {
        for (const QCommandLineOption &movieOnly : {periodOption, secondsOption, codecOption, audioOption, audioSourceOption}) {
            if (parser.isSet(movieOnly))
                return usageError(QStringLiteral("--%1 applies to --movie only").arg(movieOnly.names().constFirst()));
        }
        const QString path = parser.value(stillOption);
        if (path.isEmpty())
            return usageError(QStringLiteral("--still needs a file name"));
        int format = StillJpeg;
        if (parser.isSet(formatOption)) {
            const QString name = parser.value(formatOption).toLower();
            if (name == QLatin1String("bmp"))
                format = StillBmp;
            else if (name == QLatin1String("jpeg") || name == QLatin1String("jpg"))
                format = StillJpeg;
            else
                return usageError(QStringLiteral("--format wants bmp or jpeg, not \"%1\"").arg(parser.value(formatOption)));
        } else if (QFileInfo(path).suffix().compare(QLatin1String("bmp"), Qt::CaseInsensitive) == 0) {
            format = StillBmp;
        }
        return stillCommand(options, path, format, quality.value_or(85));
    }

    if (parser.isSet(formatOption))
        return usageError(QStringLiteral("--format applies to --still only"));
    MovieOptions movie;
    movie.path = parser.value(movieOption);
    if (movie.path.isEmpty())
        return usageError(QStringLiteral("--movie needs a file name"));
    {
        bool ok = false;
        movie.periodUs = parser.value(periodOption).toLongLong(&ok);
        if (!ok || movie.periodUs < 1000 || movie.periodUs > 60'000'000)
            return usageError(QStringLiteral("--period-us wants 1000 to 60000000 microseconds, not \"%1\"").arg(parser.value(periodOption)));
        movie.seconds = parser.value(secondsOption).toDouble(&ok);
        // Below a millisecond the length would round to 0, which means "until interrupted".
        if (!ok || !std::isfinite(movie.seconds) || movie.seconds < 0.001 || movie.seconds > 24 * 3600)
            return usageError(QStringLiteral("--seconds wants a positive number of seconds, not \"%1\"").arg(parser.value(secondsOption)));
    }
    const QString codec = parser.value(codecOption).toLower();
    if (codec == QLatin1String("mjpeg"))
        movie.codec = MovieCodec::Mjpeg;
    else if (codec == QLatin1String("raw"))
        movie.codec = MovieCodec::Raw24;
    else
        return usageError(QStringLiteral("--codec wants mjpeg or raw, not \"%1\"").arg(parser.value(codecOption)));
    if (quality && movie.codec != MovieCodec::Mjpeg)
        return usageError(QStringLiteral("--quality applies to mjpeg movies only"));
    movie.quality = quality.value_or(75);
    movie.audio = parser.isSet(audioOption);
    if (parser.isSet(audioSourceOption)) {
        const QString source = parser.value(audioSourceOption).toLower();
        if (!movie.audio)
            return usageError(QStringLiteral("--audio-source needs --audio"));
        if (source == QLatin1String("device"))
            movie.deviceAudio = true;
        else if (source != QLatin1String("tone"))
            return usageError(QStringLiteral("--audio-source wants tone or device, not \"%1\"").arg(parser.value(audioSourceOption)));
    }
    movie.progress = parser.isSet(progressOption);
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    return movieCommand(app, options, movie);
}
