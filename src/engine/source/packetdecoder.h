#pragma once

#include <QString>

struct AVCodecContext;
struct AVCodecParameters;
struct AVFrame;
struct AVPacket;

namespace quorvix::engine {

// Decodes a camera's compressed or raw packets (MJPEG, YUYV, ...) into AVFrames.
class PacketDecoder
{
public:
    enum class Result { Frame, NeedMore, Error };

    PacketDecoder() = default;
    ~PacketDecoder();
    PacketDecoder(const PacketDecoder &) = delete;
    PacketDecoder &operator=(const PacketDecoder &) = delete;

    bool open(const AVCodecParameters *parameters, QString *error);
    void close();
    bool isOpen() const { return m_context != nullptr; }

    // Feeds one packet; Frame when `frame` now holds a picture.
    Result decode(const AVPacket *packet, AVFrame *frame, QString *error);

private:
    AVCodecContext *m_context = nullptr;
};

} // namespace quorvix::engine
