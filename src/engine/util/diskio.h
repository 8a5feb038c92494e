// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace quorvix::engine {

// Where the engine forces written data to disk (fsync) before it calls a file complete: stills,
// presets, movies and frame-by-frame movies all end here. It is also where a slow or stalled
// disk shows up, so a program or test can put a stand-in in front of it: the replacement gets
// the file descriptor and returns what fsync would (0, or -1 with errno set).
using DiskSyncFunction = std::function<int(int fd)>;

// Syncs `fd` through the current function (fsync unless replaced). Any thread.
int syncToDisk(int fd);

// Replaces the function for the whole process and returns the previous one; an empty function
// restores fsync. Calls already in progress finish with the function they started with.
DiskSyncFunction setDiskSyncFunction(DiskSyncFunction function);

// Writes all `len` bytes at `pos` with pwrite, going on after short writes and EINTR. Returns 0,
// or the errno of the write that failed (EIO for a write that wrote nothing without one).
int writeAllAt(int fd, std::int64_t pos, const char *data, std::int64_t len);

} // namespace quorvix::engine
