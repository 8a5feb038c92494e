// SPDX-License-Identifier: LGPL-2.1-or-later
// Interpretation of recorded V4L2 answers (values as reported by real UVC cameras and vivid).

#include "engine/source/formatrange.h"
#include "engine/source/v4l2parse.h"

#include <QTest>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <cstring>

using namespace quorvix::engine;

namespace {

// V4L2 text fields need no terminating NUL when full.
void copyText(void *field, size_t fieldSize, const char *text)
{
    // Longer text is cut at the field size and then has no NUL. Shorter text is ended by the zeros
    // already in the field, so callers must pass a zero-initialised struct.
    std::memcpy(field, text, qMin(std::strlen(text), fieldSize));
}

v4l2_capability capability(const char *driver, const char *card, quint32 version, quint32 caps, quint32 deviceCaps)
{
    // Zeroing the struct ends short names with NUL and leaves the unset fields at 0. The two
    // capability words stay separate: one describes the whole device, the other the opened node.
    v4l2_capability cap{};
    copyText(cap.driver, sizeof cap.driver, driver);
    copyText(cap.card, sizeof cap.card, card);
    cap.version = version;
    cap.capabilities = caps;
    cap.device_caps = deviceCaps;
    return cap;
}

v4l2_frmsizeenum discreteSize(quint32 width, quint32 height)
{
    v4l2_frmsizeenum answer{};
    // The type says which member of the union is valid, so it has to match the member filled in
    // below.
    answer.type = V4L2_FRMSIZE_TYPE_DISCRETE;
    answer.discrete = {width, height};
    return answer;
}

v4l2_frmivalenum discreteInterval(quint32 numerator, quint32 denominator)
{
    v4l2_frmivalenum answer{};
    answer.type = V4L2_FRMIVAL_TYPE_DISCRETE;
    // V4L2 reports the time per frame in seconds, not the rate: 1/30 stands for 30 fps and 2/15
    // for 7.5 fps.
    answer.discrete = {numerator, denominator};
    return answer;
}

v4l2_queryctrl query(quint32 id, quint32 type, const char *name, qint32 minimum, qint32 maximum, qint32 step,
                     qint32 defaultValue, quint32 flags = 0)
{
    v4l2_queryctrl q{};
    q.id = id;
    q.type = type;
    copyText(q.name, sizeof q.name, name);
    q.minimum = minimum;
    q.maximum = maximum;
    q.step = step;
    q.default_value = defaultValue;
    q.flags = flags;
    return q;
}

v4l2_querymenu menuEntry(quint32 id, quint32 index, const char *name)
{
    v4l2_querymenu entry{};
    entry.id = id;
    entry.index = index;
    // The name shares a union with the 64-bit value of integer menus, so this helper suits text
    // menus; the integer menu entry in controls() is filled by hand.
    copyText(entry.name, sizeof entry.name, name);
    return entry;
}

v4l2_frmsizeenum sizeRangeAnswer(quint32 type, v4l2_frmsize_stepwise range)
{
    v4l2_frmsizeenum answer{};
    answer.type = type;
    // Stepwise and continuous answers both use this member, so the type is left to the caller.
    answer.stepwise = range;
    return answer;
}

v4l2_frmivalenum intervalRangeAnswer(quint32 type, v4l2_fract shortest, v4l2_fract longest, v4l2_fract step)
{
    v4l2_frmivalenum answer{};
    answer.type = type;
    // The order is minimum, maximum, step. The minimum is the shortest interval and therefore the
    // highest rate.
    answer.stepwise = {shortest, longest, step};
    return answer;
}

constexpr quint32 kCaptureNode = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
constexpr quint32 kMetaNode = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
// The union of what the camera's nodes can do. The DEVICE_CAPS bit says that the device_caps field
// is filled in and describes the single node.
constexpr quint32 kAllCaps = kCaptureNode | kMetaNode | V4L2_CAP_DEVICE_CAPS;

} // namespace

// Lets QVariant, and with it the test table columns, carry the plain V4L2 structs. The macro has
// to stand at global scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(v4l2_frmsizeenum)
Q_DECLARE_METATYPE(v4l2_frmivalenum)

class TestV4l2Parse : public QObject
{
    Q_OBJECT

private slots:
    // The _data slots fill the tables, and the slot of the same name without the suffix runs once
    // for each row.
    void captureNodes_data();
    void captureNodes();
    void driverInfo_data();
    void driverInfo();
    void pixelFormats_data();
    void pixelFormats();
    void sizes_data();
    void sizes();
    void rates_data();
    void rates();
    void rangesTakeSizesAndRates_data();
    void rangesTakeSizesAndRates();
    void intervalAskedFor_data();
    void intervalAskedFor();
    void controls();
    void controlsLeftOut_data();
    void controlsLeftOut();
};

void TestV4l2Parse::captureNodes_data()
{
    QTest::addColumn<quint32>("caps");
    QTest::addColumn<quint32>("deviceCaps");
    QTest::addColumn<bool>("capture");

    QTest::newRow("uvc video node") << kAllCaps << (kCaptureNode | V4L2_CAP_DEVICE_CAPS) << true;
    // The metadata node of the same camera reports the same overall caps: device_caps decide.
    QTest::newRow("uvc metadata node") << kAllCaps << (kMetaNode | V4L2_CAP_DEVICE_CAPS) << false;
    // The streaming bit is present in the node's own word alone, so reading the overall word for
    // it would be misleading here.
    QTest::newRow("multi-planar") << quint32(V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_DEVICE_CAPS)
                                  << quint32(V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING) << true;
    // Without the DEVICE_CAPS bit the second word means nothing, so the overall capabilities have
    // to decide.
    QTest::newRow("old driver, no device caps") << quint32(kCaptureNode) << quint32(0) << true;
    QTest::newRow("output only") << quint32(V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_DEVICE_CAPS)
                                 << quint32(V4L2_CAP_VIDEO_OUTPUT) << false;
    // A memory-to-memory codec converts buffers it is handed and has no picture source, so it must
    // not be listed as a camera.
    QTest::newRow("m2m codec") << quint32(V4L2_CAP_VIDEO_M2M | V4L2_CAP_DEVICE_CAPS) << quint32(V4L2_CAP_VIDEO_M2M)
                               << false;
}

void TestV4l2Parse::captureNodes()
{
    QFETCH(quint32, caps);
    QFETCH(quint32, deviceCaps);
    QFETCH(bool, capture);
    // The driver, card and version are the same for each row; the two capability words alone vary.
    QCOMPARE(v4l2::isVideoCaptureNode(capability("uvcvideo", "Cam", 0, caps, deviceCaps)), capture);
}

void TestV4l2Parse::driverInfo_data()
{
    QTest::addColumn<QByteArray>("driver");
    QTest::addColumn<QByteArray>("card");
    QTest::addColumn<quint32>("version");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("versionText");

    // The version packs one number per byte: 0x06, 0x01 and 0x12 read as 6.1.18.
    QTest::newRow("uvc") << QByteArray("uvcvideo") << QByteArray("HD Pro Webcam C920") << quint32(0x060112)
                         << "HD Pro Webcam C920" << "uvcvideo 6.1.18";
    // The text has 35 characters, so copyText() drops "XYZ" and leaves the field without a NUL.
    // The parser has to stop at the end of the field instead of running on into the next one.
    QTest::newRow("card fills all 32 bytes")
        << QByteArray("uvcvideo") << QByteArray("Integrated Camera: Integrated CaXYZ") << quint32(0x050f00)
        << "Integrated Camera: Integrated Ca" << "uvcvideo 5.15.0";
    // A device without a card name is shown by its path, so the name is not left blank.
    QTest::newRow("empty card") << QByteArray("vivid") << QByteArray("") << quint32(0x060000) << "/dev/video3"
                                << "vivid 6.0.0";
}

void TestV4l2Parse::driverInfo()
{
    QFETCH(QByteArray, driver);
    QFETCH(QByteArray, card);
    QFETCH(quint32, version);
    QFETCH(QString, name);
    QFETCH(QString, versionText);
    const DriverInfo info = v4l2::driverInfo(
        capability(driver.constData(), card.constData(), version, kAllCaps, kCaptureNode), "/dev/video3");
    QCOMPARE(info.name, name);
    QCOMPARE(info.version, versionText);
    QCOMPARE(info.kind, DriverKind::V4l2);
    QCOMPARE(info.devicePath, QStringLiteral("/dev/video3"));
}

void TestV4l2Parse::pixelFormats_data()
{
    QTest::addColumn<quint32>("fourcc");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("jpeg");
    QTest::addColumn<int>("rawFormat");

    // A raw format of -1 means there is none. The name is not simply the code's four letters,
    // which are MJPG.
    QTest::newRow("mjpeg") << quint32(V4L2_PIX_FMT_MJPEG) << "MJPEG" << true << -1;
    QTest::newRow("yuyv") << quint32(V4L2_PIX_FMT_YUYV) << "YUYV" << false << int(AV_PIX_FMT_YUYV422);
    QTest::newRow("nv12") << quint32(V4L2_PIX_FMT_NV12) << "NV12" << false << int(AV_PIX_FMT_NV12);
    // Two-buffer layouts would need a buffer per plane; such formats are not offered.
    QTest::newRow("nv12 in two buffers") << quint32(V4L2_PIX_FMT_NV12M) << "NM12" << false << -1;
    // The name is still given for a format that cannot be read, so naming and readability are
    // separate questions.
    QTest::newRow("h264 not decoded here") << quint32(V4L2_PIX_FMT_H264) << "H264" << false << -1;
    // The byte 0x01 cannot be printed and becomes a question mark, and the trailing space is
    // dropped: four bytes give "A?B".
    QTest::newRow("unprintable") << quint32(v4l2_fourcc('A', 0x01, 'B', ' ')) << "A?B" << false << -1;
}

void TestV4l2Parse::pixelFormats()
{
    QFETCH(quint32, fourcc);
    QFETCH(QString, name);
    QFETCH(bool, jpeg);
    QFETCH(int, rawFormat);
    QCOMPARE(v4l2::pixelFormatName(fourcc), name);
    QCOMPARE(v4l2::isJpegFormat(fourcc), jpeg);
    QCOMPARE(v4l2::rawPixelFormat(fourcc), rawFormat);
    // Readable means either of the two ways in: JPEG data to decode, or a raw layout with a known
    // pixel format. NV12M and H264 have neither.
    QCOMPARE(v4l2::isReadableFormat(fourcc), jpeg || rawFormat >= 0);
}

void TestV4l2Parse::sizes_data()
{
    QTest::addColumn<QList<v4l2_frmsizeenum>>("answers");
    QTest::addColumn<QList<QSize>>("sizes");

    // The result is sorted from small to large whatever the device's order, and the repeated
    // 640x480 appears once.
    QTest::newRow("discrete, device order") << QList{discreteSize(1280, 720), discreteSize(640, 480),
                                                     discreteSize(640, 480), discreteSize(1920, 1080)}
                                            << QList{QSize(640, 480), QSize(1280, 720), QSize(1920, 1080)};
    v4l2_frmsizeenum stepwise{};
    stepwise.type = V4L2_FRMSIZE_TYPE_STEPWISE;
    // The fields are minimum, maximum and step, for width and then for height. 352x288 is on the
    // step because (352 - 16) / 16 = 21 and (288 - 16) / 16 = 17; 640x360 is not, as (360 - 16) /
    // 16 = 21.5.
    stepwise.stepwise = {16, 1280, 16, 16, 720, 16};
    QTest::newRow("stepwise 16..1280 x 16..720 by 16")
        << QList{stepwise}
        << QList{QSize(320, 240), QSize(352, 288), QSize(640, 480), QSize(1280, 720)}; // 120, 360, 600: not by 16
    v4l2_frmsizeenum continuous{};
    continuous.type = V4L2_FRMSIZE_TYPE_CONTINUOUS;
    // With a step of 1 the limits alone filter the common sizes: 640x360 now fits, while any size
    // wider than 704 or higher than 576 drops out.
    continuous.stepwise = {48, 704, 1, 32, 576, 1};
    QTest::newRow("continuous up to 704x576")
        << QList{continuous}
        << QList{QSize(160, 120), QSize(320, 240), QSize(352, 288), QSize(640, 360), QSize(640, 480), QSize(704, 576)};
    // No answers must give an empty list, not a guessed size.
    QTest::newRow("no answers") << QList<v4l2_frmsizeenum>{} << QList<QSize>{};
}

void TestV4l2Parse::sizes()
{
    QFETCH(QList<v4l2_frmsizeenum>, answers);
    QFETCH(QList<QSize>, sizes);
    QCOMPARE(v4l2::frameSizes(answers), sizes);
}

void TestV4l2Parse::rates_data()
{
    QTest::addColumn<QList<v4l2_frmivalenum>>("answers");
    QTest::addColumn<QList<double>>("rates");

    // Rates are the inverted intervals in ascending order, so 2/15 s becomes 7.5 and lands between
    // 5 and 15.
    QTest::newRow("discrete uvc") << QList{discreteInterval(1, 30), discreteInterval(1, 15), discreteInterval(2, 15),
                                           discreteInterval(1, 5)}
                                  << QList<double>{5, 7.5, 15, 30};
    QTest::newRow("ntsc rate") << QList{discreteInterval(1001, 30000)} << QList<double>{30000.0 / 1001};
    // A zero numerator would mean dividing by zero, and a zero denominator would give a rate of 0;
    // both are dropped.
    QTest::newRow("zero interval ignored") << QList{discreteInterval(0, 30), discreteInterval(1, 0)}
                                           << QList<double>{};
    v4l2_frmivalenum range{};
    range.type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
    range.stepwise.min = {1, 60}; // shortest interval: highest rate
    range.stepwise.max = {1, 10};
    range.stepwise.step = {1, 1};
    // A range is turned into the common rates inside it, both ends included. 5 and 7.5 lie below
    // 10 and are missing.
    QTest::newRow("continuous 10..60 fps") << QList{range} << QList<double>{10, 15, 20, 24, 25, 30, 50, 60};
    v4l2_frmivalenum stepped{};
    stepped.type = V4L2_FRMIVAL_TYPE_STEPWISE;
    stepped.stepwise = {{1, 60}, {1, 1}, {1, 60}}; // k/60 s: 24, 25 and 50 fps are not among them
    // 7.5 fps is 8/60 s and stays. 1 fps and 12 fps are also on the step but are not expected,
    // since a listing holds common rates and not each possible one.
    QTest::newRow("stepwise 1..60 fps by 1/60 s") << QList{stepped} << QList<double>{5, 7.5, 10, 15, 20, 30, 60};
}

void TestV4l2Parse::rates()
{
    QFETCH(QList<v4l2_frmivalenum>, answers);
    QFETCH(QList<double>, rates);
    const QList<double> parsed = v4l2::frameRates(answers);
    // Comparing the lengths first ends the test on a mismatch, so at() below cannot run past the
    // shorter list.
    QCOMPARE(parsed.size(), rates.size());
    // QCOMPARE is fuzzy for single doubles, so a value such as 30000 / 1001 need not match to the
    // last bit.
    for (qsizetype i = 0; i < rates.size(); ++i)
        QCOMPARE(parsed.at(i), rates.at(i));
}

// A camera's ranges as the engine keeps them, and what they take: the listing's common sizes and
// rates stay, and a size or rate off the list but inside the range and on its step is taken too;
// anything else is refused naming the range, with the nearest value it would take.
void TestV4l2Parse::rangesTakeSizesAndRates_data()
{
    QTest::addColumn<v4l2_frmsizeenum>("sizes");
    QTest::addColumn<v4l2_frmivalenum>("intervals");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<double>("rate");
    QTest::addColumn<QSize>("nearestSize");
    QTest::addColumn<double>("nearestRate");
    QTest::addColumn<QString>("reason"); // empty: taken

    // Intervals k/60 s: 60, 30, 20, 15, 12, 10 ... 1 fps.
    const auto byFour = sizeRangeAnswer(V4L2_FRMSIZE_TYPE_STEPWISE, {16, 1920, 4, 16, 1080, 4});
    const auto sixtieths = intervalRangeAnswer(V4L2_FRMIVAL_TYPE_STEPWISE, {1, 60}, {1, 1}, {1, 60});
    // Neither value is a common one, but both are on their steps: (400 - 16) / 4 = 96, (304 - 16)
    // / 4 = 72, and 12 fps is 5/60 s.
    QTest::newRow("stepwise: on both steps") << byFour << sixtieths << QSize(400, 304) << 12.0 << QSize(400, 304) << 12.0 << "";
    QTest::newRow("stepwise: a listed mode") << byFour << sixtieths << QSize(640, 480) << 30.0 << QSize(640, 480) << 30.0 << "";
    // The smallest width goes with the largest height and the longest interval, which shows that
    // the limits themselves are taken.
    QTest::newRow("stepwise: the range's corners") << byFour << sixtieths << QSize(16, 1080) << 1.0 << QSize(16, 1080) << 1.0 << "";
    // (301 - 16) / 4 = 71.25, and 71 steps from the minimum give 16 + 284 = 300. Steps count from
    // the minimum of the range.
    QTest::newRow("size off its step") << byFour << sixtieths << QSize(400, 301) << 12.0 << QSize(400, 300) << 12.0
                                       << "400x301 is not on the 4-pixel step of 16x16 to 1920x1080";
    // A rate of 0 asks for no particular rate: it comes back as 0 and the reason speaks of the
    // size alone.
    QTest::newRow("size outside") << byFour << sixtieths << QSize(2000, 1080) << 0.0 << QSize(1920, 1080) << 0.0
                                  << "2000x1080 is outside 16x16 to 1920x1080";
    // 13 fps is about 4.6 sixtieths of a second. The neighbours are 4/60 s (15 fps) and 5/60 s (12
    // fps), and the nearer one is 12.
    QTest::newRow("rate off the interval step") << byFour << sixtieths << QSize(400, 304) << 13.0 << QSize(400, 304) << 12.0
                                                << "13 fps is not on the interval step of 1 to 60 fps in interval steps of 1/60 s";
    QTest::newRow("rate above") << byFour << sixtieths << QSize(400, 304) << 90.0 << QSize(400, 304) << 60.0
                                << "90 fps is outside 1 to 60 fps in interval steps of 1/60 s";
    const auto continuous = sizeRangeAnswer(V4L2_FRMSIZE_TYPE_CONTINUOUS, {48, 704, 1, 32, 576, 1});
    const auto anyRate = intervalRangeAnswer(V4L2_FRMIVAL_TYPE_CONTINUOUS, {1, 30}, {1, 1}, {1, 1});
    QTest::newRow("continuous: any size and rate inside") << continuous << anyRate << QSize(401, 303) << 12.5 << QSize(401, 303)
                                                          << 12.5 << "";
    // A rate outside is moved to the nearest end. The text for a continuous range mentions no
    // interval step.
    QTest::newRow("continuous: rate below") << continuous << anyRate << QSize(401, 303) << 0.5 << QSize(401, 303) << 1.0
                                            << "0.5 fps is outside 1 to 30 fps";
    const auto uneven = sizeRangeAnswer(V4L2_FRMSIZE_TYPE_STEPWISE, {16, 1280, 8, 16, 720, 2});
    // (401 - 16) / 8 = 48.125, so the width goes back to 16 + 48 * 8 = 400; the height is on its
    // step of 2 and stays. The reason names both steps because they differ.
    QTest::newRow("steps differ in width and height") << uneven << anyRate << QSize(401, 300) << 0.0 << QSize(400, 300) << 0.0
                                                      << "401x300 is not on the 8x2-pixel step of 16x16 to 1280x720";
}

void TestV4l2Parse::rangesTakeSizesAndRates()
{
    QFETCH(v4l2_frmsizeenum, sizes);
    QFETCH(v4l2_frmivalenum, intervals);
    QFETCH(QSize, size);
    QFETCH(double, rate);
    QFETCH(QSize, nearestSize);
    QFETCH(double, nearestRate);
    QFETCH(QString, reason);

    // Discrete answers form no range. The invalid result is what tells a fixed list from a range.
    QVERIFY(!v4l2::sizeRange({discreteSize(640, 480)}).isValid());
    QVERIFY(!v4l2::rateRange({discreteInterval(1, 30)}).isValid());
    FormatChoice entry(QSize(640, 480), QStringLiteral("YUYV"), V4L2_PIX_FMT_YUYV, v4l2::frameRates({intervals}));
    // Checks the setup: the entry stands for a listed mode, so 640x480 must be among the common
    // sizes of the range in use.
    QVERIFY(v4l2::frameSizes({sizes}).contains(entry.size));
    entry.sizeRange = v4l2::sizeRange({sizes});
    entry.rateRange = v4l2::rateRange({intervals});
    QVERIFY(entry.sizeRange.isValid() && entry.rateRange.isValid());

    const FormatFit fit = fitFormat(entry, size, rate);
    QCOMPARE(fit.accepted(), reason.isEmpty());
    QCOMPARE(fit.reason, reason);
    // For an accepted request the nearest values are the requested ones; for a refused one they
    // are what the user could be offered instead.
    QCOMPARE(fit.size, nearestSize);
    QCOMPARE(fit.frameRate, nearestRate);
    // The nearest is always taken.
    QVERIFY(fitFormat(entry, fit.size, fit.frameRate).accepted());

    // The same answer from a listing: the size as asked, the rate as asked, or the reason.
    QString why;
    // The request leaves the fourcc at 0 and names the format by its text, so the match has to
    // work by name.
    const auto accepted = acceptFormat({entry}, FormatChoice(size, QStringLiteral("YUYV"), 0, {}, rate), &why);
    QCOMPARE(accepted.has_value(), reason.isEmpty());
    QCOMPARE(why, reason);
    if (accepted) {
        // The accepted mode has the requested size and not the 640x480 of the entry, while the
        // fourcc is filled in from the entry.
        QCOMPARE(accepted->size, size);
        QCOMPARE(accepted->fourcc, quint32(V4L2_PIX_FMT_YUYV));
        // When no rate was asked for, the rate that comes back is left unchecked.
        QVERIFY(rate == 0 || sameFrameRate(accepted->frameRate, rate));
        QCOMPARE(accepted->sizeRange, entry.sizeRange);
    }
}

// The interval a driver is asked for: exact, and on the range's step where it has one.
void TestV4l2Parse::intervalAskedFor_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<v4l2_frmivalenum>("intervals");
    QTest::addColumn<QString>("interval");

    const auto sixtieths = intervalRangeAnswer(V4L2_FRMIVAL_TYPE_STEPWISE, {1, 60}, {1, 1}, {1, 60});
    // Intervals from 1/5 s to 2 s, so rates from 5 down to 0.5 fps.
    const auto fifths = intervalRangeAnswer(V4L2_FRMIVAL_TYPE_STEPWISE, {1, 5}, {2, 1}, {1, 5});
    const auto any = intervalRangeAnswer(V4L2_FRMIVAL_TYPE_CONTINUOUS, {1, 60}, {1, 1}, {1, 1});
    QTest::newRow("whole, on a 1/60 s step") << 12.0 << sixtieths << "1/12";
    // 1 / 7.5 s is 8/60 s, written in lowest terms as 2/15.
    QTest::newRow("7.5 on a 1/60 s step") << 7.5 << sixtieths << "2/15";
    // The double cannot hold 30/7 exactly. Counting in whole steps gives 14/60 s and so 7/30
    // despite the rounding.
    QTest::newRow("30/7 fps on a 1/60 s step") << 60.0 / 14 << sixtieths << "7/30";
    QTest::newRow("on a 1/5 s step") << 2.5 << fifths << "2/5";
    QTest::newRow("12.5, continuous") << 12.5 << any << "2/25";
    QTest::newRow("NTSC, continuous") << 30000.0 / 1001 << any << "1001/30000";
    // Taken literally, 29.97 would give 100/2997. The rounded figure has to lead to the same exact
    // NTSC fraction as the row above.
    QTest::newRow("NTSC as written") << 29.97 << any << "1001/30000";
}

void TestV4l2Parse::intervalAskedFor()
{
    QFETCH(double, rate);
    QFETCH(v4l2_frmivalenum, intervals);
    QFETCH(QString, interval);
    const auto [numerator, denominator] = frameInterval(rate, v4l2::rateRange({intervals}));
    // Comparing the text also checks that the fraction is reduced: 5/60 would fail where 1/12 is
    // expected.
    QCOMPARE(QStringLiteral("%1/%2").arg(numerator).arg(denominator), interval);
}

void TestV4l2Parse::controls()
{
    // Brightness as a UVC camera reports it.
    const auto brightness = v4l2::controlInfo(
        query(V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, "Brightness", -64, 64, 1, 0, V4L2_CTRL_FLAG_SLIDER), {}, 12);
    // An empty optional ends the test here, before the arrows below would dereference it.
    QVERIFY(brightness);
    QCOMPARE(brightness->id, quint32(V4L2_CID_BRIGHTNESS));
    QCOMPARE(brightness->name, QStringLiteral("Brightness"));
    QCOMPARE(brightness->type, ControlType::Integer);
    QCOMPARE(brightness->minimum, -64);
    QCOMPARE(brightness->maximum, 64);
    QCOMPARE(brightness->step, 1);
    QCOMPARE(brightness->defaultValue, 0);
    // The current value is passed apart from the query, and 12 differs from the default of 0, so a
    // mix-up of the two would show. toLongLong() keeps the check independent of the integer type
    // stored.
    QCOMPARE(brightness->value.toLongLong(), 12);
    QVERIFY(!brightness->readOnly);

    // Power line frequency: a menu; entries of other controls and beyond the range are ignored.
    const auto powerLine = v4l2::controlInfo(
        query(V4L2_CID_POWER_LINE_FREQUENCY, V4L2_CTRL_TYPE_MENU, "Power Line Frequency", 0, 2, 1, 1),
        {menuEntry(V4L2_CID_POWER_LINE_FREQUENCY, 0, "Disabled"), menuEntry(V4L2_CID_POWER_LINE_FREQUENCY, 1, "50 Hz"),
         menuEntry(V4L2_CID_POWER_LINE_FREQUENCY, 2, "60 Hz"), menuEntry(V4L2_CID_POWER_LINE_FREQUENCY, 3, "Auto"),
         menuEntry(V4L2_CID_EXPOSURE_AUTO, 0, "Manual Mode")},
        2);
    QVERIFY(powerLine);
    QCOMPARE(powerLine->type, ControlType::Menu);
    // "Auto" has index 3, past the maximum of 2, and "Manual Mode" carries another control's id,
    // so three of the five entries remain.
    QCOMPARE(powerLine->menu, (QList<ControlMenuEntry>{{0, "Disabled"}, {1, "50 Hz"}, {2, "60 Hz"}}));
    QCOMPARE(powerLine->value.toLongLong(), 2);

    // Exposure auto priority: boolean; inactive while manual exposure is off.
    const auto priority = v4l2::controlInfo(query(V4L2_CID_EXPOSURE_AUTO_PRIORITY, V4L2_CTRL_TYPE_BOOLEAN,
                                                  "Exposure, Dynamic Framerate", 0, 1, 1, 0, V4L2_CTRL_FLAG_INACTIVE),
                                            {}, 1);
    QVERIFY(priority);
    QCOMPARE(priority->type, ControlType::Boolean);
    // An inactive control is kept and marked, not left out, because its state can change with
    // another control.
    QVERIFY(priority->inactive);

    const auto reset = v4l2::controlInfo(query(V4L2_CID_PAN_RESET, V4L2_CTRL_TYPE_BUTTON, "Pan, Reset", 0, 0, 0, 0), {}, 0);
    QVERIFY(reset);
    QCOMPARE(reset->type, ControlType::Button);
    // The query reports a step of 0 and the result has 1, so code that divides by the step or
    // counts with it never meets a zero.
    QCOMPARE(reset->step, 1);
    // A button has nothing to read back, so the 0 passed in must not turn into a value.
    QVERIFY(!reset->value.isValid());

    const auto readOnly = v4l2::controlInfo(
        query(V4L2_CID_GAIN, V4L2_CTRL_TYPE_INTEGER, "Gain", 0, 255, 1, 0, V4L2_CTRL_FLAG_READ_ONLY), {}, 3);
    QVERIFY(readOnly && readOnly->readOnly);

    // Integer menu (vivid): entries show their values.
    v4l2_querymenu value{};
    // Filled by hand because menuEntry() writes the name, which occupies the same bytes as this
    // value.
    value.id = 0x009819a0;
    value.index = 1;
    value.value = 1000000;
    const auto integerMenu =
        v4l2::controlInfo(query(0x009819a0, V4L2_CTRL_TYPE_INTEGER_MENU, "Link Frequency", 0, 1, 1, 0), {value}, 1);
    QVERIFY(integerMenu);
    // Index 0 is within the range but has no entry. The remaining one keeps its own index 1 and is
    // not renumbered, since that index is what a driver expects when the control is set.
    QCOMPARE(integerMenu->menu, (QList<ControlMenuEntry>{{1, "1000000"}}));
}

void TestV4l2Parse::controlsLeftOut_data()
{
    QTest::addColumn<quint32>("type");
    QTest::addColumn<quint32>("flags");

    QTest::newRow("disabled") << quint32(V4L2_CTRL_TYPE_INTEGER) << quint32(V4L2_CTRL_FLAG_DISABLED);
    QTest::newRow("class heading") << quint32(V4L2_CTRL_TYPE_CTRL_CLASS) << quint32(0);
    QTest::newRow("64-bit integer") << quint32(V4L2_CTRL_TYPE_INTEGER64) << quint32(0);
    // The empty menu comes from the test below, which passes no entries: a menu with nothing to
    // choose from is not offered.
    QTest::newRow("menu without entries") << quint32(V4L2_CTRL_TYPE_MENU) << quint32(0);
}

void TestV4l2Parse::controlsLeftOut()
{
    QFETCH(quint32, type);
    QFETCH(quint32, flags);
    // The id, name and range are the same in each row, so the type or the flag is what makes the
    // result empty.
    QVERIFY(!v4l2::controlInfo(query(V4L2_CID_CONTRAST, type, "Contrast", 0, 3, 1, 0, flags), {}, 0));
}

// Parsing recorded answers needs neither a display nor a camera, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestV4l2Parse)
#include "tst_v4l2parse.moc"
