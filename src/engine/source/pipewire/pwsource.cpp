#include "pwsource.h"

#include "pwclient.h"
#include "pwformats.h"
#include "pwspa.h"

#include "engine/source/enginelog.h"
#include "engine/source/jpegdecoder.h"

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

namespace {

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
    int linesizes[4] = {};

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
        std::copy(std::begin(other.linesizes), std::end(other.linesizes), linesizes);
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
    int stride = 0;        // bytes per line of the first plane, as PipeWire gives it
    qint64 frameBytes = 0; // all planes at that stride
    int linesizes[4] = {}; // every plane's, at that stride
};

} // namespace

struct PipeWireSource::Private
{
    pw::Client client;
    DriverInfo driver;
    pw::NodeInfo node;
    pw_proxy *nodeProxy = nullptr;
    spa_hook nodeListener{};
    std::map<quint32, std::vector<QByteArray>> params; // by param id, as the node last listed them
    QList<FormatChoice> formats;

    pw_stream *stream = nullptr;
    spa_hook streamListener{};
    pw_stream_state streamState = PW_STREAM_STATE_UNCONNECTED;
    QString streamError;
    bool formatKnown = false;
    Layout layout;         // the loop thread's alone; each frame carries its own copy
    AVBufferPool *pool = nullptr;
    qint64 poolBytes = 0;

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
    JpegDecoder jpegCheck;
    bool everConnecting = false; // loop thread: the stream got as far as linking once

    static void onParam(void *data, int, uint32_t id, uint32_t, uint32_t, const spa_pod *param)
    {
        auto *d = static_cast<Private *>(data);
        if (param)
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
        pw_node_enum_params(reinterpret_cast<pw_node *>(nodeProxy), 0, id, 0, UINT32_MAX, nullptr);
        return client.sync(kAnswerMs);
    }

    void negotiated(const spa_pod *param)
    {
        uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video)
            return;
        Layout now;
        spa_video_info info{};
        if (mediaSubtype == SPA_MEDIA_SUBTYPE_mjpg && spa_format_video_mjpg_parse(param, &info.info.mjpg) >= 0) {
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
            frame.jpeg = QByteArray(static_cast<const char *>(first.data) + offset, qsizetype(size));
            return;
        }
        const int stride = first.chunk->stride > 0 ? first.chunk->stride
                                                    : av_image_get_linesize(AVPixelFormat(layout.pixelFormat), layout.size.width(), 0);
        if (stride != layout.stride || !pool) {
            // The planes one after another at the stream's stride, as a V4L2 buffer holds them.
            int lines[4] = {};
            av_image_fill_linesizes(lines, AVPixelFormat(layout.pixelFormat), layout.size.width());
            const int natural = lines[0] > 0 ? lines[0] : 1;
            for (int &line : lines)
                line = line ? int(qint64(line) * stride / natural) : 0;
            size_t planeSizes[4] = {};
            ptrdiff_t linesizes[4] = {lines[0], lines[1], lines[2], lines[3]};
            if (av_image_fill_plane_sizes(planeSizes, AVPixelFormat(layout.pixelFormat), layout.size.height(), linesizes) < 0)
                return;
            layout.stride = stride;
            std::copy(std::begin(lines), std::end(lines), layout.linesizes);
            layout.frameBytes = qint64(planeSizes[0] + planeSizes[1] + planeSizes[2] + planeSizes[3]);
            av_buffer_pool_uninit(&pool);
            pool = av_buffer_pool_init(size_t(layout.frameBytes) + 64, nullptr);
        }
        AVBufferRef *pixels = pool ? av_buffer_pool_get(pool) : nullptr;
        if (!pixels)
            return;
        // Planes in one block or one block each: copied in order until the frame is full.
        qint64 filled = 0;
        for (uint32_t i = 0; i < buffer->n_datas && filled < layout.frameBytes; ++i) {
            const spa_data &data = buffer->datas[i];
            if (!data.data || !data.chunk)
                break;
            const uint32_t offset = std::min(data.chunk->offset, data.maxsize);
            const qint64 size = std::min<qint64>({qint64(data.chunk->size), qint64(data.maxsize - offset), layout.frameBytes - filled});
            std::memcpy(pixels->data + filled, static_cast<const uint8_t *>(data.data) + offset, size_t(size));
            filled += size;
        }
        if (filled < layout.frameBytes) {
            frame.corrupted = true; // short: a frame cut off is damaged, never passed on
            av_buffer_unref(&pixels);
            return;
        }
        frame.pixels = pixels;
        frame.pixelFormat = layout.pixelFormat;
        std::copy(std::begin(layout.linesizes), std::end(layout.linesizes), frame.linesizes);
    }

    void destroyStream()
    {
        if (!stream)
            return;
        spa_hook_remove(&streamListener);
        pw_stream_destroy(stream);
        stream = nullptr;
        streamState = PW_STREAM_STATE_UNCONNECTED;
        formatKnown = false;
    }
};

PipeWireSource::PipeWireSource() : d(std::make_unique<Private>()) {}

PipeWireSource::~PipeWireSource()
{
    if (d->client.loop()) {
        // The loop runs until the client goes, last: nothing of ours may be told of a node then.
        pw::Client::Lock lock(d->client);
        d->client.onNodeRemoved({});
    }
    stop();
    if (d->nodeProxy) {
        pw::Client::Lock lock(d->client);
        spa_hook_remove(&d->nodeListener);
        pw_proxy_destroy(d->nodeProxy);
        d->nodeProxy = nullptr;
    }
    av_buffer_pool_uninit(&d->pool);
}

std::unique_ptr<PipeWireSource> PipeWireSource::open(const DriverInfo &driver, QString *error)
{
    std::unique_ptr<PipeWireSource> source(new PipeWireSource);
    Private &d = *source->d;
    d.driver = driver;
    const QString name = driver.devicePath;
    QString reason;
    if (!d.client.connect(&reason)) {
        setError(error, QStringLiteral("%1: %2").arg(driver.name, reason));
        return nullptr;
    }
    pw::Client::Lock lock(d.client);
    d.node = d.client.nodeNamed(name);
    if (!d.node.isValid() || !pw::isCamera(d.node)) {
        setError(error, QStringLiteral("%1: PipeWire has no camera node \"%2\" (any more)").arg(driver.name, name));
        return nullptr;
    }
    const quint32 nodeId = d.node.id;
    d.client.onNodeRemoved([&d, nodeId](quint32 id) {
        if (id == nodeId)
            d.markLost(QStringLiteral("%1: the camera left PipeWire").arg(d.driver.name));
    });
    d.nodeProxy = static_cast<pw_proxy *>(pw_registry_bind(d.client.registry(), nodeId, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (!d.nodeProxy) {
        setError(error, QStringLiteral("%1: cannot bind its node").arg(driver.name));
        return nullptr;
    }
    pw_proxy_add_object_listener(d.nodeProxy, &d.nodeListener, &Private::kNodeEvents, &d);
    if (!d.listParams(SPA_PARAM_EnumFormat)) {
        setError(error, QStringLiteral("%1: its formats could not be read").arg(driver.name));
        return nullptr;
    }
    for (const QByteArray &pod : d.params[SPA_PARAM_EnumFormat])
        pw::mergeFormats(d.formats, pw::formatsOf(reinterpret_cast<const spa_pod *>(pod.constData())));
    if (d.formats.isEmpty()) {
        setError(error, QStringLiteral("%1: offers no format this program can read").arg(driver.name));
        return nullptr;
    }
    // What the camera offers first, at its own default size and rate (a range's minimum is
    // rarely what anyone wants: 1x1 at 0 fps).
    const FormatChoice preferred = pw::defaultFormat(reinterpret_cast<const spa_pod *>(d.params[SPA_PARAM_EnumFormat].front().constData()));
    d.current = preferred.isValid() ? preferred : d.formats.first();
    return source;
}

DriverInfo PipeWireSource::driver() const
{
    return d->driver;
}

DriverCapabilities PipeWireSource::capabilities() const
{
    return {true, true, true, false};
}

bool PipeWireSource::start(QString *error)
{
    stop();
    FormatChoice wanted;
    {
        std::lock_guard lock(d->mutex);
        wanted = d->current;
        d->lost.clear();
        d->queue.clear();
        d->missed = 0;
    }
    d->lastSeq = -1;
    d->damagedInARow = 0;
    d->everConnecting = false;
    QByteArray formatBuffer;
    const spa_pod *format = pw::formatPod(wanted, formatBuffer);
    if (!format) {
        setError(error, QStringLiteral("%1: cannot ask for %2").arg(d->driver.name, wanted.pixelFormat));
        return false;
    }
    pw::Client::Lock lock(d->client);
    pw_properties *props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_NODE_NAME, "quorvix-capture",
                                             // Never moved to another camera when this one goes.
                                             PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    pw_properties_set(props, PW_KEY_TARGET_OBJECT, d->driver.devicePath.toUtf8().constData());
    d->stream = pw_stream_new(d->client.core(), "Quorvix capture", props);
    if (!d->stream) {
        setError(error, QStringLiteral("%1: cannot make a stream").arg(d->driver.name));
        return false;
    }
    pw_stream_add_listener(d->stream, &d->streamListener, &Private::kStreamEvents, d.get());
    const spa_pod *params[1] = {format};
    const int rc = pw_stream_connect(d->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                                     pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    if (rc < 0) {
        setError(error, QStringLiteral("%1: cannot connect a stream: %2").arg(d->driver.name, QString::fromUtf8(spa_strerror(rc))));
        d->destroyStream();
        return false;
    }
    // A stream the session manager will not link (its camera gone) falls back to unconnected.
    const bool streaming = d->client.waitUntil([&] {
        return d->streamState == PW_STREAM_STATE_STREAMING || d->streamState == PW_STREAM_STATE_ERROR || !d->lost.isEmpty()
               || (d->everConnecting && d->streamState == PW_STREAM_STATE_UNCONNECTED);
    }, kStreamStartMs);
    if (!streaming || d->streamState != PW_STREAM_STATE_STREAMING) {
        QString why = d->streamError;
        if (why.isEmpty()) {
            std::lock_guard guard(d->mutex);
            why = d->lost;
        }
        if (why.isEmpty() && d->streamState == PW_STREAM_STATE_UNCONNECTED)
            why = QStringLiteral("PipeWire did not link the stream to the camera");
        if (why.isEmpty())
            why = d->formatKnown ? QStringLiteral("the stream did not start") : QStringLiteral("the camera did not agree to %1 %2x%3")
                                                                                     .arg(wanted.pixelFormat).arg(wanted.size.width()).arg(wanted.size.height());
        setError(error, why.startsWith(d->driver.name) ? why : QStringLiteral("%1: %2").arg(d->driver.name, why));
        d->destroyStream();
        return false;
    }
    qCInfo(lcSource, "%s: streaming %s %dx%d through PipeWire", qPrintable(d->driver.name),
           qPrintable(d->current.pixelFormat), d->layout.size.width(), d->layout.size.height());
    return true;
}

void PipeWireSource::stop()
{
    if (d->client.loop()) {
        pw::Client::Lock lock(d->client);
        d->destroyStream();
    }
    {
        std::lock_guard lock(d->mutex);
        d->queue.clear();
    }
    d->arrived.notify_all();
}

bool PipeWireSource::setFormat(const FormatChoice &format, QString *error)
{
    const auto offered = std::find_if(d->formats.begin(), d->formats.end(), [&](const FormatChoice &f) {
        return f.size == format.size && (format.fourcc ? f.fourcc == format.fourcc : f.pixelFormat == format.pixelFormat);
    });
    if (offered == d->formats.end()) {
        setError(error, QStringLiteral("%1: no %2 %3x%4 format").arg(d->driver.name, format.pixelFormat)
                            .arg(format.size.width()).arg(format.size.height()));
        return false;
    }
    FormatChoice wanted = *offered;
    if (format.frameRate > 0) {
        if (std::none_of(offered->frameRates.begin(), offered->frameRates.end(),
                         [&](double r) { return sameFrameRate(r, format.frameRate); })) {
            setError(error, QStringLiteral("%1: %2 fps is not offered at this size").arg(d->driver.name).arg(format.frameRate));
            return false;
        }
        wanted.frameRate = format.frameRate;
    }
    std::lock_guard lock(d->mutex);
    d->current = wanted;
    return true;
}

ReadStatus PipeWireSource::read(std::stop_token stop, SourceFrame &frame, QString *error)
{
    frame.jpeg.clear();
    frame.deviceTimeUs = -1;
    frame.lostBefore = 0;
    frame.missedBefore = 0;
    frame.damagedBefore = 0;
    for (;;) {
        Captured got;
        qint64 missed = 0;
        {
            std::unique_lock lock(d->mutex);
            const bool ready = d->arrived.wait_for(lock, stop, kStallTimeout, [&] { return !d->queue.empty() || !d->lost.isEmpty(); });
            if (stop.stop_requested())
                return ReadStatus::Stopped;
            if (!ready) {
                setError(error, QStringLiteral("%1: no picture for %2 seconds").arg(d->driver.name).arg(kStallTimeout.count()));
                return ReadStatus::Lost;
            }
            if (d->queue.empty()) {
                setError(error, d->lost);
                return ReadStatus::Lost;
            }
            got = std::move(d->queue.front());
            d->queue.pop_front();
            missed = qint64(std::exchange(d->missed, 0));
        }
        frame.missedBefore += missed;
        // Gaps in the node's sequence are frames the camera (or PipeWire) lost before us; those
        // our own queue dropped are in the gap too, and counted as missed instead.
        if (got.seq >= 0 && d->lastSeq >= 0 && got.seq > d->lastSeq + 1)
            frame.lostBefore += std::max<qint64>(got.seq - d->lastSeq - 1 - missed, 0);
        if (got.seq >= 0)
            d->lastSeq = got.seq;
        // A JPEG is judged by its data (a driver's error flag is often set on good frames); a raw
        // frame flagged or cut short has nothing to judge.
        QString why;
        const bool damaged = got.jpeg.isEmpty() ? got.corrupted || !got.pixels
                                                : !checkCameraJpeg(d->jpegCheck, got.jpeg, got.size, &why);
        if (damaged) {
            ++frame.damagedBefore;
            qCDebug(lcSource, "%s: skipped a damaged frame%s%s", qPrintable(d->driver.name), why.isEmpty() ? "" : ": ",
                    qPrintable(why));
            // A camera that sends nothing whole is lost, not waited on for ever.
            if (++d->damagedInARow > kMaxDamagedInARow) {
                setError(error, QStringLiteral("%1: %2 damaged frames in a row").arg(d->driver.name).arg(d->damagedInARow));
                return ReadStatus::Lost;
            }
            continue;
        }
        d->damagedInARow = 0;
        frame.deviceTimeUs = got.ptsNs > 0 ? got.ptsNs / 1000 : -1;
        if (!got.jpeg.isEmpty()) {
            frame.jpeg = std::move(got.jpeg);
            return ReadStatus::Frame;
        }
        AVFrame *picture = frame.picture;
        av_frame_unref(picture);
        picture->buf[0] = std::exchange(got.pixels, nullptr);
        picture->format = got.pixelFormat;
        picture->width = got.size.width();
        picture->height = got.size.height();
        std::copy(std::begin(got.linesizes), std::end(got.linesizes), picture->linesize);
        av_image_fill_pointers(picture->data, AVPixelFormat(got.pixelFormat), picture->height, picture->buf[0]->data,
                               got.linesizes);
        return ReadStatus::Frame;
    }
}

QList<FormatChoice> PipeWireSource::formats() const
{
    return d->formats;
}

FormatChoice PipeWireSource::currentFormat() const
{
    std::lock_guard lock(d->mutex);
    return d->current;
}

QList<ControlInfo> PipeWireSource::controls() const
{
    pw::Client::Lock lock(d->client);
    if (!d->listParams(SPA_PARAM_PropInfo) || !d->listParams(SPA_PARAM_Props))
        return {};
    const auto &props = d->params[SPA_PARAM_Props];
    const spa_pod *values = props.empty() ? nullptr : reinterpret_cast<const spa_pod *>(props.front().constData());
    QList<ControlInfo> list;
    for (const QByteArray &pod : d->params[SPA_PARAM_PropInfo]) {
        ControlInfo control;
        if (pw::controlOf(reinterpret_cast<const spa_pod *>(pod.constData()), values, &control))
            list.append(control);
    }
    return list;
}

bool PipeWireSource::setControl(quint32 id, const QVariant &value, QString *error)
{
    bool ok = false;
    const qint64 number = value.toLongLong(&ok);
    if (!ok) {
        setError(error, QStringLiteral("%1: control %2 takes a number, not \"%3\"").arg(d->driver.name).arg(id).arg(value.toString()));
        return false;
    }
    pw::Client::Lock lock(d->client);
    if (!d->listParams(SPA_PARAM_PropInfo)) {
        setError(error, QStringLiteral("%1: its controls could not be read").arg(d->driver.name));
        return false;
    }
    quint32 type = 0;
    bool found = false;
    for (const QByteArray &pod : d->params[SPA_PARAM_PropInfo]) {
        ControlInfo control;
        quint32 spaType = 0;
        if (pw::controlOf(reinterpret_cast<const spa_pod *>(pod.constData()), nullptr, &control, &spaType) && control.id == id) {
            if (control.type == ControlType::Integer && (number < control.minimum || number > control.maximum)) {
                setError(error, QStringLiteral("%1: %2 is out of range for %3").arg(d->driver.name).arg(number).arg(control.name));
                return false;
            }
            if (control.type == ControlType::Menu
                && std::none_of(control.menu.begin(), control.menu.end(), [&](const ControlMenuEntry &e) { return e.value == number; })) {
                setError(error, QStringLiteral("%1: %3 has no choice %2").arg(d->driver.name).arg(number).arg(control.name));
                return false;
            }
            type = spaType;
            found = true;
        }
    }
    if (!found) {
        setError(error, QStringLiteral("%1: has no control %2").arg(d->driver.name).arg(id));
        return false;
    }
    QByteArray buffer;
    const spa_pod *props = pw::propsPod(id, type, number, buffer);
    pw_node_set_param(reinterpret_cast<pw_node *>(d->nodeProxy), SPA_PARAM_Props, 0, props);
    if (!d->client.sync(kAnswerMs)) {
        setError(error, QStringLiteral("%1: the camera did not answer").arg(d->driver.name));
        return false;
    }
    return true;
}

} // namespace quorvix::engine
