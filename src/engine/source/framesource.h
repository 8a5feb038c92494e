// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The interface each driver implements for CaptureSession. Internal to the engine.

#include "engine/util/workerthread.h"
#include "sourcetypes.h"

#include <memory>
#include <stop_token>

struct AVFrame;

namespace quorvix::engine {

enum class ReadStatus { Frame, Stopped, Lost };

// Damaged frames in a row after which a stream counts as broken, wherever the damage is found (by
// the driver, in the source's check, in decoding): a camera that sends nothing whole is reported
// rather than waited on for ever.
inline constexpr int kMaxDamagedInARow = 30;

// What read() hands over: a decoded picture in `picture`, or a camera's JPEG data in `jpeg` (left
// to the session to decode where pixels are needed), with what the driver tells about it.
struct SourceFrame
{
    AVFrame *picture = nullptr; // the caller's; filled unless `jpeg` is set
    QByteArray jpeg;
    // The driver marked this JPEG frame as possibly damaged (some cameras mark whole frames): it
    // is decoded before it is passed on, and judged by that.
    bool jpegFlagged = false;
    // The size the stream had when the source took this JPEG frame, which its header must give
    // (invalid: any size).
    QSize jpegSize;
    // The frame's time on the monotonic clock (steady_clock), in microseconds, by one rule for the
    // whole stream (FrameClock); -1 from a source that does not stamp its frames.
    qint64 deviceTimeUs = -1;
    // Frames the camera or driver lost just before this one (gaps in its sequence numbers).
    qint64 lostBefore = 0;
    // Gaps the driver left because this program took its frames too late (every buffer was full).
    qint64 missedBefore = 0;
    // Frames that arrived damaged (cut short, flagged as errors) and were skipped before this one.
    qint64 damagedBefore = 0;
};

class FrameSource
{
public:
    virtual ~FrameSource() = default;

    virtual DriverInfo driver() const = 0;
    virtual DriverCapabilities capabilities() const = 0;

    // start()/stop()/setFormat() run on the owning thread while no read() is in progress.
    virtual bool start(QString *error) = 0;
    virtual void stop() = 0;
    virtual bool setFormat(const FormatChoice &format, QString *error) = 0;

    // Capture thread: blocks until the next frame is due, `stop` is requested or the stream fails.
    // `frame.picture` must be set; the other fields are reset by the source. The loss counts hold
    // also when the read ends in Lost.
    virtual ReadStatus read(std::stop_token stop, SourceFrame &frame, QString *error) = 0;

    // Safe from any thread, also while read() runs.
    virtual QList<FormatChoice> formats() const = 0;
    virtual FormatChoice currentFormat() const = 0;
    virtual QList<ControlInfo> controls() const = 0;
    virtual bool setControl(quint32 id, const QVariant &value, QString *error) = 0;
};

// Null (with `error` set) when the driver cannot be opened.
std::unique_ptr<FrameSource> openFrameSource(const DriverInfo &driver, QString *error);

inline void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

} // namespace quorvix::engine
