// SPDX-License-Identifier: LGPL-2.1-or-later
#include "pwsourceprivate.h"

#include "engine/source/formatrange.h"

namespace quorvix::engine {

// Turns one PipeWire camera node into frames for the capture thread. open() connects, finds the
// node and reads its formats, start() builds a stream for the current format and waits until it
// runs, and callbacks on the loop's thread copy buffers into a queue that read() empties. The
// client's loop lock covers the PipeWire objects, while the mutex covers the queue, the missed
// count, the loss reason and the current format. Where both are held the loop lock is taken first,
// so code holding the mutex must not ask for it. A format set with setFormat() is used by the next
// start().
PipeWireSource::PipeWireSource() : d(std::make_unique<Private>()) {}

PipeWireSource::~PipeWireSource()
{
    if (d->client.loop()) {
        // The loop runs until the client goes, last: nothing of ours may be told of a node then.
        pw::Client::Lock lock(d->client);
        // The callback refers to Private, so it is emptied under the loop's lock before any of
        // Private is torn down.
        d->client.onNodeRemoved({});
    }
    stop();
    if (d->nodeProxy) {
        pw::Client::Lock lock(d->client);
        // The hook lives inside Private and is linked into the proxy's listener list, so it is
        // unlinked before the proxy is destroyed.
        spa_hook_remove(&d->nodeListener);
        pw_proxy_destroy(d->nodeProxy);
        d->nodeProxy = nullptr;
    }
    // Frames already handed out may still hold buffers from the pool; FFmpeg frees the pool itself
    // once the last of them is released.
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
    // Declared after source, so an early return releases the lock before the source's destructor
    // runs and takes it again.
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
    // The listener has to be in place before listParams(), because the answers arrive through
    // onParam and are collected in d.params.
    pw_proxy_add_object_listener(d.nodeProxy, &d.nodeListener, &Private::kNodeEvents, &d);
    if (!d.listParams(SPA_PARAM_EnumFormat)) {
        setError(error, QStringLiteral("%1: its formats could not be read").arg(driver.name));
        return nullptr;
    }
    for (const QByteArray &pod : d.params[SPA_PARAM_EnumFormat])
        pw::mergeFormats(d.formats, pw::formatsOf(reinterpret_cast<const spa_pod *>(pod.constData())));
    // Passing this check also means that at least one pod came back, which the front() below
    // depends on.
    if (d.formats.isEmpty()) {
        setError(error, QStringLiteral("%1: offers no format this program can read").arg(driver.name));
        return nullptr;
    }
    // What the camera offers first, at its own default size and rate (a range's minimum is
    // rarely what anyone wants: 1x1 at 0 fps).
    const FormatChoice preferred = pw::defaultFormat(reinterpret_cast<const spa_pod *>(d.params[SPA_PARAM_EnumFormat].front().constData()));
    // With no usable default in the first pod, the first of the merged formats is taken, so
    // current is valid from here on.
    d.current = preferred.isValid() ? preferred : d.formats.first();
    return source;
}

DriverInfo PipeWireSource::driver() const
{
    return d->driver;
}

// The values are positional: their meaning rests on the order of the fields in DriverCapabilities.
DriverCapabilities PipeWireSource::capabilities() const
{
    return {true, true, true, false};
}

bool PipeWireSource::start(QString *error)
{
    // Any earlier stream goes first, so no callback can touch the state reset below.
    stop();
    FormatChoice wanted;
    {
        // The mutex is held for this block only and released before the loop's lock is taken
        // further down, which keeps the lock order.
        std::lock_guard lock(d->mutex);
        wanted = d->current;
        d->lost.clear();
        d->queue.clear();
        d->missed = 0;
    }
    // With -1 here the first frame has no predecessor, so a stream that begins at sequence 500
    // reports no lost frames.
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
    // The target is the node's name, matching how open() found it; the property set keeps its own
    // copy of the string.
    pw_properties_set(props, PW_KEY_TARGET_OBJECT, d->driver.devicePath.toUtf8().constData());
    // The stream takes ownership of props even when it cannot be made, so no path here frees them.
    d->stream = pw_stream_new(d->client.core(), "Quorvix capture", props);
    if (!d->stream) {
        setError(error, QStringLiteral("%1: cannot make a stream").arg(d->driver.name));
        return false;
    }
    // Added before connecting, so that the first state changes are not missed.
    pw_stream_add_listener(d->stream, &d->streamListener, &Private::kStreamEvents, d.get());
    const spa_pod *params[1] = {format};
    // MAP_BUFFERS gives copyOut() a data pointer to read from. The real-time process flag is left
    // out, so process() runs on the loop's thread, where it may lock and allocate.
    const int rc = pw_stream_connect(d->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                                     pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    if (rc < 0) {
        setError(error, QStringLiteral("%1: cannot connect a stream: %2").arg(d->driver.name, QString::fromUtf8(spa_strerror(rc))));
        d->destroyStream();
        return false;
    }
    // A stream the session manager will not link (its camera gone) falls back to unconnected.
    const bool streaming = d->client.waitUntil([&] {
        // A new stream is itself unconnected, so that state ends the wait only once everConnecting
        // shows that it had got further.
        return d->streamState == PW_STREAM_STATE_STREAMING || d->streamState == PW_STREAM_STATE_ERROR || !d->lost.isEmpty()
               || (d->everConnecting && d->streamState == PW_STREAM_STATE_UNCONNECTED);
    }, kStreamStartMs);
    // The wait also ends on an error or a loss, so the state is checked again.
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
        // Reasons stored by markLost() already begin with the camera's name, whereas streamError
        // is bare; the test avoids naming the camera twice.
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
        // Cleared after the stream is gone, since until then process() could still add frames.
        std::lock_guard lock(d->mutex);
        d->queue.clear();
    }
    d->arrived.notify_all();
}

// Only records the choice: a running stream keeps its format until start() builds a new one. The
// same field is overwritten by negotiated() with what the stream settled on.
bool PipeWireSource::setFormat(const FormatChoice &format, QString *error)
{
    QString why;
    const auto accepted = acceptFormat(d->formats, format, &why);
    if (!accepted) {
        setError(error, QStringLiteral("%1: %2").arg(d->driver.name, why));
        return false;
    }
    const FormatChoice &wanted = *accepted;
    std::lock_guard lock(d->mutex);
    d->current = wanted;
    return true;
}

ReadStatus PipeWireSource::read(std::stop_token stop, SourceFrame &frame, QString *error)
{
    frame.jpeg.clear();
    frame.jpegFlagged = false;
    frame.jpegSize = {};
    frame.deviceTimeUs = -1;
    frame.lostBefore = 0;
    frame.missedBefore = 0;
    frame.damagedBefore = 0;
    // Each pass takes one captured frame. Damaged ones are skipped, and the counts add up in frame
    // until a good one is returned; every pass waits afresh for up to 5 seconds.
    for (;;) {
        Captured got;
        qint64 missed = 0;
        {
            std::unique_lock lock(d->mutex);
            const bool ready = d->arrived.wait_for(lock, stop, kStallTimeout, [&] { return !d->queue.empty() || !d->lost.isEmpty(); });
            // Stopping wins even when a frame is ready. Only the token ends the wait this way: the
            // predicate looks at the queue and the loss alone.
            if (stop.stop_requested())
                return ReadStatus::Stopped;
            if (!ready) {
                setError(error, QStringLiteral("%1: no picture for %2 seconds").arg(d->driver.name).arg(kStallTimeout.count()));
                return ReadStatus::Lost;
            }
            // Reached only with a loss recorded. Frames queued before the loss are delivered
            // first.
            if (d->queue.empty()) {
                setError(error, d->lost);
                return ReadStatus::Lost;
            }
            got = std::move(d->queue.front());
            d->queue.pop_front();
            // The queue drops from its front, so everything missed since the last read came before
            // this frame.
            missed = qint64(std::exchange(d->missed, 0));
        }
        frame.missedBefore += missed;
        // Gaps in the node's sequence are frames the camera (or PipeWire) lost before us; those
        // our own queue dropped are in the gap too, and counted as missed instead.
        if (got.seq >= 0 && d->lastSeq >= 0 && got.seq > d->lastSeq + 1)
            frame.lostBefore += std::max<qint64>(got.seq - d->lastSeq - 1 - missed, 0);
        // A frame without a sequence number leaves the last known one in place.
        if (got.seq >= 0)
            d->lastSeq = got.seq;
        // A JPEG is judged by its data, by the session (a driver's error flag is often set on good
        // frames); a raw frame flagged or cut short has nothing to judge.
        const bool damaged = got.jpeg.isEmpty() && (got.corrupted || !got.pixels);
        if (damaged) {
            ++frame.damagedBefore;
            qCDebug(lcSource, "%s: skipped a damaged frame", qPrintable(d->driver.name));
            // A camera that sends nothing whole is lost, not waited on for ever.
            if (++d->damagedInARow > kMaxDamagedInARow) {
                setError(error, QStringLiteral("%1: %2 damaged frames in a row").arg(d->driver.name).arg(d->damagedInARow));
                return ReadStatus::Lost;
            }
            continue;
        }
        d->damagedInARow = 0;
        // Nanoseconds become microseconds, so 1500000 gives 1500; a time of zero or below is
        // reported as -1, unknown.
        frame.deviceTimeUs = got.ptsNs > 0 ? got.ptsNs / 1000 : -1;
        if (!got.jpeg.isEmpty()) {
            frame.jpeg = std::move(got.jpeg);
            frame.jpegFlagged = got.corrupted;
            // The size comes from the negotiated format and is not read from the JPEG data.
            frame.jpegSize = got.size;
            return ReadStatus::Frame;
        }
        AVFrame *picture = frame.picture;
        // Releases the buffer of the picture returned before, which the caller's frame may still
        // hold.
        av_frame_unref(picture);
        // The reference moves to the picture; leaving null behind keeps the destructor of got from
        // releasing it.
        picture->buf[0] = std::exchange(got.pixels, nullptr);
        picture->format = got.pixelFormat;
        picture->width = got.size.width();
        picture->height = got.size.height();
        for (int i = 0; i < got.planes.planes; ++i) {
            // All planes share the one buffer. For tightly packed NV12 at 640x480 the second plane
            // starts 307200 bytes in.
            picture->data[i] = picture->buf[0]->data + got.planes.offsets[i];
            picture->linesize[i] = got.planes.linesizes[i];
        }
        return ReadStatus::Frame;
    }
}

} // namespace quorvix::engine
