// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "engine/output/audio/audiosource.h"
#include "engine/output/movie/moviewriter.h"
#include "engine/output/movie/movietimeline.h"
#include "engine/source/framefeed.h"

#include <QObject>
#include <QSize>
#include <QString>

#include <memory>

namespace quorvix::engine {

class CaptureSession;

// Where a movie's sound comes from.
enum class AudioChoice {
    None,
    Tone,      // a steady test tone
    Input,     // the system's default audio input
    ForDriver, // the tone for the test pattern (it has no microphone), the input for a camera
};

// What a recording is asked to make, independent of the driver.
struct RecordingSettings
{
    QString path;
    MovieCodec codec = MovieCodec::Mjpeg;
    int quality = 75;        // 0..100, MJPEG only
    bool keepCameraJpeg = true; // see MovieParams
    qint64 periodUs = 66667; // the movie has exactly 1000000/periodUs frames per second
    qint64 limitMs = 0;      // 0: until stop()
    AudioChoice audio = AudioChoice::None;
    // CD rate, stereo: every input offers it (PulseAudio resamples).
    int audioSampleRate = 44100;
    int audioChannels = 2;
};

// The size of the frames `session` delivers: its current format, else its newest frame; invalid
// when it has neither yet.
QSize deliveredFrameSize(const CaptureSession &session);

// The movie parameters for `settings` at `frameSize`, shared by timed and frame-by-frame movies.
// False, with the reason, for an empty path or an unknown frame size.
bool movieParamsFor(const RecordingSettings &settings, QSize frameSize, MovieParams *params, QString *error);

// A movie recorded from a frame feed over a fixed timeline: slot n lasts from start + n * periodUs
// to the next slot, on the clock of the frames' time stamps, and shows the newest frame stamped
// before its end (see SlotPicker). It is decided once its frames have had time to come
// (kFrameLatencyUs), so when a frame arrives does not matter, only when it was taken. A slot no
// frame was stamped in writes the previous frame again (a repeat); of several frames in one slot
// only the newest is written. Slots missed because the timeline or the writer fell behind are
// dropped (AVI keeps them as empty chunks, so the timeline and sound stay in step). The timeline
// starts with the feed's first frame.
//
// The timeline runs on a worker thread that shares ownership of the feed, so the session behind
// it may close at any time: a closed feed ends the recording normally, a lost signal ends it as a
// failure. Either way, and after stop(), the file is finished (queue drained, index written,
// synced) on that thread, never on the caller's. Destroying the object does not wait either: a
// recording still running is stopped and finishes in the background (see background.h).
//
// Lives on the thread that created it, whose event loop receives the signals.
class Recording : public QObject
{
    Q_OBJECT
public:
    enum class State {
        Idle,      // not started, or start() failed
        Recording, // the timeline runs
        Finishing, // the timeline has ended; the file is being completed
        Finished,  // the file is complete
        Failed,    // the file is as complete as it could be made; errorString() says what went wrong
    };
    Q_ENUM(State)

    explicit Recording(QObject *parent = nullptr);
    ~Recording() override;

    // Records `session`'s frames with `settings`: the movie takes the frame size the session
    // delivers now, and the audio choice is resolved for its driver. False, with the reason, when
    // nothing could be started (no file is created then).
    bool start(const CaptureSession &session, const RecordingSettings &settings, QString *error = nullptr);
    // The same from a feed and explicit parameters; `audio` is optional (needs
    // params.audioSampleRate). limitMs <= 0 records until stop().
    bool start(FrameFeedPtr feed, const MovieParams &params, qint64 limitMs, std::unique_ptr<AudioSource> audio = {},
               QString *error = nullptr);

    // The clock for the next start(); null (the default) is the steady clock as the feed stamps
    // its frames. Made-up time lets a test say exactly which frame each slot gets.
    void setClock(std::shared_ptr<RecordingClock> clock);

    // Ends the timeline: the slots that have ended are written, and the file is finished.
    // Counts as success.
    void stop();

    State state() const;
    bool isRecording() const { return state() == State::Recording; }
    // Finished or Failed: the file will not change any more.
    bool isDone() const;
    bool succeeded() const { return state() == State::Finished; }
    QString errorString() const;
    // Blocks until isDone(); false on timeout (timeoutMs < 0: no limit). For callers without an
    // event loop of their own to wait in (the command-line tool, tests).
    bool waitForDone(int timeoutMs = -1) const;

    QString path() const;
    qint64 limitMs() const;
    qint64 elapsedMs() const;
    qint64 framesWritten() const;
    qint64 framesRepeated() const;
    qint64 framesDropped() const;
    // Frames from the feed that got no slot: a newer one came in the same slot (a source faster
    // than the movie's rate).
    qint64 framesLeftOut() const;
    // Frames the camera or its driver lost during the recording (gaps in its sequence numbers),
    // and frames that arrived damaged and were skipped: not the recording's doing, told apart.
    qint64 framesLostByCamera() const;
    qint64 framesDamaged() const;
    // Frames the driver had to drop because the program took its frames too late (it fell a whole
    // buffer queue behind): the program's doing, unlike the two above.
    qint64 framesMissed() const;
    // Frames written as the camera's own JPEG data, neither decoded nor re-encoded.
    qint64 framesPassedThrough() const;
    qint64 audioFramesWritten() const;
    // Sample frames of silence put into the sound where the audio input fell behind.
    qint64 audioSilenceFrames() const;

    // Once done: where the movie was saved, the path asked for or, when it could not take that
    // name, the one it got ("name (partial).avi" beside a complete movie after a failure; another
    // name when the path was taken by something that is not a file), in its folder as it is now.
    // Empty when no file was made (no frame came) or the movie could not be given a name.
    QString savedPath() const;
    // Once done and succeeded: why the movie is not under the path asked for, or empty.
    QString placementNote() const;

Q_SIGNALS:
    // About every 100 ms while recording.
    void progress(qint64 elapsedMs, qint64 framesWritten, qint64 framesDropped);
    // Exactly one of these once the file is done.
    void finished();
    void failed(const QString &reason);

private:
    struct Shared;
    std::shared_ptr<Shared> d;
    std::shared_ptr<RecordingClock> m_clock;
};

} // namespace quorvix::engine
