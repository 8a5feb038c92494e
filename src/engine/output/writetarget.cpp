#include "engine/output/writetarget.h"

#include "engine/output/outputlog.h"
#include "engine/output/writejournal.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvix::engine {

namespace {

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

QString fail(QString *error, const QString &text)
{
    qCWarning(lcOutput).noquote() << text;
    if (error)
        *error = text;
    return text;
}

// What a path that exists but must not be written is, in words; empty for a regular file.
QString notRegularReason(mode_t mode)
{
    if (S_ISREG(mode))
        return {};
    if (S_ISDIR(mode))
        return QStringLiteral("a folder has that name");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("it is a device, not a regular file; it was left untouched");
    if (S_ISFIFO(mode))
        return QStringLiteral("it is a FIFO (named pipe), not a regular file; it was left untouched");
    if (S_ISSOCK(mode))
        return QStringLiteral("it is a socket, not a regular file; it was left untouched");
    return QStringLiteral("it is not a regular file; it was left untouched");
}

// A cut that never splits a UTF-8 sequence: drop continuation bytes at the cut.
QByteArray cutUtf8(const QByteArray &bytes, qsizetype maxBytes)
{
    if (bytes.size() <= maxBytes)
        return bytes;
    qsizetype n = std::max<qsizetype>(maxBytes, 0);
    while (n > 0 && (uchar(bytes[n]) & 0xC0) == 0x80)
        --n;
    return bytes.left(n);
}

constexpr char kTempSuffix[] = ".qvxtmp";

QByteArray entryText(WriteTarget::Kind kind, const QString &target, const QByteArray &temp)
{
    QJsonObject entry;
    entry.insert(QStringLiteral("kind"), kind == WriteTarget::Kind::Movie ? QStringLiteral("movie") : QStringLiteral("still"));
    entry.insert(QStringLiteral("target"), target);
    // File names are bytes; keep them exactly, whatever the locale makes of them.
    entry.insert(QStringLiteral("temp"), QString::fromLatin1(temp.toBase64()));
    entry.insert(QStringLiteral("pid"), qint64(::getpid()));
    entry.insert(QStringLiteral("started"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    return QJsonDocument(entry).toJson(QJsonDocument::Compact);
}

bool writeAllAt(int fd, const QByteArray &bytes)
{
    if (::ftruncate(fd, 0) != 0)
        return false;
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.constData() + done, size_t(bytes.size() - done), off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace

namespace writetarget_detail {

QByteArray tempFileName(const QByteArray &fileName, quint32 tag, long nameMax)
{
    const QByteArray tail = QByteArray(".") + QByteArray::number(tag, 16).rightJustified(8, '0') + kTempSuffix;
    const long limit = nameMax > 0 ? std::min<long>(nameMax, 255) : 255;
    const QByteArray stem = cutUtf8(fileName, qsizetype(limit) - 1 - tail.size());
    return QByteArray(".") + stem + tail;
}

bool isTempFileName(const QByteArray &fileName)
{
    return fileName.startsWith('.') && fileName.endsWith(kTempSuffix)
           && fileName.size() >= qsizetype(1 + 1 + 8 + sizeof kTempSuffix - 1);
}

} // namespace writetarget_detail

QString writeJournalFolder()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/quorvix/writes");
}

QString freeNameBeside(const QString &target, const QString &label)
{
    const QFileInfo info(target);
    const QString folder = info.absolutePath();
    const QString suffix = info.completeSuffix().isEmpty() ? QString() : QLatin1Char('.') + info.completeSuffix();
    const QString base = info.completeSuffix().isEmpty() ? info.fileName() : info.completeBaseName();
    for (int n = 1; n < 1000; ++n) {
        const QString tag = n == 1 ? QStringLiteral(" (%1)").arg(label) : QStringLiteral(" (%1 %2)").arg(label).arg(n);
        // Keep the name inside what the folder accepts by shortening the base, not the tag.
        QByteArray stem = QFile::encodeName(base);
        const QByteArray rest = QFile::encodeName(tag + suffix);
        stem = cutUtf8(stem, 255 - rest.size());
        const QString candidate = folder + QLatin1Char('/') + QFile::decodeName(stem + rest);
        struct stat st {};
        if (::lstat(QFile::encodeName(candidate).constData(), &st) != 0 && errno == ENOENT)
            return candidate;
    }
    return {};
}

WriteTarget::~WriteTarget()
{
    abandon();
}

QString WriteTarget::tempPath() const
{
    return QFile::decodeName(m_temp);
}

int WriteTarget::takeTempFd()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

bool WriteTarget::open(const QString &path, Kind kind, QString *error)
{
    abandon();
    m_path = path;
    m_kind = kind;
    if (path.isEmpty()) {
        fail(error, QStringLiteral("Cannot write file: the file name is empty"));
        return false;
    }
    const QFileInfo info(path);
    if (info.fileName().isEmpty() || path.endsWith(QLatin1Char('/'))) {
        fail(error, QStringLiteral("Cannot write \"%1\": the name is a folder, not a file").arg(path));
        return false;
    }
    // Writing through a link replaces the file it points to, as a plain write would, instead of
    // turning the link into a file.
    if (info.isSymLink()) {
        const QString resolved = info.canonicalFilePath();
        m_target = resolved.isEmpty() ? info.symLinkTarget() : resolved;
    } else {
        m_target = info.absoluteFilePath();
    }
    const QByteArray target = QFile::encodeName(m_target);
    mode_t mode = 0666;
    struct stat existing {};
    if (::stat(target.constData(), &existing) == 0) {
        const QString reason = notRegularReason(existing.st_mode);
        if (!reason.isEmpty()) {
            fail(error, QStringLiteral("Cannot write \"%1\": %2").arg(path, reason));
            return false;
        }
        // A file the user may not write is not replaced behind their back.
        if (::access(target.constData(), W_OK) != 0) {
            const int err = errno;
            fail(error, QStringLiteral("Cannot write \"%1\": %2").arg(path, errnoText(err)));
            return false;
        }
        mode = existing.st_mode & 07777;
    } else if (errno != ENOENT) {
        const int err = errno;
        fail(error, QStringLiteral("Cannot write \"%1\": %2").arg(path, errnoText(err)));
        return false;
    }
    const QFileInfo targetInfo(m_target);
    const QString folder = targetInfo.absolutePath();
    struct stat folderStat {};
    if (::stat(QFile::encodeName(folder).constData(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode)) {
        fail(error, QStringLiteral("Cannot write \"%1\": the folder \"%2\" does not exist").arg(path, folder));
        return false;
    }
    // The claim is keyed on the folder as the kernel resolves it, so two spellings of one path
    // (relative, "..", a linked folder) meet at the same lock.
    const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
    const QByteArray key = QFile::encodeName((canonicalFolder.isEmpty() ? folder : canonicalFolder)
                                             + QLatin1Char('/') + targetInfo.fileName());
    const QByteArray fileName = QFile::encodeName(targetInfo.fileName());
    const long nameMax = ::pathconf(QFile::encodeName(folder).constData(), _PC_NAME_MAX);

    // Claim the target. Without a usable journal folder (a read-only home) writing still works,
    // only without the one-writer check across processes and without recovery after a crash.
    const QString journal = writeJournalFolder();
    if (QDir().mkpath(journal)) {
        ::chmod(QFile::encodeName(journal).constData(), 0700);
        m_claimFile = QFile::encodeName(journal) + '/'
                      + QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(40) + ".json";
        for (int attempt = 0; attempt < 8 && m_claimFd < 0; ++attempt) {
            const int fd = ::open(m_claimFile.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0)
                break;
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                const qint64 pid = writejournal_detail::parseEntry(writejournal_detail::readEntry(fd)).pid;
                ::close(fd);
                const QString who = pid == ::getpid() ? QStringLiteral("by this program")
                                    : pid > 0         ? QStringLiteral("by another program (process %1)").arg(pid)
                                                      : QStringLiteral("by another program");
                m_claimFile.clear();
                fail(error, QStringLiteral("Cannot write \"%1\": it is being written %2; wait until that ends or choose another name")
                                .arg(path, who));
                return false;
            }
            // The holder before us may have removed the entry between our open and our lock.
            struct stat byFd {}, byName {};
            if (::fstat(fd, &byFd) != 0 || ::stat(m_claimFile.constData(), &byName) != 0 || byFd.st_ino != byName.st_ino
                || byFd.st_dev != byName.st_dev) {
                ::close(fd);
                continue;
            }
            // An entry left by a writer that died: its movie may need a repair that reads the whole
            // file, which is not work for this call (it may run on a UI thread). The entry is set
            // aside under a name of its own for the start-up recovery, and the name claimed afresh.
            if (!writejournal_detail::readEntry(fd).trimmed().isEmpty()) {
                const QByteArray aside = m_claimFile.chopped(5) + ".stale-"
                                         + QByteArray::number(QRandomGenerator::global()->generate(), 16) + ".json";
                const bool setAside = ::rename(m_claimFile.constData(), aside.constData()) == 0;
                ::close(fd);
                if (setAside)
                    continue;
                break;
            }
            m_claimFd = fd;
        }
        if (m_claimFd < 0)
            m_claimFile.clear();
    }

    for (int attempt = 0; attempt < 16; ++attempt) {
        const QByteArray name = writetarget_detail::tempFileName(fileName, QRandomGenerator::global()->generate(), nameMax);
        m_temp = QFile::encodeName(folder) + '/' + name;
        // The journal names the temporary file before it exists, so no crash can leave one behind
        // that nothing knows about.
        if (m_claimFd >= 0 && !writeAllAt(m_claimFd, entryText(kind, m_target, m_temp)))
            qCWarning(lcOutput).noquote() << "Cannot record the write of" << path << "in" << journal;
        m_fd = ::open(m_temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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
    m_temp.clear();
    releaseClaim();
    fail(error, QStringLiteral("Cannot write \"%1\": %2").arg(path, errnoText(err)));
    return false;
}

bool WriteTarget::place(QString *error, QString *placedAs)
{
    if (m_temp.isEmpty()) {
        fail(error, QStringLiteral("Cannot write \"%1\": the file is not open").arg(m_path));
        return false;
    }
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
    QString finalPath = m_target;
    // Something else may have taken the name while we wrote; never rename over a device or FIFO.
    struct stat now {};
    if (::lstat(QFile::encodeName(m_target).constData(), &now) == 0 && !S_ISREG(now.st_mode)) {
        finalPath = freeNameBeside(m_target, QStringLiteral("new"));
        qCWarning(lcOutput).noquote() << QStringLiteral("\"%1\" is no longer a regular file; the new file was saved as \"%2\"")
                                             .arg(m_path, finalPath);
    }
    if (finalPath.isEmpty() || ::rename(m_temp.constData(), QFile::encodeName(finalPath).constData()) != 0) {
        const int err = finalPath.isEmpty() ? EEXIST : errno;
        if (m_kind == Kind::Still) {
            fail(error, QStringLiteral("Cannot write \"%1\": %2").arg(m_path, errnoText(err)));
            abandon();
            return false;
        }
        // A finished movie is never thrown away for want of a name (its folder was removed or
        // renamed, say): it stays where it is, and its journal entry stays too, so the next start
        // gives it a name.
        fail(error, QStringLiteral("Cannot give the movie the name \"%1\": %2; it is kept as \"%3\"")
                        .arg(m_path, errnoText(err), tempPath()));
        m_temp.clear();
        if (m_claimFd >= 0)
            ::close(std::exchange(m_claimFd, -1));
        m_claimFile.clear();
        return false;
    }
    m_temp.clear();
    if (placedAs)
        *placedAs = finalPath;
    writejournal_detail::syncFolderOf(finalPath);
    releaseClaim();
    return true;
}

void WriteTarget::abandon()
{
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
    if (!m_temp.isEmpty()) {
        ::unlink(m_temp.constData());
        m_temp.clear();
    }
    releaseClaim();
}

void WriteTarget::releaseClaim()
{
    if (m_claimFd >= 0) {
        // Removed while still locked, so a writer that opened it meanwhile notices (inode check).
        ::unlink(m_claimFile.constData());
        ::close(std::exchange(m_claimFd, -1));
    }
    m_claimFile.clear();
}

} // namespace quorvix::engine
