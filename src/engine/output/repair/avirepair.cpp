// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/repair/avirepair.h"

#include "engine/output/repair/aviscan.h"

#include <QFile>
#include <QLocale>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The repair as callers see it: opens the file, runs the steps of aviscan.h and tells in words
// what they found and did.

namespace quorvix::engine {

using namespace aviscan;

namespace {

// A fixed English locale keeps the digit grouping the same whatever the system's language: 12345
// gives "12,345 bytes". Only exactly 1 takes the singular, so 0 reads "0 frames".
QString count(qint64 n, const char *one, const char *many)
{
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    return QStringLiteral("%1 %2").arg(english.toString(n), QLatin1String(n == 1 ? one : many));
}

QString seconds(double s)
{
    return QStringLiteral("%1 s").arg(QString::number(s, 'f', 1));
}

// `sound` is passed in because the numbers cannot tell: audioSeconds is 0 both without an audio
// stream and with one that holds no data, and the second still reads "0.0 s of sound".
QString contents(const AviRepairReport &report, bool sound)
{
    QString text = QStringLiteral("%1 (%2)").arg(count(report.videoFrames, "frame", "frames"), seconds(report.videoSeconds));
    if (sound)
        text += QStringLiteral(" and %1 of sound").arg(seconds(report.audioSeconds));
    return text;
}

// "a cut-off last frame (12,345 bytes) was removed", or empty when nothing goes.
QString removal(const Analysis &a, qint64 bytes, bool done)
{
    if (bytes <= 0)
        return {};
    QString what;
    bool several = false;
    switch (a.tail) {
    case Tail::CutChunk:
        what = a.cutKind == Kind::Video   ? QStringLiteral("a cut-off last frame")
               : a.cutKind == Kind::Audio ? QStringLiteral("a cut-off piece of sound")
                                          : QStringLiteral("a cut-off chunk");
        // The zero fill makes the subject two things, so the verb turns plural: "a cut-off last
        // frame and the zero fill after it (12,345 bytes) were removed".
        if (a.zeroAfterCut) {
            what += QStringLiteral(" and the zero fill after it");
            several = true;
        }
        break;
    case Tail::ZeroFill:
        what = QStringLiteral("zero fill");
        break;
    case Tail::CutIndex:
        what = QStringLiteral("an unfinished index");
        break;
    case Tail::BegunSegment:
        what = QStringLiteral("the start of an unfinished segment");
        break;
    // Bytes are going whenever this point is reached, so even None needs words for them.
    case Tail::None:
    case Tail::Unusable:
        what = QStringLiteral("unusable data");
        break;
    }
    const QString verb = done ? (several ? QStringLiteral("were removed") : QStringLiteral("was removed"))
                              : QStringLiteral("would be removed");
    return QStringLiteral("%1 (%2) %3").arg(what, count(bytes, "byte", "bytes"), verb);
}

void fillCounts(AviRepairReport &report, const Analysis &a)
{
    // The first stream of each kind supplies the figures; further video or audio streams are not
    // counted in the report.
    const auto video = std::find_if(a.streams.begin(), a.streams.end(), [](const Stream &s) { return s.kind == Kind::Video; });
    const auto audio = std::find_if(a.streams.begin(), a.streams.end(), [](const Stream &s) { return s.kind == Kind::Audio; });
    if (video != a.streams.end()) {
        report.videoFrames = video->chunks;
        // The frame rate is rate / scale: 123 frames at rate 30 and scale 1 last 123 * 1 / 30 =
        // 4.1 s. A rate of 0 would divide by zero, so the main header's microseconds per frame
        // take over: 123 * 33333 / 1e6 is 4.1 s too.
        if (video->rate > 0)
            report.videoSeconds = double(video->chunks) * video->scale / video->rate;
        else
            report.videoSeconds = double(video->chunks) * a.usPerFrame / 1e6;
    }
    if (audio != a.streams.end()) {
        // A sample frame holds one sample for every channel. With a block of 4 bytes (16-bit
        // stereo), 176,400 bytes make 44,100 sample frames, or 1.0 s at 44,100 Hz. When neither
        // field gives a unit, the count stays 0 instead of dividing by zero.
        const quint32 unit = audio->blockAlign ? audio->blockAlign : audio->sampleSize;
        report.audioSampleFrames = unit ? audio->bytes / unit : 0;
        if (audio->sampleRate > 0)
            report.audioSeconds = double(report.audioSampleFrames) / audio->sampleRate;
        else if (audio->rate > 0 && audio->sampleSize > 0)
            report.audioSeconds = double(audio->bytes / audio->sampleSize) * audio->scale / audio->rate;
    }
    // Everything from dropFrom on goes: a file of 1,000,000 bytes with dropFrom at 987,655 loses
    // 12,345. The clamp keeps the count from going negative.
    report.bytesDropped = std::max<qint64>(0, a.fileSize - a.dropFrom);
    report.openDml = a.segments.size() > 1;
}

// For a write that failed after the file may have changed. The report starts afresh, so counts
// gathered earlier are not passed on with a failure.
AviRepairReport failedWriting(const QString &name, const QString &error)
{
    AviRepairReport report;
    report.outcome = Outcome::Failed;
    report.message = QStringLiteral("Repairing \"%1\" failed: cannot write it: %2. It is no worse than before; repair it "
                                    "again once that is fixed.")
                         .arg(name, error);
    return report;
}

AviRepairReport cannotRepair(const QString &name, Outcome outcome, const QString &why)
{
    AviRepairReport report;
    report.outcome = outcome;
    report.message = QStringLiteral("Cannot repair \"%1\": %2.").arg(name, why);
    return report;
}

// Inspects, or repairs, the file open as `fd`, which stays open. `cannotWrite`, when not empty,
// says why a repair cannot be written through `fd`.
AviRepairReport run(int fd, const QString &name, bool repair, const QString &cannotWrite)
{
    AviRepairReport report;
    const QString quoted = QStringLiteral("\"%1\"").arg(name);
    const auto cannot = [&](Outcome outcome, const QString &why) { return cannotRepair(name, outcome, why); };

    struct stat st;
    if (::fstat(fd, &st) != 0)
        return cannot(Outcome::Failed, QStringLiteral("cannot read it: %1").arg(systemError(errno)));
    // Offsets and a fixed size make sense for a regular file only; a FIFO or device that could be
    // opened is turned away here, before anything is read from it.
    if (!S_ISREG(st.st_mode))
        return cannot(Outcome::NotRepairable, QStringLiteral("it is not a regular file"));

    Analysis a;
    // The size is taken once and bounds every read, so data appended while the repair runs is not
    // looked at.
    a.fileSize = st.st_size;
    Reader reader(fd, a.fileSize);
    if (!analyse(a, reader))
        return cannot(a.outcome, a.reason);
    fillCounts(report, a);
    const bool sound = std::any_of(a.streams.begin(), a.streams.end(), [](const Stream &s) { return s.kind == Kind::Audio; });
    const QString kept = contents(report, sound);
    report.contents = kept;

    // This comes before any look at `cannotWrite`, so a whole file that is read-only is reported
    // as whole and not as a failure.
    if (a.outcome == Outcome::AlreadyWhole) {
        report.outcome = Outcome::AlreadyWhole;
        report.message = QStringLiteral("%1 is already whole: %2, no repair needed.").arg(quoted, kept);
        return report;
    }
    const QString dropped = removal(a, report.bytesDropped, repair);
    // An inspection ends here with the counts and outcome a successful repair would give, before
    // the one step that writes.
    if (!repair) {
        report.outcome = Outcome::Repaired;
        report.message = QStringLiteral("%1 can be repaired: %2 can be kept%3.")
                             .arg(quoted, kept, dropped.isEmpty() ? QString() : QStringLiteral("; ") + dropped);
        return report;
    }
    if (!cannotWrite.isEmpty())
        return cannot(Outcome::Failed, QStringLiteral("cannot write it: %1").arg(cannotWrite));

    bool wrote = false;
    // `wrote` decides the wording of a failure: if nothing was changed it is a plain "cannot
    // repair", otherwise the user is told to run the repair again.
    if (const int err = apply(a, fd, &wrote)) {
        if (!wrote)
            return cannot(Outcome::Failed, QStringLiteral("cannot write it: %1").arg(systemError(err)));
        return failedWriting(name, systemError(err));
    }
    report.outcome = Outcome::Repaired;
    // The largest change names the repair. A rebuilt index can come with header patches, so it is
    // tested first; with neither, cutting the end was all there was to do.
    const QString action = a.rewriteIndex         ? QStringLiteral("rebuilt its index")
                           : !a.patches.empty()   ? QStringLiteral("corrected its header")
                                                  : QStringLiteral("cut off its unusable end");
    report.message = QStringLiteral("Repaired %1: %2; %3 kept%4.")
                         .arg(quoted, action, kept, dropped.isEmpty() ? QString() : QStringLiteral("; ") + dropped);
    return report;
}

AviRepairReport runOnPath(const QString &path, bool repair)
{
    const QByteArray name = QFile::encodeName(path);
    // Non-blocking, so that a FIFO under the name cannot hold the open up.
    const int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // A repair asks for write access first. If that is denied, the reason is saved before the
    // second open can overwrite errno, and the file is opened for reading, which is enough to find
    // out whether it needs a repair at all.
    int fd = repair ? ::open(name.constData(), O_RDWR | flags) : -1;
    QString cannotWrite;
    if (fd < 0) {
        if (repair)
            cannotWrite = systemError(errno);
        fd = ::open(name.constData(), O_RDONLY | flags);
    }
    if (fd < 0)
        return cannotRepair(path, Outcome::Failed, QStringLiteral("cannot open it: %1").arg(systemError(errno)));
    AviRepairReport report = run(fd, path, repair, cannotWrite);
    // Closing can report a write that failed late (on a network filesystem, say).
    if (::close(fd) != 0 && report.outcome == Outcome::Repaired) {
        // errno is copied at once, since building the message may change it.
        const int err = errno;
        report = failedWriting(path, systemError(err));
    }
    return report;
}

} // namespace

AviRepairReport inspectAvi(const QString &path)
{
    return runOnPath(path, false);
}

AviRepairReport repairAvi(const QString &path)
{
    return runOnPath(path, true);
}

AviRepairReport repairAvi(int fd, const QString &nameForMessages)
{
    // This also catches a descriptor that is not open, before anything else uses it.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return cannotRepair(nameForMessages, Outcome::Failed, QStringLiteral("cannot read it: %1").arg(systemError(errno)));
    QString cannotWrite;
    // The access mode is a field of several bits, not a flag, so it is masked out and compared. An
    // unsuitable mode is only noted here; run() brings it up if the file turns out to need
    // writing.
    if ((flags & O_ACCMODE) != O_RDWR)
        cannotWrite = QStringLiteral("it is not open for reading and writing");
    else if (flags & O_APPEND)
        // Every write would land at the end instead of where it belongs.
        cannotWrite = QStringLiteral("it is open for appending only");
    return run(fd, nameForMessages, true, cannotWrite);
}

} // namespace quorvix::engine
