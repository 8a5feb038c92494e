// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QByteArray>

#include <array>

namespace quorvix::engine {

// Copies of a camera's JPEG frames taken out of the driver's buffers, made into memory that held
// earlier frames once nobody holds those any more: the driver gets its buffer back at once, and a
// steady stream allocates nothing per frame. A frame still held (queued for a movie, shown) is
// left alone and the copy goes elsewhere. One thread at a time.
class JpegBuffers
{
public:
    QByteArray copy(const void *data, quint32 bytes);

private:
    // Enough for the frames a movie queue, the newest frame and a preview hold at once; beyond
    // that a copy gets memory of its own.
    std::array<QByteArray, 12> m_buffers;
    size_t m_next = 0;
};

} // namespace quorvix::engine
