// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QString>

#include <vector>

namespace quorvix::engine {

// The memory-mapped buffers of one stream and their way to and from the driver: asked for, mapped,
// queued, streamed, taken back filled and queued again. Reasons it gives are without the device's
// name; the caller adds it.
class V4l2BufferQueue
{
public:
    // A buffer the driver filled; its data stays valid until it is queued again.
    struct Filled
    {
        quint32 index = 0;
        quint32 sequence = 0;
        quint32 flags = 0;
        qint64 timestampUs = 0;
        const unsigned char *data = nullptr;
        quint32 bytes = 0; // 0 when the driver's numbers put the data outside the buffer
    };
    enum class Take { Buffer, Empty, Failed };

    V4l2BufferQueue() = default;
    ~V4l2BufferQueue() { release(); }
    V4l2BufferQueue(const V4l2BufferQueue &) = delete;
    V4l2BufferQueue &operator=(const V4l2BufferQueue &) = delete;

    // Asks the driver on `fd` for `count` buffers of `bufferType`, maps and queues them all and
    // starts streaming. On failure whatever was done is undone.
    bool start(int fd, quint32 bufferType, quint32 count, QString *why);
    // Stops streaming and gives the buffers back; harmless when not started or the device is gone.
    // The handle stays open: it is the caller's.
    void release();

    bool isStreaming() const { return m_streaming; }
    int size() const { return int(m_buffers.size()); }

    // The next filled buffer, if one waits (Empty when none does). Failed with the errno in `code`,
    // or with code 0 and the reason in `why` when the driver answers nonsense.
    Take take(Filled &filled, int *code, QString *why);
    // Hands a taken buffer back to the driver; false with errno set.
    bool requeue(quint32 index);

private:
    bool allocate(quint32 count, QString *why);

    struct Mapping
    {
        void *address = nullptr;
        size_t length = 0;
    };
    int m_fd = -1;
    quint32 m_type = 0;
    std::vector<Mapping> m_buffers;
    bool m_streaming = false;
};

} // namespace quorvix::engine
