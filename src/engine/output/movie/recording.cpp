// SPDX-License-Identifier: LGPL-2.1-or-later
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

QSize deliveredFrameSize(const CaptureSession &session)
{
    QSize size = session.currentFormat().size;
    // The newest frame's size is known without decoding it.
    const FrameFeedPtr feed = session.feed();
    if ((!size.isValid() || size.isEmpty()) && feed)
        size = feed->latestUndecoded().size;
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
    std::shared_ptr<RecordingClock> clock; // as given to setClock(); the run's own otherwise
    MovieWriter writer;

    mutable std::mutex stateMutex;
    mutable std::condition_variable stateChanged;
    State state = State::Idle;
    QString error;

    std::atomic<qint64> elapsedMs{0};
    std::atomic<qint64> framesRepeated{0};
    std::atomic<qint64> slotsDropped{0};
    std::atomic<qint64> framesLeftOut{0};
    std::atomic<qint64> lostByCamera{0};
    std::atomic<qint64> damaged{0};
    std::atomic<qint64> missed{0};
    std::atomic<qint64> silenceFrames{0};

    // The timeline's own state; the worker thread's only.
    struct Run
    {
        RecordingClock *clock = nullptr;
        qint64 startedUs = 0;
        qint64 totalSlots = -1; // -1: until stop()
        qint64 seenSequence = std::numeric_limits<qint64>::min();
        qint64 newestStampUs = std::numeric_limits<qint64>::min();
        // Frames the feed delivered while this thread was busy writing, never offered a slot.
        qint64 unseen = 0;
        qint64 audioSamplesDone = 0;
        qint64 audioSlots = 0; // slots whose sound is written
        std::vector<qint16> audioBuffer; // grows to one slot's worth once
        qint64 lastProgressMs = -1000;
        FrameFeed::Counters atStart;
        QString failure;
    };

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
    bool waitForFirstFrame(std::stop_token stop, Run &r);
    void runTimeline(std::stop_token stop, Run &r, SlotPicker &picker);
    void finishAudio(std::stop_token stop, Run &r, SlotPicker &picker);
    bool takeNewFrame(Run &r, SlotPicker &picker);
    bool writeSlot(SlotPicker &picker, qint64 nowUs);
    bool writeAudioUpTo(Run &r, qint64 slotEnd);
    void reportProgress(Run &r, qint64 nowUs);
    void countLosses(const Run &r);
    void complete(std::stop_token stop, Run &r, qint64 slotCount);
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
    std::unique_ptr<RecordingClock> steady;
    Run r;
    r.clock = clock ? clock.get() : (steady = steadyClockFor(*feed)).get();
    r.startedUs = r.clock->nowUs();
    r.totalSlots = limitMs > 0 ? (limitMs * 1000 + params.periodUs - 1) / params.periodUs : -1;
    r.atStart = feed->counters();
    qint64 slotCount = 0;
    if (waitForFirstFrame(stop, r)) {
        SlotPicker picker(r.clock->nowUs(), params.periodUs);
        runTimeline(stop, r, picker);
        slotCount = picker.nextSlot();
        framesLeftOut = picker.framesLeftOut() + r.unseen;
    }
    complete(stop, r, slotCount);
}

// A camera may take a moment to deliver its first frame; the timeline starts with it, and the
// limit, if any, bounds the wait.
bool Recording::Shared::waitForFirstFrame(std::stop_token stop, Run &r)
{
    const qint64 untilUs = limitMs > 0 ? r.startedUs + limitMs * 1000 : std::numeric_limits<qint64>::max();
    for (;;) {
        const VideoFrame newest = feed->latestUndecoded();
        if (!newest.isNull())
            return true;
        if (stop.stop_requested() || feedEnded(&r.failure) || r.clock->nowUs() >= untilUs)
            return false;
        r.clock->waitForFrame(stop, *feed, newest.sequence, untilUs);
    }
}

void Recording::Shared::runTimeline(std::stop_token stop, Run &r, SlotPicker &picker)
{
    const auto limitReached = [&] { return r.totalSlots >= 0 && picker.nextSlot() >= r.totalSlots; };
    takeNewFrame(r, picker);
    while (!limitReached()) {
        // Woken by the next frame, or when the next slot's wait for late frames is over, or its
        // sound's: sound lags the pictures decided early, and must not wait for a later frame.
        const qint64 slotDue = audio ? std::min(r.audioSlots, picker.nextSlot()) : picker.nextSlot();
        r.clock->waitForFrame(stop, *feed, r.seenSequence, picker.slotEndUs(slotDue) + kFrameLatencyUs);
        takeNewFrame(r, picker);
        // At the end the slots that have run out are written without waiting for late frames.
        const bool ending = stop.stop_requested() || feedEnded(&r.failure);
        const qint64 nowUs = r.clock->nowUs();
        const qint64 waitUs = ending ? 0 : kFrameLatencyUs;
        // A slot is also decided as soon as a frame stamped after it has come: the feed delivers
        // frames in the order of their stamps, so none can still come for it. That is usually
        // the next frame, so a steady stream wakes this thread once a frame.
        const auto slotDone = [&](qint64 slot) {
            return picker.slotEndUs(slot) + waitUs <= nowUs || picker.slotEndUs(slot) <= r.newestStampUs;
        };
        while (!limitReached() && slotDone(picker.nextSlot())) {
            if (!writeSlot(picker, nowUs))
                return;
        }
        // Sound is read for a slot only once its wait for late frames is over as well: an input
        // hands over its samples in chunks, later than the frames they go with, and what it
        // does not have yet would be filled with silence.
        if (!writeAudioUpTo(r, std::min(picker.nextSlot(), picker.slotsEndedBy(nowUs - waitUs))))
            return;
        countLosses(r);
        reportProgress(r, nowUs);
        if (ending)
            return;
    }
    finishAudio(stop, r, picker);
}

// The sound of the last slots, which the pictures no longer wait for: read once their wait for
// late samples is over too, or at once when the recording is ended.
void Recording::Shared::finishAudio(std::stop_token stop, Run &r, SlotPicker &picker)
{
    if (!audio || picker.nextSlot() == 0)
        return;
    const qint64 dueUs = picker.slotEndUs(picker.nextSlot() - 1) + kFrameLatencyUs;
    // Every slot is written: a camera lost now ends the wait, not the movie's success.
    QString lostMeanwhile;
    while (r.clock->nowUs() < dueUs && !stop.stop_requested() && !feedEnded(&lostMeanwhile)) {
        r.clock->waitForFrame(stop, *feed, r.seenSequence, dueUs);
        r.seenSequence = feed->latestUndecoded().sequence; // frames after the last slot are not needed
    }
    writeAudioUpTo(r, picker.nextSlot());
}

// A camera's JPEG frame goes to the writer as it came: the writer keeps it as it is or decodes it
// on its own thread, never on this one, which keeps the timeline.
bool Recording::Shared::takeNewFrame(Run &r, SlotPicker &picker)
{
    const VideoFrame frame = feed->latestUndecoded();
    if (frame.isNull() || frame.sequence == r.seenSequence)
        return false;
    // The feed numbers every frame it publishes, so a gap is frames this thread never saw.
    if (r.seenSequence != std::numeric_limits<qint64>::min() && frame.sequence > r.seenSequence + 1)
        r.unseen += frame.sequence - r.seenSequence - 1;
    r.seenSequence = frame.sequence;
    r.newestStampUs = std::max(r.newestStampUs, frame.timestampUs);
    picker.offer(frame);
    return true;
}

// False when the file failed and the timeline must end.
bool Recording::Shared::writeSlot(SlotPicker &picker, qint64 nowUs)
{
    const qint64 slot = picker.nextSlot();
    // A timeline a whole slot behind (a late wake-up, a slow write) skips the slot to catch up.
    const bool behind = nowUs >= picker.slotEndUs(slot) + kFrameLatencyUs + params.periodUs;
    const SlotPicker::Pick pick = picker.pickNext();
    if (behind || pick.frame.isNull() || !writer.writeVideo(pick.frame, slot)) {
        if (writer.hasFailed())
            return false;
        ++slotsDropped; // no picture yet, behind, or the writer could not keep up
    } else if (pick.repeat) {
        ++framesRepeated;
    }
    return true;
}

bool Recording::Shared::writeAudioUpTo(Run &r, qint64 slotEnd)
{
    if (!audio)
        return true;
    // Sample frames due by the end of slot `slotEnd - 1`.
    const qint64 audioDue = slotEnd * params.periodUs * params.audioSampleRate / 1000000;
    const int frames = int(audioDue - r.audioSamplesDone);
    if (frames <= 0) {
        r.audioSlots = std::max(r.audioSlots, slotEnd);
        return true;
    }
    r.audioBuffer.resize(size_t(frames) * size_t(params.audioChannels));
    audio->read(r.audioBuffer.data(), frames);
    if (!writer.writeAudio(r.audioBuffer.data(), frames) && writer.hasFailed())
        return false;
    r.audioSamplesDone = audioDue;
    r.audioSlots = std::max(r.audioSlots, slotEnd);
    return true;
}

void Recording::Shared::reportProgress(Run &r, qint64 nowUs)
{
    elapsedMs = (nowUs - r.startedUs) / 1000;
    if (elapsedMs - r.lastProgressMs < 100)
        return;
    r.lastProgressMs = elapsedMs;
    const qint64 elapsed = elapsedMs, written = writer.framesWritten(), dropped = slotsDropped + writer.framesUndecodable();
    emitToOwner([&](Recording *q) { Q_EMIT q->progress(elapsed, written, dropped); });
}

void Recording::Shared::countLosses(const Run &r)
{
    const FrameFeed::Counters now = feed->counters();
    lostByCamera = qint64(now.lostByCamera - r.atStart.lostByCamera);
    damaged = qint64(now.damaged - r.atStart.damaged);
    missed = qint64(now.missed - r.atStart.missed);
}

void Recording::Shared::complete(std::stop_token stop, Run &r, qint64 slotCount)
{
    elapsedMs = (r.clock->nowUs() - r.startedUs) / 1000;
    countLosses(r);
    setState(State::Finishing);
    if (audio) {
        silenceFrames = audio->silenceFrames();
        audio->close();
    }
    // The file is completed here, on this thread, whatever ended the timeline.
    writer.endTimelineAt(slotCount);
    QString finishError;
    const bool written = writer.finish(&finishError);
    QString failure = r.failure;
    if (failure.isEmpty() && !written)
        failure = finishError.isEmpty() ? QStringLiteral("Movie \"%1\" could not be finished").arg(params.path) : finishError;
    // A movie without a frame is not kept; ending so is no success.
    if (failure.isEmpty() && writer.framesWritten() == 0)
        failure = QStringLiteral("Movie \"%1\" ended before its first frame; nothing was saved").arg(params.path);
    qCDebug(lcOutput).noquote() << "Recording to" << params.path << "ended:" << writer.framesWritten() << "frames,"
                                << framesRepeated.load() << "repeated," << slotsDropped.load() << "dropped,"
                                << framesLeftOut.load() << "left out," << writer.framesPassedThrough()
                                << "as the camera sent them," << lostByCamera.load() << "lost by the camera,"
                                << damaged.load() << "damaged," << missed.load() << "missed while behind,"
                                << silenceFrames.load() << "sample frames of silence"
                                << (stop.stop_requested() ? "(stopped)" : "") << failure << writer.placementNote();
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
    qCDebug(lcOutput).noquote() << reason;
    d->setState(State::Idle, reason);
    if (error)
        *error = reason;
    return false;
}

bool Recording::start(FrameFeedPtr feed, const MovieParams &params, qint64 limitMs, std::unique_ptr<AudioSource> audio,
                      QString *error)
{
    auto refuse = [&](const QString &text) {
        qCDebug(lcOutput).noquote() << text;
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
        // The old state is held here until its lock is let go of: the thread may have dropped it.
        const std::shared_ptr<Shared> old = std::exchange(d, std::make_shared<Shared>());
        {
            std::lock_guard lock(old->ownerMutex);
            old->owner = nullptr;
        }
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
    d->clock = m_clock;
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

void Recording::setClock(std::shared_ptr<RecordingClock> clock)
{
    m_clock = std::move(clock);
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
// A frame the writer found damaged only when it decoded it left its slot empty too.
qint64 Recording::framesDropped() const { return d->slotsDropped.load() + d->writer.framesUndecodable(); }
qint64 Recording::framesLeftOut() const { return d->framesLeftOut.load(); }
qint64 Recording::framesLostByCamera() const { return d->lostByCamera.load(); }
qint64 Recording::framesDamaged() const { return d->damaged.load() + d->writer.framesUndecodable(); }
qint64 Recording::framesMissed() const { return d->missed.load(); }
qint64 Recording::framesPassedThrough() const { return d->writer.framesPassedThrough(); }
qint64 Recording::audioFramesWritten() const { return d->writer.audioFramesWritten(); }
qint64 Recording::audioSilenceFrames() const { return d->silenceFrames.load(); }
QString Recording::savedPath() const { return d->writer.savedPath(); }
QString Recording::placementNote() const { return d->writer.placementNote(); }

} // namespace quorvix::engine
