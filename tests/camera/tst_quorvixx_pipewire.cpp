// SPDX-License-Identifier: LGPL-2.1-or-later
// The real QuorvixX control on PipeWire cameras: the nodes of pwnodes.sh, started by CTest through
// with_pwnodes.sh. Preview, the Source dialog on testcam's PipeWire controls (an enum with labels
// that must be sent as an Int), a movie of mjpegcam's own JPEG frames, and a node that leaves and
// comes back while the control shows it.
#include "quorvixx/QuorvixX.h"
#include "quorvixx/QuorvixXInternal.h"

#include "engine/source/capturesession.h"
#include "standin/ModalHelper.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using quorvix::QuorvixX;
namespace engine = quorvix::engine;

namespace {

// SPA_PROP_patternType: the id the Source dialog names testcam's pattern control by.
constexpr quint32 kPatternType = 0x10005;

qint16 driverNamed(QuorvixX &c, const QString &name)
{
    for (qint16 i = 0; i < c.DriverCount(); ++i) {
        qint16 index = i;
        if (c.DriverName(index) == name)
            return i;
    }
    return -1;
}

// How much the picture's top-left corner varies: none on the SMPTE pattern's grey bar, much on snow.
int cornerSpread(const QImage &image)
{
    int lo = 255, hi = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) {
            const int g = qGray(image.pixel(x, y));
            lo = std::min(lo, g);
            hi = std::max(hi, g);
        }
    return hi - lo;
}

bool nodes(const QString &command, const QString &node)
{
    QProcess p;
    p.start(qEnvironmentVariable("QUORVIX_PWNODES_SCRIPT"), {command, node});
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

class tst_QuorvixXPipeWire : public QObject
{
    Q_OBJECT

    QTemporaryDir m_devices; // no V4L2 node: PipeWire's cameras and the test pattern
    QTemporaryDir m_files;

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("QUORVIX_PWNODES_SCRIPT"))
            QSKIP("run through CTest, which starts the PipeWire camera nodes (with_pwnodes.sh)");
        qputenv("QUORVIX_VIDEO_DEVICE_DIR", m_devices.path().toLocal8Bit());
    }

    void cleanupTestCase() { QVERIFY(QuorvixX::waitForFilesAtExit(60000)); }

    void previewAndControls()
    {
        QuorvixX c;
        c.resize(320, 240);
        c.show();
        const qint16 testcam = driverNamed(c, QStringLiteral("Test Camera"));
        QVERIFY(testcam >= 0);
        QVERIFY2(c.Connect(testcam), qPrintable(c.LastError()));
        c.setDisplayMode(2);
        QTRY_VERIFY(sessionOf(c)->framesDelivered() > 5);
        QVERIFY(cornerSpread(c.GrabFrame()) < 16);
        QVERIFY(c.DriverHasDlgVideoSource());

        QStringList labels;
        ModalHelper answer([&](QWidget *modal) {
            if (auto *pattern = modal->findChild<QComboBox *>(QStringLiteral("control_%1").arg(kPatternType))) {
                for (int i = 0; i < pattern->count(); ++i)
                    labels << pattern->itemText(i);
                pattern->setCurrentIndex(pattern->findText(QStringLiteral("Snow")));
            }
            if (auto *buttons = modal->findChild<QDialogButtonBox *>())
                buttons->button(QDialogButtonBox::Ok)->click();
        });
        QVERIFY2(c.ShowSourceDialog(), qPrintable(c.LastError()));
        QCOMPARE(labels, (QStringList{QStringLiteral("SMPTE snow"), QStringLiteral("Snow")}));
        // Read back from the camera, and seen in the picture.
        bool readBack = false;
        for (const engine::ControlInfo &control : sessionOf(c)->controls())
            readBack = readBack || (control.id == kPatternType && control.value.toLongLong() == 1);
        QVERIFY(readBack);
        QTRY_VERIFY(cornerSpread(c.GrabFrame()) > 64);
        QVERIFY(sessionOf(c)->setControl(kPatternType, 0));
    }

    void movieOfTheCamerasOwnJpeg()
    {
        QuorvixX c;
        c.show();
        const qint16 mjpegcam = driverNamed(c, QStringLiteral("MJPEG Camera"));
        QVERIFY(mjpegcam >= 0);
        QVERIFY2(c.Connect(mjpegcam), qPrintable(c.LastError()));
        QTRY_VERIFY(sessionOf(c)->framesDelivered() > 0);
        c.setAVIFile(m_files.filePath(QStringLiteral("mjpeg.avi")));
        c.setMicroSecPerFrame(33333);
        c.setLimitEnabled(true);
        c.setTimeLimit(2);
        QVERIFY2(c.CaptureAVI(), qPrintable(c.LastError()));
        const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
        if (ffprobe.isEmpty())
            QSKIP("no ffprobe to count the movie's frames");
        QProcess probe;
        probe.start(ffprobe, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"),
                              QStringLiteral("-show_entries"), QStringLiteral("stream=nb_read_frames,codec_name"),
                              QStringLiteral("-of"), QStringLiteral("csv=p=0"), m_files.filePath(QStringLiteral("mjpeg.avi"))});
        QVERIFY(probe.waitForFinished(60000));
        const QStringList fields = QString::fromUtf8(probe.readAllStandardOutput()).trimmed().split(QLatin1Char(','));
        QCOMPARE(fields.value(0), QStringLiteral("mjpeg"));
        QVERIFY2(fields.value(1).toInt() >= 55, qPrintable(fields.join(QLatin1Char(','))));
    }

    void nodeLeavesAndComesBack()
    {
        QuorvixX c;
        c.resize(320, 240);
        c.show();
        const qint16 testcam = driverNamed(c, QStringLiteral("Test Camera"));
        QVERIFY(c.Connect(testcam));
        c.setDisplayMode(2);
        QTRY_VERIFY(sessionOf(c)->framesDelivered() > 0);
        // Known by its node name, and its pattern remembered: the node made again comes with
        // the default pattern and a new id, and gets "Snow" back.
        QCOMPARE(c.DriverIdentity(testcam), QStringLiteral("pipewire:testcam"));
        QVERIFY(sessionOf(c)->setControl(kPatternType, 1));
        c.setRememberCameraSettings(true);
        QVERIFY(nodes(QStringLiteral("stop-node"), QStringLiteral("testcam")));
        QTRY_VERIFY_WITH_TIMEOUT(c.LastError().contains(QLatin1String("left PipeWire")), 10000);
        QVERIFY(!sessionOf(c)->isStreaming());
        QVERIFY(nodes(QStringLiteral("start-node"), QStringLiteral("testcam")));
        // The preview comes back by itself, on the node of the same name.
        QTRY_VERIFY_WITH_TIMEOUT(sessionOf(c) && sessionOf(c)->isStreaming() && sessionOf(c)->framesDelivered() > 0, 15000);
        QCOMPARE(sessionOf(c)->driver().devicePath, QStringLiteral("testcam"));
        qint64 pattern = -1;
        for (const engine::ControlInfo &control : sessionOf(c)->controls())
            if (control.id == kPatternType)
                pattern = control.value.toLongLong();
        QCOMPARE(pattern, 1);
        QTRY_VERIFY(cornerSpread(c.GrabFrame()) > 64);
        c.setRememberCameraSettings(false);
    }
};

QTEST_MAIN(tst_QuorvixXPipeWire)
#include "tst_quorvixx_pipewire.moc"
