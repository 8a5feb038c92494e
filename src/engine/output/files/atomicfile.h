// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "engine/output/files/writetarget.h"

#include <QString>

namespace quorvix::engine {

// Writes a whole file so that readers only ever see the old contents or the complete new ones:
// the bytes go to a temporary file in the same folder, are fsync'ed, and the temporary file is
// renamed over the target (see WriteTarget for what is refused and the one-writer rule). On any
// failure the temporary file is removed, an existing file at `path` is left as it was, and
// `error` names the file and the reason.
class AtomicFileWriter
{
public:
    AtomicFileWriter() = default;
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter &) = delete;
    AtomicFileWriter &operator=(const AtomicFileWriter &) = delete;

    bool open(const QString &path, QString *error);
    bool write(const void *data, qint64 size, QString *error);
    // fsync, close, rename into place, fsync the folder.
    bool commit(QString *error);
    // Drops the temporary file; safe to call at any time.
    void discard();

private:
    WriteTarget m_target;
};

// One-shot helper for small files (presets, encoded stills).
bool writeFileAtomically(const QString &path, const void *data, qint64 size, QString *error);

} // namespace quorvix::engine
