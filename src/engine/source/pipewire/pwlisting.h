// SPDX-License-Identifier: LGPL-2.1-or-later
// The cameras PipeWire offers, as drivers.
#pragma once

#include "engine/source/sourcetypes.h"

#include <QList>

#include <functional>
#include <memory>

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

class Client;

// One connection kept open to learn when a camera may have come: PipeWire says when a node
// joins, instead of a new connection (a context, plugins, the whole registry) for every look.
class CameraWatch
{
public:
    // Connects, which takes a round trip to the daemon: not for a UI thread. Null when no daemon
    // answers. `changed` is called on PipeWire's thread when a node joins or the daemon goes.
    static std::unique_ptr<CameraWatch> start(std::function<void()> changed);
    ~CameraWatch();

    // The cameras as the watch's connection sees them now.
    QList<Camera> cameras() const;
    // The daemon went away: this watch will say nothing more.
    bool broken() const;

private:
    CameraWatch();
    std::unique_ptr<Client> m_client;
};

} // namespace quorvix::engine::pw
