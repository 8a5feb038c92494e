// SPDX-License-Identifier: LGPL-2.1-or-later
// What a PipeWire camera source keeps: shared by its streaming half (pwsource.cpp) and its
// controls half (pwsourcecontrols.cpp).
#pragma once

#include "pwsource.h"

#include "pwclient.h"
#include "pwformats.h"
#include "engine/source/planelayout.h"
#include "pwspa.h"

#include "engine/source/jpegbuffers.h"
#include "engine/source/enginelog.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include <linux/videodev2.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace quorvix::engine {

namespace pw::detail {

using namespace std::chrono_literals;

// No frame for this long while streaming: the camera counts as lost, as a V4L2 one does.
constexpr auto kStallTimeout = 5s;
// Frames copied out but not yet read: beyond this the oldest is dropped (the capture thread fell
// behind), which is what a full V4L2 queue does too.
constexpr size_t kQueuedFrames = 4;
constexpr int kAnswerMs = 3000;
constexpr int kStreamStartMs = 5000;

// One frame as it left PipeWire's buffer.
struct Captured
{
    QByteArray jpeg;
    AVBufferRef *pixels = nullptr; // raw frames: the planes, one after another
    qint64 ptsNs = -1;
    qint64 seq = -1;
    bool corrupted = false;
    // The layout this frame was copied in: a format change mid-stream must not reinterpret
    // frames still queued.
    int pixelFormat = -1;
    QSize size;
    PlaneLayout planes;

    Captured() = default;
    Captured(Captured &&other) noexcept { *this = std::move(other); }
    Captured &operator=(Captured &&other) noexcept
    {
        std::swap(jpeg, other.jpeg);
        std::swap(pixels, other.pixels);
        ptsNs = other.ptsNs;
        seq = other.seq;
        corrupted = other.corrupted;
        pixelFormat = other.pixelFormat;
        size = other.size;
        planes = other.planes;
        return *this;
    }
    ~Captured() { av_buffer_unref(&pixels); }
};

// What the stream settled on, as the frames are laid out.
struct Layout
{
    bool jpeg = false;
    int pixelFormat = -1; // AVPixelFormat
    QSize size;
};

} // namespace pw::detail

using namespace pw::detail;

struct PipeWireSource::Private
{
    pw::Client client;
    DriverInfo driver;
    pw::NodeInfo node;
    pw_proxy *nodeProxy = nullptr;
    spa_hook nodeListener{};
    std::map<quint32, std::vector<QByteArray>> params; // by param id, as the node last listed them
    std::map<quint32, int> paramsAsked;                 // by param id, the request being answered
    QList<FormatChoice> formats;

    pw_stream *stream = nullptr;
    spa_hook streamListener{};
    pw_stream_state streamState = PW_STREAM_STATE_UNCONNECTED;
    QString streamError;
    bool formatKnown = false;
    Layout layout;         // the loop thread's alone; each frame carries its own copy
    AVBufferPool *pool = nullptr;
    qint64 poolBytes = 0;
    JpegBuffers jpegBuffers;

    // Shared between the loop's thread (process) and the capture thread (read).
    std::mutex mutex;
    std::condition_variable_any arrived;
    std::deque<Captured> queue;
    quint64 missed = 0;
    QString lost;
    FormatChoice current;

    // The capture thread's own.
    qint64 lastSeq = -1;
    int damagedInARow = 0;
    bool everConnecting = false; // loop thread: the stream got as far as linking once

    static void onParam(void *data, int seq, uint32_t id, uint32_t, uint32_t, const spa_pod *param)
    {
        auto *d = static_cast<Private *>(data);
        // Answers to a request that timed out may still come; they would mix old values into
        // the list a newer request is filling.
        const auto asked = d->paramsAsked.find(id);
        if (param && asked != d->paramsAsked.end() && asked->second == seq)
            d->params[id].push_back(QByteArray(static_cast<const char *>(static_cast<const void *>(param)),
                                               qsizetype(SPA_POD_SIZE(param))));
    }
    static constexpr pw_node_events kNodeEvents = {
        .version = PW_VERSION_NODE_EVENTS,
        .info = nullptr,
        .param = onParam,
    };

    static void onStateChanged(void *data, pw_stream_state, pw_stream_state state, const char *error)
    {
        auto *d = static_cast<Private *>(data);
        d->streamState = state;
        if (state == PW_STREAM_STATE_CONNECTING || state == PW_STREAM_STATE_PAUSED)
            d->everConnecting = true;
        if (state == PW_STREAM_STATE_ERROR) {
            d->streamError = QString::fromUtf8(error ? error : "stream error");
            d->markLost(QStringLiteral("%1: %2").arg(d->driver.name, d->streamError));
        } else if (state == PW_STREAM_STATE_UNCONNECTED && d->formatKnown) {
            d->markLost(QStringLiteral("%1: the stream was disconnected").arg(d->driver.name));
        }
        d->client.signal();
    }
    static void onParamChanged(void *data, uint32_t id, const spa_pod *param)
    {
        auto *d = static_cast<Private *>(data);
        if (id != SPA_PARAM_Format || !param)
            return;
        d->negotiated(param);
        d->client.signal();
    }
    static void onProcess(void *data) { static_cast<Private *>(data)->process(); }
    static constexpr pw_stream_events kStreamEvents = {
        .version = PW_VERSION_STREAM_EVENTS,
        .destroy = nullptr,
        .state_changed = onStateChanged,
        .control_info = nullptr,
        .io_changed = nullptr,
        .param_changed = onParamChanged,
        .add_buffer = nullptr,
        .remove_buffer = nullptr,
        .process = onProcess,
        .drained = nullptr,
        .command = nullptr,
        .trigger_done = nullptr,
    };

    void markLost(const QString &reason)
    {
        {
            std::lock_guard lock(mutex);
            if (lost.isEmpty())
                lost = reason;
        }
        qCDebug(lcSource, "%s", qPrintable(reason));
        arrived.notify_all();
    }

    // Under the loop's lock: asks the node for a parameter list and waits for the answers.
    bool listParams(quint32 id)
    {
        params[id].clear();
        // The answers carry the sequence number the request went out with, which is what
        // enum_params returns (the protocol puts its own in place of the one given).
        paramsAsked[id] = pw_node_enum_params(reinterpret_cast<pw_node *>(nodeProxy), 0, id, 0, UINT32_MAX, nullptr);
        return client.sync(kAnswerMs);
    }

    void negotiated(const spa_pod *param)
    {
        uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video)
            return;
        Layout now;
        spa_video_info info{};
        // A JPEG format carries the same size and rate as an MJPEG one (SPA reads both alike).
        if ((mediaSubtype == SPA_MEDIA_SUBTYPE_mjpg || mediaSubtype == SPA_MEDIA_SUBTYPE_jpeg)
            && spa_format_video_mjpg_parse(param, &info.info.mjpg) >= 0) {
            now.jpeg = true;
            now.size = QSize(int(info.info.mjpg.size.width), int(info.info.mjpg.size.height));
        } else if (mediaSubtype == SPA_MEDIA_SUBTYPE_raw && spa_format_video_raw_parse(param, &info.info.raw) >= 0) {
            now.pixelFormat = pw::avPixelFormat(info.info.raw.format);
            now.size = QSize(int(info.info.raw.size.width), int(info.info.raw.size.height));
        }
        FormatChoice choice = pw::negotiatedFormat(param);
        if (!choice.isValid() || (!now.jpeg && now.pixelFormat < 0)) {
            markLost(QStringLiteral("%1: the camera settled on a format this program cannot read").arg(driver.name));
            return;
        }
        layout = now;
        formatKnown = true;
        {
            std::lock_guard lock(mutex);
            current = choice;
        }
        // Buffers we can read in place (mapped memory or a shared file), with the header that
        // carries each frame's time and sequence number.
        uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod *update[2];
        update[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
        update[1] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        pw_stream_update_params(stream, update, 2);
    }

    // On the loop's thread, with its lock: one buffer, copied out and given back at once.
    void process()
    {
        pw_buffer *b = pw_stream_dequeue_buffer(stream);
        if (!b)
            return;
        Captured frame;
        if (const auto *h = static_cast<const spa_meta_header *>(
                spa_buffer_find_meta_data(b->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
            frame.ptsNs = h->pts;
            frame.seq = h->seq;
            frame.corrupted = (h->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0;
        }
        copyOut(b->buffer, frame);
        pw_stream_queue_buffer(stream, b);
        if (!frame.jpeg.isEmpty() || frame.pixels || frame.corrupted) {
            {
                std::lock_guard lock(mutex);
                if (!lost.isEmpty())
                    return; // nothing after the loss is passed off as the camera's
                queue.push_back(std::move(frame));
                while (queue.size() > kQueuedFrames) {
                    queue.pop_front();
                    ++missed;
                }
            }
            arrived.notify_one();
        }
    }

    void copyOut(const spa_buffer *buffer, Captured &frame)
    {
        if (buffer->n_datas < 1 || !buffer->datas[0].data || !buffer->datas[0].chunk)
            return;
        const spa_data &first = buffer->datas[0];
        if (first.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)
            frame.corrupted = true;
        frame.size = layout.size;
        if (layout.jpeg) {
            const uint32_t offset = std::min(first.chunk->offset, first.maxsize);
            const uint32_t size = std::min(first.chunk->size, first.maxsize - offset);
            frame.jpeg = size ? jpegBuffers.copy(static_cast<const char *>(first.data) + offset, size) : QByteArray();
            return;
        }
        // Every plane in one block, or one block per plane (libcamera), each as its node lays it.
        const int planeCount = av_pix_fmt_count_planes(AVPixelFormat(layout.pixelFormat));
        const bool blockPerPlane = planeCount > 1 && buffer->n_datas >= uint32_t(planeCount);
        PlaneLayout planes;
        if (blockPerPlane) {
            int strides[4] = {};
            for (int i = 0; i < planeCount; ++i)
                strides[i] = buffer->datas[i].chunk ? buffer->datas[i].chunk->stride : 0;
            planes = blockPerPlaneLayout(layout.pixelFormat, layout.size, strides, planeCount);
        } else {
            const uint32_t offset = std::min(first.chunk->offset, first.maxsize);
            const qint64 size = std::min<qint64>(first.chunk->size, first.maxsize - offset);
            planes = singleBlockLayout(layout.pixelFormat, layout.size, first.chunk->stride, size);
        }
        if (!planes.isValid()) {
            frame.corrupted = true; // short, or laid out in no way we know: never guessed at
            return;
        }
        if (!pool || poolBytes != planes.frameBytes) {
            av_buffer_pool_uninit(&pool);
            poolBytes = planes.frameBytes;
            pool = av_buffer_pool_init(size_t(poolBytes) + 64, nullptr);
        }
        AVBufferRef *pixels = pool ? av_buffer_pool_get(pool) : nullptr;
        if (!pixels)
            return;
        const int blocks = blockPerPlane ? planeCount : 1;
        for (int i = 0; i < blocks; ++i) {
            const spa_data &data = buffer->datas[i];
            const qint64 want = blockPerPlane ? qint64(planes.linesizes[i]) * planes.rows[i] : planes.frameBytes;
            const uint32_t offset = data.chunk ? std::min(data.chunk->offset, data.maxsize) : 0;
            const qint64 have = data.data && data.chunk ? std::min<qint64>(data.chunk->size, data.maxsize - offset) : 0;
            if (have < want) {
                frame.corrupted = true; // a frame cut off is damaged, never passed on
                av_buffer_unref(&pixels);
                return;
            }
            std::memcpy(pixels->data + (blockPerPlane ? planes.offsets[i] : 0),
                        static_cast<const uint8_t *>(data.data) + offset, size_t(want));
        }
        frame.pixels = pixels;
        frame.pixelFormat = layout.pixelFormat;
        frame.planes = planes;
    }

    // Under the loop's lock.
    void destroyStream()
    {
        if (!stream)
            return;
        // libpipewire (0.3.65) hands each frame from its data thread to this loop as a queued
        // call that holds the stream; one still queued when the stream is destroyed runs on freed
        // memory (a crash in the loop's thread, seen when a format change restarts the stream).
        // Disconnected, the stream is given no new frames; a round trip then lets the loop run
        // the calls already queued while the stream is still there. Not a loss: no format known.
        formatKnown = false;
        pw_stream_disconnect(stream);
        client.sync(kAnswerMs);
        spa_hook_remove(&streamListener);
        pw_stream_destroy(stream);
        stream = nullptr;
        streamState = PW_STREAM_STATE_UNCONNECTED;
        formatKnown = false;
    }
};

} // namespace quorvix::engine
