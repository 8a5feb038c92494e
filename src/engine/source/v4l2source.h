#pragma once

#include "framesource.h"
#include "jpegdecoder.h"

#include <mutex>
#include <vector>

struct AVBufferPool;

namespace quorvix::engine {

// A V4L2 camera, streamed the way the kernel interface intends: memory-mapped buffers queued to
// the driver, poll() on the device to wait for the next one (and on an event of our own to stop),
// the driver's own time stamps and sequence numbers. Single- and multi-planar nodes alike; formats
// and controls go through a second file handle (V4L2 lets any handle query and set them).
class V4l2Source final : public FrameSource
{
public:
    static std::unique_ptr<V4l2Source> open(const DriverInfo &driver, QString *error);
    ~V4l2Source() override;

    DriverInfo driver() const override { return m_driver; }
    DriverCapabilities capabilities() const override { return m_capabilities; }
    bool start(QString *error) override;
    void stop() override;
    bool setFormat(const FormatChoice &format, QString *error) override;
    ReadStatus read(std::stop_token stop, SourceFrame &frame, QString *error) override;
    QList<FormatChoice> formats() const override { return m_formats; }
    FormatChoice currentFormat() const override;
    QList<ControlInfo> controls() const override;
    bool setControl(quint32 id, const QVariant &value, QString *error) override;

private:
    V4l2Source() = default;
    QString describe(const QString &reason) const;
    QList<FormatChoice> enumerateFormats() const;
    FormatChoice deviceFormat() const;
    bool configure(const FormatChoice &format, QString *error);
    bool allocateBuffers(QString *error);
    bool queueBuffer(quint32 index);
    ReadStatus fail(int code, const QString &what, QString *error);
    bool frameFromBuffer(const unsigned char *data, quint32 bytes, SourceFrame &frame, QString *why);

    DriverInfo m_driver;
    DriverCapabilities m_capabilities;
    int m_controlFd = -1;
    quint32 m_bufferType = 0; // V4L2_BUF_TYPE_VIDEO_CAPTURE or _MPLANE
    QList<FormatChoice> m_formats; // fixed after open()

    mutable std::mutex m_mutex; // guards m_current
    FormatChoice m_current;

    // Streaming state: start()/stop() on the owner, read() on the capture thread, never both.
    struct Mapping
    {
        void *address = nullptr;
        size_t length = 0;
    };
    int m_streamFd = -1;
    int m_wakeFd = -1; // an eventfd that stop requests write to, so poll() returns at once
    std::vector<Mapping> m_buffers;
    bool m_streaming = false;
    bool m_compressed = false;
    int m_pixelFormat = -1; // AVPixelFormat of raw frames
    int m_colorSpace = 0;   // AVColorSpace (the YCbCr matrix) of raw frames
    int m_colorRange = 0;   // AVColorRange of raw frames
    quint32 m_bytesPerLine = 0;
    quint32 m_width = 0;
    quint32 m_height = 0;
    qint64 m_frameBytes = 0; // what a whole raw frame takes
    AVBufferPool *m_pool = nullptr;
    JpegDecoder m_jpeg; // checks the camera's JPEG frames before they are passed on
    qint64 m_lastSequence = -1;
    qint64 m_periodUs = 0;      // the frame time asked for, 0 when unknown
    bool m_fellBehind = false;  // a frame was taken later than the driver's queue lasts
    int m_onTimeInARow = 0;
    int m_damagedInARow = 0;
};

} // namespace quorvix::engine
