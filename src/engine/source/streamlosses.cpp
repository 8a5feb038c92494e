// SPDX-License-Identifier: LGPL-2.1-or-later
#include "streamlosses.h"

#include "framesource.h"

#include <linux/videodev2.h>

namespace quorvix::engine {

bool flaggedDamaged(quint32 flags, bool compressed, quint32 bytes)
{
    // Some UVC cameras flag whole JPEG frames as errors (a stray bit in the payload header): those
    // are decoded to decide (CaptureSession). A raw frame flagged as an error has no such check.
    return (flags & V4L2_BUF_FLAG_ERROR) && !(compressed && bytes > 0);
}

qint64 sequenceGap(qint64 lastSequence, quint32 sequence)
{
    if (lastSequence < 0)
        return 0;
    // The counter is 32 bits and wraps: the step is taken modulo 2^32, so 0xffffffff -> 0 is one.
    const quint32 step = sequence - quint32(lastSequence);
    if (step == 0 || step > 0x80000000u)
        return 0;
    return qint64(step) - 1;
}

LossStep countLosses(const LossState &before, const BufferReport &buffer, const QueueDepth &queue)
{
    LossStep step;
    LossState &state = step.state;
    state = before;
    // Sequence numbers count every frame the sensor produced; a jump means frames lost before they
    // reached us (USB bandwidth, no free buffer). A driver drops a frame when it has no free buffer;
    // buffers go back at once, so that happens only when this program fell a whole queue behind:
    // then the gap is ours.
    const qint64 gap = sequenceGap(before.lastSequence, buffer.sequence);
    state.lastSequence = buffer.sequence;
    (before.fellBehind ? step.missed : step.lost) = gap;
    if (gap > 0)
        state.fellBehind = false;
    if (buffer.lateUs >= 0 && queue.periodUs > 0 && queue.buffers > 0) {
        if (buffer.lateUs > qint64(queue.buffers - 1) * queue.periodUs)
            state.fellBehind = true;
        else if (++state.onTimeInARow >= queue.buffers)
            state.fellBehind = false;
        if (state.fellBehind)
            state.onTimeInARow = 0;
    }
    step.damaged = flaggedDamaged(buffer.flags, buffer.compressed, buffer.bytes) || !buffer.dataIntact;
    state.damagedInARow = step.damaged ? before.damagedInARow + 1 : 0;
    step.broken = state.damagedInARow > kMaxDamagedInARow;
    return step;
}

} // namespace quorvix::engine
