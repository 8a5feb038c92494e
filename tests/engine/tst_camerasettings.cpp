// SPDX-License-Identifier: LGPL-2.1-or-later
// Who a camera is (the udev links that name it) and its remembered settings: the file, the store,
// and putting them back on a camera that has changed since they were saved.
#include "engine/source/cameraidentity.h"
#include "engine/output/presets/camerasettingsstore.h"
#include "engine/source/camerasettings.h"
#include "engine/source/framesource.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <linux/videodev2.h>

using namespace quorvix::engine;

namespace {

// A camera's controls as a UVC camera has them: exposure is refused while auto-exposure is on,
// and every set is noted, in order.
class ControlledSource final : public FrameSource
{
public:
    QList<ControlInfo> m_controls;
    QList<FormatChoice> m_formats;
    FormatChoice m_current;
    // Holds the names of the controls that were really set, in order. A refused set leaves no
    // entry, so a test can compare the whole list with the order it expects.
    QStringList m_sets;

    ControlledSource()
    {
        // Only the MJPEG format offers a second rate, 15, beside its preselected 30. That lets a
        // test tell a restored rate from the one the format comes with.
        m_formats = {{QSize(640, 480), QStringLiteral("MJPEG"), v4l2_fourcc('M', 'J', 'P', 'G'), {30, 15}, 30},
                     {QSize(640, 480), QStringLiteral("YUYV"), v4l2_fourcc('Y', 'U', 'Y', 'V'), {30}, 30}};
        // Starting on YUYV makes a restored MJPEG show up as a change, and gives the format that
        // is named when a saved one can't be had.
        m_current = m_formats.at(1);
        ControlInfo brightness{V4L2_CID_BRIGHTNESS, QStringLiteral("Brightness"), ControlType::Integer, 0, 255, 1, 128, qint64(128), {}};
        ControlInfo sharpness{V4L2_CID_SHARPNESS, QStringLiteral("Sharpness"), ControlType::Integer, 0, 7, 1, 3, qint64(3), {}};
        // The range 1 to 3 has a hole: 2 lies inside it but has no menu entry. A check of minimum
        // and maximum alone would let 2 through.
        ControlInfo autoExposure{V4L2_CID_EXPOSURE_AUTO, QStringLiteral("Auto Exposure"), ControlType::Menu, 1, 3, 1, 3, qint64(3),
                                 {{1, QStringLiteral("Manual Mode")}, {3, QStringLiteral("Aperture Priority Mode")}}};
        ControlInfo exposure{V4L2_CID_EXPOSURE_ABSOLUTE, QStringLiteral("Exposure Time, Absolute"), ControlType::Integer, 3, 2047, 1, 250, qint64(250), {}};
        // Matches the starting mode 3 of the auto exposure control; setControl() keeps the two in
        // step from then on.
        exposure.inactive = true;
        // In the camera's own order: the value before the mode that governs it, as uvcvideo lists them.
        m_controls = {brightness, sharpness, exposure, autoExposure};
    }

    // The last field is the identity that readCameraSettings() is expected to hand back, so it
    // must stay equal to the one the tests compare with.
    DriverInfo driver() const override { return {QStringLiteral("Cam"), {}, DriverKind::V4l2, {}, {}, QStringLiteral("v4l2:by-id/cam")}; }
    DriverCapabilities capabilities() const override { return {}; }
    bool start(QString *) override { return true; }
    void stop() override {}
    // Takes any format, offered or not, and never fails. A report that a format is gone must
    // therefore come from applyCameraSettings() comparing it with formats().
    bool setFormat(const FormatChoice &format, QString *) override
    {
        m_current = format;
        return true;
    }
    ReadStatus read(std::stop_token, SourceFrame &, QString *) override { return ReadStatus::Stopped; }
    QList<FormatChoice> formats() const override { return m_formats; }
    FormatChoice currentFormat() const override { return m_current; }
    QList<ControlInfo> controls() const override { return m_controls; }
    // Neither the range nor the menu entries are checked here, so clamping 300 to 255 or turning
    // down choice 2 is left to the caller. A refusal writes to error, so null may be passed only
    // for a set that is sure to succeed.
    bool setControl(quint32 id, const QVariant &value, QString *error) override
    {
        for (ControlInfo &c : m_controls) {
            if (c.id != id)
                continue;
            if (c.inactive) {
                *error = QStringLiteral("Permission denied");
                return false;
            }
            c.value = value;
            m_sets << c.name;
            // Only mode 1, manual, unlocks the exposure time; any other value locks it again. This
            // is what makes the order of sets matter: exposure before mode is refused, mode before
            // exposure works.
            if (id == V4L2_CID_EXPOSURE_AUTO)
                for (ControlInfo &e : m_controls)
                    if (e.id == V4L2_CID_EXPOSURE_ABSOLUTE)
                        e.inactive = value.toLongLong() != 1;
            return true;
        }
        *error = QStringLiteral("Invalid argument");
        return false;
    }
    qint64 value(quint32 id) const
    {
        for (const ControlInfo &c : m_controls)
            if (c.id == id)
                return c.value.toLongLong();
        // No control of this camera has -1 in its range, so a missing control can't pass for a
        // real value in a comparison.
        return -1;
    }
};

// The target is stored as given, so a relative one is resolved from dir, not from the working
// directory. An existing link is not overwritten: remove it first to point the name elsewhere. A
// failed check marks the test as failed but returns only from this helper.
void link(const QString &dir, const QString &name, const QString &target)
{
    QDir().mkpath(dir);
    QVERIFY2(QFile::link(target, QDir(dir).filePath(name)), qPrintable(name));
}

// An empty ordinary file stands in for a device node, so these tests need no camera and no rights
// to /dev.
void touch(const QString &path)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

} // namespace

// QTest runs each private slot as a test, and the slot ending in _data supplies the rows for the
// one it is named after. Every test makes its own temporary folder or camera, so none relies on
// what another left behind.
class TestCameraSettings : public QObject
{
    Q_OBJECT

private slots:
    void identityFromUdevLinks_data();
    void identityFromUdevLinks();
    void identitySurvivesRenumbering();
    void settingsPutBackAutomaticModesFirst();
    void whatCannotBePutBackIsSaid();
    void fileRoundTripAndStore();
    void damagedOrForeignFilesAreRefused();
};

void TestCameraSettings::identityFromUdevLinks_data()
{
    // Links as udev makes them in <dev>/v4l: "by-id NAME>NODE" and "by-path NAME>NODE", ';'-separated.
    QTest::addColumn<QString>("links");
    QTest::addColumn<QString>("node");
    QTest::addColumn<int>("usbSerial"); // -1 unknown, 0 none, 1 has one
    QTest::addColumn<QString>("identity");
    const QString port1 = QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0-video-index0");
    QTest::newRow("serial camera: by-id")
        << QStringLiteral("by-id usb-Acme_Cam_SN1-video-index0>video0;by-path %1>video0").arg(port1) << "video0" << -1
        << "v4l2:by-id/usb-Acme_Cam_SN1-video-index0";
    // Without a serial, the by-id name would be the same for every camera of this model, so the
    // port has to tell them apart although a by-id link exists.
    QTest::newRow("no serial known from sysfs: by-path")
        << QStringLiteral("by-id usb-Acme_Cam-video-index0>video0;by-path %1>video0").arg(port1) << "video0" << 0
        << QStringLiteral("v4l2:by-path/%1").arg(port1);
    QTest::newRow("only by-path") << QStringLiteral("by-path %1>video0").arg(port1) << "video0" << -1
                                  << QStringLiteral("v4l2:by-path/%1").arg(port1);
    // With no link at all, the identity is put together from the bus and the card name that the
    // test passes in.
    QTest::newRow("no links: bus and card") << QString() << "video0" << -1 << "v4l2:bus/usb-0000:00:14.0-1/Fake Camera";
    // A colour node (interface 0) and an infrared one (interface 2): udev's one by-id link points
    // at either; both get the serial and their own interface, whichever it points at.
    const QString ir = QStringLiteral("by-id usb-Acme_IR_SN9-video-index0>%1;"
                                      "by-path pci-0000:00:14.0-usb-0:3:1.0-video-index0>video0;"
                                      "by-path pci-0000:00:14.0-usb-0:3:1.0-video-index1>video1;"
                                      "by-path pci-0000:00:14.0-usb-0:3:1.2-video-index0>video2;"
                                      "by-path pci-0000:00:14.0-usb-0:3:1.2-video-index1>video3");
    // The interface comes from the node's own by-path link: "usb-0:3:1.0" gives if00 and
    // "usb-0:3:1.2" gives if02, put in before "-video-index0". The single-interface camera in the
    // first row gets no such part.
    QTest::newRow("colour node, link at it") << ir.arg("video0") << "video0" << -1 << "v4l2:by-id/usb-Acme_IR_SN9-if00-video-index0";
    QTest::newRow("colour node, link at the other") << ir.arg("video2") << "video0" << -1 << "v4l2:by-id/usb-Acme_IR_SN9-if00-video-index0";
    QTest::newRow("infrared node, link at it") << ir.arg("video2") << "video2" << -1 << "v4l2:by-id/usb-Acme_IR_SN9-if02-video-index0";
    QTest::newRow("infrared node, link at the other") << ir.arg("video0") << "video2" << -1 << "v4l2:by-id/usb-Acme_IR_SN9-if02-video-index0";
}

void TestCameraSettings::identityFromUdevLinks()
{
    QFETCH(QString, links);
    QFETCH(QString, node);
    QFETCH(int, usbSerial);
    QFETCH(QString, identity);
    QTemporaryDir dev;
    // All four nodes exist in every row, so no link in the table dangles, even where the row asks
    // about one node only.
    for (int n = 0; n < 4; ++n)
        touch(dev.filePath(QStringLiteral("video%1").arg(n)));
    // "by-id usb-Acme_Cam_SN1-video-index0>video0" becomes the link
    // v4l/by-id/usb-Acme_Cam_SN1-video-index0 with the target ../../video0. Empty parts are
    // skipped, so the row without links creates no v4l folder at all.
    for (const QString &entry : links.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString kind = entry.section(QLatin1Char(' '), 0, 0);
        const QString rest = entry.section(QLatin1Char(' '), 1);
        link(dev.filePath(QStringLiteral("v4l/") + kind), rest.section(QLatin1Char('>'), 0, 0),
             QStringLiteral("../../") + rest.section(QLatin1Char('>'), 1));
    }
    // Unknown must stay distinct from "has none": -1 becomes an empty optional, 0 becomes false.
    // Only a known lack of a serial turns the by-id link down.
    const std::optional<bool> serial = usbSerial < 0 ? std::nullopt : std::optional<bool>(usbSerial == 1);
    QCOMPARE(v4l2Identity(dev.filePath(node), dev.path(), QStringLiteral("usb-0000:00:14.0-1"), QStringLiteral("Fake Camera"), serial),
             identity);
    // Without a bus the fallback is gone too: the identity is then empty exactly when there are no
    // links, rather than being made from the card name alone.
    QCOMPARE(v4l2Identity(dev.filePath(node), dev.path(), QString(), QStringLiteral("Fake Camera"), serial).isEmpty(),
             links.isEmpty());
}

void TestCameraSettings::identitySurvivesRenumbering()
{
    // Replugged, the camera is video3 and its links follow it; two cameras of the same model
    // without serials are told apart by their ports, as long as each stays on its own.
    QTemporaryDir dev;
    touch(dev.filePath("video0"));
    link(dev.filePath("v4l/by-id"), "usb-Acme_Cam_SN1-video-index0", "../../video0");
    const QString before = v4l2Identity(dev.filePath("video0"), dev.path(), "usb-1", "Cam");
    QFile::remove(dev.filePath("video0"));
    QFile::remove(dev.filePath("v4l/by-id/usb-Acme_Cam_SN1-video-index0"));
    touch(dev.filePath("video3"));
    link(dev.filePath("v4l/by-id"), "usb-Acme_Cam_SN1-video-index0", "../../video3");
    // The bus differs as well, usb-1 before and usb-2 now, so the match can only come from the
    // by-id link.
    QCOMPARE(v4l2Identity(dev.filePath("video3"), dev.path(), "usb-2", "Cam"), before);
    QCOMPARE(pipeWireIdentity("testcam"), QStringLiteral("pipewire:testcam"));
}

void TestCameraSettings::settingsPutBackAutomaticModesFirst()
{
    ControlledSource camera;
    CameraSettings saved;
    saved.identity = QStringLiteral("v4l2:by-id/cam");
    saved.format = camera.m_formats.at(0);
    saved.format.frameRate = 15;
    // The exposure time stands before the mode that unlocks it. Applied in this order it would be
    // refused, because the camera starts in automatic mode.
    saved.controls = {{V4L2_CID_BRIGHTNESS, "Brightness", ControlType::Integer, qint64(200)},
                      {V4L2_CID_EXPOSURE_ABSOLUTE, "Exposure Time, Absolute", ControlType::Integer, qint64(1000)},
                      {V4L2_CID_EXPOSURE_AUTO, "Auto Exposure", ControlType::Menu, qint64(1)}};
    const AppliedSettings applied = applyCameraSettings(camera, saved);
    QVERIFY2(applied.problems.isEmpty(), qPrintable(applied.problems.join('\n')));
    // The format counts as one, beside the three controls.
    QCOMPARE(applied.applied, 4);
    // The mode moves to the front, while the other two keep their saved order.
    QCOMPARE(camera.m_sets, (QStringList{"Auto Exposure", "Brightness", "Exposure Time, Absolute"}));
    QCOMPARE(camera.value(V4L2_CID_EXPOSURE_ABSOLUTE), 1000);
    QCOMPARE(camera.currentFormat().pixelFormat, QStringLiteral("MJPEG"));
    QCOMPARE(camera.currentFormat().frameRate, 15.0);

    // Read back, a value its mode governs is left out: it would only fight the mode.
    camera.setControl(V4L2_CID_EXPOSURE_AUTO, qint64(3), nullptr);
    const CameraSettings now = readCameraSettings(camera);
    QCOMPARE(now.identity, QStringLiteral("v4l2:by-id/cam"));
    QStringList names;
    for (const CameraSettings::Control &c : now.controls)
        names << c.name;
    // Exposure is missing because mode 3 has just made it inactive; the rest come in the camera's
    // order.
    QCOMPARE(names, (QStringList{"Brightness", "Sharpness", "Auto Exposure"}));
}

void TestCameraSettings::whatCannotBePutBackIsSaid()
{
    ControlledSource camera;
    CameraSettings saved;
    saved.identity = QStringLiteral("v4l2:by-id/cam");
    saved.format = {QSize(1920, 1080), QStringLiteral("MJPEG"), v4l2_fourcc('M', 'J', 'P', 'G'), {}, 30};
    // One control for each outcome: an id the camera lacks, a value above the maximum of 255, a
    // menu number without an entry, and a value that fits.
    saved.controls = {{0x00980999, "Gone Control", ControlType::Integer, qint64(5)},
                      {V4L2_CID_BRIGHTNESS, "Brightness", ControlType::Integer, qint64(300)},
                      {V4L2_CID_EXPOSURE_AUTO, "Auto Exposure", ControlType::Menu, qint64(2)},
                      {V4L2_CID_SHARPNESS, "Sharpness", ControlType::Integer, qint64(5)}};
    const AppliedSettings applied = applyCameraSettings(camera, saved);
    const QString said = applied.problems.join('\n');
    // One for the format and one for each control except sharpness.
    QCOMPARE(applied.problems.size(), 4);
    QVERIFY2(said.contains("MJPEG 1920x1080 at 30 fps is not offered any more; the camera's YUYV 640x480 at 30 fps is used"), qPrintable(said));
    QVERIFY2(said.contains("\"Gone Control\": the camera has no such control any more"), qPrintable(said));
    QVERIFY2(said.contains("\"Brightness\": 300 is outside what it takes now (0 to 255 in steps of 1); 255 set instead"), qPrintable(said));
    QVERIFY2(said.contains("\"Auto Exposure\": it has no choice 2 now; left at \"Aperture Priority Mode\""), qPrintable(said));
    // The rest is applied all the same.
    QCOMPARE(camera.value(V4L2_CID_BRIGHTNESS), 255);
    QCOMPARE(camera.value(V4L2_CID_SHARPNESS), 5);
    // Brightness and sharpness. A clamped value counts as applied and is reported as a problem
    // too, whereas the format fallback is not counted.
    QCOMPARE(applied.applied, 2);
}

void TestCameraSettings::fileRoundTripAndStore()
{
    QTemporaryDir folder;
    CameraSettings settings;
    settings.identity = QStringLiteral("v4l2:by-path/pci-0000:00:14.0-usb-0:1:1.0-video-index0");
    settings.camera = QStringLiteral("Fake Camera");
    settings.format = {QSize(640, 480), QStringLiteral("MJPEG"), v4l2_fourcc('M', 'J', 'P', 'G'), {}, 29.97};
    // The negative value and the fractional rate above would show a round trip that drops signs or
    // rounds to whole numbers.
    settings.controls = {{V4L2_CID_BRIGHTNESS, "Brightness", ControlType::Integer, qint64(-3)},
                         {V4L2_CID_AUTO_WHITE_BALANCE, "White Balance Automatic", ControlType::Boolean, qint64(0)}};
    settings.control = {{"displayMode", 2}};
    const std::optional<CameraSettings> back = cameraSettingsFromJson(cameraSettingsToJson(settings), nullptr);
    QVERIFY(back);
    QCOMPARE(*back, settings);

    const CameraSettingsStore store(folder.path());
    QString error;
    // Nothing saved and a file that can't be read both return no settings; only the error text
    // tells them apart, so it must stay empty here.
    QVERIFY(!store.load(settings.identity, &error) && error.isEmpty()); // none remembered yet
    QVERIFY2(store.save(settings, &error), qPrintable(error));
    const QString file = store.fileFor(settings.identity);
    // Colons and slashes turn into underscores, and something more follows the final dash.
    QVERIFY2(QFileInfo(file).fileName().startsWith("v4l2_by-path_pci-0000_00_14.0-usb-0_1_1.0-video-index0-"), qPrintable(file));
    QCOMPARE(store.load(settings.identity, &error), std::optional<CameraSettings>(settings));
    // Both would read a_b after that replacement, so the ending of the name has to keep them
    // apart, or one camera would overwrite the other's settings.
    QVERIFY(store.fileFor("a/b") != store.fileFor("a_b"));
    QVERIFY(store.forget(settings.identity, &error));
    QVERIFY(!QFileInfo::exists(file));
    QVERIFY(store.forget(settings.identity, &error)); // nothing to forget is no failure
}

void TestCameraSettings::damagedOrForeignFilesAreRefused()
{
    QTemporaryDir folder;
    const CameraSettingsStore store(folder.path());
    const QString identity = QStringLiteral("pipewire:testcam");
    // Each text gets past the check that stopped the one before it, from broken JSON down to a
    // well-formed file that belongs to another camera. Only a fragment of the message is compared,
    // so its wording may change around that.
    const struct
    {
        QByteArray text;
        const char *said;
    } cases[] = {
        {"{\"format\": \"quorvix-camera-settings\", \"version\": 1, \"identity\": \"pipew", "not valid JSON"},
        {"[]", "not a JSON object"},
        {"{\"format\": \"something-else\"}", "not a camera settings file"},
        {"{\"format\": \"quorvix-camera-settings\", \"version\": 9, \"identity\": \"pipewire:testcam\"}", "version 9"},
        {"{\"format\": \"quorvix-camera-settings\", \"version\": 1, \"identity\": \"pipewire:testcam\", "
         "\"controls\": [{\"id\": 1, \"value\": 3}]}", "control entry 1 needs"},
        {"{\"format\": \"quorvix-camera-settings\", \"version\": 1, \"identity\": \"pipewire:other\"}", "holds the settings of pipewire:other"},
    };
    QDir().mkpath(folder.path());
    for (const auto &c : cases) {
        QFile file(store.fileFor(identity));
        // The same file is reused for each case; truncating keeps the tail of a longer text from
        // ending up behind a shorter one.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.text);
        // Closing flushes the text to disk, which must happen before load() opens the file by
        // itself.
        file.close();
        QString error;
        QVERIFY(!store.load(identity, &error));
        QVERIFY2(error.contains(QLatin1String(c.said)), qPrintable(error));
        QVERIFY(QFileInfo::exists(store.fileFor(identity))); // left for a person to look at
    }
}

// Runs with a core application only, so no display is needed. The moc include below is required
// because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestCameraSettings)
#include "tst_camerasettings.moc"
