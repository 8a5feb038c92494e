// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Turns decoded FFmpeg frames into QImages (Format_RGB32) drawn from a small buffer pool; frames
// already in that layout are shared instead of copied.

#include <QImage>

#include <memory>

struct AVFrame;
struct SwsContext;

namespace quorvix::engine {

class FramePool;

class FrameConverter
{
public:
    enum Pooling { Pooled, Unpooled };
    // Pooled: for a stream of frames, whose buffers come back for the next ones. Unpooled: every
    // image is a fresh allocation, for conversions now and then.
    explicit FrameConverter(Pooling pooling = Pooled);
    ~FrameConverter();
    FrameConverter(const FrameConverter &) = delete;
    FrameConverter &operator=(const FrameConverter &) = delete;

    // Null image (and `error`) when the frame cannot be converted.
    QImage convert(const AVFrame *frame, QString *error = nullptr);

    // Buffers currently idle in the pool (for tests and diagnostics).
    int idleBuffers() const;

private:
    std::shared_ptr<FramePool> m_pool;
    // What m_sws was made for; colour tables are rebuilt only when this changes.
    struct Setup
    {
        int width = 0;
        int height = 0;
        int pixelFormat = -1;
        int coefficients = -1;
        bool fullRange = false;
        friend bool operator==(const Setup &, const Setup &) = default;
    };
    SwsContext *m_sws = nullptr;
    Setup m_setup;
};

} // namespace quorvix::engine
