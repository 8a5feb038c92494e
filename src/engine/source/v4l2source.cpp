// SPDX-License-Identifier: LGPL-2.1-or-later
#include "v4l2source.h"

#include "enginelog.h"
#include "formatrange.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

namespace quorvix::engine {

using v4l2::errnoText;

namespace {

using namespace std::chrono_literals;

// A camera that delivers nothing for this long is treated as gone (cable, firmware hang).
constexpr auto kStallTimeout = 5s;
// Buffers asked of the driver: enough to ride out a slow conversion without the driver dropping.
constexpr quint32 kBufferCount = 4;

qint64 steadyNowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::unique_ptr<V4l2Source> V4l2Source::open(const DriverInfo &driver, QString *error)
{
    std::unique_ptr<V4l2Source> source(new V4l2Source);
    if (!source->m_device.open(driver, error))
        return nullptr;
    source->m_current = source->m_device.deviceFormat();
    // Overlay here is the control painting the camera's frames at their own size, which works for
    // every camera alike; the driver's V4L2_CAP_VIDEO_OVERLAY (a framebuffer overlay) is never used,
    // so whether the driver has one says nothing about it.
    source->m_capabilities = {true, !source->controls().isEmpty(), true, false};
    return source;
}

V4l2Source::~V4l2Source()
{
    stop();
}

FormatChoice V4l2Source::currentFormat() const
{
    std::lock_guard lock(m_mutex);
    return m_current;
}

bool V4l2Source::setFormat(const FormatChoice &format, QString *error)
{
    QList<FormatChoice> candidates = m_device.formats();
    if (const FormatChoice *entry = entryFor(candidates, format); entry && entry->size != format.size) {
        // A size inside a range: its rates are the device's answer for that size, not those of
        // the listed size the range came with.
        FormatChoice atSize = m_device.ratesAt(entry->fourcc, format.size);
        atSize.sizeRange = entry->sizeRange;
        candidates = {atSize};
    }
    QString why;
    const auto wanted = acceptFormat(candidates, format, &why);
    if (!wanted) {
        setError(error, describe(why));
        return false;
    }
    std::lock_guard lock(m_mutex);
    m_current = *wanted;
    return true;
}

bool V4l2Source::setControl(quint32 id, const QVariant &value, QString *error)
{
    return m_device.setControl(id, value, error);
}

bool V4l2Source::start(QString *error)
{
    stop();
    if (!openStream(error)) {
        stop();
        return false;
    }
    beginStream();
    const FormatChoice now = currentFormat();
    qCInfo(lcSource, "%s: streaming %s %dx%d at %g fps (%d buffers%s)", qPrintable(driver().devicePath),
           qPrintable(now.pixelFormat), now.size.width(), now.size.height(), now.frameRate, m_queue.size(),
           v4l2::isMultiPlanar(m_device.bufferType()) ? ", multi-planar" : "");
    return true;
}

bool V4l2Source::openStream(QString *error)
{
    // A handle of its own for streaming: closing it is what really ends a stream on every driver.
    m_streamFd = ::open(QFile::encodeName(driver().devicePath).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_streamFd < 0 || m_wakeFd < 0) {
        setError(error, describe(QStringLiteral("cannot start streaming: %1").arg(errnoText(errno))));
        return false;
    }
    FormatChoice now;
    if (!m_device.configure(m_streamFd, currentFormat(), m_layout, now, error))
        return false;
    {
        std::lock_guard lock(m_mutex);
        m_current = now;
    }
    // No frame of this stream can carry a time stamp from before it was started.
    m_clock = FrameClock(steadyNowUs());
    QString why;
    if (!m_queue.start(m_streamFd, m_device.bufferType(), kBufferCount, &why)) {
        setError(error, describe(why));
        return false;
    }
    return true;
}

void V4l2Source::beginStream()
{
    m_losses = {};
    if (!m_layout.compressed)
        m_pool = av_buffer_pool_init(size_t(m_layout.frameBytes) + 64, nullptr);
    const double rate = currentFormat().frameRate;
    m_periodUs = rate > 0 ? qint64(1e6 / rate) : 0;
}

void V4l2Source::stop()
{
    m_queue.release();
    if (m_streamFd >= 0) {
        ::close(m_streamFd);
        m_streamFd = -1;
    }
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
        m_wakeFd = -1;
    }
    av_buffer_pool_uninit(&m_pool);
}

ReadStatus V4l2Source::fail(int code, const QString &what, QString *error)
{
    setError(error, describe(code == ENODEV || code == ENXIO || code == EIO ? errnoText(ENODEV)
                                                                          : QStringLiteral("%1: %2").arg(what, errnoText(code))));
    return ReadStatus::Lost;
}

ReadStatus V4l2Source::read(std::stop_token stop, SourceFrame &frame, QString *error)
{
    frame.jpeg.clear();
    frame.jpegFlagged = false;
    frame.jpegSize = {};
    frame.deviceTimeUs = -1;
    frame.lostBefore = 0;
    frame.missedBefore = 0;
    frame.damagedBefore = 0;
    if (!m_queue.isStreaming()) {
        setError(error, describe(QStringLiteral("not streaming")));
        return ReadStatus::Lost;
    }
    // A stop request wakes the poll below at once instead of after its timeout.
    const int wakeFd = m_wakeFd;
    std::stop_callback wake(stop, [wakeFd] {
        const eventfd_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
    });
    auto waitedSince = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        const Wait wait = waitForBuffer(waitedSince, error);
        if (wait == Wait::Stop)
            break;
        if (wait == Wait::Failed)
            return ReadStatus::Lost;
        if (wait == Wait::Idle)
            continue;
        V4l2BufferQueue::Filled filled;
        int code = 0;
        QString why;
        switch (m_queue.take(filled, &code, &why)) {
        case V4l2BufferQueue::Take::Empty:
            // POLLERR with nothing to dequeue: the driver has given up on the stream.
            if (wait == Wait::Hangup)
                return fail(ENODEV, QStringLiteral("cannot take a frame"), error);
            continue;
        case V4l2BufferQueue::Take::Failed:
            if (code)
                return fail(code, QStringLiteral("cannot take a frame"), error);
            setError(error, describe(why));
            return ReadStatus::Lost;
        case V4l2BufferQueue::Take::Buffer:
            break;
        }
        switch (takeFrame(filled, frame, error)) {
        case Take::Frame: return ReadStatus::Frame;
        case Take::Lost: return ReadStatus::Lost;
        case Take::Skipped: waitedSince = std::chrono::steady_clock::now(); break;
        }
    }
    return ReadStatus::Stopped;
}

V4l2Source::Wait V4l2Source::waitForBuffer(std::chrono::steady_clock::time_point waitedSince, QString *error)
{
    const auto waited = std::chrono::steady_clock::now() - waitedSince;
    const int timeoutMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(kStallTimeout - waited).count());
    if (timeoutMs <= 0) {
        setError(error, describe(QStringLiteral("no picture for %1 seconds")
                                     .arg(std::chrono::duration_cast<std::chrono::seconds>(kStallTimeout).count())));
        return Wait::Failed;
    }
    pollfd fds[2] = {{m_streamFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0) {
        if (errno == EINTR)
            return Wait::Idle;
        fail(errno, QStringLiteral("waiting for a frame failed"), error);
        return Wait::Failed;
    }
    if (fds[1].revents)
        return Wait::Stop;
    if (ready == 0)
        return Wait::Idle; // the stall check above decides
    return fds[0].revents & (POLLERR | POLLHUP | POLLNVAL) ? Wait::Hangup : Wait::Ready;
}

qint64 V4l2Source::frameTime(const V4l2BufferQueue::Filled &filled, qint64 arrivalUs)
{
    const bool monotonic = (filled.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC
                           && filled.timestampUs > 0;
    const FrameClock::Choice before = m_clock.choice();
    const qint64 time = m_clock.stamp(monotonic ? filled.timestampUs : -1, arrivalUs);
    if (m_clock.choice() != before) {
        if (m_clock.choice() == FrameClock::Choice::Driver)
            qCDebug(lcSource, "%s: frames carry the driver's time stamps", qPrintable(driver().devicePath));
        else
            qCDebug(lcSource, "%s: frames are stamped when they are taken from frame %u on: %s",
                    qPrintable(driver().devicePath), filled.sequence, qPrintable(m_clock.reason()));
    }
    return time;
}

V4l2Source::Take V4l2Source::takeFrame(const V4l2BufferQueue::Filled &filled, SourceFrame &frame, QString *error)
{
    const qint64 arrivalUs = steadyNowUs();
    const qint64 timeUs = frameTime(filled, arrivalUs);
    // How late the frame is taken tells whether a gap after it is the driver's or ours; known
    // only while the driver's time stamps are trusted.
    const qint64 lateUs = m_clock.choice() == FrameClock::Choice::Driver ? arrivalUs - timeUs : -1;
    BufferReport report{filled.sequence, filled.flags, m_layout.compressed, filled.bytes, true, lateUs};
    QString why;
    if (flaggedDamaged(filled.flags, m_layout.compressed, filled.bytes))
        why = QStringLiteral("the driver marked the frame as damaged");
    else
        report.dataIntact = frameFromBuffer(filled.data, filled.bytes, frame, &why);
    const LossStep step = countLosses(m_losses, report, {m_queue.size(), m_periodUs});
    m_losses = step.state;
    frame.lostBefore += step.lost;
    frame.missedBefore += step.missed;
    const bool requeued = m_queue.requeue(filled.index);
    const int requeueError = errno;
    if (step.damaged) {
        ++frame.damagedBefore;
        qCDebug(lcSource, "%s: skipped frame %u: %s", qPrintable(driver().devicePath), filled.sequence, qPrintable(why));
        if (step.broken) {
            setError(error, describe(QStringLiteral("%1 damaged frames in a row (%2)").arg(m_losses.damagedInARow).arg(why)));
            return Take::Lost;
        }
    }
    if (!requeued) {
        fail(requeueError, QStringLiteral("cannot give a buffer back"), error);
        return Take::Lost;
    }
    if (step.damaged)
        return Take::Skipped;
    frame.deviceTimeUs = timeUs;
    frame.jpegFlagged = m_layout.compressed && (filled.flags & V4L2_BUF_FLAG_ERROR);
    frame.jpegSize = m_layout.compressed ? QSize(int(m_layout.width), int(m_layout.height)) : QSize();
    return Take::Frame;
}

bool V4l2Source::frameFromBuffer(const unsigned char *data, quint32 bytes, SourceFrame &frame, QString *why)
{
    const quint32 width = m_layout.width, height = m_layout.height;
    if (m_layout.compressed) {
        if (bytes == 0) {
            *why = QStringLiteral("empty frame");
            return false;
        }
        // Copied out so the buffer goes back to the driver at once, into memory used for earlier
        // frames where nobody holds those any more; the bytes are kept as they came (a movie in
        // the same format takes them unchanged) and checked by the session.
        frame.jpeg = m_jpegBuffers.copy(data, bytes);
        return true;
    }
    if (qint64(bytes) < m_layout.frameBytes) {
        *why = QStringLiteral("short frame: %1 of %2 bytes").arg(bytes).arg(m_layout.frameBytes);
        return false;
    }
    AVBufferRef *copy = av_buffer_pool_get(m_pool);
    if (!copy) {
        *why = QStringLiteral("out of memory");
        return false;
    }
    std::memcpy(copy->data, data, size_t(m_layout.frameBytes));
    const auto pixelFormat = AVPixelFormat(m_layout.pixelFormat);
    AVFrame *picture = frame.picture;
    av_frame_unref(picture);
    picture->buf[0] = copy;
    picture->format = pixelFormat;
    picture->colorspace = AVColorSpace(m_layout.colorSpace);
    picture->color_range = AVColorRange(m_layout.colorRange);
    picture->width = int(width);
    picture->height = int(height);
    for (int i = 0; i < m_layout.planes.planes; ++i) {
        picture->data[i] = copy->data + m_layout.planes.offsets[i];
        picture->linesize[i] = m_layout.planes.linesizes[i];
    }
    return true;
}

} // namespace quorvix::engine
