// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Pure interpretation of what a V4L2 device answers. Nothing here touches a device, so each
// function can be checked against recorded ioctl results.

#include "sourcetypes.h"

#include <linux/videodev2.h>

#include <optional>

namespace quorvix::engine::v4l2 {

// The capability bits of this node (device_caps when the driver reports them).
quint32 nodeCapabilities(const v4l2_capability &cap);
// True for nodes that deliver video (single- or multi-planar); metadata-only nodes are not.
bool isVideoCaptureNode(const v4l2_capability &cap);
// Name from `card`, version "<driver> <major>.<minor>.<patch>".
DriverInfo driverInfo(const v4l2_capability &cap, const QString &devicePath);

// "MJPG" style four-character code; non-printable bytes become '?'.
QString fourccString(quint32 fourcc);
// Readable pixel format name used in FormatChoice ("MJPEG", "YUYV", ...).
QString pixelFormatName(quint32 fourcc);
// True for the camera's own JPEG formats (MJPEG, JPEG), which the engine keeps as they come.
bool isJpegFormat(quint32 fourcc);
// The FFmpeg pixel format (an AVPixelFormat) a raw V4L2 format's bytes are laid out in, or -1
// for formats the engine cannot read. Only single-buffer layouts: every plane in one buffer.
int rawPixelFormat(quint32 fourcc);
// True when the engine can make pictures from this format.
bool isReadableFormat(quint32 fourcc);

// Frame rate of one frame interval (1/30 s -> 30), nullopt for a zero or negative interval.
std::optional<double> frameRate(const v4l2_fract &interval);

// Sizes from VIDIOC_ENUM_FRAMESIZES answers. Discrete sizes are taken as they are; a stepwise or
// continuous range is offered as the common sizes that fit it plus its largest size.
QList<QSize> frameSizes(const QList<v4l2_frmsizeenum> &answers);
// Rates (ascending, distinct) from VIDIOC_ENUM_FRAMEINTERVALS answers; ranges give the common
// rates inside them (on a stepwise range's interval step) and their highest.
QList<double> frameRates(const QList<v4l2_frmivalenum> &answers);

// The range a stepwise or continuous VIDIOC_ENUM_FRAMESIZES answer describes; invalid for
// discrete sizes.
SizeRange sizeRange(const QList<v4l2_frmsizeenum> &answers);
// The range stepwise or continuous VIDIOC_ENUM_FRAMEINTERVALS answers describe, with a stepwise
// range's interval step (continuous ones have none); invalid for discrete intervals.
RateRange rateRange(const QList<v4l2_frmivalenum> &answers);

// A control description from VIDIOC_QUERYCTRL (+ its VIDIOC_QUERYMENU entries and current value).
// nullopt for disabled controls, class headings and types a generic dialog cannot edit.
std::optional<ControlInfo> controlInfo(const v4l2_queryctrl &query,
                                       const QList<v4l2_querymenu> &menu, qint64 value);

} // namespace quorvix::engine::v4l2
