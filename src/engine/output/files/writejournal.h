// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace quorvix::engine {

// What the start-up check found from writes that a crash, kill -9 or power cut interrupted.
struct RecoveryNote
{
    QString target;  // the file the interrupted write was meant to produce
    QString savedAs; // where the recovered movie is now; empty when nothing was saved
    QString message; // plain words for the user: what was repaired, kept or removed
    bool problem = false; // true when something could not be saved
};

// Finds writes that were in progress when their process died (movies and stills, recorded in
// $XDG_STATE_HOME/quorvix/writes), repairs interrupted movies and saves each beside the file it
// was meant to become, as "NAME (recovered).avi", so that neither an older file of that name nor
// the next recording to it can replace it; removes temporary files of stills. It touches only what
// a writer of this program made: never through a symbolic link, never a relative path, never a
// file whose identity is not the one its entry recorded, never one a live writer holds, and in
// the journal folder nothing but its own entries. Blocks on disk: never call it on a UI thread.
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
    QString started; // when the write began, ISO 8601
    quint64 folderInode = 0; // 0: not recorded
    quint64 tempInode = 0;   // 0: the writer died before it had made the file
    QByteArray mark;         // the temporary file's mark, where the filesystem keeps one
};
// The bytes of an entry file (bounded: an entry is a line of JSON), read from the start.
QByteArray readEntry(int fd);
Entry parseEntry(const QByteArray &bytes);
// The journal folder, opened without following a symbolic link at its own two levels; -1 when it
// is missing or is not a folder of this user's.
int openJournalFolder();
// True for the names WriteTarget gives journal entries.
bool isEntryFileName(const QByteArray &name);
// Finishes one journal entry left by a dead writer. `settled` is false when the entry must stay
// for a later attempt (the repair could not write, or a live writer holds the file).
RecoveryNote recoverEntry(const QByteArray &entry, bool *settled = nullptr);
}

} // namespace quorvix::engine
