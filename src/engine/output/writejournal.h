#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace quorvix::engine {

// What the start-up check found from writes that a crash, kill -9 or power cut interrupted.
struct RecoveryNote
{
    QString target;  // the file the interrupted write was meant to produce
    QString message; // plain words for the user: what was repaired, kept or removed
    bool problem = false; // true when something could not be saved
};

// Finds writes that were in progress when their process died (movies and stills, recorded in
// $XDG_STATE_HOME/quorvix/writes), repairs interrupted movies and puts them where they were
// meant to go, and removes temporary files of stills. Writes still in progress in a live process
// are left alone. Blocks on disk: never call it on a UI thread.
QList<RecoveryNote> recoverInterruptedWrites();

// Names the live writer when `path` is a file a recording in a running process is writing (its
// target or its temporary file); empty otherwise. A repair must not touch such a file.
QString liveWriterOf(const QString &path);

namespace writejournal_detail {
// One entry of the journal, as WriteTarget writes it.
struct Entry
{
    QString kind; // "movie" or "still"
    QString target;
    QByteArray temp; // the temporary file's path, as bytes
    qint64 pid = 0;
};
// The bytes of an entry file (bounded: an entry is a line of JSON), read from the start.
QByteArray readEntry(int fd);
Entry parseEntry(const QByteArray &bytes);
// Makes a rename in the folder of `path` durable; a failure undoes nothing, so it is not reported.
void syncFolderOf(const QString &path);
// Finishes one journal entry left by a dead writer. `settled` is false when the entry must stay
// for a later attempt (the repair could not write, say).
RecoveryNote recoverEntry(const QByteArray &entry, bool *settled = nullptr);
}

} // namespace quorvix::engine
