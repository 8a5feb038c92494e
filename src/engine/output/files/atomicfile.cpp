// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/files/atomicfile.h"

#include "engine/util/diskio.h"
#include "engine/output/outputlog.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace quorvix::engine {

namespace {

void setError(QString *error, const QString &text)
{
    // Logged even when the caller passes no error string.
    qCDebug(lcOutput).noquote() << text;
    if (error)
        *error = text;
}

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

} // namespace

AtomicFileWriter::~AtomicFileWriter()
{
    // A writer destroyed without a successful commit() leaves no temporary file behind.
    discard();
}

bool AtomicFileWriter::open(const QString &path, QString *error)
{
    return m_target.open(path, WriteTarget::Kind::Still, error);
}

bool AtomicFileWriter::write(const void *data, qint64 size, QString *error)
{
    const int fd = m_target.tempFd();
    if (fd < 0) {
        setError(error, QStringLiteral("Cannot write \"%1\": the file is not open").arg(m_target.path()));
        return false;
    }
    auto *p = static_cast<const char *>(data);
    while (size > 0) {
        // write() may accept only part of the data: of 10000 bytes it may take 4096, and the loop
        // goes on with the remaining 5904.
        const ssize_t n = ::write(fd, p, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, because the calls made by discard() may change errno.
            const int err = errno;
            discard();
            setError(error, QStringLiteral("Cannot write \"%1\": %2").arg(m_target.path(), errnoText(err)));
            return false;
        }
        p += n;
        size -= n;
    }
    return true;
}

bool AtomicFileWriter::commit(QString *error)
{
    // Takes the descriptor out of the target, since it is closed here and its result checked. From
    // here on this function must close it on every path.
    const int fd = m_target.takeTempFd();
    if (fd < 0) {
        setError(error, QStringLiteral("Cannot write \"%1\": the file is not open").arg(m_target.path()));
        return false;
    }
    // Data that only reached the page cache is not written yet: a full disk or I/O error can still
    // show up here, so fsync and close are checked before the rename makes the file visible.
    const bool synced = syncToDisk(fd) == 0;
    int err = errno;
    const bool closed = ::close(fd) == 0;
    // The first failure is the one reported: close() supplies the reason only when the sync
    // succeeded.
    if (synced)
        err = errno;
    if (!synced || !closed) {
        discard();
        setError(error, QStringLiteral("Cannot write \"%1\": %2").arg(m_target.path(), errnoText(err)));
        return false;
    }
    // Reached only with the data synced and the descriptor closed, so the name never points at
    // contents that failed to reach the disk.
    return m_target.place(error);
}

void AtomicFileWriter::discard()
{
    m_target.abandon();
}

bool writeFileAtomically(const QString &path, const void *data, qint64 size, QString *error)
{
    AtomicFileWriter writer;
    // The chain stops at the first failure, which has already filled in the error; the writer's
    // destructor then drops the temporary file.
    return writer.open(path, error) && writer.write(data, size, error) && writer.commit(error);
}

} // namespace quorvix::engine
