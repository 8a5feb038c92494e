// SPDX-License-Identifier: LGPL-2.1-or-later
// libFuzzer harness for the AVI repair: every input becomes a file that is inspected, repaired
// and inspected again. Besides the sanitizers' findings it stops on a broken promise:
// - inspecting never changes the file;
// - a file that is not repairable, already whole, or whose repair failed before writing is left
//   byte-identical;
// - inspecting and repairing agree on the outcome and the counts;
// - a repaired file is whole, and repairing it again changes nothing.
// Seeds: tst_avirepair writes its small movies to $QUORVIX_AVIREPAIR_SEEDS (see README in this
// folder).

#include "engine/output/repair/avirepair.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

using quorvix::engine::AviRepairReport;
using Outcome = AviRepairReport::Outcome;

namespace {

QString scratchFile()
{
    // tmpfs where there is one: the harness writes and syncs a file per input.
    const char *base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    QByteArray folder = QByteArray(base) + "/avirepair-fuzz-XXXXXX";
    if (!::mkdtemp(folder.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    return QString::fromLocal8Bit(folder) + QStringLiteral("/input.avi");
}

void writeFile(const QString &path, const uint8_t *data, size_t size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::abort();
    }
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        std::abort();
    }
    return file.readAll();
}

[[noreturn]] void broken(const char *promise, const AviRepairReport &report)
{
    std::fprintf(stderr, "broken promise: %s (outcome %d: %s)\n", promise, int(report.outcome), qPrintable(report.message));
    std::abort();
}

bool sameCounts(const AviRepairReport &a, const AviRepairReport &b)
{
    return a.videoFrames == b.videoFrames && a.audioSampleFrames == b.audioSampleFrames && a.openDml == b.openDml;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QString path = scratchFile();
    writeFile(path, data, size);
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));

    const AviRepairReport inspected = quorvix::engine::inspectAvi(path);
    if (readFile(path) != input)
        broken("inspecting changed the file", inspected);

    const AviRepairReport repaired = quorvix::engine::repairAvi(path);
    const bool changed = readFile(path) != input;
    switch (repaired.outcome) {
    case Outcome::NotRepairable:
    case Outcome::AlreadyWhole:
        if (changed)
            broken("a file left alone changed", repaired);
        break;
    case Outcome::Failed:
        // Nothing here fails to read or write, so a failure that wrote is a broken promise too.
        if (changed)
            broken("a failed repair changed the file", repaired);
        break;
    case Outcome::Repaired:
        break;
    }
    if (repaired.outcome != inspected.outcome && repaired.outcome != Outcome::Failed)
        broken("inspecting and repairing disagree", repaired);
    if (repaired.outcome == Outcome::Repaired || repaired.outcome == Outcome::AlreadyWhole) {
        if (!sameCounts(inspected, repaired))
            broken("inspecting and repairing count differently", repaired);
        if (repaired.message.isEmpty())
            broken("no message", repaired);
    }
    if (repaired.outcome == Outcome::Repaired) {
        const QByteArray fixed = readFile(path);
        const AviRepairReport again = quorvix::engine::inspectAvi(path);
        if (again.outcome != Outcome::AlreadyWhole || !sameCounts(again, repaired) || again.bytesDropped != 0)
            broken("a repaired file is not whole", again);
        if (quorvix::engine::repairAvi(path).outcome != Outcome::AlreadyWhole || readFile(path) != fixed)
            broken("repairing a repaired file changed it", again);
    }
    return 0;
}
