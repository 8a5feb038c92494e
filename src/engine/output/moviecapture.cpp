/*
 * Records a movie by pacing a MovieWriter from a loop on its own QThread. start() checks its
 * input, opens the audio source and then the writer, stores the run's settings and launches run().
 * For each slot the loop waits for its due time, asks the provider for a picture, hands it to the
 * writer with the slot number, then reads as much sound as the timeline has reached. When the loop
 * ends, run() closes the audio, finishes the file and publishes the result through atomics and a
 * mutex-guarded error text before it emits finished(). An ended thread is joined before its state
 * is used for another capture.
 */
#include "engine/output/moviecapture.h"

#include "engine/output/outputlog.h"

#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

namespace quorvix::engine {

using Clock = std::chrono::steady_clock;

struct MovieCapture::Private
{
    MovieParams params;
    qint64 durationMs = 0;
    FrameProvider provider;
    std::unique_ptr<AudioSource> audio;
    MovieWriter writer;
    QThread *thread = nullptr;

    std::mutex mutex; // for abort wake-ups and the error text
    std::condition_variable wake;
    std::atomic<bool> abortRequested{false};
    std::atomic<bool> running{false};
    std::atomic<bool> ok{false};
    QString error;

    std::atomic<qint64> elapsedMs{0};
    std::atomic<qint64> framesRepeated{0};
    std::atomic<qint64> slotsDropped{0};

    void run(MovieCapture *q);
};

void MovieCapture::Private::run(MovieCapture *q)
{
    const qint64 periodUs = params.periodUs;
    // Rounds up so that the last partial slot is still recorded: 1001 ms at 40000 us gives
    // (1001000 + 39999) / 40000 = 26 slots. -1 stands for no limit.
    const qint64 totalSlots = durationMs > 0 ? (durationMs * 1000 + periodUs - 1) / periodUs : -1;
    const int channels = params.audioChannels;
    std::vector<qint16> audioBuffer; // grows to one slot's worth once
    qint64 audioSamplesDone = 0;
    // Worked out from the start of the movie each time, so rounding does not add up. At 33333 us
    // and 44100 Hz the totals are 1469 and then 2939, so the second slot gets 1470.
    auto audioUpTo = [&](qint64 slotEnd) { // sample frames due by the end of slot `slotEnd - 1`
        return slotEnd * periodUs * params.audioSampleRate / 1000000;
    };

    QImage previous;
    // A value no ordinary source number has, so the first picture counts as new even with the
    // default sequence of -1.
    qint64 previousSequence = std::numeric_limits<qint64>::min();
    qint64 slot = 0;
    // Far enough back for the first pass to report progress at once.
    qint64 lastProgressMs = -1000;
    const Clock::time_point start = Clock::now();

    while ((totalSlots < 0 || slot < totalSlots) && !abortRequested.load()) {
        const Clock::time_point due = start + std::chrono::microseconds(slot * periodUs);
        {
            std::unique_lock lock(mutex);
            // Waiting on the condition instead of sleeping lets abort() end even a long slot
            // early; the predicate absorbs spurious wake-ups.
            wake.wait_until(lock, due, [this] { return abortRequested.load(); });
        }
        if (abortRequested.load())
            break;
        // A late wake-up (or a slow write) skips the slots whose time has passed entirely.
        const qint64 nowUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        const qint64 currentSlot = nowUs / periodUs;
        if (currentSlot > slot) {
            // With 40000 us slots, waking for slot 3 at 205000 us gives currentSlot 5: slots 3 and
            // 4 are dropped and slot 5 is recorded now. The cap keeps slots beyond the movie's end
            // out of the count.
            const qint64 last = totalSlots < 0 ? currentSlot : std::min(currentSlot, totalSlots);
            slotsDropped += last - slot;
            slot = last;
            if (totalSlots >= 0 && slot >= totalSlots)
                break;
        }

        CaptureFrame frame = provider ? provider() : CaptureFrame{};
        if (!frame.image.isNull() && frame.sequence != previousSequence) {
            previous = frame.image;
            previousSequence = frame.sequence;
        } else if (!previous.isNull()) {
            // Counted before the write, so a repeat that the writer then turns down adds to both
            // the repeated and the dropped count.
            ++framesRepeated;
        }
        if (previous.isNull() || !writer.writeVideo(previous, slot)) {
            if (writer.hasFailed())
                break;
            ++slotsDropped; // no picture yet, or the writer could not keep up
        }

        if (audio) {
            // Sound is read even when the slot got no picture, and one read also covers skipped
            // slots. At 48000 Hz and 40000 us, going from slot 2 to slot 5 reads 11520 - 5760 =
            // 5760 sample frames.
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
        elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (elapsedMs - lastProgressMs >= 100) {
            lastProgressMs = elapsedMs;
            Q_EMIT q->progress(elapsedMs, writer.framesWritten());
        }
    }
    elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (audio)
        audio->close();
    QString finishError;
    // Reached from every exit of the loop, so an aborted or failed capture also gets its file
    // closed.
    const bool finishedOk = writer.finish(&finishError);
    {
        std::lock_guard lock(mutex);
        error = finishError;
    }
    ok = finishedOk;
    qCDebug(lcOutput).noquote() << "Capture to" << params.path << "ended:" << writer.framesWritten() << "frames,"
                                << framesRepeated.load() << "repeated," << slotsDropped.load() << "dropped"
                                << (abortRequested.load() ? "(aborted)" : "");
    // Cleared after `ok` and `error` are stored, so whoever sees isRunning() turn false reads the
    // final result. The signal below is emitted on the capture thread.
    running = false;
    Q_EMIT q->finished(finishedOk, finishError);
}

MovieCapture::MovieCapture(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
}

MovieCapture::~MovieCapture()
{
    abort();
    if (d->thread) {
        // run() works on this object and on `d`, so the thread has to end before either is
        // destroyed.
        d->thread->wait();
        delete d->thread;
    }
}

bool MovieCapture::start(const MovieParams &params, qint64 durationMs, FrameProvider provider,
                         std::unique_ptr<AudioSource> audio, QString *error)
{
    auto failStart = [&](const QString &text) {
        qCWarning(lcOutput).noquote() << text;
        {
            std::lock_guard lock(d->mutex);
            d->error = text;
        }
        if (error)
            *error = text;
        return false;
    };
    if (d->running.load())
        return failStart(QStringLiteral("Movie \"%1\": a capture is already running").arg(params.path));
    // `running` turns false shortly before the thread function returns, so the old thread may
    // still be ending and is joined before deletion.
    if (d->thread) {
        d->thread->wait();
        delete d->thread;
        d->thread = nullptr;
    }
    if (!provider)
        return failStart(QStringLiteral("Movie \"%1\": no frame source").arg(params.path));
    if (audio && params.audioSampleRate <= 0)
        return failStart(QStringLiteral("Movie \"%1\": an audio source needs an audio format").arg(params.path));
    QString reason;
    // Opened before the writer, because opening the writer empties an existing file; an audio
    // failure leaves that file untouched.
    if (audio && !audio->open(params.audioSampleRate, params.audioChannels, &reason))
        return failStart(QStringLiteral("Movie \"%1\": %2").arg(params.path, reason));
    if (!d->writer.open(params, &reason)) {
        if (audio)
            audio->close();
        return failStart(reason);
    }
    // run() reads these fields without a lock, so they must all be set before the thread starts.
    d->params = params;
    d->durationMs = durationMs;
    d->provider = std::move(provider);
    d->audio = std::move(audio);
    d->abortRequested = false;
    d->ok = false;
    d->elapsedMs = 0;
    d->framesRepeated = 0;
    d->slotsDropped = 0;
    {
        std::lock_guard lock(d->mutex);
        d->error.clear();
    }
    // Set before the thread starts; set later, it could overwrite the false that a very short
    // run() stores at its end.
    d->running = true;
    d->thread = QThread::create([this] { d->run(this); });
    d->thread->setObjectName(QStringLiteral("movie-capture"));
    d->thread->start(QThread::HighPriority);
    return true;
}

void MovieCapture::abort()
{
    {
        // The flag is atomic, yet it is set under the mutex: otherwise run() could test it, miss
        // the change and fall asleep just after the notification.
        std::lock_guard lock(d->mutex);
        d->abortRequested = true;
    }
    d->wake.notify_all();
}

bool MovieCapture::isRunning() const
{
    return d->running.load();
}

bool MovieCapture::wait(int timeoutMs)
{
    // Without a thread there is nothing to wait for, which counts as ended.
    return !d->thread || d->thread->wait(QDeadlineTimer(timeoutMs));
}

bool MovieCapture::succeeded() const
{
    return d->ok.load();
}

QString MovieCapture::errorString() const
{
    std::lock_guard lock(d->mutex);
    return d->error;
}

QString MovieCapture::path() const
{
    return d->params.path;
}

qint64 MovieCapture::elapsedMs() const
{
    return d->elapsedMs.load();
}

qint64 MovieCapture::limitMs() const
{
    return d->durationMs > 0 ? d->durationMs : 0;
}

qint64 MovieCapture::framesWritten() const
{
    return d->writer.framesWritten();
}

qint64 MovieCapture::framesRepeated() const
{
    return d->framesRepeated.load();
}

qint64 MovieCapture::framesDropped() const
{
    // Covers slots skipped for lateness, slots without a picture yet and pictures the writer
    // refused, so it can exceed the writer's own drop count.
    return d->slotsDropped.load();
}

qint64 MovieCapture::audioFramesWritten() const
{
    return d->writer.audioFramesWritten();
}

} // namespace quorvix::engine
