// SPDX-License-Identifier: LGPL-2.1-or-later
// The control's calls to a device never run on the UI thread: each member hands them to a worker
// and keeps the window's event loop running while it waits.
#include "quorvixx/QuorvixX.h"
#include "quorvixx/QuorvixXInternal.h"

#include "engine/source/capturesession.h"
#include "engine/source/framesource.h"
#include "engine/source/testpatternsource.h"
#include "engine/util/background.h"
#include "engine/util/diskio.h"
#include "standin/ModalHelper.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <chrono>
#include <mutex>
#include <thread>

#include <unistd.h>

using quorvix::QuorvixX;
namespace engine = quorvix::engine;

namespace {

// Which device calls a source was asked to make, and which of them came on the UI thread.
struct DeviceCalls
{
    std::mutex mutex;
    QStringList all;
    QStringList onUiThread;

    void clear()
    {
        std::lock_guard lock(mutex);
        all.clear();
        onUiThread.clear();
    }
    QStringList made()
    {
        std::lock_guard lock(mutex);
        return all;
    }
    QStringList madeOnUiThread()
    {
        std::lock_guard lock(mutex);
        return onUiThread;
    }
};

// The test pattern answering every device call late, as a camera over USB does.
class SlowDevice final : public engine::FrameSource
{
public:
    SlowDevice(std::shared_ptr<DeviceCalls> calls, std::chrono::milliseconds delay)
        : m_calls(std::move(calls)), m_delay(delay)
    {
    }

    engine::DriverInfo driver() const override { return m_inner.driver(); }
    engine::DriverCapabilities capabilities() const override { return m_inner.capabilities(); }
    bool start(QString *error) override { return device("start"), m_inner.start(error); }
    void stop() override
    {
        device("stop");
        m_inner.stop();
    }
    bool setFormat(const engine::FormatChoice &format, QString *error) override
    {
        return device("setFormat"), m_inner.setFormat(format, error);
    }
    engine::ReadStatus read(std::stop_token stop, engine::SourceFrame &frame, QString *error) override
    {
        return m_inner.read(stop, frame, error);
    }
    QList<engine::FormatChoice> formats() const override { return m_inner.formats(); }
    engine::FormatChoice currentFormat() const override { return m_inner.currentFormat(); }
    QList<engine::ControlInfo> controls() const override { return device("controls"), m_inner.controls(); }
    bool setControl(quint32 id, const QVariant &value, QString *error) override
    {
        return device("setControl"), m_inner.setControl(id, value, error);
    }

private:
    void device(const char *call) const
    {
        {
            std::lock_guard lock(m_calls->mutex);
            m_calls->all << QLatin1String(call);
            if (QThread::currentThread() == QCoreApplication::instance()->thread())
                m_calls->onUiThread << QLatin1String(call);
        }
        std::this_thread::sleep_for(m_delay);
    }

    std::shared_ptr<DeviceCalls> m_calls;
    std::chrono::milliseconds m_delay;
    engine::TestPatternSource m_inner;
};

void press(QWidget *dialog, QDialogButtonBox::StandardButton which)
{
    if (auto *box = dialog->findChild<QDialogButtonBox *>())
        box->button(which)->click();
}

bool settled()
{
    QCoreApplication::processEvents();
    return engine::backgroundWorkCount() == 0;
}

} // namespace

class tst_QuorvixXUiThread : public QObject
{
    Q_OBJECT

    QTemporaryDir m_devices; // empty: nothing but what the tests connect

private slots:
    void initTestCase()
    {
        QVERIFY(m_devices.isValid());
        qputenv("QUORVIX_VIDEO_DEVICE_DIR", m_devices.path().toLocal8Bit());
    }

    void deviceCallsOffTheUiThread_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<bool>("waits"); // the call returns only once the device has answered
        QTest::newRow("Connect") << QStringLiteral("Connect") << true;
        QTest::newRow("Format dialog") << QStringLiteral("Format dialog") << true;
        QTest::newRow("LoadPreset") << QStringLiteral("LoadPreset") << true;
        QTest::newRow("Source dialog") << QStringLiteral("Source dialog") << true;
        QTest::newRow("Disconnect") << QStringLiteral("Disconnect") << false;
        QTest::newRow("deleting the control") << QStringLiteral("delete") << false;
    }

    void deviceCallsOffTheUiThread()
    {
        QFETCH(QString, member);
        QFETCH(bool, waits);
        auto calls = std::make_shared<DeviceCalls>();
        auto c = std::make_unique<QuorvixX>();
        c->show();
        const auto connectSlow = [&] {
            return connectSource(*c, std::make_unique<SlowDevice>(calls, std::chrono::milliseconds(100)));
        };
        if (member != QLatin1String("Connect")) {
            QVERIFY(connectSlow());
            QVERIFY(sessionOf(*c)->waitForFrame(5000));
        }
        const QString presetKey = QStringLiteral("tst_uithread");
        if (member == QLatin1String("LoadPreset")) {
            QVERIFY(c->SavePreset(3, presetKey)); // 640x480
            QVERIFY(sessionOf(*c)->setFormat({QSize(320, 240), QStringLiteral("RGB"), 0, {}, 15.0}));
        }
        calls->clear();

        // The window's own timers go on while a member waits for the device.
        int ticks = 0;
        QTimer heartbeat;
        heartbeat.setTimerType(Qt::PreciseTimer);
        connect(&heartbeat, &QTimer::timeout, [&] { ++ticks; });
        heartbeat.start(5);
        ModalHelper answer([&](QWidget *modal) {
            if (auto *size = modal->findChild<QComboBox *>(QStringLiteral("frameSizeBox")))
                size->setCurrentIndex(size->findData(QStringLiteral("320x240")));
            if (auto *pattern = modal->findChild<QComboBox *>(QStringLiteral("control_%1").arg(engine::TestPatternControl::Pattern)))
                pattern->setCurrentIndex(1);
            press(modal, QDialogButtonBox::Ok);
        });
        bool ok = false;
        if (member == QLatin1String("Connect"))
            ok = connectSlow();
        else if (member == QLatin1String("Format dialog"))
            ok = c->ShowFormatDialog();
        else if (member == QLatin1String("LoadPreset"))
            ok = c->LoadPreset(3, presetKey);
        else if (member == QLatin1String("Source dialog"))
            ok = c->ShowSourceDialog();
        else if (member == QLatin1String("Disconnect"))
            ok = c->Disconnect();
        else {
            c.reset();
            ok = true;
        }
        const int ticksDuringCall = ticks;
        QVERIFY2(ok, qPrintable(c ? c->LastError() : QString()));
        // A device let go of is closed on a worker after the call returned.
        QTRY_VERIFY(settled());

        QVERIFY2(!calls->made().isEmpty(), "the member made no device call");
        QVERIFY2(calls->madeOnUiThread().isEmpty(),
                 qPrintable(QStringLiteral("on the UI thread: %1 (all: %2)")
                                .arg(calls->madeOnUiThread().join(QStringLiteral(", ")), calls->made().join(QStringLiteral(", ")))));
        if (waits)
            QVERIFY2(ticksDuringCall > 0, "the UI thread's timers did not run while the member waited");
        if (member == QLatin1String("Format dialog") || member == QLatin1String("LoadPreset"))
            QCOMPARE(c->GrabFrame().size(), member == QLatin1String("LoadPreset") ? QSize(640, 480) : QSize(320, 240));
    }

    // The host's own calls during a member's wait are refused, not run inside it; once the wait
    // is over the control is usable as before.
    void callsDuringAWaitRefused()
    {
        auto calls = std::make_shared<DeviceCalls>();
        QuorvixX c;
        c.show();
        bool refused = false;
        QString why;
        QTimer::singleShot(20, &c, [&] {
            refused = !c.CaptureAVI();
            why = c.LastError();
        });
        QVERIFY(connectSource(c, std::make_unique<SlowDevice>(calls, std::chrono::milliseconds(150))));
        QVERIFY(refused);
        QCOMPARE(why, QStringLiteral("Cannot capture a movie: connecting is still in progress"));
        QVERIFY(sessionOf(c)->waitForFrame(5000));
        QVERIFY(c.Disconnect());
        QTRY_VERIFY(settled());
    }

    // Deleting the control while a member waits for the device: the call returns, nothing is
    // touched after, and the device is closed once its answer is in.
    void destroyedWhileWaiting()
    {
        auto calls = std::make_shared<DeviceCalls>();
        auto *c = new QuorvixX;
        c->show();
        QVERIFY(connectSource(*c, std::make_unique<SlowDevice>(calls, std::chrono::milliseconds(100))));
        QVERIFY(sessionOf(*c)->waitForFrame(5000));
        QPointer<QuorvixX> alive(c);
        ModalHelper answer([&](QWidget *modal) {
            if (auto *size = modal->findChild<QComboBox *>(QStringLiteral("frameSizeBox")))
                size->setCurrentIndex(size->findData(QStringLiteral("320x240")));
            press(modal, QDialogButtonBox::Ok);
            // The stream's restart takes three slow device calls: this comes in the middle.
            QTimer::singleShot(150, [c] { delete c; });
        });
        c->ShowFormatDialog();
        QVERIFY(!alive);
        QTRY_VERIFY(settled());
        QCOMPARE(calls->made().last(), QStringLiteral("stop"));
    }

    // Disconnect() from the host's timer inside Connect()'s wait wins: the new connection is let
    // go of as it arrives, and Connect() says why it has none.
    void disconnectDuringConnect()
    {
        auto calls = std::make_shared<DeviceCalls>();
        QuorvixX c;
        c.show();
        bool disconnected = false;
        QTimer::singleShot(20, &c, [&] { disconnected = c.Disconnect(); });
        QVERIFY(!connectSource(c, std::make_unique<SlowDevice>(calls, std::chrono::milliseconds(150))));
        QVERIFY(disconnected);
        QVERIFY(!sessionOf(c));
        QCOMPARE(c.LastError(), QStringLiteral("Cannot connect: Disconnect was called while connecting"));
        QTRY_VERIFY(settled());
        QCOMPARE(calls->made(), (QStringList{QStringLiteral("start"), QStringLiteral("stop")}));
    }

    // Disconnected while a movie's file is being created (a slow disk): the capture ends at once
    // instead of waiting for a recording that is already over.
    void disconnectWhileTheMovieOpens()
    {
        QTemporaryDir dir;
        QuorvixX c;
        c.show();
        QVERIFY(c.Connect(0));
        QVERIFY(sessionOf(c)->waitForFrame(5000));
        c.setAVIFile(dir.filePath(QStringLiteral("m.avi")));
        c.setLimitEnabled(true);
        c.setTimeLimit(5);
        const engine::DiskSyncFunction previous = engine::setDiskSyncFunction([](int fd) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return ::fsync(fd);
        });
        bool disconnected = false, returned = false, hung = false;
        QTimer::singleShot(50, &c, [&] { disconnected = c.Disconnect(); });
        // Should CaptureAVI never return, the test fails here instead of hanging the suite.
        QTimer::singleShot(30000, [&] {
            if (!returned) {
                hung = true;
                QCoreApplication::exit(1);
            }
        });
        c.CaptureAVI();
        returned = true;
        engine::setDiskSyncFunction(previous);
        QVERIFY(!hung);
        QVERIFY(disconnected);
        QVERIFY(!sessionOf(c));
        QTRY_VERIFY(settled());
    }
};

QTEST_MAIN(tst_QuorvixXUiThread)
#include "tst_quorvixx_uithread.moc"
