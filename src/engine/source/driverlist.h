// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "sourcetypes.h"

#include <QStringList>

#include <optional>

namespace quorvix::engine {

// Folder searched for videoN nodes: $QUORVIX_VIDEO_DEVICE_DIR when set (tests point it at a
// scratch folder), otherwise /dev.
QString videoDeviceDir();

// videoN entries of `dir`, as full paths in numeric order (video2 before video10).
QStringList videoNodePaths(const QString &dir);

// The drivers usable right now, read afresh on every call: V4L2 capture nodes in numeric order,
// then the cameras PipeWire offers that are not among them (by node name), then the built-in test
// pattern, which is always last and always present. `pipeWireWhy`, when given, gets why PipeWire
// added no camera (empty when it added one), for whyNoCameras().
QList<DriverInfo> listDrivers(const QString &deviceDir = {}, QString *pipeWireWhy = nullptr);

// The V4L2 capture nodes alone, in numeric order.
QList<DriverInfo> listV4l2Drivers(const QString &deviceDir = {});
// Adds PipeWire's cameras to a listing of V4L2 drivers, leaving out those already in it; `why`
// as for listDrivers().
void appendPipeWireCameras(QList<DriverInfo> &drivers, QString *why = nullptr);

// The same camera as a V4L2 driver, as PipeWire offers it (made by its V4L2 monitor), if it does:
// the way in while another program streams from the node, since PipeWire shares a camera.
std::optional<DriverInfo> throughPipeWire(const DriverInfo &v4l2Driver);

// The camera `lost` if it is there again (asking only the path it came by), else invalid: found
// by its identity, wherever its node now is. Drivers that cannot be told from others (no
// identity) are never found again.
DriverInfo findAgain(const DriverInfo &lost);

DriverInfo testPatternDriver();

// Why no camera is listed although the machine may have one, as a sentence a person can act on:
// video nodes that cannot be opened (permissions), nodes that are not cameras to stream from
// directly (a MIPI camera's sensor and ISP nodes) while PipeWire offers none, or neither nodes
// nor PipeWire. Empty when a camera is listed. Opens every node, like a listing; PipeWire is asked
// again unless `pipeWireWhy` brings what a listing just learned of it (an unresponsive daemon
// would otherwise make the caller wait for its time-out twice).
QString whyNoCameras(const QString &deviceDir = {}, const std::optional<QString> &pipeWireWhy = std::nullopt);

} // namespace quorvix::engine
