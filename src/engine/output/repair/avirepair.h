// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QString>

namespace quorvix::engine {

// Checks and mends AVI files whose writer died before closing them (kill -9, a power cut, a
// crash): the header still holds the placeholders written at the start, there is no index, and
// the last chunk may be cut off or followed by zero fill. The reader treats every file as hostile
// input: sizes and counts are checked before use, memory stays bounded whatever the file claims,
// and a file that cannot be repaired is left byte-identical. So is a whole file, whichever program
// wrote it: one whose header sizes and counts and whose indexes agree with its chunks, however
// its index counts offsets and flags key frames.
struct AviRepairReport
{
    enum class Outcome {
        AlreadyWhole,  // nothing to do: header counts, sizes and index agree with the data
        Repaired,      // the file was changed and is now whole
        NotRepairable, // not an AVI this can mend (or nothing playable in it); left untouched
        Failed,        // reading or writing failed (I/O error, full disk); `message` says which
    };
    Outcome outcome = Outcome::NotRepairable;
    qint64 videoFrames = 0;     // video frames in the file (after the repair, when repaired)
    qint64 audioSampleFrames = 0; // audio sample frames kept (0 when the file has no sound)
    double videoSeconds = 0;    // videoFrames at the file's frame rate
    double audioSeconds = 0;
    qint64 bytesDropped = 0;    // cut-off chunk or zero fill removed from the end
    bool openDml = false;       // the file has RIFF-AVIX segments
    // One or two plain sentences naming the file, for a message box or a terminal, e.g.
    // "Repaired \"a.avi\": rebuilt its index; 123 frames (4.1 s) and 4.1 s of sound kept; a
    // cut-off last frame (12,345 bytes) was removed."
    QString message;
    // What the file holds in words, for other messages to quote: "123 frames (4.1 s) and 4.1 s of
    // sound". Empty when the file could not be read.
    QString contents;
};

// Reads the file and says what a repair would do, changing nothing: the outcome is the one
// repairAvi() would return (Repaired: the file needs a repair and can take it), and the counts are
// those the file would have afterwards.
AviRepairReport inspectAvi(const QString &path);
// Repairs the file in place (durably: synced before returning) when it needs it.
AviRepairReport repairAvi(const QString &path);
// The same for a file the caller has open for reading and writing (O_RDWR, without O_APPEND),
// for instance one opened without following symbolic links. It is read and written through `fd`
// alone, never opened again by name, and `fd` stays open. `nameForMessages` names the file in
// the report's message.
AviRepairReport repairAvi(int fd, const QString &nameForMessages);

} // namespace quorvix::engine
