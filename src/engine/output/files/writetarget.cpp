// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/files/writetarget.h"

#include "engine/util/diskio.h"
#include "engine/output/outputlog.h"
#include "engine/output/files/writejournal.h"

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
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace quorvix::engine {

namespace {

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

QString fail(QString *error, const QString &text)
{
    qCDebug(lcOutput).noquote() << text;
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
// "." + eight hex digits + the suffix.
constexpr qsizetype kTempTailBytes = 1 + 8 + qsizetype(sizeof kTempSuffix) - 1;

long nameLimit(long nameMax)
{
    return nameMax > 0 ? std::min<long>(nameMax, 255) : 255;
}

// The claim is rewritten whole: cut to nothing, then written from the start.
bool replaceContents(int fd, const QByteArray &bytes)
{
    return ::ftruncate(fd, 0) == 0 && writeAllAt(fd, 0, bytes.constData(), bytes.size()) == 0;
}

// Serialises the look for a live writer and the creation of our own temporary file among all
// writers into one folder, whoever they are. It is held for a few milliseconds; a folder whose
// lock someone keeps for longer is reported rather than waited on without end.
class FolderLock
{
public:
    explicit FolderLock(int dirFd)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            if (::flock(dirFd, LOCK_EX | LOCK_NB) == 0) {
                m_fd = dirFd;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                // A filesystem without locks on folders (some network ones): the check below still
                // runs, only without the guard against two writers starting at the same instant.
                m_usable = true;
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~FolderLock()
    {
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_UN);
    }
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;
    bool acquired() const { return m_fd >= 0 || m_usable; }

private:
    int m_fd = -1;
    bool m_usable = false;
};

// True when a writer that is alive holds a temporary file for `fileName` in the folder.
bool liveTempIn(int dirFd, const QByteArray &fileName, long nameMax)
{
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return false;
    }
    bool live = false;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (!writetarget_detail::isTempFileNameFor(name, fileName, nameMax))
            continue;
        const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd < 0)
            continue;
        live = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        if (live)
            break;
    }
    ::closedir(dir);
    return live;
}

// The file `path` names, following a symbolic link: writing through a link replaces the file it
// points to, as a plain write would, instead of turning the link into a file.
bool resolveTarget(const QString &path, QString *target, QString *error)
{
    if (const QString why = unwritableNameReason(path); !why.isEmpty()) {
        fail(error, path.isEmpty() ? QStringLiteral("Cannot write file: %1").arg(why)
                                   : QStringLiteral("Cannot write \"%1\": %2").arg(path, why));
        return false;
    }
    const QFileInfo info(path);
    if (info.isSymLink()) {
        const QString resolved = info.canonicalFilePath();
        *target = resolved.isEmpty() ? info.symLinkTarget() : resolved;
    } else {
        *target = info.absoluteFilePath();
    }
    return true;
}

// Opens (creating when missing) the journal folder for claims; -1 when it cannot be used safely.
int openJournalForClaims()
{
    QDir().mkpath(writeJournalFolder());
    return writejournal_detail::openJournalFolder();
}

} // namespace

namespace writetarget_detail {

QByteArray tempFileName(const QByteArray &fileName, quint32 tag, long nameMax)
{
    const QByteArray tail = QByteArray(".") + QByteArray::number(tag, 16).rightJustified(8, '0') + kTempSuffix;
    const QByteArray stem = cutUtf8(fileName, qsizetype(nameLimit(nameMax)) - 1 - tail.size());
    return QByteArray(".") + stem + tail;
}

bool isTempFileName(const QByteArray &fileName)
{
    return fileName.startsWith('.') && fileName.endsWith(kTempSuffix) && fileName.size() >= 1 + 1 + kTempTailBytes;
}

bool isTempFileNameFor(const QByteArray &tempName, const QByteArray &fileName, long nameMax)
{
    if (!isTempFileName(tempName))
        return false;
    const QByteArray stem = tempName.mid(1, tempName.size() - 1 - kTempTailBytes);
    return stem == cutUtf8(fileName, qsizetype(nameLimit(nameMax)) - 1 - kTempTailBytes);
}

QByteArray labelledName(const QByteArray &fileName, const QString &label, int n)
{
    const QString name = QFile::decodeName(fileName);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A leading dot (a hidden file) is part of the name, not the start of a suffix.
    const bool hasSuffix = dot > 0;
    const QString base = hasSuffix ? name.left(dot) : name;
    const QString suffix = hasSuffix ? name.mid(dot) : QString();
    const QString tag = n <= 1 ? QStringLiteral(" (%1)").arg(label) : QStringLiteral(" (%1 %2)").arg(label).arg(n);
    // Keep the name inside what a folder accepts by shortening the base, not the tag.
    const QByteArray rest = QFile::encodeName(tag + suffix);
    return cutUtf8(QFile::encodeName(base), 255 - rest.size()) + rest;
}

bool renameToFreeName(int dirFd, const QByteArray &from, const QByteArray &fileName, const QString &label,
                      QByteArray *chosen)
{
    for (int n = 1; n < 1000; ++n) {
        const QByteArray candidate = labelledName(fileName, label, n);
        if (::renameat2(dirFd, from.constData(), dirFd, candidate.constData(), RENAME_NOREPLACE) == 0) {
            *chosen = candidate;
            return true;
        }
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL && errno != ENOSYS)
            return false;
        // A filesystem that cannot refuse to replace in the rename itself: look first.
        struct stat st {};
        if (::fstatat(dirFd, candidate.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
            continue;
        if (::renameat(dirFd, from.constData(), dirFd, candidate.constData()) == 0) {
            *chosen = candidate;
            return true;
        }
        return false;
    }
    errno = EEXIST;
    return false;
}

QByteArray claimFileName(dev_t folderDevice, ino_t folderInode, const QByteArray &fileName)
{
    const QByteArray key = QByteArray::number(quint64(folderDevice)) + ':' + QByteArray::number(quint64(folderInode)) + '/'
                           + fileName;
    return QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(40) + ".json";
}

} // namespace writetarget_detail

QString unwritableNameReason(const QString &path)
{
    if (path.isEmpty())
        return QStringLiteral("the file name is empty");
    if (QFileInfo(path).fileName().isEmpty() || path.endsWith(QLatin1Char('/')))
        return QStringLiteral("the name is a folder, not a file");
    return {};
}

QString writeJournalFolder()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/quorvix/writes");
}

WriteTarget::~WriteTarget()
{
    abandon();
}

QString WriteTarget::folderNow() const
{
    if (m_dirFd >= 0) {
        char buffer[PATH_MAX + 1];
        const QByteArray link = "/proc/self/fd/" + QByteArray::number(m_dirFd);
        const ssize_t n = ::readlink(link.constData(), buffer, PATH_MAX);
        if (n > 0 && buffer[0] == '/') {
            const QByteArray where(buffer, n);
            if (!where.endsWith(" (deleted)"))
                return QFile::decodeName(where);
        }
    }
    return QFileInfo(m_target).absolutePath();
}

QString WriteTarget::tempPath() const
{
    return m_tempName.isEmpty() ? QString() : folderNow() + QLatin1Char('/') + QFile::decodeName(m_tempName);
}

int WriteTarget::takeTempFd()
{
    return std::exchange(m_fd, -1);
}

bool WriteTarget::open(const QString &path, Kind kind, QString *error)
{
    abandon();
    m_path = path;
    m_kind = kind;
    QString target;
    if (!resolveTarget(path, &target, error) || !openFolder(target, error))
        return false;
    struct stat folderStat {};
    ::fstat(m_dirFd, &folderStat);
    mode_t mode = 0666;
    if (!checkExisting(&mode, error) || !claimInJournal(folderStat.st_dev, folderStat.st_ino, error)
        || !createTemp(mode, folderStat.st_ino, error)) {
        abandon(); // gives back the claim and the folder
        return false;
    }
    return true;
}

bool WriteTarget::openFolder(const QString &target, QString *error)
{
    const QFileInfo targetInfo(target);
    const QString folder = targetInfo.absolutePath();
    const QByteArray folderBytes = QFile::encodeName(folder);
    m_dirFd = ::open(folderBytes.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_dirFd < 0 && errno == EACCES) // a folder we may write into but not list
        m_dirFd = ::open(folderBytes.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_dirFd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            fail(error, QStringLiteral("Cannot write \"%1\": the folder \"%2\" does not exist").arg(m_path, folder));
        else
            fail(error, QStringLiteral("Cannot write \"%1\": %2").arg(m_path, errnoText(err)));
        return false;
    }
    // From here on everything is done relative to the folder held open, so a name resolved once
    // is the name written, and the journal records the folder as the kernel resolves it (no
    // symbolic link for recovery to follow).
    const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
    m_fileName = QFile::encodeName(targetInfo.fileName());
    m_target = (canonicalFolder.isEmpty() ? folder : canonicalFolder) + QLatin1Char('/') + targetInfo.fileName();
    return true;
}

bool WriteTarget::checkExisting(mode_t *mode, QString *error)
{
    struct stat existing {};
    if (::fstatat(m_dirFd, m_fileName.constData(), &existing, 0) != 0) {
        if (errno == ENOENT)
            return true;
        fail(error, QStringLiteral("Cannot write \"%1\": %2").arg(m_path, errnoText(errno)));
        return false;
    }
    const QString reason = notRegularReason(existing.st_mode);
    if (!reason.isEmpty()) {
        fail(error, QStringLiteral("Cannot write \"%1\": %2").arg(m_path, reason));
        return false;
    }
    // A file the user may not write is not replaced behind their back.
    if (::faccessat(m_dirFd, m_fileName.constData(), W_OK, AT_EACCESS) != 0) {
        fail(error, QStringLiteral("Cannot write \"%1\": %2").arg(m_path, errnoText(errno)));
        return false;
    }
    *mode = existing.st_mode & 07777;
    return true;
}

bool WriteTarget::claimInJournal(dev_t folderDevice, ino_t folderInode, QString *error)
{
    // Without a usable journal folder (a read-only home) writing still works, only without
    // recovery after a crash; the lock on the temporary file still keeps other writers out.
    m_journalFd = openJournalForClaims();
    const int journal = m_journalFd;
    if (journal < 0)
        return true;
    m_claimFile = writetarget_detail::claimFileName(folderDevice, folderInode, m_fileName);
    for (int attempt = 0; attempt < 8 && m_claimFd < 0; ++attempt) {
        const int fd = ::openat(journal, m_claimFile.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            break;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const qint64 pid = writejournal_detail::parseEntry(writejournal_detail::readEntry(fd)).pid;
            ::close(fd);
            const QString who = pid == ::getpid() ? QStringLiteral("by this program")
                                : pid > 0         ? QStringLiteral("by another program (process %1)").arg(pid)
                                                  : QStringLiteral("by another program");
            fail(error, QStringLiteral("Cannot write \"%1\": it is being written %2; wait until that ends or choose another name")
                            .arg(m_path, who));
            return false;
        }
        // The holder before us may have removed the entry between our open and our lock.
        struct stat byFd {}, byName {};
        if (::fstat(fd, &byFd) != 0 || ::fstatat(journal, m_claimFile.constData(), &byName, AT_SYMLINK_NOFOLLOW) != 0
            || byFd.st_ino != byName.st_ino || byFd.st_dev != byName.st_dev) {
            ::close(fd);
            continue;
        }
        // An entry left by a writer that died: its movie may need a repair that reads the whole
        // file, which is not work for this call (it may run on a UI thread). The entry is set
        // aside under a name of its own for the start-up recovery, and the name claimed afresh.
        if (!writejournal_detail::readEntry(fd).trimmed().isEmpty()) {
            const QByteArray aside = m_claimFile.chopped(5) + ".stale-"
                                     + QByteArray::number(QRandomGenerator::global()->generate(), 16) + ".json";
            const bool setAside = ::renameat(journal, m_claimFile.constData(), journal, aside.constData()) == 0;
            ::close(fd);
            if (setAside)
                continue;
            break;
        }
        m_claimFd = fd;
    }
    if (m_claimFd < 0) {
        m_claimFile.clear();
        ::close(std::exchange(m_journalFd, -1));
    }
    return true;
}

bool WriteTarget::createTemp(mode_t mode, ino_t folderInode, QString *error)
{
    const long nameMax = ::fpathconf(m_dirFd, _PC_NAME_MAX);
    // The one-writer rule across everyone who can write into this folder: a live writer's
    // temporary file for this name holds a lock. Looking and creating our own happen under the
    // folder's lock, so two writers starting together cannot both miss each other.
    FolderLock folderLock(m_dirFd);
    if (!folderLock.acquired()) {
        fail(error, QStringLiteral("Cannot write \"%1\": another program keeps the folder locked; try again").arg(m_path));
        return false;
    }
    if (liveTempIn(m_dirFd, m_fileName, nameMax)) {
        fail(error, QStringLiteral("Cannot write \"%1\": it is being written by another program; wait until that ends or choose another name")
                        .arg(m_path));
        return false;
    }
    int err = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QByteArray name = writetarget_detail::tempFileName(m_fileName, QRandomGenerator::global()->generate(), nameMax);
        QJsonObject entry{
            {QStringLiteral("kind"), m_kind == Kind::Movie ? QStringLiteral("movie") : QStringLiteral("still")},
            {QStringLiteral("target"), m_target},
            // File names are bytes; keep them exactly, whatever the locale makes of them.
            {QStringLiteral("temp"), QString::fromLatin1((QFile::encodeName(QFileInfo(m_target).absolutePath()) + '/' + name).toBase64())},
            {QStringLiteral("pid"), qint64(::getpid())},
            {QStringLiteral("started"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)},
            {QStringLiteral("folderInode"), QString::number(quint64(folderInode))},
        };
        // The journal names the temporary file before it exists, so no crash can leave one behind
        // that nothing knows about.
        if (m_claimFd >= 0 && !replaceContents(m_claimFd, QJsonDocument(entry).toJson(QJsonDocument::Compact)))
            qCDebug(lcOutput).noquote() << "Cannot record the write of" << m_path << "in" << writeJournalFolder();
        m_fd = ::openat(m_dirFd, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (m_fd < 0) {
            err = errno;
            if (err == EEXIST)
                continue;
            break;
        }
        m_tempName = name;
        markTemp(mode, entry);
        return true;
    }
    fail(error, QStringLiteral("Cannot write \"%1\": %2").arg(m_path, errnoText(err ? err : EEXIST)));
    return false;
}

void WriteTarget::markTemp(mode_t mode, QJsonObject entry)
{
    // A second description of the file carries the lock, so that it outlives the writing
    // descriptor, which the caller closes before the file takes its name.
    m_lockFd = ::openat(m_dirFd, m_tempName.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (m_lockFd >= 0)
        ::flock(m_lockFd, LOCK_EX | LOCK_NB);
    // A replaced file keeps its permissions; a new one gets what umask allows.
    if (mode != 0666)
        ::fchmod(m_fd, mode);
    // The entry now says which file it is: recovery acts on this very file or on nothing.
    struct stat tempStat {};
    ::fstat(m_fd, &tempStat);
    const QByteArray mark = QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    if (::fsetxattr(m_fd, writetarget_detail::kMarkAttribute, mark.constData(), size_t(mark.size()), 0) == 0)
        entry.insert(QStringLiteral("mark"), QString::fromLatin1(mark));
    entry.insert(QStringLiteral("tempInode"), QString::number(quint64(tempStat.st_ino)));
    if (m_claimFd >= 0)
        replaceContents(m_claimFd, QJsonDocument(entry).toJson(QJsonDocument::Compact));
}

bool WriteTarget::syncClaim()
{
    bool ok = true;
    if (m_claimFd >= 0) {
        ok = ::fsync(m_claimFd) == 0 && ok;
        ok = ::fsync(m_journalFd) == 0 && ok;
    }
    if (m_dirFd >= 0)
        ok = (::fsync(m_dirFd) == 0 || errno == EBADF || errno == EINVAL) && ok;
    return ok;
}

bool WriteTarget::place(QString *error, QString *placedAs, const QString &keepExistingAs)
{
    if (m_tempName.isEmpty()) {
        fail(error, QStringLiteral("Cannot write \"%1\": the file is not open").arg(m_path));
        return false;
    }
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
    // Something else may have taken the name while we wrote; never rename over a device or FIFO,
    // nor over a file the caller wants kept.
    QString label;
    struct stat now {};
    if (::fstatat(m_dirFd, m_fileName.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(now.st_mode))
            label = QStringLiteral("new");
        else if (!keepExistingAs.isEmpty())
            label = keepExistingAs;
    }
    QByteArray finalName = m_fileName;
    const bool renamed = label.isEmpty()
                             ? ::renameat(m_dirFd, m_tempName.constData(), m_dirFd, m_fileName.constData()) == 0
                             : writetarget_detail::renameToFreeName(m_dirFd, m_tempName, m_fileName, label, &finalName);
    if (!renamed) {
        const int err = errno;
        if (m_kind == Kind::Still) {
            fail(error, QStringLiteral("Cannot write \"%1\": %2").arg(m_path, errnoText(err)));
            abandon();
            return false;
        }
        struct stat held {};
        if (m_lockFd >= 0 && ::fstat(m_lockFd, &held) == 0 && held.st_nlink == 0) {
            // Its folder was removed (and the file with it): there is nothing to name or recover.
            fail(error, QStringLiteral("Cannot save the movie \"%1\": its folder \"%2\" was removed while it was being recorded, and the movie with it; nothing was kept")
                            .arg(m_path, QFileInfo(m_target).absolutePath()));
            m_tempName.clear();
            abandon();
            return false;
        }
        // A finished movie is never thrown away for want of a name (a read-only disk, say): it stays
        // where it is, and its journal entry stays too, so the next start gives it a name.
        fail(error, QStringLiteral("Cannot give the movie the name \"%1\": %2; it is kept as \"%3\", and the next start of the program will give it its name")
                        .arg(m_path, errnoText(err), tempPath()));
        m_tempName.clear();
        if (m_claimFd >= 0)
            ::close(std::exchange(m_claimFd, -1));
        m_claimFile.clear();
        abandon();
        return false;
    }
    m_tempName.clear();
    const QString where = folderNow() + QLatin1Char('/') + QFile::decodeName(finalName);
    if (!label.isEmpty() && label == QLatin1String("new"))
        qCWarning(lcOutput).noquote() << QStringLiteral("\"%1\" is no longer a regular file; the new file was saved as \"%2\"")
                                             .arg(m_path, where);
    if (placedAs)
        *placedAs = where;
    syncToDisk(m_dirFd);
    abandon();
    return true;
}

void WriteTarget::abandon()
{
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
    if (!m_tempName.isEmpty()) {
        ::unlinkat(m_dirFd, m_tempName.constData(), 0);
        m_tempName.clear();
    }
    releaseClaim();
    closeFolder();
}

void WriteTarget::releaseClaim()
{
    if (m_claimFd >= 0) {
        // Removed while still locked, so a writer that opened it meanwhile notices (inode check).
        ::unlinkat(m_journalFd, m_claimFile.constData(), 0);
        ::close(std::exchange(m_claimFd, -1));
    }
    if (m_journalFd >= 0)
        ::close(std::exchange(m_journalFd, -1));
    m_claimFile.clear();
}

void WriteTarget::closeFolder()
{
    // The temporary file's lock goes last: until then no other writer may take the name.
    if (m_lockFd >= 0)
        ::close(std::exchange(m_lockFd, -1));
    if (m_dirFd >= 0)
        ::close(std::exchange(m_dirFd, -1));
}

} // namespace quorvix::engine
