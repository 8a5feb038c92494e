// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

class QJsonObject;

namespace quorvix::engine {

// Why `path` cannot name a file to write, in words ("the file name is empty"); empty when it can.
// It looks at the name alone, not at the disk, so it is cheap enough to check before any work.
QString unwritableNameReason(const QString &path);

// The file a still or movie is being written to, from the first check to the moment the finished
// file takes its name. It keeps these promises:
// - Only regular files are written: a target that is a device, FIFO, socket or folder is refused
//   and left alone, and a symbolic link is written through to the file it names.
// - The bytes go to a temporary file in the same folder, which replaces the target only when
//   place() is called, so a write that fails leaves an existing file byte-identical.
// - The file stays with its folder: the folder is held open from the start, so a movie whose
//   folder is renamed or moved meanwhile still takes its name inside it.
// - One writer per file, whatever path reaches it: the temporary file carries a lock for as long
//   as it is written, and a writer refuses a name for which a live writer's temporary file lies in
//   the same folder. That holds across spellings, symbolic links, bind mounts, state folders and
//   users, since the lock lives in the folder written to, not in anyone's journal.
// - The write is noted in the journal ($XDG_STATE_HOME/quorvix/writes) with the identity of the
//   folder and the temporary file, so a write whose process died is found again, and only its own
//   file touched, by recoverInterruptedWrites().
// Error texts are whole sentences naming the path as given.
class WriteTarget
{
public:
    enum class Kind { Still, Movie };

    WriteTarget() = default;
    ~WriteTarget(); // abandons a write not placed
    WriteTarget(const WriteTarget &) = delete;
    WriteTarget &operator=(const WriteTarget &) = delete;

    // Checks the target, claims it and creates the temporary file. On success tempFd() is open for
    // writing.
    bool open(const QString &path, Kind kind, QString *error);
    bool isOpen() const { return m_fd >= 0 || !m_tempName.isEmpty(); }

    // Puts the journal entry and the temporary file's name in its folder on the disk, so that a
    // power cut from now on leaves a write the next start can find. Blocks on the disk: call it
    // off the UI thread, and before the file's own data is synced. False when something could not
    // be synced (nothing is undone). It calls fsync directly: the stand-ins for a slow disk
    // (setDiskSyncFunction) stand for the syncs that complete a file, and this is not one.
    bool syncClaim();

    int tempFd() const { return m_fd; }
    // Hands the descriptor over; the caller closes it before place().
    int takeTempFd();
    QString path() const { return m_path; }
    QString targetPath() const { return m_target; }
    // The temporary file where its folder is now (the folder may have been moved meanwhile).
    QString tempPath() const;

    // Renames the finished temporary file over the target and syncs the folder. The descriptor
    // must be closed (and its data synced) by then. With a `keepExistingAs` label, an existing
    // file at the target is kept and the new one takes a free name beside it ("name (label).avi");
    // likewise when the target was replaced meanwhile by something that is not a regular file.
    // `placedAs` says where the file went, in its folder as it is now. False when the file could
    // not be given any name: a still is then dropped, a movie stays in its temporary file for the
    // next start to place, and `error` says where it is, or that nothing is left (its folder was
    // removed).
    bool place(QString *error, QString *placedAs = nullptr, const QString &keepExistingAs = {});
    // Removes the temporary file and releases the claim; an existing target is untouched.
    void abandon();

private:
    // The steps of open(), in order. Each says why it failed in `error`; open() then undoes the
    // steps before it.
    bool openFolder(const QString &target, QString *error);
    bool checkExisting(mode_t *mode, QString *error); // `mode`: the permissions an existing file keeps
    bool claimInJournal(dev_t folderDevice, ino_t folderInode, QString *error);
    bool createTemp(mode_t mode, ino_t folderInode, QString *error);
    // Locks the new temporary file, gives it its permissions and mark, and records them in the
    // journal `entry`.
    void markTemp(mode_t mode, QJsonObject entry);

    void releaseClaim();
    void closeFolder();
    QString folderNow() const;

    QString m_path;   // as given, for messages
    QString m_target; // the file replaced: a symbolic link's target, not the link
    QByteArray m_fileName; // the target's name in its folder
    QByteArray m_tempName; // the temporary file's name in the same folder
    Kind m_kind = Kind::Still;
    int m_dirFd = -1;  // the folder, held so that a rename of it changes nothing
    int m_fd = -1;     // the temporary file, for writing
    int m_lockFd = -1; // the temporary file again, holding the lock that says a writer is alive
    int m_journalFd = -1; // the journal folder the claim was made in
    int m_claimFd = -1;
    QByteArray m_claimFile;
};

// Where the journal of writes in progress lives; created on demand.
QString writeJournalFolder();

namespace writetarget_detail {
// The temporary name for `fileName`: hidden, unique by `tag`, and never longer than `nameMax`
// bytes (cut at a character boundary), so any name the folder accepts can be written.
QByteArray tempFileName(const QByteArray &fileName, quint32 tag, long nameMax);
// True when a file name is one tempFileName() makes.
bool isTempFileName(const QByteArray &fileName);
// True when `tempName` is a temporary name that tempFileName() makes for `fileName` in a folder
// that takes names of up to `nameMax` bytes, whatever its tag.
bool isTempFileNameFor(const QByteArray &tempName, const QByteArray &fileName, long nameMax);
// "name (label).avi" for n == 1, "name (label n).avi" after, cut to fit a 255-byte name.
QByteArray labelledName(const QByteArray &fileName, const QString &label, int n);
// Renames `from` in the folder `dirFd` to the first labelled name of `fileName` that is free,
// never replacing anything. The chosen name is in `chosen`; false with errno set otherwise.
bool renameToFreeName(int dirFd, const QByteArray &from, const QByteArray &fileName, const QString &label,
                      QByteArray *chosen);
// The journal file that claims `fileName` in the folder with this identity.
QByteArray claimFileName(dev_t folderDevice, ino_t folderInode, const QByteArray &fileName);
// The mark a write leaves on its temporary file (an extended attribute, where the filesystem
// keeps them) that recovery checks against the journal entry.
inline constexpr char kMarkAttribute[] = "user.quorvix.write";
}

} // namespace quorvix::engine
