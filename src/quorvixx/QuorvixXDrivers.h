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
    bool read = false;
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
