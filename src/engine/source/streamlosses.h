// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// What a V4L2 stream lost, judged one dequeued buffer at a time. Pure: the read loop hands in what
// the driver said about a buffer and carries the state on to the next one.

#include <QtGlobal>

namespace quorvix::engine {

// What the driver said about one dequeued buffer, and what its data turned out to be.
struct BufferReport
{
    quint32 sequence = 0;    // v4l2_buffer.sequence
    quint32 flags = 0;       // v4l2_buffer.flags
    bool compressed = false; // the stream is the camera's JPEG
    quint32 bytes = 0;       // the buffer's data bytes
    bool dataIntact = true;  // the data passed its check; not looked at when the flags condemn it
    qint64 lateUs = -1;      // how long after its capture it was taken; -1 when unknown
};

// What the read loop carries from one buffer to the next.
struct LossState
{
    qint64 lastSequence = -1; // -1 before the stream's first buffer
    bool fellBehind = false;  // a buffer was taken later than the driver's queue lasts
    int onTimeInARow = 0;
    int damagedInARow = 0;
};

// The driver's queue: how late a buffer may be taken before the driver has no free one.
struct QueueDepth
{
    int buffers = 0;
    qint64 periodUs = 0; // the frame time, 0 when unknown
};

struct LossStep
{
    LossState state;      // to carry on to the next buffer
    qint64 lost = 0;      // frames the camera or driver lost just before this one
    qint64 missed = 0;    // frames the driver dropped because this program fell a queue behind
    bool damaged = false; // this buffer is skipped
    bool broken = false;  // more than kMaxDamagedInARow damaged in a row: the stream counts as lost
};

// Whether the driver's flags alone condemn the buffer, before its data is looked at.
bool flaggedDamaged(quint32 flags, bool compressed, quint32 bytes);

// Frames lost between the previous sequence number and this one (0 for the first buffer, and for
// a sequence repeated or running backward, which a driver restarting its count does).
qint64 sequenceGap(qint64 lastSequence, quint32 sequence);

LossStep countLosses(const LossState &before, const BufferReport &buffer, const QueueDepth &queue);

} // namespace quorvix::engine
