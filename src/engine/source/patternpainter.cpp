// SPDX-License-Identifier: LGPL-2.1-or-later
#include "patternpainter.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include <ft2build.h>
#include FT_FREETYPE_H

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

namespace quorvix::engine {

namespace {

struct Yuv
{
    uint8_t y, u, v;
};

// Full-range BT.601, the YCbCr of JPEG files.
Yuv toYuv(uint32_t rgb)
{
    // Full red, 0xff0000, gives y = 76 and u = 85. Its v is 255.5, which rounds to 256, so without
    // the clamp it would wrap to 0 in a byte.
    const double r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    const auto clamp = [](double value) { return uint8_t(std::clamp(std::lround(value), 0L, 255L)); };
    return {clamp(0.299 * r + 0.587 * g + 0.114 * b), clamp(128 - 0.168736 * r - 0.331264 * g + 0.5 * b),
            clamp(128 + 0.5 * r - 0.418688 * g - 0.081312 * b)};
}

// The first file that exists wins. Without one the result is empty, the text renderer stays
// unusable and pictures are painted without text.
QString fontFile()
{
    // An explicit file keeps text rendering independent of the fontconfig setup.
    for (const char *path : {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
                             "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                             "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                             "/usr/share/fonts/truetype/liberation2/LiberationMono-Bold.ttf",
                             "/usr/share/fonts/truetype/liberation/LiberationMono-Bold.ttf"}) {
        if (QFile::exists(QString::fromLatin1(path)))
            return QString::fromLatin1(path);
    }
    return {};
}

} // namespace

// One line of white text on a translucent black box, rendered with FreeType into a coverage mask
// and laid onto the planes. Glyphs are rendered once and kept.
class TextRenderer
{
public:
    TextRenderer()
    {
        // A failure at either step leaves `m_face` null. That is what usable() reports and what
        // setPixelSize() and draw() test before touching FreeType.
        const QByteArray path = QFile::encodeName(fontFile());
        if (path.isEmpty() || FT_Init_FreeType(&m_library) != 0)
            return;
        if (FT_New_Face(m_library, path.constData(), 0, &m_face) != 0)
            m_face = nullptr;
    }
    ~TextRenderer()
    {
        // The face goes first: closing the library also frees the faces opened from it, after
        // which this pointer would be stale.
        if (m_face)
            FT_Done_Face(m_face);
        if (m_library)
            FT_Done_FreeType(m_library);
    }
    TextRenderer(const TextRenderer &) = delete;
    TextRenderer &operator=(const TextRenderer &) = delete;

    bool usable() const { return m_face != nullptr; }

    void setPixelSize(int pixels)
    {
        if (!m_face || pixels == m_pixelSize)
            return;
        // Cached glyphs are bitmaps of the old size, so they must go when the size changes.
        m_glyphs.clear();
        m_pixelSize = pixels;
        FT_Set_Pixel_Sizes(m_face, 0, FT_UInt(pixels));
        // FreeType gives these in 1/64 pixel, hence the shift. The descender is negative below the
        // baseline, so subtracting it adds its depth: 1216 and -320 make an ascender of 19 and a
        // line of 24 pixels.
        m_ascender = int(m_face->size->metrics.ascender >> 6);
        m_lineHeight = int((m_face->size->metrics.ascender - m_face->size->metrics.descender) >> 6);
    }
    int lineHeight() const { return m_lineHeight; }

    // Draws `text` with its box's top-left corner `border` pixels above and left of (x, y);
    // `bottomAligned` puts the text's last line `y` pixels above the picture's bottom instead.
    void draw(uint8_t *const planes[3], const int strides[3], QSize picture, const QString &text, int x, int y,
              int border)
    {
        if (!m_face || text.isEmpty())
            return;
        // Coverage of the whole line first, so the box and the glyphs are blended once each.
        const QList<uint> codes = text.toUcs4();
        int width = 0;
        for (uint code : codes)
            width += glyph(code).advance;
        // The box is cut to the picture here. The blending loops below rely on this and do no
        // bounds checks of their own on the luma plane.
        const int boxX = std::max(0, x - border), boxY = std::max(0, y - border);
        const int boxRight = std::min(picture.width(), x + width + border);
        const int boxBottom = std::min(picture.height(), y + m_lineHeight + border);
        if (boxRight <= boxX || boxBottom <= boxY)
            return;
        const int boxW = boxRight - boxX, boxH = boxBottom - boxY;
        m_mask.assign(size_t(boxW) * size_t(boxH), 0);
        // Pen and baseline are relative to the box after it was cut, so text near the left or top
        // edge keeps its place even when part of the border is lost.
        int penX = x - boxX;
        const int baseline = y - boxY + m_ascender;
        for (uint code : codes) {
            // The reference is used only until the next glyph() call, which may empty the cache.
            const Glyph &g = glyph(code);
            for (int row = 0; row < g.height; ++row) {
                // `top` counts upwards from the baseline to the bitmap's first row: with the
                // baseline at 23 and a top of 15, the glyph starts in mask row 8.
                const int my = baseline - g.top + row;
                if (my < 0 || my >= boxH)
                    continue;
                for (int col = 0; col < g.width; ++col) {
                    const int mx = penX + g.left + col;
                    if (mx >= 0 && mx < boxW) {
                        uint8_t &m = m_mask[size_t(my) * size_t(boxW) + size_t(mx)];
                        // Where neighbouring glyphs overlap, the stronger coverage counts; a sum
                        // could overflow the byte.
                        m = std::max(m, g.bits[size_t(row) * size_t(g.width) + size_t(col)]);
                    }
                }
            }
            penX += g.advance;
        }
        // Box: 60 % black; text: white over it. Luma per pixel, chroma per 2 x 2 block.
        for (int row = 0; row < boxH; ++row) {
            uint8_t *luma = planes[0] + qsizetype(boxY + row) * strides[0] + boxX;
            const uint8_t *mask = m_mask.data() + size_t(row) * size_t(boxW);
            for (int col = 0; col < boxW; ++col) {
                // 102/255 keeps 40 % of the luma, so white drops to 102. Full coverage then adds
                // the remaining 153 and gives 255 again, while zero coverage leaves the dimmed
                // value.
                const int dimmed = luma[col] * 102 / 255;
                luma[col] = uint8_t(dimmed + (255 - dimmed) * mask[col] / 255);
            }
        }
        // The end is rounded up so that a chroma row shared with the box's last luma row is
        // included: a box over rows 4 to 32 (`boxBottom` 33) covers chroma rows 2 to 16.
        for (int row = boxY / 2; row < (boxBottom + 1) / 2; ++row) {
            for (int plane = 1; plane < 3; ++plane) {
                uint8_t *chroma = planes[plane] + qsizetype(row) * strides[plane];
                for (int col = boxX / 2; col < (boxRight + 1) / 2; ++col) {
                    // A chroma sample takes the coverage of its block's top-left pixel. When the
                    // box starts on an odd row or column, that pixel lies one before the box and
                    // the index would be -1 without the clamp.
                    const int my = std::clamp(row * 2 - boxY, 0, boxH - 1);
                    const int mx = std::clamp(col * 2 - boxX, 0, boxW - 1);
                    const int coverage = m_mask[size_t(my) * size_t(boxW) + size_t(mx)];
                    // Chroma is neutral at 128, so dimming shrinks the distance from there: 255
                    // becomes 178. Full coverage then brings it to 128, so the text is white
                    // without a tint.
                    const int dimmed = 128 + (chroma[col] - 128) * 102 / 255;
                    chroma[col] = uint8_t(dimmed + (128 - dimmed) * coverage / 255);
                }
            }
        }
    }

private:
    // One byte of coverage per pixel, in rows of exactly `width` bytes. `left` and `top` place the
    // bitmap relative to the pen and the baseline, and `advance` moves the pen on.
    struct Glyph
    {
        std::vector<uint8_t> bits;
        int width = 0, height = 0, left = 0, top = 0, advance = 0;
    };

    // Returns the glyph from the cache, rendering it at the current pixel size when it is missing.
    // The reference holds until the cache is next emptied, here or in setPixelSize().
    const Glyph &glyph(uint code)
    {
        auto found = m_glyphs.find(code);
        if (found != m_glyphs.end())
            return found->second;
        Glyph g;
        // A character that fails to load is cached as an empty glyph with no advance, so it takes
        // no room in the line and is not tried again while it stays cached.
        if (FT_Load_Char(m_face, code, FT_LOAD_RENDER) == 0) {
            const FT_GlyphSlot slot = m_face->glyph;
            const FT_Bitmap &bitmap = slot->bitmap;
            g.width = int(bitmap.width);
            g.height = int(bitmap.rows);
            g.left = slot->bitmap_left;
            g.top = slot->bitmap_top;
            g.advance = int(slot->advance.x >> 6);
            g.bits.resize(size_t(g.width) * size_t(g.height));
            // Copied row by row because FreeType's rows may be padded: `pitch` is the distance
            // between them, not the width.
            for (int row = 0; row < g.height; ++row)
                std::memcpy(g.bits.data() + size_t(row) * size_t(g.width), bitmap.buffer + qsizetype(row) * bitmap.pitch,
                            size_t(g.width));
        }
        // A bounded cache: overlay text may hold any characters at all.
        if (m_glyphs.size() > 512)
            m_glyphs.clear();
        // Inserted after the cache may have been emptied, so the returned entry survives. Later
        // insertions do not move it.
        return m_glyphs.emplace(code, std::move(g)).first->second;
    }

    FT_Library m_library = nullptr;
    FT_Face m_face = nullptr;
    // Starts at 0, which no call from configure() passes, so the first size is applied.
    int m_pixelSize = 0;
    int m_ascender = 0;
    int m_lineHeight = 0;
    std::unordered_map<uint, Glyph> m_glyphs;
    // A member so that its memory is reused from one line of text to the next.
    std::vector<uint8_t> m_mask;
};

PatternPainter::PatternPainter()
    : m_text(std::make_unique<TextRenderer>())
{
}

PatternPainter::~PatternPainter()
{
    // Frames still in use keep their buffers: the pool's memory is freed only when the last of
    // them is returned.
    av_buffer_pool_uninit(&m_pool);
}

bool PatternPainter::configure(Kind kind, QSize size, const QString &overlayText, QString *error)
{
    const int w = size.width(), h = size.height();
    // One full luma plane and two chroma planes of half the width and height: 640x480 needs 307200
    // + 2 * 76800 = 460800 bytes.
    const int bytes = w * h + 2 * (w / 2) * (h / 2);
    // Only the byte count matters to the pool, so changing from 640x480 to 480x640 keeps it.
    if (bytes != m_poolBytes) {
        av_buffer_pool_uninit(&m_pool);
        m_pool = av_buffer_pool_init(size_t(bytes), av_buffer_alloc);
        // Zero after a failure, so the next configure() tries again. Until then the pool is null
        // and paint() fails.
        m_poolBytes = m_pool ? bytes : 0;
        if (!m_pool) {
            if (error)
                *error = QStringLiteral("out of memory");
            return false;
        }
    }
    m_kind = kind;
    m_size = size;
    m_overlayText = overlayText;
    // The text grows with the picture, 24 pixels at a height of 480, but never falls below 12.
    m_text->setPixelSize(std::max(12, h / 20));
    // One row of the grey ramp, kept for full-width ramps. At a width of 640, column 0 is 0,
    // column 320 is 127 and column 639 is 255. The divisor is at least 1 so that a width of 1 does
    // not divide by zero.
    m_ramp.resize(size_t(w));
    for (int x = 0; x < w; ++x)
        m_ramp[size_t(x)] = uint8_t(x * 255 / std::max(1, w - 1));
    return true;
}

void PatternPainter::fillRect(uint8_t *const planes[3], const int strides[3], int x, int y, int w, int h, uint32_t rgb)
{
    // Whole 2 x 2 blocks only, so chroma never straddles two colours.
    const int x0 = std::clamp(x & ~1, 0, m_size.width()), y0 = std::clamp(y & ~1, 0, m_size.height());
    const int x1 = std::clamp((x + w + 1) & ~1, 0, m_size.width()), y1 = std::clamp((y + h + 1) & ~1, 0, m_size.height());
    if (x1 <= x0 || y1 <= y0)
        return;
    const Yuv c = toYuv(rgb);
    for (int row = y0; row < y1; ++row)
        std::memset(planes[0] + qsizetype(row) * strides[0] + x0, c.y, size_t(x1 - x0));
    for (int row = y0 / 2; row < y1 / 2; ++row) {
        std::memset(planes[1] + qsizetype(row) * strides[1] + x0 / 2, c.u, size_t(x1 - x0) / 2);
        std::memset(planes[2] + qsizetype(row) * strides[2] + x0 / 2, c.v, size_t(x1 - x0) / 2);
    }
}

void PatternPainter::fillBars(uint8_t *const planes[3], const int strides[3], int left, int width, int top, int height,
                              std::initializer_list<uint32_t> colours)
{
    const int count = int(colours.size());
    int i = 0;
    for (uint32_t colour : colours) {
        // Both edges are computed from the whole width rather than by adding up a rounded bar
        // width, so the remainder is spread and the last bar ends exactly at the right edge. Seven
        // bars over 640 start at 0, 91, 182, 274, 365, 457 and 548.
        const int x0 = left + width * i / count, x1 = left + width * (i + 1) / count;
        fillRect(planes, strides, x0, top, x1 - x0, height, colour);
        ++i;
    }
}

void PatternPainter::fillRamp(uint8_t *const planes[3], const int strides[3], int left, int width, int top, int height)
{
    // Black sets the chroma to neutral; the loop below then has to write only luma to get greys.
    fillRect(planes, strides, left, top, width, height, 0x000000);
    // Rounded to even rows as in fillRect(), so that no black row is left at the ramp's edges.
    const int first = top & ~1, last = std::min(m_size.height(), (top + height + 1) & ~1);
    for (int row = first; row < last; ++row) {
        uint8_t *line = planes[0] + qsizetype(row) * strides[0] + left;
        // A narrower ramp cannot use the prepared row, as it has to run from 0 to 255 within its
        // own width.
        if (width == m_size.width()) {
            std::memcpy(line, m_ramp.data(), size_t(width));
        } else {
            for (int x = 0; x < width; ++x)
                line[x] = uint8_t(x * 255 / std::max(1, width - 1));
        }
    }
}

// 75 % bars between 40 % grey pillars; 100 % cyan, white and blue; yellow, a ramp and red; then
// 15 % grey, black, white, black, the PLUGE steps and black.
void PatternPainter::drawSmpteHdBars(uint8_t *const planes[3], const int strides[3])
{
    const int w = m_size.width(), h = m_size.height();
    // Integer division may leave a remainder, which goes to the middle part. For 1920x1080 the
    // pillars are 240 wide, the middle is 1440, and the rows change at 630, 720 and 810.
    const int side = w / 8, inner = w - 2 * side;
    const int row1 = h * 7 / 12, row2 = h * 8 / 12, row3 = h * 9 / 12;
    fillBars(planes, strides, 0, side, 0, row1, {0x666666});
    fillBars(planes, strides, side, inner, 0, row1, {0xbfbfbf, 0xbfbf00, 0x00bfbf, 0x00bf00, 0xbf00bf, 0xbf0000, 0x0000bf});
    fillBars(planes, strides, w - side, side, 0, row1, {0x666666});
    fillBars(planes, strides, 0, side, row1, row2 - row1, {0x00ffff});
    fillBars(planes, strides, side, inner / 7, row1, row2 - row1, {0xffffff});
    // Takes whatever the white patch leaves of the middle, 1440 - 205 = 1235 columns, so it meets
    // the right-hand pillar.
    fillBars(planes, strides, side + inner / 7, inner - inner / 7, row1, row2 - row1, {0xbfbfbf});
    fillBars(planes, strides, w - side, side, row1, row2 - row1, {0x0000ff});
    fillBars(planes, strides, 0, side, row2, row3 - row2, {0xffff00});
    fillBars(planes, strides, side, inner, row2, row3 - row2, {0x000000});
    fillRamp(planes, strides, side, inner, row2, row3 - row2);
    fillBars(planes, strides, w - side, side, row2, row3 - row2, {0xff0000});
    fillBars(planes, strides, 0, side, row3, h - row3, {0x262626});
    // Ten equal parts, where repeated colours make wider patches: at 1440 columns a part is 144,
    // so the white is 288 wide. The two lighter steps sit between black parts.
    fillBars(planes, strides, side, inner, row3, h - row3,
             {0x000000, 0xffffff, 0xffffff, 0x000000, 0x000000, 0x050505, 0x000000, 0x0a0a0a, 0x000000, 0x000000});
    fillBars(planes, strides, w - side, side, row3, h - row3, {0x262626});
}

void PatternPainter::drawBackground(uint8_t *const planes[3], const int strides[3])
{
    const int w = m_size.width(), h = m_size.height();
    switch (m_kind) {
    case Kind::Moving:
        // Full bars over a ramp; the moving parts are drawn per frame.
        fillBars(planes, strides, 0, w, 0, h * 2 / 3,
                 {0xffffff, 0xffff00, 0x00ffff, 0x00ff00, 0xff00ff, 0xff0000, 0x0000ff, 0x000000});
        // The height is what the bars leave, not a third of its own, so rounding cannot leave a
        // gap at the bottom.
        fillRamp(planes, strides, 0, w, h * 2 / 3, h - h * 2 / 3);
        break;
    case Kind::SmpteBars: {
        // 75 % bars, the reversed castellations, then -I, white, +Q, black and the PLUGE steps.
        const int top = h * 2 / 3, middle = h * 3 / 4;
        fillBars(planes, strides, 0, w, 0, top, {0xbfbfbf, 0xbfbf00, 0x00bfbf, 0x00bf00, 0xbf00bf, 0xbf0000, 0x0000bf});
        fillBars(planes, strides, 0, w, top, middle - top, {0x0000bf, 0x131313, 0xbf00bf, 0x131313, 0x00bfbf, 0x131313, 0xbfbfbf});
        const int bar = w / 7, wide = bar * 5 / 4;
        fillBars(planes, strides, 0, wide * 4, middle, h - middle, {0x00214c, 0xffffff, 0x32006a, 0x131313});
        fillBars(planes, strides, bar * 5, bar, middle, h - middle, {0x090909, 0x131313, 0x1d1d1d});
        fillBars(planes, strides, bar * 6, w - bar * 6, middle, h - middle, {0x131313});
        break;
    }
    case Kind::SmpteHdBars:
        drawSmpteHdBars(planes, strides);
        break;
    case Kind::RgbBars:
        // Red, green and blue bands, each dark to full from left to right: swapped channels
        // and reversed bytes show at once.
        for (int band = 0; band < 3; ++band) {
            const int top = h * band / 3, bottom = h * (band + 1) / 3;
            const int steps = 16;
            for (int i = 0; i < steps; ++i) {
                // Sixteen steps of 17, from 0 to 255. The shift below puts the level into red
                // (16), green (8) or blue (0) by band.
                const uint32_t level = uint32_t(i * 255 / (steps - 1));
                const int x0 = w * i / steps, x1 = w * (i + 1) / steps;
                fillRect(planes, strides, x0, top, x1 - x0, bottom - top, level << (16 - 8 * band));
            }
        }
        break;
    case Kind::Plain:
        fillRect(planes, strides, 0, 0, w, h, 0x3060c0);
        break;
    }
}

bool PatternPainter::paint(AVFrame *frame, qint64 number, qint64 streamTimeUs, QString *error)
{
    const int w = m_size.width(), h = m_size.height();
    // Taken before the frame is cleared, so on failure the caller's frame is left as it was.
    AVBufferRef *buffer = m_pool ? av_buffer_pool_get(m_pool) : nullptr;
    if (!buffer) {
        if (error)
            *error = QStringLiteral("out of memory");
        return false;
    }
    av_frame_unref(frame);
    // The frame now owns the buffer, and the memory returns to the pool when the last reference to
    // it is dropped.
    frame->buf[0] = buffer;
    // These tags must agree with toYuv(): full range with the BT.601 matrix, which BT470BG names.
    // Other values would make a reader of the frame convert the colours wrongly.
    frame->format = AV_PIX_FMT_YUVJ420P;
    frame->width = w;
    frame->height = h;
    frame->color_range = AVCOL_RANGE_JPEG;
    frame->colorspace = AVCOL_SPC_BT470BG;
    frame->data[0] = buffer->data;
    // The planes follow one another without row padding, matching the byte count in configure().
    // For 640x480 the second starts at 307200 and the third at 384000.
    frame->data[1] = frame->data[0] + qsizetype(w) * h;
    frame->data[2] = frame->data[1] + qsizetype(w / 2) * (h / 2);
    frame->linesize[0] = w;
    frame->linesize[1] = frame->linesize[2] = w / 2;
    uint8_t *const planes[3] = {frame->data[0], frame->data[1], frame->data[2]};
    const int strides[3] = {w, w / 2, w / 2};
    // Drawn anew for each frame, since a pooled buffer may still hold an earlier picture with its
    // text and moving parts.
    drawBackground(planes, strides);

    // Motion follows the stream time, not the frame number, so it keeps its speed at any frame
    // rate.
    const double seconds = double(streamTimeUs) / 1e6;
    if (m_kind == Kind::Moving) {
        // A square that crosses the picture every four seconds, bouncing up and down, and a grey
        // line sweeping the ramp: motion, and tearing or dropped frames, show at once.
        const int side = std::max(8, h / 6);
        const double across = std::fmod(seconds / 4.0, 1.0);
        // Falls from 1 to 0 and rises back within three seconds. At 3 s in a 640x480 picture, with
        // a side of 80, `across` is 0.75 and `bounce` is 1, which puts the square at x = 420, y =
        // 240, just above the ramp.
        const double bounce = std::fabs(std::fmod(seconds / 1.5, 2.0) - 1.0);
        const int x = int(across * (w - side)), y = int(bounce * (h * 2 / 3 - side));
        fillRect(planes, strides, x, y, side, side, 0x808080);
        fillRect(planes, strides, x + side / 4, y + side / 4, side / 2, side / 2, 0xffffff);
        // The line is 4 columns wide, so its travel ends 4 short of the right edge.
        const int sweep = int(std::fmod(seconds / 2.0, 1.0) * (w - 4));
        fillRect(planes, strides, sweep, h * 2 / 3, 4, h - h * 2 / 3, 0xff8000);
    }

    // Frame number, stream time and wall-clock time, top left; the user's line, bottom left.
    if (m_text->usable()) {
        // A stream time of 3723004000 microseconds is shown as 01:02:03.004. Minutes and seconds
        // wrap at 60, but the hours simply go on counting.
        const qint64 ms = streamTimeUs / 1000;
        char clock[32] = {};
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        // Fills the local struct, whereas localtime() would return one shared by the whole
        // process.
        localtime_r(&now, &local);
        std::strftime(clock, sizeof clock, "%X", &local);
        const QString info = QStringLiteral("Frame %1  %2:%3:%4.%5  %6")
                                 .arg(number, 7, 10, QLatin1Char('0'))
                                 .arg(ms / 3600000, 2, 10, QLatin1Char('0'))
                                 .arg(ms / 60000 % 60, 2, 10, QLatin1Char('0'))
                                 .arg(ms / 1000 % 60, 2, 10, QLatin1Char('0'))
                                 .arg(ms % 1000, 3, 10, QLatin1Char('0'))
                                 .arg(QString::fromLocal8Bit(clock));
        m_text->draw(planes, strides, m_size, info, 8, 8, 4);
        // The line's height and 12 pixels are taken off the bottom, so with the border of 4 the
        // box ends 8 pixels above the edge.
        if (!m_overlayText.isEmpty())
            m_text->draw(planes, strides, m_size, m_overlayText, 8, h - m_text->lineHeight() - 12, 4);
    }
    return true;
}

} // namespace quorvix::engine
