// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/presets/presetstore.h"

#include "engine/output/files/atomicfile.h"
#include "engine/output/outputlog.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace quorvix::engine {

namespace {

constexpr int kFormatVersion = 1;
constexpr qint64 kMaxStoreBytes = 16 * 1024 * 1024;

PresetStore::Result failure(PresetStore::Status status, const QString &text)
{
    qCDebug(lcOutput).noquote() << text;
    return {status, {}, text, {}};
}

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

struct Refusal
{
    PresetStore::Status status = PresetStore::Status::WriteFailed;
    QString reason; // empty: nothing to add to the error at hand
};

// Why writing `file` in `folder` failed, in words a user can act on. `err` is the errno of the
// failed call when there was one; writes that went through AtomicFileWriter only come back as
// text, so the folder and the disk are looked at afterwards instead.
Refusal whyNotWritable(const QString &folder, const QString &file, qint64 bytes, int err)
{
    using Status = PresetStore::Status;
    const QByteArray nativeFolder = nativePath(folder);
    struct statvfs fs {};
    const bool haveFs = ::statvfs(nativeFolder.constData(), &fs) == 0;
    if (err == EROFS || (haveFs && (fs.f_flag & ST_RDONLY)))
        return {Status::ReadOnly, QStringLiteral("the folder \"%1\" is on a read-only file system").arg(folder)};
    if (::access(nativeFolder.constData(), W_OK | X_OK) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
        return {Status::ReadOnly, QStringLiteral("the folder \"%1\" is read-only").arg(folder)};
    if (!file.isEmpty()) {
        const QByteArray nativeFile = nativePath(file);
        if (::access(nativeFile.constData(), F_OK) == 0 && ::access(nativeFile.constData(), W_OK) != 0)
            return {Status::ReadOnly, QStringLiteral("\"%1\" is read-only").arg(QFileInfo(file).fileName())};
    }
    if (err == EDQUOT)
        return {Status::DiskFull, QStringLiteral("the disk quota is used up")};
    // Some room is kept for the folder entry and the file system's own blocks.
    const qint64 needed = bytes + 64 * 1024;
    if (err == ENOSPC || (err == 0 && haveFs && qint64(fs.f_bavail) * qint64(fs.f_frsize) < needed))
        return {Status::DiskFull, QStringLiteral("the disk is full")};
    return {Status::WriteFailed, err != 0 ? errnoText(err) : QString()};
}

// The nearest folder on the way to `path` that exists, to say why `path` cannot be created.
QString existingAncestor(const QString &path)
{
    QString folder = QFileInfo(path).absoluteFilePath();
    while (!QFileInfo(folder).exists()) {
        const QString parent = QFileInfo(folder).absolutePath();
        if (parent == folder)
            break;
        folder = parent;
    }
    return folder;
}

// The process id a lock file names, when that process is alive; 0 otherwise.
pid_t liveHolder(int fd)
{
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    char *end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    if (end == text || pid <= 0 || pid > 0x3fffffff || (*end != '\n' && *end != '\0'))
        return 0;
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM)
        return 0;
    return pid_t(pid);
}

// An exclusive flock() on "<store>.lock" while a store is read, changed and written back.
// The kernel drops the lock when its holder's descriptor closes, also when the process is killed,
// so a lock file left behind never blocks anyone; what is written in it only names the holder in
// messages. The holder deletes the file before unlocking, and whoever gets the lock checks that
// it still locks the file under that name, so two processes never hold "the" lock at once.
class StoreLock
{
public:
    StoreLock() = default;
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;
    ~StoreLock() { release(); }

    PresetStore::Result acquire(const QString &folder, const QString &storePath, int waitMs)
    {
        using Status = PresetStore::Status;
        const QString lockPath = storePath + QStringLiteral(".lock");
        m_path = nativePath(lockPath);
        QDeadlineTimer deadline(waitMs);
        // Saves take milliseconds, so the first waits are short; the cap keeps a waiter from
        // sleeping through the gaps between another process's saves in a row.
        int pauseMs = 1;
        for (;;) {
            const int fd = ::open(m_path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0) {
                const int err = errno;
                if (err == EINTR)
                    continue;
                const Refusal why = whyNotWritable(folder, lockPath, 0, err);
                return failure(why.status, QStringLiteral("Presets: cannot write \"%1\": %2")
                                               .arg(storePath, why.reason.isEmpty()
                                                                   ? QStringLiteral("cannot create \"%1\": %2").arg(lockPath, errnoText(err))
                                                                   : why.reason));
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                struct stat held {};
                struct stat named {};
                if (::fstat(fd, &held) == 0 && ::stat(m_path.constData(), &named) == 0 && held.st_dev == named.st_dev
                    && held.st_ino == named.st_ino) {
                    m_fd = fd;
                    nameHolder();
                    return {};
                }
                ::close(fd); // the previous holder deleted this one; take the current file
                continue;
            }
            const int err = errno;
            if (err != EWOULDBLOCK && err != EINTR) {
                ::close(fd);
                return failure(Status::WriteFailed, QStringLiteral("Presets: cannot lock \"%1\": %2").arg(lockPath, errnoText(err)));
            }
            if (deadline.hasExpired()) {
                const pid_t holder = liveHolder(fd);
                ::close(fd);
                const QString waited = QStringLiteral("waited %1 s").arg(double(waitMs) / 1000.0, 0, 'g', 3);
                return failure(Status::Locked, holder > 0
                                                   ? QStringLiteral("Presets: \"%1\" is locked by process %2, which is still running (%3)")
                                                         .arg(storePath, QString::number(holder), waited)
                                                   : QStringLiteral("Presets: \"%1\" is locked by another running process (%2)")
                                                         .arg(storePath, waited));
            }
            ::close(fd);
            QThread::msleep(std::min<qint64>(pauseMs, std::max<qint64>(1, deadline.remainingTime())));
            pauseMs = std::min(pauseMs * 2, 16);
        }
    }

    void release()
    {
        if (m_fd < 0)
            return;
        ::unlink(m_path.constData());
        ::close(m_fd);
        m_fd = -1;
    }

private:
    void nameHolder()
    {
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
        // Only for messages: a full disk must not make the save fail here.
        if (::ftruncate(m_fd, 0) == 0) {
            const ssize_t written = ::pwrite(m_fd, pid.constData(), size_t(pid.size()), 0);
            Q_UNUSED(written);
        }
    }

    QByteArray m_path;
    int m_fd = -1;
};

// A name for a damaged store that says what it is and does not replace an earlier one.
QString asideName(const QString &path)
{
    const QString base = path + QStringLiteral(".corrupt-")
                         + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = base;
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n)
        aside = base + QStringLiteral("-%1").arg(n);
    return aside;
}

} // namespace

PresetStore::PresetStore(const QString &folder, int lockWaitMs)
    : m_folder(folder)
    , m_lockWaitMs(std::max(0, lockWaitMs))
{
    if (m_folder.isEmpty())
        m_folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                   + QStringLiteral("/quorvix/presets");
}

QString PresetStore::folder() const
{
    return m_folder;
}

QString PresetStore::storeFile(const QString &key) const
{
    if (key.isEmpty() || key.size() > kMaxKeyLength)
        return {};
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex();
    return m_folder + QLatin1Char('/') + QString::fromLatin1(digest) + QStringLiteral(".json");
}

PresetStore::Result PresetStore::check(const QString &key, int slot) const
{
    if (key.isEmpty())
        return failure(Status::InvalidKey, QStringLiteral("Presets: the application key is empty"));
    if (key.size() > kMaxKeyLength)
        return failure(Status::InvalidKey, QStringLiteral("Presets: the application key is longer than %1 characters").arg(kMaxKeyLength));
    if (slot < 0 || slot >= kSlotCount)
        return failure(Status::InvalidSlot, QStringLiteral("Presets: slot %1 is outside 0-%2").arg(slot).arg(kSlotCount - 1));
    return {};
}

PresetStore::Store PresetStore::readStore(const QString &key) const
{
    const QString path = storeFile(key);
    QFile file(path);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        return {Status::Unreadable, QStringLiteral("Presets: cannot read \"%1\": %2").arg(path, file.errorString()), {}};
    if (file.size() > kMaxStoreBytes)
        return {Status::Corrupt, QStringLiteral("Presets: \"%1\" is corrupt (too large)").arg(path), {}};
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return {Status::Unreadable, QStringLiteral("Presets: cannot read \"%1\": %2").arg(path, file.errorString()), {}};
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return {Status::Corrupt, QStringLiteral("Presets: \"%1\" is corrupt (%2)").arg(path, parseError.error != QJsonParseError::NoError ? parseError.errorString() : QStringLiteral("not an object")), {}};
    const QJsonObject root = doc.object();
    if (root.value(QStringLiteral("version")).toInt() != kFormatVersion || !root.value(QStringLiteral("slots")).isObject())
        return {Status::Corrupt, QStringLiteral("Presets: \"%1\" is corrupt (unknown layout)").arg(path), {}};
    if (root.value(QStringLiteral("key")).toString() != key)
        return {Status::Corrupt, QStringLiteral("Presets: \"%1\" is corrupt (it belongs to another key)").arg(path), {}};
    return {Status::Ok, {}, root.value(QStringLiteral("slots")).toObject()};
}

PresetStore::Result PresetStore::writeStore(const QString &key, const QJsonObject &entries)
{
    const QString path = storeFile(key);
    QJsonObject root;
    root.insert(QStringLiteral("version"), kFormatVersion);
    root.insert(QStringLiteral("key"), key);
    root.insert(QStringLiteral("slots"), entries);
    const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Indented);
    QString error;
    if (!writeFileAtomically(path, bytes.constData(), bytes.size(), &error)) {
        const Refusal why = whyNotWritable(m_folder, path, bytes.size(), 0);
        return failure(why.status, why.reason.isEmpty() ? QStringLiteral("Presets: %1").arg(error)
                                                        : QStringLiteral("Presets: cannot write \"%1\": %2").arg(path, why.reason));
    }
    return {};
}

PresetStore::Result PresetStore::load(const QString &key, int slot) const
{
    Result result = check(key, slot);
    if (!result.ok())
        return result;
    const Store store = readStore(key);
    if (store.status != Status::Ok)
        return failure(store.status, store.error);
    const QJsonValue value = store.entries.value(QString::number(slot));
    if (value.isUndefined())
        return {Status::EmptySlot, {}, QStringLiteral("Presets: slot %1 is empty").arg(slot), {}};
    if (!value.isObject())
        return failure(Status::Corrupt, QStringLiteral("Presets: \"%1\" is corrupt (slot %2 is not a preset)").arg(storeFile(key)).arg(slot));
    return {Status::Ok, value.toObject(), {}, {}};
}

PresetStore::Result PresetStore::save(const QString &key, int slot, const QJsonObject &preset)
{
    Result result = check(key, slot);
    if (!result.ok())
        return result;
    if (!QDir().mkpath(m_folder)) {
        const QString ancestor = existingAncestor(m_folder);
        const Refusal why = whyNotWritable(ancestor, {}, 0, 0);
        return failure(why.status, QStringLiteral("Presets: cannot create the folder \"%1\"%2")
                                       .arg(m_folder, why.reason.isEmpty() ? QString() : QStringLiteral(": ") + why.reason));
    }
    const QString path = storeFile(key);
    // Read-modify-write across processes too: another instance may be saving another slot.
    StoreLock lock;
    result = lock.acquire(m_folder, path, m_lockWaitMs);
    if (!result.ok())
        return result;
    Store store = readStore(key);
    if (store.status == Status::Unreadable)
        return failure(store.status, store.error);
    QString note;
    if (store.status == Status::Corrupt) {
        // Keep the damaged file for inspection rather than overwrite it, and do not let it block
        // saving either.
        const QString aside = asideName(path);
        if (::rename(nativePath(path).constData(), nativePath(aside).constData()) != 0) {
            const int err = errno;
            return failure(Status::Corrupt, QStringLiteral("%1, and it cannot be moved aside to \"%2\": %3")
                                                .arg(store.error, aside, errnoText(err)));
        }
        note = QStringLiteral("%1; it was moved to \"%2\" and a new store was started").arg(store.error, aside);
        qCDebug(lcOutput).noquote() << note;
        store.entries = {};
    }
    store.entries.insert(QString::number(slot), preset);
    result = writeStore(key, store.entries);
    result.note = note;
    return result;
}

PresetStore::Result PresetStore::remove(const QString &key, int slot)
{
    Result result = check(key, slot);
    if (!result.ok())
        return result;
    const QString path = storeFile(key);
    if (!QFile::exists(path))
        return {};
    StoreLock lock;
    result = lock.acquire(m_folder, path, m_lockWaitMs);
    if (!result.ok())
        return result;
    Store store = readStore(key);
    if (store.status != Status::Ok)
        return failure(store.status, store.error);
    store.entries.remove(QString::number(slot));
    return writeStore(key, store.entries);
}

QList<int> PresetStore::usedSlots(const QString &key) const
{
    QList<int> entries;
    if (!check(key, 0).ok())
        return entries;
    const Store store = readStore(key);
    for (int slot = 0; slot < kSlotCount; ++slot) {
        if (store.entries.value(QString::number(slot)).isObject())
            entries << slot;
    }
    return entries;
}

} // namespace quorvix::engine
