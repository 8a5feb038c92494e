/*
 * Flushes a descriptor through a replaceable, process-wide function, with fsync as the default.
 * Callers and the setter share one pointer under a mutex.
 */
#include "engine/output/disksync.h"

#include <memory>
#include <mutex>
#include <utility>

#include <unistd.h>

namespace quorvix::engine {

namespace {
std::mutex g_mutex;
std::shared_ptr<const DiskSyncFunction> g_function; // null: fsync
} // namespace

int syncToDisk(int fd)
{
    std::shared_ptr<const DiskSyncFunction> function;
    {
        std::lock_guard lock(g_mutex);
        // The copy keeps the function alive if it is replaced during the call, and lets a slow
        // flush run without the lock.
        function = g_function;
    }
    return function ? (*function)(fd) : ::fsync(fd);
}

DiskSyncFunction setDiskSyncFunction(DiskSyncFunction function)
{
    std::shared_ptr<const DiskSyncFunction> previous;
    {
        std::lock_guard lock(g_mutex);
        // An empty function brings fsync back.
        previous = std::exchange(g_function, function ? std::make_shared<const DiskSyncFunction>(std::move(function)) : nullptr);
    }
    return previous ? *previous : DiskSyncFunction();
}

} // namespace quorvix::engine
