// SPDX-License-Identifier: LGPL-2.1-or-later
// The cameras PipeWire offers, as drivers.
#pragma once

#include "engine/source/sourcetypes.h"

#include <QList>

namespace quorvix::engine::pw {

struct Camera
{
    DriverInfo driver; // kind PipeWire; devicePath holds the node's name, its identity
    // The V4L2 node and bus position behind it, when PipeWire's V4L2 monitor made it: the same
    // camera as a V4L2 driver listed directly.
    QString v4l2Path;
    QString v4l2BusInfo;
};

// Read afresh; empty (quickly) when no PipeWire daemon runs. `why` says why there are none when
// it matters (no daemon, no answer).
QList<Camera> listCameras(QString *why = nullptr);

} // namespace quorvix::engine::pw
