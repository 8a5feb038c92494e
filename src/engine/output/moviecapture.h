#pragma once

#include "engine/output/audiosource.h"
#include "engine/output/moviewriter.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace quorvix::engine {

// What a frame provider hands the capture: the newest frame and its source sequence number.
// The sequence is how a repeat is recognised; an image that did not change keeps its number.
struct CaptureFrame
{
    QImage image;
    qint64 sequence = -1;
};

using FrameProvider = std::function<CaptureFrame()>;

// Records a movie over a fixed timeline: slot n is due at start + n * periodUs (steady clock,
// absolute deadlines, so lateness never accumulates). Each slot takes the provider's latest
// frame; if the source has nothing new the previous frame is written again (a repeat); slots
// missed because the loop or the writer fell behind are dropped (AVI keeps them as empty
// chunks, so the timeline and sound stay in step). Runs on its own thread; the getters may be
// read from any thread, and finished() is emitted once the file is closed.
class MovieCapture : public QObject
{
    Q_OBJECT
public:
    explicit MovieCapture(QObject *parent = nullptr);
    ~MovieCapture() override; // aborts and waits: the file is always finished

    // durationMs <= 0 records until abort(). `audio` is optional (needs params.audioSampleRate).
    bool start(const MovieParams &params, qint64 durationMs, FrameProvider provider,
               std::unique_ptr<AudioSource> audio = {}, QString *error = nullptr);
    // Thread-safe; stops at the next moment and finishes the file. Counts as success.
    void abort();
    bool isRunning() const;
    // Blocks until the capture thread has ended; false on timeout.
    bool wait(int timeoutMs);

    bool succeeded() const;
    QString errorString() const;
    QString path() const;

    qint64 elapsedMs() const;
    qint64 limitMs() const;
    qint64 framesWritten() const;
    qint64 framesRepeated() const;
    qint64 framesDropped() const;
    qint64 audioFramesWritten() const;

Q_SIGNALS:
    void progress(qint64 elapsedMs, qint64 framesWritten);
    void finished(bool ok, const QString &error);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace quorvix::engine
