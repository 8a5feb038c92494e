#include "testpatternsource.h"

#include "engine/averror.h"

#include "driverlist.h"
#include "enginelog.h"

#include <QFile>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

namespace quorvix::engine {

namespace {


QString fontFile()
{
    // An explicit file keeps text rendering independent of the fontconfig setup.
    for (const char *path : {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
                             "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                             "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"}) {
        if (QFile::exists(QString::fromLatin1(path)))
            return QString::fromLatin1(path);
    }
    return {};
}

AVFilterContext *addFilter(AVFilterGraph *graph, const char *filterName, const char *instanceName,
                           const QList<std::pair<const char *, QString>> &options, QString *error)
{
    const AVFilter *filter = avfilter_get_by_name(filterName);
    AVFilterContext *context = filter ? avfilter_graph_alloc_filter(graph, filter, instanceName) : nullptr;
    if (!context) {
        setError(error, QStringLiteral("FFmpeg filter \"%1\" is not available").arg(QString::fromLatin1(filterName)));
        return nullptr;
    }
    // Options are set one by one so that text never needs filter-graph escaping.
    for (const auto &[key, value] : options) {
        const int result = av_opt_set(context, key, value.toUtf8().constData(), AV_OPT_SEARCH_CHILDREN);
        if (result < 0) {
            setError(error, QStringLiteral("filter \"%1\" rejects %2=%3: %4")
                                .arg(QString::fromLatin1(filterName), QString::fromLatin1(key), value, avErrorText(result)));
            return nullptr;
        }
    }
    const int result = avfilter_init_str(context, nullptr);
    if (result < 0) {
        setError(error, QStringLiteral("cannot set up filter \"%1\": %2")
                            .arg(QString::fromLatin1(filterName), avErrorText(result)));
        return nullptr;
    }
    return context;
}

// QImage::Format_RGB32's bytes in memory, with and without the alpha byte counting as such.
constexpr AVPixelFormat kOpaqueLayout = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? AV_PIX_FMT_BGRA : AV_PIX_FMT_ARGB;
constexpr AVPixelFormat kTextLayout = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_0RGB;

QString formatName()
{
    return QStringLiteral("RGB");
}

} // namespace

const QList<TestPatternSource::Pattern> &TestPatternSource::patterns()
{
    static const QList<Pattern> list{
        {"Moving test pattern", "testsrc2", nullptr},
        {"SMPTE colour bars", "smptebars", nullptr},
        {"SMPTE HD colour bars", "smptehdbars", nullptr},
        {"RGB test pattern", "rgbtestsrc", nullptr},
        {"Plain colour", "color", "0x3060C0"},
    };
    return list;
}

QList<QSize> TestPatternSource::sizes()
{
    return {QSize(320, 240), QSize(640, 480), QSize(800, 600), QSize(1024, 768),
            QSize(1280, 720), QSize(1920, 1080)};
}

QList<double> TestPatternSource::rates()
{
    return {5, 10, 15, 25, 30, 60};
}

TestPatternSource::TestPatternSource() = default;

TestPatternSource::~TestPatternSource()
{
    freeGraph();
}

DriverInfo TestPatternSource::driver() const
{
    return testPatternDriver();
}

DriverCapabilities TestPatternSource::capabilities() const
{
    return {true, true, true, true};
}

QList<FormatChoice> TestPatternSource::formats() const
{
    QList<FormatChoice> list;
    for (QSize size : sizes())
        list.append({size, formatName(), 0, rates(), rates().last()});
    return list;
}

FormatChoice TestPatternSource::currentFormat() const
{
    std::lock_guard lock(m_mutex);
    return {m_settings.size, formatName(), 0, rates(), double(m_settings.rate)};
}

bool TestPatternSource::setFormat(const FormatChoice &format, QString *error)
{
    if (!sizes().contains(format.size)) {
        setError(error, QStringLiteral("the test pattern has no %1x%2 size")
                            .arg(format.size.width()).arg(format.size.height()));
        return false;
    }
    const QList<double> offered = rates();
    int rate = int(offered.last());
    if (format.frameRate > 0) {
        const auto match = std::find_if(offered.cbegin(), offered.cend(),
                                        [&](double r) { return qAbs(r - format.frameRate) < 1e-3; });
        if (match == offered.cend()) {
            setError(error, QStringLiteral("the test pattern has no %1 fps rate").arg(format.frameRate));
            return false;
        }
        rate = int(*match);
    }
    std::lock_guard lock(m_mutex);
    m_settings.size = format.size;
    m_settings.rate = rate;
    m_settingsChanged = true;
    return true;
}

QList<ControlInfo> TestPatternSource::controls() const
{
    std::lock_guard lock(m_mutex);
    ControlInfo pattern;
    pattern.id = TestPatternControl::Pattern;
    pattern.name = QStringLiteral("Pattern");
    pattern.type = ControlType::Menu;
    pattern.maximum = patterns().size() - 1;
    pattern.value = qint64(m_settings.pattern);
    for (qsizetype i = 0; i < patterns().size(); ++i)
        pattern.menu.append({qint64(i), QString::fromLatin1(patterns().at(i).name)});

    ControlInfo text;
    text.id = TestPatternControl::OverlayText;
    text.name = QStringLiteral("Overlay text");
    text.type = ControlType::String;
    text.maximum = 200; // characters
    text.value = m_settings.overlayText;
    return {pattern, text};
}

bool TestPatternSource::setControl(quint32 id, const QVariant &value, QString *error)
{
    std::lock_guard lock(m_mutex);
    switch (id) {
    case TestPatternControl::Pattern: {
        bool ok = false;
        const qint64 index = value.toLongLong(&ok);
        if (!ok || index < 0 || index >= patterns().size()) {
            setError(error, QStringLiteral("no test pattern number %1").arg(value.toString()));
            return false;
        }
        m_settings.pattern = int(index);
        break;
    }
    case TestPatternControl::OverlayText: {
        if (!value.canConvert<QString>()) {
            setError(error, QStringLiteral("overlay text must be text"));
            return false;
        }
        m_settings.overlayText = value.toString().left(200);
        break;
    }
    default:
        setError(error, QStringLiteral("the test pattern has no control %1").arg(id));
        return false;
    }
    m_settingsChanged = true;
    return true;
}

bool TestPatternSource::start(QString *error)
{
    Settings settings;
    {
        std::lock_guard lock(m_mutex);
        settings = m_settings;
        m_settingsChanged = false;
    }
    if (!buildGraph(settings, error))
        return false;
    m_base = std::chrono::steady_clock::now();
    m_tick = 0;
    return true;
}

void TestPatternSource::stop()
{
    freeGraph();
}

void TestPatternSource::freeGraph()
{
    avfilter_graph_free(&m_graph);
    avfilter_graph_free(&m_textGraph);
    m_patternSink = m_textSource = m_sink = nullptr;
}

// Frames leave as BGRA (on little-endian machines) with opaque alpha, the memory layout of QImage::Format_RGB32, so the
// consumer can use them as they are. The sources write alpha 255 in BGRA, but drawtext would blend
// its translucent box into the alpha bytes too; so the text is drawn in a second graph that sees
// the same buffer as BGR0, whose fourth byte no filter touches. Neither step copies pixels.
bool TestPatternSource::buildGraph(const Settings &settings, QString *error)
{
    freeGraph();
    m_graph = avfilter_graph_alloc();
    m_textGraph = avfilter_graph_alloc();
    if (!m_graph || !m_textGraph) {
        setError(error, QStringLiteral("out of memory"));
        return false;
    }
    // Generating is cheap next to drawing text; one thread leaves the second core to the program.
    m_graph->nb_threads = 1;
    m_textGraph->nb_threads = 1;

    const auto addSink = [&](AVFilterGraph *graph, AVFilterContext *last, AVPixelFormat format) -> AVFilterContext * {
        AVFilterContext *sink = avfilter_graph_alloc_filter(graph, avfilter_get_by_name("buffersink"), "out");
        const AVPixelFormat formats[] = {format, AV_PIX_FMT_NONE};
        if (!sink || av_opt_set_int_list(sink, "pix_fmts", formats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN) < 0
            || avfilter_init_str(sink, nullptr) < 0 || avfilter_link(last, 0, sink, 0) < 0) {
            setError(error, QStringLiteral("cannot set up the test pattern's output"));
            return nullptr;
        }
        return sink;
    };
    const auto configure = [&](AVFilterGraph *graph) {
        const int result = avfilter_graph_config(graph, nullptr);
        if (result < 0)
            setError(error, QStringLiteral("cannot start the test pattern: %1").arg(avErrorText(result)));
        return result >= 0;
    };

    const Pattern &pattern = patterns().at(settings.pattern);
    const QString size = QStringLiteral("%1x%2").arg(settings.size.width()).arg(settings.size.height());
    QList<std::pair<const char *, QString>> sourceOptions{{"size", size},
                                                          {"rate", QString::number(settings.rate)}};
    if (pattern.colour)
        sourceOptions.append({"color", QString::fromLatin1(pattern.colour)});
    AVFilterContext *source = addFilter(m_graph, pattern.filter, "pattern", sourceOptions, error);
    if (!source || !(m_patternSink = addSink(m_graph, source, kOpaqueLayout)) || !configure(m_graph))
        return false;

    const AVRational timeBase = av_buffersink_get_time_base(m_patternSink);
    const AVRational frameRate = av_buffersink_get_frame_rate(m_patternSink);
    const auto rational = [](AVRational r) { return QStringLiteral("%1/%2").arg(r.num).arg(r.den); };
    m_textSource = addFilter(m_textGraph, "buffer", "frames",
                             {{"video_size", size},
                              {"pix_fmt", QString::fromLatin1(av_get_pix_fmt_name(kTextLayout))},
                              {"time_base", rational(timeBase)},
                              {"frame_rate", rational(frameRate)},
                              {"pixel_aspect", QStringLiteral("1/1")}},
                             error);
    if (!m_textSource)
        return false;

    // The drawn number continues the count of the previous graph, and the stream time continues
    // too, so a frame found in a file can be matched to its place in the stream.
    const QString font = fontFile();
    const QString fontSize = QString::number(qMax(12, settings.size.height() / 20));
    auto textOptions = [&](const QString &text, const QString &y, const char *expansion) {
        QList<std::pair<const char *, QString>> options{
            {"text", text},         {"expansion", QString::fromLatin1(expansion)},
            {"fontsize", fontSize}, {"fontcolor", QStringLiteral("white")},
            {"box", QStringLiteral("1")}, {"boxcolor", QStringLiteral("black@0.6")},
            {"boxborderw", QStringLiteral("4")}, {"x", QStringLiteral("8")},
            {"y", y}};
        if (!font.isEmpty())
            options.append({"fontfile", font});
        else
            options.append({"font", QStringLiteral("Monospace")});
        return options;
    };
    const QString infoText = QStringLiteral("Frame %{eif:n+%1:d:7}  %{pts:hms:%2}  %{localtime:%X}")
                                 .arg(m_framesMade)
                                 .arg(double(m_streamTimeUs) / 1e6, 0, 'f', 6);
    AVFilterContext *info = addFilter(m_textGraph, "drawtext", "info",
                                      textOptions(infoText, QStringLiteral("8"), "normal"), error);
    if (!info || avfilter_link(m_textSource, 0, info, 0) < 0)
        return false;
    AVFilterContext *last = info;
    if (!settings.overlayText.isEmpty()) {
        AVFilterContext *overlay =
            addFilter(m_textGraph, "drawtext", "overlay",
                      textOptions(settings.overlayText, QStringLiteral("h-th-12"), "none"), error);
        if (!overlay || avfilter_link(last, 0, overlay, 0) < 0)
            return false;
        last = overlay;
    }
    if (!(m_sink = addSink(m_textGraph, last, kTextLayout)) || !configure(m_textGraph))
        return false;
    m_running = settings;
    m_graphFirst = m_framesMade;
    return true;
}

ReadStatus TestPatternSource::read(std::stop_token stop, SourceFrame &out, QString *error)
{
    using namespace std::chrono;
    out.jpeg.clear();
    out.deviceTimeUs = -1;
    out.lostBefore = out.missedBefore = out.damagedBefore = 0;
    AVFrame *frame = out.picture;
    {
        std::unique_lock lock(m_mutex);
        if (m_settingsChanged) {
            const Settings settings = m_settings;
            m_settingsChanged = false;
            lock.unlock();
            const int previousRate = m_running.rate;
            if (!buildGraph(settings, error))
                return ReadStatus::Lost;
            if (settings.rate != previousRate) {
                m_base = steady_clock::now();
                m_tick = 0;
            }
        }
    }
    if (!m_sink) {
        setError(error, QStringLiteral("the test pattern is not running"));
        return ReadStatus::Lost;
    }
    // Make the frame first and hand it over at its deadline, so delivery is on time.
    int result = av_buffersink_get_frame(m_patternSink, frame);
    if (result >= 0) {
        frame->format = kTextLayout; // same bytes; alpha is opaque and stays so
        result = av_buffersrc_add_frame(m_textSource, frame); // takes the frame's reference
    }
    if (result >= 0)
        result = av_buffersink_get_frame(m_sink, frame);
    if (result >= 0)
        frame->format = kOpaqueLayout;
    if (result < 0) {
        av_frame_unref(frame);
        setError(error, QStringLiteral("the test pattern stopped: %1").arg(avErrorText(result)));
        return ReadStatus::Lost;
    }
    // Absolute deadlines from one base: rounding never accumulates into drift.
    const nanoseconds periodNs(1'000'000'000LL / m_running.rate);
    auto deadline = m_base + nanoseconds(m_tick * 1'000'000'000LL / m_running.rate);
    const auto now = steady_clock::now();
    if (now > deadline + 2 * periodNs) {
        // Far behind (machine busy or suspended): restart the schedule rather than burst.
        m_base += now - deadline;
        deadline = now;
    }
    if (!sleepUntil(stop, deadline)) {
        av_frame_unref(frame);
        return ReadStatus::Stopped;
    }
    ++m_tick;
    ++m_framesMade;
    m_streamTimeUs += 1'000'000LL / m_running.rate;
    return ReadStatus::Frame;
}

} // namespace quorvix::engine
