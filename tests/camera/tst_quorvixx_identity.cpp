// SPDX-License-Identifier: LGPL-2.1-or-later
// The QuorvixX control knows cameras by who they are, on the fake camera of tests/fakev4l2 (the
// configuration in camera/CMakeLists.txt): two cameras with the same name on two USB ports, the
// first with a serial, replugged at another node number. udev's links are made here, in udev's
// order (the node first, its links after).
#include "quorvixx/QuorvixX.h"
#include "quorvixx/QuorvixXInternal.h"

#include "engine/output/presets/camerasettingsstore.h"
#include "engine/source/camerasettings.h"
#include "engine/source/capturesession.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <linux/videodev2.h>

using quorvix::QuorvixX;
namespace engine = quorvix::engine;

namespace {

const QString kSerialCamera = QStringLiteral("v4l2:by-id/usb-Fake_Camera_SN1-video-index0");
const QString kPortCamera = QStringLiteral("v4l2:by-path/pci-0000:00:14.0-usb-0:2:1.0-video-index0");

qint64 controlValue(engine::CaptureSession *session, quint32 id)
{
    for (const engine::ControlInfo &control : session->controls())
        if (control.id == id)
            return control.value.toLongLong();
    return -1;
}

} // namespace

class tst_QuorvixXIdentity : public QObject
{
    Q_OBJECT

    QString m_dev;

    void plugIn(const QString &node, const QString &byId, const QString &byPath)
    {
        QFile file(QDir(m_dev).filePath(node));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        for (const auto &[folder, name] : {std::pair{QStringLiteral("by-id"), byId}, std::pair{QStringLiteral("by-path"), byPath}}) {
            if (name.isEmpty())
                continue;
            const QString dir = QDir(m_dev).filePath(QStringLiteral("v4l/") + folder);
            QVERIFY(QDir().mkpath(dir));
            QFile::remove(QDir(dir).filePath(name));
            QVERIFY(QFile::link(QStringLiteral("../../") + node, QDir(dir).filePath(name)));
        }
    }

    void unplug(const QString &node, const QString &byId, const QString &byPath)
    {
        QVERIFY(QFile::remove(QDir(m_dev).filePath(node)));
        QFile::remove(QDir(m_dev).filePath(QStringLiteral("v4l/by-id/") + byId));
        QFile::remove(QDir(m_dev).filePath(QStringLiteral("v4l/by-path/") + byPath));
    }

private slots:
    void initTestCase()
    {
        m_dev = qEnvironmentVariable("QUORVIX_TEST_CAMERA_DIR");
        if (m_dev.isEmpty() || qEnvironmentVariableIsEmpty("QUORVIX_FAKEV4L2"))
            QSKIP("run through CTest, which preloads the fake camera");
        QDir(m_dev).removeRecursively();
        QVERIFY(QDir().mkpath(m_dev));
        qputenv("QUORVIX_VIDEO_DEVICE_DIR", QFile::encodeName(m_dev));
        plugIn(QStringLiteral("video0"), QStringLiteral("usb-Fake_Camera_SN1-video-index0"),
               QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0-video-index0"));
        // The same model without a serial on the next port: udev names it by its port only.
        plugIn(QStringLiteral("video1"), {}, QStringLiteral("pci-0000:00:14.0-usb-0:2:1.0-video-index0"));
        QDir(engine::CameraSettingsStore().folder()).removeRecursively();
    }

    void cleanupTestCase() { QVERIFY(QuorvixX::waitForFilesAtExit(60000)); }

    void twoCamerasOfOneModelAreTwoCameras()
    {
        QuorvixX c;
        QCOMPARE(c.DriverCount(), qint16(3));
        QCOMPARE(c.DriverName(0), c.DriverName(1));
        QCOMPARE(c.DriverIdentity(0), kSerialCamera);
        QCOMPARE(c.DriverIdentity(1), kPortCamera);
        QCOMPARE(c.DriverIdentity(2), QStringLiteral("test-pattern"));
        QVERIFY(!c.RememberCameraSettings());
    }

    // The camera remembers its format and values, is unplugged and comes back as video3 with its
    // firmware's defaults: the control finds it by its identity and puts them back before its
    // stream starts; read back through the driver.
    void settingsComeBackAfterReplugAtAnotherNumber()
    {
        QuorvixX c;
        c.show();
        QCOMPARE(c.DriverCount(), qint16(3));
        QVERIFY(c.Connect(0));
        c.setDisplayMode(2);
        engine::CaptureSession *session = sessionOf(c);
        QVERIFY(session->waitForFrame(3000));
        const engine::FormatChoice mjpeg = [&] {
            for (const engine::FormatChoice &f : session->formats())
                if (f.pixelFormat == QLatin1String("MJPEG"))
                    return f;
            return engine::FormatChoice();
        }();
        QVERIFY(mjpeg.isValid());
        QVERIFY(session->setFormat(mjpeg));
        QVERIFY(session->setControl(V4L2_CID_BRIGHTNESS, qint64(200)));
        QVERIFY(session->setControl(V4L2_CID_EXPOSURE_AUTO, qint64(1)));
        QVERIFY(session->setControl(V4L2_CID_EXPOSURE_ABSOLUTE, qint64(1000)));
        c.setRememberCameraSettings(true);
        QVERIFY(c.RememberCameraSettings());
        QVERIFY(QFileInfo::exists(engine::CameraSettingsStore().fileFor(kSerialCamera)));

        unplug(QStringLiteral("video0"), QStringLiteral("usb-Fake_Camera_SN1-video-index0"),
               QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0-video-index0"));
        QTRY_VERIFY_WITH_TIMEOUT(!sessionOf(c)->isStreaming(), 5000);
        plugIn(QStringLiteral("video3"), QStringLiteral("usb-Fake_Camera_SN1-video-index0"),
               QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0-video-index0"));
        QTRY_VERIFY_WITH_TIMEOUT(sessionOf(c) && sessionOf(c)->isStreaming(), 10000);
        session = sessionOf(c);
        QCOMPARE(session->driver().devicePath, QDir(m_dev).filePath(QStringLiteral("video3")));
        QCOMPARE(session->driver().identity, kSerialCamera);
        QCOMPARE(controlValue(session, V4L2_CID_BRIGHTNESS), 200);
        QCOMPARE(controlValue(session, V4L2_CID_EXPOSURE_AUTO), 1);
        QCOMPARE(controlValue(session, V4L2_CID_EXPOSURE_ABSOLUTE), 1000);
        QCOMPARE(session->currentFormat().pixelFormat, QStringLiteral("MJPEG"));
        QVERIFY(c.RememberCameraSettings());
        QCOMPARE(c.DisplayMode(), 2);

        // Forgotten: the file goes, and the next connect leaves the camera as it is.
        c.setRememberCameraSettings(false);
        QVERIFY(!QFileInfo::exists(engine::CameraSettingsStore().fileFor(kSerialCamera)));
        QVERIFY(c.Disconnect());
    }

    // Remembered settings that no longer fit the camera: what cannot be put back is said once, in
    // the status, with what the camera has instead; the rest is put back.
    void whatCannotBePutBackIsSaid()
    {
        engine::CameraSettings saved;
        saved.identity = kPortCamera;
        saved.camera = QStringLiteral("Fake Camera");
        saved.controls = {{0x00980999, QStringLiteral("Gone Control"), engine::ControlType::Integer, qint64(1)},
                          {V4L2_CID_CONTRAST, QStringLiteral("Contrast"), engine::ControlType::Integer, qint64(999)},
                          {V4L2_CID_BRIGHTNESS, QStringLiteral("Brightness"), engine::ControlType::Integer, qint64(17)}};
        QString error;
        QVERIFY2(engine::CameraSettingsStore().save(saved, &error), qPrintable(error));

        QuorvixX c;
        QStringList statuses;
        connect(&c, &QuorvixX::statusChanged, this, [&](const QString &status) { statuses << status; });
        // The first camera is video3 now, after the second in the listing: found by who it is.
        qint16 index = -1;
        for (qint16 i = 0; i < c.DriverCount(); ++i)
            if (c.DriverIdentity(qint16(i)) == kPortCamera)
                index = i;
        QCOMPARE(index, qint16(0));
        QVERIFY(c.Connect(index));
        QVERIFY(c.RememberCameraSettings());
        QCOMPARE(controlValue(sessionOf(c), V4L2_CID_BRIGHTNESS), 17);
        QCOMPARE(controlValue(sessionOf(c), V4L2_CID_CONTRAST), 255);
        const QStringList said = statuses.filter(QStringLiteral("Remembered settings of Fake Camera put back, except:"));
        QCOMPARE(said.size(), 1);
        QVERIFY2(said.constFirst().contains(QStringLiteral("\"Gone Control\": the camera has no such control any more")), qPrintable(said.constFirst()));
        QVERIFY2(said.constFirst().contains(QStringLiteral("\"Contrast\": 999 is outside")), qPrintable(said.constFirst()));
        QVERIFY(c.Disconnect());
    }
};

QTEST_MAIN(tst_QuorvixXIdentity)
#include "tst_quorvixx_identity.moc"
