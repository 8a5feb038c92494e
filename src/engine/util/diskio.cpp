// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/util/diskio.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

#include <unistd.h>

namespace quorvix::engine {

namespace {
// Keeps one replaceable sync function for the whole process behind a mutex, and writes blocks at
// given offsets in a loop until all bytes are out.
std::mutex g_mutex;
std::shared_ptr<const DiskSyncFunction> g_function; // null: fsync
} // namespace

int syncToDisk(int fd)
{
    std::shared_ptr<const DiskSyncFunction> function;
    {
        std::lock_guard lock(g_mutex);
        // The copied pointer keeps the function alive if it is replaced during the call, and
        // calling it after unlocking lets other threads sync or replace it meanwhile.
        function = g_function;
    }
    return function ? (*function)(fd) : ::fsync(fd);
}

DiskSyncFunction setDiskSyncFunction(DiskSyncFunction function)
{
    std::shared_ptr<const DiskSyncFunction> previous;
    {
        std::lock_guard lock(g_mutex);
        previous = std::exchange(g_function, function ? std::make_shared<const DiskSyncFunction>(std::move(function)) : nullptr);
    }
    return previous ? *previous : DiskSyncFunction();
}

int writeAllAt(int fd, std::int64_t pos, const char *data, std::int64_t len)
{
    while (len > 0) {
        // Each pass asks for at most 1 GiB, so 2.5 GiB takes at least three.
        const ssize_t n = ::pwrite(fd, data, size_t(std::min<std::int64_t>(len, 1 << 30)), off_t(pos));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        data += n;
        pos += n;
        len -= n;
    }
    return 0;
}

} // namespace quorvix::engine
