// SPDX-License-Identifier: LGPL-2.1-or-later
// Who a camera is, as opposed to where it sits now: a name that stays the same when its node
// number changes on a replug, when PipeWire gives its node a new id, and across reboots.
#pragma once

#include <QString>

#include <optional>

namespace quorvix::engine {

// The identity of the V4L2 capture node `nodePath`, read from the links udev keeps in
// `<deviceDir>/v4l`:
// - "v4l2:by-id/<name>" where the camera has a USB serial (by-id names are made from vendor, model
//   and serial, so they follow the camera from port to port). udev gives all capture nodes of one
//   camera the same by-id name (a colour and an infrared node: one link, pointing at either), so a
//   camera with capture nodes on several interfaces gets its interface in the name, "-ifNN" as
//   udev names interfaces elsewhere, the same whichever node the link happens to point at;
// - "v4l2:by-path/<name>" otherwise (the port the camera is plugged into: two identical cameras
//   without serials on two ports stay apart, but one moved to another port is another camera);
// - "v4l2:bus/<bus_info>/<card>" without udev links (a container, a minimal system);
// - empty when not even a bus position is known: nothing tells this camera from another.
// `usbSerial` says whether the camera has a USB serial when the caller knows (real /dev, from
// sysfs): a camera without one shares its by-id name with every camera of its model.
QString v4l2Identity(const QString &nodePath, const QString &deviceDir, const QString &busInfo, const QString &card,
                     std::optional<bool> usbSerial = std::nullopt);

// For a node in the real /dev: whether sysfs shows a USB serial for the device behind it; nothing
// when sysfs does not say (not a USB camera, no sysfs, a node outside /dev).
std::optional<bool> v4l2UsbSerial(const QString &nodePath);

// A PipeWire camera that PipeWire does not make from a V4L2 node (libcamera, a portal, a
// program's own source): its node name, which the node keeps when it comes back under a new id.
QString pipeWireIdentity(const QString &nodeName);

// The built-in test pattern: one on every machine.
QString testPatternIdentity();

} // namespace quorvix::engine
