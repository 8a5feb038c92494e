// SPDX-License-Identifier: LGPL-2.1-or-later
// Recording: a movie from a frame feed on its own thread, ended by its limit, stop(), the feed
// closing or the signal going; the file is always completed, also after its owner has gone. Most
// cases run on made-up time (ScriptedClock), so what each slot gets is exact.
#include "engine/output/audio/audiosource.h"
#include "engine/output/movie/recording.h"
#include "engine/source/framefeed.h"
#include "engine/util/background.h"

#include "engine/avichunks.h"
#include "engine/losablesource.h"
#include "engine/outputtesttools.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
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
    // Room for every frame of these short movies: the writer never turns one away for want of
    // time, so the counts do not depend on how busy the machine is.
    p.queueFrames = 64;
    return p;
}

QImage picture(qint64 index)
{
    QImage image(320, 240, QImage::Format_RGB32);
    image.fill(QColor::fromHsv(int(index * 7 % 360), 200, 200));
    return image;
}

// A camera's JPEG frame, different for every index.
QByteArray cameraJpeg(int index)
{
    QImage image(320, 240, QImage::Format_RGB32);
    image.fill(QColor::fromHsv(index * 37 % 360, 220, 60 + index * 9 % 180));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 50);
    return bytes;
}

// Made-up time for a recording: frames reach the feed at the times the test says, stamped as it
// says, and time runs only as far as the test lets it (without a bound, as far as the recording
// waits). The recording's own thread advances it, so nothing depends on the machine's speed.
class ScriptedClock : public RecordingClock
{
public:
    explicit ScriptedClock(FrameFeedPtr feed) : m_feed(std::move(feed)) {}

    // Frames in the order they arrive.
    void addFrame(qint64 arrivalUs, VideoFrame frame)
    {
        std::lock_guard lock(m_mutex);
        frame.sequence = m_nextSequence++;
        m_arrivals.push_back({arrivalUs, std::move(frame)});
    }
    void addPicture(qint64 arrivalUs, qint64 stampUs, qint64 index)
    {
        const QImage image = picture(index);
        addFrame(arrivalUs, {image, {}, image.size(), 0, stampUs, {}});
    }
    // Pictures every `everyUs` from `fromUs` to before `toUs`, each arriving as it is stamped.
    void addSteadyPictures(qint64 fromUs, qint64 toUs, qint64 everyUs)
    {
        for (qint64 t = fromUs; t < toUs; t += everyUs)
            addPicture(t, t, t / everyUs);
    }
    // A frame in the feed before the recording starts, stamped just before it.
    void publishNow(const VideoFrame &frame)
    {
        std::lock_guard lock(m_mutex);
        VideoFrame first = frame;
        first.sequence = m_nextSequence++;
        first.timestampUs = m_nowUs - 1000;
        m_feed->publish(first, {});
    }
    void allowUntil(qint64 us)
    {
        {
            std::lock_guard lock(m_mutex);
            m_allowedUs = us;
        }
        m_changed.notify_all();
    }

    qint64 nowUs() override
    {
        std::lock_guard lock(m_mutex);
        return m_nowUs;
    }

    void waitForFrame(std::stop_token stop, const FrameFeed &feed, qint64 sequence, qint64 untilUs) override
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (stop.stop_requested() || feed.state() != FrameFeed::State::Streaming
                || feed.latestUndecoded().sequence > sequence)
                return;
            const qint64 reach = std::min(untilUs, m_allowedUs);
            if (!m_arrivals.empty() && m_arrivals.front().atUs <= reach) {
                m_nowUs = std::max(m_nowUs, m_arrivals.front().atUs);
                m_feed->publish(m_arrivals.front().frame, {});
                m_arrivals.pop_front();
                return;
            }
            m_nowUs = std::max(m_nowUs, reach);
            if (reach == untilUs)
                return;
            // Held at the bound until the test moves it; the feed's state is looked at in turns.
            m_changed.wait_for(lock, stop, std::chrono::milliseconds(20), [&] { return m_allowedUs > m_nowUs; });
        }
    }

private:
    struct Arrival
    {
        qint64 atUs;
        VideoFrame frame;
    };
    FrameFeedPtr m_feed;
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::deque<Arrival> m_arrivals;
    qint64 m_nowUs = 0;
    qint64 m_allowedUs = std::numeric_limits<qint64>::max();
    qint64 m_nextSequence = 0;
};

// A movie's parameters with 8 kHz mono sound, what the sound tests record.
MovieParams withMonoSound(MovieParams p)
{
    p.audioSampleRate = 8000;
    p.audioChannels = 1;
    return p;
}

// With frames every 10 ms, each arriving as it is stamped: a moment when `written` slots have been
// decided (a frame stamped after each has come) and the next one has ended, but neither a frame
// after it has come nor its wait for late frames is over. 1 ms after its end is before the next
// frame for every slot the tests stop at.
qint64 haltAfterSlots(qint64 written)
{
    return (written + 1) * kPeriodUs + 1000;
}

// A recording on scripted time, with a picture in the feed when it starts (the timeline then
// starts at 0).
struct ScriptedRun
{
    ScriptedRun()
    {
        clock->publishNow({picture(0), {}, QSize(320, 240), 0, 0, {}});
        recording.setClock(clock);
    }
    FrameFeedPtr feed = std::make_shared<FrameFeed>();
    std::shared_ptr<ScriptedClock> clock = std::make_shared<ScriptedClock>(feed);
    Recording recording;
};

// Sound from an input that never keeps up: all of it is silence put in.
class LateInput : public AudioSource
{
public:
    bool open(int, int channels, QString *) override
    {
        m_channels = channels;
        return true;
    }
    bool read(qint16 *samples, int frames) override
    {
        std::fill_n(samples, qsizetype(frames) * m_channels, qint16(0));
        m_silence += frames;
        return true;
    }
    void close() override {}
    qint64 silenceFrames() const override { return m_silence; }

private:
    int m_channels = 0;
    std::atomic<qint64> m_silence{0};
};

// Sound from an input that hands over its samples in 50 ms chunks, each once its time is past on
// the scripted clock (as PulseAudio does): what is asked for before it has come is silence.
class ChunkedInput : public AudioSource
{
public:
    explicit ChunkedInput(std::shared_ptr<ScriptedClock> clock) : m_clock(std::move(clock)) {}
    bool open(int sampleRate, int channels, QString *) override
    {
        m_rate = sampleRate;
        m_channels = channels;
        return true;
    }
    bool read(qint16 *samples, int frames) override
    {
        const qint64 arrived = m_clock->nowUs() / 50000 * 50000 * m_rate / 1000000;
        m_silence += std::clamp<qint64>(m_read + frames - arrived, 0, frames);
        m_read += frames;
        std::fill_n(samples, qsizetype(frames) * m_channels, qint16(1000));
        return true;
    }
    void close() override {}
    qint64 silenceFrames() const override { return m_silence; }

private:
    std::shared_ptr<ScriptedClock> m_clock;
    int m_rate = 0;
    int m_channels = 0;
    qint64 m_read = 0;
    std::atomic<qint64> m_silence{0};
};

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

    // The limit ends the movie after exactly its slots: on scripted time every slot is written;
    // on the steady clock each is written or, on a busy machine, dropped.
    void limitEndsIt_data()
    {
        QTest::addColumn<MovieCodec>("codec");
        QTest::addColumn<QString>("codecName");
        QTest::addColumn<bool>("scripted");
        QTest::newRow("MJPEG") << MovieCodec::Mjpeg << QStringLiteral("mjpeg") << true;
        QTest::newRow("uncompressed") << MovieCodec::Raw24 << QStringLiteral("rawvideo") << true;
        QTest::newRow("MJPEG, steady clock") << MovieCodec::Mjpeg << QStringLiteral("mjpeg") << false;
    }

    void limitEndsIt()
    {
        QFETCH(MovieCodec, codec);
        QFETCH(QString, codecName);
        QFETCH(bool, scripted);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("limit.avi"));
        ScriptedRun run;
        std::unique_ptr<Publisher> camera;
        if (scripted) {
            run.clock->addSteadyPictures(10000, 1200000, 10000);
            run.clock->allowUntil(0); // held at the start until its state is seen
        } else {
            run.recording.setClock(nullptr);
            camera = std::make_unique<Publisher>(run.feed);
        }
        Endings endings(run.recording);
        QString error;
        QVERIFY2(run.recording.start(run.feed, params(file, codec), 1000, {}, &error), qPrintable(error));
        QCOMPARE(run.recording.state(), Recording::State::Recording);
        run.clock->allowUntil(std::numeric_limits<qint64>::max());
        QTRY_COMPARE_WITH_TIMEOUT(endings.finished, 1, 10000);
        QVERIFY(run.recording.succeeded());
        // 1 s at 66667 us is 15 slots.
        QCOMPARE(run.recording.framesWritten() + run.recording.framesDropped(), 15);
        if (scripted) {
            QCOMPARE(run.recording.framesWritten(), 15);
            QCOMPARE(run.recording.framesRepeated(), 0);
        }
        QCOMPARE(outputtest::movieProblem(file, run.recording.framesWritten(), codecName), QString());
    }

    // Which frame each slot gets, by the frames' stamps (in periods), whenever they arrive within
    // kFrameLatencyUs: each slot shows the newest frame stamped in it, the previous one again
    // when none was, and of several the newest only.
    void slotsTakeFramesByTimeStamp_data()
    {
        QTest::addColumn<QList<double>>("stamps");   // frame i + 1 is stamped stamps[i] periods in
        QTest::addColumn<QList<double>>("arrivals"); // and arrives then; empty: 0.1 after its stamp
        QTest::addColumn<QList<int>>("shown");       // the frame in each of the 6 slots
        QTest::addColumn<int>("repeated");
        QTest::addColumn<int>("leftOut");
        using D = QList<double>;
        using I = QList<int>;
        QTest::newRow("steady") << D{0.5, 1.5, 2.5, 3.5, 4.5, 5.5} << D{} << I{1, 2, 3, 4, 5, 6} << 0 << 0;
        // Frames early and late in their periods, arriving up to 1.3 periods after their stamps:
        // still one frame per slot.
        QTest::newRow("jitter") << D{0.1, 1.9, 2.05, 3.95, 4.2, 5.8} << D{1.4, 2.0, 2.1, 4.1, 5.5, 5.9}
                                << I{1, 2, 3, 4, 5, 6} << 0 << 0;
        QTest::newRow("gap") << D{0.5, 1.5, 4.5, 5.5} << D{} << I{1, 2, 2, 2, 3, 4} << 2 << 0;
        // Two frames held up and delivered together, in time for their slots.
        QTest::newRow("burst") << D{0.5, 1.5, 2.5, 3.5, 4.5, 5.5} << D{0.6, 1.6, 3.9, 3.9, 4.6, 5.6}
                               << I{1, 2, 3, 4, 5, 6} << 0 << 0;
        QTest::newRow("slower source") << D{0.5, 2.5, 4.5} << D{} << I{1, 1, 2, 2, 3, 3} << 3 << 0;
        D faster;
        for (int slot = 0; slot < 6; ++slot)
            faster << slot + 0.2 << slot + 0.5 << slot + 0.8;
        QTest::newRow("three times the rate") << faster << D{} << I{3, 6, 9, 12, 15, 18} << 0 << 12;
    }

    void slotsTakeFramesByTimeStamp()
    {
        QFETCH(QList<double>, stamps);
        QFETCH(QList<double>, arrivals);
        QFETCH(QList<int>, shown);
        QFETCH(int, repeated);
        QFETCH(int, leftOut);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("stamps.avi"));
        ScriptedRun run;
        QList<QByteArray> jpegs{cameraJpeg(0)};
        for (qsizetype i = 0; i < stamps.size(); ++i) {
            jpegs << cameraJpeg(int(i + 1));
            const qint64 stampUs = qint64(stamps[i] * kPeriodUs);
            const qint64 arrivalUs = arrivals.isEmpty() ? stampUs + kPeriodUs / 10 : qint64(arrivals[i] * kPeriodUs);
            run.clock->addFrame(arrivalUs, {{}, jpegs.last(), QSize(320, 240), 0, stampUs, {}});
        }
        QVERIFY(run.recording.start(run.feed, params(file), 6 * kPeriodUs / 1000));
        QVERIFY(run.recording.waitForDone(10000));
        QVERIFY2(run.recording.succeeded(), qPrintable(run.recording.errorString()));
        QList<QByteArray> expected;
        for (int index : shown)
            expected << jpegs[index];
        const QList<QByteArray> written = outputtest::videoChunks(file);
        QCOMPARE(written.size(), expected.size());
        for (qsizetype slot = 0; slot < written.size(); ++slot)
            QVERIFY2(written[slot] == expected[slot], qPrintable(QStringLiteral("slot %1 shows frame %2, not %3")
                                                                     .arg(slot).arg(jpegs.indexOf(written[slot])).arg(shown[slot])));
        QCOMPARE(run.recording.framesWritten(), 6);
        QCOMPARE(run.recording.framesDropped(), 0);
        QCOMPARE(run.recording.framesRepeated(), repeated);
        QCOMPARE(run.recording.framesLeftOut(), leftOut);
        QCOMPARE(run.recording.framesPassedThrough(), 6);
    }

    // stop(), the feed closing (a disconnect) and the signal going all end the movie with a
    // complete file; only the lost signal is a failure. The slots that had ended by then are in it.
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
        ScriptedRun run;
        run.clock->addSteadyPictures(10000, 20 * kPeriodUs, 10000);
        // Time halts where five slots have been written and a sixth has ended, just before its
        // next frame: only the ending can write it.
        run.clock->allowUntil(haltAfterSlots(5));
        Endings endings(run.recording);
        QVERIFY(run.recording.start(run.feed, params(file), 0));
        QTRY_COMPARE_WITH_TIMEOUT(run.recording.framesWritten(), 5, 10000);
        if (how == QLatin1String("stop"))
            run.recording.stop();
        else if (how == QLatin1String("closed"))
            run.feed->markClosed();
        else
            run.feed->markLost(QStringLiteral("cable pulled"));
        QTRY_VERIFY_WITH_TIMEOUT(run.recording.isDone(), 10000);
        QTRY_COMPARE(endings.finished + endings.failed, 1);
        QCOMPARE(run.recording.succeeded(), !fails);
        QCOMPARE(endings.failed, fails ? 1 : 0);
        if (fails)
            QVERIFY2(run.recording.errorString().contains(QStringLiteral("signal was lost: cable pulled")),
                     qPrintable(run.recording.errorString()));
        QCOMPARE(run.recording.framesWritten(), 6);
        QCOMPARE(outputtest::movieProblem(file, 6, QStringLiteral("mjpeg")), QString());
    }

    // Ended before its first frame was written: no file, and a failure that says so, not success.
    void endedBeforeAnyFrame_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("stop") << "stop";
        QTest::newRow("feed closed") << "closed";
    }

    void endedBeforeAnyFrame()
    {
        QFETCH(QString, how);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("empty.avi"));
        auto feed = std::make_shared<FrameFeed>(); // a camera that has sent nothing yet
        Recording recording;
        QVERIFY(recording.start(feed, params(file), 0));
        if (how == QLatin1String("stop"))
            recording.stop();
        else
            feed->markClosed();
        QVERIFY(recording.waitForDone(10000));
        QVERIFY2(!recording.succeeded(), qPrintable(QString::number(recording.framesWritten())));
        QVERIFY2(recording.errorString().contains(QStringLiteral("nothing was saved")), qPrintable(recording.errorString()));
        QVERIFY(!QFileInfo::exists(file));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 0);
    }

    // The owner goes while a slow disk holds the file: the object's destruction does not wait,
    // the file is completed in the background, and the program's exit waits for that.
    void destroyedWhileTheDiskHoldsTheFile()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("orphan.avi"));
        auto feed = std::make_shared<FrameFeed>();
        auto clock = std::make_shared<ScriptedClock>(feed);
        clock->publishNow({picture(0), {}, QSize(320, 240), 0, 0, {}});
        clock->addSteadyPictures(10000, 20 * kPeriodUs, 10000);
        clock->allowUntil(haltAfterSlots(3));
        testsources::SyncGate gate;
        auto recording = std::make_unique<Recording>();
        recording->setClock(clock);
        QVERIFY(recording->start(feed, params(file), 0));
        QTRY_COMPARE_WITH_TIMEOUT(recording->framesWritten(), 3, 10000);
        recording.reset();
        QTRY_COMPARE_WITH_TIMEOUT(gate.held(), 1, 10000);
        QCOMPARE(backgroundWorkCount(), 1);
        QVERIFY(!waitForBackgroundWork(0));
        gate.release();
        QVERIFY(waitForBackgroundWork(10000));
        // The three written and the fourth slot, which had ended when the owner went.
        QCOMPARE(decodedFrames(file), 4);
        QCOMPARE(strictDecodeErrors(file), QString());
    }

    void audioMatchesVideo()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("tone.avi"));
        MovieParams p = params(file);
        p.audioSampleRate = 44100;
        p.audioChannels = 2;
        ScriptedRun run;
        run.clock->addSteadyPictures(10000, 2000000, 10000);
        QVERIFY(run.recording.start(run.feed, p, 1500, std::make_unique<ToneGenerator>(1000.0)));
        QVERIFY(run.recording.waitForDone(10000));
        QVERIFY2(run.recording.succeeded(), qPrintable(run.recording.errorString()));
        const QJsonObject audio = probeStream(file, QStringLiteral("a:0"));
        QCOMPARE(audio.value(QStringLiteral("codec_name")).toString(), QStringLiteral("pcm_s16le"));
        // 1.5 s is 23 slots, and the sound is as long to the sample frame.
        constexpr qint64 slotCount = 23;
        QCOMPARE(run.recording.framesWritten(), slotCount);
        QCOMPARE(run.recording.audioFramesWritten(), slotCount * kPeriodUs * 44100 / 1000000);
        const double audioSeconds = outputtest::streamEndSeconds(file, QStringLiteral("a:0"));
        const double videoSeconds = outputtest::streamEndSeconds(file, QStringLiteral("v:0"));
        QVERIFY2(qAbs(audioSeconds - videoSeconds) <= 1.0 / 44100 + 1e-6,
                 qPrintable(QStringLiteral("audio %1 s, video %2 s").arg(audioSeconds).arg(videoSeconds)));
        QCOMPARE(run.recording.audioFramesWritten(), qint64(audioSeconds * 44100 + 0.5));
        QCOMPARE(run.recording.audioSilenceFrames(), 0);
    }

    // Silence put in for a late sound input is counted and reported.
    void silenceIsReported()
    {
        QTemporaryDir dir;
        const MovieParams p = withMonoSound(params(dir.filePath(QStringLiteral("quiet.avi"))));
        ScriptedRun run;
        QVERIFY(run.recording.start(run.feed, p, 10 * kPeriodUs / 1000, std::make_unique<LateInput>()));
        QVERIFY(run.recording.waitForDone(10000));
        QVERIFY2(run.recording.succeeded(), qPrintable(run.recording.errorString()));
        QCOMPARE(run.recording.audioFramesWritten(), 10 * kPeriodUs * 8000 / 1000000);
        QCOMPARE(run.recording.audioSilenceFrames(), run.recording.audioFramesWritten());
    }

    // Pictures are decided as soon as the next frame comes, but sound only once it has come too:
    // an input that delivers in chunks puts no silence into the movie, at its end either.
    void soundIsReadOnceItHasCome()
    {
        QTemporaryDir dir;
        const MovieParams p = withMonoSound(params(dir.filePath(QStringLiteral("chunked.avi"))));
        ScriptedRun run;
        run.clock->addSteadyPictures(10000, 20 * kPeriodUs, 10000);
        QVERIFY(run.recording.start(run.feed, p, 10 * kPeriodUs / 1000, std::make_unique<ChunkedInput>(run.clock)));
        QVERIFY(run.recording.waitForDone(10000));
        QVERIFY2(run.recording.succeeded(), qPrintable(run.recording.errorString()));
        QCOMPARE(run.recording.framesWritten(), 10);
        QCOMPARE(run.recording.audioFramesWritten(), 10 * kPeriodUs * 8000 / 1000000);
        QCOMPARE(run.recording.audioSilenceFrames(), 0);
    }

    // A slot's sound is written when its wait is over, not at the next frame after that: with
    // frames a slot apart, the first sound (which the file's first picture waits for in the
    // interleaved file) would otherwise come almost a frame late, and a crash then loses more.
    void soundIsWrittenWhenDueNotAtTheNextFrame()
    {
        QTemporaryDir dir;
        const MovieParams p = withMonoSound(params(dir.filePath(QStringLiteral("due.avi"))));
        ScriptedRun run;
        run.clock->addSteadyPictures(10000, 20 * kPeriodUs, kPeriodUs);
        run.clock->allowUntil(kPeriodUs + kFrameLatencyUs + 1000);
        QVERIFY(run.recording.start(run.feed, p, 10 * kPeriodUs / 1000, std::make_unique<ToneGenerator>()));
        QTRY_COMPARE_WITH_TIMEOUT(run.recording.audioFramesWritten(), kPeriodUs * 8000 / 1000000, 5000);
        run.clock->allowUntil(std::numeric_limits<qint64>::max());
        QVERIFY(run.recording.waitForDone(10000));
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
        ScriptedRun run;
        run.clock->addSteadyPictures(10000, 2500000, 10000);
        Endings endings(run.recording);
        QVERIFY(run.recording.start(run.feed, params(file, MovieCodec::Raw24), 2000));
        QTRY_COMPARE_WITH_TIMEOUT(endings.failed, 1, 10000);
        QVERIFY2(run.recording.errorString().contains(file) && run.recording.errorString().contains(QStringLiteral("full")),
                 qPrintable(run.recording.errorString()));
        QVERIFY(run.recording.framesWritten() > 0 && run.recording.framesWritten() < 30);
        QCOMPARE(outputtest::movieProblem(file, run.recording.framesWritten(), QStringLiteral("rawvideo")), QString());
    }

    // Slots with nothing new from the feed write the previous picture again and say so.
    void repeatsWhenNothingNew()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("still-scene.avi"));
        ScriptedRun run;
        QVERIFY(run.recording.start(run.feed, params(file), 5 * kPeriodUs / 1000));
        QVERIFY(run.recording.waitForDone(10000));
        QVERIFY(run.recording.succeeded());
        QCOMPARE(run.recording.framesWritten(), 5);
        QCOMPARE(run.recording.framesRepeated(), run.recording.framesWritten() - 1);
        QCOMPARE(outputtest::movieProblem(file, run.recording.framesWritten(), QStringLiteral("mjpeg")), QString());
    }

    // Where the movie went is reported: the path asked for, or the name it got when the path was
    // taken meanwhile by something that is not a file, which is a success that says so.
    void savedPathIsReported_data()
    {
        QTest::addColumn<bool>("takeTheName");
        QTest::newRow("as asked") << false;
        QTest::newRow("name taken by a folder") << true;
    }

    void savedPathIsReported()
    {
        QFETCH(bool, takeTheName);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("named.avi"));
        ScriptedRun run;
        run.clock->addSteadyPictures(10000, 10 * kPeriodUs, 10000);
        run.clock->allowUntil(haltAfterSlots(2));
        QVERIFY(run.recording.start(run.feed, params(file), 4 * kPeriodUs / 1000));
        QTRY_COMPARE_WITH_TIMEOUT(run.recording.framesWritten(), 2, 10000);
        if (takeTheName)
            QVERIFY(QDir().mkdir(file));
        run.clock->allowUntil(std::numeric_limits<qint64>::max());
        QVERIFY(run.recording.waitForDone(10000));
        QVERIFY2(run.recording.succeeded(), qPrintable(run.recording.errorString()));
        const QString saved = run.recording.savedPath();
        QCOMPARE(outputtest::movieProblem(saved, 4, QStringLiteral("mjpeg")), QString());
        if (takeTheName) {
            QVERIFY(QFileInfo(file).isDir());
            QCOMPARE(QFileInfo(saved).dir().canonicalPath(), QDir(dir.path()).canonicalPath());
            QVERIFY2(QFileInfo(saved).fileName() != QFileInfo(file).fileName(), qPrintable(saved));
            QVERIFY2(run.recording.placementNote().contains(saved), qPrintable(run.recording.placementNote()));
        } else {
            QCOMPARE(QFileInfo(saved).canonicalFilePath(), QFileInfo(file).canonicalFilePath());
            QCOMPARE(run.recording.placementNote(), QString());
        }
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
