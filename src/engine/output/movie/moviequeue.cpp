// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/movie/moviequeue.h"

#include <algorithm>

namespace quorvix::engine {

// Passes frames and audio from producer threads to one writer thread through a ring of reused
// items, with the counters and flags under one mutex. Producers wait in waitForRoom() and fill the
// place after the newest item; the writer uses front() in place and frees it with popFront(), so
// each item it gets needs one popFront() before the next front(). A push is refused until reset()
// has opened the queue. Neither reset() nor clear() may run while the writer holds an item, since
// both replace the ring's contents.
void MovieQueue::reset(int videoLimit)
{
    std::lock_guard lock(m_mutex);
    m_videoLimit = std::max(videoLimit, 1);
    // Room for every frame allowed plus as much audio between them.
    m_ring.assign(size_t(m_videoLimit) * 2 + 4, MovieQueueItem{});
    m_head = m_count = m_videoCount = 0;
    m_closed = m_refused = false;
}

void MovieQueue::clear()
{
    std::lock_guard lock(m_mutex);
    m_ring.clear();
    m_ring.shrink_to_fit();
    m_head = m_count = m_videoCount = 0;
    // With no places left, tail() would divide by zero; a closed queue refuses a push before it
    // gets there.
    m_closed = true;
}

MovieQueue::Push MovieQueue::waitForRoom(std::unique_lock<std::mutex> &lock, bool video, std::chrono::microseconds maxWait)
{
    // Audio needs only a free place, a frame also a count below the limit. With a limit of 3 the
    // ring has 10 places, so 3 queued frames hold back a fourth while 7 places can still take
    // audio.
    const auto settled = [this, video] {
        return m_closed || m_refused
               || (m_count < int(m_ring.size()) && (!video || m_videoCount < m_videoLimit));
    };
    if (maxWait.count() < 0)
        m_wakeProducers.wait(lock, settled);
    else if (!m_wakeProducers.wait_for(lock, maxWait, settled))
        return Push::Full;
    return m_closed || m_refused ? Push::Refused : Push::Queued;
}

MovieQueue::Push MovieQueue::pushVideo(const QImage &frame, const QByteArray &jpeg, QSize size,
                                       const PictureRef &picture, qint64 slot, std::chrono::microseconds maxWait)
{
    std::unique_lock lock(m_mutex);
    const Push result = waitForRoom(lock, true, maxWait);
    if (result != Push::Queued)
        return result;
    MovieQueueItem &item = tail();
    item.kind = MovieQueueItem::Video;
    item.image = frame;
    item.jpeg = jpeg;
    item.size = size;
    item.picture = picture;
    item.slot = slot;
    ++m_count;
    ++m_videoCount;
    lock.unlock();
    m_wakeWriter.notify_one();
    return Push::Queued;
}

MovieQueue::Push MovieQueue::pushAudio(const qint16 *samples, int frames, int channels)
{
    std::unique_lock lock(m_mutex);
    const Push result = waitForRoom(lock, false, std::chrono::microseconds(-1));
    if (result != Push::Queued)
        return result;
    MovieQueueItem &item = tail();
    const size_t count = size_t(frames) * size_t(channels);
    item.kind = MovieQueueItem::Audio;
    item.audio.resize(count); // grows once, then reused
    std::copy_n(samples, count, item.audio.begin());
    item.audioFrames = frames;
    ++m_count;
    lock.unlock();
    m_wakeWriter.notify_one();
    return Push::Queued;
}

MovieQueueItem *MovieQueue::front(std::stop_token stop)
{
    std::unique_lock lock(m_mutex);
    m_wakeWriter.wait(lock, stop, [this] { return m_count > 0 || m_closed; });
    // A stop wins over queued items, which stay in the ring unwritten.
    if (stop.stop_requested()) {
        m_refused = true;
        lock.unlock();
        m_wakeProducers.notify_all();
        return nullptr;
    }
    // Producers fill other places only, so the writer reads this one without the lock.
    return m_count > 0 ? &m_ring[size_t(m_head)] : nullptr;
}

void MovieQueue::popFront()
{
    {
        std::lock_guard lock(m_mutex);
        MovieQueueItem &item = m_ring[size_t(m_head)];
        if (item.kind == MovieQueueItem::Video)
            --m_videoCount;
        item.image = QImage(); // lets the source reuse its buffer
        item.jpeg = QByteArray();
        item.picture.reset();
        m_head = (m_head + 1) % int(m_ring.size());
        --m_count;
    }
    // Audio and video producers share this condition but wait for different things: waking just
    // one could pick a producer that still has no room and leave another asleep that has.
    m_wakeProducers.notify_all();
}

void MovieQueue::close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_wakeWriter.notify_all();
    m_wakeProducers.notify_all();
}

void MovieQueue::refuse()
{
    {
        std::lock_guard lock(m_mutex);
        m_refused = true;
    }
    m_wakeProducers.notify_all();
}

int MovieQueue::videoFrames() const
{
    std::lock_guard lock(m_mutex);
    return m_videoCount;
}

} // namespace quorvix::engine
