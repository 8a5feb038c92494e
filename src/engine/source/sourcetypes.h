// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "engine/version.h"
#include "picture.h"

#include <QImage>
#include <QList>
#include <QMetaType>
#include <QSize>
#include <QString>
#include <QVariant>

#include <cmath>
#include <utility>

namespace quorvix::engine {

// Shown as the test-pattern driver's version; the project() version, from CMake.
inline constexpr const char *kProgramVersion = QUORVIX_VERSION;

enum class DriverKind { V4l2, TestPattern, PipeWire };

struct DriverInfo
{
    QString name;
    QString version;
    DriverKind kind = DriverKind::TestPattern;
    QString devicePath; // empty for the test pattern; a PipeWire camera's node name
    // Where the device hangs (V4L2 bus_info, e.g. "usb-0000:00:14.0-1"): with the name, what tells
    // one camera from another when device numbers move on a replug.
    QString busInfo;
    // Who the camera is (cameraidentity.h): the same after a replug at another node number, under
    // a new PipeWire node id, or after a reboot. Empty when nothing tells it from another camera.
    QString identity;

    bool isValid() const { return !name.isEmpty(); }
    friend bool operator==(const DriverInfo &, const DriverInfo &) = default;
};

// What the driver can offer to the surrounding program (overlay, settings dialogs).
struct DriverCapabilities
{
    bool hasOverlay = false;
    bool hasSourceDialog = false;
    bool hasFormatDialog = false;
    bool hasDisplayDialog = false;
    friend bool operator==(const DriverCapabilities &, const DriverCapabilities &) = default;
};

// Sizes a camera offers as a range rather than one by one (V4L2 stepwise or continuous frame
// sizes, a PipeWire size range): every size from minimum to maximum whose distance from the
// minimum is a whole number of steps in each direction.
struct SizeRange
{
    QSize minimum;
    QSize maximum;
    QSize step{1, 1};

    bool isValid() const { return !minimum.isEmpty() && !maximum.isEmpty(); }
    friend bool operator==(const SizeRange &, const SizeRange &) = default;
};

// Rates offered as a range (V4L2 stepwise or continuous frame intervals, a PipeWire rate range),
// in frames per second. V4L2's stepwise intervals are stepped in time per frame, not in rate: the
// shortest interval and the step are kept as the fractions of a second the driver gave, so that
// a rate can be checked against them and asked for exactly. A zero step is any rate in between.
struct RateRange
{
    double lowest = 0;
    double highest = 0;
    quint32 shortestNumerator = 0; // the shortest interval (1/highest), seconds
    quint32 shortestDenominator = 1;
    quint32 stepNumerator = 0; // the step between intervals, seconds; 0: continuous
    quint32 stepDenominator = 1;

    bool isValid() const { return highest > 0 && lowest > 0 && lowest <= highest; }
    bool isStepped() const { return stepNumerator > 0 && stepDenominator > 0; }
    friend bool operator==(const RateRange &, const RateRange &) = default;
};

// One frame size in one pixel format. In formats() every rate the device offers for it is in
// frameRates and frameRate holds the highest; for currentFormat()/setFormat() frameRate is the
// rate in use / wanted (0 = the highest offered).
struct FormatChoice
{
    FormatChoice() = default;
    // A listed mode, written as it always was: size, pixel format, fourcc, rates, rate.
    FormatChoice(QSize size, QString pixelFormat, quint32 fourcc = 0, QList<double> frameRates = {}, double frameRate = 0)
        : size(size), pixelFormat(std::move(pixelFormat)), fourcc(fourcc), frameRates(std::move(frameRates)), frameRate(frameRate)
    {
    }

    QSize size;
    QString pixelFormat; // readable name, e.g. "MJPEG", "YUYV", "RGB"
    quint32 fourcc = 0;  // V4L2 pixel format code; 0 for the test pattern
    QList<double> frameRates;
    double frameRate = 0;
    // Where the camera offers a range, the listing still names common sizes and rates inside it
    // (presets, the survey and the lists of the dialogs work on those), and these say which other
    // sizes and rates it takes too (formatrange.h). Invalid for cameras with fixed modes.
    SizeRange sizeRange;
    RateRange rateRange;

    bool isValid() const { return size.isValid() && !size.isEmpty(); }
    friend bool operator==(const FormatChoice &, const FormatChoice &) = default;
};

// Whether two frame rates are the same choice. V4L2 gives frame intervals as fractions (1001/30000
// s), which a list, a dialog or a saved preset may hold as a rounded rate (29.97): the two differ by
// 3e-5 fps (2.4e-4 at 239.76). The closest rates that are really different (30 and 29.97, 60 and
// 59.94) are 0.03 apart, so a thousandth of a frame per second has room on both sides.
inline bool sameFrameRate(double a, double b)
{
    return std::abs(a - b) < 1e-3;
}

// The same pixels (size and pixel format) at the same rate.
inline bool sameFormatAndRate(const FormatChoice &a, const FormatChoice &b)
{
    return a.size == b.size && a.fourcc == b.fourcc && a.pixelFormat == b.pixelFormat
           && sameFrameRate(a.frameRate, b.frameRate);
}

enum class ControlType { Integer, Boolean, Menu, Button, String };

struct ControlMenuEntry
{
    qint64 value = 0;
    QString name;
    friend bool operator==(const ControlMenuEntry &, const ControlMenuEntry &) = default;
};

// A user-adjustable setting, described generically so that one dialog can show any driver's.
// Integer/Boolean/Menu values are qint64 in `value`; String controls hold a QString.
struct ControlInfo
{
    quint32 id = 0;
    QString name;
    ControlType type = ControlType::Integer;
    qint64 minimum = 0;
    qint64 maximum = 0;
    qint64 step = 1;
    qint64 defaultValue = 0;
    QVariant value;
    QList<ControlMenuEntry> menu;
    bool readOnly = false;
    bool inactive = false; // currently has no effect (e.g. manual value while auto is on)

    friend bool operator==(const ControlInfo &, const ControlInfo &) = default;
};

// One delivered frame, in the source's own format: YUV or RGB pixels in `picture`, or a camera's
// JPEG bytes in `jpeg`. RGB pixels are made only for what needs them: `image` holds them when the
// frame is shown at full size, else FrameFeed::latest() makes them when somebody asks. Everything
// is shared; holding a copy keeps its buffers out of the source's pool until released.
struct VideoFrame
{
    QImage image;
    QByteArray jpeg;        // the camera's own JPEG data, empty for other formats
    QSize size;             // the frame's size, also while `image` is not decoded
    qint64 sequence = -1;   // 0 for the first frame after open(), counting on across format changes
    qint64 timestampUs = 0; // monotonic, microseconds since open(); the driver's time where it has one
    PictureRef picture;     // the source's pixels; null for JPEG frames

    bool isNull() const { return !size.isValid() || size.isEmpty(); }
};

// Fixed ids of the test-pattern driver's controls.
namespace TestPatternControl {
inline constexpr quint32 Pattern = 1;
inline constexpr quint32 OverlayText = 2;
} // namespace TestPatternControl

} // namespace quorvix::engine

Q_DECLARE_METATYPE(quorvix::engine::DriverInfo)
Q_DECLARE_METATYPE(quorvix::engine::FormatChoice)
Q_DECLARE_METATYPE(quorvix::engine::ControlInfo)
Q_DECLARE_METATYPE(quorvix::engine::VideoFrame)
