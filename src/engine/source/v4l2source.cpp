#include "v4l2source.h"

#include "enginelog.h"
#include "jpegdecoder.h"
#include "v4l2parse.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace quorvix::engine {

namespace {

using namespace std::chrono_literals;

// A camera that delivers nothing for this long is treated as gone (cable, firmware hang).
constexpr auto kStallTimeout = 5s;
// Buffers asked of the driver: enough to ride out a slow conversion without the driver dropping.
constexpr quint32 kBufferCount = 4;
// Consecutive damaged frames before the stream counts as broken.
constexpr int kMaxDamagedInARow = 30;

int xioctl(int fd, unsigned long request, void *argument)
{
    int result;
    do {
        result = ::ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

QString errnoText(int code)
{
    switch (code) {
    case EBUSY: return QStringLiteral("the device is in use by another program");
    case ENODEV:
    case ENXIO: return QStringLiteral("the device was disconnected");
    case EACCES:
    case EPERM: return QStringLiteral("permission denied (is the user in the \"video\" group?)");
    default: return QString::fromLocal8Bit(strerror(code));
    }
}

bool isMultiPlanar(quint32 type)
{
    return type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
}

// An mmap buffer of this stream's type; a multi-planar one describes its single plane in `plane`.
v4l2_buffer mmapBuffer(quint32 type, v4l2_plane &plane, quint32 index = 0)
{
    v4l2_buffer buffer{};
    plane = {};
    buffer.type = type;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    if (isMultiPlanar(type)) {
        buffer.m.planes = &plane;
        buffer.length = 1;
    }
    return buffer;
}

qint64 microseconds(const timeval &time)
{
    return qint64(time.tv_sec) * 1000000 + time.tv_usec;
}

} // namespace

std::unique_ptr<V4l2Source> V4l2Source::open(const DriverInfo &driver, QString *error)
{
    std::unique_ptr<V4l2Source> source(new V4l2Source);
    source->m_driver = driver;
    // Non-blocking so that no query can stall the caller on a misbehaving device.
    source->m_controlFd = ::open(QFile::encodeName(driver.devicePath).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (source->m_controlFd < 0) {
        setError(error, source->describe(errnoText(errno)));
        return nullptr;
    }
    v4l2_capability cap{};
    if (xioctl(source->m_controlFd, VIDIOC_QUERYCAP, &cap) < 0) {
        setError(error, source->describe(errnoText(errno)));
        return nullptr;
    }
    // Device numbers move when cameras come and go: the node must still be the camera that was
    // listed, not whatever took its number since.
    const DriverInfo found = v4l2::driverInfo(cap, driver.devicePath);
    if (!driver.busInfo.isEmpty() && (found.busInfo != driver.busInfo || found.name != driver.name)) {
        setError(error, source->describe(QStringLiteral("the device is no longer there (%1 is now \"%2\" at %3)")
                                              .arg(driver.devicePath, found.name, found.busInfo)));
        return nullptr;
    }
    const quint32 caps = v4l2::nodeCapabilities(cap);
    if (caps & V4L2_CAP_VIDEO_CAPTURE)
        source->m_bufferType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    else if (caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE)
        source->m_bufferType = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    else {
        setError(error, source->describe(QStringLiteral("the device does not capture video")));
        return nullptr;
    }
    if (!(caps & V4L2_CAP_STREAMING)) {
        setError(error, source->describe(QStringLiteral("the device does not support streaming")));
        return nullptr;
    }
    source->m_formats = source->enumerateFormats();
    if (source->m_formats.isEmpty()) {
        setError(error, source->describe(QStringLiteral("none of its pixel formats can be read")));
        return nullptr;
    }
    source->m_current = source->deviceFormat();
    // Overlay here is the control painting the camera's frames at their own size, which works for
    // every camera alike; the driver's V4L2_CAP_VIDEO_OVERLAY (a framebuffer overlay) is never used,
    // so whether the driver has one says nothing about it.
    source->m_capabilities = {true, !source->controls().isEmpty(), true, false};
    return source;
}

V4l2Source::~V4l2Source()
{
    stop();
    if (m_controlFd >= 0)
        ::close(m_controlFd);
}

QString V4l2Source::describe(const QString &reason) const
{
    return QStringLiteral("%1 (%2): %3").arg(m_driver.name, m_driver.devicePath, reason);
}

QList<FormatChoice> V4l2Source::enumerateFormats() const
{
    QList<FormatChoice> list;
    v4l2_fmtdesc description{};
    description.type = m_bufferType;
    for (; xioctl(m_controlFd, VIDIOC_ENUM_FMT, &description) == 0; ++description.index) {
        if (!v4l2::isReadableFormat(description.pixelformat))
            continue;
        QList<v4l2_frmsizeenum> sizeAnswers;
        v4l2_frmsizeenum sizeAnswer{};
        sizeAnswer.pixel_format = description.pixelformat;
        for (; xioctl(m_controlFd, VIDIOC_ENUM_FRAMESIZES, &sizeAnswer) == 0; ++sizeAnswer.index) {
            sizeAnswers.append(sizeAnswer);
            if (sizeAnswer.type != V4L2_FRMSIZE_TYPE_DISCRETE)
                break; // a range is described by its first answer
        }
        for (QSize size : v4l2::frameSizes(sizeAnswers)) {
            QList<v4l2_frmivalenum> rateAnswers;
            v4l2_frmivalenum rateAnswer{};
            rateAnswer.pixel_format = description.pixelformat;
            rateAnswer.width = quint32(size.width());
            rateAnswer.height = quint32(size.height());
            for (; xioctl(m_controlFd, VIDIOC_ENUM_FRAMEINTERVALS, &rateAnswer) == 0; ++rateAnswer.index) {
                rateAnswers.append(rateAnswer);
                if (rateAnswer.type != V4L2_FRMIVAL_TYPE_DISCRETE)
                    break;
            }
            const QList<double> rates = v4l2::frameRates(rateAnswers);
            list.append({size, v4l2::pixelFormatName(description.pixelformat), description.pixelformat,
                         rates, rates.isEmpty() ? 0.0 : rates.last()});
        }
    }
    return list;
}

FormatChoice V4l2Source::deviceFormat() const
{
    // The format the device is set to now (another program or a previous session chose it) ...
    v4l2_format format{};
    format.type = m_bufferType;
    if (xioctl(m_controlFd, VIDIOC_G_FMT, &format) == 0) {
        const bool planar = isMultiPlanar(m_bufferType);
        const quint32 fourcc = planar ? format.fmt.pix_mp.pixelformat : format.fmt.pix.pixelformat;
        const QSize size = planar ? QSize(int(format.fmt.pix_mp.width), int(format.fmt.pix_mp.height))
                                  : QSize(int(format.fmt.pix.width), int(format.fmt.pix.height));
        for (const FormatChoice &choice : m_formats) {
            if (choice.fourcc != fourcc || choice.size != size)
                continue;
            FormatChoice current = choice;
            v4l2_streamparm parameters{};
            parameters.type = m_bufferType;
            if (xioctl(m_controlFd, VIDIOC_G_PARM, &parameters) == 0)
                current.frameRate = v4l2::frameRate(parameters.parm.capture.timeperframe).value_or(current.frameRate);
            return current;
        }
    }
    // ... else MJPEG (light on USB bandwidth), then YUYV, at 640x480 where offered.
    for (quint32 fourcc : {quint32(V4L2_PIX_FMT_MJPEG), quint32(V4L2_PIX_FMT_YUYV), 0u}) {
        const FormatChoice *fallback = nullptr;
        for (const FormatChoice &choice : m_formats) {
            if (fourcc && choice.fourcc != fourcc)
                continue;
            if (choice.size == QSize(640, 480))
                return choice;
            if (!fallback)
                fallback = &choice;
        }
        if (fallback)
            return *fallback;
    }
    return m_formats.value(0);
}

FormatChoice V4l2Source::currentFormat() const
{
    std::lock_guard lock(m_mutex);
    return m_current;
}

bool V4l2Source::setFormat(const FormatChoice &format, QString *error)
{
    for (const FormatChoice &choice : std::as_const(m_formats)) {
        const bool samePixels = format.fourcc ? choice.fourcc == format.fourcc : choice.pixelFormat == format.pixelFormat;
        if (!samePixels || choice.size != format.size)
            continue;
        FormatChoice wanted = choice;
        if (format.frameRate > 0) {
            const bool offered = choice.frameRates.isEmpty()
                                 || std::any_of(choice.frameRates.cbegin(), choice.frameRates.cend(),
                                                [&](double rate) { return qAbs(rate - format.frameRate) < 1e-2; });
            if (!offered) {
                setError(error, describe(QStringLiteral("%1 fps is not offered at this size").arg(format.frameRate)));
                return false;
            }
            wanted.frameRate = format.frameRate;
        }
        std::lock_guard lock(m_mutex);
        m_current = wanted;
        return true;
    }
    setError(error, describe(QStringLiteral("no %1 %2x%3 format")
                                 .arg(format.pixelFormat).arg(format.size.width()).arg(format.size.height())));
    return false;
}

bool V4l2Source::configure(const FormatChoice &wanted, QString *error)
{
    v4l2_format format{};
    format.type = m_bufferType;
    const bool planar = isMultiPlanar(m_bufferType);
    if (planar) {
        format.fmt.pix_mp.width = quint32(wanted.size.width());
        format.fmt.pix_mp.height = quint32(wanted.size.height());
        format.fmt.pix_mp.pixelformat = wanted.fourcc;
        format.fmt.pix_mp.field = V4L2_FIELD_ANY;
        format.fmt.pix_mp.num_planes = 1;
    } else {
        format.fmt.pix.width = quint32(wanted.size.width());
        format.fmt.pix.height = quint32(wanted.size.height());
        format.fmt.pix.pixelformat = wanted.fourcc;
        format.fmt.pix.field = V4L2_FIELD_ANY;
    }
    if (xioctl(m_streamFd, VIDIOC_S_FMT, &format) < 0) {
        setError(error, describe(QStringLiteral("cannot set the format: %1").arg(errnoText(errno))));
        return false;
    }
    // Drivers adjust what they cannot do instead of refusing it; anything else than what was asked
    // would be mislabelled in every file made from it.
    const quint32 fourcc = planar ? format.fmt.pix_mp.pixelformat : format.fmt.pix.pixelformat;
    m_width = planar ? format.fmt.pix_mp.width : format.fmt.pix.width;
    m_height = planar ? format.fmt.pix_mp.height : format.fmt.pix.height;
    m_bytesPerLine = planar ? format.fmt.pix_mp.plane_fmt[0].bytesperline : format.fmt.pix.bytesperline;
    if (fourcc != wanted.fourcc || QSize(int(m_width), int(m_height)) != wanted.size) {
        setError(error, describe(QStringLiteral("asked for %1 %2x%3, the driver set %4 %5x%6")
                                     .arg(wanted.pixelFormat).arg(wanted.size.width()).arg(wanted.size.height())
                                     .arg(v4l2::pixelFormatName(fourcc)).arg(m_width).arg(m_height)));
        return false;
    }
    if (planar && format.fmt.pix_mp.num_planes != 1) {
        setError(error, describe(QStringLiteral("%1 comes in %2 separate buffers, which is not supported")
                                     .arg(wanted.pixelFormat).arg(format.fmt.pix_mp.num_planes)));
        return false;
    }
    m_compressed = v4l2::isJpegFormat(fourcc);
    m_pixelFormat = v4l2::rawPixelFormat(fourcc);
    // The colour encoding as the driver states it, with V4L2's defaults where it leaves it open
    // (BT.601 at video range for YUV from an sRGB camera, which is what UVC cameras send).
    {
        const bool extended = planar || format.fmt.pix.priv == V4L2_PIX_FMT_PRIV_MAGIC;
        const quint32 colorspace = planar ? format.fmt.pix_mp.colorspace : format.fmt.pix.colorspace;
        quint32 encoding = !extended ? 0 : planar ? format.fmt.pix_mp.ycbcr_enc : format.fmt.pix.ycbcr_enc;
        quint32 quantization = !extended ? 0 : planar ? format.fmt.pix_mp.quantization : format.fmt.pix.quantization;
        if (encoding == V4L2_YCBCR_ENC_DEFAULT)
            encoding = V4L2_MAP_YCBCR_ENC_DEFAULT(colorspace);
        if (quantization == V4L2_QUANTIZATION_DEFAULT)
            quantization = V4L2_MAP_QUANTIZATION_DEFAULT(false, colorspace, encoding);
        m_colorSpace = encoding == V4L2_YCBCR_ENC_709 ? AVCOL_SPC_BT709 : AVCOL_SPC_BT470BG;
        m_colorRange = quantization == V4L2_QUANTIZATION_FULL_RANGE ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    }
    m_frameBytes = 0;
    if (!m_compressed) {
        const auto pixelFormat = AVPixelFormat(m_pixelFormat);
        // Lines as the driver pads them; the chroma planes of planar layouts follow with lines
        // scaled the same way.
        int lines[4] = {};
        if (av_image_fill_linesizes(lines, pixelFormat, int(m_width)) < 0 || lines[0] <= 0) {
            setError(error, describe(QStringLiteral("cannot lay out %1 frames").arg(wanted.pixelFormat)));
            return false;
        }
        const int natural = lines[0];
        const int stride = std::max<int>(natural, int(m_bytesPerLine));
        for (int &line : lines)
            line = line ? int(qint64(line) * stride / natural) : 0;
        uint8_t *planes[4] = {};
        m_frameBytes = av_image_fill_pointers(planes, pixelFormat, int(m_height), nullptr, lines);
        m_bytesPerLine = quint32(stride);
        if (m_frameBytes <= 0) {
            setError(error, describe(QStringLiteral("cannot lay out %1 frames").arg(wanted.pixelFormat)));
            return false;
        }
    }

    FormatChoice now = wanted;
    v4l2_streamparm parameters{};
    parameters.type = m_bufferType;
    if (xioctl(m_streamFd, VIDIOC_G_PARM, &parameters) == 0
        && (parameters.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) && wanted.frameRate > 0) {
        // The interval as an exact fraction where the rate is whole or NTSC-like (29.97).
        const double rate = wanted.frameRate;
        const bool whole = qAbs(rate - qRound(rate)) < 1e-3;
        parameters.parm.capture.timeperframe = whole ? v4l2_fract{1, quint32(qRound(rate))}
                                                     : v4l2_fract{1001, quint32(qRound(rate * 1001))};
        if (xioctl(m_streamFd, VIDIOC_S_PARM, &parameters) < 0)
            qCWarning(lcSource, "%s", qPrintable(describe(QStringLiteral("cannot set %1 fps: %2").arg(rate).arg(errnoText(errno)))));
    }
    parameters = {};
    parameters.type = m_bufferType;
    if (xioctl(m_streamFd, VIDIOC_G_PARM, &parameters) == 0)
        now.frameRate = v4l2::frameRate(parameters.parm.capture.timeperframe).value_or(now.frameRate);
    std::lock_guard lock(m_mutex);
    m_current = now;
    return true;
}

bool V4l2Source::allocateBuffers(QString *error)
{
    v4l2_requestbuffers request{};
    request.count = kBufferCount;
    request.type = m_bufferType;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(m_streamFd, VIDIOC_REQBUFS, &request) < 0) {
        setError(error, describe(QStringLiteral("cannot get capture buffers: %1").arg(errnoText(errno))));
        return false;
    }
    if (request.count < 2) {
        setError(error, describe(QStringLiteral("the driver gave %1 capture buffer(s); at least 2 are needed").arg(request.count)));
        return false;
    }
    const bool planar = isMultiPlanar(m_bufferType);
    for (quint32 index = 0; index < request.count; ++index) {
        v4l2_plane plane;
        v4l2_buffer buffer = mmapBuffer(m_bufferType, plane, index);
        if (xioctl(m_streamFd, VIDIOC_QUERYBUF, &buffer) < 0) {
            setError(error, describe(QStringLiteral("cannot look up capture buffer %1: %2").arg(index).arg(errnoText(errno))));
            return false;
        }
        const size_t length = planar ? plane.length : buffer.length;
        const off_t offset = planar ? off_t(plane.m.mem_offset) : off_t(buffer.m.offset);
        void *address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, m_streamFd, offset);
        if (address == MAP_FAILED) {
            setError(error, describe(QStringLiteral("cannot map capture buffer %1: %2").arg(index).arg(errnoText(errno))));
            return false;
        }
        m_buffers.push_back({address, length});
    }
    return true;
}

bool V4l2Source::queueBuffer(quint32 index)
{
    v4l2_plane plane;
    v4l2_buffer buffer = mmapBuffer(m_bufferType, plane, index);
    plane.length = quint32(m_buffers[index].length);
    return xioctl(m_streamFd, VIDIOC_QBUF, &buffer) == 0;
}

bool V4l2Source::start(QString *error)
{
    stop();
    const FormatChoice format = currentFormat();
    // A handle of its own for streaming: closing it is what really ends a stream on every driver.
    m_streamFd = ::open(QFile::encodeName(m_driver.devicePath).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_streamFd < 0 || m_wakeFd < 0) {
        setError(error, describe(QStringLiteral("cannot start streaming: %1").arg(errnoText(errno))));
        stop();
        return false;
    }
    if (!configure(format, error) || !allocateBuffers(error)) {
        stop();
        return false;
    }
    for (quint32 index = 0; index < m_buffers.size(); ++index) {
        if (!queueBuffer(index)) {
            setError(error, describe(QStringLiteral("cannot queue capture buffers: %1").arg(errnoText(errno))));
            stop();
            return false;
        }
    }
    int type = int(m_bufferType);
    if (xioctl(m_streamFd, VIDIOC_STREAMON, &type) < 0) {
        setError(error, describe(QStringLiteral("cannot start streaming: %1").arg(errnoText(errno))));
        stop();
        return false;
    }
    m_streaming = true;
    m_lastSequence = -1;
    m_fellBehind = false;
    m_onTimeInARow = 0;
    m_damagedInARow = 0;
    if (!m_compressed)
        m_pool = av_buffer_pool_init(size_t(m_frameBytes) + 64, nullptr);
    const FormatChoice now = currentFormat();
    m_periodUs = now.frameRate > 0 ? qint64(1e6 / now.frameRate) : 0;
    qCInfo(lcSource, "%s: streaming %s %dx%d at %g fps (%zu buffers%s)", qPrintable(m_driver.devicePath),
           qPrintable(now.pixelFormat), now.size.width(), now.size.height(), now.frameRate, m_buffers.size(),
           isMultiPlanar(m_bufferType) ? ", multi-planar" : "");
    return true;
}

void V4l2Source::stop()
{
    if (m_streamFd >= 0) {
        if (m_streaming) {
            int type = int(m_bufferType);
            xioctl(m_streamFd, VIDIOC_STREAMOFF, &type);
        }
        for (const Mapping &mapping : m_buffers)
            ::munmap(mapping.address, mapping.length);
        m_buffers.clear();
        v4l2_requestbuffers release{};
        release.type = m_bufferType;
        release.memory = V4L2_MEMORY_MMAP;
        xioctl(m_streamFd, VIDIOC_REQBUFS, &release); // fails harmlessly on a device that is gone
        ::close(m_streamFd);
        m_streamFd = -1;
    }
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
        m_wakeFd = -1;
    }
    m_streaming = false;
    av_buffer_pool_uninit(&m_pool);
}

ReadStatus V4l2Source::fail(int code, const QString &what, QString *error)
{
    setError(error, describe(code == ENODEV || code == ENXIO || code == EIO ? errnoText(ENODEV)
                                                                          : QStringLiteral("%1: %2").arg(what, errnoText(code))));
    return ReadStatus::Lost;
}

bool V4l2Source::frameFromBuffer(const unsigned char *data, quint32 bytes, SourceFrame &frame, QString *why)
{
    if (m_compressed) {
        // Only the markers and the header are read here; whether the data decodes is learnt where
        // the frame is decoded.
        const QByteArray view = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(bytes));
        const QSize size = m_jpeg.inspect(view, why);
        if (!size.isValid())
            return false;
        if (size != QSize(int(m_width), int(m_height))) {
            *why = QStringLiteral("a %1x%2 JPEG frame in a %3x%4 stream").arg(size.width()).arg(size.height()).arg(m_width).arg(m_height);
            return false;
        }
        // Copied out so the buffer goes back to the driver at once; the bytes are kept as they
        // came (a movie in the same format takes them unchanged).
        frame.jpeg = QByteArray(reinterpret_cast<const char *>(data), qsizetype(bytes));
        return true;
    }
    if (qint64(bytes) < m_frameBytes) {
        *why = QStringLiteral("short frame: %1 of %2 bytes").arg(bytes).arg(m_frameBytes);
        return false;
    }
    AVBufferRef *copy = av_buffer_pool_get(m_pool);
    if (!copy) {
        *why = QStringLiteral("out of memory");
        return false;
    }
    std::memcpy(copy->data, data, size_t(m_frameBytes));
    AVFrame *picture = frame.picture;
    av_frame_unref(picture);
    picture->buf[0] = copy;
    picture->format = m_pixelFormat;
    picture->colorspace = AVColorSpace(m_colorSpace);
    picture->color_range = AVColorRange(m_colorRange);
    picture->width = int(m_width);
    picture->height = int(m_height);
    int lines[4] = {};
    av_image_fill_linesizes(lines, AVPixelFormat(m_pixelFormat), int(m_width));
    const int natural = lines[0];
    for (int &line : lines)
        line = line ? int(qint64(line) * m_bytesPerLine / natural) : 0;
    std::copy(std::begin(lines), std::end(lines), picture->linesize);
    av_image_fill_pointers(picture->data, AVPixelFormat(m_pixelFormat), int(m_height), copy->data, lines);
    return true;
}

ReadStatus V4l2Source::read(std::stop_token stop, SourceFrame &frame, QString *error)
{
    frame.jpeg.clear();
    frame.deviceTimeUs = -1;
    frame.lostBefore = 0;
    frame.missedBefore = 0;
    frame.damagedBefore = 0;
    if (!m_streaming) {
        setError(error, describe(QStringLiteral("not streaming")));
        return ReadStatus::Lost;
    }
    // A stop request wakes the poll below at once instead of after its timeout.
    const int wakeFd = m_wakeFd;
    std::stop_callback wake(stop, [wakeFd] {
        const eventfd_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
    });
    const bool planar = isMultiPlanar(m_bufferType);
    auto waitedSince = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{m_streamFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        const auto waited = std::chrono::steady_clock::now() - waitedSince;
        const int timeoutMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(kStallTimeout - waited).count());
        if (timeoutMs <= 0) {
            setError(error, describe(QStringLiteral("no picture for %1 seconds")
                                         .arg(std::chrono::duration_cast<std::chrono::seconds>(kStallTimeout).count())));
            return ReadStatus::Lost;
        }
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno, QStringLiteral("waiting for a frame failed"), error);
        }
        if (fds[1].revents)
            break; // stop requested
        if (ready == 0)
            continue; // the stall check above decides
        v4l2_plane plane;
        v4l2_buffer buffer = mmapBuffer(m_bufferType, plane);
        if (xioctl(m_streamFd, VIDIOC_DQBUF, &buffer) < 0) {
            const int code = errno;
            if (code == EAGAIN && !(fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)))
                continue;
            // POLLERR with nothing to dequeue: the driver has given up on the stream.
            return fail(code == EAGAIN ? ENODEV : code, QStringLiteral("cannot take a frame"), error);
        }
        if (buffer.index >= m_buffers.size()) {
            setError(error, describe(QStringLiteral("the driver returned buffer %1 of %2").arg(buffer.index).arg(m_buffers.size())));
            return ReadStatus::Lost;
        }
        // Sequence numbers count every frame the sensor produced; a jump means frames lost before
        // they reached us (USB bandwidth, no free buffer).
        const qint64 sequence = buffer.sequence;
        const qint64 lost = m_lastSequence >= 0 && sequence > m_lastSequence + 1 ? sequence - m_lastSequence - 1 : 0;
        m_lastSequence = sequence;
        // A driver drops a frame when it has no free buffer. Buffers go back at once, so that
        // happens only when this program fell a whole queue behind: then the gap is ours.
        const auto timestampKind = buffer.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK;
        const qint64 deviceTime = microseconds(buffer.timestamp);
        const bool monotonic = timestampKind == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC && deviceTime > 0;
        if (lost > 0 && m_fellBehind)
            frame.missedBefore += lost;
        else
            frame.lostBefore += lost;
        if (lost > 0)
            m_fellBehind = false;
        if (monotonic && m_periodUs > 0) {
            const qint64 lateUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch()).count() - deviceTime;
            if (lateUs > qint64(m_buffers.size() - 1) * m_periodUs)
                m_fellBehind = true;
            else if (++m_onTimeInARow >= int(m_buffers.size()))
                m_fellBehind = false;
            if (m_fellBehind)
                m_onTimeInARow = 0;
        }
        const quint32 offset = planar ? plane.data_offset : 0;
        const quint32 used = planar ? plane.bytesused : buffer.bytesused;
        const auto *data = static_cast<const unsigned char *>(m_buffers[buffer.index].address) + offset;
        // The data lies at [offset, used) of the mapping; anything past it is a driver fault.
        const quint32 bytes = used > offset && used <= m_buffers[buffer.index].length ? used - offset : 0;
        QString why;
        bool usable = !(buffer.flags & V4L2_BUF_FLAG_ERROR) || (m_compressed && bytes > 0);
        if (!usable)
            why = QStringLiteral("the driver marked the frame as damaged");
        else
            usable = frameFromBuffer(data, bytes, frame, &why);
        const bool requeued = queueBuffer(buffer.index);
        const int requeueError = errno;
        if (!usable) {
            ++frame.damagedBefore;
            qCDebug(lcSource, "%s: skipped frame %lld: %s", qPrintable(m_driver.devicePath), sequence, qPrintable(why));
            if (++m_damagedInARow > kMaxDamagedInARow) {
                setError(error, describe(QStringLiteral("%1 damaged frames in a row (%2)").arg(m_damagedInARow).arg(why)));
                return ReadStatus::Lost;
            }
        }
        if (!requeued)
            return fail(requeueError, QStringLiteral("cannot give a buffer back"), error);
        if (!usable) {
            waitedSince = std::chrono::steady_clock::now();
            continue;
        }
        m_damagedInARow = 0;
        if (monotonic)
            frame.deviceTimeUs = deviceTime;
        return ReadStatus::Frame;
    }
    return ReadStatus::Stopped;
}

QList<ControlInfo> V4l2Source::controls() const
{
    QList<ControlInfo> list;
    auto add = [&](const v4l2_queryctrl &query) {
        QList<v4l2_querymenu> menu;
        if (query.type == V4L2_CTRL_TYPE_MENU || query.type == V4L2_CTRL_TYPE_INTEGER_MENU) {
            for (qint64 index = query.minimum; index <= query.maximum && index - query.minimum < 256; ++index) {
                v4l2_querymenu entry{};
                entry.id = query.id;
                entry.index = quint32(index);
                if (xioctl(m_controlFd, VIDIOC_QUERYMENU, &entry) == 0)
                    menu.append(entry); // gaps in a menu are normal
            }
        }
        qint64 value = query.default_value;
        if (!(query.flags & V4L2_CTRL_FLAG_WRITE_ONLY) && query.type != V4L2_CTRL_TYPE_BUTTON) {
            v4l2_control control{query.id, 0};
            if (xioctl(m_controlFd, VIDIOC_G_CTRL, &control) == 0)
                value = control.value;
        }
        if (auto info = v4l2::controlInfo(query, menu, value))
            list.append(*info);
    };

    v4l2_queryctrl query{};
    query.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    bool enumerated = false;
    while (xioctl(m_controlFd, VIDIOC_QUERYCTRL, &query) == 0) {
        enumerated = true;
        add(query);
        query.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    if (!enumerated) {
        // Old drivers without NEXT_CTRL: walk the user controls one by one.
        for (quint32 id = V4L2_CID_BASE; id < V4L2_CID_LASTP1; ++id) {
            v4l2_queryctrl single{};
            single.id = id;
            if (xioctl(m_controlFd, VIDIOC_QUERYCTRL, &single) == 0)
                add(single);
        }
    }
    return list;
}

bool V4l2Source::setControl(quint32 id, const QVariant &value, QString *error)
{
    bool ok = false;
    const qint64 number = value.isValid() ? value.toLongLong(&ok) : 0;
    if (value.isValid() && !ok) {
        setError(error, describe(QStringLiteral("control %1 takes a number, not \"%2\"").arg(id).arg(value.toString())));
        return false;
    }
    v4l2_control control{id, qint32(std::clamp<qint64>(number, INT32_MIN, INT32_MAX))};
    if (xioctl(m_controlFd, VIDIOC_S_CTRL, &control) < 0) {
        const int code = errno;
        const QString reason = code == EINVAL   ? QStringLiteral("control %1 does not exist or refuses %2").arg(id).arg(number)
                               : code == ERANGE ? QStringLiteral("%1 is out of range for control %2").arg(number).arg(id)
                               : code == EACCES ? QStringLiteral("control %1 is read-only").arg(id)
                                                : errnoText(code);
        setError(error, describe(reason));
        qCWarning(lcSource, "%s", qPrintable(describe(reason)));
        return false;
    }
    return true;
}

} // namespace quorvix::engine
