// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Frames in the source's own pixel layout (YUV planes, packed YUV, RGB) and the few conversions
// made from them: RGB only for what is shown or needs pixels, and 4:2:0 planes for JPEG.

#include <QImage>
#include <QSize>

#include <cstdint>
#include <memory>
#include <vector>

struct AVFrame;

namespace quorvix::engine {

class FrameConverter;
class PreviewBuffers;

// A frame's pixels as the source made them, shared without copying: copies of a VideoFrame refer
// to the same buffers, which go back to the source's pool when the last copy lets go.
using PictureRef = std::shared_ptr<const AVFrame>;

// Takes over `frame`'s reference (leaving it empty for the next read); null when out of memory.
PictureRef takePicture(AVFrame *frame);
QSize pictureSize(const AVFrame *frame);

// How a frame's YUV values map to colours, from its tags: one reading for every converter, so a
// picture looks the same whichever way it was converted.
struct PictureColour
{
    bool fullRange = false;
    bool bt709 = false; // else BT.601
};
PictureColour pictureColour(const AVFrame *frame);

// The picture as QImage::Format_RGB32 at its own size, in a fresh image. Null (with `error`) when
// its layout cannot be converted.
QImage pictureToImage(const AVFrame *frame, QString *error = nullptr);

// Writes the picture as RGB32 into `dst` (its own size, rows `dstStride` apart) where libyuv
// converts its layout directly; false for other layouts, which the caller converts otherwise.
bool convertToRgb32(const AVFrame *frame, uchar *dst, int dstStride);
// The same into 24-bit B, G, R bytes (FFmpeg's BGR24), last row first when `bottomUp`.
bool convertToBgr24(const AVFrame *frame, uchar *dst, int dstStride, bool bottomUp);

// Planar 4:2:0 full-range BT.601 samples, what a JFIF JPEG holds: either the frame's own planes
// or the scratch planes below, filled from the frame.
struct JpegPlanes
{
    const uint8_t *planes[3] = {};
    int strides[3] = {};
};

class PlaneBuffers
{
public:
    // The frame's samples as JpegPlanes; false for layouts or colour matrices that cannot be
    // given without a conversion through RGB (the caller then compresses from RGB).
    bool jpegPlanes(const AVFrame *frame, JpegPlanes *out);

    // The frame as 4:2:0 planes of its own range at `size` (the frame's own size: no scaling),
    // for scaling and conversion; false for layouts it does not handle.
    bool i420(const AVFrame *frame, JpegPlanes *out);

private:
    uint8_t *reserve(int width, int height);
    std::vector<uint8_t> m_storage;
    int m_width = 0;
    int m_height = 0;
};

// Scales pictures to the size the preview is shown at, as RGB32; runs on the capture thread.
// Planar and packed YUV are scaled as YUV (a third of the bytes of RGB32) and converted at the
// small size; other layouts are converted first. Output buffers are reused once nobody holds them.
class PictureScaler
{
public:
    PictureScaler();
    ~PictureScaler();
    PictureScaler(const PictureScaler &) = delete;
    PictureScaler &operator=(const PictureScaler &) = delete;

    QImage scale(const AVFrame *frame, QSize size, QString *error = nullptr);

private:
    PlaneBuffers m_source;
    std::vector<uint8_t> m_scaled;
    std::unique_ptr<PreviewBuffers> m_buffers;
    // Layouts libyuv cannot scale: converted to RGB32 at full size, in reused buffers, then scaled.
    std::unique_ptr<FrameConverter> m_converter;
    QImage m_full;
};

} // namespace quorvix::engine
