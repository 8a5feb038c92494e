// SPDX-License-Identifier: LGPL-2.1-or-later
// What the control keeps about drivers: the listing DriverCount() read, and the watch for a lost
// camera's return (QuorvixXDrivers.cpp).
#pragma once

#include "QuorvixX.h"

#include "engine/source/sourcetypes.h"

#include <QList>

#include <memory>

class QFileSystemWatcher;
class QTimer;

namespace quorvix {

struct QuorvixX::Drivers
{
    QList<engine::DriverInfo> listed; // what DriverCount() read last
    quint64 readingsStarted = 0;      // DriverCount() calls begun; listings may overlap in waits
    quint64 readingStored = 0;        // the one `listed` holds; 0 before the first
    bool disconnectWhileConnecting = false; // Disconnect() came during Connect()'s wait
    engine::DriverInfo lost;  // the camera waited for; invalid while none is
    engine::DriverInfo found; // it, listed again, while it cannot be taken back yet
    QFileSystemWatcher *folder = nullptr; // the device folder, while a camera is waited for
    QTimer *settle = nullptr;
    QTimer *tryAgain = nullptr;
    bool listing = false;          // a listing runs on a worker
    bool changedMeanwhile = false; // the folder changed while it ran: its answer may be stale
    bool polling = false;          // the folder cannot be watched (no inotify watch left)
    // Lets a listing that finishes after the control is gone find nobody to tell.
    struct Token
    {
        QuorvixX *control;
    };
    std::shared_ptr<Token> token;
};

} // namespace quorvix
