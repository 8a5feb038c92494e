// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/movie/movieaudiotrack.h"

#include "engine/averror.h"
#include "engine/output/movie/avisink.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace quorvix::engine {

namespace {

// Encodes interleaved 16-bit samples as PCM and hands the packets to the caller's mux callback.
// add() builds the encoder, its stream and one reusable frame, and must succeed before write() or
// flush(). write() cuts its input into chunks that fit this frame, stamps them from a running
// sample position and drains the encoder after each one. flush() ends the encoder, so more samples
// need a new add().
constexpr int kChunkFrames = 4096;

} // namespace

MovieAudioTrack::~MovieAudioTrack()
{
    release();
}

bool MovieAudioTrack::add(AviSink &sink, int sampleRate, int channels, QString *error)
{
    reset();
    m_channels = channels;
    const AVCodec *pcm = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
    m_codec = pcm ? avcodec_alloc_context3(pcm) : nullptr;
    if (!m_codec) {
        *error = QStringLiteral("no PCM audio encoder");
        return false;
    }
    m_codec->sample_fmt = AV_SAMPLE_FMT_S16;
    m_codec->sample_rate = sampleRate;
    av_channel_layout_default(&m_codec->ch_layout, channels);
    m_codec->time_base = AVRational{1, sampleRate};
    const int ret = avcodec_open2(m_codec, pcm, nullptr);
    if (ret < 0) {
        *error = QStringLiteral("cannot open the audio encoder: %1").arg(avErrorText(ret));
        return false;
    }
    QString sinkError; // the sink's only failure here is memory
    m_stream = sink.addStream(&sinkError);
    if (!m_stream) {
        *error = QStringLiteral("out of memory");
        return false;
    }
    // Copied only after the encoder is opened, since opening fills in values such as the block
    // alignment.
    avcodec_parameters_from_context(m_stream->codecpar, m_codec);
    m_stream->time_base = m_codec->time_base;
    m_frame = av_frame_alloc();
    if (m_frame) {
        m_frame->format = AV_SAMPLE_FMT_S16;
        m_frame->sample_rate = sampleRate;
        av_channel_layout_copy(&m_frame->ch_layout, &m_codec->ch_layout);
        // av_frame_get_buffer() sizes the buffer from this, so it has to hold the largest chunk.
        m_frame->nb_samples = kChunkFrames;
    }
    if (!m_frame || av_frame_get_buffer(m_frame, 0) < 0) {
        *error = QStringLiteral("out of memory");
        return false;
    }
    return true;
}

bool MovieAudioTrack::drain(AVPacket *packet, const Mux &mux, QString *error)
{
    for (;;) {
        const int ret = avcodec_receive_packet(m_codec, packet);
        // EAGAIN means the encoder wants more samples, EOF that it has been flushed; both end the
        // drain normally.
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return true;
        if (ret < 0) {
            *error = QStringLiteral("audio encoding failed: %1").arg(avErrorText(ret));
            return false;
        }
        // The callback gets no packet argument, so it must already refer to the one passed to
        // drain().
        if (!mux(m_stream, m_codec->time_base))
            return false;
    }
}

bool MovieAudioTrack::write(const qint16 *samples, int frames, AVPacket *packet, const Mux &mux, QString *error)
{
    while (frames > 0) {
        // 10000 frames go in as 4096, 4096 and 1808, stamped 0, 4096 and 8192.
        const int chunk = std::min(frames, kChunkFrames);
        // The encoder may still hold a reference to the buffer; this gives the frame its own
        // before the samples are overwritten.
        int ret = av_frame_make_writable(m_frame);
        if (ret < 0) {
            *error = QStringLiteral("out of memory: %1").arg(avErrorText(ret));
            return false;
        }
        m_frame->nb_samples = chunk;
        std::memcpy(m_frame->data[0], samples, size_t(chunk) * size_t(m_channels) * sizeof(qint16));
        m_frame->pts = m_nextPts;
        m_nextPts += chunk;
        ret = avcodec_send_frame(m_codec, m_frame);
        // Back to full size, because a buffer reallocated by av_frame_make_writable() is sized
        // from this count; after a short last chunk it would be too small.
        m_frame->nb_samples = kChunkFrames;
        if (ret < 0) {
            *error = QStringLiteral("audio encoding failed: %1").arg(avErrorText(ret));
            return false;
        }
        if (!drain(packet, mux, error))
            return false;
        // Counted only once the chunk's packets are muxed, unlike m_nextPts, which has already
        // moved on.
        m_framesWritten += chunk;
        samples += qsizetype(chunk) * m_channels;
        frames -= chunk;
    }
    return true;
}

bool MovieAudioTrack::flush(AVPacket *packet, const Mux &mux, QString *error)
{
    // PCM delays nothing, but flushing keeps the encoder's contract.
    avcodec_send_frame(m_codec, nullptr);
    return drain(packet, mux, error);
}

void MovieAudioTrack::reset()
{
    release();
    m_framesWritten = 0;
    m_nextPts = 0;
}

void MovieAudioTrack::release()
{
    av_frame_free(&m_frame);
    avcodec_free_context(&m_codec);
    // The stream belongs to the sink's format context, so it is only forgotten here.
    m_stream = nullptr;
}

} // namespace quorvix::engine
