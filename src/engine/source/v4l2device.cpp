// SPDX-License-Identifier: LGPL-2.1-or-later
#include "v4l2device.h"

#include "enginelog.h"
#include "formatrange.h"
#include "framesource.h"
#include "v4l2parse.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace quorvix::engine {

namespace v4l2 {

// Talks to one V4L2 capture node through ioctls and turns its answers into format choices,
// controls and stream layouts. open() must succeed first: it settles the buffer type that later
// requests carry and fills the format list that deviceFormat() picks from. The structs the kernel
// fills are handed to the v4l2 parse functions, which do the interpreting. configure() works on a
// streaming handle passed in by the caller, while queries and controls go through the object's own
// handle. Failures reach the caller as text prefixed with the device's name and path.
int xioctl(int fd, unsigned long request, void *argument)
{
    int result;
    do {
        result = ::ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    // errno still belongs to the last attempt here, and the callers read it straight after a
    // negative result.
    return result;
}

QString errnoText(int code)
{
    switch (code) {
    // saysBusy() searches messages for this very text, so the wording may change here but must not
    // be spelled out a second time elsewhere.
    case EBUSY: return QStringLiteral("the device is in use by another program");
    case ENODEV:
    case ENXIO: return QStringLiteral("the device was disconnected");
    case EACCES:
    case EPERM: return QStringLiteral("permission denied (is the user in the \"video\" group?)");
    default: return QString::fromLocal8Bit(strerror(code));
    }
}

bool saysBusy(const QString &error)
{
    // A substring search, because describe() puts the name and path in front of the reason and
    // setPixelFormat() adds "cannot set the format: " as well.
    return error.contains(errnoText(EBUSY));
}

bool isMultiPlanar(quint32 bufferType)
{
    return bufferType == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
}

} // namespace v4l2

using v4l2::errnoText;
using v4l2::xioctl;

namespace {

// The colour encoding as the driver states it, with V4L2's defaults where it leaves it open (BT.601
// at video range for YUV from an sRGB camera, which is what UVC cameras send).
void readColourEncoding(const v4l2_format &format, bool planar, StreamLayout &layout)
{
    // In the single-planar struct the encoding and quantization fields count only when priv holds
    // the magic value; the multi-planar struct has them without such a marker. Without them both
    // are taken as 0, which is the DEFAULT value of each, so the mapping below fills them in from
    // the colour space.
    const bool extended = planar || format.fmt.pix.priv == V4L2_PIX_FMT_PRIV_MAGIC;
    const quint32 colorspace = planar ? format.fmt.pix_mp.colorspace : format.fmt.pix.colorspace;
    quint32 encoding = !extended ? 0 : planar ? format.fmt.pix_mp.ycbcr_enc : format.fmt.pix.ycbcr_enc;
    quint32 quantization = !extended ? 0 : planar ? format.fmt.pix_mp.quantization : format.fmt.pix.quantization;
    if (encoding == V4L2_YCBCR_ENC_DEFAULT)
        encoding = V4L2_MAP_YCBCR_ENC_DEFAULT(colorspace);
    // Comes after the encoding is resolved, since the macro takes it as an argument. For YUV it
    // gives full range for the JPEG colour space and limited range otherwise.
    if (quantization == V4L2_QUANTIZATION_DEFAULT)
        quantization = V4L2_MAP_QUANTIZATION_DEFAULT(false, colorspace, encoding);
    layout.colorSpace = encoding == V4L2_YCBCR_ENC_709 ? AVCOL_SPC_BT709 : AVCOL_SPC_BT470BG;
    layout.colorRange = quantization == V4L2_QUANTIZATION_FULL_RANGE ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
}

v4l2_format formatRequest(quint32 bufferType, const FormatChoice &wanted)
{
    // Zeroed, so bytesperline and sizeimage go out as 0 and the driver chooses them;
    // setPixelFormat() reads the chosen line length back.
    v4l2_format format{};
    format.type = bufferType;
    if (v4l2::isMultiPlanar(bufferType)) {
        format.fmt.pix_mp.width = quint32(wanted.size.width());
        format.fmt.pix_mp.height = quint32(wanted.size.height());
        format.fmt.pix_mp.pixelformat = wanted.fourcc;
        format.fmt.pix_mp.field = V4L2_FIELD_ANY;
        // One plane means the whole frame in one buffer. setPixelFormat() checks that the driver
        // kept to it.
        format.fmt.pix_mp.num_planes = 1;
    } else {
        format.fmt.pix.width = quint32(wanted.size.width());
        format.fmt.pix.height = quint32(wanted.size.height());
        format.fmt.pix.pixelformat = wanted.fourcc;
        format.fmt.pix.field = V4L2_FIELD_ANY;
    }
    return format;
}

} // namespace

V4l2Device::~V4l2Device()
{
    // Closes only the handle made by open(). The one given to configure() belongs to the caller.
    if (m_fd >= 0)
        ::close(m_fd);
}

QString V4l2Device::describe(const QString &reason) const
{
    return QStringLiteral("%1 (%2): %3").arg(m_driver.name, m_driver.devicePath, reason);
}

bool V4l2Device::open(const DriverInfo &driver, QString *error)
{
    // Stored before anything can fail, because describe() takes the name and path in each error
    // message from it.
    m_driver = driver;
    // Non-blocking so that no query can stall the caller on a misbehaving device.
    m_fd = ::open(QFile::encodeName(driver.devicePath).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    v4l2_capability cap{};
    // The query is skipped when opening failed, so errno comes from whichever of the two calls
    // went wrong. After a failure past this point the handle stays open until the destructor.
    if (m_fd < 0 || xioctl(m_fd, VIDIOC_QUERYCAP, &cap) < 0) {
        setError(error, describe(errnoText(errno)));
        return false;
    }
    // Device numbers move when cameras come and go: the node must still be the camera that was
    // listed, not whatever took its number since.
    const DriverInfo found = v4l2::driverInfo(cap, driver.devicePath);
    // Both bus position and name must match: the same model in another port differs in the first,
    // another camera in the same port in the second. An entry listed without bus information skips
    // the check.
    if (!driver.busInfo.isEmpty() && (found.busInfo != driver.busInfo || found.name != driver.name)) {
        setError(error, describe(QStringLiteral("the device is no longer there (%1 is now \"%2\" at %3)")
                                     .arg(driver.devicePath, found.name, found.busInfo)));
        return false;
    }
    const quint32 caps = v4l2::nodeCapabilities(cap);
    // A node offering both interfaces is driven through the single-planar one.
    if (caps & V4L2_CAP_VIDEO_CAPTURE)
        m_bufferType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    else if (caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE)
        m_bufferType = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    else {
        setError(error, describe(QStringLiteral("the device does not capture video")));
        return false;
    }
    if (!(caps & V4L2_CAP_STREAMING)) {
        setError(error, describe(QStringLiteral("the device does not support streaming")));
        return false;
    }
    // Needs m_bufferType from above, as the driver lists formats per buffer type.
    m_formats = enumerateFormats();
    if (m_formats.isEmpty()) {
        setError(error, describe(QStringLiteral("none of its pixel formats can be read")));
        return false;
    }
    return true;
}

QList<FormatChoice> V4l2Device::enumerateFormats() const
{
    QList<FormatChoice> list;
    v4l2_fmtdesc description{};
    description.type = m_bufferType;
    // The driver ends the list by refusing an index past its last entry, so a failing call is the
    // normal way out.
    for (; xioctl(m_fd, VIDIOC_ENUM_FMT, &description) == 0; ++description.index) {
        // Formats that can be neither decoded as JPEG nor mapped to a raw pixel format are left
        // out, so the rest of the class meets only readable ones in m_formats.
        if (v4l2::isReadableFormat(description.pixelformat))
            list.append(sizesOf(description.pixelformat));
    }
    return list;
}

QList<FormatChoice> V4l2Device::sizesOf(quint32 fourcc) const
{
    QList<v4l2_frmsizeenum> sizeAnswers;
    v4l2_frmsizeenum sizeAnswer{};
    sizeAnswer.pixel_format = fourcc;
    for (; xioctl(m_fd, VIDIOC_ENUM_FRAMESIZES, &sizeAnswer) == 0; ++sizeAnswer.index) {
        sizeAnswers.append(sizeAnswer);
        if (sizeAnswer.type != V4L2_FRMSIZE_TYPE_DISCRETE)
            break; // a range is described by its first answer
    }
    // Invalid when the driver lists separate sizes. Otherwise each choice of this format carries
    // the same range, so that sizes between the listed ones can be judged too.
    const SizeRange sizes = v4l2::sizeRange(sizeAnswers);
    QList<FormatChoice> list;
    for (QSize size : v4l2::frameSizes(sizeAnswers)) {
        // Rates are asked for per size, since a camera may offer 30 fps at 640x480 but only 5 at
        // 1920x1080. A format without usable sizes adds nothing to the list.
        FormatChoice choice = ratesAt(fourcc, size);
        choice.sizeRange = sizes;
        list.append(choice);
    }
    return list;
}

FormatChoice V4l2Device::ratesAt(quint32 fourcc, QSize size) const
{
    QList<v4l2_frmivalenum> rateAnswers;
    v4l2_frmivalenum rateAnswer{};
    rateAnswer.pixel_format = fourcc;
    rateAnswer.width = quint32(size.width());
    rateAnswer.height = quint32(size.height());
    for (; xioctl(m_fd, VIDIOC_ENUM_FRAMEINTERVALS, &rateAnswer) == 0; ++rateAnswer.index) {
        rateAnswers.append(rateAnswer);
        if (rateAnswer.type != V4L2_FRMIVAL_TYPE_DISCRETE)
            break;
    }
    FormatChoice choice;
    choice.size = size;
    choice.pixelFormat = v4l2::pixelFormatName(fourcc);
    choice.fourcc = fourcc;
    choice.frameRates = v4l2::frameRates(rateAnswers);
    // frameRates() sorts upwards, so the last entry is the highest rate. 0.0 stands for a driver
    // that lists no rates.
    choice.frameRate = choice.frameRates.isEmpty() ? 0.0 : choice.frameRates.last();
    choice.rateRange = v4l2::rateRange(rateAnswers);
    return choice;
}

FormatChoice V4l2Device::deviceFormat() const
{
    // The format the device is set to now (another program or a previous session chose it) ...
    v4l2_format format{};
    format.type = m_bufferType;
    if (xioctl(m_fd, VIDIOC_G_FMT, &format) == 0) {
        const bool planar = v4l2::isMultiPlanar(m_bufferType);
        const quint32 fourcc = planar ? format.fmt.pix_mp.pixelformat : format.fmt.pix.pixelformat;
        const QSize size = planar ? QSize(int(format.fmt.pix_mp.width), int(format.fmt.pix_mp.height))
                                  : QSize(int(format.fmt.pix.width), int(format.fmt.pix.height));
        FormatChoice set;
        set.size = size;
        set.fourcc = fourcc;
        // Only the size and fourcc are filled in for the lookup. A device set to a format outside
        // m_formats finds no entry and goes on to the fallback below.
        if (const FormatChoice *choice = entryFor(m_formats, set)) {
            // The entry found may have another size, when the device is set to one inside a range
            // that is not listed. Its rates are then asked for at the real size, and the range,
            // which ratesAt() does not fill in, is copied from the entry.
            FormatChoice current = choice->size == size ? *choice : ratesAt(fourcc, size);
            current.sizeRange = choice->sizeRange;
            v4l2_streamparm parameters{};
            parameters.type = m_bufferType;
            // If the driver gives no usable interval, the rate stays what the entry or ratesAt()
            // put there, the highest listed one.
            if (xioctl(m_fd, VIDIOC_G_PARM, &parameters) == 0)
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
            // The first entry of a format is its smallest size, as frameSizes() sorts by area.
            if (!fallback)
                fallback = &choice;
        }
        if (fallback)
            return *fallback;
    }
    // Reached only with an empty list, where value(0) gives a default-constructed choice instead
    // of reading out of bounds.
    return m_formats.value(0);
}

bool V4l2Device::configure(int fd, const FormatChoice &wanted, StreamLayout &layout, FormatChoice &now,
                           QString *error) const
{
    // Cleared first, so a layout from an earlier call cannot show through. `now` is written only
    // on success.
    layout = {};
    if (!setPixelFormat(fd, wanted, layout, error))
        return false;
    // JPEG frames vary in length and have no planes to lay out, so frameBytes stays 0 for them.
    if (!layout.compressed && !layOutRawFrames(wanted, layout, error))
        return false;
    now = wanted;
    // The rate comes after the format, because setting a format may change the frame interval.
    now.frameRate = setFrameRate(fd, wanted);
    return true;
}

bool V4l2Device::setPixelFormat(int fd, const FormatChoice &wanted, StreamLayout &layout, QString *error) const
{
    v4l2_format format = formatRequest(m_bufferType, wanted);
    // The driver writes what it really set into the same struct, so everything read from `format`
    // below is its answer and no longer the request.
    if (xioctl(fd, VIDIOC_S_FMT, &format) < 0) {
        setError(error, describe(QStringLiteral("cannot set the format: %1").arg(errnoText(errno))));
        return false;
    }
    // Drivers adjust what they cannot do instead of refusing it; anything else than what was asked
    // would be mislabelled in every file made from it.
    const bool planar = v4l2::isMultiPlanar(m_bufferType);
    const quint32 fourcc = planar ? format.fmt.pix_mp.pixelformat : format.fmt.pix.pixelformat;
    layout.width = planar ? format.fmt.pix_mp.width : format.fmt.pix.width;
    layout.height = planar ? format.fmt.pix_mp.height : format.fmt.pix.height;
    layout.bytesPerLine = planar ? format.fmt.pix_mp.plane_fmt[0].bytesperline : format.fmt.pix.bytesperline;
    if (fourcc != wanted.fourcc || QSize(int(layout.width), int(layout.height)) != wanted.size) {
        setError(error, describe(QStringLiteral("asked for %1 %2x%3, the driver set %4 %5x%6")
                                     .arg(wanted.pixelFormat).arg(wanted.size.width()).arg(wanted.size.height())
                                     .arg(v4l2::pixelFormatName(fourcc)).arg(layout.width).arg(layout.height)));
        return false;
    }
    // Formats whose planes lie in separate memory would need several mappings per buffer, while
    // the layout describes a frame as one block.
    if (planar && format.fmt.pix_mp.num_planes != 1) {
        setError(error, describe(QStringLiteral("%1 comes in %2 separate buffers, which is not supported")
                                     .arg(wanted.pixelFormat).arg(format.fmt.pix_mp.num_planes)));
        return false;
    }
    layout.compressed = v4l2::isJpegFormat(fourcc);
    // -1 for JPEG, where the pixel format is known only after decoding.
    layout.pixelFormat = v4l2::rawPixelFormat(fourcc);
    if (!layout.compressed)
        readColourEncoding(format, planar, layout);
    return true;
}

bool V4l2Device::layOutRawFrames(const FormatChoice &wanted, StreamLayout &layout, QString *error) const
{
    // Lines as the driver pads them, the chroma planes following as V4L2 lays them out; a driver
    // that gives a line shorter than the width gets unpadded lines.
    const QSize size(int(layout.width), int(layout.height));
    // The first try keeps the driver's padding. YUYV at 640 pixels needs 1280 bytes a line; a
    // reported 1280 or more can be used, while 640 cannot and leads to the second try with 0.
    layout.planes = v4l2PlaneLayout(layout.pixelFormat, size, int(layout.bytesPerLine));
    if (!layout.planes.isValid())
        layout.planes = v4l2PlaneLayout(layout.pixelFormat, size, 0);
    if (!layout.planes.isValid()) {
        setError(error, describe(QStringLiteral("cannot lay out %1 frames").arg(wanted.pixelFormat)));
        return false;
    }
    layout.frameBytes = layout.planes.frameBytes;
    // Replaces the driver's figure with the line length really used, so bytesPerLine and planes
    // agree after the second try as well.
    layout.bytesPerLine = quint32(layout.planes.linesizes[0]);
    return true;
}

double V4l2Device::setFrameRate(int fd, const FormatChoice &wanted) const
{
    v4l2_streamparm parameters{};
    parameters.type = m_bufferType;
    // The current parameters are read first, so that only the interval changes when they are
    // written back. The rate is left alone if the driver cannot set intervals or the wanted rate
    // is 0, as for a format without listed rates.
    if (xioctl(fd, VIDIOC_G_PARM, &parameters) == 0 && (parameters.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)
        && wanted.frameRate > 0) {
        // The interval as an exact fraction: whole, NTSC-like (29.97) or on the range's step.
        const double rate = wanted.frameRate;
        const auto [numerator, denominator] = frameInterval(rate, wanted.rateRange);
        parameters.parm.capture.timeperframe = v4l2_fract{numerator, denominator};
        // Not fatal: the stream runs at the rate the driver keeps, which is read back below.
        if (xioctl(fd, VIDIOC_S_PARM, &parameters) < 0)
            qCDebug(lcSource, "%s", qPrintable(describe(QStringLiteral("cannot set %1 fps: %2").arg(rate).arg(errnoText(errno)))));
    }
    parameters = {};
    parameters.type = m_bufferType;
    // Asked again because drivers round to an interval they support: after a request for 25 fps
    // the answer may say 30, and that is the rate returned. The wanted rate is returned only when
    // the driver states none.
    if (xioctl(fd, VIDIOC_G_PARM, &parameters) == 0)
        return v4l2::frameRate(parameters.parm.capture.timeperframe).value_or(wanted.frameRate);
    return wanted.frameRate;
}

void V4l2Device::addControl(QList<ControlInfo> &list, const v4l2_queryctrl &query) const
{
    QList<v4l2_querymenu> menu;
    if (query.type == V4L2_CTRL_TYPE_MENU || query.type == V4L2_CTRL_TYPE_INTEGER_MENU) {
        // Counted in 64 bits so that ++index cannot overflow at a maximum of INT32_MAX. At most
        // 256 entries are asked for: a menu from 0 to 300 is read up to 255.
        for (qint64 index = query.minimum; index <= query.maximum && index - query.minimum < 256; ++index) {
            v4l2_querymenu entry{};
            entry.id = query.id;
            entry.index = quint32(index);
            if (xioctl(m_fd, VIDIOC_QUERYMENU, &entry) == 0)
                menu.append(entry); // gaps in a menu are normal
        }
    }
    // The default stands in for the value of controls that cannot be read: write-only ones,
    // buttons and those where the read fails.
    qint64 value = query.default_value;
    if (!(query.flags & V4L2_CTRL_FLAG_WRITE_ONLY) && query.type != V4L2_CTRL_TYPE_BUTTON) {
        v4l2_control control{query.id, 0};
        if (xioctl(m_fd, VIDIOC_G_CTRL, &control) == 0)
            value = control.value;
    }
    // controlInfo() returns nothing for controls that cannot be shown, such as disabled ones or
    // menus without entries.
    if (auto info = v4l2::controlInfo(query, menu, value))
        list.append(*info);
}

QList<ControlInfo> V4l2Device::controls() const
{
    QList<ControlInfo> list;
    v4l2_queryctrl query{};
    query.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    bool enumerated = false;
    while (xioctl(m_fd, VIDIOC_QUERYCTRL, &query) == 0) {
        enumerated = true;
        addControl(list, query);
        // The driver has replaced the id with that of the control it found. Without setting the
        // flag again, the next call would ask for that same control and the loop would never end.
        query.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    if (!enumerated) {
        // Old drivers without NEXT_CTRL: walk the user controls one by one.
        for (quint32 id = V4L2_CID_BASE; id < V4L2_CID_LASTP1; ++id) {
            v4l2_queryctrl single{};
            single.id = id;
            // A refused id is only a gap here, so the walk goes on, unlike in the loop above where
            // a failure ends the list.
            if (xioctl(m_fd, VIDIOC_QUERYCTRL, &single) == 0)
                addControl(list, single);
        }
    }
    return list;
}

bool V4l2Device::setControl(quint32 id, const QVariant &value, QString *error)
{
    bool ok = false;
    // An invalid QVariant counts as 0 and is no error; it is what controlInfo() gives a button,
    // which is pressed by writing to it.
    const qint64 number = value.isValid() ? value.toLongLong(&ok) : 0;
    if (value.isValid() && !ok) {
        setError(error, describe(QStringLiteral("control %1 takes a number, not \"%2\"").arg(id).arg(value.toString())));
        return false;
    }
    // VIDIOC_S_CTRL carries 32 bits. 3000000000 goes out as 2147483647 instead of wrapping to a
    // negative number, and the driver then judges it against the control's own range.
    v4l2_control control{id, qint32(std::clamp<qint64>(number, INT32_MIN, INT32_MAX))};
    if (xioctl(m_fd, VIDIOC_S_CTRL, &control) < 0) {
        // Saved at once, since building the messages may call functions that change errno.
        const int code = errno;
        const QString reason = code == EINVAL   ? QStringLiteral("control %1 does not exist or refuses %2").arg(id).arg(number)
                               : code == ERANGE ? QStringLiteral("%1 is out of range for control %2").arg(number).arg(id)
                               : code == EACCES ? QStringLiteral("control %1 is read-only").arg(id)
                                                : errnoText(code);
        setError(error, describe(reason));
        qCDebug(lcSource, "%s", qPrintable(describe(reason)));
        return false;
    }
    return true;
}

} // namespace quorvix::engine
