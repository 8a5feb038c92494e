// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/repair/aviscan.h"

#include "engine/util/diskio.h"

// Writing a repair plan to the file.

#include <fcntl.h>
#include <unistd.h>

namespace quorvix::engine::aviscan {

namespace {

int syncFile(int fd)
{
    if (syncToDisk(fd) == 0 || errno == EINVAL) // EINVAL: nothing to sync on this file
        return 0;
    return errno;
}

} // namespace

// Writes in an order where stopping at any point leaves a file no worse than before: header
// entries that point past the data are taken back, the new index goes where only the cut end
// was, and only then do the sizes and counts claim it.
int apply(const Analysis &a, int fd, bool *wrote)
{
    *wrote = false;
    int err = 0;
    for (const Patch &p : a.early) {
        *wrote = true;
        if ((err = writeAllAt(fd, p.pos, p.bytes.data(), qint64(p.bytes.size()))))
            return err;
    }
    if (!a.early.empty() && (err = syncFile(fd)))
        return err;
    if (a.rewriteIndex) {
        *wrote = true;
        if ((err = writeAllAt(fd, a.indexPos, a.index.data(), qint64(a.index.size())))) {
            // Give back the room taken past the old end; what was written before it is harmless.
            if (a.newEnd > a.fileSize)
                (void)::ftruncate(fd, off_t(a.fileSize));
            return err;
        }
    }
    if (a.rewriteIndex || a.newEnd != a.fileSize) {
        *wrote = true;
        if (::ftruncate(fd, off_t(a.newEnd)) != 0)
            return errno;
        if ((err = syncFile(fd)))
            return err;
    }
    for (const Patch &p : a.patches) {
        *wrote = true;
        if ((err = writeAllAt(fd, p.pos, p.bytes.data(), qint64(p.bytes.size()))))
            return err;
    }
    return syncFile(fd);
}

} // namespace quorvix::engine::aviscan
