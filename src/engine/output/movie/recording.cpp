#include "engine/output/movie/recording.h"

#include "engine/output/outputlog.h"
#include "engine/source/capturesession.h"
#include "engine/util/background.h"
#include "engine/util/workerthread.h"

#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

namespace quorvix::engine {

using Clock = std::chrono::steady_clock;

QSize deliveredFrameSize(const CaptureSession &session)
{
    QSize size = session.currentFormat().size;
    if (!size.isValid() || size.isEmpty())
        size = session.latestFrame().size;
    return size.isValid() && !size.isEmpty() ? size : QSize();
}

bool movieParamsFor(const RecordingSettings &settings, QSize frameSize, MovieParams *params, QString *error)
{
    if (settings.path.isEmpty()) {
        *error = QStringLiteral("Cannot write the movie: AVIFile is empty");
        return false;
    }
    if (!frameSize.isValid() || frameSize.isEmpty()) {
        *error = QStringLiteral("Cannot write movie \"%1\": the driver has no frame size yet").arg(settings.path);
        return false;
    }
    *params = MovieParams();
    params->path = settings.path;
    params->codec = settings.codec;
    params->quality = settings.quality;
    params->keepCameraJpeg = settings.keepCameraJpeg;
    params->width = frameSize.width();
    params->height = frameSize.height();
    params->periodUs = settings.periodUs;
    if (settings.audio != AudioChoice::None) {
        params->audioSampleRate = settings.audioSampleRate;
        params->audioChannels = settings.audioChannels;
    }
    return true;
}

struct Recording::Shared
{
    // Cleared by ~Recording; signals go out only while the object exists.
    std::mutex ownerMutex;
    Recording *owner = nullptr;

    WorkerThread thread{"recording"};
    FrameFeedPtr feed;
    MovieParams params;
    qint64 limitMs = 0;
    std::unique_ptr<AudioSource> audio;
    MovieWriter writer;

    mutable std::mutex stateMutex;
    mutable std::condition_variable stateChanged;
    State state = State::Idle;
    QString error;

    std::atomic<qint64> elapsedMs{0};
    std::atomic<qint64> framesRepeated{0};
    std::atomic<qint64> slotsDropped{0};
    std::atomic<qint64> lostByCamera{0};
    std::atomic<qint64> damaged{0};
    std::atomic<qint64> missed{0};

    void setState(State next, const QString &reason = {})
    {
        {
            std::lock_guard lock(stateMutex);
            state = next;
            if (!reason.isEmpty())
                error = reason;
        }
        stateChanged.notify_all();
    }

    template<typename Emit> void emitToOwner(Emit emitSignal)
    {
        std::lock_guard lock(ownerMutex);
        if (owner)
            emitSignal(owner);
    }

    void run(std::stop_token stop);
    // Why the feed ended the timeline: empty while it streams, or for a normal end (closed).
    bool feedEnded(QString *failure) const;
};

bool Recording::Shared::feedEnded(QString *failure) const
{
    switch (feed->state()) {
    case FrameFeed::State::Streaming:
        return false;
    case FrameFeed::State::Closed:
        return true;
    case FrameFeed::State::Lost:
        *failure = QStringLiteral("Capture stopped, the signal was lost: %1").arg(feed->lostReason());
        return true;
    }
    return true;
}

void Recording::Shared::run(std::stop_token stop)
{
    const qint64 periodUs = params.periodUs;
    const qint64 totalSlots = limitMs > 0 ? (limitMs * 1000 + periodUs - 1) / periodUs : -1;
    const int channels = params.audioChannels;
    std::vector<qint16> audioBuffer; // grows to one slot's worth once
    qint64 audioSamplesDone = 0;
    // Sample frames due by the end of slot `slotEnd - 1`.
    const auto audioUpTo = [&](qint64 slotEnd) { return slotEnd * periodUs * params.audioSampleRate / 1000000; };

    VideoFrame previous;
    qint64 previousSequence = std::numeric_limits<qint64>::min();
    const FrameFeed::Counters atStart = feed->counters();
    const auto countLosses = [&] {
        const FrameFeed::Counters now = feed->counters();
        lostByCamera = qint64(now.lostByCamera - atStart.lostByCamera);
        damaged = qint64(now.damaged - atStart.damaged);
        missed = qint64(now.missed - atStart.missed);
    };
    qint64 slot = 0;
    qint64 lastProgressMs = -1000;
    QString failure;
    const Clock::time_point start = Clock::now();

    while ((totalSlots < 0 || slot < totalSlots) && !stop.stop_requested()) {
        if (!sleepUntil(stop, start + std::chrono::microseconds(slot * periodUs)))
            break;
        if (feedEnded(&failure))
            break;
        // A late wake-up (or a slow write) skips the slots whose time has passed entirely.
        const qint64 nowUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        const qint64 currentSlot = nowUs / periodUs;
        if (currentSlot > slot) {
            const qint64 last = totalSlots < 0 ? currentSlot : std::min(currentSlot, totalSlots);
            slotsDropped += last - slot;
            slot = last;
            if (totalSlots >= 0 && slot >= totalSlots)
                break;
        }

        // A camera's JPEG frame goes to the writer as it came: the writer keeps it as it is or
        // decodes it on its own thread, never on this one, which keeps the timeline.
        const VideoFrame frame = feed->latestUndecoded();
        if (!frame.isNull() && frame.sequence != previousSequence) {
            previous = frame;
            previousSequence = frame.sequence;
        } else if (!previous.isNull()) {
            ++framesRepeated;
        }
        if (previous.isNull() || !writer.writeVideo(previous, slot)) {
            if (writer.hasFailed())
                break;
            ++slotsDropped; // no picture yet, or the writer could not keep up
        }

        if (audio) {
            const qint64 audioDue = audioUpTo(slot + 1);
            const int frames = int(audioDue - audioSamplesDone);
            if (frames > 0) {
                audioBuffer.resize(size_t(frames) * size_t(channels));
                audio->read(audioBuffer.data(), frames);
                if (!writer.writeAudio(audioBuffer.data(), frames) && writer.hasFailed())
                    break;
                audioSamplesDone = audioDue;
            }
        }

        ++slot;
        countLosses();
        elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (elapsedMs - lastProgressMs >= 100) {
            lastProgressMs = elapsedMs;
            const qint64 elapsed = elapsedMs, written = writer.framesWritten(), dropped = slotsDropped;
            emitToOwner([&](Recording *q) { Q_EMIT q->progress(elapsed, written, dropped); });
        }
    }
    elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    countLosses();
    setState(State::Finishing);
    if (audio)
        audio->close();
    // The file is completed here, on this thread, whatever ended the timeline.
    writer.endTimelineAt(slot);
    QString finishError;
    const bool written = writer.finish(&finishError);
    if (failure.isEmpty() && !written)
        failure = finishError.isEmpty() ? QStringLiteral("Movie \"%1\" could not be finished").arg(params.path) : finishError;
    qCDebug(lcOutput).noquote() << "Recording to" << params.path << "ended:" << writer.framesWritten() << "frames,"
                                << framesRepeated.load() << "repeated," << slotsDropped.load() << "dropped,"
                                << writer.framesPassedThrough() << "as the camera sent them," << lostByCamera.load()
                                << "lost by the camera," << damaged.load() << "damaged," << missed.load()
                                << "missed while behind"
                                << (stop.stop_requested() ? "(stopped)" : "") << failure;
    feed.reset();
    // The state changes under the owner lock, so an owner being destroyed either gets the signal
    // or is gone; a waiter never sees Done before the signal is on its way.
    std::lock_guard lock(ownerMutex);
    setState(failure.isEmpty() ? State::Finished : State::Failed, failure);
    if (owner) {
        if (failure.isEmpty())
            Q_EMIT owner->finished();
        else
            Q_EMIT owner->failed(failure);
    }
}

Recording::Recording(QObject *parent)
    : QObject(parent)
    , d(std::make_shared<Shared>())
{
    d->owner = this;
}

Recording::~Recording()
{
    {
        std::lock_guard lock(d->ownerMutex);
        d->owner = nullptr;
    }
    // The thread keeps its own reference and completes the file without us.
    d->thread.requestStop();
}

bool Recording::start(const CaptureSession &session, const RecordingSettings &settings, QString *error)
{
    MovieParams params;
    QString reason;
    if (!session.isOpen() || !session.feed()) {
        reason = QStringLiteral("Cannot capture a movie: no driver is connected");
    } else if (movieParamsFor(settings, deliveredFrameSize(session), &params, &reason)) {
        std::unique_ptr<AudioSource> audio;
        AudioChoice choice = settings.audio;
        if (choice == AudioChoice::ForDriver)
            choice = session.driver().kind == DriverKind::TestPattern ? AudioChoice::Tone : AudioChoice::Input;
        if (choice == AudioChoice::Tone)
            audio = std::make_unique<ToneGenerator>();
        else if (choice == AudioChoice::Input)
            audio = std::make_unique<DeviceAudioSource>();
        return start(session.feed(), params, settings.limitMs, std::move(audio), error);
    }
    qCWarning(lcOutput).noquote() << reason;
    d->setState(State::Idle, reason);
    if (error)
        *error = reason;
    return false;
}

bool Recording::start(FrameFeedPtr feed, const MovieParams &params, qint64 limitMs, std::unique_ptr<AudioSource> audio,
                      QString *error)
{
    auto refuse = [&](const QString &text) {
        qCWarning(lcOutput).noquote() << text;
        {
            std::lock_guard lock(d->stateMutex);
            d->error = text;
        }
        if (error)
            *error = text;
        return false;
    };
    const State now = state();
    if (now == State::Recording || now == State::Finishing)
        return refuse(QStringLiteral("Movie \"%1\": a recording is already running").arg(params.path));
    if (now != State::Idle) {
        // A finished recording object starts afresh with new shared state; the old thread may
        // still be letting go of the previous one.
        std::lock_guard lock(d->ownerMutex);
        d->owner = nullptr;
        d = std::make_shared<Shared>();
        d->owner = this;
    }
    if (!feed)
        return refuse(QStringLiteral("Movie \"%1\": no frame source").arg(params.path));
    if (audio && params.audioSampleRate <= 0)
        return refuse(QStringLiteral("Movie \"%1\": an audio source needs an audio format").arg(params.path));
    QString reason;
    // An audio input that cannot be opened fails the start before the file is created.
    if (audio && !audio->open(params.audioSampleRate, params.audioChannels, &reason))
        return refuse(QStringLiteral("Movie \"%1\": %2").arg(params.path, reason));
    if (!d->writer.open(params, &reason)) {
        if (audio)
            audio->close();
        return refuse(reason);
    }
    d->feed = std::move(feed);
    d->params = params;
    d->limitMs = std::max<qint64>(limitMs, 0);
    d->audio = std::move(audio);
    d->setState(State::Recording);
    const bool started = d->thread.start(
        [shared = d](std::stop_token stop) mutable {
            // Counted until the file is complete, so the program does not exit under it.
            BackgroundWorkScope counted;
            shared->run(stop);
            shared.reset(); // may destroy the state (and this thread's WorkerThread) here
        },
        &reason);
    if (!started) {
        if (d->audio)
            d->audio->close();
        d->writer.finish();
        d->setState(State::Failed, reason);
        return refuse(reason);
    }
    return true;
}

void Recording::stop()
{
    d->thread.requestStop();
}

Recording::State Recording::state() const
{
    std::lock_guard lock(d->stateMutex);
    return d->state;
}

bool Recording::isDone() const
{
    const State now = state();
    return now == State::Finished || now == State::Failed;
}

QString Recording::errorString() const
{
    std::lock_guard lock(d->stateMutex);
    return d->error;
}

bool Recording::waitForDone(int timeoutMs) const
{
    std::unique_lock lock(d->stateMutex);
    const auto done = [this] { return d->state == State::Finished || d->state == State::Failed || d->state == State::Idle; };
    if (timeoutMs < 0) {
        d->stateChanged.wait(lock, done);
        return true;
    }
    return d->stateChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

QString Recording::path() const { return d->params.path; }
qint64 Recording::limitMs() const { return d->limitMs; }
qint64 Recording::elapsedMs() const { return d->elapsedMs.load(); }
qint64 Recording::framesWritten() const { return d->writer.framesWritten(); }
qint64 Recording::framesRepeated() const { return d->framesRepeated.load(); }
qint64 Recording::framesDropped() const { return d->slotsDropped.load(); }
qint64 Recording::framesLostByCamera() const { return d->lostByCamera.load(); }
qint64 Recording::framesDamaged() const { return d->damaged.load(); }
qint64 Recording::framesMissed() const { return d->missed.load(); }
qint64 Recording::framesPassedThrough() const { return d->writer.framesPassedThrough(); }
qint64 Recording::audioFramesWritten() const { return d->writer.audioFramesWritten(); }

} // namespace quorvix::engine
