#pragma once

#include <QByteArray>
#include <QString>

namespace quorvix::engine {

// The file a still or movie is being written to, from the first check to the moment the finished
// file takes its name. It keeps three promises:
// - Only regular files are written: a target that is a device, FIFO, socket or folder is refused
//   and left alone, and a symbolic link is written through to the file it names.
// - The bytes go to a temporary file in the same folder, which replaces the target only when
//   place() is called, so a write that fails leaves an existing file byte-identical.
// - One writer per target: the target is claimed in the write journal
//   ($XDG_STATE_HOME/quorvix/writes) under a lock that dies with its process, so a second writer
//   (this process or another) is refused while the first runs, and a write whose process died is
//   found again by recoverInterruptedWrites().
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
    // writing. A movie's claim is synced to disk before this returns, so it survives a power cut.
    bool open(const QString &path, Kind kind, QString *error);
    bool isOpen() const { return m_fd >= 0 || !m_temp.isEmpty(); }

    int tempFd() const { return m_fd; }
    // Hands the descriptor over; the caller closes it before place().
    int takeTempFd();
    QString path() const { return m_path; }
    QString targetPath() const { return m_target; }
    QString tempPath() const;

    // Renames the finished temporary file over the target and syncs the folder. The descriptor
    // must be closed (and its data synced) by then. If the target was replaced meanwhile by
    // something that is not a regular file, the movie keeps a free name beside it instead, and
    // `placedAs` says which. False when the file could not be given any name: a still is then
    // dropped, a movie stays in its temporary file, named in `error`, for the next start to place.
    bool place(QString *error, QString *placedAs = nullptr);
    // Removes the temporary file and releases the claim; an existing target is untouched.
    void abandon();

private:
    void releaseClaim();

    QString m_path;   // as given, for messages
    QString m_target; // the file replaced: a symbolic link's target, not the link
    QByteArray m_temp;
    Kind m_kind = Kind::Still;
    int m_fd = -1;
    int m_claimFd = -1;
    QByteArray m_claimFile;
};

// Where the journal of writes in progress lives; created on demand.
QString writeJournalFolder();

// A name that is free in the folder of `target`: "name (recovered).avi", "name (recovered 2).avi" ...
QString freeNameBeside(const QString &target, const QString &label);

namespace writetarget_detail {
// The temporary name for `fileName`: hidden, unique by `tag`, and never longer than `nameMax`
// bytes (cut at a character boundary), so any name the folder accepts can be written.
QByteArray tempFileName(const QByteArray &fileName, quint32 tag, long nameMax);
// True when a file name is one tempFileName() makes.
bool isTempFileName(const QByteArray &fileName);
}

} // namespace quorvix::engine
