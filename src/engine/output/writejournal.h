#pragma once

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
// Finishes one journal entry left by a dead writer. `settled` is false when the entry must stay
// for a later attempt (the repair could not write, say).
RecoveryNote recoverEntry(const QByteArray &entry, bool *settled = nullptr);
}

} // namespace quorvix::engine
