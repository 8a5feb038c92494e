/*
 * Handles the journal entries that writes leave while they run: it finishes interrupted ones at
 * start-up and tells who is writing a given file. The flock on an entry separates the two cases,
 * since a live writer holds it and a dead one cannot. Recovery takes that lock itself, reads the
 * JSON entry, repairs or removes the temporary file it names, and deletes the entry once there is
 * nothing left to retry. The lookup changes nothing on disk; it reads entries and tests their
 * locks.
 */
#include "engine/output/writejournal.h"

#include "engine/output/avirepair.h"
#include "engine/output/outputlog.h"
#include "engine/output/writetarget.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvix::engine {

namespace {

QString seconds(double s)
{
    return QStringLiteral("%1 s").arg(s, 0, 'f', 1);
}

QString movieContents(const AviRepairReport &report)
{
    QString text = QStringLiteral("%1 frames (%2)").arg(report.videoFrames).arg(seconds(report.videoSeconds));
    if (report.audioSampleFrames > 0)
        text += QStringLiteral(" and %1 of sound").arg(seconds(report.audioSeconds));
    return text;
}

// lstat does not follow links, so a symbolic link that carries a temporary file's name is refused
// as well.
bool regularFile(const QByteArray &path)
{
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// Errs towards yes: only ENOENT means the name is free, so a path that cannot be looked up is not
// renamed over. A dangling link counts as existing too.
bool exists(const QByteArray &path)
{
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0 || errno != ENOENT;
}

} // namespace

namespace writejournal_detail {

// The limit is tested before each read, so at most 65536 + 4096 = 69632 bytes come back. A read
// error ends the loop just as the end of the file does, and what was read so far is returned.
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

// Broken JSON yields an empty object, hence empty strings and pid 0, and recoverEntry then turns
// the entry down for its empty target. `temp` is Base64 because a path is raw bytes, which JSON
// text cannot carry unchanged.
Entry parseEntry(const QByteArray &bytes)
{
    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    return {object.value(QStringLiteral("kind")).toString(), object.value(QStringLiteral("target")).toString(),
            QByteArray::fromBase64(object.value(QStringLiteral("temp")).toString().toLatin1()),
            object.value(QStringLiteral("pid")).toInteger()};
}

void syncFolderOf(const QString &path)
{
    // A file's name is stored in its folder, so it is the folder that has to be synced.
    const int dirFd = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

RecoveryNote recoverEntry(const QByteArray &bytes, bool *settled)
{
    RecoveryNote note;
    // True unless a movie still waits to be saved. An entry that fails the checks below, or whose
    // temporary file is gone, leaves nothing to retry, so its journal file can go.
    if (settled)
        *settled = true;
    const Entry entry = parseEntry(bytes);
    const QString &kind = entry.kind;
    note.target = entry.target;
    const QByteArray &temp = entry.temp;
    // Only ever touch a temporary file of ours beside its target, whatever the entry says.
    const QFileInfo tempInfo(QFile::decodeName(temp));
    // A note returned without a message is not passed on to the user.
    if (note.target.isEmpty() || temp.isEmpty() || !writetarget_detail::isTempFileName(QFile::encodeName(tempInfo.fileName()))
        || tempInfo.absolutePath() != QFileInfo(note.target).absolutePath() || !regularFile(temp))
        return note;

    // Half a still cannot be completed, so it is removed. Only the log mentions it, as the note
    // keeps an empty message.
    if (kind == QLatin1String("still")) {
        ::unlink(temp.constData());
        qCInfo(lcOutput).noquote() << "Removed the unfinished temporary file" << tempInfo.fileName() << "of" << note.target;
        return note;
    }
    if (kind != QLatin1String("movie"))
        return note;

    // Runs before the rename, so an unrepaired movie never appears under its intended name.
    const AviRepairReport report = repairAvi(QFile::decodeName(temp));
    using Outcome = AviRepairReport::Outcome;
    if (report.outcome == Outcome::Failed) {
        // The temporary file and its entry both stay, so the next start can find the movie and try
        // again.
        if (settled)
            *settled = false;
        note.problem = true;
        note.message = QStringLiteral("The movie \"%1\" was interrupted and could not be repaired yet (%2); it is kept as \"%3\" and will be tried again.")
                           .arg(note.target, report.message, QFile::decodeName(temp));
        return note;
    }
    if (report.outcome == Outcome::NotRepairable || report.videoFrames <= 0) {
        ::unlink(temp.constData());
        note.message = QStringLiteral("The movie \"%1\" was interrupted before its first frame was saved; there was nothing to recover.")
                           .arg(note.target);
        return note;
    }
    // The interrupted recording never replaces a file that is there now: both are kept.
    QString destination = note.target;
    // If "clip.avi" is taken, the movie becomes "clip (recovered).avi", or "clip (recovered
    // 2).avi" if that is taken as well.
    if (exists(QFile::encodeName(destination)))
        destination = freeNameBeside(note.target, QStringLiteral("recovered"));
    // freeNameBeside returns an empty string when it finds no free name. The movie then stays
    // under its temporary name, with its entry kept for a later attempt.
    if (destination.isEmpty() || ::rename(temp.constData(), QFile::encodeName(destination).constData()) != 0) {
        if (settled)
            *settled = false;
        note.problem = true;
        note.message = QStringLiteral("The interrupted movie \"%1\" was repaired (%2) but could not be given its name; it is kept as \"%3\".")
                           .arg(note.target, movieContents(report), QFile::decodeName(temp));
        return note;
    }
    syncFolderOf(destination);
    note.message = QStringLiteral("Recovered the movie \"%1\", which was being recorded when its program stopped: %2 kept%3.")
                       .arg(note.target, movieContents(report),
                            report.outcome == Outcome::Repaired ? QStringLiteral("; its index was rebuilt") : QString());
    if (destination != note.target)
        note.message += QStringLiteral(" \"%1\" already exists, so the recovered movie was saved as \"%2\".").arg(note.target, destination);
    return note;
}

} // namespace writejournal_detail

QString liveWriterOf(const QString &path)
{
    // Canonical paths make links and relative spellings compare equal. The result is empty for a
    // file that does not exist, and the return below is needed then: an entry whose files are gone
    // also gives an empty path and would match.
    const QString wanted = QFileInfo(path).canonicalFilePath();
    const QDir folder(writeJournalFolder());
    if (wanted.isEmpty() || !folder.exists())
        return {};
    const QStringList names = folder.entryList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden);
    for (const QString &name : names) {
        const int fd = ::open(QFile::encodeName(folder.filePath(name)).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        const writejournal_detail::Entry entry = writejournal_detail::parseEntry(writejournal_detail::readEntry(fd));
        // Only a held lock means the writer is alive; a free one is a leftover for recovery.
        const bool matches = QFileInfo(QFile::decodeName(entry.temp)).canonicalFilePath() == wanted
                             || QFileInfo(entry.target).canonicalFilePath() == wanted;
        // Tested only for a matching entry, and without waiting. A shared lock is enough to
        // collide with the writer's exclusive one, while two lookups can run side by side. Closing
        // the descriptor drops it again.
        const bool held = matches && ::flock(fd, LOCK_SH | LOCK_NB) != 0;
        ::close(fd);
        if (held)
            return entry.pid > 0 ? QStringLiteral("process %1").arg(entry.pid) : QStringLiteral("another program");
    }
    return {};
}

QList<RecoveryNote> recoverInterruptedWrites()
{
    QList<RecoveryNote> notes;
    const QDir folder(writeJournalFolder());
    if (!folder.exists())
        return notes;
    const QStringList entries = folder.entryList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden);
    for (const QString &name : entries) {
        const QByteArray path = QFile::encodeName(folder.filePath(name));
        const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        // A locked entry belongs to a writer that is alive: not ours to touch.
        struct stat byFd {}, byName {};
        // The lock is kept through the whole recovery, so two programs starting together do not
        // repair the same movie. The inode check covers an entry that was removed between our open
        // and our lock: we would then hold a nameless file, and the unlink below could delete a
        // new writer's entry of the same name.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &byFd) != 0 || ::stat(path.constData(), &byName) != 0
            || byFd.st_ino != byName.st_ino) {
            ::close(fd);
            continue;
        }
        const QByteArray entry = writejournal_detail::readEntry(fd);
        // Stays true for a blank entry, such as one from a writer that died between claiming the
        // name and recording its write. It names no file, so it is just removed.
        bool settled = true;
        const RecoveryNote note = entry.trimmed().isEmpty() ? RecoveryNote{} : writejournal_detail::recoverEntry(entry, &settled);
        // Done after the recovery, so a crash in between leaves the entry for the next start, and
        // before the close, so it is still locked: a writer that opened the file meanwhile finds
        // that its inode no longer matches the name.
        if (settled)
            ::unlink(path.constData());
        ::close(fd);
        if (!note.message.isEmpty()) {
            qCInfo(lcOutput).noquote() << note.message;
            notes.append(note);
        }
    }
    return notes;
}

} // namespace quorvix::engine
