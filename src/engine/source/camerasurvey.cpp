// SPDX-License-Identifier: LGPL-2.1-or-later
#include "camerasurvey.h"

#include "engine/source/camerasettings.h"
#include "engine/source/enginelog.h"
#include "engine/source/formatrange.h"
#include "engine/source/frameclock.h"
#include "engine/source/framesource.h"
#include "engine/source/jpegcheck.h"

#include <QJsonArray>
#include <QMap>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <linux/videodev2.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace quorvix::engine {

namespace {

// Far more bins than a plot can show would only make the report large.
constexpr int kMaxBins = 400;
// Below this many intervals a mode's figures say too little to advise on.
constexpr int kMinIntervalsForAdvice = 5;
// How far below the rate asked for a mode may deliver before it counts as slow: a camera's clock
// and the machine's differ by far less, and a dropped frame now and then by less than this.
constexpr double kSlowFraction = 0.95;
// Share of intervals that must fall on the mains rhythm for it to be named.
constexpr double kMainsShare = 0.9;

// Microseconds on the steady clock, which does not jump when the system time is set. measureMode()
// subtracts two of these readings for the delay to the first frame and hands them to FrameClock as
// arrival times, so they must come from one clock.
qint64 nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Fixed notation with a point as the decimal sign whatever the locale, which surveyToCsv() needs
// because a comma separates its fields.
QString number(double value, int decimals = 1)
{
    return QString::number(value, 'f', decimals);
}

// The whole-number test is exact, so 30000/1001 takes the second branch, where six significant
// digits make it 29.97.
QString rateText(double fps)
{
    // 29.97 and 7.5 as such; 30 without decimals.
    return fps == std::floor(fps) ? QString::number(fps, 'f', 0) : QString::number(fps, 'g', 6);
}

// Expects `sorted` in ascending order and `p` as a fraction from 0 to 1.
double percentile(const QList<double> &sorted, double p)
{
    // With ten values, p = 0.5 gives rank 5 and p = 0.95 gives ceil(9.5) = 10, the largest. An
    // even count thus yields the lower of the two middle values as the median, not their mean. The
    // clamp keeps p = 0 at rank 1.
    if (sorted.isEmpty())
        return 0;
    // Nearest rank: the smallest value with at least p of the values at or below it.
    const qsizetype rank = std::clamp<qsizetype>(qsizetype(std::ceil(p * double(sorted.size()))), 1, sorted.size());
    return sorted.at(rank - 1);
}

// The pointer returned points into `controls`, so it holds only while that list lives unchanged.
// Callers keep the list in a local or in the report for as long as they use it. Null when the
// camera has no such control.
const ControlInfo *controlById(const QList<ControlInfo> &controls, quint32 id)
{
    for (const ControlInfo &control : controls)
        if (control.id == id)
            return &control;
    return nullptr;
}

// The control's current value as the advice shows it to a person. A menu value that no entry names
// falls through to the plain number.
QString valueName(const ControlInfo &control)
{
    if (control.type == ControlType::Menu)
        for (const ControlMenuEntry &entry : control.menu)
            if (entry.value == control.value.toLongLong())
                return entry.name;
    if (control.type == ControlType::Boolean)
        return control.value.toLongLong() ? QStringLiteral("on") : QStringLiteral("off");
    return control.value.toString();
}

// Names a value the control need not have now, such as the one the advice recommends. `fallback`
// is used when this camera's menu does not list the value.
QString menuEntryName(const ControlInfo &control, qint64 value, const QString &fallback)
{
    for (const ControlMenuEntry &entry : control.menu)
        if (entry.value == value)
            return entry.name;
    return fallback;
}

// Not symmetric: `b` is the mode wanted, and a rate of 0 or less in it matches whatever rate `a`
// has. A wanted 1280x720 without a rate therefore selects that size at each rate listed. The
// fourcc decides when both sides have one, otherwise the format's name does.
bool sameMode(const SurveyMode &a, const SurveyMode &b)
{
    const bool samePixels = a.fourcc && b.fourcc ? a.fourcc == b.fourcc : a.pixelFormat == b.pixelFormat;
    return samePixels && a.size == b.size && (b.frameRate <= 0 || sameFrameRate(a.frameRate, b.frameRate));
}

// The size of an uncompressed picture, for the bytes per frame. A frame that was never filled has
// format -1 and counts as 0.
qint64 pictureBytes(const AVFrame *picture)
{
    if (!picture || picture->format < 0 || picture->width <= 0 || picture->height <= 0)
        return 0;
    // An alignment of 1 counts the rows without padding: 640x480 at two bytes per pixel is 614400.
    // FFmpeg answers a failure with a negative code, which must not be subtracted from the sum.
    const int bytes = av_image_get_buffer_size(AVPixelFormat(picture->format), picture->width, picture->height, 1);
    return std::max(0, bytes);
}

// Streams one mode from setting its format to stopping it, and reads until the frames' own time
// has covered `seconds` since the first one. A refused format or start comes back early with
// `error` set and `streamed` left unset. The figures are worked out only after the stream has
// stopped.
SurveyModeResult measureMode(FrameSource &source, const SurveyMode &mode, double seconds, std::stop_token stop)
{
    SurveyModeResult result;
    result.mode = mode;
    result.requestedIntervalMs = mode.frameRate > 0 ? 1000.0 / mode.frameRate : 0;
    // A stream may still be running from before the survey, and V4L2 drivers refuse a new format
    // while one is.
    source.stop();
    QString error;
    const FormatChoice format{mode.size, mode.pixelFormat, mode.fourcc, {}, mode.frameRate};
    if (!source.setFormat(format, &error)) {
        result.error = error;
        return result;
    }
    // Taken before start(), so that firstFrameMs includes the time the camera needs to begin
    // streaming.
    const qint64 startUs = nowUs();
    if (!source.start(&error)) {
        result.error = error;
        // ENOSPC from STREAMON: a USB camera's isochronous bandwidth is taken.
        result.noBandwidth = error.contains(QString::fromLocal8Bit(std::strerror(ENOSPC)), Qt::CaseInsensitive);
        return result;
    }
    SourceFrame frame;
    frame.picture = av_frame_alloc();
    FrameClock clock(startUs);
    // A negative firstUs means that no frame has come yet; endUs has no meaning until the first
    // one sets it.
    qint64 firstUs = -1, lastUs = -1, endUs = 0;
    qint64 bytes = 0;
    // If the picture could not be allocated the loop is not entered, and the mode ends as one that
    // gave no frame.
    while (frame.picture && !stop.stop_requested()) {
        const ReadStatus status = source.read(stop, frame, &error);
        // Added before the status is looked at, so that losses reported along with a stop or a
        // lost camera are counted too.
        result.lostByCamera += frame.lostBefore;
        result.missedByProgram += frame.missedBefore;
        result.damaged += frame.damagedBefore;
        if (status == ReadStatus::Stopped)
            break;
        // The frames that came before the camera was lost are still evaluated below, so a result
        // can have both `streamed` and an error.
        if (status == ReadStatus::Lost) {
            result.error = error;
            break;
        }
        // Read straight after read() returns, so that the time the JPEG check takes does not count
        // as a delay of the frame.
        const qint64 arrivalUs = nowUs();
        const qint64 timeUs = clock.stamp(frame.deviceTimeUs, arrivalUs);
        // The check every camera JPEG frame passes on its way to a preview or a movie: a frame
        // cut short counts as damaged here as it would there. It still came when it came, so it
        // keeps its place in the intervals.
        if (!frame.jpeg.isEmpty() && !checkCameraJpeg(frame.jpeg, frame.jpegSize))
            ++result.damaged;
        // Compressed frames count at the length they arrived with, others at the size their
        // picture takes. This has to come before av_frame_unref(), which resets the format and
        // dimensions that pictureBytes() reads.
        bytes += frame.jpeg.isEmpty() ? pictureBytes(frame.picture) : frame.jpeg.size();
        av_frame_unref(frame.picture);
        ++result.frames;
        // The first frame opens the measuring window and has no interval, so n frames give n - 1
        // intervals. At 10 fps over 2 seconds, frames at 0, 100, ... 2000 ms make 21 frames and 20
        // intervals. The wait for the first frame is compared with startUs and so uses the arrival
        // time, while the intervals use the clock's stamp.
        if (firstUs < 0) {
            firstUs = timeUs;
            endUs = timeUs + qint64(seconds * 1e6);
            result.firstFrameMs = double(arrivalUs - startUs) / 1000.0;
        } else {
            result.intervalsMs.append(double(timeUs - lastUs) / 1000.0);
        }
        lastUs = timeUs;
        // Tested after the frame is counted, so the frame that reaches the end of the window
        // belongs to it.
        if (timeUs >= endUs)
            break;
    }
    av_frame_free(&frame.picture);
    source.stop();
    // Asked only now, when the clock has seen the frames and its choice is the one the intervals
    // were measured with.
    result.driverClock = clock.choice() == FrameClock::Choice::Driver;
    result.streamed = result.frames > 0;
    // An error from read() is more exact than either of these texts and is kept.
    if (!result.streamed && result.error.isEmpty())
        result.error = stop.stop_requested() ? QStringLiteral("stopped before the first frame") : QStringLiteral("no frame came");
    if (result.frames > 0)
        result.bytesPerFrame = double(bytes) / double(result.frames);
    result.intervals = intervalStats(result.intervalsMs, result.requestedIntervalMs);
    // The rate is intervals over time, not frames over time: 31 frames spanning one second are 30
    // fps. Two frames at different times are the least that gives a rate.
    if (result.frames >= 2 && lastUs > firstUs) {
        result.measuredRate = double(result.frames - 1) * 1e6 / double(lastUs - firstUs);
        // Frames the camera sent but this program did not take are added back. With 28 frames in
        // one second and 3 missed, the measured rate is 27 fps and the camera's is 30, so the
        // camera is not blamed for a busy machine.
        result.cameraRate = double(result.frames - 1 + result.missedByProgram) * 1e6 / double(lastUs - firstUs);
    }
    // Positive means slower than asked: a mean of 40 ms against 33.3 ms is 20% off.
    if (result.requestedIntervalMs > 0 && result.intervals.count > 0)
        result.offPercent = (result.intervals.meanMs - result.requestedIntervalMs) / result.requestedIntervalMs * 100.0;
    return result;
}

// The mains rhythm the intervals keep, 50 or 60 (Hz), or 0: most intervals are whole multiples of
// the light's half period (lamps on mains flicker at twice its frequency, and a camera that keeps
// its exposure in step with them delays frames to the next pulse), while the interval asked for is
// not one, so that a plain regular stream at a rate that fits the mains is not taken for it.
int mainsRhythm(const SurveyModeResult &mode, double *share)
{
    // `share` is written only when a rhythm is found, so the caller may read it only for a result
    // other than 0.
    if (mode.intervalsMs.size() < kMinIntervalsForAdvice || mode.requestedIntervalMs <= 0)
        return 0;
    // The steps are 10 ms for 50 Hz and 8.33 ms for 60 Hz. The tolerance comes to 0.5 ms for both.
    for (const int hz : {50, 60}) {
        const double step = 1000.0 / (2.0 * hz);
        const double tolerance = std::max(0.5, step * 0.05);
        const auto onStep = [&](double ms) {
            // Two frames almost together, 0.2 ms apart for example, round to k = 0, which would
            // count as on the step without the lower limit.
            const double k = std::round(ms / step);
            return k >= 1 && std::abs(ms - k * step) <= tolerance;
        };
        // At 30 fps the interval asked for, 33.3 ms, is four steps of 60 Hz, so only 50 Hz can be
        // found there. At 25 fps the 40 ms are four steps of 50 Hz, and only 60 Hz is left.
        if (onStep(mode.requestedIntervalMs))
            continue;
        QMap<qint64, int> multiples; // how many intervals are k steps long
        for (double ms : mode.intervalsMs)
            if (onStep(ms))
                ++multiples[qint64(std::round(ms / step))];
        // `on` counts all intervals on a step, `common` the different lengths seen often enough.
        // Of 100 intervals a length needs 5 to be common, so that a few late frames do not make a
        // second length.
        int on = 0, common = 0;
        for (int count : std::as_const(multiples)) {
            on += count;
            common += count * 20 >= int(mode.intervalsMs.size()); // at least 5% of them
        }
        const double fraction = double(on) / double(mode.intervalsMs.size());
        // The rhythm shows as intervals of two lengths a step apart that average out to the rate
        // asked for, or as every frame waiting for the step after its frame time (25 fps of 30
        // under 50 Hz): one length, but that one. A stream merely slower than asked whose
        // interval happens to be a whole number of steps is neither.
        const qint64 nextStep = qint64(std::ceil(mode.requestedIntervalMs / step - 0.05));
        // At 30 fps under 50 Hz nextStep is ceil(3.33 - 0.05) = 4. Intervals of 30, 30 and 40 ms
        // average 33.3 ms and pass as two common lengths; 40 ms throughout passes as the single
        // length of 4 steps. QMap keeps its keys in order, so firstKey() is the shortest length
        // seen, and it may be asked only of a map that is not empty.
        const bool rhythm = common >= 2 || (multiples.size() >= 1 && multiples.firstKey() == nextStep && common == 1);
        if (fraction >= kMainsShare && rhythm) {
            *share = fraction;
            return hz;
        }
    }
    return 0;
}

// The two interval lengths seen most often, for saying what the rhythm looks like.
QString commonIntervals(const QList<double> &intervalsMs)
{
    // Rounding to tenths groups intervals that differ by jitter alone: 33.32 and 33.34 ms both
    // count under 333. Whole keys also avoid comparing doubles for equality.
    QMap<qint64, int> counts; // tenths of a millisecond
    for (double ms : intervalsMs)
        ++counts[qint64(std::llround(ms * 10))];
    QList<std::pair<int, qint64>> byCount;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        byCount.append({it.value(), it.key()});
    std::sort(byCount.begin(), byCount.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    QStringList shown;
    for (qsizetype i = 0; i < std::min<qsizetype>(2, byCount.size()); ++i)
        shown << QStringLiteral("%1 ms").arg(number(double(byCount.at(i).second) / 10.0));
    std::sort(shown.begin(), shown.end());
    return shown.join(QStringLiteral(" and "));
}

// For a mode slower than asked while auto exposure is on: the rate it delivers in manual
// exposure, with the exposure no longer than a frame time, measured briefly; -1 when the mode is
// not slow, the camera has no such control, or manual exposure cannot be set. The controls are
// put back as they were before the next mode.
double rateInManualExposure(FrameSource &source, const SurveyModeResult &mode, double seconds, std::stop_token stop)
{
    // At 30 fps asked for, a camera rate of 28.5 or more is not slow. The test uses cameraRate, so
    // frames this program missed do not start a second measurement.
    if (!mode.streamed || mode.mode.frameRate <= 0 || mode.intervals.count < kMinIntervalsForAdvice
        || mode.cameraRate >= mode.mode.frameRate * kSlowFraction)
        return -1;
    // Read before anything is changed: the values put back at the end come from this copy, and the
    // pointers below point into it.
    const QList<ControlInfo> controls = source.controls();
    const ControlInfo *autoExposure = controlById(controls, V4L2_CID_EXPOSURE_AUTO);
    if (!autoExposure || autoExposure->value.toLongLong() == V4L2_EXPOSURE_MANUAL)
        return -1;
    // The mode is switched before the exposure time is set, because a UVC camera refuses the time
    // while auto exposure governs it.
    if (!source.setControl(V4L2_CID_EXPOSURE_AUTO, qint64(V4L2_EXPOSURE_MANUAL), nullptr))
        return -1;
    // In 100 µs units: a frame time's worth at most.
    const ControlInfo *exposure = controlById(controls, V4L2_CID_EXPOSURE_ABSOLUTE);
    // At 30 fps, 33.3 ms make 333 units.
    const qint64 frameTime = qint64(std::floor(mode.requestedIntervalMs * 10));
    // An exposure is only ever shortened here, and not below the control's minimum. One that
    // already fits into the frame time stays as it is.
    if (exposure && exposure->value.toLongLong() > frameTime)
        source.setControl(V4L2_CID_EXPOSURE_ABSOLUTE, std::max(exposure->minimum, frameTime), nullptr);
    // One second at most, since this comes on top of the mode's own measurement and only has to
    // show whether the rate recovers.
    const SurveyModeResult manual = measureMode(source, mode.mode, std::min(1.0, seconds), stop);
    // The reverse of the order above: the exposure time goes back while the camera is still in
    // manual mode, then the automatic mode returns.
    if (exposure)
        source.setControl(V4L2_CID_EXPOSURE_ABSOLUTE, exposure->value, nullptr);
    source.setControl(V4L2_CID_EXPOSURE_AUTO, autoExposure->value, nullptr);
    // With fewer than two frames no rate was worked out, so the comparison counts as not made.
    return manual.streamed && manual.frames >= 2 ? manual.cameraRate : -1;
}

} // namespace

QString SurveyMode::text() const
{
    const QString base = QStringLiteral("%1 %2x%3").arg(pixelFormat).arg(size.width()).arg(size.height());
    return frameRate > 0 ? QStringLiteral("%1 at %2 fps").arg(base, rateText(frameRate)) : base;
}

// An empty list gives only the count, with no histogram. A positive `binMs` sets the starting bin
// width; otherwise it is a tenth of the interval asked for, or of the median when no rate was
// asked for, and at least 0.1 ms.
IntervalStats intervalStats(const QList<double> &intervalsMs, double requestedMs, double binMs)
{
    IntervalStats stats;
    stats.count = int(intervalsMs.size());
    if (intervalsMs.isEmpty())
        return stats;
    QList<double> sorted = intervalsMs;
    std::sort(sorted.begin(), sorted.end());
    stats.minimumMs = sorted.constFirst();
    stats.maximumMs = sorted.constLast();
    double sum = 0;
    for (double ms : sorted)
        sum += ms;
    stats.meanMs = sum / double(sorted.size());
    stats.medianMs = percentile(sorted, 0.5);
    stats.p95Ms = percentile(sorted, 0.95);
    stats.p99Ms = percentile(sorted, 0.99);
    double bin = binMs > 0 ? binMs : std::max(0.1, (requestedMs > 0 ? requestedMs : stats.medianMs) / 10.0);
    // One long gap can stretch the range far beyond the usual jitter. With 0.1 ms bins over 100 ms
    // the width doubles to 0.2 and then 0.4 ms, which leaves about 250 bins.
    while ((stats.maximumMs - stats.minimumMs) / bin >= kMaxBins)
        bin *= 2;
    stats.binMs = bin;
    // Bins centred on multiples of their width: a regular stream's interval (a tenth of it ten
    // times over) falls in the middle of one bin, not on the edge between two.
    stats.histogramStartMs = (std::floor(stats.minimumMs / bin + 0.5) - 0.5) * bin;
    const int bins = int((stats.maximumMs - stats.histogramStartMs) / bin) + 1;
    stats.histogram = QList<int>(bins, 0);
    // The clamp keeps a value that rounding puts just outside the range in the first or last bin.
    for (double ms : sorted)
        ++stats.histogram[std::clamp(int((ms - stats.histogramStartMs) / bin), 0, bins - 1)];
    return stats;
}

// One mode for each rate of each listed format. A format that lists no rates becomes one mode with
// rate 0, which is still streamed and measured but has no interval to be compared with and so gets
// no advice about its rate.
QList<SurveyMode> surveyModes(const QList<FormatChoice> &formats)
{
    QList<SurveyMode> modes;
    for (const FormatChoice &format : formats) {
        if (format.frameRates.isEmpty()) {
            modes.append({format.pixelFormat, format.fourcc, format.size, 0});
            continue;
        }
        for (double rate : format.frameRates)
            modes.append({format.pixelFormat, format.fourcc, format.size, rate});
    }
    return modes;
}

// Runs in the caller's thread until the modes are done or `stop` is requested, and calls
// `progress` before and after each mode from there. For each mode measureMode() comes first, then
// rateInManualExposure() if the mode proved slow. The camera's settings are put back and the
// advice is drawn from the finished report at the end, also after a stop.
SurveyReport surveyCamera(FrameSource &source, const SurveyOptions &options, std::stop_token stop, const SurveyProgress &progress)
{
    SurveyReport report;
    report.camera = source.driver();
    report.started = QDateTime::currentDateTimeUtc();
    report.secondsPerMode = options.secondsPerMode;
    // What the camera had: put back afterwards, whichever modes it was made to stream in.
    const CameraSettings before = readCameraSettings(source);
    // Read before the first mode, so these are the values the advice quotes as the present ones,
    // untouched by the trial in manual exposure.
    report.controls = source.controls();
    QList<SurveyMode> modes = surveyModes(source.formats());
    if (!options.only.isEmpty()) {
        // Listed modes that no wanted mode matches are dropped; the rest keep the camera's order.
        modes.removeIf([&](const SurveyMode &mode) {
            return std::none_of(options.only.begin(), options.only.end(), [&](const SurveyMode &wanted) { return sameMode(mode, wanted); });
        });
        // A size or rate inside a range, which the listing does not name, after the listed ones.
        const QList<FormatChoice> offered = source.formats();
        for (const SurveyMode &wanted : options.only) {
            FormatChoice asked;
            asked.size = wanted.size;
            asked.pixelFormat = wanted.pixelFormat;
            asked.fourcc = wanted.fourcc;
            asked.frameRate = wanted.frameRate;
            // The wanted mode goes second, because its missing rate is the one that matches any.
            // As `modes` grows in this loop, a mode asked for twice is added once. One the camera
            // does not accept gets no entry in the report.
            if (std::none_of(modes.begin(), modes.end(), [&](const SurveyMode &have) { return sameMode(have, wanted); })
                && acceptFormat(offered, asked, nullptr))
                modes.append(wanted);
        }
    }
    for (qsizetype i = 0; i < modes.size(); ++i) {
        if (stop.stop_requested()) {
            report.stopped = true;
            break;
        }
        if (progress.starting)
            progress.starting(int(i), int(modes.size()), modes.at(i));
        SurveyModeResult result = measureMode(source, modes.at(i), options.secondsPerMode, stop);
        // Uses the result just measured, and streams the same mode again only if it was slow.
        // After a stop that would be pointless.
        if (!stop.stop_requested())
            result.manualExposureRate = rateInManualExposure(source, result, options.secondsPerMode, stop);
        // A mode interrupted with two frames or more has at least one interval and is kept.
        if (stop.stop_requested() && result.frames < 2) {
            report.stopped = true; // cut short: says nothing about the mode
            break;
        }
        qCInfo(lcSource, "survey of %s: %s %s", qPrintable(report.camera.name), qPrintable(result.mode.text()),
               result.streamed ? qPrintable(QStringLiteral("%1 fps").arg(number(result.measuredRate, 2))) : qPrintable(result.error));
        report.modes.append(result);
        if (progress.measured)
            progress.measured(result);
    }
    // The settings include the format, which is applied to a source that is not streaming.
    source.stop();
    const AppliedSettings restored = applyCameraSettings(source, before);
    // What could not be put back goes to the log only; the report does not hold it.
    for (const QString &problem : restored.problems)
        qCWarning(lcSource, "%s after its survey: %s", qPrintable(report.camera.name), qPrintable(problem));
    report.advice = adviseFromSurvey(report);
    return report;
}

// These words are the "kind" values in the JSON report, so changing one changes the file format
// for its readers.
QString adviceKindName(SurveyAdvice::Kind kind)
{
    switch (kind) {
    case SurveyAdvice::Kind::SlowAutoExposure: return QStringLiteral("slow-auto-exposure");
    case SurveyAdvice::Kind::SlowerThanOffered: return QStringLiteral("slower-than-offered");
    case SurveyAdvice::Kind::MainsFlicker: return QStringLiteral("mains-flicker");
    case SurveyAdvice::Kind::Bandwidth: return QStringLiteral("usb-bandwidth");
    case SurveyAdvice::Kind::Damage: return QStringLiteral("damaged-frames");
    case SurveyAdvice::Kind::ProgramLoad: return QStringLiteral("program-load");
    }
    return {};
}

// Works from the report alone and does not touch the camera. Each mode gets at most one finding of
// its own, tested in this order: no bandwidth, mains rhythm, too slow. Damaged and missed frames
// are summed over the modes and come last, as one finding each.
QList<SurveyAdvice> adviseFromSurvey(const SurveyReport &report)
{
    QList<SurveyAdvice> advice;
    const ControlInfo *autoExposure = controlById(report.controls, V4L2_CID_EXPOSURE_AUTO);
    const ControlInfo *priority = controlById(report.controls, V4L2_CID_EXPOSURE_AUTO_PRIORITY);
    const ControlInfo *exposure = controlById(report.controls, V4L2_CID_EXPOSURE_ABSOLUTE);
    const ControlInfo *powerLine = controlById(report.controls, V4L2_CID_POWER_LINE_FREQUENCY);
    // Anything other than manual counts as automatic, since the menu has more than one automatic
    // mode.
    const bool autoExposureOn = autoExposure && autoExposure->value.toLongLong() != V4L2_EXPOSURE_MANUAL;
    const bool priorityOn = priority && priority->value.toLongLong() != 0;

    // Frames of the modes that had damaged or missed ones, for the share.
    qint64 damaged = 0, missed = 0, damagedOf = 0, missedOf = 0;
    QStringList damagedModes, missedModes;
    for (const SurveyModeResult &mode : report.modes) {
        const QString name = mode.mode.text();
        if (mode.noBandwidth) {
            QString compressed;
            // Looks for proof in the same survey that MJPEG at this size does stream, so the
            // advice can name a mode that worked. With several, the last one measured is named.
            for (const SurveyModeResult &other : report.modes)
                if (other.streamed && other.mode.size == mode.mode.size && other.mode.fourcc == v4l2_fourcc('M', 'J', 'P', 'G'))
                    compressed = other.mode.text();
            advice.append({SurveyAdvice::Kind::Bandwidth, name, QStringLiteral("refused to stream: the USB bandwidth it needs is taken"),
                           QStringLiteral("the driver answered the start of the stream with ENOSPC (%1)").arg(mode.error),
                           compressed.isEmpty()
                               ? QStringLiteral("a compressed format (MJPEG) at this size, a lower rate, fewer cameras on this USB port, or a port on another root hub (lsusb -t shows which)")
                               : QStringLiteral("%1, which streamed, or fewer cameras on this USB port, or a port on another root hub (lsusb -t shows which)").arg(compressed)});
            continue;
        }
        // Other failures get no advice; their error text stays with the mode in the report.
        if (!mode.streamed)
            continue;
        // Summed before the check on the number of intervals, so a mode too short to judge by its
        // rate still counts here.
        if (mode.damaged > 0) {
            damaged += mode.damaged;
            damagedOf += mode.frames;
            damagedModes << name;
        }
        if (mode.missedByProgram > 0) {
            missed += mode.missedByProgram;
            missedOf += mode.frames;
            missedModes << name;
        }
        if (mode.requestedIntervalMs <= 0 || mode.intervals.count < kMinIntervalsForAdvice)
            continue;
        double share = 0;
        // Tested before the rate, because the lamps can be what makes the mode slow: 25 fps of 30
        // under 50 Hz would otherwise be reported as a slow camera.
        if (const int hz = mainsRhythm(mode, &share)) {
            const qint64 matching = hz == 50 ? 1 : 2; // V4L2_CID_POWER_LINE_FREQUENCY_50HZ / _60HZ
            const QString setting = powerLine
                                        ? QStringLiteral("Power Line Frequency: %1 (now %2), or light the scene with daylight or lamps that do not flicker")
                                              .arg(menuEntryName(*powerLine, matching, QStringLiteral("%1 Hz").arg(hz)), valueName(*powerLine))
                                        : QStringLiteral("light the scene with daylight or lamps that do not flicker, or ask for a rate whose frame time is a multiple of %1 ms")
                                              .arg(number(1000.0 / (2.0 * hz)));
            advice.append({SurveyAdvice::Kind::MainsFlicker, name, QStringLiteral("frames come in the rhythm of %1 Hz mains lighting").arg(hz),
                           QStringLiteral("%1% of %2 intervals are multiples of %3 ms (%4 most often) where %5 ms was asked for")
                               .arg(number(share * 100, 0)).arg(mode.intervals.count).arg(number(1000.0 / (2.0 * hz)))
                               .arg(commonIntervals(mode.intervalsMs), number(mode.requestedIntervalMs)),
                           setting});
            continue;
        }
        // The camera is slow only if what it sent was: frames this program missed are its own.
        if (mode.cameraRate >= mode.mode.frameRate * kSlowFraction)
            continue;
        const QString measurement = QStringLiteral("mean interval %1 ms against %2 ms asked for (%3% off), over %4 intervals; median %5 ms, p95 %6 ms")
                                        .arg(number(mode.intervals.meanMs), number(mode.requestedIntervalMs), number(mode.offPercent))
                                        .arg(mode.intervals.count).arg(number(mode.intervals.medianMs), number(mode.intervals.p95Ms));
        const QString finding = QStringLiteral("delivers %1 fps of the %2 asked for").arg(number(mode.cameraRate), rateText(mode.mode.frameRate));
        // Auto exposure is named as the cause only where the mode kept its rate without it.
        const bool recoveredInManual = mode.manualExposureRate >= mode.mode.frameRate * kSlowFraction;
        if (autoExposureOn && recoveredInManual) {
            QString setting = QStringLiteral("%1: %2 (now %3)")
                                  .arg(autoExposure->name, menuEntryName(*autoExposure, V4L2_EXPOSURE_MANUAL, QStringLiteral("Manual Mode")),
                                       valueName(*autoExposure));
            // The same limit rateInManualExposure() tried, 333 units at 30 fps, so the advice
            // repeats what was seen to work.
            if (exposure)
                setting += QStringLiteral(", with %1 at most %2 (the frame time, in its 100 µs units)")
                               .arg(exposure->name).arg(qint64(std::floor(mode.requestedIntervalMs * 10)));
            if (priorityOn)
                setting += QStringLiteral("; or %1 off (now on: it lets auto exposure lower the rate)").arg(priority->name);
            advice.append({SurveyAdvice::Kind::SlowAutoExposure, name,
                           finding + QStringLiteral(" while %1 is %2: in dim light it lengthens the exposure beyond the frame time")
                                         .arg(autoExposure->name, valueName(*autoExposure)),
                           measurement + QStringLiteral("; with %1 in %2 it delivered %3 fps")
                                             .arg(autoExposure->name, menuEntryName(*autoExposure, V4L2_EXPOSURE_MANUAL, QStringLiteral("Manual Mode")),
                                                  number(mode.manualExposureRate)),
                           setting});
        } else {
            // Shown only if the trial was made, to tell the reader that manual exposure did not
            // help.
            const QString manual = mode.manualExposureRate >= 0
                                       ? QStringLiteral("; also with manual exposure: %1 fps").arg(number(mode.manualExposureRate))
                                       : QString();
            advice.append({SurveyAdvice::Kind::SlowerThanOffered, name, finding + QStringLiteral(", although it offers the rate"),
                           measurement + manual,
                           QStringLiteral("none on the camera: count on %1 fps in this mode, or use another mode").arg(number(mode.cameraRate))});
        }
    }
    // The finding belongs to a mode only when a single one was affected; otherwise its mode stays
    // empty and the measurement lists them.
    if (damaged > 0)
        advice.append({SurveyAdvice::Kind::Damage, damagedModes.size() == 1 ? damagedModes.constFirst() : QString(),
                       QStringLiteral("frames arrived cut short or corrupt"),
                       QStringLiteral("%1 damaged of %2 frames, in %3").arg(damaged).arg(damagedOf).arg(damagedModes.join(QStringLiteral(", "))),
                       QStringLiteral("the cable or the port: another cable, a port on the computer itself rather than a hub or a front-panel socket")});
    // Missed frames never reached the program and are not in the modes' frame counts, so they are
    // added to the total: 5 missed beside 95 taken are 5 of 100.
    if (missed > 0)
        advice.append({SurveyAdvice::Kind::ProgramLoad, missedModes.size() == 1 ? missedModes.constFirst() : QString(),
                       QStringLiteral("the driver dropped frames because this program took them too late"),
                       QStringLiteral("%1 frames missed of %2, in %3").arg(missed).arg(missed + missedOf).arg(missedModes.join(QStringLiteral(", "))),
                       QStringLiteral("load on this machine: fewer programs running, or a smaller or compressed mode")});
    return advice;
}

QByteArray surveyToJson(const SurveyReport &report)
{
    QJsonArray modes;
    for (const SurveyModeResult &mode : report.modes) {
        QJsonObject entry{{QStringLiteral("mode"), mode.mode.text()},
                          {QStringLiteral("pixelFormat"), mode.mode.pixelFormat},
                          {QStringLiteral("width"), mode.mode.size.width()},
                          {QStringLiteral("height"), mode.mode.size.height()},
                          {QStringLiteral("requestedRate"), mode.mode.frameRate},
                          {QStringLiteral("requestedIntervalMs"), mode.requestedIntervalMs},
                          {QStringLiteral("streamed"), mode.streamed},
                          {QStringLiteral("frames"), mode.frames},
                          {QStringLiteral("lostByCamera"), mode.lostByCamera},
                          {QStringLiteral("damaged"), mode.damaged},
                          {QStringLiteral("missedByProgram"), mode.missedByProgram}};
        // The code's four bytes are read as characters in memory order. V4L2 keeps the first
        // character in the lowest byte, so on a little-endian machine they come out in reading
        // order.
        if (mode.mode.fourcc)
            entry.insert(QStringLiteral("fourcc"), QString::fromLatin1(reinterpret_cast<const char *>(&mode.mode.fourcc), 4));
        if (!mode.error.isEmpty())
            entry.insert(QStringLiteral("error"), mode.error);
        entry.insert(QStringLiteral("noBandwidth"), mode.noBandwidth);
        // The figures are left out for a mode that gave no frame, so that a reader does not take a
        // 0 for a measurement.
        if (mode.streamed) {
            entry.insert(QStringLiteral("measuredRate"), mode.measuredRate);
            entry.insert(QStringLiteral("cameraRate"), mode.cameraRate);
            entry.insert(QStringLiteral("offPercent"), mode.offPercent);
            entry.insert(QStringLiteral("firstFrameMs"), mode.firstFrameMs);
            entry.insert(QStringLiteral("bytesPerFrame"), mode.bytesPerFrame);
            entry.insert(QStringLiteral("clock"), mode.driverClock ? QStringLiteral("driver") : QStringLiteral("arrival"));
            const IntervalStats &s = mode.intervals;
            QJsonArray counts;
            for (int count : s.histogram)
                counts.append(count);
            // Bin i of the histogram covers binMs from startMs + i * binMs, which is all a reader
            // needs to draw it.
            entry.insert(QStringLiteral("intervals"), QJsonObject{{QStringLiteral("count"), s.count},
                                                                   {QStringLiteral("minMs"), s.minimumMs},
                                                                   {QStringLiteral("medianMs"), s.medianMs},
                                                                   {QStringLiteral("meanMs"), s.meanMs},
                                                                   {QStringLiteral("p95Ms"), s.p95Ms},
                                                                   {QStringLiteral("p99Ms"), s.p99Ms},
                                                                   {QStringLiteral("maxMs"), s.maximumMs},
                                                                   {QStringLiteral("histogram"),
                                                                    QJsonObject{{QStringLiteral("startMs"), s.histogramStartMs},
                                                                                {QStringLiteral("binMs"), s.binMs},
                                                                                {QStringLiteral("counts"), counts}}}});
            QJsonArray intervals;
            // Rounded to whole microseconds, the resolution of the time stamps, which keeps long
            // binary fractions out of the file.
            for (double ms : mode.intervalsMs)
                intervals.append(std::round(ms * 1000.0) / 1000.0);
            entry.insert(QStringLiteral("intervalsMs"), intervals);
        }
        modes.append(entry);
    }
    QJsonArray advice;
    for (const SurveyAdvice &a : report.advice)
        advice.append(QJsonObject{{QStringLiteral("kind"), adviceKindName(a.kind)},
                                  {QStringLiteral("mode"), a.mode},
                                  {QStringLiteral("finding"), a.finding},
                                  {QStringLiteral("measurement"), a.measurement},
                                  {QStringLiteral("setting"), a.setting}});
    // The format name and version let a reader recognise the file before it relies on the members.
    const QJsonObject root{{QStringLiteral("format"), QStringLiteral("quorvix-camera-survey")},
                           {QStringLiteral("version"), 1},
                           {QStringLiteral("camera"), QJsonObject{{QStringLiteral("name"), report.camera.name},
                                                                  {QStringLiteral("identity"), report.camera.identity},
                                                                  {QStringLiteral("device"), report.camera.devicePath}}},
                           {QStringLiteral("started"), report.started.toString(Qt::ISODateWithMs)},
                           {QStringLiteral("secondsPerMode"), report.secondsPerMode},
                           {QStringLiteral("stopped"), report.stopped},
                           {QStringLiteral("modes"), modes},
                           {QStringLiteral("advice"), advice}};
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

QByteArray surveyToCsv(const SurveyReport &report)
{
    // Error texts can hold commas and quotes, so text fields are put in quotes and a quote inside
    // is doubled, as CSV readers expect.
    const auto quoted = [](const QString &text) {
        QString q = text;
        q.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        return QStringLiteral("\"%1\"").arg(q);
    };
    // The 23 names must stay in step with the fields joined below; a column added to one has to be
    // added at the same place in the other.
    QStringList lines{QStringLiteral("mode,pixel_format,width,height,requested_fps,streamed,measured_fps,camera_fps,requested_interval_ms,"
                                     "mean_interval_ms,off_percent,median_ms,p95_ms,p99_ms,max_ms,frames,lost_by_camera,damaged,"
                                     "missed_by_program,first_frame_ms,bytes_per_frame,clock,error")};
    for (const SurveyModeResult &m : report.modes) {
        const IntervalStats &s = m.intervals;
        // Unlike the JSON, a mode that did not stream still fills its row, so that the columns
        // line up. Its streamed field is 0 and its clock is empty, and its figures are not
        // measurements.
        lines << QStringList{quoted(m.mode.text()), quoted(m.mode.pixelFormat), QString::number(m.mode.size.width()),
                             QString::number(m.mode.size.height()), QString::number(m.mode.frameRate), m.streamed ? "1" : "0",
                             number(m.measuredRate, 3), number(m.cameraRate, 3), number(m.requestedIntervalMs, 3), number(s.meanMs, 3), number(m.offPercent, 2),
                             number(s.medianMs, 3), number(s.p95Ms, 3), number(s.p99Ms, 3), number(s.maximumMs, 3),
                             QString::number(m.frames), QString::number(m.lostByCamera), QString::number(m.damaged),
                             QString::number(m.missedByProgram), number(m.firstFrameMs, 1), number(m.bytesPerFrame, 0),
                             m.streamed ? (m.driverClock ? "driver" : "arrival") : "", quoted(m.error)}
                     .join(QLatin1Char(','));
    }
    return lines.join(QLatin1Char('\n')).toUtf8() + '\n';
}

} // namespace quorvix::engine
