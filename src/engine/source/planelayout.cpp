// SPDX-License-Identifier: LGPL-2.1-or-later
#include "planelayout.h"

#include <algorithm>

extern "C" {
#include <libavutil/common.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace quorvix::engine {

namespace {

int roundUp(int value, int step)
{
    return (value + step - 1) / step * step;
}

// Fills rows, offsets and the total from the line sizes and each plane's row count.
bool finish(PlaneLayout &layout)
{
    qint64 at = 0;
    for (int i = 0; i < layout.planes; ++i) {
        if (layout.linesizes[i] <= 0 || layout.rows[i] <= 0)
            return false;
        layout.offsets[i] = at;
        at += qint64(layout.linesizes[i]) * layout.rows[i];
    }
    layout.frameBytes = at;
    return true;
}

// The rows of each plane without padding: chroma rows of subsampled planes rounded up.
void naturalRows(const AVPixFmtDescriptor *desc, int planes, int height, int rows[4])
{
    for (int i = 0; i < planes; ++i)
        rows[i] = (i == 0 || i == 3) ? height : AV_CEIL_RSHIFT(height, desc->log2_chroma_h);
}

} // namespace

PlaneLayout v4l2PlaneLayout(int avPixelFormat, QSize size, int stride)
{
    const auto format = AVPixelFormat(avPixelFormat);
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
    const int planes = av_pix_fmt_count_planes(format);
    int natural[4] = {};
    if (!desc || planes <= 0 || planes > 4 || size.isEmpty() || av_image_fill_linesizes(natural, format, size.width()) < 0)
        return {};
    const int first = stride > 0 ? stride : natural[0];
    if (first < natural[0])
        return {};
    // The chroma lines of a frame as wide as the luma line's padding makes it, rows unpadded.
    PlaneLayout layout;
    layout.planes = planes;
    naturalRows(desc, planes, size.height(), layout.rows);
    int padded[4] = {};
    const int lumaStep = std::max(desc->comp[0].step, 1);
    if (first % lumaStep != 0 || av_image_fill_linesizes(padded, format, first / lumaStep) < 0)
        return {};
    for (int i = 0; i < planes; ++i)
        layout.linesizes[i] = i == 0 ? first : padded[i];
    return finish(layout) ? layout : PlaneLayout();
}

PlaneLayout singleBlockLayout(int avPixelFormat, QSize size, int stride, qint64 blockBytes)
{
    PlaneLayout v4l2 = v4l2PlaneLayout(avPixelFormat, size, stride);
    if (!v4l2.isValid())
        return {};
    const auto format = AVPixelFormat(avPixelFormat);
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
    const int planes = v4l2.planes;
    int natural[4] = {};
    av_image_fill_linesizes(natural, format, size.width());
    // GStreamer's: every line rounded up to 4 bytes, the luma rows of a subsampled format rounded
    // up to the chroma's, each chroma plane as tall as its share of those.
    PlaneLayout gst;
    gst.planes = planes;
    const int paddedHeight = roundUp(size.height(), 1 << desc->log2_chroma_h);
    for (int i = 0; i < planes; ++i) {
        // GStreamer's sink leaves the stride out of the chunk: its own rounding then.
        gst.linesizes[i] = i == 0 ? (stride > 0 ? stride : roundUp(natural[0], 4)) : roundUp(natural[i], 4);
        gst.rows[i] = (i == 0 || i == 3) ? paddedHeight : paddedHeight >> desc->log2_chroma_h;
    }
    if (!finish(gst))
        return {};
    if (blockBytes <= 0)
        return v4l2;
    for (const PlaneLayout *candidate : {&v4l2, &gst})
        if (candidate->frameBytes == blockBytes)
            return *candidate;
    // A block with slack at its end: the first layout that fits, V4L2's before GStreamer's.
    for (const PlaneLayout *candidate : {&v4l2, &gst})
        if (candidate->frameBytes <= blockBytes)
            return *candidate;
    return {};
}

PlaneLayout blockPerPlaneLayout(int avPixelFormat, QSize size, const int *strides, int blocks)
{
    const auto format = AVPixelFormat(avPixelFormat);
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
    const int planes = av_pix_fmt_count_planes(format);
    if (!desc || planes <= 0 || planes > 4 || blocks != planes || size.isEmpty())
        return {};
    int natural[4] = {};
    if (av_image_fill_linesizes(natural, format, size.width()) < 0)
        return {};
    PlaneLayout layout;
    layout.planes = planes;
    naturalRows(desc, planes, size.height(), layout.rows);
    for (int i = 0; i < planes; ++i)
        layout.linesizes[i] = strides[i] > 0 ? strides[i] : natural[i];
    return finish(layout) ? layout : PlaneLayout();
}

} // namespace quorvix::engine
