// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "frameclock.h"
#include "framesource.h"
#include "jpegbuffers.h"
#include "streamlosses.h"
#include "v4l2bufferqueue.h"
#include "v4l2device.h"

#include <chrono>
#include <mutex>

struct AVBufferPool;

namespace quorvix::engine {

// A V4L2 camera, streamed the way the kernel interface intends: memory-mapped buffers queued to
// the driver, poll() on the device to wait for the next one (and on an event of our own to stop),
// the driver's own time stamps and sequence numbers. Single- and multi-planar nodes alike. The
// device's formats and controls are V4l2Device's, the buffers V4l2BufferQueue's; this is the
// stream: starting it and its read loop.
class V4l2Source final : public FrameSource
{
public:
    static std::unique_ptr<V4l2Source> open(const DriverInfo &driver, QString *error);
    ~V4l2Source() override;

    DriverInfo driver() const override { return m_device.driver(); }
    DriverCapabilities capabilities() const override { return m_capabilities; }
    bool start(QString *error) override;
    void stop() override;
    bool setFormat(const FormatChoice &format, QString *error) override;
    ReadStatus read(std::stop_token stop, SourceFrame &frame, QString *error) override;
    QList<FormatChoice> formats() const override { return m_device.formats(); }
    FormatChoice currentFormat() const override;
    QList<ControlInfo> controls() const override { return m_device.controls(); }
    bool setControl(quint32 id, const QVariant &value, QString *error) override;

private:
    enum class Wait { Ready, Hangup, Idle, Stop, Failed };
    enum class Take { Frame, Skipped, Lost };

    V4l2Source() = default;
    QString describe(const QString &reason) const { return m_device.describe(reason); }
    bool openStream(QString *error);
    void beginStream();
    Wait waitForBuffer(std::chrono::steady_clock::time_point waitedSince, QString *error);
    Take takeFrame(const V4l2BufferQueue::Filled &filled, SourceFrame &frame, QString *error);
    qint64 frameTime(const V4l2BufferQueue::Filled &filled, qint64 arrivalUs);
    ReadStatus fail(int code, const QString &what, QString *error);
    bool frameFromBuffer(const unsigned char *data, quint32 bytes, SourceFrame &frame, QString *why);

    V4l2Device m_device;
    DriverCapabilities m_capabilities;

    mutable std::mutex m_mutex; // guards m_current
    FormatChoice m_current;

    // Streaming state: start()/stop() on the owner, read() on the capture thread, never both.
    int m_streamFd = -1;
    int m_wakeFd = -1; // an eventfd that stop requests write to, so poll() returns at once
    V4l2BufferQueue m_queue;
    StreamLayout m_layout;
    AVBufferPool *m_pool = nullptr;
    JpegBuffers m_jpegBuffers; // capture thread
    qint64 m_periodUs = 0; // the frame time asked for, 0 when unknown
    LossState m_losses;
    FrameClock m_clock;
};

} // namespace quorvix::engine
