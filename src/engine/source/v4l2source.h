#pragma once

#include "framesource.h"
#include "packetdecoder.h"

#include <chrono>
#include <mutex>

struct AVFormatContext;
struct AVPacket;

namespace quorvix::engine {

// A V4L2 camera: streaming and decoding through FFmpeg's video4linux2 input, formats and controls
// through a second file handle of our own (V4L2 lets any handle query and set controls).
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
    ReadStatus read(std::stop_token stop, AVFrame *frame, QString *error) override;
    QList<FormatChoice> formats() const override { return m_formats; }
    FormatChoice currentFormat() const override;
    QList<ControlInfo> controls() const override;
    bool setControl(quint32 id, const QVariant &value, QString *error) override;

private:
    V4l2Source() = default;
    QString describe(const QString &reason) const;
    QList<FormatChoice> enumerateFormats() const;
    FormatChoice deviceFormat() const;

    DriverInfo m_driver;
    DriverCapabilities m_capabilities;
    int m_controlFd = -1;
    QList<FormatChoice> m_formats; // fixed after open()

    mutable std::mutex m_mutex; // guards m_current
    FormatChoice m_current;

    // Streaming state: start()/stop() on the owner, read() on the capture thread, never both.
    AVFormatContext *m_input = nullptr;
    AVPacket *m_packet = nullptr;
    PacketDecoder m_decoder;
    std::chrono::steady_clock::time_point m_lastFrameAt;
    std::chrono::nanoseconds m_periodNs{};
    int m_badFrames = 0;
};

} // namespace quorvix::engine
