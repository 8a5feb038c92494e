// SPDX-License-Identifier: LGPL-2.1-or-later
#include "jpegbuffers.h"

#include <cstring>

namespace quorvix::engine {

namespace {

// Whether this is the only reference to the buffer's memory. QByteArray::isDetached() reads the
// count without ordering; read with acquire, the last other holder's use of the old frame comes
// before what is written into it now.
bool heldOnlyHere(QByteArray &buffer)
{
    const auto *data = buffer.data_ptr().d_ptr();
    return !data || data->ref_.loadAcquire() == 1;
}

} // namespace

QByteArray JpegBuffers::copy(const void *data, quint32 bytes)
{
    const auto size = qsizetype(bytes);
    // Round robin from the last one used: the oldest frames are the likeliest to be let go.
    for (size_t tried = 0; tried < m_buffers.size(); ++tried) {
        QByteArray &buffer = m_buffers[m_next];
        m_next = (m_next + 1) % m_buffers.size();
        // Held only here: writing into it cannot change a frame someone else has.
        if (!heldOnlyHere(buffer))
            continue;
        if (buffer.capacity() < size) {
            // Room for somewhat larger frames to come, so the memory is not taken again for each.
            buffer = QByteArray();
            buffer.reserve(size + size / 4);
        }
        buffer.resize(size);
        std::memcpy(buffer.data(), data, size_t(size));
        return buffer;
    }
    return QByteArray(static_cast<const char *>(data), size);
}

} // namespace quorvix::engine
