// Recording: a movie from a frame feed on its own thread, ended by its limit, stop(), the feed
// closing or the signal going; the file is always completed, also after its owner has gone.
#include "engine/output/audio/audiosource.h"
#include "engine/output/movie/recording.h"
#include "engine/source/framefeed.h"
#include "engine/util/background.h"

#include "engine/losablesource.h"
#include "engine/outputtesttools.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using namespace quorvix::engine;
using outputtest::decodedFrames;
using outputtest::probeStream;
using outputtest::strictDecodeErrors;

Q_DECLARE_METATYPE(quorvix::engine::MovieCodec)

namespace {

constexpr qint64 kPeriodUs = 66667;

// Counts a recording's endings on the test thread. The recording emits on its own thread; a
// receiver living here gets the signals queued (QSignalSpy would record them on the emitting
// thread while the test reads them).
struct Endings
{
    explicit Endings(Recording &recording)
    {
        QObject::connect(&recording, &Recording::finished, &receiver, [this] { ++finished; });
        QObject::connect(&recording, &Recording::failed, &receiver, [this] { ++failed; });
    }
    QObject receiver;
    int finished = 0;
    int failed = 0;
};

MovieParams params(const QString &path, MovieCodec codec = MovieCodec::Mjpeg)
{
    MovieParams p;
    p.path = path;
    p.codec = codec;
    p.width = 320;
    p.height = 240;
    p.periodUs = kPeriodUs;
    p.quality = 80;
    return p;
}

// A camera stand-in: publishes a new picture into a feed every few milliseconds until stopped.
class Publisher
{
public:
    explicit Publisher(FrameFeedPtr feed, int periodMs = 10)
        : m_thread([feed, periodMs](std::stop_token stop) {
            qint64 sequence = 0;
            while (sleepUntil(stop, std::chrono::steady_clock::now() + std::chrono::milliseconds(periodMs))) {
                QImage image(320, 240, QImage::Format_RGB32);
                image.fill(QColor::fromHsv(int(sequence * 7 % 360), 200, 200));
                feed->publish({image, {}, image.size(), sequence, sequence * periodMs * 1000, {}}, {});
                ++sequence;
            }
        })
    {
    }

private:
    std::jthread m_thread;
};

} // namespace

class TestRecording : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (outputtest::runTool(QStringLiteral("ffprobe"), {QStringLiteral("-version")}).exitCode != 0)
            QSKIP("ffprobe is not installed");
    }

    void limitEndsIt_data()
    {
        QTest::addColumn<MovieCodec>("codec");
        QTest::addColumn<QString>("codecName");
        QTest::newRow("MJPEG") << MovieCodec::Mjpeg << QStringLiteral("mjpeg");
        QTest::newRow("uncompressed") << MovieCodec::Raw24 << QStringLiteral("rawvideo");
    }

    void limitEndsIt()
    {
        QFETCH(MovieCodec, codec);
        QFETCH(QString, codecName);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("limit.avi"));
        auto feed = std::make_shared<FrameFeed>();
        Publisher camera(feed);
        Recording recording;
        Endings endings(recording);
        QString error;
        QVERIFY2(recording.start(feed, params(file, codec), 1000, {}, &error), qPrintable(error));
        QCOMPARE(recording.state(), Recording::State::Recording);
        QTRY_COMPARE_WITH_TIMEOUT(endings.finished, 1, 10000);
        QVERIFY(recording.succeeded());
        // 1 s at 66667 us is 15 slots; each is written or, on a busy machine, dropped.
        QCOMPARE(recording.framesWritten() + recording.framesDropped(), 15);
        QCOMPARE(outputtest::movieProblem(file, recording.framesWritten(), codecName), QString());
    }

    // stop(), the feed closing (a disconnect) and the signal going all end the movie with a
    // complete file; only the lost signal is a failure.
    void endings_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("fails");
        QTest::newRow("stop") << "stop" << false;
        QTest::newRow("feed closed") << "closed" << false;
        QTest::newRow("signal lost") << "lost" << true;
    }

    void endings()
    {
        QFETCH(QString, how);
        QFETCH(bool, fails);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("ended.avi"));
        auto feed = std::make_shared<FrameFeed>();
        Publisher camera(feed);
        Recording recording;
        Endings endings(recording);
        QVERIFY(recording.start(feed, params(file), 0));
        QTRY_VERIFY_WITH_TIMEOUT(recording.framesWritten() >= 5, 10000);
        if (how == QLatin1String("stop"))
            recording.stop();
        else if (how == QLatin1String("closed"))
            feed->markClosed();
        else
            feed->markLost(QStringLiteral("cable pulled"));
        QTRY_VERIFY_WITH_TIMEOUT(recording.isDone(), 10000);
        QTRY_COMPARE(endings.finished + endings.failed, 1);
        QCOMPARE(recording.succeeded(), !fails);
        QCOMPARE(endings.failed, fails ? 1 : 0);
        if (fails)
            QVERIFY2(recording.errorString().contains(QStringLiteral("signal was lost: cable pulled")),
                     qPrintable(recording.errorString()));
        QCOMPARE(outputtest::movieProblem(file, recording.framesWritten(), QStringLiteral("mjpeg")), QString());
    }

    // The owner goes while a slow disk holds the file: the object's destruction does not wait,
    // the file is completed in the background, and the program's exit waits for that.
    void destroyedWhileTheDiskHoldsTheFile()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("orphan.avi"));
        auto feed = std::make_shared<FrameFeed>();
        Publisher camera(feed);
        testsources::SyncGate gate;
        auto recording = std::make_unique<Recording>();
        QVERIFY(recording->start(feed, params(file), 0));
        QTRY_VERIFY_WITH_TIMEOUT(recording->framesWritten() >= 3, 10000);
        const qint64 written = recording->framesWritten();
        recording.reset();
        QTRY_COMPARE_WITH_TIMEOUT(gate.held(), 1, 10000);
        QCOMPARE(backgroundWorkCount(), 1);
        QVERIFY(!waitForBackgroundWork(0));
        gate.release();
        QVERIFY(waitForBackgroundWork(10000));
        QVERIFY(decodedFrames(file) >= written);
        QCOMPARE(strictDecodeErrors(file), QString());
    }

    void audioMatchesVideo()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("tone.avi"));
        MovieParams p = params(file);
        p.audioSampleRate = 44100;
        p.audioChannels = 2;
        auto feed = std::make_shared<FrameFeed>();
        Publisher camera(feed);
        Recording recording;
        QVERIFY(recording.start(feed, p, 1500, std::make_unique<ToneGenerator>(1000.0)));
        QVERIFY(recording.waitForDone(10000));
        QVERIFY2(recording.succeeded(), qPrintable(recording.errorString()));
        const QJsonObject audio = probeStream(file, QStringLiteral("a:0"));
        QCOMPARE(audio.value(QStringLiteral("codec_name")).toString(), QStringLiteral("pcm_s16le"));
        const double audioSeconds = outputtest::streamEndSeconds(file, QStringLiteral("a:0"));
        const double videoSeconds = outputtest::streamEndSeconds(file, QStringLiteral("v:0"));
        QVERIFY2(qAbs(audioSeconds - videoSeconds) <= kPeriodUs / 1e6,
                 qPrintable(QStringLiteral("audio %1 s, video %2 s").arg(audioSeconds).arg(videoSeconds)));
        QCOMPARE(recording.audioFramesWritten(), qint64(audioSeconds * 44100 + 0.5));
    }

    void fullDiskKeepsWhatWasWritten()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("small"));
        // About 1.2 MiB of 230 KiB raw frames: a handful fit, a 2 s movie does not.
        outputtest::ScratchMount mount(folder, QStringLiteral("size=1200k"));
        if (!mount.mounted())
            QSKIP("cannot mount a scratch tmpfs here");
        const QString file = folder + QStringLiteral("/full.avi");
        auto feed = std::make_shared<FrameFeed>();
        Publisher camera(feed);
        Recording recording;
        Endings endings(recording);
        QVERIFY(recording.start(feed, params(file, MovieCodec::Raw24), 2000));
        QTRY_COMPARE_WITH_TIMEOUT(endings.failed, 1, 10000);
        QVERIFY2(recording.errorString().contains(file) && recording.errorString().contains(QStringLiteral("full")),
                 qPrintable(recording.errorString()));
        QVERIFY(recording.framesWritten() > 0 && recording.framesWritten() < 30);
        QCOMPARE(outputtest::movieProblem(file, recording.framesWritten(), QStringLiteral("rawvideo")), QString());
    }

    // Slots with nothing new from the feed write the previous picture again and say so.
    void repeatsWhenNothingNew()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("still-scene.avi"));
        auto feed = std::make_shared<FrameFeed>();
        QImage image(320, 240, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        feed->publish({image, {}, image.size(), 0, 0, {}}, {});
        Recording recording;
        QVERIFY(recording.start(feed, params(file), 0));
        QTRY_VERIFY_WITH_TIMEOUT(recording.framesWritten() >= 5, 10000);
        recording.stop();
        QVERIFY(recording.waitForDone(10000));
        QVERIFY(recording.succeeded());
        QCOMPARE(recording.framesRepeated(), recording.framesWritten() - 1);
        QCOMPARE(outputtest::movieProblem(file, recording.framesWritten(), QStringLiteral("mjpeg")), QString());
    }

    // An audio input that cannot be opened stops the start, leaves no file and says why;
    // whatever this machine has, opening the default input either works or says why.
    void unavailableAudioFailsCleanly()
    {
        DeviceAudioSource device;
        QString error;
        const bool opened = device.open(44100, 2, &error);
        std::unique_ptr<AudioSource> failing;
        if (opened) {
            std::vector<qint16> buffer(4410 * 2);
            QVERIFY(device.read(buffer.data(), 4410));
            device.close();
            failing = std::make_unique<ToneGenerator>(); // fails on the channel count below
        } else {
            QVERIFY2(error.contains(QStringLiteral("audio input")), qPrintable(error));
            failing = std::make_unique<DeviceAudioSource>();
        }
        QTemporaryDir dir;
        MovieParams p = params(dir.filePath(QStringLiteral("bad.avi")));
        p.audioSampleRate = 44100;
        p.audioChannels = opened ? 0 : 2;
        Recording recording;
        error.clear();
        QVERIFY(!recording.start(std::make_shared<FrameFeed>(), p, 500, std::move(failing), &error));
        QVERIFY(error.contains(p.path));
        QVERIFY(!recording.isRecording());
        QVERIFY(!QFileInfo::exists(p.path));
    }

    // Whatever cannot start leaves no file behind and says why.
    void refusedStartsLeaveNoFile()
    {
        QTemporaryDir dir;
        auto feed = std::make_shared<FrameFeed>();
        Recording recording;
        QString error;
        MovieParams p = params(dir.filePath(QStringLiteral("nofeed.avi")));
        QVERIFY(!recording.start(nullptr, p, 500, {}, &error));
        QVERIFY(error.contains(p.path));
        p = params(dir.filePath(QStringLiteral("badaudio.avi")));
        p.audioSampleRate = 44100;
        p.audioChannels = 0; // the tone refuses it
        QVERIFY(!recording.start(feed, p, 500, std::make_unique<ToneGenerator>(), &error));
        QVERIFY(error.contains(p.path));
        QCOMPARE(recording.state(), Recording::State::Idle);
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("nofeed.avi"))));
        QVERIFY(!QFileInfo::exists(p.path));
    }
};

QTEST_GUILESS_MAIN(TestRecording)
#include "tst_recording.moc"
