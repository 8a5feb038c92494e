/*
 * Wraps one libavcodec decoder: open() sets it up from stream parameters, and decode() then passes
 * in a packet and asks for at most one picture. The context pointer is the only state, and its
 * being non-null is what "open" means. Reopening drops the old decoder first, and a failed open()
 * leaves the object closed.
 */
#include "packetdecoder.h"

#include "engine/averror.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

namespace quorvix::engine {

PacketDecoder::~PacketDecoder()
{
    close();
}

void PacketDecoder::close()
{
    // Also sets the pointer to null, so closing twice does nothing the second time.
    avcodec_free_context(&m_context);
}

bool PacketDecoder::open(const AVCodecParameters *parameters, QString *error)
{
    close();
    const AVCodec *codec = avcodec_find_decoder(parameters->codec_id);
    if (!codec) {
        if (error)
            *error = QStringLiteral("no decoder for %1").arg(QString::fromLatin1(avcodec_get_name(parameters->codec_id)));
        return false;
    }
    m_context = avcodec_alloc_context3(codec);
    if (!m_context) {
        if (error)
            *error = QStringLiteral("out of memory");
        return false;
    }
    int result = avcodec_parameters_to_context(m_context, parameters);
    // Live video: one thread avoids frame-threading delay; the capture thread is ours anyway.
    m_context->thread_count = 1;
    // The thread count above must be set before this call, which fixes the threading.
    if (result >= 0)
        result = avcodec_open2(m_context, codec, nullptr);
    if (result < 0) {
        if (error)
            *error = QStringLiteral("cannot start the %1 decoder: %2")
                         .arg(QString::fromLatin1(codec->name), avErrorText(result));
        close();
        return false;
    }
    return true;
}

PacketDecoder::Result PacketDecoder::decode(const AVPacket *packet, AVFrame *frame, QString *error)
{
    if (!m_context) {
        if (error)
            *error = QStringLiteral("decoder not open");
        return Result::Error;
    }
    int result = avcodec_send_packet(m_context, packet);
    if (result < 0 && result != AVERROR(EAGAIN)) {
        if (error)
            *error = QStringLiteral("cannot decode a frame: %1").arg(avErrorText(result));
        return Result::Error;
    }
    result = avcodec_receive_frame(m_context, frame);
    // The decoder took the data but has no picture yet, which is not an error.
    if (result == AVERROR(EAGAIN))
        return Result::NeedMore;
    if (result < 0) {
        if (error)
            *error = QStringLiteral("cannot decode a frame: %1").arg(avErrorText(result));
        return Result::Error;
    }
    return Result::Frame;
}

} // namespace quorvix::engine
