// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/files/writejournal.h"

#include "engine/output/repair/avirepair.h"
#include "engine/util/diskio.h"
#include "engine/output/outputlog.h"
#include "engine/output/files/writetarget.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace quorvix::engine {

namespace {

// An absolute path with nothing in it that a resolver would reinterpret.
bool plainAbsolute(const QByteArray &path)
{
    if (!path.startsWith('/') || path.contains('\0'))
        return false;
    for (const QByteArray &part : path.split('/'))
        if (part == "." || part == "..")
            return false;
    return !path.contains("//") && !path.endsWith('/');
}

// Opens an absolute folder one component at a time without following any symbolic link.
int openFolderNoFollow(const QByteArray &path)
{
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const QByteArray &part : path.split('/')) {
        if (part.isEmpty() || fd < 0)
            continue;
        const int next = ::openat(fd, part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        ::close(fd);
        fd = next;
        errno = err;
    }
    return fd;
}

class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

private:
    int m_fd;
};

constexpr int kWaitForFolderDays = 30;

quint64 inodeField(const QJsonObject &object, const QString &key)
{
    return object.value(key).toString().toULongLong();
}

} // namespace

namespace writejournal_detail {

QByteArray readEntry(int fd)
{
    QByteArray bytes;
    char buffer[4096];
    off_t pos = 0;
    while (bytes.size() <= 65536) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, pos);
        if (n <= 0)
            break;
        bytes.append(buffer, n);
        pos += n;
    }
    return bytes;
}

Entry parseEntry(const QByteArray &bytes)
{
    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    return {object.value(QStringLiteral("kind")).toString(),
            object.value(QStringLiteral("target")).toString(),
            QByteArray::fromBase64(object.value(QStringLiteral("temp")).toString().toLatin1()),
            object.value(QStringLiteral("pid")).toInteger(),
            object.value(QStringLiteral("started")).toString(),
            inodeField(object, QStringLiteral("folderInode")),
            inodeField(object, QStringLiteral("tempInode")),
            object.value(QStringLiteral("mark")).toString().toLatin1()};
}

int openJournalFolder()
{
    // The state folder is the user's to place where they like; the two levels below it are ours,
    // and a link there would send recovery into somebody else's files.
    const QString journal = writeJournalFolder();
    const QByteArray state = QFile::encodeName(QFileInfo(QFileInfo(journal).absolutePath()).absolutePath());
    Fd base(::open(state.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base.valid())
        return -1;
    Fd ours(::openat(base.get(), "quorvix", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!ours.valid())
        return -1;
    const int fd = ::openat(ours.get(), "writes", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    ::fchmod(fd, 0700);
    return fd;
}

bool isEntryFileName(const QByteArray &name)
{
    // 40 hex digits, then ".json" or ".stale-<hex>.json".
    if (name.size() < 45 || !name.endsWith(".json"))
        return false;
    for (int i = 0; i < 40; ++i)
        if (!std::isxdigit(uchar(name[i])))
            return false;
    const QByteArray rest = name.mid(40, name.size() - 45);
    if (rest.isEmpty())
        return true;
    if (!rest.startsWith(".stale-") || rest.size() == 7)
        return false;
    for (qsizetype i = 7; i < rest.size(); ++i)
        if (!std::isxdigit(uchar(rest[i])))
            return false;
    return true;
}

namespace {

// Where an entry's write took place, once its paths are known to be ones recovery may touch.
struct EntryPlace
{
    QByteArray folderPath;
    QByteArray fileName;
    QByteArray tempName;
};

// Why recovery leaves an entry alone, or null when it may go on.
using LeftAlone = const char *;

LeftAlone checkPaths(const Entry &entry, EntryPlace *place)
{
    const QByteArray target = QFile::encodeName(entry.target);
    const QByteArray &temp = entry.temp;
    // Only ever touch a temporary file of ours beside its target, whatever the entry says.
    if (!plainAbsolute(target) || !plainAbsolute(temp))
        return "its paths are not plain absolute paths";
    const qsizetype slash = target.lastIndexOf('/');
    place->folderPath = slash == 0 ? QByteArray("/") : target.left(slash);
    place->fileName = target.mid(slash + 1);
    place->tempName = temp.mid(temp.lastIndexOf('/') + 1);
    if (temp.left(temp.lastIndexOf('/')) != target.left(slash) || place->fileName.isEmpty())
        return "its temporary file is not beside its target";
    return nullptr;
}

// `openError` is the errno of opening the folder, 0 when it opened.
LeftAlone checkFolder(const Entry &entry, const EntryPlace &place, int folder, int openError, bool *settled)
{
    if (folder < 0) {
        if (openError == ELOOP || openError == ENOTDIR)
            return "its folder is reached through a symbolic link";
        // A disk that is not mounted yet (a USB disk after a power cut) looks the same as a folder
        // that was deleted; the entry waits for it a good while before it is given up.
        const QDateTime started = QDateTime::fromString(entry.started, Qt::ISODate);
        if (!started.isValid() || started.daysTo(QDateTime::currentDateTimeUtc()) < kWaitForFolderDays)
            *settled = false;
        return "its folder cannot be reached";
    }
    struct stat folderStat {};
    if (::fstat(folder, &folderStat) != 0 || (entry.folderInode && folderStat.st_ino != entry.folderInode))
        return "its folder is not the one it was written in";
    if (!writetarget_detail::isTempFileNameFor(place.tempName, place.fileName, ::fpathconf(folder, _PC_NAME_MAX)))
        return "it does not name a temporary file of this program";
    return nullptr;
}

// Checks that `file` is the very temporary file the entry's writer made, and that no writer holds
// it; `openError` is the errno of opening it, 0 when it opened. `st` is filled in.
LeftAlone checkTempFile(const Entry &entry, int file, int openError, struct stat *st, bool *settled)
{
    if (file < 0) {
        // Tried again at the next start unless the file is gone or is not a file of ours.
        if (openError != ENOENT && openError != ELOOP)
            *settled = false;
        return openError == ENOENT ? "its temporary file is gone" : "its temporary file cannot be opened";
    }
    if (::fstat(file, st) != 0 || !S_ISREG(st->st_mode))
        return "its temporary file is not a regular file";
    // The file must be the very one the writer made. An entry from a writer that died before it
    // recorded that is trusted only with an empty file, which loses nothing when removed.
    if (entry.tempInode ? st->st_ino != entry.tempInode : st->st_size != 0)
        return "its temporary file is not the one its writer made";
    if (!entry.mark.isEmpty()) {
        char mark[64];
        const ssize_t n = ::fgetxattr(file, writetarget_detail::kMarkAttribute, mark, sizeof mark);
        if (n >= 0 && QByteArray(mark, n) != entry.mark)
            return "its temporary file carries another writer's mark";
    }
    // A writer that is alive holds this lock for as long as it writes.
    if (::flock(file, LOCK_EX | LOCK_NB) != 0) {
        *settled = false;
        return "a live writer holds its temporary file";
    }
    return nullptr;
}

QString nothingToRecover(const QString &target)
{
    return QStringLiteral("The movie \"%1\" was interrupted before its first frame was saved; there was nothing to recover.")
        .arg(target);
}

// Repairs an interrupted movie and saves it beside the name it was meant to take.
RecoveryNote saveMovie(const Entry &entry, const EntryPlace &place, int folder, int file, bool *settled)
{
    RecoveryNote note;
    note.target = entry.target;
    const QString tempShown = QFile::decodeName(entry.temp);
    const AviRepairReport report = repairAvi(file, tempShown);
    using Outcome = AviRepairReport::Outcome;
    if (report.outcome == Outcome::Failed) {
        *settled = false;
        note.problem = true;
        note.message = QStringLiteral("The movie \"%1\" was interrupted and could not be repaired yet (%2); it is kept as \"%3\" and will be tried again.")
                           .arg(note.target, report.message, tempShown);
        return note;
    }
    if (report.outcome == Outcome::NotRepairable || report.videoFrames <= 0) {
        ::unlinkat(folder, place.tempName.constData(), 0);
        note.message = nothingToRecover(note.target);
        return note;
    }
    // The recovered movie never takes the plain name: an older file may be there, and the next
    // recording to that name (the same command run again after a crash) would replace it.
    QByteArray savedName;
    if (!writetarget_detail::renameToFreeName(folder, place.tempName, place.fileName, QStringLiteral("recovered"), &savedName)) {
        *settled = false;
        note.problem = true;
        note.message = QStringLiteral("The interrupted movie \"%1\" was repaired (%2) but could not be given a name; it is kept as \"%3\".")
                           .arg(note.target, report.contents, tempShown);
        return note;
    }
    syncToDisk(folder);
    const QByteArray &folderPath = place.folderPath;
    note.savedAs = QFile::decodeName(folderPath == "/" ? "/" + savedName : folderPath + '/' + savedName);
    note.message = QStringLiteral("Recovered the movie \"%1\", which was being recorded when its program stopped: %2 kept%3. It was saved as \"%4\".")
                       .arg(note.target, report.contents,
                            report.outcome == Outcome::Repaired ? QStringLiteral("; its index was rebuilt") : QString(),
                            note.savedAs);
    return note;
}

RecoveryNote recover(const Entry &entry, bool *settled)
{
    RecoveryNote note;
    note.target = entry.target;
    const auto leaveAlone = [&](LeftAlone why) {
        qCInfo(lcOutput).noquote() << "Left alone the write journal entry for" << entry.target << "-" << why;
        return note;
    };
    EntryPlace place;
    if (const LeftAlone why = checkPaths(entry, &place))
        return leaveAlone(why);
    const Fd folder(openFolderNoFollow(place.folderPath));
    if (const LeftAlone why = checkFolder(entry, place, folder.get(), folder.valid() ? 0 : errno, settled))
        return leaveAlone(why);
    const Fd file(::openat(folder.get(), place.tempName.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (const LeftAlone why = checkTempFile(entry, file.get(), file.valid() ? 0 : errno, &st, settled))
        return leaveAlone(why);

    if (entry.kind == QLatin1String("still") || st.st_size == 0) {
        ::unlinkat(folder.get(), place.tempName.constData(), 0);
        if (entry.kind == QLatin1String("movie"))
            note.message = nothingToRecover(note.target);
        else
            qCInfo(lcOutput).noquote() << "Removed the unfinished temporary file" << QFile::decodeName(place.tempName) << "of" << note.target;
        return note;
    }
    if (entry.kind != QLatin1String("movie"))
        return leaveAlone("it is of an unknown kind");
    return saveMovie(entry, place, folder.get(), file.get(), settled);
}

} // namespace

RecoveryNote recoverEntry(const QByteArray &bytes, bool *settled)
{
    bool done = true;
    const RecoveryNote note = recover(parseEntry(bytes), &done);
    if (settled)
        *settled = done;
    return note;
}

} // namespace writejournal_detail

QString liveWriterOf(const QString &path)
{
    const QByteArray bytes = QFile::encodeName(path);
    // A temporary file whose writer is alive carries its lock, whichever journal knows of it.
    if (writetarget_detail::isTempFileName(QFile::encodeName(QFileInfo(path).fileName()))) {
        const Fd fd(::open(bytes.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (fd.valid() && ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            return QStringLiteral("another program");
    }
    const QString wanted = QFileInfo(path).canonicalFilePath();
    const Fd journal(writejournal_detail::openJournalFolder());
    if (wanted.isEmpty() || !journal.valid())
        return {};
    const int listFd = ::openat(journal.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return {};
    }
    QString writer;
    while (const dirent *d = ::readdir(dir)) {
        if (!writejournal_detail::isEntryFileName(QByteArray(d->d_name)))
            continue;
        const Fd fd(::openat(journal.get(), d->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd.valid())
            continue;
        const writejournal_detail::Entry entry = writejournal_detail::parseEntry(writejournal_detail::readEntry(fd.get()));
        // Only a held lock means the writer is alive; a free one is a leftover for recovery.
        const bool matches = QFileInfo(QFile::decodeName(entry.temp)).canonicalFilePath() == wanted
                             || QFileInfo(entry.target).canonicalFilePath() == wanted;
        if (matches && ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
            writer = entry.pid > 0 ? QStringLiteral("process %1").arg(entry.pid) : QStringLiteral("another program");
            break;
        }
    }
    ::closedir(dir);
    return writer;
}

QList<RecoveryNote> recoverInterruptedWrites()
{
    QList<RecoveryNote> notes;
    const Fd journal(writejournal_detail::openJournalFolder());
    if (!journal.valid())
        return notes;
    QList<QByteArray> names;
    {
        const int listFd = ::openat(journal.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR *dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
        if (!dir) {
            if (listFd >= 0)
                ::close(listFd);
            return notes;
        }
        while (const dirent *d = ::readdir(dir))
            if (writejournal_detail::isEntryFileName(QByteArray(d->d_name)))
                names.append(QByteArray(d->d_name));
        ::closedir(dir);
    }
    for (const QByteArray &name : names) {
        const Fd fd(::openat(journal.get(), name.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd.valid())
            continue;
        // A locked entry belongs to a writer that is alive: not ours to touch.
        struct stat byFd {}, byName {};
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &byFd) != 0 || !S_ISREG(byFd.st_mode)
            || ::fstatat(journal.get(), name.constData(), &byName, AT_SYMLINK_NOFOLLOW) != 0 || byFd.st_ino != byName.st_ino)
            continue;
        const QByteArray bytes = writejournal_detail::readEntry(fd.get());
        // What is not an entry (a file someone put here under an entry's name) stays as it is.
        const bool empty = bytes.trimmed().isEmpty();
        if (!empty && writejournal_detail::parseEntry(bytes).target.isEmpty())
            continue;
        bool settled = true;
        const RecoveryNote note = empty ? RecoveryNote{} : writejournal_detail::recoverEntry(bytes, &settled);
        if (settled)
            ::unlinkat(journal.get(), name.constData(), 0);
        if (!note.message.isEmpty()) {
            qCInfo(lcOutput).noquote() << note.message;
            notes.append(note);
        }
    }
    return notes;
}

} // namespace quorvix::engine
