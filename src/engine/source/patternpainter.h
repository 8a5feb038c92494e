// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QSize>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

struct AVFrame;
struct AVBufferPool;

namespace quorvix::engine {

class TextRenderer;

// Draws the test pattern's pictures straight into 4:2:0 full-range planes (JPEG's YCbCr, BT.601),
// the layout a camera's JPEG decodes to, in buffers from a pool. Every frame is drawn whole: the
// patterns are runs of one colour, which filling writes faster than a copy of a kept picture
// could be read and written, and no frame-sized picture is kept besides the pool's.
class PatternPainter
{
public:
    enum class Kind { Moving, SmpteBars, SmpteHdBars, RgbBars, Plain };

    PatternPainter();
    ~PatternPainter();
    PatternPainter(const PatternPainter &) = delete;
    PatternPainter &operator=(const PatternPainter &) = delete;

    // Even width and height. False (with `error`) when out of memory.
    bool configure(Kind kind, QSize size, const QString &overlayText, QString *error);

    // Fills `frame` (unreferenced on entry) with frame number `number` at `streamTimeUs`.
    bool paint(AVFrame *frame, qint64 number, qint64 streamTimeUs, QString *error);

private:
    void drawBackground(uint8_t *const planes[3], const int strides[3]);
    void fillRect(uint8_t *const planes[3], const int strides[3], int x, int y, int w, int h, uint32_t rgb);
    // Equal bars side by side across `width`, in the order given.
    void fillBars(uint8_t *const planes[3], const int strides[3], int left, int width, int top, int height,
                  std::initializer_list<uint32_t> colours);
    // A horizontal luma ramp, black to white, for checking levels and gamma (on grey chroma).
    void fillRamp(uint8_t *const planes[3], const int strides[3], int left, int width, int top, int height);
    void drawSmpteHdBars(uint8_t *const planes[3], const int strides[3]);

    Kind m_kind = Kind::Moving;
    QSize m_size;
    QString m_overlayText;
    std::vector<uint8_t> m_ramp; // one row of the luma ramp, black to white
    AVBufferPool *m_pool = nullptr;
    int m_poolBytes = 0;
    std::unique_ptr<TextRenderer> m_text;
};

} // namespace quorvix::engine
