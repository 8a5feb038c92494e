#include "captureoptions.h"

#include "engine/output/stillwriter.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QRegularExpression>

#include <cmath>

using namespace quorvix::engine;

namespace capturetool {

namespace {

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

struct Parser
{
    QCommandLineParser parser;
    const QCommandLineOption list{QStringLiteral("list"), QStringLiteral("List the capture drivers.")};
    const QCommandLineOption still{QStringLiteral("still"), QStringLiteral("Write one still to <file>."),
                                   QStringLiteral("file")};
    const QCommandLineOption movie{QStringLiteral("movie"), QStringLiteral("Record a movie to <file> (AVI)."),
                                   QStringLiteral("file")};
    const QCommandLineOption driver{QStringLiteral("driver"), QStringLiteral("Driver number from --list (default 0)."),
                                    QStringLiteral("n"), QStringLiteral("0")};
    const QCommandLineOption size{QStringLiteral("size"),
                                  QStringLiteral("Frame size, e.g. 1920x1080 (default: the driver's current)."),
                                  QStringLiteral("WxH")};
    const QCommandLineOption format{QStringLiteral("format"),
                                    QStringLiteral("Still format: bmp or jpeg (default: from the file name, else jpeg)."),
                                    QStringLiteral("bmp|jpeg")};
    const QCommandLineOption quality{QStringLiteral("quality"),
                                     QStringLiteral("JPEG/MJPEG quality 0..100 (default 85 for stills, 75 for movies)."),
                                     QStringLiteral("n")};
    const QCommandLineOption period{QStringLiteral("period-us"),
                                    QStringLiteral("Movie frame period in microseconds (default 66667)."),
                                    QStringLiteral("n"), QStringLiteral("66667")};
    const QCommandLineOption seconds{QStringLiteral("seconds"), QStringLiteral("Movie length in seconds (default 5)."),
                                     QStringLiteral("s"), QStringLiteral("5")};
    const QCommandLineOption codec{QStringLiteral("codec"), QStringLiteral("Movie codec: mjpeg or raw (default mjpeg)."),
                                   QStringLiteral("mjpeg|raw"), QStringLiteral("mjpeg")};
    const QCommandLineOption audio{QStringLiteral("audio"), QStringLiteral("Add a PCM sound track to the movie.")};
    const QCommandLineOption audioSource{QStringLiteral("audio-source"),
                                         QStringLiteral("Sound for --audio: tone (1 kHz test tone) or device "
                                                        "(the default audio input) (default tone)."),
                                         QStringLiteral("tone|device"), QStringLiteral("tone")};
    const QCommandLineOption progress{QStringLiteral("progress"),
                                      QStringLiteral("Show the movie's progress on stderr even when it is not a "
                                                     "terminal (one line a second).")};
    const QCommandLineOption quiet{QStringLiteral("quiet"),
                                   QStringLiteral("No progress and no summary on stderr; errors still show.")};
    const QCommandLineOption verbose{QStringLiteral("verbose"), QStringLiteral("Show the engine's log messages.")};

    Parser()
    {
        parser.setApplicationDescription(QStringLiteral(
            "Lists capture drivers and writes stills (BMP/JPEG) and movies (AVI) without a display.\n"
            "Exactly one of --list, --still, --movie. The report goes to stdout as \"key: value\" lines;\n"
            "a movie's progress goes to stderr on a terminal (see --progress, --quiet).\n"
            "Exit codes: 0 done, 1 capture failed, 2 bad arguments."));
        parser.addHelpOption();
        parser.addVersionOption();
        parser.addOptions({list, still, movie, driver, size, format, quality, period, seconds, codec, audio, audioSource,
                           progress, quiet, verbose});
    }
};

std::optional<Options> refuse(QString *error, const QString &text)
{
    *error = text;
    return std::nullopt;
}

// The still's options; `options` already holds the common ones.
std::optional<Options> stillOptions(const Parser &p, Options options, std::optional<int> quality, QString *error)
{
    for (const QCommandLineOption &movieOnly : {p.period, p.seconds, p.codec, p.audio, p.audioSource}) {
        if (p.parser.isSet(movieOnly))
            return refuse(error, QStringLiteral("--%1 applies to --movie only").arg(movieOnly.names().constFirst()));
    }
    options.command = Options::Command::Still;
    StillOptions &still = options.still;
    still.path = p.parser.value(p.still);
    if (still.path.isEmpty())
        return refuse(error, QStringLiteral("--still needs a file name"));
    still.format = StillJpeg;
    if (p.parser.isSet(p.format)) {
        const QString name = p.parser.value(p.format).toLower();
        if (name == QLatin1String("bmp"))
            still.format = StillBmp;
        else if (name != QLatin1String("jpeg") && name != QLatin1String("jpg"))
            return refuse(error, QStringLiteral("--format wants bmp or jpeg, not \"%1\"").arg(p.parser.value(p.format)));
    } else if (QFileInfo(still.path).suffix().compare(QLatin1String("bmp"), Qt::CaseInsensitive) == 0) {
        still.format = StillBmp;
    }
    still.quality = quality.value_or(85);
    return options;
}

// The movie's options; `options` already holds the common ones.
std::optional<Options> movieOptions(const Parser &p, Options options, std::optional<int> quality, QString *error)
{
    if (p.parser.isSet(p.format))
        return refuse(error, QStringLiteral("--format applies to --still only"));
    options.command = Options::Command::Movie;
    RecordingSettings &recording = options.movie.recording;
    recording.path = p.parser.value(p.movie);
    if (recording.path.isEmpty())
        return refuse(error, QStringLiteral("--movie needs a file name"));
    bool ok = false;
    recording.periodUs = p.parser.value(p.period).toLongLong(&ok);
    if (!ok || recording.periodUs < 1000 || recording.periodUs > 60'000'000)
        return refuse(error, QStringLiteral("--period-us wants 1000 to 60000000 microseconds, not \"%1\"")
                                 .arg(p.parser.value(p.period)));
    const double seconds = p.parser.value(p.seconds).toDouble(&ok);
    // Below a millisecond the length would round to 0, which means "until interrupted".
    if (!ok || !std::isfinite(seconds) || seconds < 0.001 || seconds > 24 * 3600)
        return refuse(error, QStringLiteral("--seconds wants a positive number of seconds, not \"%1\"")
                                 .arg(p.parser.value(p.seconds)));
    recording.limitMs = qint64(std::llround(seconds * 1000.0));
    const QString codec = p.parser.value(p.codec).toLower();
    if (codec == QLatin1String("mjpeg"))
        recording.codec = MovieCodec::Mjpeg;
    else if (codec == QLatin1String("raw"))
        recording.codec = MovieCodec::Raw24;
    else
        return refuse(error, QStringLiteral("--codec wants mjpeg or raw, not \"%1\"").arg(p.parser.value(p.codec)));
    if (quality && recording.codec != MovieCodec::Mjpeg)
        return refuse(error, QStringLiteral("--quality applies to mjpeg movies only"));
    recording.quality = quality.value_or(75);
    recording.audio = p.parser.isSet(p.audio) ? AudioChoice::Tone : AudioChoice::None;
    if (p.parser.isSet(p.audioSource)) {
        const QString source = p.parser.value(p.audioSource).toLower();
        if (!p.parser.isSet(p.audio))
            return refuse(error, QStringLiteral("--audio-source needs --audio"));
        if (source == QLatin1String("device"))
            recording.audio = AudioChoice::Input;
        else if (source != QLatin1String("tone"))
            return refuse(error, QStringLiteral("--audio-source wants tone or device, not \"%1\"")
                                     .arg(p.parser.value(p.audioSource)));
    }
    if (p.parser.isSet(p.quiet))
        options.movie.progress = ProgressMode::Never;
    else if (p.parser.isSet(p.progress))
        options.movie.progress = ProgressMode::Always;
    return options;
}

} // namespace

std::optional<Options> parseArguments(const QStringList &arguments, QString *error)
{
    Parser p;
    if (!p.parser.parse(arguments))
        return refuse(error, p.parser.errorText());
    Options options;
    if (p.parser.isSet(QStringLiteral("help"))) {
        options.command = Options::Command::Help;
        options.helpText = p.parser.helpText();
        return options;
    }
    if (p.parser.isSet(QStringLiteral("version"))) {
        options.command = Options::Command::Version;
        return options;
    }
    if (!p.parser.positionalArguments().isEmpty())
        return refuse(error, QStringLiteral("unexpected argument \"%1\"").arg(p.parser.positionalArguments().constFirst()));
    const int commands = int(p.parser.isSet(p.list)) + int(p.parser.isSet(p.still)) + int(p.parser.isSet(p.movie));
    if (commands != 1)
        return refuse(error, QStringLiteral("give exactly one of --list, --still FILE, --movie FILE"));
    options.verbose = p.parser.isSet(p.verbose);
    if (p.parser.isSet(p.progress) && p.parser.isSet(p.quiet))
        return refuse(error, QStringLiteral("--progress and --quiet exclude each other"));
    if (p.parser.isSet(p.list)) {
        options.command = Options::Command::List;
        return options;
    }

    const auto driver = parseInt(p.parser.value(p.driver), 0, 1000);
    if (!driver)
        return refuse(error, QStringLiteral("--driver wants a driver number, not \"%1\"").arg(p.parser.value(p.driver)));
    options.driver = *driver;
    if (p.parser.isSet(p.size)) {
        options.size = parseSize(p.parser.value(p.size));
        if (!options.size)
            return refuse(error, QStringLiteral("--size wants WIDTHxHEIGHT, e.g. 640x480, not \"%1\"").arg(p.parser.value(p.size)));
    }
    std::optional<int> quality;
    if (p.parser.isSet(p.quality)) {
        quality = parseInt(p.parser.value(p.quality), 0, 100);
        if (!quality)
            return refuse(error, QStringLiteral("--quality wants a number from 0 to 100, not \"%1\"").arg(p.parser.value(p.quality)));
    }
    return p.parser.isSet(p.still) ? stillOptions(p, options, quality, error) : movieOptions(p, options, quality, error);
}

} // namespace capturetool
