// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "planelayout.h"

#include "sourcetypes.h"

#include <linux/videodev2.h>

namespace quorvix::engine {

namespace v4l2 {
// ioctl(), repeated when a signal interrupts it.
int xioctl(int fd, unsigned long request, void *argument);
// What an errno from a device means to the user.
QString errnoText(int code);
// Whether an error said by one of our V4L2 calls is the camera being in use by another program.
bool saysBusy(const QString &error);
bool isMultiPlanar(quint32 bufferType);
} // namespace v4l2

// How a stream's frames lie in its buffers, as the driver set the format.
struct StreamLayout
{
    bool compressed = false; // the camera's JPEG
    int pixelFormat = -1;    // AVPixelFormat of raw frames
    int colorSpace = 0;      // AVColorSpace (the YCbCr matrix) of raw frames
    int colorRange = 0;      // AVColorRange of raw frames
    quint32 bytesPerLine = 0;
    quint32 width = 0;
    quint32 height = 0;
    qint64 frameBytes = 0; // what a whole raw frame takes
    PlaneLayout planes;    // where each plane of a raw frame is, at the driver's bytesPerLine
};

// One V4L2 capture node: what it is, the formats it offers and its controls, through a handle of
// its own (V4L2 lets any handle query and set them), and the format a stream is set to.
class V4l2Device
{
public:
    V4l2Device() = default;
    ~V4l2Device();
    V4l2Device(const V4l2Device &) = delete;
    V4l2Device &operator=(const V4l2Device &) = delete;

    // Opens the node, checks that it is still the camera that was listed and that it streams
    // video, and reads its formats.
    bool open(const DriverInfo &driver, QString *error);

    const DriverInfo &driver() const { return m_driver; }
    quint32 bufferType() const { return m_bufferType; } // V4L2_BUF_TYPE_VIDEO_CAPTURE or _MPLANE
    QString describe(const QString &reason) const;
    QList<FormatChoice> formats() const { return m_formats; } // fixed after open()
    // The rates the device offers at `size` of `fourcc`, asked again: a size inside a range may
    // have rates of its own that no listed size shows.
    FormatChoice ratesAt(quint32 fourcc, QSize size) const;
    // The format the device is set to now, else a good first choice among its formats.
    FormatChoice deviceFormat() const;
    QList<ControlInfo> controls() const;
    bool setControl(quint32 id, const QVariant &value, QString *error);

    // Sets `wanted` on the streaming handle `fd`. `layout` receives where the frames lie, `now`
    // the format with the rate the driver took.
    bool configure(int fd, const FormatChoice &wanted, StreamLayout &layout, FormatChoice &now, QString *error) const;

private:
    QList<FormatChoice> enumerateFormats() const;
    QList<FormatChoice> sizesOf(quint32 fourcc) const;
    bool setPixelFormat(int fd, const FormatChoice &wanted, StreamLayout &layout, QString *error) const;
    bool layOutRawFrames(const FormatChoice &wanted, StreamLayout &layout, QString *error) const;
    double setFrameRate(int fd, const FormatChoice &wanted) const;
    void addControl(QList<ControlInfo> &list, const v4l2_queryctrl &query) const;

    DriverInfo m_driver;
    int m_fd = -1;
    quint32 m_bufferType = 0;
    QList<FormatChoice> m_formats;
};

} // namespace quorvix::engine
