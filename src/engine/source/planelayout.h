// SPDX-License-Identifier: LGPL-2.1-or-later
// Where the planes of a raw frame lie in a camera's buffer. V4L2 puts every plane in one block
// (chroma lines as wide as the luma line's padding makes them: half of it for 4:2:0 planar, all
// of it for NV12). Through PipeWire, a node made from a V4L2 camera sends that; one fed by
// GStreamer lays the same block out as GStreamer does (lines and rows rounded up); libcamera
// sends one block per plane, each with its own stride. A PipeWire chunk gives only the first
// plane's stride, so a single block is told apart by its size.
#pragma once

#include <QSize>
#include <QtGlobal>

namespace quorvix::engine {

struct PlaneLayout
{
    int planes = 0;
    int linesizes[4] = {};
    int rows[4] = {};
    qint64 offsets[4] = {}; // in the frame as copied out
    qint64 frameBytes = 0;

    bool isValid() const { return planes > 0; }
};

// Every plane in one block as V4L2 lays it out, the first plane's lines `stride` bytes apart (0:
// not given, so unpadded). Invalid for a stride too short for the width.
PlaneLayout v4l2PlaneLayout(int avPixelFormat, QSize size, int stride);

// Every plane in one block of `blockBytes`, the first plane's lines `stride` bytes apart (0: not
// given, so unpadded). Invalid when no known layout fits in the block.
PlaneLayout singleBlockLayout(int avPixelFormat, QSize size, int stride, qint64 blockBytes);

// One block per plane, each with its stride (0: not given); the planes are copied out back to
// back. Invalid when `blocks` is not the format's number of planes.
PlaneLayout blockPerPlaneLayout(int avPixelFormat, QSize size, const int *strides, int blocks);

} // namespace quorvix::engine
