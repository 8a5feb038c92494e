// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QImage>
#include <QString>

#include <memory>

extern "C" {
struct AVCodecParameters;
struct AVDictionary;
struct AVFrame;
struct AVPacket;
#include <libavutil/rational.h>
}

namespace quorvix::engine {

// Turns a movie's frames into the packets of its video stream, one key-frame packet per frame.
// Frames are read directly when they have the movie's size and are RGB32, ARGB32 or RGB888;
// anything else is scaled or converted first. Packets come from a pool of buffers sized for the
// worst case, so steady writing allocates no frame-sized memory; a packet the muxer still holds
// returns its buffer when the muxer lets go. One thread at a time.
class VideoEncoder
{
public:
    virtual ~VideoEncoder() = default;

    // Describes the stream to the muxer.
    virtual void describeStream(AVCodecParameters *parameters, AVRational frameRate) const = 0;
    // Muxer options the stream needs.
    virtual void addMuxerOptions(AVDictionary **) const {}
    // Sets the packet's data and key flag; its times are the caller's. False with the reason
    // in `error`.
    virtual bool encode(const QImage &frame, AVPacket *packet, QString *error) = 0;
    // The same for a frame in the source's own format (FFmpeg's layout): YUV goes into the file's
    // format in one step where it can, anything else through RGB.
    virtual bool encode(const AVFrame *picture, AVPacket *packet, QString *error) = 0;
};

// Motion JPEG (4:2:0, full range) with libjpeg-turbo; `quality` 0..100. Width and height even.
std::unique_ptr<VideoEncoder> createMjpegEncoder(int width, int height, int quality, QString *error);
// Uncompressed 24-bit BGR with rows bottom-up, as AVI readers expect for RGB.
std::unique_ptr<VideoEncoder> createRawBgrEncoder(int width, int height, QString *error);

} // namespace quorvix::engine
