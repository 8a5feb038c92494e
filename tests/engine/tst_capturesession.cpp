// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/source/capturesession.h"
#include "engine/source/driverlist.h"
#include "engine/source/framesource.h"
#include "engine/source/testpatternsource.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <chrono>
#include <thread>

using namespace quorvix::engine;

namespace {

constexpr int kTestPattern = 0; // with no camera folder, the test pattern is the only driver
constexpr QRgb kPlainColour = 0xff3060c0;
constexpr qint64 kPlainColourPattern = 4;

int countEntries(const char *folder)
{
    return int(QDir(QString::fromLatin1(folder)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

bool closeTo(QRgb a, QRgb b)
{
    return qAbs(qRed(a) - qRed(b)) <= 8 && qAbs(qGreen(a) - qGreen(b)) <= 8 && qAbs(qBlue(a) - qBlue(b)) <= 8;
}

// Pixels in `area` that are not the plain background colour.
int markedPixels(const QImage &image, QRect area)
{
    if (!image.rect().contains(area))
        return -1;
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            count += closeTo(image.pixel(x, y), kPlainColour) ? 0 : 1;
    return count;
}

// A camera that sends JPEG frames: whole ones, ones cut short (what a lost USB transfer leaves),
// or ones with start and end markers and a readable header but broken data in between.
enum class JpegDamage { None, CutShort, BrokenData };
class JpegCamera final : public FrameSource
{
public:
    explicit JpegCamera(JpegDamage damage)
    {
        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(Qt::darkGreen);
        QBuffer buffer(&m_jpeg);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "JPEG", 90);
        if (damage == JpegDamage::CutShort)
            m_jpeg.chop(8); // inside the compressed data, end marker and all
        if (damage == JpegDamage::BrokenData) {
            // Everything after the headers (the last marker before the data) up to the end marker.
            const qsizetype data = m_jpeg.lastIndexOf(QByteArray("\xff\xda", 2)) + 14;
            for (qsizetype i = data; i < m_jpeg.size() - 2; ++i)
                m_jpeg[i] = char(0xff);
        }
    }
    DriverInfo driver() const override { return {QStringLiteral("JPEG Camera"), QStringLiteral("1"), DriverKind::V4l2, {}, {}, {}}; }
    DriverCapabilities capabilities() const override { return {}; }
    bool start(QString *) override { return true; }
    void stop() override {}
    bool setFormat(const FormatChoice &, QString *) override { return true; }
    ReadStatus read(std::stop_token stop, SourceFrame &frame, QString *) override
    {
        if (!sleepUntil(stop, std::chrono::steady_clock::now() + std::chrono::milliseconds(2)))
            return ReadStatus::Stopped;
        frame.jpeg = m_jpeg;
        frame.deviceTimeUs = -1;
        frame.lostBefore = m_sent++ == 5 ? 2 : 0; // one gap of two frames
        frame.damagedBefore = frame.missedBefore = 0;
        return ReadStatus::Frame;
    }
    QList<FormatChoice> formats() const override { return {}; }
    FormatChoice currentFormat() const override { return {}; }
    QList<ControlInfo> controls() const override { return {}; }
    bool setControl(quint32, const QVariant &, QString *) override { return false; }

private:
    QByteArray m_jpeg;
    int m_sent = 0;
};

} // namespace

class TestCaptureSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void invalidIndex_data();
    void invalidIndex();
    void unopenableDevice_data();
    void unopenableDevice();
    void firstFrameArrives();
    void framesDiffer();
    void slowConsumerGetsLatestOnly();
    void openCloseCycles();
    void setFormat_data();
    void setFormat();
    void setFormatRejected();
    void restartForgetsOldFrame();
    void damagedCameraFramesAreCountedThenLost();
    void patternControl();
    void overlayTextControl();
    void badControls();
    void damageFoundBySourceAndDecoderIsOneRun();
    void stillPassesOverADamagedFrame();
    void stampsReadOnTheSteadyClock();

private:
    QTemporaryDir m_deviceDir;
};

void TestCaptureSession::initTestCase()
{
    QVERIFY(m_deviceDir.isValid());
    qputenv("QUORVIX_VIDEO_DEVICE_DIR", m_deviceDir.path().toUtf8());
    QCOMPARE(listDrivers().size(), 1);
}

void TestCaptureSession::invalidIndex_data()
{
    QTest::addColumn<int>("index");
    QTest::newRow("-1") << -1;
    QTest::newRow("count") << int(listDrivers().size());
    QTest::newRow("1000") << 1000;
}

void TestCaptureSession::invalidIndex()
{
    QFETCH(int, index);
    CaptureSession session;
    QString error;
    QVERIFY(!session.open(index, &error));
    QVERIFY(!session.isOpen());
    QVERIFY(error.contains(QString::number(index)));
    QCOMPARE(session.errorString(), error);
    QVERIFY(session.latestFrame().isNull());
    QVERIFY(!session.waitForFrame(10));
    QVERIFY(!session.setFormat(FormatChoice{QSize(640, 480), "RGB", 0, {}, 30}));
    QVERIFY(!session.setControl(TestPatternControl::Pattern, 1));
    session.close(); // harmless when nothing is open
}

void TestCaptureSession::unopenableDevice_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("gone") << m_deviceDir.filePath("video7");
    QTest::newRow("not a video device") << m_deviceDir.filePath("notvideo");
}

void TestCaptureSession::unopenableDevice()
{
    QFETCH(QString, path);
    if (path.endsWith("notvideo")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    CaptureSession session;
    QString error;
    QVERIFY(!session.open(DriverInfo{"Vanished Camera", "uvcvideo 6.1.0", DriverKind::V4l2, path, {}, {}}, &error));
    QVERIFY(!session.isOpen());
    QVERIFY2(error.contains("Vanished Camera") && error.contains(path), qPrintable(error));
    QFile::remove(path);
}

// How soon the first frame comes is measured by the benchmarks; here it only has to come.
void TestCaptureSession::firstFrameArrives()
{
    CaptureSession session;
    QSignalSpy available(&session, &CaptureSession::frameAvailable);
    QString error;
    QVERIFY2(session.open(kTestPattern, &error), qPrintable(error));
    QVERIFY(available.wait(10000));

    QCOMPARE(session.driver(), testPatternDriver());
    QCOMPARE(session.capabilities(), (DriverCapabilities{true, true, true, true}));
    const VideoFrame frame = session.latestFrame();
    QVERIFY(!frame.isNull());
    QCOMPARE(frame.image.size(), QSize(640, 480));
    QCOMPARE(frame.image.format(), QImage::Format_RGB32);
    QCOMPARE(frame.sequence, 0);
    QVERIFY(frame.timestampUs >= 0 && frame.timestampUs < 1'000'000);
    QCOMPARE(session.currentFormat().frameRate, 30.0);
}

void TestCaptureSession::framesDiffer()
{
    CaptureSession session;
    QVERIFY(session.open(kTestPattern));
    // Even a still pattern changes: the frame number is drawn on it.
    QVERIFY(session.setControl(TestPatternControl::Pattern, kPlainColourPattern));
    QVERIFY(session.waitForFrame(1000));
    VideoFrame previous = session.latestFrame();
    for (int i = 0; i < 3; ++i) {
        QVERIFY(session.waitForFrameAfter(previous.sequence, 1000));
        const VideoFrame next = session.latestFrame();
        QVERIFY(next.sequence > previous.sequence);
        QVERIFY(next.timestampUs > previous.timestampUs);
        QVERIFY(next.image != previous.image);
        previous = next;
    }
}

void TestCaptureSession::slowConsumerGetsLatestOnly()
{
    CaptureSession session;
    int notifications = 0;
    qint64 worstLag = 0;
    connect(&session, &CaptureSession::frameAvailable, this, [&] {
        ++notifications;
        // The consumer always sees the newest frame, never a backlog.
        worstLag = qMax(worstLag, qint64(session.framesDelivered()) - 1 - session.latestFrame().sequence);
        QThread::msleep(150); // a consumer far slower than 30 fps
    });
    QVERIFY(session.open(kTestPattern));
    QTRY_VERIFY_WITH_TIMEOUT(session.framesDelivered() >= 45, 10000);
    // Delivery does not wait for the consumer: several frames go by for each notification it
    // takes (about 4.5 at 30 fps against 150 ms), and notifications never queue up.
    const quint64 delivered = session.framesDelivered();
    QVERIFY2(quint64(notifications) * 2 <= delivered,
             qPrintable(QStringLiteral("%1 notifications for %2 frames").arg(notifications).arg(delivered)));
    QVERIFY(worstLag <= 1);
}

void TestCaptureSession::openCloseCycles()
{
    const auto cycle = [] {
        CaptureSession session;
        QSignalSpy available(&session, &CaptureSession::frameAvailable);
        QVERIFY(session.open(kTestPattern));
        QVERIFY(session.waitForFrame(1000));
        session.close();
        QVERIFY(!session.isOpen());
        QVERIFY(session.latestFrame().isNull());
        // A notification queued before close() is not delivered after it.
        QCoreApplication::processEvents();
        QCOMPARE(available.count(), 0);
    };
    cycle(); // first use loads fonts and libraries once
    const int threads = countEntries("/proc/self/task");
    const int files = countEntries("/proc/self/fd");
    const qint64 memoryKiB = residentKiB();

    for (int i = 0; i < 20; ++i)
        cycle();
    // Reopening the same session object, closing before the first frame.
    CaptureSession reused;
    for (int i = 0; i < 5; ++i) {
        QVERIFY(reused.open(kTestPattern));
        reused.close();
    }

    QCOMPARE(countEntries("/proc/self/task"), threads);
    QCOMPARE(countEntries("/proc/self/fd"), files);
    QVERIFY2(residentKiB() - memoryKiB < 20 * 1024, qPrintable(QString::number(residentKiB() - memoryKiB)));
}

void TestCaptureSession::setFormat_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<double>("rate");
    QTest::newRow("320x240 at 15") << QSize(320, 240) << 15.0;
    QTest::newRow("1280x720 at 60") << QSize(1280, 720) << 60.0;
    QTest::newRow("1920x1080 at 25") << QSize(1920, 1080) << 25.0;
}

void TestCaptureSession::setFormat()
{
    QFETCH(QSize, size);
    QFETCH(double, rate);
    CaptureSession session;
    QVERIFY(session.open(kTestPattern));
    QVERIFY(session.waitForFrame(1000));
    const QList<FormatChoice> formats = session.formats();
    const auto offered = std::find_if(formats.cbegin(), formats.cend(), [&](const FormatChoice &f) { return f.size == size; });
    QVERIFY(offered != formats.cend());
    QVERIFY(offered->frameRates.contains(rate));

    FormatChoice wanted = *offered;
    wanted.frameRate = rate;
    QString error;
    QVERIFY2(session.setFormat(wanted, &error), qPrintable(error));
    QCOMPARE(session.currentFormat().size, size);
    QCOMPARE(session.currentFormat().frameRate, rate);
    // setFormat() stopped the old stream, so every frame after the latest one now is new.
    const qint64 before = session.latestFrame().sequence;
    QVERIFY(session.waitForFrameAfter(before, 1000));
    QCOMPARE(session.latestFrame().image.size(), size);
    QVERIFY(session.latestFrame().sequence > before); // numbering goes on
}

// A restart at the same size (a new rate) must not leave the old stream's last picture as the
// newest frame: a still or movie asking for "a frame of this size" would take it as the first one.
void TestCaptureSession::restartForgetsOldFrame()
{
    CaptureSession session;
    QVERIFY(session.open(kTestPattern));
    QVERIFY(session.waitForFrame(1000));
    FormatChoice other = session.currentFormat();
    const QList<FormatChoice> formats = session.formats();
    const auto same = std::find_if(formats.cbegin(), formats.cend(), [&](const FormatChoice &f) { return f.size == other.size; });
    QVERIFY(same != formats.cend() && same->frameRates.size() > 1);
    other.frameRate = same->frameRates.first() == other.frameRate ? same->frameRates.last() : same->frameRates.first();
    const qint64 before = session.latestFrame().sequence;
    QVERIFY(session.setFormat(other));
    const VideoFrame first = session.latestFrame();
    QVERIFY2(first.isNull() || first.sequence > before, "the old stream's frame is still the newest");
}

void TestCaptureSession::damagedCameraFramesAreCountedThenLost()
{
    {
        // Whole frames: delivered with the camera's bytes, pixels only when asked for.
        CaptureSession session;
        QVERIFY(session.open(std::make_unique<JpegCamera>(JpegDamage::None)));
        QVERIFY(session.waitForFrameAfter(10, 3000));
        const VideoFrame frame = session.feed()->latestUndecoded();
        QCOMPARE(frame.size, QSize(64, 48));
        QVERIFY(frame.image.isNull());
        QVERIFY(closeTo(session.latestFrame().image.pixel(32, 24), QColor(Qt::darkGreen).rgb()));
        QCOMPARE(session.feed()->counters().lostByCamera, 2u);
        QCOMPARE(session.feed()->counters().damaged, 0u);
    }
    // Every frame damaged: nothing is delivered, each is counted, and the stream is given up
    // rather than waited on for ever. Frames cut short are found by the check every frame
    // passes; broken data between intact markers by decoding, which checkJpegData asks for when
    // no preview decodes the frames anyway.
    for (const auto &[damage, checkData, reason] :
         {std::tuple{JpegDamage::CutShort, false, "cut short"}, std::tuple{JpegDamage::BrokenData, true, "damaged JPEG frame"}}) {
        CaptureSession session;
        session.setCheckJpegData(checkData);
        QSignalSpy lost(&session, &CaptureSession::signalLost);
        QVERIFY(session.open(std::make_unique<JpegCamera>(damage)));
        QVERIFY(lost.wait(5000));
        const QString text = lost.first().first().toString();
        QVERIFY2(text.contains(QLatin1String("damaged frames in a row")) && text.contains(QLatin1String(reason)), qPrintable(text));
        QCOMPARE(session.framesDelivered(), 0u);
        QCOMPARE(session.feed()->counters().damaged, 31u);
    }
}

void TestCaptureSession::setFormatRejected()
{
    CaptureSession session;
    QVERIFY(session.open(kTestPattern));
    QString error;
    QVERIFY(!session.setFormat(FormatChoice{QSize(123, 45), "RGB", 0, {}, 30}, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!session.setFormat(FormatChoice{QSize(640, 480), "RGB", 0, {}, 7}, &error));
    // The stream keeps going in its old format.
    QVERIFY(session.waitForFrame(1000));
    QCOMPARE(session.latestFrame().image.size(), QSize(640, 480));
    QVERIFY(session.isStreaming());
}

void TestCaptureSession::patternControl()
{
    CaptureSession session;
    QVERIFY(session.open(kTestPattern));
    QVERIFY(session.waitForFrame(1000));
    const QPoint corner(630, 470); // clear of the drawn text
    QVERIFY(!closeTo(session.latestFrame().image.pixel(corner), kPlainColour));

    QVERIFY(session.setControl(TestPatternControl::Pattern, kPlainColourPattern));
    QTRY_VERIFY_WITH_TIMEOUT(closeTo(session.latestFrame().image.pixel(corner), kPlainColour), 1000);
    const QList<ControlInfo> controls = session.controls();
    QCOMPARE(controls.size(), 2);
    QCOMPARE(controls.at(0).type, ControlType::Menu);
    QCOMPARE(controls.at(0).value.toLongLong(), kPlainColourPattern);
    QCOMPARE(controls.at(0).menu.size(), controls.at(0).maximum + 1);
}

void TestCaptureSession::overlayTextControl()
{
    CaptureSession session;
    QVERIFY(session.open(kTestPattern));
    QVERIFY(session.setControl(TestPatternControl::Pattern, kPlainColourPattern));
    const QRect textArea(0, 400, 320, 80);
    QTRY_COMPARE_WITH_TIMEOUT(markedPixels(session.latestFrame().image, textArea), 0, 1000);

    // Characters that mean something to FFmpeg's text expansion are drawn as they are.
    QVERIFY(session.setControl(TestPatternControl::OverlayText, QStringLiteral("Bench 3: 50% %{n} \\o/")));
    QTRY_VERIFY_WITH_TIMEOUT(markedPixels(session.latestFrame().image, textArea) > 100, 1000);
    QCOMPARE(session.controls().at(1).value.toString(), QStringLiteral("Bench 3: 50% %{n} \\o/"));

    QVERIFY(session.setControl(TestPatternControl::OverlayText, QString()));
    QTRY_COMPARE_WITH_TIMEOUT(markedPixels(session.latestFrame().image, textArea), 0, 1000);
}

void TestCaptureSession::badControls()
{
    CaptureSession session;
    QVERIFY(session.open(kTestPattern));
    QString error;
    QVERIFY(!session.setControl(99, 1, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!session.setControl(TestPatternControl::Pattern, 77, &error));
    QVERIFY(!session.setControl(TestPatternControl::Pattern, QStringLiteral("bars"), &error));
    QCOMPARE(session.controls().at(0).value.toLongLong(), 0);
    QVERIFY(session.waitForFrame(1000));
}

namespace {

// A camera whose source skips one damaged frame before each frame it hands on, which then fails
// the session's JPEG check: every frame the camera sends is damaged, found in two places.
class SkippingCamera final : public FrameSource
{
public:
    DriverInfo driver() const override { return m_inner.driver(); }
    DriverCapabilities capabilities() const override { return {}; }
    bool start(QString *) override { return true; }
    void stop() override {}
    bool setFormat(const FormatChoice &, QString *) override { return true; }
    ReadStatus read(std::stop_token stop, SourceFrame &frame, QString *error) override
    {
        const ReadStatus status = m_inner.read(stop, frame, error);
        frame.lostBefore = 0;
        frame.damagedBefore = 1;
        return status;
    }
    QList<FormatChoice> formats() const override { return {}; }
    FormatChoice currentFormat() const override { return {}; }
    QList<ControlInfo> controls() const override { return {}; }
    bool setControl(quint32, const QVariant &, QString *) override { return false; }

private:
    JpegCamera m_inner{JpegDamage::CutShort};
};

} // namespace

void TestCaptureSession::damageFoundBySourceAndDecoderIsOneRun()
{
    CaptureSession session;
    QSignalSpy lost(&session, &CaptureSession::signalLost);
    QVERIFY(session.open(std::make_unique<SkippingCamera>()));
    QVERIFY(lost.wait(5000));
    QVERIFY2(lost.first().first().toString().contains(QLatin1String("damaged frames in a row")),
             qPrintable(lost.first().first().toString()));
    QCOMPARE(session.framesDelivered(), 0u);
    // Given up once the run passes the limit, not after the limit's worth of each kind.
    QCOMPARE(session.feed()->counters().damaged, quint64(kMaxDamagedInARow + 2));
}

// Damage between intact markers shows only when a still decodes the frame: it says so, and a
// still that may wait takes the next frame instead.
void TestCaptureSession::stillPassesOverADamagedFrame()
{
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    QByteArray whole;
    QBuffer buffer(&whole);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "JPEG", 90);
    QByteArray damaged = whole;
    for (qsizetype i = damaged.lastIndexOf(QByteArray("\xff\xda", 2)) + 14; i < damaged.size() - 2; ++i)
        damaged[i] = char(0xff);

    auto feed = std::make_shared<FrameFeed>();
    feed->setStreaming();
    feed->publish({{}, damaged, QSize(64, 48), 0, 0, {}}, {});
    QString why;
    QVERIFY(feed->latest(&why).isNull());
    QVERIFY2(why.contains(QLatin1String("the newest frame is damaged")), qPrintable(why));
    std::jthread camera([feed, whole] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        feed->publish({{}, whole, QSize(64, 48), 1, 33000, {}}, {});
    });
    const VideoFrame frame = feed->latestWhole(5000, &why);
    QCOMPARE(frame.sequence, 1);
    QVERIFY(closeTo(frame.image.pixel(32, 24), QColor(Qt::darkGreen).rgb()));
}

// A recording tells the time on its frames' clock from the feed's origin: a frame's stamp, read on
// the steady clock, lies between the open and the moment the frame is seen.
void TestCaptureSession::stampsReadOnTheSteadyClock()
{
    const auto steadyUs = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    CaptureSession session;
    const qint64 beforeOpen = steadyUs();
    QString error;
    QVERIFY2(session.open(kTestPattern, &error), qPrintable(error));
    QVERIFY(session.waitForFrame(10000));
    const VideoFrame frame = session.feed()->latestUndecoded();
    const qint64 seen = steadyUs();
    const qint64 origin = session.feed()->clockOriginUs();
    QVERIFY(origin >= beforeOpen);
    QVERIFY2(origin + frame.timestampUs <= seen, qPrintable(QString::number(origin + frame.timestampUs - seen)));
    QVERIFY(frame.timestampUs >= 0);
}

QTEST_GUILESS_MAIN(TestCaptureSession)
#include "tst_capturesession.moc"

