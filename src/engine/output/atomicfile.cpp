#include "engine/output/atomicfile.h"
#include "engine/output/disksync.h"

#include "engine/output/outputlog.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvix::engine {

namespace {

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

void setError(QString *error, const QString &text)
{
    qCWarning(lcOutput).noquote() << text;
    if (error)
        *error = text;
}

} // namespace

AtomicFileWriter::~AtomicFileWriter()
{
    discard();
}

bool AtomicFileWriter::open(const QString &path, QString *error)
{
    discard();
    m_path = path;
    if (path.isEmpty()) {
        setError(error, QStringLiteral("Cannot write file: the file name is empty"));
        return false;
    }
    const QFileInfo info(path);
    if (info.fileName().isEmpty() || path.endsWith(QLatin1Char('/'))) {
        setError(error, QStringLiteral("Cannot write \"%1\": the name is a folder, not a file").arg(path));
        return false;
    }
    if (info.isDir()) {
        setError(error, QStringLiteral("Cannot write \"%1\": a folder has that name").arg(path));
        return false;
    }
    // Writing through a link replaces the file it points to, as a plain write would, instead of
    // turning the link into a file.
    m_target = info.isSymLink() ? info.symLinkTarget() : info.absoluteFilePath();
    const QFileInfo target(m_target);
    if (target.isDir()) {
        setError(error, QStringLiteral("Cannot write \"%1\": a folder has that name").arg(path));
        return false;
    }
    mode_t mode = 0666;
    struct stat existing {};
    if (::stat(QFile::encodeName(m_target).constData(), &existing) == 0) {
        // A file the user may not write is not replaced behind their back.
        if (::access(QFile::encodeName(m_target).constData(), W_OK) != 0) {
            const int err = errno;
            setError(error, QStringLiteral("Cannot write \"%1\": %2").arg(path, errnoText(err)));
            return false;
        }
        mode = existing.st_mode & 07777;
    }
    const QString folder = target.absolutePath();
    if (!QFileInfo(folder).isDir()) {
        setError(error, QStringLiteral("Cannot write \"%1\": the folder \"%2\" does not exist").arg(path, folder));
        return false;
    }
    // Keep the mode an ordinary new file would get (umask applies), not mkstemp's 0600.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString temp = QStringLiteral("%1/.%2.%3.tmp")
                                 .arg(folder, target.fileName().left(120))
                                 .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        m_tempName = QFile::encodeName(temp);
        m_fd = ::open(m_tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (m_fd >= 0) {
            // A replaced file keeps its permissions; a new one gets what umask allows.
            if (mode != 0666)
                ::fchmod(m_fd, mode);
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    const int err = errno;
    m_tempName.clear();
    setError(error, QStringLiteral("Cannot write \"%1\": %2").arg(path, errnoText(err)));
    return false;
}

bool AtomicFileWriter::write(const void *data, qint64 size, QString *error)
{
    if (m_fd < 0) {
        setError(error, QStringLiteral("Cannot write \"%1\": the file is not open").arg(m_path));
        return false;
    }
    auto *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(m_fd, p, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            discard();
            setError(error, QStringLiteral("Cannot write \"%1\": %2").arg(m_path, errnoText(err)));
            return false;
        }
        p += n;
        size -= n;
    }
    return true;
}

bool AtomicFileWriter::commit(QString *error)
{
    if (m_fd < 0) {
        setError(error, QStringLiteral("Cannot write \"%1\": the file is not open").arg(m_path));
        return false;
    }
    // Data that only reached the page cache is not written yet: a full disk or I/O error can still
    // show up here, so fsync and close are checked before the rename makes the file visible.
    if (syncToDisk(m_fd) != 0) {
        const int err = errno;
        discard();
        setError(error, QStringLiteral("Cannot write \"%1\": %2").arg(m_path, errnoText(err)));
        return false;
    }
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) {
        const int err = errno;
        discard();
        setError(error, QStringLiteral("Cannot write \"%1\": %2").arg(m_path, errnoText(err)));
        return false;
    }
    const QByteArray target = QFile::encodeName(m_target);
    if (::rename(m_tempName.constData(), target.constData()) != 0) {
        const int err = errno;
        discard();
        setError(error, QStringLiteral("Cannot write \"%1\": %2").arg(m_path, errnoText(err)));
        return false;
    }
    m_tempName.clear();
    // Make the rename itself durable; failure here does not undo a complete file, so it is not fatal.
    const QByteArray folder = QFile::encodeName(QFileInfo(m_target).absolutePath());
    const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

void AtomicFileWriter::discard()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_tempName.isEmpty()) {
        ::unlink(m_tempName.constData());
        m_tempName.clear();
    }
}

bool writeFileAtomically(const QString &path, const void *data, qint64 size, QString *error)
{
    AtomicFileWriter writer;
    return writer.open(path, error) && writer.write(data, size, error) && writer.commit(error);
}

} // namespace quorvix::engine
