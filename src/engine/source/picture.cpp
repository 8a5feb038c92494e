// SPDX-License-Identifier: LGPL-2.1-or-later
#include "picture.h"

#include "frameconverter.h"
#include "previewscaler.h"

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavutil/frame.h>
}

namespace quorvix::engine {

namespace {

// libyuv's "ARGB" is the bytes B, G, R, A in memory: QImage::Format_RGB32 on little-endian
// machines only. Elsewhere everything goes through swscale.
constexpr bool kLibyuvMatchesQt = Q_BYTE_ORDER == Q_LITTLE_ENDIAN;

using Colour = PictureColour;

Colour colourOf(const AVFrame *frame)
{
    return pictureColour(frame);
}

// The range and matrix flags select one of four tables. A full-range BT.601 frame gets libyuv's
// JPEG constants, a video-range BT.709 one gets the H709 constants.
const libyuv::YuvConstants *constantsOf(Colour colour)
{
    if (colour.bt709)
        return colour.fullRange ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
    return colour.fullRange ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
}

bool isI420(int format)
{
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

bool isI422(int format)
{
    return format == AV_PIX_FMT_YUV422P || format == AV_PIX_FMT_YUVJ422P;
}

// Video range (16..235 luma, 16..240 chroma) to the full 0..255 that JPEG stores: y' = (y - 16)
// * 255/219, c' = (c - 128) * 255/224 + 128, saturated. In 16-bit lanes with SSE2, which every
// x86-64 has, 16 samples at a time; this runs over every sample of every frame that is compressed.
void expandRange(const uint8_t *src, int srcStride, uint8_t *dst, int dstStride, int width, int height, bool luma)
{
    // The factors in 8.8 fixed point: 298 = 255/219 * 256, 291 = 255/224 * 256.
    const auto scalar = [luma](int value) {
        // Adding 128 before the shift rounds to nearest. Luma 235 gives (219 * 298 + 128) >> 8 =
        // 255 and luma 16 gives 0. Luma 0 comes out as -19, which is why the clamp follows. Chroma
        // is scaled around its centre, so 128 stays 128 and 240 becomes 127 + 128 = 255.
        const int out = luma ? ((value - 16) * 298 + 128) >> 8 : (((value - 128) * 291 + 128) >> 8) + 128;
        return uint8_t(std::clamp(out, 0, 255));
    };
    for (int y = 0; y < height; ++y) {
        // The row offset is computed in qsizetype, so a large picture's y * stride does not
        // overflow an int.
        const uint8_t *in = src + qsizetype(y) * srcStride;
        uint8_t *out = dst + qsizetype(y) * dstStride;
        int x = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        const __m128i offset = _mm_set1_epi16(luma ? 16 : 128);
        const __m128i factor = _mm_set1_epi16(luma ? 298 : 291);
        const __m128i round = _mm_set1_epi32(128);
        const __m128i bias = _mm_set1_epi16(luma ? 0 : 128);
        // Each block is loaded whole before its 16 results are stored at the same x, so src and
        // dst may be the same plane with the same stride. jpegPlanes relies on this.
        for (; x + 16 <= width; x += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x));
            // Interleaving with zero widens the bytes to 16-bit lanes, leaving room for the
            // negative values that subtracting the offset produces.
            __m128i halves[2] = {_mm_unpacklo_epi8(bytes, zero), _mm_unpackhi_epi8(bytes, zero)};
            for (__m128i &half : halves) {
                // The product needs more than 16 bits: its low and high halves are joined into
                // 32-bit lanes, rounded and shifted, and packed back with saturation.
                const __m128i v = _mm_sub_epi16(half, offset);
                // 219 * 298 = 65262 already exceeds a signed 16-bit lane, so the low and high
                // halves of the product are computed separately.
                const __m128i low = _mm_mullo_epi16(v, factor);
                const __m128i high = _mm_mulhi_epi16(v, factor);
                __m128i lo32 = _mm_unpacklo_epi16(low, high);
                __m128i hi32 = _mm_unpackhi_epi16(low, high);
                lo32 = _mm_srai_epi32(_mm_add_epi32(lo32, round), 8);
                hi32 = _mm_srai_epi32(_mm_add_epi32(hi32, round), 8);
                // The bias goes in after the shift, as in the scalar formula. The largest chroma
                // result is 144 + 128 = 272, which still fits the lane and is cut to 255 when the
                // halves are packed to bytes.
                half = _mm_add_epi16(_mm_packs_epi32(lo32, hi32), bias);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm_packus_epi16(halves[0], halves[1]));
        }
#endif
        // Finishes what does not fill a block of 16: a row of 40 samples leaves 8 for this loop.
        // Without SSE2 it handles the whole row. Both paths use the same factors and rounding, so
        // there is no seam between them.
        for (; x < width; ++x)
            out[x] = scalar(in[x]);
    }
}

} // namespace

// The YUVJ formats mean full range by themselves, whatever the range tag says. For other formats
// an unspecified range counts as video range. An untagged 1280x720 YUV422P frame is thus read as
// video-range BT.709, and the same frame at 640x480 as video-range BT.601.
PictureColour pictureColour(const AVFrame *frame)
{
    PictureColour colour;
    switch (frame->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
        colour.fullRange = true;
        break;
    default:
        colour.fullRange = frame->color_range == AVCOL_RANGE_JPEG;
    }
    // Untagged frames: HD sizes are taken as BT.709, smaller ones as BT.601.
    colour.bt709 = frame->colorspace == AVCOL_SPC_BT709
                   || (frame->colorspace == AVCOL_SPC_UNSPECIFIED && frame->height >= 720);
    return colour;
}

PictureRef takePicture(AVFrame *frame)
{
    AVFrame *owned = av_frame_alloc();
    // Nothing has been moved yet at this point, so on failure the caller's frame still holds its
    // reference.
    if (!owned)
        return {};
    // Moves the buffer references and properties across without touching the pixels, and resets
    // `frame` so that it can be filled again.
    av_frame_move_ref(owned, frame);
    // The deleter runs when the last PictureRef goes, on whichever thread that happens, and drops
    // the buffer references with the frame. av_frame_free wants a pointer to a mutable pointer,
    // hence the cast.
    return PictureRef(owned, [](const AVFrame *f) {
        AVFrame *mutableFrame = const_cast<AVFrame *>(f);
        av_frame_free(&mutableFrame);
    });
}

QSize pictureSize(const AVFrame *frame)
{
    return frame ? QSize(frame->width, frame->height) : QSize();
}

// `dst` must hold frame->height rows of dstStride bytes, with at least width * 4 bytes in each.
// The libyuv calls return 0 on success, so each comparison turns that into true.
bool convertToRgb32(const AVFrame *frame, uchar *dst, int dstStride)
{
    if (!kLibyuvMatchesQt || !frame)
        return false;
    const int w = frame->width, h = frame->height;
    const Colour colour = colourOf(frame);
    const libyuv::YuvConstants *constants = constantsOf(colour);
    const uint8_t *const *d = frame->data;
    const int *s = frame->linesize;
    if (isI420(frame->format))
        return libyuv::I420ToARGBMatrix(d[0], s[0], d[1], s[1], d[2], s[2], dst, dstStride, constants, w, h) == 0;
    if (isI422(frame->format))
        return libyuv::I422ToARGBMatrix(d[0], s[0], d[1], s[1], d[2], s[2], dst, dstStride, constants, w, h) == 0;
    // NV12 has two planes, with U and V interleaved in the second, so only d[0] and d[1] are
    // passed.
    if (frame->format == AV_PIX_FMT_NV12)
        return libyuv::NV12ToARGBMatrix(d[0], s[0], d[1], s[1], dst, dstStride, constants, w, h) == 0;
    // libyuv converts packed 4:2:2 with BT.601 video range only; the rest goes through swscale.
    if (frame->format == AV_PIX_FMT_YUYV422 && !colour.fullRange && !colour.bt709)
        return libyuv::YUY2ToARGB(d[0], s[0], dst, dstStride, w, h) == 0;
    if (frame->format == AV_PIX_FMT_UYVY422 && !colour.fullRange && !colour.bt709)
        return libyuv::UYVYToARGB(d[0], s[0], dst, dstStride, w, h) == 0;
    return false;
}

// Needs no byte-order check, unlike convertToRgb32, because the byte sequence is fixed. Packed
// 4:2:2 is not converted here and returns false, even where convertToRgb32 accepts it.
bool convertToBgr24(const AVFrame *frame, uchar *dst, int dstStride, bool bottomUp)
{
    if (!frame)
        return false;
    const int w = frame->width;
    const int h = bottomUp ? -frame->height : frame->height; // libyuv flips on a negative height
    const libyuv::YuvConstants *constants = constantsOf(colourOf(frame));
    const uint8_t *const *d = frame->data;
    const int *s = frame->linesize;
    // libyuv's "RGB24" is the bytes B, G, R in memory whatever the machine.
    if (isI420(frame->format))
        return libyuv::I420ToRGB24Matrix(d[0], s[0], d[1], s[1], d[2], s[2], dst, dstStride, constants, w, h) == 0;
    if (isI422(frame->format))
        return libyuv::I422ToRGB24Matrix(d[0], s[0], d[1], s[1], d[2], s[2], dst, dstStride, constants, w, h) == 0;
    if (frame->format == AV_PIX_FMT_NV12)
        return libyuv::NV12ToRGB24Matrix(d[0], s[0], d[1], s[1], dst, dstStride, constants, w, h) == 0;
    return false;
}

QImage pictureToImage(const AVFrame *frame, QString *error)
{
    // Not pooled: pictures made on request (a still, a grab) are few, and a pool would keep
    // frame-sized buffers for good on every thread that ever asked.
    thread_local FrameConverter converter(FrameConverter::Unpooled);
    // Each calling thread has its own converter, so concurrent requests share no state and need no
    // lock.
    return converter.convert(frame, error);
}

uint8_t *PlaneBuffers::reserve(int width, int height)
{
    // Chroma sizes round up so that an odd last column or row keeps its samples. A 5x3 picture
    // needs 15 luma bytes and two chroma planes of 3x2, 27 bytes in all.
    const size_t chroma = size_t((width + 1) / 2) * size_t((height + 1) / 2);
    const size_t bytes = size_t(width) * size_t(height) + 2 * chroma;
    // Storage is kept while the byte count stays the same, and old samples then remain in it, so
    // callers must overwrite all three planes. A change of size may move the storage, which
    // invalidates planes handed out earlier.
    if (m_storage.size() != bytes)
        m_storage.assign(bytes, 0);
    m_width = width;
    m_height = height;
    return m_storage.data();
}

// For planar 4:2:0 `out` points into the frame itself, so the frame must outlive its use. For the
// other layouts it points into m_storage and holds until the next call that reserves again. `out`
// is left alone on failure.
bool PlaneBuffers::i420(const AVFrame *frame, JpegPlanes *out)
{
    const int w = frame->width, h = frame->height;
    const uint8_t *const *d = frame->data;
    const int *s = frame->linesize;
    if (isI420(frame->format)) {
        for (int i = 0; i < 3; ++i) {
            out->planes[i] = d[i];
            out->strides[i] = s[i];
        }
        return true;
    }
    const int cw = (w + 1) / 2;
    uint8_t *y = nullptr;
    // The layout is checked before anything is reserved, so an unsupported frame leaves the
    // scratch planes as they were.
    switch (frame->format) {
    case AV_PIX_FMT_YUYV422:
    case AV_PIX_FMT_UYVY422:
    case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
        y = reserve(w, h);
        break;
    default:
        return false;
    }
    // The planes lie back to back without row padding. At 640x480, U starts at byte 307200 and V
    // at 384000.
    uint8_t *u = y + qsizetype(w) * h;
    uint8_t *v = u + qsizetype(cw) * ((h + 1) / 2);
    int result = -1;
    switch (frame->format) {
    case AV_PIX_FMT_YUYV422: result = libyuv::YUY2ToI420(d[0], s[0], y, w, u, cw, v, cw, w, h); break;
    case AV_PIX_FMT_UYVY422: result = libyuv::UYVYToI420(d[0], s[0], y, w, u, cw, v, cw, w, h); break;
    case AV_PIX_FMT_NV12: result = libyuv::NV12ToI420(d[0], s[0], d[1], s[1], y, w, u, cw, v, cw, w, h); break;
    // Only the two planar 4:2:2 formats get here, since the first switch has returned for all
    // layouts not listed there.
    default: result = libyuv::I422ToI420(d[0], s[0], d[1], s[1], d[2], s[2], y, w, u, cw, v, cw, w, h); break;
    }
    if (result != 0)
        return false;
    out->planes[0] = y;
    out->planes[1] = u;
    out->planes[2] = v;
    out->strides[0] = w;
    out->strides[1] = out->strides[2] = cw;
    return true;
}

bool PlaneBuffers::jpegPlanes(const AVFrame *frame, JpegPlanes *out)
{
    const Colour colour = colourOf(frame);
    // JFIF's YCbCr is BT.601's: another matrix needs the trip through RGB.
    if (colour.bt709)
        return false;
    JpegPlanes planes;
    if (!i420(frame, &planes))
        return false;
    // Full-range planar 4:2:0 passes through with no sample copied: `out` then refers to the
    // frame's own planes.
    if (colour.fullRange) {
        *out = planes;
        return true;
    }
    // Video range is stretched to full range, into the scratch planes (in place when the samples
    // are there already).
    const int w = frame->width, h = frame->height;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    // If i420() converted into the scratch planes, they already have the strides w and cw, and
    // expanding in place is possible. Otherwise the planes are the frame's, which is const and may
    // be shared, so the result goes to reserved storage instead.
    uint8_t *y = planes.planes[0] == m_storage.data() ? m_storage.data() : reserve(w, h);
    uint8_t *u = y + qsizetype(w) * h;
    uint8_t *v = u + qsizetype(cw) * ch;
    expandRange(planes.planes[0], planes.strides[0], y, w, w, h, true);
    expandRange(planes.planes[1], planes.strides[1], u, cw, cw, ch, false);
    expandRange(planes.planes[2], planes.strides[2], v, cw, cw, ch, false);
    out->planes[0] = y;
    out->planes[1] = u;
    out->planes[2] = v;
    out->strides[0] = w;
    out->strides[1] = out->strides[2] = cw;
    return true;
}

PictureScaler::PictureScaler()
    : m_buffers(std::make_unique<PreviewBuffers>())
    , m_converter(std::make_unique<FrameConverter>())
{
}

// Defined here because destroying the unique_ptr members needs the complete types, which the
// header only declares.
PictureScaler::~PictureScaler() = default;

// A null frame or an empty size gives a null image without setting `error`.
QImage PictureScaler::scale(const AVFrame *frame, QSize size, QString *error)
{
    if (!frame || size.isEmpty() || frame->width <= 0 || frame->height <= 0)
        return {};
    // Bilinear reads only a few neighbouring samples and would skip source pixels in a strong
    // reduction, so the box filter averages them instead. From 1920 wide, 960 still uses bilinear,
    // while 800 (1600 < 1920) uses box.
    const bool shrinkingMuch = size.width() * 2 < frame->width || size.height() * 2 < frame->height;
    const auto filter = shrinkingMuch ? libyuv::kFilterBox : libyuv::kFilterBilinear;
    QImage image = m_buffers->next(size);
    if (image.isNull()) {
        if (error)
            *error = QStringLiteral("out of memory for a %1x%2 preview").arg(size.width()).arg(size.height());
        return {};
    }
    uchar *dst = PreviewBuffers::pixels(image);
    const int dstStride = int(image.bytesPerLine());
    JpegPlanes planes;
    if (kLibyuvMatchesQt && m_source.i420(frame, &planes)) {
        const int w = size.width(), h = size.height();
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        // At the frame's own size the scaling pass is skipped, and the conversion below reads the
        // source planes directly.
        if (size != pictureSize(frame)) {
            // Scaled planes have a buffer apart from m_source's scratch planes, because those may
            // be the input of this very scaling. A steady preview size causes no new allocation.
            m_scaled.resize(size_t(w) * h + 2 * size_t(cw) * ch);
            uint8_t *y = m_scaled.data();
            uint8_t *u = y + qsizetype(w) * h;
            uint8_t *v = u + qsizetype(cw) * ch;
            libyuv::I420Scale(planes.planes[0], planes.strides[0], planes.planes[1], planes.strides[1],
                              planes.planes[2], planes.strides[2], frame->width, frame->height, y, w, u, cw, v, cw,
                              w, h, filter);
            planes = {{y, u, v}, {w, cw, cw}};
        }
        // The colour tags are the frame's whatever its size.
        const libyuv::YuvConstants *constants = constantsOf(colourOf(frame));
        // The matrix comes from the source frame, not from the small size: an untagged 1080-line
        // picture shown at 360 lines is still converted as BT.709.
        libyuv::I420ToARGBMatrix(planes.planes[0], planes.strides[0], planes.planes[1], planes.strides[1],
                                 planes.planes[2], planes.strides[2], dst, dstStride, constants, w, h);
        return image;
    }
    // Other layouts: to RGB32 at full size, then scaled as 32-bit pixels.
    m_full = m_converter->convert(frame, error);
    // The converter has been given `error`, so a failure here adds no message of its own.
    if (m_full.isNull())
        return {};
    libyuv::ARGBScale(m_full.constBits(), int(m_full.bytesPerLine()), m_full.width(), m_full.height(), dst, dstStride,
                      size.width(), size.height(), filter);
    return image;
}

} // namespace quorvix::engine
