#include "v4l2source.h"

#include "engine/averror.h"

#include "enginelog.h"
#include "v4l2parse.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace quorvix::engine {

namespace {

using namespace std::chrono_literals;

// A camera that delivers nothing for this long is treated as gone (cable, firmware hang).
constexpr auto kStallTimeout = 5s;
// How often to look again when the device has no frame ready yet.
constexpr auto kRetryInterval = 2ms;
// Consecutive undecodable frames before the stream counts as broken.
constexpr int kMaxBadFrames = 30;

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

void registerDevices()
{
    static std::once_flag once;
    std::call_once(once, [] { avdevice_register_all(); });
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
    const quint32 caps = v4l2::nodeCapabilities(cap);
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) {
        setError(error, source->describe(QStringLiteral("only multi-planar capture is offered, which is not supported")));
        return nullptr;
    }
    if (!(caps & V4L2_CAP_STREAMING)) {
        setError(error, source->describe(QStringLiteral("the device does not support streaming")));
        return nullptr;
    }
    source->m_formats = source->enumerateFormats();
    if (source->m_formats.isEmpty()) {
        setError(error, source->describe(QStringLiteral("none of its pixel formats can be decoded")));
        return nullptr;
    }
    source->m_current = source->deviceFormat();
    source->m_capabilities = {bool(caps & V4L2_CAP_VIDEO_OVERLAY), !source->controls().isEmpty(), true, false};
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
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (; xioctl(m_controlFd, VIDIOC_ENUM_FMT, &description) == 0; ++description.index) {
        if (v4l2::ffmpegInputFormat(description.pixelformat).isEmpty())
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
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(m_controlFd, VIDIOC_G_FMT, &format) == 0) {
        const QSize size(int(format.fmt.pix.width), int(format.fmt.pix.height));
        for (const FormatChoice &choice : m_formats) {
            if (choice.fourcc != format.fmt.pix.pixelformat || choice.size != size)
                continue;
            FormatChoice current = choice;
            v4l2_streamparm parameters{};
            parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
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

bool V4l2Source::start(QString *error)
{
    stop();
    registerDevices();
    const FormatChoice format = currentFormat();
    AVDictionary *options = nullptr;
    av_dict_set(&options, "video_size",
                QStringLiteral("%1x%2").arg(format.size.width()).arg(format.size.height()).toUtf8().constData(), 0);
    av_dict_set(&options, "input_format", v4l2::ffmpegInputFormat(format.fourcc).toUtf8().constData(), 0);
    if (format.frameRate > 0)
        av_dict_set(&options, "framerate", QByteArray::number(format.frameRate, 'g', 8).constData(), 0);

    m_input = avformat_alloc_context();
    if (!m_input) {
        av_dict_free(&options);
        setError(error, describe(QStringLiteral("out of memory")));
        return false;
    }
    // Non-blocking reads: a frozen camera must never keep close() waiting.
    m_input->flags |= AVFMT_FLAG_NONBLOCK;
    const int result = avformat_open_input(&m_input, QFile::encodeName(m_driver.devicePath).constData(),
                                           av_find_input_format("video4linux2"), &options);
    av_dict_free(&options);
    if (result < 0) {
        m_input = nullptr; // freed by avformat_open_input on failure
        const QString reason = result == AVERROR(EBUSY) || result == AVERROR(ENODEV) || result == AVERROR(EACCES)
                                   ? errnoText(AVUNERROR(result))
                                   : avErrorText(result);
        setError(error, describe(QStringLiteral("cannot start streaming: %1").arg(reason)));
        return false;
    }
    QString decoderError;
    if (m_input->nb_streams < 1 || !m_decoder.open(m_input->streams[0]->codecpar, &decoderError)) {
        setError(error, describe(decoderError.isEmpty() ? QStringLiteral("no video stream") : decoderError));
        stop();
        return false;
    }
    m_packet = av_packet_alloc();
    m_lastFrameAt = std::chrono::steady_clock::now();
    const double rate = format.frameRate > 0 ? format.frameRate : 30.0;
    m_periodNs = std::chrono::nanoseconds(qint64(1e9 / rate));
    m_badFrames = 0;
    qCInfo(lcSource, "%s: streaming %s %dx%d at %g fps", qPrintable(m_driver.devicePath),
           qPrintable(format.pixelFormat), format.size.width(), format.size.height(), format.frameRate);
    return true;
}

void V4l2Source::stop()
{
    m_decoder.close();
    av_packet_free(&m_packet);
    if (m_input)
        avformat_close_input(&m_input);
}

ReadStatus V4l2Source::read(std::stop_token stop, AVFrame *frame, QString *error)
{
    using namespace std::chrono;
    if (!m_input) {
        setError(error, describe(QStringLiteral("not streaming")));
        return ReadStatus::Lost;
    }
    while (!stop.stop_requested()) {
        const int result = av_read_frame(m_input, m_packet);
        if (result == AVERROR(EAGAIN)) {
            const auto now = steady_clock::now();
            if (now - m_lastFrameAt > kStallTimeout) {
                setError(error, describe(QStringLiteral("no picture for %1 seconds")
                                             .arg(duration_cast<seconds>(kStallTimeout).count())));
                return ReadStatus::Lost;
            }
            // Nothing ready: sleep until the next frame is about due, then look in short steps.
            const auto expected = m_lastFrameAt + m_periodNs * 3 / 4;
            if (!sleepUntil(stop, std::max(expected, now + kRetryInterval)))
                return ReadStatus::Stopped;
            continue;
        }
        if (result < 0) {
            setError(error, describe(result == AVERROR(ENODEV) || result == AVERROR(EIO)
                                         ? errnoText(ENODEV)
                                         : QStringLiteral("streaming failed: %1").arg(avErrorText(result))));
            return ReadStatus::Lost;
        }
        QString decodeError;
        const auto decoded = m_decoder.decode(m_packet, frame, &decodeError);
        av_packet_unref(m_packet);
        if (decoded == PacketDecoder::Result::Frame) {
            m_lastFrameAt = steady_clock::now();
            m_badFrames = 0;
            return ReadStatus::Frame;
        }
        // USB cameras send the odd truncated JPEG; only a run of them means trouble.
        if (decoded == PacketDecoder::Result::Error && ++m_badFrames > kMaxBadFrames) {
            setError(error, describe(decodeError));
            return ReadStatus::Lost;
        }
        if (decoded == PacketDecoder::Result::Error)
            qCDebug(lcSource, "%s: skipped a frame: %s", qPrintable(m_driver.devicePath), qPrintable(decodeError));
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
