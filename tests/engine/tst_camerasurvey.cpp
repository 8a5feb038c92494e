// SPDX-License-Identifier: LGPL-2.1-or-later
// The camera survey's figures and advice: statistics of known intervals, each piece of advice from
// figures that carry its cause (and none from figures that do not), and a survey of the test
// pattern, which streams at its rates and gets its format back afterwards.
#include "engine/source/testpatternsource.h"
#include "engine/source/camerasurvey.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <linux/videodev2.h>

using namespace quorvix::engine;

namespace {

// Builds a menu control that stands at `value`, which also serves as its default. Both menus below
// share the range 0 to 3, so the range alone does not say which values exist: the entries do.
ControlInfo menuControl(quint32 id, const QString &name, qint64 value, QList<ControlMenuEntry> entries)
{
    return {id, name, ControlType::Menu, 0, 3, 1, value, QVariant(value), std::move(entries)};
}

// Entries carry their own values, here 1 and 3 with gaps between, so a name has to be found by
// value and not by position in the list.
const QList<ControlMenuEntry> kAutoExposureMenu{{1, QStringLiteral("Manual Mode")}, {3, QStringLiteral("Aperture Priority Mode")}};
const QList<ControlMenuEntry> kPowerLineMenu{{0, QStringLiteral("Disabled")}, {1, QStringLiteral("50 Hz")}, {2, QStringLiteral("60 Hz")}};

// A streamed mode at `rate` whose intervals repeat `pattern` (ms) `times` times.
SurveyModeResult streamed(const QString &format, double rate, QList<double> pattern, int times = 20)
{
    SurveyModeResult m;
    m.mode = {format, format == QLatin1String("MJPEG") ? v4l2_fourcc('M', 'J', 'P', 'G') : v4l2_fourcc('Y', 'U', 'Y', 'V'),
              QSize(640, 480), rate};
    m.streamed = true;
    // `rate` must not be zero, since the requested interval divides by it.
    m.requestedIntervalMs = 1000.0 / rate;
    for (int i = 0; i < times; ++i)
        m.intervalsMs.append(pattern);
    // An interval lies between two frames, so there is one frame more than intervals: 20 intervals
    // make the 21 frames that the damage row expects in its text.
    m.frames = m.intervalsMs.size() + 1;
    m.intervals = intervalStats(m.intervalsMs, m.requestedIntervalMs);
    double total = 0;
    for (double ms : m.intervalsMs)
        total += ms;
    // The rate comes from the whole span, not from single intervals: {40, 30, 30} taken 20 times
    // is 60 intervals in 2000 ms, which is 30 fps although no interval is 33.3 ms.
    m.measuredRate = double(m.intervalsMs.size()) * 1000.0 / total;
    m.cameraRate = m.measuredRate;
    // Positive means slower than asked: intervals of 66.7 ms against 33.3 ms give +100 percent.
    m.offPercent = (m.intervals.meanMs - m.requestedIntervalMs) / m.requestedIntervalMs * 100.0;
    return m;
}

} // namespace

class TestCameraSurvey : public QObject
{
    Q_OBJECT

private slots:
    void statisticsOfKnownIntervals();
    // Qt Test calls the function with the _data suffix first, then runs the test of the same name
    // once for each row it added.
    void adviceFollowsItsCause_data();
    void adviceFollowsItsCause();
    void surveyOfTheTestPattern();
};

void TestCameraSurvey::statisticsOfKnownIntervals()
{
    QList<double> intervals;
    for (int i = 100; i >= 1; --i) // out of order: the statistics sort a copy
        intervals.append(i);
    const IntervalStats s = intervalStats(intervals, 50);
    QCOMPARE(s.count, 100);
    QCOMPARE(s.minimumMs, 1.0);
    // The median is a value that occurred, the 50th of the 100 sorted ones, not the midpoint 50.5
    // between the two middle ones. The percentiles below follow the same pattern.
    QCOMPARE(s.medianMs, 50.0);
    QCOMPARE(s.meanMs, 50.5);
    QCOMPARE(s.p95Ms, 95.0);
    QCOMPARE(s.p99Ms, 99.0);
    QCOMPARE(s.maximumMs, 100.0);
    QCOMPARE(s.binMs, 5.0); // a tenth of the interval asked for
    QCOMPARE(s.histogramStartMs, -2.5); // bins centred on multiples of 5 ms
    // Bins 5 ms wide from -2.5 ms have to reach past 100 ms: 21 of them end at 102.5 ms.
    QCOMPARE(s.histogram.size(), 21);
    int total = 0;
    for (int count : s.histogram)
        total += count;
    QCOMPARE(total, 100);
    QCOMPARE(s.histogram.at(0), 2); // 1, 2
    QCOMPARE(s.histogram.at(20), 3); // 98..100
    // A regular stream lands in one bin, whatever rounding its intervals carry.
    const IntervalStats regular = intervalStats(QList<double>(30, 1000.0 / 15), 1000.0 / 30);
    // The bins are 3.33 ms wide here, so 66.7 ms is 20 widths and falls on a bin's centre. With
    // edges on the multiples instead, rounding could split these equal intervals over two bins.
    QCOMPARE(regular.histogram.count(0), regular.histogram.size() - 1);
    QCOMPARE(intervalStats({}).count, 0);
}

void TestCameraSurvey::adviceFollowsItsCause_data()
{
    QTest::addColumn<QList<SurveyModeResult>>("modes");
    QTest::addColumn<QList<ControlInfo>>("controls");
    QTest::addColumn<QStringList>("kinds");
    QTest::addColumn<QString>("said"); // in the advice's texts, when any

    const ControlInfo autoOn = menuControl(V4L2_CID_EXPOSURE_AUTO, "Auto Exposure", 3, kAutoExposureMenu);
    const ControlInfo autoOff = menuControl(V4L2_CID_EXPOSURE_AUTO, "Auto Exposure", 1, kAutoExposureMenu);
    // The current value is on while the default is off, so advice has to go by the value in force.
    const ControlInfo priorityOn{V4L2_CID_EXPOSURE_AUTO_PRIORITY, "Exposure, Dynamic Framerate", ControlType::Boolean, 0, 1, 1, 0, QVariant(qint64(1)), {}};
    const ControlInfo powerOff = menuControl(V4L2_CID_POWER_LINE_FREQUENCY, "Power Line Frequency", 0, kPowerLineMenu);
    const double frame30 = 1000.0 / 30;

    QTest::newRow("on time: nothing to say") << QList{streamed("YUYV", 30, {frame30})} << QList{autoOn} << QStringList() << QString();
    SurveyModeResult halfRate = streamed("YUYV", 30, {2 * frame30});
    // The full rate returns once exposure is manual, which pins the loss on auto exposure.
    halfRate.manualExposureRate = 30;
    QTest::newRow("half rate, full in manual exposure")
        << QList{halfRate} << QList{autoOn, priorityOn} << QStringList{"slow-auto-exposure"}
        << "Auto Exposure: Manual Mode (now Aperture Priority Mode); or Exposure, Dynamic Framerate off";
    // The row above holds its own copy, so changing this result affects only the next row.
    halfRate.manualExposureRate = 15;
    QTest::newRow("half rate, also in manual exposure")
        << QList{halfRate} << QList{autoOn} << QStringList{"slower-than-offered"} << "also with manual exposure: 15.0 fps";
    QTest::newRow("half rate, auto exposure off")
        << QList{streamed("YUYV", 30, {2 * frame30})} << QList{autoOff} << QStringList{"slower-than-offered"}
        << "delivers 15.0 fps of the 30 asked for, although it offers the rate";
    // The mean is exactly the 33.3 ms asked for, so only the rhythm can give the cause away. Lamps
    // on 50 Hz mains pulse 100 times a second, hence steps of 10 ms.
    QTest::newRow("50 Hz rhythm, power line filter off")
        << QList{streamed("YUYV", 30, {40, 30, 30})} << QList{autoOff, powerOff} << QStringList{"mains-flicker"}
        << "100% of 60 intervals are multiples of 10.0 ms (30.0 ms and 40.0 ms most often) where 33.3 ms was asked for";
    QTest::newRow("every frame on the next 10 ms step: 25 of 30 fps under 50 Hz")
        << QList{streamed("YUYV", 30, {40})} << QList{autoOff, powerOff} << QStringList{"mains-flicker"} << "Power Line Frequency: 50 Hz (now Disabled)";
    // 100 ms is ten steps of 10 ms, but also twelve of the 8.33 ms steps of 60 Hz, and far beyond
    // the first step after 33.3 ms.
    QTest::newRow("slow, its interval a whole number of steps: no rhythm")
        << QList{streamed("YUYV", 30, {100})} << QList{autoOff, powerOff} << QStringList{"slower-than-offered"} << QString();
    // 33.3 ms and 66.7 ms are 4 and 8 steps of 8.33 ms, yet they are just the intervals asked for.
    QTest::newRow("regular 30 fps is no 60 Hz rhythm")
        << QList{streamed("YUYV", 30, {frame30}), streamed("YUYV", 15, {2 * frame30})} << QList{autoOff, powerOff} << QStringList() << QString();
    SurveyModeResult refused;
    refused.mode = {"YUYV", v4l2_fourcc('Y', 'U', 'Y', 'V'), QSize(640, 480), 30};
    refused.noBandwidth = true;
    refused.error = "VIDIOC_STREAMON: No space left on device";
    QTest::newRow("no bandwidth, MJPEG streamed") << QList{refused, streamed("MJPEG", 30, {frame30})} << QList<ControlInfo>()
                                                  << QStringList{"usb-bandwidth"} << "MJPEG 640x480 at 30 fps, which streamed";
    SurveyModeResult damaged = streamed("MJPEG", 30, {frame30});
    damaged.damaged = 3;
    SurveyModeResult missed = streamed("YUYV", 30, {frame30});
    missed.missedByProgram = 2;
    QTest::newRow("damage and missed frames") << QList{damaged, missed} << QList<ControlInfo>()
                                              << QStringList{"damaged-frames", "program-load"} << "3 damaged of 21 frames, in MJPEG 640x480 at 30 fps";
}

void TestCameraSurvey::adviceFollowsItsCause()
{
    QFETCH(QList<SurveyModeResult>, modes);
    QFETCH(QList<ControlInfo>, controls);
    QFETCH(QStringList, kinds);
    QFETCH(QString, said);
    SurveyReport report;
    report.modes = modes;
    report.controls = controls;
    QStringList given, texts;
    for (const SurveyAdvice &a : adviseFromSurvey(report)) {
        given << adviceKindName(a.kind);
        texts << a.finding + " | " + a.measurement + " | " + a.setting;
    }
    // The whole list is compared, so a missing piece of advice, an extra one or a different order
    // fails the row.
    QCOMPARE(given, kinds);
    if (!said.isEmpty())
        QVERIFY2(texts.join('\n').contains(said), qPrintable(texts.join('\n')));
}

void TestCameraSurvey::surveyOfTheTestPattern()
{
    TestPatternSource pattern;
    const FormatChoice before = pattern.currentFormat();
    const QList<SurveyMode> all = surveyModes(pattern.formats());
    QVERIFY(all.size() >= 2);
    SurveyOptions options;
    options.secondsPerMode = 0.5;
    const SurveyMode small30{all.first().pixelFormat, 0, QSize(320, 240), 30}, vga60{all.first().pixelFormat, 0, QSize(640, 480), 60};
    // Both modes must be on offer, or the selection below would not yield the two results
    // expected.
    QVERIFY(all.contains(small30) && all.contains(vga60));
    options.only = {vga60, small30}; // measured in the driver's order, whatever the order asked in
    QStringList started;
    SurveyProgress progress;
    progress.starting = [&](int index, int count, const SurveyMode &mode) { started << QStringLiteral("%1/%2 %3").arg(index + 1).arg(count).arg(mode.text()); };
    const SurveyReport report = surveyCamera(pattern, options, std::stop_token(), progress);
    QCOMPARE(report.modes.size(), 2);
    QCOMPARE(started, (QStringList{"1/2 " + small30.text(), "2/2 " + vga60.text()}));
    for (const SurveyModeResult &m : report.modes) {
        QVERIFY2(m.streamed, qPrintable(m.error));
        // Half a second at 30 fps is about 15 frames, which leaves room for a slow start.
        QVERIFY(m.frames >= 5);
        QVERIFY(m.firstFrameMs >= 0);
        QVERIFY(m.bytesPerFrame > 0);
        // A mode without a rate would divide by zero. The 5 percent tolerance accepts 28.5 to 31.5
        // fps for 30.
        if (m.mode.frameRate > 0)
            QVERIFY2(std::abs(m.measuredRate - m.mode.frameRate) / m.mode.frameRate < 0.05,
                     qPrintable(QStringLiteral("%1: %2 fps").arg(m.mode.text()).arg(m.measuredRate)));
    }
    QVERIFY(sameFormatAndRate(pattern.currentFormat(), before));

    // Stopped before it begins: nothing measured, said so.
    std::stop_source stopped;
    stopped.request_stop();
    // The options are the same as before, so the empty result comes from the stop request alone.
    const SurveyReport none = surveyCamera(pattern, options, stopped.get_token());
    QVERIFY(none.stopped);
    QVERIFY(none.modes.isEmpty());

    const QJsonObject json = QJsonDocument::fromJson(surveyToJson(report)).object();
    QCOMPARE(json.value("format").toString(), QStringLiteral("quorvix-camera-survey"));
    QCOMPARE(json.value("modes").toArray().size(), 2);
    QCOMPARE(surveyToCsv(report).count('\n'), 3);
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestCameraSurvey)
#include "tst_camerasurvey.moc"
