// SPDX-License-Identifier: LGPL-2.1-or-later
#include "testpatternsource.h"

#include "driverlist.h"
#include "enginelog.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace quorvix::engine {

namespace {

// Paints test pictures and hands them over at a steady pace. setFormat() and setControl() only
// store the wanted settings under the mutex and raise a flag. start(), or the next read(), copies
// them out and passes them to the painter through configure(), which keeps the accepted set in
// m_running. start() also sets the base time the deadlines count from, so it comes before read().
// Each read() paints a frame, sleeps until its deadline and only then advances the counters.
QString formatName()
{
    return QStringLiteral("RGB");
}

} // namespace

// A pattern's position here is the value of the Pattern control and of the stored setting, so
// reordering the list changes what a given number selects.
const QList<TestPatternSource::Pattern> &TestPatternSource::patterns()
{
    static const QList<Pattern> list{
        {"Moving test pattern", PatternPainter::Kind::Moving},
        {"SMPTE colour bars", PatternPainter::Kind::SmpteBars},
        {"SMPTE HD colour bars", PatternPainter::Kind::SmpteHdBars},
        {"RGB test pattern", PatternPainter::Kind::RgbBars},
        {"Plain colour", PatternPainter::Kind::Plain},
    };
    return list;
}

QList<QSize> TestPatternSource::sizes()
{
    return {QSize(320, 240), QSize(640, 480), QSize(800, 600), QSize(1024, 768),
            QSize(1280, 720), QSize(1920, 1080)};
}

// Ascending whole numbers: callers take last() as the highest, and the rate is kept as an int that
// read() divides by, so zero must stay out.
QList<double> TestPatternSource::rates()
{
    return {5, 10, 15, 25, 30, 60};
}

TestPatternSource::TestPatternSource() = default;

TestPatternSource::~TestPatternSource() = default;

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

// Reports the settings last accepted, which read() may not have taken up yet.
FormatChoice TestPatternSource::currentFormat() const
{
    std::lock_guard lock(m_mutex);
    return {m_settings.size, formatName(), 0, rates(), double(m_settings.rate)};
}

// Both size and rate are checked before anything is stored, so a refused format leaves the old one
// in force.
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
        // The tolerance lets a rounded rate through: 29.9995 is 0.0005 from 30 and matches, while
        // 29.97 is 0.03 away and is refused.
        const auto match = std::find_if(offered.cbegin(), offered.cend(),
                                        [&](double r) { return sameFrameRate(r, format.frameRate); });
        if (match == offered.cend()) {
            setError(error, QStringLiteral("the test pattern has no %1 fps rate").arg(format.frameRate));
            return false;
        }
        // Takes the listed rate, not the requested one: int(29.9995) would give 29.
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
    // The highest valid index, so 4 for five patterns.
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
        // configure() indexes patterns() with this number unchecked, so the range has to be
        // enforced here.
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
        // Longer text is cut, not refused, at the same 200 that controls() announces as the
        // maximum.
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
        // The copy already holds every change so far; left set, the flag would make the first
        // read() configure the painter again.
        m_settingsChanged = false;
    }
    if (!configure(settings, error))
        return false;
    // Taken after configure(), so setup time does not count against the schedule. With tick 0 the
    // first frame is due at once. The frame number and stream time are not reset.
    m_base = std::chrono::steady_clock::now();
    m_tick = 0;
    return true;
}

void TestPatternSource::stop()
{
    m_configured = false;
}

// m_running changes only on success, so it describes what the painter last accepted; after a
// failure m_configured is false.
bool TestPatternSource::configure(const Settings &settings, QString *error)
{
    m_configured = m_painter.configure(patterns().at(settings.pattern).kind, settings.size, settings.overlayText, error);
    if (m_configured)
        m_running = settings;
    return m_configured;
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
            // The painter is set up from the copy without the lock, so setters on other threads
            // need not wait for it.
            lock.unlock();
            const int previousRate = m_running.rate;
            if (!configure(settings, error))
                return ReadStatus::Lost;
            // Ticks were counted at the old rate. Tick 300 is 10 s after the base at 30 fps but 20
            // s at 15 fps, so keeping it would stall the stream for 10 s. A change of pattern,
            // text or size keeps the schedule.
            if (settings.rate != previousRate) {
                m_base = steady_clock::now();
                m_tick = 0;
            }
        }
    }
    if (!m_configured) {
        setError(error, QStringLiteral("the test pattern is not running"));
        return ReadStatus::Lost;
    }
    // Make the frame first and hand it over at its deadline, so delivery is on time.
    if (!m_painter.paint(frame, m_framesMade, m_streamTimeUs, error)) {
        av_frame_unref(frame);
        return ReadStatus::Lost;
    }
    // Absolute deadlines from one base: rounding never accumulates into drift.
    const nanoseconds periodNs(1'000'000'000LL / m_running.rate);
    // Multiplying before dividing keeps whole seconds exact: at 30 fps tick 3 falls at 100,000,000
    // ns, where three rounded periods give 99,999,999.
    auto deadline = m_base + nanoseconds(m_tick * 1'000'000'000LL / m_running.rate);
    const auto now = steady_clock::now();
    if (now > deadline + 2 * periodNs) {
        // Far behind (machine busy or suspended): restart the schedule rather than burst.
        m_base += now - deadline;
        // The base has moved by the same delay, so this tick is due now and the next one a full
        // period later.
        deadline = now;
    }
    if (!sleepUntil(stop, deadline)) {
        av_frame_unref(frame);
        return ReadStatus::Stopped;
    }
    // Reached only for a delivered frame: one given up while sleeping leaves its number and time
    // to the next.
    ++m_tick;
    ++m_framesMade;
    m_streamTimeUs += 1'000'000LL / m_running.rate;
    return ReadStatus::Frame;
}

} // namespace quorvix::engine
