// SPDX-License-Identifier: LGPL-2.1-or-later
#include "captureoptions.h"

#include "engine/output/stills/stillwriter.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QRegularExpression>

#include <climits>
#include <cmath>

using namespace quorvix::engine;

namespace capturetool {

namespace {

using Command = Options::Command;

// Gives nothing for any text that is not digits, an x or X, and digits. "1920x1080" becomes 1920
// by 1080; "320by240" and "-1x480" do not match.
std::optional<QSize> parseSize(const QString &text)
{
    // Five digits at most a side, so toInt cannot overflow (the largest side is 99999) and its
    // result needs no check of its own.
    static const QRegularExpression pattern(QStringLiteral("^(\\d{1,5})[xX](\\d{1,5})$"));
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QSize size(match.captured(1).toInt(), match.captured(2).toInt());
    // The pattern lets zeros through; isEmpty() is true when either side is below 1, so "0x480" is
    // refused here.
    if (size.isEmpty())
        return std::nullopt;
    return size;
}

// Takes whole numbers from 0 to 100, both ends included. As 0 is a valid quality, a refusal is an
// empty optional and not a special number.
std::optional<int> parseQuality(const QString &text)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 0 || value > 100)
        return std::nullopt;
    return value;
}

QString commandName(Command command)
{
    // No default label, so a compiler that warns about unhandled enumerators points here when
    // Command grows. The text must match the option names in Parser, since readCommand puts it in
    // its messages.
    switch (command) {
    case Command::List: return QStringLiteral("--list");
    case Command::Still: return QStringLiteral("--still");
    case Command::Movie: return QStringLiteral("--movie");
    case Command::Repair: return QStringLiteral("--repair");
    case Command::Help: return QStringLiteral("--help");
    case Command::Version: return QStringLiteral("--version");
    case Command::Formats: return QStringLiteral("--formats");
    case Command::SaveCameraSettings: return QStringLiteral("--save-camera-settings");
    case Command::Survey: return QStringLiteral("--survey");
    }
    return {};
}

// The option objects, the parser that knows them and the table of who takes what, kept in one
// object. The table points at the option members, so those pointers hold only while this object
// lives; QCommandLineParser cannot be copied, hence neither can this struct, and the helpers take
// it by const reference. A new option needs a member, a place in the constructor's addOptions list
// and, unless it is a command itself, a row in scopes.
struct Parser
{
    QCommandLineParser parser;
    const QCommandLineOption list{QStringLiteral("list"), QStringLiteral("List the capture drivers.")};
    const QCommandLineOption formats{QStringLiteral("formats"),
                                     QStringLiteral("List the formats, sizes and frame rates of the driver (--driver).")};
    const QCommandLineOption still{QStringLiteral("still"), QStringLiteral("Write one still to <file>."),
                                   QStringLiteral("file")};
    const QCommandLineOption movie{QStringLiteral("movie"), QStringLiteral("Record a movie to <file> (AVI)."),
                                   QStringLiteral("file")};
    const QCommandLineOption repair{QStringLiteral("repair"),
                                    QStringLiteral("Check the movie <file> and mend it in place if its recording was "
                                                   "cut off (a crash, kill -9, a power cut)."),
                                    QStringLiteral("file")};
    const QCommandLineOption survey{
        QStringLiteral("survey"),
        QStringLiteral("Stream every format, size and rate of the driver (--driver) for a while and measure it: "
                       "delivered rate, frame intervals, losses, time to the first frame; then advice.")};
    // The last argument is the default, kept as text: value() returns "2" when the option is
    // absent and the same parsing code handles both cases. The help text repeats the number by
    // hand, so change the two together.
    const QCommandLineOption secondsPerMode{QStringLiteral("seconds-per-mode"),
                                            QStringLiteral("How long --survey streams each mode (default 2)."),
                                            QStringLiteral("s"), QStringLiteral("2")};
    const QCommandLineOption json{QStringLiteral("json"), QStringLiteral("Write the --survey report to <file> as JSON."),
                                  QStringLiteral("file")};
    const QCommandLineOption csv{QStringLiteral("csv"), QStringLiteral("Write the --survey table to <file> as CSV."),
                                 QStringLiteral("file")};
    const QCommandLineOption saveCameraSettings{
        QStringLiteral("save-camera-settings"),
        QStringLiteral("Write the camera's format and control values (--driver) to <file>, for --camera-settings; "
                       "with --camera-settings, those are put on the camera first, so <file> shows what it took."),
        QStringLiteral("file")};
    const QCommandLineOption cameraSettings{
        QStringLiteral("camera-settings"),
        QStringLiteral("Put the camera settings in <file> (from --save-camera-settings, or a camera's remembered "
                       "settings) on the camera before the still or movie; --size still wins. Refused for another "
                       "camera than the one they were saved from, unless --force-camera-settings."),
        QStringLiteral("file")};
    const QCommandLineOption forceCameraSettings{
        QStringLiteral("force-camera-settings"),
        QStringLiteral("Apply --camera-settings also to a camera other than the one they were saved from.")};
    const QCommandLineOption driver{QStringLiteral("driver"), QStringLiteral("Driver number from --list (default 0)."),
                                    QStringLiteral("n"), QStringLiteral("0")};
    // No default text here, so value() is empty when the option is absent; parseArguments asks
    // isSet first and otherwise leaves the size unset.
    const QCommandLineOption size{QStringLiteral("size"),
                                  QStringLiteral("Frame size, e.g. 1920x1080 (default: the driver's current)."),
                                  QStringLiteral("WxH")};
    const QCommandLineOption format{QStringLiteral("format"),
                                    QStringLiteral("Still format: bmp or jpeg (default: from the file name, else jpeg)."),
                                    QStringLiteral("bmp|jpeg")};
    // Has no default value in the parser because the default depends on the command, 85 or 75, and
    // because a movie behaves differently when a quality was asked for at all.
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
    const QCommandLineOption reencode{QStringLiteral("reencode"),
                                      QStringLiteral("Decode and encode again a camera's own MJPEG frames, which an "
                                                     "mjpeg movie otherwise keeps as the camera sent them (so does "
                                                     "--quality).")};
    const QCommandLineOption checkJpegData{
        QStringLiteral("check-jpeg-data"),
        QStringLiteral("Decode every frame of an MJPEG camera to find damage inside its compressed data, "
                       "besides the check of its markers that every frame passes (costs a decode per frame).")};
    const QCommandLineOption audio{QStringLiteral("audio"), QStringLiteral("Add a PCM sound track to the movie.")};
    // With a default of "tone", value() is never empty for an absent option; only isSet tells
    // whether the user named a source, which matters because a source without --audio is refused.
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
    // Qt's own help option would add --help-all, which lists options of Qt's GUI that this tool
    // does not take.
    const QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Displays this help.")};

    // Which commands take which option; an option given to a command that ignores it would let a
    // typo pass unnoticed, so it is refused.
    struct Scope
    {
        // Points at a member of the enclosing Parser; readCommand dereferences it without a null
        // check.
        const QCommandLineOption *option;
        unsigned commands; // bits: 1 << Command
    };
    // Each enumerator's value is used as a bit number, so it must stay below the width of
    // unsigned. The masks are tested in readCommand with the same shift.
    static constexpr unsigned kStill = 1u << int(Command::Still);
    static constexpr unsigned kMovie = 1u << int(Command::Movie);
    static constexpr unsigned kFormats = 1u << int(Command::Formats);
    static constexpr unsigned kSave = 1u << int(Command::SaveCameraSettings);
    static constexpr unsigned kSurvey = 1u << int(Command::Survey);
    // The seven commands that readCommand can choose. Help and Version are left out because
    // parseArguments returns for them before the table is looked at.
    static constexpr unsigned kAll = (1u << int(Command::List)) | kStill | kMovie | (1u << int(Command::Repair)) | kFormats | kSave | kSurvey;
    // The size must equal the number of rows: one row too many does not compile, but one too few
    // leaves a null option pointer that readCommand would dereference. An option without a row is
    // not checked against the command at all, which is right only for the command options
    // themselves, help and version.
    const Scope scopes[19] = {
        {&driver, kStill | kMovie | kFormats | kSave | kSurvey}, {&size, kStill | kMovie | kSurvey},  {&quality, kStill | kMovie},
        {&secondsPerMode, kSurvey}, {&json, kSurvey}, {&csv, kSurvey},
        {&cameraSettings, kStill | kMovie | kSave | kSurvey}, {&forceCameraSettings, kStill | kMovie | kSave | kSurvey},
        {&format, kStill},          {&period, kMovie},         {&seconds, kMovie},
        {&codec, kMovie},           {&audio, kMovie},          {&audioSource, kMovie},
        {&progress, kMovie | kSurvey}, {&quiet, kMovie | kSurvey},          {&verbose, kAll},
        {&reencode, kMovie},        {&checkJpegData, kStill | kMovie},
    };

    // Registers the options with the parser. The members are already built by then, as members are
    // initialised before the constructor's body runs. An option left out of the list below would
    // be refused as unknown when typed.
    Parser()
    {
        parser.setApplicationDescription(QStringLiteral(
            "Lists capture drivers, writes stills (BMP/JPEG) and movies (AVI) without a display, and repairs\n"
            "movies whose recording was cut off. Exactly one of --list, --formats, --still, --movie, --repair,\n"
            "--save-camera-settings, --survey.\n"
            "The report goes to stdout as \"key: value\" lines; a movie's progress goes to stderr on a\n"
            "terminal (see --progress, --quiet). SIGINT, SIGTERM, SIGHUP and every other signal that\n"
            "would end the tool and reports no fault (SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM,\n"
            "SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, the real-time signals) end a movie early with its file\n"
            "complete; one ignored when the tool starts (SIGHUP under nohup) stays ignored, except SIGINT.\n"
            "A file-size limit (ulimit -f) ends a movie with its file complete and exit code 1.\n"
            "Exit codes: 0 done, 1 the work failed, 2 the command line is wrong (also a driver or size\n"
            "this machine does not have)."));
        parser.addOption(help);
        // Qt makes this option itself (-v and --version), so there is no member for it and
        // parseArguments asks for it by name.
        parser.addVersionOption();
        parser.addOptions({list, formats, still, movie, repair, saveCameraSettings, survey, secondsPerMode, json, csv, driver, size, format, quality, period, seconds,
                           codec, reencode, checkJpegData, cameraSettings, forceCameraSettings, audio, audioSource, progress,
                           quiet, verbose});
    }

    // Falls back to the option's default text when it was not given, so a non-empty result does
    // not prove that the user typed it; use isSet for that.
    QString value(const QCommandLineOption &option) const { return parser.value(option); }
    bool isSet(const QCommandLineOption &option) const { return parser.isSet(option); }
};

// Stores the message and returns false, so that a check returning bool can refuse in one
// statement. The pointer is written without a test and must not be null.
bool refused(QString *error, const QString &text)
{
    *error = text;
    return false;
}

// The counterpart of refused() for functions that return options: same message, but an empty
// optional as the result.
std::optional<Options> refuse(QString *error, const QString &text)
{
    refused(error, text);
    return std::nullopt;
}

// Makes a user's value readable inside a message: one without white space stays bare, while an
// empty one or one with a blank gets quotes. So 320by240 is shown as it is, "640 480" in quotes
// and an empty value as a pair of quotes, where it would otherwise vanish.
QString shown(const QString &value)
{
    static const QRegularExpression plain(QStringLiteral("^\\S+$"));
    return plain.match(value).hasMatch() ? value : QStringLiteral("\"%1\"").arg(value);
}

// "--size 320by240: not a frame size; give WIDTHxHEIGHT, e.g. 640x480"
std::optional<Options> badValue(QString *error, const Parser &p, const QCommandLineOption &option, const QString &what,
                                const QString &allowed)
{
    const QString name = option.names().constFirst();
    // The four texts go in with one arg() call, which replaces the markers in a single pass. With
    // chained calls a value that itself holds "%3" would have a later text put into it.
    return refuse(error, QStringLiteral("--%1 %2: %3; %4").arg(name, shown(p.value(option)), what, allowed));
}

// What QCommandLineParser refused, in the tool's own words.
QString parserError(const QCommandLineParser &parser)
{
    // Unknown options come first because Qt gives their names without dashes, so the message can
    // be built from the name alone. One letter gets one dash and longer names two: x is shown as
    // -x, sizes as --sizes. Only the first is reported.
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
        const QString &name = unknown.constFirst();
        return QStringLiteral("%1%2: unknown option (see --help)").arg(name.size() == 1 ? "-" : "--", name);
    }
    // Matches the English wording of Qt's message. If Qt words it otherwise or a translation is
    // installed, nothing matches and the general case below still gives a usable text.
    static const QRegularExpression missing(QStringLiteral("^Missing value after '(.*)'\\.?$"));
    const auto match = missing.match(parser.errorText());
    if (match.hasMatch())
        return QStringLiteral("%1 needs a value (see --help)").arg(match.captured(1));
    // Fits Qt's sentence to the tool's style: the final full stop goes and the first letter
    // becomes small, so the hint can follow on the same line.
    QString text = parser.errorText().trimmed();
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    // Tested after the full stop is cut, because a text of just "." is empty by now and has no
    // first character to change.
    if (!text.isEmpty())
        text[0] = text[0].toLower();
    return text + QStringLiteral(" (see --help)");
}

// The still's options; `options` already holds the common ones.
std::optional<Options> stillOptions(const Parser &p, Options options, std::optional<int> quality, QString *error)
{
    // A reference into this function's own copy of the options, so the caller's object stays as it
    // was when a value below is refused.
    StillOptions &still = options.still;
    still.path = p.value(p.still);
    still.format = StillJpeg;
    // An explicit --format beats the file name: "--still a.bmp --format jpeg" gives a JPEG in
    // a.bmp. "jpg" is taken too, and case does not matter.
    if (p.isSet(p.format)) {
        const QString name = p.value(p.format).toLower();
        if (name == QLatin1String("bmp"))
            still.format = StillBmp;
        else if (name != QLatin1String("jpeg") && name != QLatin1String("jpg"))
            return badValue(error, p, p.format, QStringLiteral("not a still format"), QStringLiteral("give bmp or jpeg"));
    } else if (QFileInfo(still.path).suffix().compare(QLatin1String("bmp"), Qt::CaseInsensitive) == 0) {
        // Only the part after the last dot counts, in any case: shot.BMP is a bitmap, while
        // shot.png, shot and shot.bmp.tmp stay JPEG, as set above.
        still.format = StillBmp;
    }
    // An explicit 0 is kept, since value_or replaces only an absent quality.
    still.quality = quality.value_or(85);
    return options;
}

// --progress and --quiet, for the movie and the survey alike.
bool readProgress(const Parser &p, Options &options, QString *error)
{
    // The two are refused together instead of letting one win. With neither given, the mode keeps
    // the value Options starts with. The survey has no field of its own and uses the movie's.
    if (p.isSet(p.progress) && p.isSet(p.quiet))
        return refused(error, QStringLiteral("--progress and --quiet exclude each other"));
    if (p.isSet(p.quiet))
        options.movie.progress = ProgressMode::Never;
    else if (p.isSet(p.progress))
        options.movie.progress = ProgressMode::Always;
    return true;
}

// The movie's options; `options` already holds the common ones.
std::optional<Options> movieOptions(const Parser &p, Options options, std::optional<int> quality, QString *error)
{
    // Works on the local copy of the options; a refusal further down discards whatever has been
    // filled in so far.
    RecordingSettings &recording = options.movie.recording;
    recording.path = p.value(p.movie);
    bool ok = false;
    // Whole microseconds only: "66667" (about 15 frames a second) passes, "16666.7" does not
    // parse. The limits below allow from 1000 frames a second to one frame a minute.
    recording.periodUs = p.value(p.period).toLongLong(&ok);
    if (!ok || recording.periodUs < 1000 || recording.periodUs > 60'000'000)
        return badValue(error, p, p.period, QStringLiteral("not a frame period"),
                        QStringLiteral("give 1000 to 60000000 microseconds"));
    const double seconds = p.value(p.seconds).toDouble(&ok);
    // Below a millisecond the length would round to 0, which means "until interrupted".
    if (!ok || !std::isfinite(seconds) || seconds < 0.001 || seconds > 24 * 3600)
        return badValue(error, p, p.seconds, QStringLiteral("not a length"), QStringLiteral("give 0.001 to 86400 seconds"));
    // Rounded to the nearest millisecond and not cut, so a product that lands just under a whole
    // number is not one short. 0.001 gives 1, 2.5 gives 2500, and the upper limit of 86400 gives
    // 86400000.
    recording.limitMs = qint64(std::llround(seconds * 1000.0));
    const QString codec = p.value(p.codec).toLower();
    if (codec == QLatin1String("mjpeg"))
        recording.codec = MovieCodec::Mjpeg;
    else if (codec == QLatin1String("raw"))
        recording.codec = MovieCodec::Raw24;
    else
        return badValue(error, p, p.codec, QStringLiteral("not a codec"), QStringLiteral("give mjpeg or raw"));
    // Looks at whether a quality was given, not at its value: a raw movie without --quality passes
    // and still gets the unused default of 75 below.
    if (quality && recording.codec != MovieCodec::Mjpeg)
        return refuse(error, QStringLiteral("--quality applies to mjpeg movies, not raw ones"));
    recording.quality = quality.value_or(75);
    if (p.isSet(p.reencode) && recording.codec != MovieCodec::Mjpeg)
        return refuse(error, QStringLiteral("--reencode applies to mjpeg movies, not raw ones"));
    // A quality asked for is a quality to encode at, not the camera's.
    recording.keepCameraJpeg = !p.isSet(p.reencode) && !quality;
    // --audio alone means the test tone; the block below changes that to the audio input only for
    // "device".
    recording.audio = p.isSet(p.audio) ? AudioChoice::Tone : AudioChoice::None;
    if (p.isSet(p.audioSource)) {
        const QString source = p.value(p.audioSource).toLower();
        if (source == QLatin1String("device"))
            recording.audio = AudioChoice::Input;
        else if (source != QLatin1String("tone"))
            return badValue(error, p, p.audioSource, QStringLiteral("not a sound source"), QStringLiteral("give tone or device"));
        // Comes after the name is checked, so an unknown source is reported as such even when
        // --audio is missing too. A valid one without --audio is refused here, which also drops
        // the Input set a few lines above.
        if (!p.isSet(p.audio))
            return refuse(error, QStringLiteral("--audio-source needs --audio"));
    }
    // readProgress has already stored the message, so nothing is added here.
    if (!readProgress(p, options, error))
        return std::nullopt;
    return options;
}

// Which one command is given, and whether every option given applies to it.
bool readCommand(const Parser &p, Options &options, QString *error)
{
    // Pairs each command option with its Command. A new command needs a row here, an entry in the
    // list of takers below, and its bit in the masks of the options it accepts.
    const struct
    {
        const QCommandLineOption *option;
        Command command;
    } commands[] = {{&p.list, Command::List},     {&p.still, Command::Still},  {&p.movie, Command::Movie},
                    {&p.repair, Command::Repair}, {&p.formats, Command::Formats},
                    {&p.saveCameraSettings, Command::SaveCameraSettings}, {&p.survey, Command::Survey}};
    int given = 0;
    // Each match overwrites options.command, so the value means something only if exactly one was
    // found. "--still a.jpg --movie b.avi" counts 2 and is refused below, as is a count of 0. The
    // same option typed twice counts once and is caught by the next check.
    for (const auto &entry : commands) {
        if (p.isSet(*entry.option)) {
            options.command = entry.command;
            ++given;
        }
    }
    if (given != 1)
        return refused(error, QStringLiteral("give one of --list, --formats, --still FILE, --movie FILE, --repair FILE, "
                                             "--save-camera-settings FILE, --survey (see --help)"));

    // The last of two values would win silently; one of them is a mistake.
    for (const QCommandLineOption &option : {p.still, p.movie, p.repair, p.driver, p.size, p.format, p.quality, p.period,
                                             p.seconds, p.codec, p.audioSource, p.saveCameraSettings, p.cameraSettings,
                                             p.secondsPerMode, p.json, p.csv}) {
        // An absent option yields at most its single default here, so only repeated typing gives
        // more than one value. Options that take no value are not in the list; repeating them
        // changes nothing.
        if (p.parser.values(option).size() > 1)
            return refused(error, QStringLiteral("--%1 is given more than once").arg(option.names().constFirst()));
    }
    // Runs before any value is interpreted, so a misplaced option is reported as misplaced even if
    // its value is wrong too. After this loop the later code can rely on each option set in the
    // table belonging to the chosen command.
    for (const auto &scope : p.scopes) {
        if (!p.isSet(*scope.option) || (scope.commands & (1u << int(options.command))))
            continue;
        // Collects the names of the commands that do take the option. "--size 640x480 --repair
        // a.avi" gives "--size applies to --still and --movie and --survey, not --repair".
        QStringList takers;
        for (Command command : {Command::List, Command::Formats, Command::Still, Command::Movie, Command::Repair,
                                Command::SaveCameraSettings, Command::Survey}) {
            if (scope.commands & (1u << int(command)))
                takers << commandName(command);
        }
        return refused(error, QStringLiteral("--%1 applies to %2, not %3")
                                 .arg(scope.option->names().constFirst(), takers.join(QStringLiteral(" and ")),
                                      commandName(options.command)));
    }
    return true;
}

} // namespace

// Turns the command line, program name first, into Options, or returns nothing with the reason in
// *error, which must not be null. The order is fixed: syntax, help and version, stray words, the
// command and its options, then the values. Nothing here touches a camera or opens a file, so a
// driver number that does not exist passes and is left to checkDriver.
std::optional<Options> parseArguments(const QStringList &arguments, QString *error)
{
    Parser p;
    // parse() reports failure by its return value, where QCommandLineParser's process() would
    // print and end the program itself. An unknown option is therefore refused even next to
    // --help.
    if (!p.parser.parse(arguments))
        return refuse(error, parserError(p.parser));
    Options options;
    // Asked before the stray words and the command are checked, so --help works alone or beside a
    // command. With both --help and --version, help wins.
    if (p.parser.isSet(p.help)) {
        options.command = Command::Help;
        // The text is taken now because the parser lives only as long as this call.
        options.helpText = p.parser.helpText();
        return options;
    }
    if (p.parser.isSet(QStringLiteral("version"))) {
        options.command = Command::Version;
        return options;
    }
    // The tool takes file names only as option values, so a bare word is a mistake, such as the 10
    // in "--seconds 5 10".
    if (!p.parser.positionalArguments().isEmpty())
        return refuse(error, QStringLiteral("unexpected argument %1 (see --help)")
                                 .arg(shown(p.parser.positionalArguments().constFirst())));

    if (!readCommand(p, options, error))
        return std::nullopt;
    // Set before the switch because some commands return from inside it, and --verbose applies to
    // them as well.
    options.verbose = p.isSet(p.verbose);
    options.checkJpegData = p.isSet(p.checkJpegData);

    // A case that returns has all it needs; one that breaks goes on to the driver and camera
    // settings below. The empty-name checks catch a value given as "" or with nothing after the
    // equals sign, which the parser accepts.
    switch (options.command) {
    case Command::List:
        return options;
    case Command::Formats:
        options.driverText = p.value(p.driver);
        return options;
    case Command::Survey:
        break;
    case Command::SaveCameraSettings:
        options.saveCameraSettingsPath = p.value(p.saveCameraSettings);
        if (options.saveCameraSettingsPath.isEmpty())
            return refuse(error, QStringLiteral("--save-camera-settings needs a file name"));
        break;
    case Command::Repair:
        options.repairPath = p.value(p.repair);
        if (options.repairPath.isEmpty())
            return refuse(error, QStringLiteral("--repair needs a file name"));
        return options;
    case Command::Still:
        if (p.value(p.still).isEmpty())
            return refuse(error, QStringLiteral("--still needs a file name"));
        break;
    case Command::Movie:
        if (p.value(p.movie).isEmpty())
            return refuse(error, QStringLiteral("--movie needs a file name"));
        break;
    // Both have returned above and readCommand never selects them; they are listed to keep the
    // switch complete.
    case Command::Help:
    case Command::Version:
        break;
    }

    // The driver's number is checked against the drivers there are later (checkDriver).
    options.driverText = p.value(p.driver);
    // Without a settings file there is nothing to force, so the flag alone is refused and not
    // ignored.
    if (p.isSet(p.forceCameraSettings) && !p.isSet(p.cameraSettings))
        return refuse(error, QStringLiteral("--force-camera-settings needs --camera-settings"));
    options.cameraSettingsPath = p.value(p.cameraSettings);
    if (p.isSet(p.cameraSettings) && options.cameraSettingsPath.isEmpty())
        return refuse(error, QStringLiteral("--camera-settings needs a file name"));
    options.forceCameraSettings = p.isSet(p.forceCameraSettings);
    // Saving takes a driver and optional settings to apply first, but no size or quality, so it is
    // done here.
    if (options.command == Command::SaveCameraSettings)
        return options;
    if (p.isSet(p.size)) {
        options.size = parseSize(p.value(p.size));
        if (!options.size)
            return badValue(error, p, p.size, QStringLiteral("not a frame size"), QStringLiteral("give WIDTHxHEIGHT, e.g. 640x480"));
    }
    if (options.command == Command::Survey) {
        bool ok = false;
        // "nan" parses as a number and slips past both range comparisons, so it needs the isfinite
        // test, as the movie's length does.
        options.surveySecondsPerMode = p.value(p.secondsPerMode).toDouble(&ok);
        if (!ok || !std::isfinite(options.surveySecondsPerMode) || options.surveySecondsPerMode < 0.2 || options.surveySecondsPerMode > 3600)
            return badValue(error, p, p.secondsPerMode, QStringLiteral("not a length"), QStringLiteral("give 0.2 to 3600 seconds"));
        options.surveyJsonPath = p.value(p.json);
        options.surveyCsvPath = p.value(p.csv);
        // An absent option and an empty name both give an empty path. The first means that no such
        // report is wanted, the second is a mistake; isSet tells them apart.
        if ((p.isSet(p.json) && options.surveyJsonPath.isEmpty()) || (p.isSet(p.csv) && options.surveyCsvPath.isEmpty()))
            return refuse(error, QStringLiteral("--json and --csv need a file name"));
        if (!readProgress(p, options, error))
            return std::nullopt;
        return options;
    }
    // Stays empty unless --quality was given. That lets the still and the movie each fill in their
    // own default, and lets the movie keep the camera's own JPEG frames when no quality was asked
    // for.
    std::optional<int> quality;
    if (p.isSet(p.quality)) {
        quality = parseQuality(p.value(p.quality));
        if (!quality)
            return badValue(error, p, p.quality, QStringLiteral("not a quality"), QStringLiteral("give 0 to 100"));
    }
    // Only Still and Movie get this far; the other commands have returned above.
    return options.command == Command::Still ? stillOptions(p, options, quality, error)
                                             : movieOptions(p, options, quality, error);
}

// The second half of the --driver check, for when the number of drivers is known. Call it after
// parseArguments and only for commands that take --driver, since driverText is not filled for
// --list and --repair. It sets options.driver in either case, but the number is usable only when
// it returns true.
bool checkDriver(Options &options, qsizetype driverCount, QString *error)
{
    // toLongLong would also take a sign or blanks around the number. Digits alone are required
    // here, so "+1" and "-1" are reported as not being a driver number.
    static const QRegularExpression digits(QStringLiteral("^\\d+$"));
    const bool number = digits.match(options.driverText).hasMatch();
    bool ok = false;
    // Read as 64 bits so that the comparison with INT_MAX comes before the narrowing to int.
    // 3000000000 parses but is too large, 25 digits do not parse; both end as INT_MAX and get the
    // "no such driver" message.
    const qlonglong index = options.driverText.toLongLong(&ok);
    // A number too long for any type names no driver either.
    options.driver = number && ok && index <= INT_MAX ? int(index) : INT_MAX;
    // Numbers start at 0, so the count itself is already out of range: with two drivers, "2" gives
    // "--driver 2: no such driver; the drivers are 0-1 (see --list)".
    if (number && options.driver < driverCount)
        return true;
    // None and one have wordings of their own, because the range would read "0--1" for no drivers
    // and "0-0" for a single one.
    const QString there = driverCount == 0 ? QStringLiteral("there are no drivers")
                          : driverCount == 1 ? QStringLiteral("the only driver is 0")
                                             : QStringLiteral("the drivers are 0-%1").arg(driverCount - 1);
    *error = QStringLiteral("--driver %1: %2; %3 (see --list)")
                 .arg(shown(options.driverText), number ? QStringLiteral("no such driver") : QStringLiteral("not a driver number"), there);
    return false;
}

} // namespace capturetool
