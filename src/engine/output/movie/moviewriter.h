// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "engine/source/sourcetypes.h"

#include <QImage>
#include <QString>

#include <memory>

namespace quorvix::engine {

enum class MovieCodec {
    Mjpeg, // motion JPEG, yuvj420p
    Raw24, // uncompressed 24-bit BGR, rows bottom-up
};

struct MovieParams
{
    QString path;
    MovieCodec codec = MovieCodec::Mjpeg;
    int width = 0;
    int height = 0;
    qint64 periodUs = 66667; // frame rate in the file is exactly 1000000/periodUs
    int quality = 75;        // 0..100, MJPEG only
    // A camera's own JPEG frames of the movie's size go in unchanged (MJPEG only); false decodes
    // and encodes them again at `quality`.
    bool keepCameraJpeg = true;
    int audioSampleRate = 0; // 0: no audio stream; otherwise PCM s16le
    int audioChannels = 0;
    int queueFrames = 8; // frames waiting for the encoder before writeVideo() stops waiting
};

// Writes an AVI (FFmpeg's avi muxer; it switches to OpenDML RIFF-AVIX segments past 1 GiB by
// itself) on its own thread, into a temporary file that replaces the target when the movie is
// finished (see WriteTarget: only regular files, one writer per target, recovery after a crash).
// A movie with no frame leaves an existing file at the target untouched and makes none, and one
// that fails midway is saved beside an existing file rather than over it. The file's data is
// synced to the disk every second while it is written, so a power cut costs at most the last
// second or two. Frames are queued as shallow QImage references, so the caller must
// not write into an image's pixels after handing it over (normal implicit sharing does this).
// A write failure stops writing but the file is still closed with its index, so the frames written
// so far play; the call that notices it returns false and errorString() says why.
// Also serves as the frame-by-frame writer: open(), appendVideo() per frame, finish().
// Failures are returned (false, errorString()) and logged at debug level only.
class MovieWriter
{
public:
    MovieWriter();
    ~MovieWriter(); // finishes an open file
    MovieWriter(const MovieWriter &) = delete;
    MovieWriter &operator=(const MovieWriter &) = delete;

    bool open(const MovieParams &params, QString *error = nullptr);
    bool isOpen() const;

    // Queues a frame for the given timeline slot (-1: the next one). Waits at most one period
    // for room in the queue; if there is none the frame is dropped and counted, and false is
    // returned. Frames of another size are scaled to the movie's size.
    bool writeVideo(const QImage &frame, qint64 slot = -1);
    // The same for a frame in the source's own format: its YUV pixels are compressed as they are
    // (no trip through RGB), and a camera's JPEG frame of the movie's size goes into an MJPEG
    // movie unchanged (decoded and encoded again when MovieParams::keepCameraJpeg is off).
    bool writeVideo(const VideoFrame &frame, qint64 slot);
    // Queues a frame, waiting as long as the writer makes progress (frame-by-frame use).
    bool appendVideo(const QImage &frame);
    // The same for a frame in the source's own format, kept as writeVideo(VideoFrame) keeps it:
    // a camera's JPEG frame goes into an MJPEG movie byte for byte.
    bool appendVideo(const VideoFrame &frame);
    // Queues a frame only if there is room right now; false at once otherwise (not counted as
    // a drop), so a caller that must not block can wait for room elsewhere.
    bool tryAppendVideo(const QImage &frame);
    bool tryAppendVideo(const VideoFrame &frame);
    // Frames handed over and not yet written (the one being written included). Any thread.
    int queuedVideoFrames() const;
    // Interleaved samples; `frames` counts sample frames (samples per channel).
    bool writeAudio(const qint16 *samples, int frames);

    // The recording's timeline ended after `slotCount` frame periods; trailing slots without a frame
    // are kept as dropped frames, so the file lasts as long as the recording. Before finish().
    void endTimelineAt(qint64 slotCount);
    // Drains the queue, writes the index, closes the file and gives it its name. False if
    // anything failed on the way.
    bool finish(QString *error = nullptr);

    // Frames with pictures in the file (empty chunks for dropped slots are not counted).
    qint64 framesWritten() const;
    qint64 framesDropped() const;
    // Frames that went into the file as the camera's own JPEG data, not decoded or re-encoded.
    qint64 framesPassedThrough() const;
    // Camera frames that did not decode when they were to be encoded again (damage between intact
    // markers): left out, their slots empty like dropped ones.
    qint64 framesUndecodable() const;
    qint64 audioFramesWritten() const;
    bool hasFailed() const;
    QString errorString() const;
    // Where finish() put the movie: the target, a name beside it when a failed recording would
    // have replaced a complete movie ("name (partial).avi") or the name was taken by something
    // that is not a file, and the folder as it is now if it was moved meanwhile. Empty when no
    // file was made (no frame was recorded, or it could not be given a name).
    QString savedPath() const;
    // Why a movie that finish() completed is not under the name asked for (the name was taken by
    // something that is not a file): a success, but one to tell. Empty otherwise.
    QString placementNote() const;
    MovieParams params() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace quorvix::engine
