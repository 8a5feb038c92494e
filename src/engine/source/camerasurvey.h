// SPDX-License-Identifier: LGPL-2.1-or-later
// Why is a camera slow: every mode it offers streamed for a while and measured from the driver's
// own time stamps, with advice drawn from the figures. Display-free; the control's camera report
// and quorvix-capture --survey show the same report.
#pragma once

#include "engine/source/sourcetypes.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <stop_token>

namespace quorvix::engine {

class FrameSource;

// One format, size and rate.
struct SurveyMode
{
    QString pixelFormat;
    quint32 fourcc = 0;
    QSize size;
    double frameRate = 0; // requested; 0 where the driver lists no rates (its own is used)

    QString text() const; // "MJPEG 1280x720 at 30 fps"
    friend bool operator==(const SurveyMode &, const SurveyMode &) = default;
};

// Frame intervals of one stream, from the driver's time stamps (or arrival times where the driver
// gives none or implausible ones), in milliseconds.
struct IntervalStats
{
    int count = 0;
    double minimumMs = 0;
    double medianMs = 0;
    double meanMs = 0;
    double p95Ms = 0;
    double p99Ms = 0;
    double maximumMs = 0;
    // Histogram of the intervals: bin i counts [startMs + i * binMs, startMs + (i + 1) * binMs).
    double histogramStartMs = 0;
    double binMs = 0;
    QList<int> histogram;
};

// Statistics of `intervalsMs` (order kept by the caller; this sorts a copy). The histogram has bins
// of `binMs` (0: a tenth of the requested interval, or of the median, at least 0.1 ms).
IntervalStats intervalStats(const QList<double> &intervalsMs, double requestedMs = 0, double binMs = 0);

// What one mode did.
struct SurveyModeResult
{
    SurveyMode mode;
    bool streamed = false;
    QString error;          // why it did not stream, in the driver's words
    bool noBandwidth = false; // the driver refused with ENOSPC: USB bandwidth
    double requestedIntervalMs = 0;
    double measuredRate = 0;  // frames per second over the measured time, by the stream's clock
    double offPercent = 0;    // (median interval - requested) / requested, in percent
    IntervalStats intervals;
    QList<double> intervalsMs;  // every interval, in order: the plot over time
    qint64 frames = 0;          // frames delivered
    qint64 lostByCamera = 0;    // gaps in the driver's sequence numbers
    qint64 damaged = 0;         // frames that arrived cut short or corrupt
    qint64 missedByProgram = 0; // gaps the driver left because this program took its frames too late
    double firstFrameMs = -1;   // from asking the stream to start to its first frame
    double bytesPerFrame = 0;   // mean data per frame as delivered (JPEG bytes, or the raw picture)
    bool driverClock = false;   // the intervals are the driver's; false: arrival times
    // A mode slower than asked while auto exposure is on is streamed again briefly with it in
    // manual mode (the exposure no longer than a frame time): the rate it delivered then, which
    // tells whether auto exposure is why; -1 when not tried.
    double manualExposureRate = -1;
};

// One piece of advice: what was found, the measurement it rests on, the setting that would change it.
struct SurveyAdvice
{
    enum class Kind { SlowAutoExposure, SlowerThanOffered, MainsFlicker, Bandwidth, Damage, ProgramLoad };
    Kind kind = Kind::SlowerThanOffered;
    QString mode;        // SurveyMode::text(), or empty for the whole camera
    QString finding;     // "delivers 15.0 fps of the 30 asked for"
    QString measurement; // "median interval 66.7 ms against 33.3 ms asked for, over 30 intervals"
    QString setting;     // "Auto Exposure: Manual Mode (now Aperture Priority Mode)"
};
QString adviceKindName(SurveyAdvice::Kind kind); // "slow-auto-exposure", for the JSON

struct SurveyReport
{
    DriverInfo camera;
    QDateTime started;            // UTC
    double secondsPerMode = 0;
    QList<ControlInfo> controls;  // as the camera had them when the survey began
    QList<SurveyModeResult> modes;
    QList<SurveyAdvice> advice;
    bool stopped = false;         // stopped before every mode was measured
};

struct SurveyOptions
{
    double secondsPerMode = 2;
    QList<SurveyMode> only; // these modes alone (matched by format, size and rate); empty: every mode
};

// Every mode `formats` offers: each size of each format at each rate, in the driver's order.
QList<SurveyMode> surveyModes(const QList<FormatChoice> &formats);

// Progress: the mode about to be measured (index of count), and each result as it is done.
struct SurveyProgress
{
    std::function<void(int index, int count, const SurveyMode &mode)> starting;
    std::function<void(const SurveyModeResult &result)> measured;
};

// Streams each mode on `source` (opened, not started) for the set time and measures it; stops
// between reads when `stop` is requested (the report then has the modes done so far). Puts the
// camera's format and control values back afterwards. Blocks: run it on a worker.
SurveyReport surveyCamera(FrameSource &source, const SurveyOptions &options, std::stop_token stop,
                          const SurveyProgress &progress = {});

// The advice the report's figures support, each naming what it rests on.
QList<SurveyAdvice> adviseFromSurvey(const SurveyReport &report);

// The report as JSON ("quorvix-camera-survey" version 1, README) and as CSV (one line per mode).
QByteArray surveyToJson(const SurveyReport &report);
QByteArray surveyToCsv(const SurveyReport &report);

} // namespace quorvix::engine
