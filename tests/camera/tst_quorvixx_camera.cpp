// SPDX-License-Identifier: LGPL-2.1-or-later
// The real QuorvixX control on a V4L2 camera: the fake camera of tests/fakev4l2, preloaded by
// CTest (see camera/CMakeLists.txt), an MJPEG 640x480 camera (with YUYV, and BGR24 sizes and rates
// as ranges) that is unplugged once, when the frame after number 90 of a stream would come. The device listing, the camera's JPEG frames
// decoded only as far as the preview needs them, and the unplug: "Signal lost", a movie left
// whole, and the preview back by itself when the camera returns.
#include "quorvixx/QuorvixX.h"
#include "quorvixx/QuorvixXInternal.h"

#include "engine/output/repair/avirepair.h"
#include "engine/source/capturesession.h"
#include "engine/source/driverlist.h"
#include "engine/util/background.h"
#include "standin/ModalHelper.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>

#include <dlfcn.h>
#include <linux/videodev2.h>
#include <sys/file.h>

using quorvix::QuorvixX;
namespace engine = quorvix::engine;

class tst_QuorvixXCamera : public QObject
{
    Q_OBJECT

    QString m_node;
    QTemporaryDir m_files;

    void plugIn()
    {
        QFile node(m_node);
        QVERIFY(node.open(QIODevice::WriteOnly));
    }

private slots:
    void initTestCase()
    {
        m_node = qEnvironmentVariable("QUORVIX_TEST_CAMERA_NODE");
        if (m_node.isEmpty() || qEnvironmentVariableIsEmpty("QUORVIX_FAKEV4L2"))
            QSKIP("run through CTest, which preloads the fake camera");
        QVERIFY(QDir().mkpath(QFileInfo(m_node).path()));
        qputenv("QUORVIX_VIDEO_DEVICE_DIR", QFile::encodeName(QFileInfo(m_node).path()));
        plugIn();
        QVERIFY(m_files.isValid());
    }

    // Movies the controls let go of are complete before the scratch folder goes.
    void cleanupTestCase() { QVERIFY(QuorvixX::waitForFilesAtExit(60000)); }

    // First: the camera unplugs at frame 91 of whichever stream gets there first.
    void unplugShowsSignalLostKeepsTheMovieAndThePreviewReturns()
    {
        QuorvixX c;
        c.resize(320, 240);
        c.show();
        QCOMPARE(c.DriverCount(), qint16(2));
        QVERIFY(c.Connect(0));
        c.setDisplayMode(2);
        QVERIFY(sessionOf(c)->waitForFrame(3000));

        QString status;
        connect(&c, &QuorvixX::statusChanged, this, [&](const QString &text) { status = text; });
        // The node goes when the camera leaves; how long until the control says so is measured
        // from the moment this thread sees the node gone.
        QElapsedTimer sinceUnplug;
        qint64 signalLostAfterMs = -1;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            if (!sinceUnplug.isValid() && !QFile::exists(m_node))
                sinceUnplug.start();
            if (sinceUnplug.isValid() && signalLostAfterMs < 0 && status.startsWith(QLatin1String("Signal lost")))
                signalLostAfterMs = sinceUnplug.elapsed();
        });
        watch.start(2);

        const QString movie = m_files.filePath(QStringLiteral("unplugged.avi"));
        c.setAVIFile(movie);
        c.setTimeLimit(10);
        c.setHitOKToCapture(false);
        // Returns once the movie is complete: the loss ends it.
        QVERIFY(!c.CaptureAVI());
        QVERIFY2(c.LastError().contains(QLatin1String("disconnected")), qPrintable(c.LastError()));
        QVERIFY(!QFile::exists(m_node));
        QTRY_VERIFY(signalLostAfterMs >= 0 || status.startsWith(QLatin1String("Capture failed")));
        qInfo("\"Signal lost\" shown %lld ms after the node went", signalLostAfterMs);

        const engine::AviRepairReport file = engine::inspectAvi(movie);
        QVERIFY2(file.outcome == engine::AviRepairReport::Outcome::AlreadyWhole, qPrintable(file.message));
        QVERIFY2(file.videoFrames >= 30, qPrintable(file.message)); // 3 s at the default 15 fps
        const bool haveFfmpeg = !QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty();
        if (haveFfmpeg) {
            QProcess ffmpeg;
            ffmpeg.start(QStringLiteral("ffmpeg"), {"-nostdin", "-v", "error", "-xerror", "-i", movie, "-f", "null", "-"});
            QVERIFY(ffmpeg.waitForFinished(30000));
            QCOMPARE(ffmpeg.exitCode(), 0);
            QCOMPARE(ffmpeg.readAllStandardError(), QByteArray());
        }

        // The same camera comes back, but another program holds it at first: the control keeps
        // waiting, then reconnects the preview by itself; the movie does not restart.
        const qint64 movieBytes = QFileInfo(movie).size();
        QFile lock(m_node + QStringLiteral(".lock"));
        QVERIFY(lock.open(QIODevice::ReadWrite));
        QCOMPARE(::flock(lock.handle(), LOCK_EX | LOCK_NB), 0);
        plugIn();
        QTRY_VERIFY_WITH_TIMEOUT(status.contains(QLatin1String("cannot be opened yet")), 10000);
        QVERIFY2(status.contains(QLatin1String("in use by another program")), qPrintable(status));
        QVERIFY(sessionOf(c) && !sessionOf(c)->isStreaming());
        ::flock(lock.handle(), LOCK_UN);
        lock.close();
        QTRY_VERIFY_WITH_TIMEOUT(sessionOf(c) && sessionOf(c)->isStreaming(), 10000);
        QVERIFY(sessionOf(c)->waitForFrame(3000));
        QCOMPARE(c.DisplayMode(), 2);
        QCOMPARE(status, QString());
        QTest::qWait(300);
        QCOMPARE(QFileInfo(movie).size(), movieBytes);
        QVERIFY(QDir(m_files.path()).entryList({QStringLiteral("*.avi")}, QDir::Files).size() == 1);
        // Everything else was checked; say so rather than pass without the outside judge.
        if (!haveFfmpeg)
            QSKIP("ffmpeg is not installed: the movie was judged by our own AVI reader only");
    }

    void listingStaysPutAndConnectOpensTheListedCamera()
    {
        QuorvixX c;
        QCOMPARE(c.DriverCount(), qint16(2));
        qint16 first = 0;
        QCOMPARE(c.DriverName(first), QStringLiteral("Fake Camera"));

        // Gone after the listing: the listing still says what it read, and Connect refuses.
        QVERIFY(QFile::remove(m_node));
        QCOMPARE(c.DriverName(first), QStringLiteral("Fake Camera"));
        QVERIFY(!c.Connect(0));
        QVERIFY(!sessionOf(c));
        // Back, and the same camera: Connect with the old listing works.
        plugIn();
        QVERIFY(c.Connect(0));
        QCOMPARE(sessionOf(c)->driver().name, QStringLiteral("Fake Camera"));
        QVERIFY(sessionOf(c)->waitForFrame(3000));
        QVERIFY(c.Disconnect());

        // Another camera at the listed node (other bus position) is not the one listed.
        engine::DriverInfo other = engine::listDrivers().first();
        QCOMPARE(other.busInfo, QStringLiteral("usb-0000:00:14.0-1"));
        other.busInfo = QStringLiteral("usb-0000:00:14.0-2");
        engine::CaptureSession session;
        QString error;
        QVERIFY(!session.open(other, &error));
        QVERIFY2(error.contains(QLatin1String("no longer there")), qPrintable(error));
    }

    // What the camera answers about itself, read and set through the session the control holds.
    void formatsAndControlsReadBack()
    {
        QuorvixX c;
        QCOMPARE(c.DriverCount(), qint16(2));
        QVERIFY(c.Connect(0));
        engine::CaptureSession &session = *sessionOf(c);
        QStringList offered;
        for (const engine::FormatChoice &format : session.formats())
            offered << QStringLiteral("%1 %2x%3 %4").arg(format.pixelFormat).arg(format.size.width()).arg(format.size.height()).arg(format.frameRate);
        QCOMPARE(offered.mid(0, 2), (QStringList{QStringLiteral("MJPEG 640x480 30"), QStringLiteral("YUYV 640x480 30")}));
        // The ranged format: its common sizes up to its largest, at its highest rate.
        QVERIFY2(offered.contains(QStringLiteral("BGR24 1280x720 60")) && offered.contains(QStringLiteral("BGR24 160x120 60")),
                 qPrintable(offered.join(u", ")));

        engine::FormatChoice yuyv = session.formats().at(1);
        QVERIFY(session.setFormat(yuyv));
        QCOMPARE(session.currentFormat().pixelFormat, QStringLiteral("YUYV"));
        QCOMPARE(session.currentFormat().frameRate, 30.0);
        QVERIFY(session.waitForFrame(3000));
        QCOMPARE(session.latestFrame().image.size(), QSize(640, 480));

        const auto control = [&](const QString &name) {
            for (const engine::ControlInfo &info : session.controls())
                if (info.name == name)
                    return info;
            return engine::ControlInfo();
        };
        const engine::ControlInfo brightness = control(QStringLiteral("Brightness"));
        QCOMPARE(brightness.type, engine::ControlType::Integer);
        QCOMPARE(brightness.maximum, 255);
        const engine::ControlInfo mains = control(QStringLiteral("Power Line Frequency"));
        QCOMPARE(mains.type, engine::ControlType::Menu);
        QCOMPARE(mains.menu.size(), 3);
        QCOMPARE(control(QStringLiteral("White Balance Automatic")).type, engine::ControlType::Boolean);
        QVERIFY(c.DriverHasDlgVideoSource());

        QVERIFY(session.setControl(brightness.id, 200));
        QCOMPARE(control(QStringLiteral("Brightness")).value.toLongLong(), 200);
        QString error;
        QVERIFY(!session.setControl(brightness.id, 300, &error));
        QVERIFY2(error.contains(QLatin1String("out of range")), qPrintable(error));
        QCOMPARE(control(QStringLiteral("Brightness")).value.toLongLong(), 200);
    }

    // A size and rate typed into the Format dialog where the camera offers them as ranges: the
    // camera streams at them. A size off the range's step first leaves OK disabled, saying why.
    void formatDialogTakesASizeInsideARange()
    {
        QuorvixX c;
        QVERIFY(c.Connect(0));
        engine::CaptureSession &session = *sessionOf(c);
        QTRY_VERIFY(session.framesDelivered() > 0);
        bool offStepTaken = true;
        QString refusal;
        ModalHelper answer([&](QWidget *modal) {
            auto *pixels = modal->findChild<QComboBox *>(QStringLiteral("pixelFormatBox"));
            pixels->setCurrentIndex(pixels->findText(QStringLiteral("BGR24")));
            auto *size = modal->findChild<QComboBox *>(QStringLiteral("frameSizeBox"));
            auto *rate = modal->findChild<QComboBox *>(QStringLiteral("frameRateBox"));
            QPushButton *ok = modal->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok);
            size->setEditText(QStringLiteral("400x301"));
            rate->setEditText(QStringLiteral("12 fps"));
            offStepTaken = ok->isEnabled();
            refusal = modal->findChild<QLabel *>(QStringLiteral("formatProblemLabel"))->text();
            size->setEditText(QStringLiteral("400 x 304"));
            ok->click();
        });
        QVERIFY2(c.ShowFormatDialog(), qPrintable(c.LastError()));
        QVERIFY(!offStepTaken);
        QVERIFY2(refusal.contains(QLatin1String("400x301 is not on the 4-pixel step of 16x16 to 1280x720")), qPrintable(refusal));
        QCOMPARE(session.currentFormat().pixelFormat, QStringLiteral("BGR24"));
        QCOMPARE(session.currentFormat().size, QSize(400, 304));
        QVERIFY2(engine::sameFrameRate(session.currentFormat().frameRate, 12), qPrintable(QString::number(session.currentFormat().frameRate)));
        QCOMPARE(c.GrabFrame().size(), QSize(400, 304));
    }

    void jpegFramesAreDecodedOnlyAsFarAsShown()
    {
        QuorvixX c;
        c.resize(340, 260);
        c.show();
        QVERIFY(QTest::qWaitForWindowExposed(&c));
        QCOMPARE(c.DriverCount(), qint16(2));
        QVERIFY(c.Connect(0));
        // The camera keeps the format it was last set to, as cameras do.
        QVERIFY(sessionOf(c)->setFormat(sessionOf(c)->formats().first()));
        QCOMPARE(sessionOf(c)->currentFormat().pixelFormat, QStringLiteral("MJPEG"));
        c.setDisplayMode(2);
        const engine::FrameFeedPtr feed = sessionOf(c)->feed();
        // The preview asks for a picture smaller than the camera's: frames come with the
        // camera's bytes and a preview at that size, and no full-size picture.
        QTRY_VERIFY(feed->previewSize().isValid() && feed->previewSize().width() < 640);
        QVERIFY(sessionOf(c)->waitForFrame(3000));
        QTRY_VERIFY(!feed->latestPreview().isNull());
        const engine::VideoFrame frame = feed->latestUndecoded();
        QCOMPARE(frame.size, QSize(640, 480));
        QVERIFY(!frame.jpeg.isEmpty());
        QVERIFY(frame.image.isNull());
        QCOMPARE(feed->latestPreview().size(), feed->previewSize());
        // A grab needs every pixel and gets them.
        const QImage grabbed = c.GrabFrame();
        QCOMPARE(grabbed.size(), QSize(640, 480));

        // Movies: the camera's JPEG frames as they came, or encoded again at the chosen quality
        // when the Compression dialog says so (at quality 5 clearly smaller than the camera's own).
        c.setHitOKToCapture(false);
        c.setTimeLimit(1);
        c.setLimitEnabled(true);
        QHash<bool, qint64> bytes;
        for (bool keep : {true, false}) {
            QuorvixX::CompressionChoice compression;
            compression.quality = 5;
            compression.keepCameraJpeg = keep;
            c.setCompression(compression);
            const QString movie = m_files.filePath(keep ? QStringLiteral("kept.avi") : QStringLiteral("reencoded.avi"));
            c.setAVIFile(movie);
            QVERIFY2(c.CaptureAVI(), qPrintable(c.LastError()));
            bytes[keep] = QFileInfo(movie).size();
        }
        QVERIFY2(bytes[false] * 10 < bytes[true] * 8, qPrintable(QStringLiteral("%1 vs %2").arg(bytes[false]).arg(bytes[true])));
    }

    // Members leave the camera to workers: nothing opens, asks or closes it on the UI thread.
    void membersLeaveTheCameraToWorkers()
    {
        using Count = long (*)();
        const auto mainThreadCalls = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "quorvix_fakev4l2_main_thread_calls"));
        if (!mainThreadCalls)
            QSKIP("the fake camera library is not preloaded, or too old to count calls by thread");
        const long before = mainThreadCalls();
        {
            QuorvixX c;
            c.resize(320, 240);
            c.show();
            QVERIFY(c.DriverCount() >= 1);
            QVERIFY(c.Connect(0));
            c.setDisplayMode(2);
            QTRY_VERIFY(sessionOf(c)->framesDelivered() > 0);
            ModalHelper answer([](QWidget *modal) {
                if (auto *pixels = modal->findChild<QComboBox *>(QStringLiteral("pixelFormatBox")))
                    pixels->setCurrentIndex(1 - pixels->currentIndex());
                if (auto *brightness = modal->findChild<QSpinBox *>(QStringLiteral("control_%1").arg(V4L2_CID_BRIGHTNESS)))
                    brightness->setValue(150);
                if (auto *buttons = modal->findChild<QDialogButtonBox *>())
                    buttons->button(QDialogButtonBox::Ok)->click();
            });
            QVERIFY2(c.ShowFormatDialog(), qPrintable(c.LastError()));
            QVERIFY2(c.ShowSourceDialog(), qPrintable(c.LastError()));
            QCOMPARE(c.GrabFrame().size(), QSize(640, 480));
            QVERIFY(c.Disconnect());
            QVERIFY(c.Connect(0)); // the closed camera is free again for the next connection
        }
        QTRY_COMPARE(engine::backgroundWorkCount(), 0);
        QCOMPARE(mainThreadCalls() - before, 0L);
        // The count does see this thread: listing here opens the camera.
        QVERIFY(!engine::listDrivers().isEmpty());
        QVERIFY(mainThreadCalls() > before);
    }
};

QTEST_MAIN(tst_QuorvixXCamera)
#include "tst_quorvixx_camera.moc"
