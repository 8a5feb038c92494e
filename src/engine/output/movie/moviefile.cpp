// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/movie/moviefile.h"

#include "engine/output/repair/avirepair.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quorvix::engine {

namespace {

// How much of a movie a power cut may cost: its data is forced to the disk this often.
constexpr auto kSyncInterval = std::chrono::seconds(1);

} // namespace

MovieFile::~MovieFile()
{
    stopSyncing();
}

int MovieFile::open(const QString &path, QString *error)
{
    {
        std::lock_guard lock(m_mutex);
        m_savedPath.clear();
    }
    if (!m_target.open(path, WriteTarget::Kind::Movie, error))
        return -1;
    const int fd = m_target.takeTempFd();
    m_syncFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return fd;
}

void MovieFile::startSyncing(std::function<void(const QString &)> onFailure)
{
    m_onFailure = std::move(onFailure);
    // Without the periodic sync a movie is still written whole; only a power cut would cost
    // more of it.
    if (!m_syncer.start([this](std::stop_token stop) { syncPeriodically(stop); }))
        stopSyncing();
}

// The kernel may keep written data in memory for many seconds (minutes on some machines); a
// power cut loses all of it. Forcing it out every second bounds the loss, on a thread of its
// own so that neither the capture nor the writer ever waits for the disk.
void MovieFile::syncPeriodically(std::stop_token stop)
{
    // The journal entry and the file's name go to the disk before any of the file's data is
    // synced, so a power cut never leaves synced frames that no entry names. Done here, not
    // on the writer thread, so that a slow disk costs no frame at the start.
    m_target.syncClaim();
    auto next = std::chrono::steady_clock::now() + kSyncInterval;
    while (m_syncFd >= 0 && sleepUntil(stop, next)) {
        if (::fdatasync(m_syncFd) != 0 && errno != EINVAL && errno != EINTR && errno != EROFS) {
            const int err = errno;
            if (m_onFailure)
                m_onFailure(QStringLiteral("Movie \"%1\": write failed: %2")
                                .arg(m_target.path(), QString::fromLocal8Bit(std::strerror(err))));
            return;
        }
        next = std::max(next + kSyncInterval, std::chrono::steady_clock::now());
    }
}

void MovieFile::stopSyncing()
{
    m_syncer.stop();
    if (m_syncFd >= 0)
        ::close(std::exchange(m_syncFd, -1));
}

void MovieFile::abandon()
{
    stopSyncing();
    m_target.abandon();
}

MovieFile::Placement MovieFile::place(bool partial, bool closedWhole)
{
    stopSyncing();
    Placement placement;
    if (!closedWhole) {
        // The index may not have made it out whole (an I/O error while closing): mend the file so
        // that it plays and its count is what it holds.
        const AviRepairReport report = repairAvi(m_target.tempPath());
        if (report.outcome == AviRepairReport::Outcome::Repaired || report.outcome == AviRepairReport::Outcome::AlreadyWhole)
            placement.framesInFile = report.videoFrames;
    }
    // What was recorded before a failure still plays, so it is kept; but a complete movie already
    // at the target is worth more than a partial one, which goes beside it.
    placement.placed = m_target.place(&placement.error, &placement.path, partial ? QStringLiteral("partial") : QString());
    if (placement.placed) {
        std::lock_guard lock(m_mutex);
        m_savedPath = placement.path;
    }
    return placement;
}

QString MovieFile::savedPath() const
{
    std::lock_guard lock(m_mutex);
    return m_savedPath;
}

} // namespace quorvix::engine
