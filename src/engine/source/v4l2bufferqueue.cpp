// SPDX-License-Identifier: LGPL-2.1-or-later
#include "v4l2bufferqueue.h"

#include "v4l2device.h"

#include <cerrno>
#include <sys/mman.h>

namespace quorvix::engine {

using v4l2::errnoText;
using v4l2::xioctl;

namespace {

// An mmap buffer of this stream's type; a multi-planar one describes its single plane in `plane`.
v4l2_buffer mmapBuffer(quint32 type, v4l2_plane &plane, quint32 index = 0)
{
    v4l2_buffer buffer{};
    // Callers pass an uninitialised plane, so it is cleared here. Anything they set in it must
    // come after this call.
    plane = {};
    buffer.type = type;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    if (v4l2::isMultiPlanar(type)) {
        // The returned buffer points at the caller's plane, which must therefore live as long as
        // the buffer is used.
        buffer.m.planes = &plane;
        // For multi-planar types this field counts the entries in the planes array, not bytes.
        buffer.length = 1;
    }
    return buffer;
}

qint64 microseconds(const timeval &time)
{
    // Widened before multiplying, so a 32-bit tv_sec cannot overflow; 2 s and 500000 us give
    // 2500000.
    return qint64(time.tv_sec) * 1000000 + time.tv_usec;
}

} // namespace

bool V4l2BufferQueue::start(int fd, quint32 bufferType, quint32 count, QString *why)
{
    // Drops whatever an earlier start() left, so the queue can be started again without stopping
    // it first.
    release();
    // Set before allocate(), because release() does nothing while the descriptor is negative and
    // could not clean up after a failure.
    m_fd = fd;
    m_type = bufferType;
    if (!allocate(count, why)) {
        release();
        return false;
    }
    // All buffers are handed to the driver before streaming starts, so it has somewhere to put the
    // first frames.
    for (quint32 index = 0; index < m_buffers.size(); ++index) {
        if (!requeue(index)) {
            *why = QStringLiteral("cannot queue capture buffers: %1").arg(errnoText(errno));
            release();
            return false;
        }
    }
    int type = int(m_type);
    if (xioctl(m_fd, VIDIOC_STREAMON, &type) < 0) {
        *why = QStringLiteral("cannot start streaming: %1").arg(errnoText(errno));
        release();
        return false;
    }
    // Set only once the driver has accepted STREAMON, so release() sends STREAMOFF only for a
    // stream that started.
    m_streaming = true;
    return true;
}

// On failure the buffers mapped so far stay in m_buffers; start() then calls release(), which
// unmaps them.
bool V4l2BufferQueue::allocate(quint32 count, QString *why)
{
    v4l2_requestbuffers request{};
    request.count = count;
    request.type = m_type;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(m_fd, VIDIOC_REQBUFS, &request) < 0) {
        *why = QStringLiteral("cannot get capture buffers: %1").arg(errnoText(errno));
        return false;
    }
    // The driver may change the count it was asked for, so this value, not the argument, governs
    // the loop below.
    if (request.count < 2) {
        *why = QStringLiteral("the driver gave %1 capture buffer(s); at least 2 are needed").arg(request.count);
        return false;
    }
    const bool planar = v4l2::isMultiPlanar(m_type);
    for (quint32 index = 0; index < request.count; ++index) {
        v4l2_plane plane;
        v4l2_buffer buffer = mmapBuffer(m_type, plane, index);
        if (xioctl(m_fd, VIDIOC_QUERYBUF, &buffer) < 0) {
            *why = QStringLiteral("cannot look up capture buffer %1: %2").arg(index).arg(errnoText(errno));
            return false;
        }
        const size_t length = planar ? plane.length : buffer.length;
        const off_t offset = planar ? off_t(plane.m.mem_offset) : off_t(buffer.m.offset);
        void *address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, offset);
        if (address == MAP_FAILED) {
            *why = QStringLiteral("cannot map capture buffer %1: %2").arg(index).arg(errnoText(errno));
            return false;
        }
        // Appended in index order, so m_buffers[i] is the mapping of the driver's buffer i, which
        // requeue() and take() rely on.
        m_buffers.push_back({address, length});
    }
    return true;
}

// The order matters: streaming stops before the memory is unmapped, and the mappings go before the
// driver is asked to free its buffers, which it may refuse while they are mapped. A second call
// returns at once, since m_fd is then -1.
void V4l2BufferQueue::release()
{
    if (m_fd < 0)
        return;
    if (m_streaming) {
        int type = int(m_type);
        xioctl(m_fd, VIDIOC_STREAMOFF, &type);
    }
    for (const Mapping &mapping : m_buffers)
        ::munmap(mapping.address, mapping.length);
    m_buffers.clear();
    v4l2_requestbuffers release{};
    release.type = m_type;
    release.memory = V4L2_MEMORY_MMAP;
    // A request for zero buffers, the count left by the initialiser, frees the driver's set.
    xioctl(m_fd, VIDIOC_REQBUFS, &release); // fails harmlessly on a device that is gone
    m_streaming = false;
    m_fd = -1;
}

bool V4l2BufferQueue::requeue(quint32 index)
{
    v4l2_plane plane;
    v4l2_buffer buffer = mmapBuffer(m_type, plane, index);
    // Must follow mmapBuffer(), which clears the plane; the buffer sees the value through its
    // pointer. Single-planar streams ignore it.
    plane.length = quint32(m_buffers[index].length);
    return xioctl(m_fd, VIDIOC_QBUF, &buffer) == 0;
}

// A taken buffer belongs to the caller until requeue() is called with its index. The data pointer
// leads straight into the mapping, so it must not be used after that or after release().
V4l2BufferQueue::Take V4l2BufferQueue::take(Filled &filled, int *code, QString *why)
{
    v4l2_plane plane;
    v4l2_buffer buffer = mmapBuffer(m_type, plane);
    if (xioctl(m_fd, VIDIOC_DQBUF, &buffer) < 0) {
        *code = errno;
        // EAGAIN means that no filled buffer is waiting yet, which is not an error.
        return *code == EAGAIN ? Take::Empty : Take::Failed;
    }
    // Checked before the index is used to look up a mapping; code 0 marks a failure that has no
    // errno.
    if (buffer.index >= m_buffers.size()) {
        *code = 0;
        *why = QStringLiteral("the driver returned buffer %1 of %2").arg(buffer.index).arg(m_buffers.size());
        return Take::Failed;
    }
    const bool planar = v4l2::isMultiPlanar(m_type);
    const quint32 offset = planar ? plane.data_offset : 0;
    // For a multi-planar buffer bytesused includes the data offset: 1000 used with an offset of 64
    // leaves 936 bytes of data.
    const quint32 used = planar ? plane.bytesused : buffer.bytesused;
    const Mapping &mapping = m_buffers[buffer.index];
    filled.index = buffer.index;
    filled.sequence = buffer.sequence;
    filled.flags = buffer.flags;
    filled.timestampUs = microseconds(buffer.timestamp);
    filled.data = static_cast<const unsigned char *>(mapping.address) + offset;
    // The data lies at [offset, used) of the mapping; anything past it is a driver fault.
    filled.bytes = used > offset && used <= mapping.length ? used - offset : 0;
    // Also returned when bytes is 0, since the buffer has left the driver's queue and still has to
    // be requeued.
    return Take::Buffer;
}

} // namespace quorvix::engine
