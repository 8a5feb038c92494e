// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QString>

#include <atomic>
#include <functional>

extern "C" {
#include <libavutil/rational.h>
}

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace quorvix::engine {

class AviSink;

// A movie's sound: interleaved s16 samples encoded as PCM into a stream of their own. Used by the
// movie writer's thread only, apart from framesWritten().
class MovieAudioTrack
{
public:
    // Hands a finished packet to the file; false when the file failed (the caller has the reason).
    using Mux = std::function<bool(AVStream *stream, AVRational timeBase)>;

    MovieAudioTrack() = default;
    ~MovieAudioTrack();
    MovieAudioTrack(const MovieAudioTrack &) = delete;
    MovieAudioTrack &operator=(const MovieAudioTrack &) = delete;

    // Adds the stream to `sink`, before its header is written. False, with the reason.
    bool add(AviSink &sink, int sampleRate, int channels, QString *error);
    bool isOn() const { return m_codec != nullptr; }
    // Encodes `frames` sample frames into `packet` and passes each packet to `mux`. False when
    // something failed: `error` says why, or is left empty when `mux` failed.
    bool write(const qint16 *samples, int frames, AVPacket *packet, const Mux &mux, QString *error);
    // Passes on what the encoder still holds.
    bool flush(AVPacket *packet, const Mux &mux, QString *error);
    // Lets go of the encoder; the count stays until reset().
    void release();
    // Lets go of the encoder and starts counting afresh.
    void reset();

    // Sample frames written so far. Any thread.
    qint64 framesWritten() const { return m_framesWritten.load(); }

private:
    bool drain(AVPacket *packet, const Mux &mux, QString *error);

    AVCodecContext *m_codec = nullptr;
    AVStream *m_stream = nullptr;
    AVFrame *m_frame = nullptr;
    int m_channels = 0;
    qint64 m_nextPts = 0;
    std::atomic<qint64> m_framesWritten{0};
};

} // namespace quorvix::engine
