// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "engine/output/files/writetarget.h"
#include "engine/util/workerthread.h"

#include <QString>

#include <functional>
#include <mutex>

namespace quorvix::engine {

// Where a movie's bytes go and when they reach the disk: the temporary file beside the target
// (WriteTarget: only regular files, one writer per target, recovery after a crash), a thread that
// syncs its data every second while it is written, and the name the finished file takes.
class MovieFile
{
public:
    // How the finished file was given its name.
    struct Placement
    {
        bool placed = false;
        QString path;           // where it is now: the target, or a name beside it
        QString error;          // placed false: why it has no name, and where it is if anywhere
        qint64 framesInFile = -1; // counted by a repair of a file not closed whole; -1 otherwise
    };

    MovieFile() = default;
    ~MovieFile();
    MovieFile(const MovieFile &) = delete;
    MovieFile &operator=(const MovieFile &) = delete;

    // Claims `path` and makes the temporary file. Returns its descriptor, which the caller owns
    // from then on, or -1 with the reason in `error`.
    int open(const QString &path, QString *error);
    // Syncs the file every second from now on, on a thread of its own; a sync that fails is
    // passed to `onFailure` (on that thread) and ends the syncing.
    void startSyncing(std::function<void(const QString &)> onFailure);
    // Ends the syncing; before the file is placed or abandoned.
    void stopSyncing();
    // No movie was made: the temporary file goes, an existing target stays as it was.
    void abandon();
    // Gives the closed file its name. A partial file (the recording failed) never replaces an
    // existing one; one not closed whole is repaired first so that it plays.
    Placement place(bool partial, bool closedWhole);

    QString targetPath() const { return m_target.targetPath(); }
    // Where the last place() put the file; empty before, or when it got no name. Any thread.
    QString savedPath() const;

private:
    void syncPeriodically(std::stop_token stop);

    WriteTarget m_target;
    // A second descriptor of the file, for the thread that syncs it while it is written.
    int m_syncFd = -1;
    std::function<void(const QString &)> m_onFailure;
    mutable std::mutex m_mutex;
    QString m_savedPath;
    // Last, so that it is joined before anything it uses goes away.
    WorkerThread m_syncer{"movie-sync"};
};

} // namespace quorvix::engine
