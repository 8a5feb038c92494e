// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "engine/source/picture.h"

#include <QImage>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

namespace quorvix::engine {

// One thing for the movie writer's thread to write: a frame for a timeline slot, or audio.
struct MovieQueueItem
{
    enum Kind { Video, Audio } kind = Video;
    QImage image;
    QByteArray jpeg; // the camera's own JPEG data for this frame, when it has some
    QSize size;      // the frame's size, known also while nothing is decoded
    PictureRef picture; // the frame in the source's format, when it has no image or JPEG data
    qint64 slot = -1;
    std::vector<qint16> audio; // interleaved samples; capacity kept between uses
    int audioFrames = 0;
};

// The bounded queue between the threads that hand over frames and audio and the one thread that
// writes them. It holds at most `videoLimit` frames and room for audio besides. An item keeps
// its place until the writer is done with it, so a slow writer holds producers back instead of
// letting frames pile up in memory.
class MovieQueue
{
public:
    enum class Push {
        Queued,
        Full,    // no room within the wait
        Refused, // closed or refused: nothing more is taken
    };

    // Empties the queue and opens it for `videoLimit` frames.
    void reset(int videoLimit);
    // Drops whatever is left and frees the memory.
    void clear();

    // Queues a frame, waiting up to `maxWait` for room; a negative wait waits for as long as the
    // writer takes, a zero wait not at all.
    Push pushVideo(const QImage &frame, const QByteArray &jpeg, QSize size, const PictureRef &picture, qint64 slot,
                   std::chrono::microseconds maxWait);
    // Queues interleaved samples, waiting for room for as long as it takes: audio is never
    // dropped, since that would shift the sound against the picture.
    Push pushAudio(const qint16 *samples, int frames, int channels);

    // The writer's side: the oldest item, once there is one. Null when the queue is closed and
    // empty, or when `stop` is requested (which also refuses producers).
    MovieQueueItem *front(std::stop_token stop);
    // The writer is done with front(); its place is free again.
    void popFront();

    // Takes nothing more; the writer still gets what is queued.
    void close();
    // Turns producers away from now on, including those waiting; the writer still gets what is
    // queued, so nobody waits on a writer that has given up.
    void refuse();

    // Frames handed over and not yet written (the one being written included). Any thread.
    int videoFrames() const;

private:
    Push waitForRoom(std::unique_lock<std::mutex> &lock, bool video, std::chrono::microseconds maxWait);
    MovieQueueItem &tail() { return m_ring[size_t((m_head + m_count) % int(m_ring.size()))]; }

    mutable std::mutex m_mutex;
    std::condition_variable_any m_wakeWriter;
    std::condition_variable_any m_wakeProducers;
    std::vector<MovieQueueItem> m_ring;
    int m_head = 0;
    int m_count = 0;
    int m_videoCount = 0;
    int m_videoLimit = 0;
    bool m_closed = true;
    bool m_refused = false;
};

} // namespace quorvix::engine
