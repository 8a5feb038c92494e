// SPDX-License-Identifier: LGPL-2.1-or-later
#include "v4l2parse.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <array>
#include <cmath>

namespace quorvix::engine::v4l2 {

namespace {

// V4L2 strings are fixed-size arrays that need not be NUL-terminated.
template<size_t N>
QString fixedString(const __u8 (&text)[N])
{
    // The kernel declares these arrays as unsigned bytes. The length stops at the first NUL or at
    // N, so a name filling all 32 bytes is read whole and not beyond.
    const auto *chars = reinterpret_cast<const char *>(text);
    return QString::fromUtf8(chars, qsizetype(qstrnlen(chars, N))).trimmed();
}

template<size_t N>
QString fixedString(const char (&text)[N])
{
    return QString::fromUtf8(text, qsizetype(qstrnlen(text, N))).trimmed();
}

// Offered when a driver gives a range instead of a list, where showing each possible size would be
// useless.
constexpr std::array kCommonSizes{QSize(160, 120),  QSize(320, 240),   QSize(352, 288),
                                  QSize(640, 360),  QSize(640, 480),   QSize(800, 600),
                                  QSize(1024, 768), QSize(1280, 720),  QSize(1280, 960),
                                  QSize(1280, 1024), QSize(1600, 1200), QSize(1920, 1080),
                                  QSize(2560, 1440), QSize(3840, 2160)};

// The same for ranges of frame rates; frameRates() adds the range's own highest rate.
constexpr std::array kCommonRates{5.0, 7.5, 10.0, 15.0, 20.0, 24.0, 25.0, 30.0, 50.0, 60.0, 120.0};

bool fitsStep(qint64 value, qint64 minimum, qint64 maximum, qint64 step)
{
    // Steps count from the minimum, not from 0: with minimum 32 and step 16, 480 fits (448 is 28
    // steps) and 360 does not (328 leaves 8). Testing step <= 1 first also keeps a step of 0 from
    // being a divisor.
    return value >= minimum && value <= maximum && (step <= 1 || (value - minimum) % step == 0);
}

} // namespace

quint32 nodeCapabilities(const v4l2_capability &cap)
{
    // capabilities covers all nodes of the device, device_caps just the opened one. A camera's
    // metadata node would pass for a capture node by the first alone. Drivers that do not set the
    // flag leave device_caps unfilled.
    return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

bool isVideoCaptureNode(const v4l2_capability &cap)
{
    return nodeCapabilities(cap) & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE);
}

DriverInfo driverInfo(const v4l2_capability &cap, const QString &devicePath)
{
    DriverInfo info;
    info.kind = DriverKind::V4l2;
    info.devicePath = devicePath;
    // V4l2Device::open() compares this and the name with the listed ones to recognise the camera,
    // so both sides must be built here in the same way.
    info.busInfo = fixedString(cap.bus_info);
    info.name = fixedString(cap.card);
    if (info.name.isEmpty())
        info.name = devicePath;
    // The version packs three numbers into one: 0x060102 becomes 6.1.2.
    info.version = QStringLiteral("%1 %2.%3.%4")
                       .arg(fixedString(cap.driver))
                       .arg((cap.version >> 16) & 0xff)
                       .arg((cap.version >> 8) & 0xff)
                       .arg(cap.version & 0xff);
    return info;
}

QString fourccString(quint32 fourcc)
{
    QString text;
    // The first character sits in the lowest byte: 0x20303159 reads 'Y', '1', '0', ' ' and is
    // trimmed to "Y10". Bytes outside printable ASCII become '?'.
    for (int shift = 0; shift < 32; shift += 8) {
        const char c = char((fourcc >> shift) & 0xff);
        text += (c >= 0x20 && c < 0x7f) ? QChar::fromLatin1(c) : QChar(u'?');
    }
    return text.trimmed();
}

QString pixelFormatName(quint32 fourcc)
{
    // The readable formats get the names of their V4L2 constants, as their codes can look
    // different: YUV420 is "YU12" and RGB24 is "RGB3".
    switch (fourcc) {
    case V4L2_PIX_FMT_MJPEG: return QStringLiteral("MJPEG");
    case V4L2_PIX_FMT_JPEG: return QStringLiteral("JPEG");
    case V4L2_PIX_FMT_YUYV: return QStringLiteral("YUYV");
    case V4L2_PIX_FMT_UYVY: return QStringLiteral("UYVY");
    case V4L2_PIX_FMT_NV12: return QStringLiteral("NV12");
    case V4L2_PIX_FMT_NV21: return QStringLiteral("NV21");
    case V4L2_PIX_FMT_YUV420: return QStringLiteral("YUV420");
    case V4L2_PIX_FMT_RGB24: return QStringLiteral("RGB24");
    case V4L2_PIX_FMT_BGR24: return QStringLiteral("BGR24");
    case V4L2_PIX_FMT_GREY: return QStringLiteral("GREY");
    default: return fourccString(fourcc);
    }
}

bool isJpegFormat(quint32 fourcc)
{
    return fourcc == V4L2_PIX_FMT_MJPEG || fourcc == V4L2_PIX_FMT_JPEG;
}

int rawPixelFormat(quint32 fourcc)
{
    switch (fourcc) {
    case V4L2_PIX_FMT_YUYV: return AV_PIX_FMT_YUYV422;
    case V4L2_PIX_FMT_UYVY: return AV_PIX_FMT_UYVY422;
    case V4L2_PIX_FMT_NV12: return AV_PIX_FMT_NV12;
    case V4L2_PIX_FMT_NV21: return AV_PIX_FMT_NV21;
    case V4L2_PIX_FMT_YUV420: return AV_PIX_FMT_YUV420P;
    case V4L2_PIX_FMT_RGB24: return AV_PIX_FMT_RGB24;
    case V4L2_PIX_FMT_BGR24: return AV_PIX_FMT_BGR24;
    case V4L2_PIX_FMT_GREY: return AV_PIX_FMT_GRAY8;
    // Equals AV_PIX_FMT_NONE. isReadableFormat() relies on unknown formats being negative, so a
    // format added here becomes selectable at once.
    default: return -1;
    }
}

bool isReadableFormat(quint32 fourcc)
{
    return isJpegFormat(fourcc) || rawPixelFormat(fourcc) >= 0;
}

std::optional<double> frameRate(const v4l2_fract &interval)
{
    // Zero in either place means the driver states no rate; it would otherwise give a division by
    // zero or 0 fps.
    if (interval.numerator == 0 || interval.denominator == 0)
        return std::nullopt;
    // V4L2 gives time per frame, so the fraction is turned over: 1/30 s becomes 30 fps, 1001/30000
    // s about 29.97.
    return double(interval.denominator) / double(interval.numerator);
}

QList<QSize> frameSizes(const QList<v4l2_frmsizeenum> &answers)
{
    QList<QSize> sizes;
    auto add = [&sizes](QSize size) {
        // Sizes with a zero side are dropped, and so are repeats, which arise when a range's
        // maximum is also a common size.
        if (!size.isEmpty() && !sizes.contains(size))
            sizes.append(size);
    };
    for (const v4l2_frmsizeenum &answer : answers) {
        if (answer.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            add(QSize(int(answer.discrete.width), int(answer.discrete.height)));
            continue;
        }
        const v4l2_frmsize_stepwise &range = answer.stepwise;
        for (QSize common : kCommonSizes) {
            if (fitsStep(common.width(), range.min_width, range.max_width, range.step_width)
                && fitsStep(common.height(), range.min_height, range.max_height, range.step_height))
                add(common);
        }
        // The largest size is offered even if it is not a common one, so a valid range yields at
        // least one entry.
        add(QSize(int(range.max_width), int(range.max_height)));
    }
    // By area, then by width where areas are equal, so the order does not depend on the driver's.
    // The products are 64-bit, as two large sides could overflow an int.
    std::sort(sizes.begin(), sizes.end(), [](QSize a, QSize b) {
        return qint64(a.width()) * a.height() < qint64(b.width()) * b.height()
               || (qint64(a.width()) * a.height() == qint64(b.width()) * b.height()
                   && a.width() < b.width());
    });
    return sizes;
}

QList<double> frameRates(const QList<v4l2_frmivalenum> &answers)
{
    QList<double> rates;
    for (const v4l2_frmivalenum &answer : answers) {
        if (answer.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            // An unusable interval is skipped without giving up the others.
            if (const auto rate = frameRate(answer.discrete))
                rates.append(*rate);
            continue;
        }
        // The longest interval is the lowest rate.
        const auto lowest = frameRate(answer.stepwise.max);
        const auto highest = frameRate(answer.stepwise.min);
        if (!lowest || !highest)
            continue;
        // Stepwise intervals step in time per frame: 25 fps is no whole number of 1/60 s steps.
        const v4l2_fract &step = answer.stepwise.step;
        const bool stepped = answer.type == V4L2_FRMIVAL_TYPE_STEPWISE && step.numerator && step.denominator;
        const auto onStep = [&](double rate) {
            if (!stepped)
                return true;
            // Finds the nearest step and checks whether it gives the rate again. With shortest
            // interval and step both 1/60 s, 30 fps lies one step up and returns as 30; 25 fps
            // lies 1.4 steps up, is rounded to 1, returns as 30 and is refused.
            const double shortest = 1.0 / *highest, stepSeconds = double(step.numerator) / step.denominator;
            const double steps = std::round((1.0 / rate - shortest) / stepSeconds);
            return sameFrameRate(1.0 / (shortest + steps * stepSeconds), rate);
        };
        for (double common : kCommonRates) {
            // The ends are compared with tolerance because drivers round intervals:
            // 333333/10000000 s is 30.00003 fps, which would put a lower end just above the common
            // 30.
            if ((common >= *lowest || sameFrameRate(common, *lowest)) && (common <= *highest || sameFrameRate(common, *highest))
                && onStep(common))
                rates.append(common);
        }
        rates.append(*highest);
    }
    // Rates such as 30000/1001 and 29.97 are the same choice to a user; keep one of each.
    std::sort(rates.begin(), rates.end());
    // unique() compares neighbours only, hence the sort before it. ratesAt() also relies on the
    // order when it takes the last rate as the highest.
    rates.erase(std::unique(rates.begin(), rates.end(), sameFrameRate), rates.end());
    return rates;
}

SizeRange sizeRange(const QList<v4l2_frmsizeenum> &answers)
{
    // The first usable range wins; a list of discrete sizes only ends in the empty range below.
    for (const v4l2_frmsizeenum &answer : answers) {
        if (answer.type == V4L2_FRMSIZE_TYPE_DISCRETE)
            continue;
        const v4l2_frmsize_stepwise &r = answer.stepwise;
        const bool continuous = answer.type == V4L2_FRMSIZE_TYPE_CONTINUOUS;
        // Continuous ranges move by single pixels whatever the step fields say, and a stepwise
        // answer with step 0 is treated as 1.
        SizeRange range{QSize(int(r.min_width), int(r.min_height)), QSize(int(r.max_width), int(r.max_height)),
                        QSize(continuous ? 1 : std::max(1, int(r.step_width)), continuous ? 1 : std::max(1, int(r.step_height)))};
        if (range.isValid() && range.minimum.width() <= range.maximum.width() && range.minimum.height() <= range.maximum.height())
            return range;
    }
    return {};
}

RateRange rateRange(const QList<v4l2_frmivalenum> &answers)
{
    for (const v4l2_frmivalenum &answer : answers) {
        if (answer.type == V4L2_FRMIVAL_TYPE_DISCRETE)
            continue;
        const v4l2_frmival_stepwise &r = answer.stepwise;
        // The longest interval is the lowest rate.
        const auto lowest = frameRate(r.max);
        const auto highest = frameRate(r.min);
        // Also refuses a range whose ends are swapped, which would leave no rate between them.
        if (!lowest || !highest || *lowest > *highest)
            continue;
        RateRange range;
        range.lowest = *lowest;
        range.highest = *highest;
        // Kept as the driver's own fraction next to the rounded double, so that setFrameRate() can
        // have an exact interval built from it: 1001/30000 has no exact double.
        range.shortestNumerator = r.min.numerator;
        range.shortestDenominator = r.min.denominator;
        if (answer.type == V4L2_FRMIVAL_TYPE_STEPWISE && r.step.numerator && r.step.denominator) {
            range.stepNumerator = r.step.numerator;
            range.stepDenominator = r.step.denominator;
        }
        return range;
    }
    return {};
}

std::optional<ControlInfo> controlInfo(const v4l2_queryctrl &query,
                                       const QList<v4l2_querymenu> &menu, qint64 value)
{
    if (query.flags & V4L2_CTRL_FLAG_DISABLED)
        return std::nullopt;

    ControlInfo info;
    info.id = query.id;
    info.name = fixedString(query.name);
    info.minimum = query.minimum;
    info.maximum = query.maximum;
    // A step of 0 or less would leave a slider unable to move.
    info.step = query.step > 0 ? query.step : 1;
    info.defaultValue = query.default_value;
    info.value = value;
    // GRABBED means that the control cannot be changed for now, for instance while streaming, so
    // it is shown like a read-only one.
    info.readOnly = query.flags & (V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_GRABBED);
    info.inactive = query.flags & V4L2_CTRL_FLAG_INACTIVE;

    switch (query.type) {
    case V4L2_CTRL_TYPE_INTEGER:
        info.type = ControlType::Integer;
        break;
    case V4L2_CTRL_TYPE_BOOLEAN:
        info.type = ControlType::Boolean;
        info.minimum = 0;
        info.maximum = 1;
        break;
    case V4L2_CTRL_TYPE_BUTTON:
        info.type = ControlType::Button;
        // A button has no state; the invalid value is also what setControl() accepts for pressing
        // it.
        info.value = QVariant();
        break;
    case V4L2_CTRL_TYPE_MENU:
    case V4L2_CTRL_TYPE_INTEGER_MENU:
        info.type = ControlType::Menu;
        for (const v4l2_querymenu &entry : menu) {
            // Entries of another control or outside the limits are left out, since the index is
            // the value that gets written to the control.
            if (entry.id != query.id || qint64(entry.index) < query.minimum
                || qint64(entry.index) > query.maximum)
                continue;
            // Integer menus carry a number in place of a text, in the same union, so which member
            // may be read depends on the type.
            const QString name = query.type == V4L2_CTRL_TYPE_MENU
                                     ? fixedString(entry.name)
                                     : QString::number(qint64(entry.value));
            info.menu.append({qint64(entry.index), name});
        }
        // With no entry there is nothing to choose, so the control is left out altogether.
        if (info.menu.isEmpty())
            return std::nullopt;
        break;
    default:
        // Drops, among others, the class headings that a NEXT_CTRL walk returns between the
        // controls, as well as strings and 64-bit integers, which do not fit the 32-bit value of
        // VIDIOC_S_CTRL.
        return std::nullopt;
    }
    return info;
}

} // namespace quorvix::engine::v4l2
