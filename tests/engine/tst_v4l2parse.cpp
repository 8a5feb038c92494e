// SPDX-License-Identifier: LGPL-2.1-or-later
// Interpretation of recorded V4L2 answers (values as reported by real UVC cameras and vivid).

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
    std::memcpy(field, text, qMin(std::strlen(text), fieldSize));
}

v4l2_capability capability(const char *driver, const char *card, quint32 version, quint32 caps, quint32 deviceCaps)
{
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
    answer.type = V4L2_FRMSIZE_TYPE_DISCRETE;
    answer.discrete = {width, height};
    return answer;
}

v4l2_frmivalenum discreteInterval(quint32 numerator, quint32 denominator)
{
    v4l2_frmivalenum answer{};
    answer.type = V4L2_FRMIVAL_TYPE_DISCRETE;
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
    copyText(entry.name, sizeof entry.name, name);
    return entry;
}

constexpr quint32 kCaptureNode = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
constexpr quint32 kMetaNode = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
constexpr quint32 kAllCaps = kCaptureNode | kMetaNode | V4L2_CAP_DEVICE_CAPS;

} // namespace

Q_DECLARE_METATYPE(v4l2_frmsizeenum)
Q_DECLARE_METATYPE(v4l2_frmivalenum)

class TestV4l2Parse : public QObject
{
    Q_OBJECT

private slots:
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
    QTest::newRow("multi-planar") << quint32(V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_DEVICE_CAPS)
                                  << quint32(V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING) << true;
    QTest::newRow("old driver, no device caps") << quint32(kCaptureNode) << quint32(0) << true;
    QTest::newRow("output only") << quint32(V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_DEVICE_CAPS)
                                 << quint32(V4L2_CAP_VIDEO_OUTPUT) << false;
    QTest::newRow("m2m codec") << quint32(V4L2_CAP_VIDEO_M2M | V4L2_CAP_DEVICE_CAPS) << quint32(V4L2_CAP_VIDEO_M2M)
                               << false;
}

void TestV4l2Parse::captureNodes()
{
    QFETCH(quint32, caps);
    QFETCH(quint32, deviceCaps);
    QFETCH(bool, capture);
    QCOMPARE(v4l2::isVideoCaptureNode(capability("uvcvideo", "Cam", 0, caps, deviceCaps)), capture);
}

void TestV4l2Parse::driverInfo_data()
{
    QTest::addColumn<QByteArray>("driver");
    QTest::addColumn<QByteArray>("card");
    QTest::addColumn<quint32>("version");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("versionText");

    QTest::newRow("uvc") << QByteArray("uvcvideo") << QByteArray("HD Pro Webcam C920") << quint32(0x060112)
                         << "HD Pro Webcam C920" << "uvcvideo 6.1.18";
    QTest::newRow("card fills all 32 bytes")
        << QByteArray("uvcvideo") << QByteArray("Integrated Camera: Integrated CaXYZ") << quint32(0x050f00)
        << "Integrated Camera: Integrated Ca" << "uvcvideo 5.15.0";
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

    QTest::newRow("mjpeg") << quint32(V4L2_PIX_FMT_MJPEG) << "MJPEG" << true << -1;
    QTest::newRow("yuyv") << quint32(V4L2_PIX_FMT_YUYV) << "YUYV" << false << int(AV_PIX_FMT_YUYV422);
    QTest::newRow("nv12") << quint32(V4L2_PIX_FMT_NV12) << "NV12" << false << int(AV_PIX_FMT_NV12);
    // Two-buffer layouts would need a buffer per plane; such formats are not offered.
    QTest::newRow("nv12 in two buffers") << quint32(V4L2_PIX_FMT_NV12M) << "NM12" << false << -1;
    QTest::newRow("h264 not decoded here") << quint32(V4L2_PIX_FMT_H264) << "H264" << false << -1;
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
    QCOMPARE(v4l2::isReadableFormat(fourcc), jpeg || rawFormat >= 0);
}

void TestV4l2Parse::sizes_data()
{
    QTest::addColumn<QList<v4l2_frmsizeenum>>("answers");
    QTest::addColumn<QList<QSize>>("sizes");

    QTest::newRow("discrete, device order") << QList{discreteSize(1280, 720), discreteSize(640, 480),
                                                     discreteSize(640, 480), discreteSize(1920, 1080)}
                                            << QList{QSize(640, 480), QSize(1280, 720), QSize(1920, 1080)};
    v4l2_frmsizeenum stepwise{};
    stepwise.type = V4L2_FRMSIZE_TYPE_STEPWISE;
    stepwise.stepwise = {16, 1280, 16, 16, 720, 16};
    QTest::newRow("stepwise 16..1280 x 16..720 by 16")
        << QList{stepwise}
        << QList{QSize(320, 240), QSize(352, 288), QSize(640, 480), QSize(1280, 720)}; // 120, 360, 600: not by 16
    v4l2_frmsizeenum continuous{};
    continuous.type = V4L2_FRMSIZE_TYPE_CONTINUOUS;
    continuous.stepwise = {48, 704, 1, 32, 576, 1};
    QTest::newRow("continuous up to 704x576")
        << QList{continuous}
        << QList{QSize(160, 120), QSize(320, 240), QSize(352, 288), QSize(640, 360), QSize(640, 480), QSize(704, 576)};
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

    QTest::newRow("discrete uvc") << QList{discreteInterval(1, 30), discreteInterval(1, 15), discreteInterval(2, 15),
                                           discreteInterval(1, 5)}
                                  << QList<double>{5, 7.5, 15, 30};
    QTest::newRow("ntsc rate") << QList{discreteInterval(1001, 30000)} << QList<double>{30000.0 / 1001};
    QTest::newRow("zero interval ignored") << QList{discreteInterval(0, 30), discreteInterval(1, 0)}
                                           << QList<double>{};
    v4l2_frmivalenum range{};
    range.type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
    range.stepwise.min = {1, 60}; // shortest interval: highest rate
    range.stepwise.max = {1, 10};
    range.stepwise.step = {1, 1};
    QTest::newRow("continuous 10..60 fps") << QList{range} << QList<double>{10, 15, 20, 24, 25, 30, 50, 60};
}

void TestV4l2Parse::rates()
{
    QFETCH(QList<v4l2_frmivalenum>, answers);
    QFETCH(QList<double>, rates);
    const QList<double> parsed = v4l2::frameRates(answers);
    QCOMPARE(parsed.size(), rates.size());
    for (qsizetype i = 0; i < rates.size(); ++i)
        QCOMPARE(parsed.at(i), rates.at(i));
}

void TestV4l2Parse::controls()
{
    // Brightness as a UVC camera reports it.
    const auto brightness = v4l2::controlInfo(
        query(V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, "Brightness", -64, 64, 1, 0, V4L2_CTRL_FLAG_SLIDER), {}, 12);
    QVERIFY(brightness);
    QCOMPARE(brightness->id, quint32(V4L2_CID_BRIGHTNESS));
    QCOMPARE(brightness->name, QStringLiteral("Brightness"));
    QCOMPARE(brightness->type, ControlType::Integer);
    QCOMPARE(brightness->minimum, -64);
    QCOMPARE(brightness->maximum, 64);
    QCOMPARE(brightness->step, 1);
    QCOMPARE(brightness->defaultValue, 0);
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
    QCOMPARE(powerLine->menu, (QList<ControlMenuEntry>{{0, "Disabled"}, {1, "50 Hz"}, {2, "60 Hz"}}));
    QCOMPARE(powerLine->value.toLongLong(), 2);

    // Exposure auto priority: boolean; inactive while manual exposure is off.
    const auto priority = v4l2::controlInfo(query(V4L2_CID_EXPOSURE_AUTO_PRIORITY, V4L2_CTRL_TYPE_BOOLEAN,
                                                  "Exposure, Dynamic Framerate", 0, 1, 1, 0, V4L2_CTRL_FLAG_INACTIVE),
                                            {}, 1);
    QVERIFY(priority);
    QCOMPARE(priority->type, ControlType::Boolean);
    QVERIFY(priority->inactive);

    const auto reset = v4l2::controlInfo(query(V4L2_CID_PAN_RESET, V4L2_CTRL_TYPE_BUTTON, "Pan, Reset", 0, 0, 0, 0), {}, 0);
    QVERIFY(reset);
    QCOMPARE(reset->type, ControlType::Button);
    QCOMPARE(reset->step, 1);
    QVERIFY(!reset->value.isValid());

    const auto readOnly = v4l2::controlInfo(
        query(V4L2_CID_GAIN, V4L2_CTRL_TYPE_INTEGER, "Gain", 0, 255, 1, 0, V4L2_CTRL_FLAG_READ_ONLY), {}, 3);
    QVERIFY(readOnly && readOnly->readOnly);

    // Integer menu (vivid): entries show their values.
    v4l2_querymenu value{};
    value.id = 0x009819a0;
    value.index = 1;
    value.value = 1000000;
    const auto integerMenu =
        v4l2::controlInfo(query(0x009819a0, V4L2_CTRL_TYPE_INTEGER_MENU, "Link Frequency", 0, 1, 1, 0), {value}, 1);
    QVERIFY(integerMenu);
    QCOMPARE(integerMenu->menu, (QList<ControlMenuEntry>{{1, "1000000"}}));
}

void TestV4l2Parse::controlsLeftOut_data()
{
    QTest::addColumn<quint32>("type");
    QTest::addColumn<quint32>("flags");

    QTest::newRow("disabled") << quint32(V4L2_CTRL_TYPE_INTEGER) << quint32(V4L2_CTRL_FLAG_DISABLED);
    QTest::newRow("class heading") << quint32(V4L2_CTRL_TYPE_CTRL_CLASS) << quint32(0);
    QTest::newRow("64-bit integer") << quint32(V4L2_CTRL_TYPE_INTEGER64) << quint32(0);
    QTest::newRow("menu without entries") << quint32(V4L2_CTRL_TYPE_MENU) << quint32(0);
}

void TestV4l2Parse::controlsLeftOut()
{
    QFETCH(quint32, type);
    QFETCH(quint32, flags);
    QVERIFY(!v4l2::controlInfo(query(V4L2_CID_CONTRAST, type, "Contrast", 0, 3, 1, 0, flags), {}, 0));
}

QTEST_GUILESS_MAIN(TestV4l2Parse)
#include "tst_v4l2parse.moc"
