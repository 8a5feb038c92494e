// SPDX-License-Identifier: LGPL-2.1-or-later
// How long the capture control keeps its UI thread from running while it finishes files: a 1 ms
// heartbeat timer on the UI thread records the longest gap between its ticks from just before a
// call until the file is complete on disk and the program has run on for a while afterwards, so
// work a call hands to another thread is not counted unless it comes back to block the UI.
//
// Scenarios, 1920x1080 test pattern, uncompressed movies:
//   disconnect  Disconnect() 4 s into a timed capture
//   destroy     deleting the control 4 s into a timed capture
//   still-bmp   CaptureFrame() as BMP
//   still-jpeg  CaptureFrame() as JPEG quality 85
//   fbf-single  each CaptureSingleFrame() of a frame-by-frame movie
//   fbf-close   CloseFrameByFrame() after OpenFrameByFrame() and 25 frames
// plus "idle", the same measurement with nothing called, as the noise floor.
//
// Run with QT_QPA_PLATFORM=offscreen; --help lists the options.
#include "uistallcommon.h"

#include "quorvixx/QuorvixX.h"
#include "quorvixx/QuorvixXInternal.h"
#include "engine/source/capturesession.h"

#if __has_include("engine/util/diskio.h")
#include "engine/util/diskio.h"
// Lets the rest of the file compile against an engine with or without a replaceable disk sync.
// With 0, main installs no sync function and the delay option only prints a notice.
#define UISTALL_HAVE_DISK_SYNC 1
#else
#define UISTALL_HAVE_DISK_SYNC 0
#endif

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

using quorvix::QuorvixX;
namespace engine = quorvix::engine;
using namespace uistall;

namespace {

// Only picks the words "met" or "MISSED" in the closing line; a longer stall leaves the exit code
// alone.
constexpr double kTargetMs = 50.0;

// Settings for one run. main overwrites the numbers with the parser's values, and the parser
// carries its own default strings, so a default changed here must be changed in the matching
// QCommandLineOption and its help text as well.
struct Options
{
    int reps = 5;
    int captureMs = 4000;
    int settleMs = 500;
    int fbfFrames = 25;
    // Used by main for the replacement sync function; the scenarios themselves don't read it.
    int syncDelayMs = 0;
    bool ffprobe = true;
    bool keep = false;
    QString dir;
    // Scenario names from --only; an empty list selects all of them.
    QStringList only;
};


// --- files on disk --------------------------------------------------------------------------

// Files whose data went through an fsync that has returned, by inode (a file written under a
// temporary name and renamed keeps it). Only known where the engine lets the sync be replaced.
std::mutex g_syncedMutex;
// Keyed by device and inode together, because inode numbers are unique only within one file
// system. The sync function installed in main inserts and wasSynced() looks up, both under
// g_syncedMutex since a sync may run on another thread than the UI's.
std::set<std::pair<dev_t, ino_t>> g_synced;
// Set in main before the first control is made, and not changed after that.
bool g_syncHook = false;

// Tells whether the file now found under this name has had a successful fsync. A file that doesn't
// exist yet counts as not synced, so callers can poll before it appears.
bool wasSynced(const QString &path)
{
    // With no way to observe syncs, answer yes, so that completion rests on the file's structure
    // alone. Answering no would make every wait for a file run into its timeout.
    if (!g_syncHook)
        return true;
    struct stat st;
    // Looks the name up afresh on each call, so after a rename it finds the inode that was synced
    // under the temporary name.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    std::lock_guard lock(g_syncedMutex);
    return g_synced.count({st.st_dev, st.st_ino}) != 0;
}

// Reads four bytes, lowest first, whatever the host's byte order: 10 27 00 00 gives 0x2710, which
// is 10000. The caller must make sure four bytes are there.
quint32 le32(const unsigned char *p) { return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24; }

// What inspectAvi() found. The defaults describe a file that could not be opened, so a missing
// movie reads as not closed, without an index and with no frame count.
struct AviInfo
{
    bool closed = false;     // every RIFF segment has its final size and together they fill the file
    bool hasIndex = false;   // the first segment has an idx1 chunk
    qint64 indexFrames = -1; // video chunks with data in idx1 (when counted)
    qint64 bytes = 0;
};

// Walks the top-level chunks only: a few small reads, cheap enough to poll.
AviInfo inspectAvi(const QString &path, bool countFrames)
{
    AviInfo info;
    // Opened afresh on each poll and read with pread at explicit offsets. O_CLOEXEC keeps the
    // descriptor out of child processes such as ffprobe.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return info;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return info;
    }
    // The size is taken once, and every check below is against this value even if the movie is
    // still growing.
    info.bytes = st.st_size;
    qint64 offset = 0;
    // Stays true until one whole segment has been accepted, which also keeps an empty file from
    // passing as closed.
    bool first = true;
    bool sizesFinal = true;
    // Each step needs the 12 bytes of a segment header: "RIFF", the length and the form type.
    // Fewer bytes left over end the loop with offset short of the file size, so the file counts as
    // not closed.
    while (offset + 12 <= info.bytes) {
        unsigned char head[12];
        if (::pread(fd, head, 12, off_t(offset)) != 12 || std::memcmp(head, "RIFF", 4) != 0) {
            sizesFinal = false;
            break;
        }
        // The length leaves out the 8 bytes of tag and length field, so the segment's data ends at
        // offset + 8 + length.
        const quint32 length = le32(head + 4);
        // The muxer writes a placeholder size and fills it in as the segment is closed.
        if (length == 0 || length == 0xFFFFFFFFu || offset + 8 + length > info.bytes) {
            sizesFinal = false;
            break;
        }
        // RIFF data is padded to an even length. A segment at offset 0 with length 1000 ends at
        // 1008, and one with length 1001 ends at 1010.
        const qint64 end = offset + 8 + length + (length & 1);
        // Only the first segment is searched for idx1; later ones are checked for their sizes
        // alone.
        if (first) {
            // The chunks of a segment start after its 12-byte header.
            qint64 chunk = offset + 12;
            while (chunk + 8 <= end) {
                unsigned char ch[8];
                if (::pread(fd, ch, 8, off_t(chunk)) != 8)
                    break;
                const quint32 size = le32(ch + 4);
                // The index must fit inside the segment, so a tag whose size field points past the
                // end is not taken for an index.
                if (std::memcmp(ch, "idx1", 4) == 0 && chunk + 8 + size <= end) {
                    info.hasIndex = true;
                    // Reads the whole index into memory, so the polling callers leave this off and
                    // checkMovie() asks for it once the measurement is over.
                    if (countFrames) {
                        std::vector<unsigned char> entries(size);
                        if (::pread(fd, entries.data(), size, off_t(chunk + 8)) == ssize_t(size)) {
                            info.indexFrames = 0;
                            // An idx1 entry is 16 bytes: chunk id, flags, offset and size, four
                            // bytes each. An index of 400 bytes therefore holds 25 entries, and a
                            // partial entry at the end is ignored.
                            for (quint32 i = 0; i + 16 <= size; i += 16) {
                                const unsigned char *e = entries.data() + i;
                                // The last two characters of the id give the stream's kind: "00dc"
                                // and "00db" are video, "01wb" is audio.
                                const bool video = e[2] == 'd' && (e[3] == 'c' || e[3] == 'b');
                                // An entry of size 0 stands for a frame with no data of its own,
                                // so it is left out of the count.
                                if (video && le32(e + 12) > 0)
                                    ++info.indexFrames;
                            }
                        }
                    }
                }
                // Steps over the 8-byte chunk header, the data and the pad byte of an odd size: a
                // chunk of 5 bytes moves on by 14.
                chunk += 8 + size + (size & 1);
            }
            first = false;
        }
        offset = end;
    }
    // All three are needed: each segment had a believable size, there was at least one, and the
    // last one ends exactly at the end of the file. Bytes after the last segment make the movie
    // unfinished.
    info.closed = sizesFinal && !first && offset == info.bytes;
    ::close(fd);
    return info;
}

// Format 0 is checked as BMP and any other value as JPEG. Only the file's ends are looked at, so
// this is cheap enough to poll while the file is being written, but it doesn't prove that the
// picture decodes.
bool stillComplete(const QString &path, int format)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    if (format == 0) {
        // The BMP header is "BM" followed by the file's total size as four little-endian bytes. A
        // file still being written is shorter than its header says and fails the comparison.
        const QByteArray head = file.read(6);
        return head.size() == 6 && head.startsWith("BM") && le32(reinterpret_cast<const unsigned char *>(head.constData()) + 2) == quint32(size);
    }
    const QByteArray head = file.read(2);
    // With fewer than 4 bytes the start and end markers would overlap or be missing.
    if (size < 4 || !file.seek(size - 2))
        return false;
    const QByteArray tail = file.read(2);
    // A JPEG begins with the start-of-image marker FF D8 and finishes with the end-of-image marker
    // FF D9, so the last two bytes show whether the writer got to the end.
    return head == QByteArray("\xFF\xD8", 2) && tail == QByteArray("\xFF\xD9", 2);
}

// Frames ffprobe decodes from the file; -1 when ffprobe is missing or reports an error.
qint64 ffprobeFrames(const QString &path)
{
    const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
    if (ffprobe.isEmpty())
        return -1;
    QProcess process;
    // Because -count_frames decodes the first video stream, the result is what a reader gets out
    // of the file and not what its header claims. The csv=p=0 form prints the bare number.
    process.start(ffprobe, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"),
                            QStringLiteral("-select_streams"), QStringLiteral("v:0"), QStringLiteral("-show_entries"),
                            QStringLiteral("stream=nb_read_frames"), QStringLiteral("-of"), QStringLiteral("csv=p=0"), path});
    // False both when ffprobe could not be started and when it ran for more than two minutes.
    if (!process.waitForFinished(120000) || process.exitCode() != 0)
        return -1;
    // Run with -v error, ffprobe writes only errors to stderr. It can report a damaged frame there
    // and still exit with 0, so any text counts as failure.
    if (!process.readAllStandardError().trimmed().isEmpty())
        return -1;
    bool ok = false;
    const qint64 frames = process.readAllStandardOutput().trimmed().toLongLong(&ok);
    return ok ? frames : -1;
}

// Names the file system holding the files, because the cost of fsync depends on it. Types not
// listed come back as their number in hexadecimal, and "?" means the query failed.
QString fsName(const QString &dir)
{
    struct statfs fs;
    if (::statfs(QFile::encodeName(dir).constData(), &fs) != 0)
        return QStringLiteral("?");
    // The type of f_type differs between platforms, so it is widened before it is compared and
    // printed.
    switch (quint64(fs.f_type)) {
    case 0x01021994:
        return QStringLiteral("tmpfs");
    case 0xEF53:
        return QStringLiteral("ext4");
    case 0x58465342:
        return QStringLiteral("xfs");
    case 0x9123683E:
        return QStringLiteral("btrfs");
    case 0x794C7630:
        return QStringLiteral("overlay");
    default:
        return QStringLiteral("0x%1").arg(quint64(fs.f_type), 0, 16);
    }
}


// --- the control ----------------------------------------------------------------------------

// Milliseconds from Connect(0) to the first frame, one per control made; reported beside the stalls.
std::vector<double> g_firstFrameMs;

// Makes a visible control that is connected, previewing and set to 1920x1080, with frames already
// arriving. The caller owns it and must delete it. On failure the control is deleted here, the
// reason goes to stderr and nullptr comes back.
QuorvixX *makeControl()
{
    auto *control = new QuorvixX;
    control->resize(640, 480);
    control->show();
    // Started before Connect(), so the figure includes the connection itself and not just the wait
    // for a frame.
    QElapsedTimer sinceConnect;
    sinceConnect.start();
    if (!control->Connect(0)) {
        std::fprintf(stderr, "uistall: cannot connect driver 0\n");
        delete control;
        return nullptr;
    }
    // A timeout here only leaves the figure out of the statistics; the second wait, after the
    // format change, decides whether the control is usable.
    if (sessionOf(*control)->waitForFrame(5000))
        g_firstFrameMs.push_back(sinceConnect.nsecsElapsed() / 1e6);
    // Preview is on while the UI is measured, as it would be for a user.
    control->setDisplayMode(2);
    engine::CaptureSession *session = sessionOf(*control);
    QString error;
    // Keeps the current pixel format and changes only the size. The size is read back as well, so
    // a session that settles on another one is refused instead of being measured under the wrong
    // heading.
    if (!session->setFormat(engine::FormatChoice{QSize(1920, 1080), session->currentFormat().pixelFormat, 0, {}, 0}, &error)
        || session->currentFormat().size != QSize(1920, 1080)) {
        std::fprintf(stderr, "uistall: cannot select 1920x1080: %s\n", qPrintable(error));
        delete control;
        return nullptr;
    }
    // Waits again because the format has just changed; a scenario must not begin before frames
    // arrive.
    if (!session->waitForFrame(5000)) {
        std::fprintf(stderr, "uistall: no frame from driver 0\n");
        delete control;
        return nullptr;
    }
    control->setCompression({QuorvixX::Codec::Uncompressed, 85});
    // 40000 µs a frame is 25 frames a second, so the default 4 s capture aims at about 100 frames.
    control->setMicroSecPerFrame(40000);
    // Runs the event loop for a while, so that work left over from setting up falls outside the
    // measured window.
    pump(300);
    return control;
}

// Whether the movie at `path` is finished: structure closed and, where the sync is observed,
// its data synced.
bool movieComplete(const QString &path) { return inspectAvi(path, false).closed && wasSynced(path); }

// Runs the test-pattern scenarios and gathers their samples. Each scenario makes its control,
// opens a heartbeat window right before the call, keeps the event loop running until the file is
// complete plus the settling time, and closes the window before any costly checking. The calls are
// posted to the event loop, so they run from there as in a real program.
class Bench
{
public:
    Bench(const Options &options, const QString &dir) : m_opt(options), m_dir(dir) {}

    // Filled in the order the scenarios run and read by main for the report; in camera mode main
    // assigns it directly.
    std::vector<Scenario> results;

    bool hasRunDelay() const { return m_heart.hasRunDelay(); }
    bool wanted(const QString &name) const { return m_opt.only.isEmpty() || m_opt.only.contains(name); }

    // Same control and preview as the other scenarios, with a fixed window of one second. There is
    // no call or file to fail, so its samples are always ok.
    void idle()
    {
        Scenario s{QStringLiteral("idle"), QStringLiteral("nothing called, preview on (1 s)"), {}};
        QuorvixX *control = makeControl();
        if (!control)
            return;
        for (int rep = 0; rep < m_opt.reps; ++rep) {
            Sample sample;
            m_heart.begin();
            pump(1000);
            sample.stallMs = m_heart.end(&sample.ownStallMs);
            sample.ok = true;
            s.samples.push_back(sample);
        }
        delete control;
        results.push_back(std::move(s));
    }

    // A timed capture interrupted `captureMs` after it started recording, by Disconnect() or by
    // deleting the control.
    void interruptedCapture(bool destroy)
    {
        // The name also becomes part of the file name, so the two variants write to different
        // files.
        Scenario s{destroy ? QStringLiteral("destroy") : QStringLiteral("disconnect"),
                   QStringLiteral("%1 %2 s into a timed capture")
                       .arg(destroy ? QStringLiteral("delete control") : QStringLiteral("Disconnect()"))
                       .arg(m_opt.captureMs / 1000.0),
                   {}};
        // Each repetition gets a new control and a new file, since the interruption disconnects or
        // destroys the control.
        for (int rep = 0; rep < m_opt.reps; ++rep) {
            const QString path = m_dir + QStringLiteral("/%1-%2.avi").arg(s.name).arg(rep);
            QuorvixX *control = makeControl();
            if (!control)
                return;
            control->setAVIFile(path);
            control->setLimitEnabled(true);
            control->setTimeLimit(600); // the interruption, not the limit, ends it
            ::sync();                   // start from a clean page cache, not the last run's dirty data
            pump(300);

            Sample sample;
            // Written by the timer callbacks below through references, so those callbacks must not
            // run once this iteration has ended.
            bool captureReturned = false, called = false, recording = false;
            double windowStart = 0;
            // Posted instead of called directly, because CaptureAVI() does not return until the
            // capture ends. The control pointer is captured by value, the rest by reference.
            QTimer::singleShot(0, qApp, [&, control] {
                control->CaptureAVI(); // returns when the capture ends, possibly after the control is gone
                captureReturned = true;
            });
            // The interruption is timed from when the movie is actually recording.
            QPointer<QTimer> watch = new QTimer;
            // Polls isRecording(), so the start is noticed within about 5 ms, little against the
            // default 4000 ms that follow.
            watch->setInterval(5);
            // The context object is qApp and not the control, so the connection doesn't hang on
            // the life of an object that the test itself may delete.
            QObject::connect(watch, &QTimer::timeout, qApp, [&, control] {
                if (captureReturned || !control->isRecording())
                    return;
                // Stopped on the first sight of recording. Otherwise each later tick would
                // schedule another interruption, and in the destroy variant would touch a deleted
                // control.
                watch->stop();
                recording = true;
                QTimer::singleShot(m_opt.captureMs, Qt::PreciseTimer, qApp, [&, control] {
                    // Asked before the interruption, since the control may be gone afterwards. If
                    // the capture was already over, the sample only gets a note; this alone
                    // doesn't mark it as failed.
                    const bool wasRecording = control->isRecording();
                    // The window opens directly before the call, so the seconds of recording don't
                    // count towards the stall.
                    m_heart.begin();
                    windowStart = nowMs();
                    if (destroy)
                        delete control;
                    else
                        control->Disconnect();
                    sample.callMs = nowMs() - windowStart;
                    called = true;
                    // Looks at once, because a call that finishes the file itself is already done
                    // here. Otherwise the waiting loop below fills in the time. A negative
                    // completeMs means not complete yet.
                    if (movieComplete(path))
                        sample.completeMs = nowMs() - windowStart;
                    if (!wasRecording)
                        sample.note = QStringLiteral("capture had already ended");
                });
            });
            watch->start();

            // A capture that never records returns at once; one that does is waited for until
            // it has been interrupted and its file is complete.
            const bool done = pumpUntil(
                [&] {
                    if (called && sample.completeMs < 0 && movieComplete(path))
                        sample.completeMs = nowMs() - windowStart;
                    // Three things must have happened: CaptureAVI() returned, the interruption ran
                    // and the file is complete. If recording never began, the return alone is
                    // enough, as no interruption will come.
                    return captureReturned && (!recording || (called && sample.completeMs >= 0));
                },
                m_opt.captureMs + 180000);
            // The watch timer has no parent, so it is freed here; that also stops any further tick
            // from using this iteration's variables.
            delete watch.data();
            // Keeps the window open a little longer, so that work coming back to the UI thread
            // after the file is complete still shows up as a stall.
            if (done && called)
                pump(m_opt.settleMs);
            // The window was opened only if the interruption ran, so it is closed only then.
            sample.stallMs = called ? m_heart.end(&sample.ownStallMs) : 0;
            if (!recording)
                sample.note = QStringLiteral("capture never started");
            else if (!called)
                sample.note = QStringLiteral("interruption never ran");
            else if (!captureReturned)
                sample.note = QStringLiteral("CaptureAVI did not return");
            else if (!done)
                sample.note = QStringLiteral("file not complete");
            // The number of frames in a timed capture isn't known beforehand, hence -1. Only the
            // first repetition goes through ffprobe, because decoding a whole movie takes long.
            checkMovie(path, rep == 0, -1, &sample);
            // Has to come after checkMovie(), which assigns ok and would overwrite a value set
            // earlier.
            if (!recording || !called)
                sample.ok = false;
            s.samples.push_back(sample);
            if (!captureReturned) {
                // CaptureAVI is still on the stack in its loop; stop rather than pile runs on it.
                results.push_back(std::move(s));
                return;
            }
            // In the destroy variant the callback has already deleted the control, and a second
            // delete would be undefined behaviour. If the callback never ran, the control is still
            // ours to delete.
            if (!(destroy && called))
                delete control;
            removeFile(path);
        }
        results.push_back(std::move(s));
    }

    // One control serves both formats and all repetitions, since taking a still leaves it
    // connected.
    void stills()
    {
        QuorvixX *control = makeControl();
        if (!control)
            return;
        // These are the values passed to CaptureFrame() and to stillComplete(): 0 for BMP, 1 for
        // JPEG.
        for (qint32 format : {0, 1}) {
            Scenario s{format == 0 ? QStringLiteral("still-bmp") : QStringLiteral("still-jpeg"),
                       format == 0 ? QStringLiteral("CaptureFrame() BMP") : QStringLiteral("CaptureFrame() JPEG q85"),
                       {}};
            // main calls this function when either format is wanted, so each one is checked again
            // here.
            if (!wanted(s.name))
                continue;
            for (int rep = 0; rep < m_opt.reps; ++rep) {
                const QString path = m_dir + QStringLiteral("/%1-%2.%3").arg(s.name).arg(rep).arg(format == 0 ? "bmp" : "jpg");
                control->setBMPFile(path);
                ::sync();
                pump(300);
                Sample sample;
                bool called = false, ok = false;
                double windowStart = 0;
                // Everything is captured by reference, which holds because the loop below pumps
                // events until the callback has set called or the time runs out.
                QTimer::singleShot(0, qApp, [&] {
                    qint16 quality = 85;
                    qint32 fmt = format;
                    m_heart.begin();
                    windowStart = nowMs();
                    ok = control->CaptureFrame(quality, fmt);
                    sample.callMs = nowMs() - windowStart;
                    called = true;
                    // Structure first, sync second. A file that is already finished when the call
                    // returns gets a completion time close to the call time.
                    if (ok && stillComplete(path, format) && wasSynced(path))
                        sample.completeMs = nowMs() - windowStart;
                });
                const bool done = pumpUntil(
                    [&] {
                        if (called && ok && sample.completeMs < 0 && stillComplete(path, format) && wasSynced(path))
                            sample.completeMs = nowMs() - windowStart;
                        // A failed call leaves no file to wait for, so waiting ends at once; after
                        // a successful one it goes on until the file is complete or two minutes
                        // have passed.
                        return called && (!ok || sample.completeMs >= 0);
                    },
                    120000);
                if (done && ok)
                    pump(m_opt.settleMs);
                sample.stallMs = m_heart.end(&sample.ownStallMs);
                // The file is checked again after settling, so the sample passes only if the still
                // is intact at the end of the window as well.
                sample.ok = ok && done && stillComplete(path, format);
                if (!ok)
                    sample.note = QStringLiteral("CaptureFrame failed");
                else if (!done)
                    sample.note = QStringLiteral("file not complete");
                s.samples.push_back(sample);
                removeFile(path);
            }
            results.push_back(std::move(s));
        }
        delete control;
    }

    // Gets two scenarios out of one recording, as closing can be measured only after frames were
    // added. With the defaults, 5 repetitions of 25 frames give 125 samples for fbf-single and 5
    // for fbf-close.
    void frameByFrame()
    {
        Scenario single{QStringLiteral("fbf-single"), QStringLiteral("CaptureSingleFrame(), each call"), {}};
        Scenario close{QStringLiteral("fbf-close"),
                       QStringLiteral("CloseFrameByFrame() after %1 frames").arg(m_opt.fbfFrames), {}};
        for (int rep = 0; rep < m_opt.reps; ++rep) {
            const QString path = m_dir + QStringLiteral("/fbf-%1.avi").arg(rep);
            QuorvixX *control = makeControl();
            if (!control)
                return;
            control->setAVIFile(path);
            ::sync();
            pump(300);
            if (!control->OpenFrameByFrame()) {
                std::fprintf(stderr, "uistall: OpenFrameByFrame failed\n");
                delete control;
                return;
            }
            pump(100);
            // One frame per 40 ms, as from a user or a script stepping through; each call's window
            // runs until just before the next.
            for (int i = 0; i < m_opt.fbfFrames; ++i) {
                Sample sample;
                bool called = false;
                // Each call opens its own window, so a single slow frame shows up in the maximum
                // instead of being lost in a total.
                QTimer::singleShot(0, qApp, [&] {
                    m_heart.begin();
                    const double start = nowMs();
                    sample.ok = control->CaptureSingleFrame();
                    sample.callMs = nowMs() - start;
                    called = true;
                });
                pumpUntil([&] { return called; }, 60000);
                // Leaves the window open after the call has returned, so work that comes back to
                // the UI thread is charged to the frame that caused it.
                pump(40);
                sample.stallMs = m_heart.end(&sample.ownStallMs);
                if (!sample.ok)
                    sample.note = QStringLiteral("CaptureSingleFrame failed");
                single.samples.push_back(sample);
            }

            // A new sample for the closing call; the ones in the loop above belonged to the single
            // frames.
            Sample sample;
            bool called = false, ok = false;
            double windowStart = 0;
            QTimer::singleShot(0, qApp, [&] {
                m_heart.begin();
                windowStart = nowMs();
                ok = control->CloseFrameByFrame();
                sample.callMs = nowMs() - windowStart;
                called = true;
                if (movieComplete(path))
                    sample.completeMs = nowMs() - windowStart;
            });
            const bool done = pumpUntil(
                [&] {
                    if (called && sample.completeMs < 0 && movieComplete(path))
                        sample.completeMs = nowMs() - windowStart;
                    // The result of the call isn't looked at here, so a close that returned false
                    // is still polled until the movie is complete or three minutes have passed.
                    return called && sample.completeMs >= 0;
                },
                180000);
            if (done)
                pump(m_opt.settleMs);
            sample.stallMs = m_heart.end(&sample.ownStallMs);
            if (!ok)
                sample.note = QStringLiteral("CloseFrameByFrame failed");
            else if (!done)
                sample.note = QStringLiteral("file not complete");
            // Here the exact number of frames is known, so the index must list as many as were
            // added.
            checkMovie(path, rep == 0, m_opt.fbfFrames, &sample);
            // checkMovie() judged only the file; the sample must also have had a successful call.
            sample.ok = sample.ok && ok;
            close.samples.push_back(sample);
            delete control;
            removeFile(path);
        }
        // Both parts had to run whichever was asked for, so the choice is applied only when the
        // results are stored.
        if (wanted(single.name))
            results.push_back(std::move(single));
        if (wanted(close.name))
            results.push_back(std::move(close));
    }

private:
    // Outside the window: the index's frame count and, for the first run, ffprobe's.
    void checkMovie(const QString &path, bool probe, qint64 expectFrames, Sample *sample)
    {
        // This pass reads and counts the index, which the polling checks skip.
        const AviInfo info = inspectAvi(path, true);
        sample->indexFrames = info.indexFrames;
        // The count must be above zero, which also rules out the -1 of an index that could not be
        // read.
        bool ok = info.closed && info.hasIndex && info.indexFrames > 0 && wasSynced(path);
        QString note;
        if (!info.closed)
            note = QStringLiteral("movie not closed");
        else if (!info.hasIndex)
            note = QStringLiteral("no idx1");
        else if (!wasSynced(path))
            note = QStringLiteral("movie not synced");
        else if (expectFrames >= 0 && info.indexFrames != expectFrames)
            note = QStringLiteral("%1 frames in index, %2 added").arg(info.indexFrames).arg(expectFrames);
        // Tested apart from the notes above, because only the first matching note is kept while a
        // wrong count must fail the sample in any case. With 25 frames added and 24 in the index,
        // the note reads "24 frames in index, 25 added".
        if (expectFrames >= 0 && info.indexFrames != expectFrames)
            ok = false;
        if (probe && m_opt.ffprobe && info.closed) {
            sample->probedFrames = ffprobeFrames(path);
            // Both -1 for an error and 0 for no decoded frames are failures. The count is
            // otherwise only reported, not compared with the index.
            if (sample->probedFrames <= 0) {
                ok = false;
                note = note.isEmpty() ? QStringLiteral("ffprobe failed") : note + QStringLiteral(", ffprobe failed");
            }
        }
        // Overwrites whatever was there, so callers add their own conditions after this call.
        sample->ok = ok;
        // Adds to an earlier note instead of replacing it, so a timeout and what it did to the
        // file are both reported.
        if (!note.isEmpty())
            sample->note = sample->note.isEmpty() ? note : sample->note + QStringLiteral("; ") + note;
    }

    void removeFile(const QString &path)
    {
        if (!m_opt.keep)
            QFile::remove(path);
    }

    // A reference, so the Options object must outlive the bench; in main it is declared before it.
    const Options &m_opt;
    QString m_dir;
    // One heartbeat serves all scenarios, so windows must follow each other: every begin() is
    // closed by end() before the next.
    Heartbeat m_heart;
};

} // namespace

// Sets up the environment, reads the options, installs the observed sync, runs the chosen
// scenarios and prints a table followed by one key=value line per scenario. Exits with 1 when the
// options or the folder are unusable, with 2 when a sample failed and with 0 otherwise.
int main(int argc, char **argv)
{
    // Must happen before QApplication is constructed, which is when Qt chooses its platform
    // plugin. A value from the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // No camera nodes: driver 0 is the test pattern. With --camera the caller has set up the
    // camera (bench/uistall.sh: the fake camera, answering slowly) and the device folder.
    bool cameraMode = false;
    // Looked for by hand because the device folder is set before the application exists, while the
    // option parser runs after it. The option is still declared below, so that the parser accepts
    // it and help lists it.
    for (int i = 1; i < argc; ++i)
        cameraMode = cameraMode || std::strcmp(argv[i], "--camera") == 0;
    // An empty folder that lives until main returns, so the path put in the environment stays
    // valid for the whole run.
    QTemporaryDir noDevices(QDir::tempPath() + QStringLiteral("/uistall-nodev-XXXXXX"));
    if (!cameraMode)
        qputenv("QUORVIX_VIDEO_DEVICE_DIR", QFile::encodeName(noDevices.path()));

    QApplication app(argc, argv);
    g_clock.start();
    // The engine's per-file debug lines would bury the table; QT_LOGGING_RULES still overrides.
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        QLoggingCategory::setFilterRules(QStringLiteral("quorvix.*.debug=false\nquorvix.*.info=false"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Longest UI-thread stall of the capture control while it finishes movies and stills (target < 50 ms)."));
    parser.addHelpOption();
    const QCommandLineOption repsOpt(QStringLiteral("reps"), QStringLiteral("Repetitions per scenario (default 5)."), QStringLiteral("N"), QStringLiteral("5"));
    const QCommandLineOption dirOpt(QStringLiteral("dir"), QStringLiteral("Folder for the files (a temporary folder is made inside; default: the system temp folder)."), QStringLiteral("DIR"));
    const QCommandLineOption delayOpt(QStringLiteral("sync-delay-ms"), QStringLiteral("Make every fsync of the engine take N ms longer, a slow disk (default 0)."), QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption captureOpt(QStringLiteral("capture-ms"), QStringLiteral("How long the timed capture records before it is interrupted (default 4000)."), QStringLiteral("MS"), QStringLiteral("4000"));
    const QCommandLineOption settleOpt(QStringLiteral("settle-ms"), QStringLiteral("How long the window stays open after the call returned and the file is complete (default 500)."), QStringLiteral("MS"), QStringLiteral("500"));
    const QCommandLineOption framesOpt(QStringLiteral("fbf-frames"), QStringLiteral("Frames added before CloseFrameByFrame (default 25)."), QStringLiteral("N"), QStringLiteral("25"));
    const QCommandLineOption onlyOpt(QStringLiteral("only"), QStringLiteral("Comma-separated scenarios: idle, disconnect, destroy, still-bmp, still-jpeg, fbf-single, fbf-close."), QStringLiteral("LIST"));
    const QCommandLineOption noProbeOpt(QStringLiteral("no-ffprobe"), QStringLiteral("Skip the ffprobe check of the first movie of each scenario."));
    const QCommandLineOption keepOpt(QStringLiteral("keep"), QStringLiteral("Keep the files written."));
    const QCommandLineOption cameraOpt(QStringLiteral("camera"), QStringLiteral("Run the camera scenarios instead (%1) on driver 0, "
        "a camera offering MJPG 1920x1080 and 640x480.").arg(cameraScenarioNames().join(QStringLiteral(", "))));
    parser.addOptions({repsOpt, dirOpt, delayOpt, captureOpt, settleOpt, framesOpt, onlyOpt, noProbeOpt, keepOpt, cameraOpt});
    parser.process(app);

    Options opt;
    // toInt() gives 0 for text that isn't a number, and the lower bounds then apply: "--reps abc"
    // runs once and "--capture-ms abc" records for 100 ms.
    opt.reps = std::max(1, parser.value(repsOpt).toInt());
    opt.syncDelayMs = std::max(0, parser.value(delayOpt).toInt());
    opt.captureMs = std::max(100, parser.value(captureOpt).toInt());
    opt.settleMs = std::max(0, parser.value(settleOpt).toInt());
    opt.fbfFrames = std::max(1, parser.value(framesOpt).toInt());
    opt.ffprobe = !parser.isSet(noProbeOpt);
    opt.keep = parser.isSet(keepOpt);
    if (parser.isSet(onlyOpt)) {
        // Empty parts are dropped, so "idle,,destroy" names two scenarios.
        opt.only = parser.value(onlyOpt).split(QLatin1Char(','), Qt::SkipEmptyParts);
        // The names allowed depend on the mode. A misspelt name stops the run here; otherwise it
        // would match nothing and the run would end with an empty table.
        const QStringList known = cameraMode ? cameraScenarioNames()
                                             : QStringList{QStringLiteral("idle"),       QStringLiteral("disconnect"),
                                                           QStringLiteral("destroy"),    QStringLiteral("still-bmp"),
                                                           QStringLiteral("still-jpeg"), QStringLiteral("fbf-single"),
                                                           QStringLiteral("fbf-close")};
        for (const QString &name : opt.only) {
            if (!known.contains(name)) {
                std::fprintf(stderr, "uistall: unknown scenario \"%s\" (known: %s)\n", qPrintable(name),
                             qPrintable(known.join(QStringLiteral(", "))));
                return 1;
            }
        }
    }
    opt.dir = parser.isSet(dirOpt) ? parser.value(dirOpt) : QDir::tempPath();

    // All files go into a fresh folder inside the chosen one, so nothing already there is
    // overwritten and the whole folder can be removed at the end.
    QTemporaryDir work(QDir(opt.dir).absoluteFilePath(QStringLiteral("uistall-XXXXXX")));
    if (!work.isValid()) {
        std::fprintf(stderr, "uistall: cannot make a folder in %s\n", qPrintable(opt.dir));
        return 1;
    }
    work.setAutoRemove(!opt.keep);

    QString syncDelay;
#if UISTALL_HAVE_DISK_SYNC
    {
        // Copied into the function below, which is still called after this block has ended.
        const int delayMs = opt.syncDelayMs;
        // Runs in whichever thread the engine syncs from. The delay is added before the real
        // fsync, so a sync counts as done only after both: with a delay of 200, each takes 200 ms
        // on top of its own time.
        engine::setDiskSyncFunction([delayMs](int fd) {
            if (delayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            const int result = ::fsync(fd);
            // fstat and the insertion below may change errno, and the caller of a sync function
            // may read it after a failure, so it is put back before returning.
            const int saved = errno;
            struct stat st;
            // Only a sync that succeeded is recorded. The descriptor leads to the inode directly,
            // so the name the file has at this moment doesn't matter.
            if (result == 0 && ::fstat(fd, &st) == 0) {
                std::lock_guard lock(g_syncedMutex);
                g_synced.insert({st.st_dev, st.st_ino});
            }
            errno = saved;
            return result;
        });
        g_syncHook = true;
        syncDelay = QString::number(delayMs);
    }
#else
    // Appears in the header and in the key=value lines where the delay would be, so such results
    // can be told from those with a delay of 0.
    syncDelay = QStringLiteral("unavailable");
    if (opt.syncDelayMs > 0)
        std::printf("--sync-delay-ms: unavailable in this build (the engine has no replaceable disk sync); running without it\n");
#endif

    const QString fs = fsName(work.path());
    std::printf("UI stall benchmark: %s, %d reps, files in %s (%s), sync delay %s, %d cores, load %s\n",
                cameraMode ? qPrintable(QStringLiteral("camera scenarios, ioctl delay %1 ms")
                                            .arg(qEnvironmentVariableIsSet("QUORVIX_FAKEV4L2_IOCTL_DELAY_MS")
                                                     ? qEnvironmentVariable("QUORVIX_FAKEV4L2_IOCTL_DELAY_MS")
                                                     : QStringLiteral("unknown")))
                           : "1920x1080 test pattern, uncompressed movies",
                opt.reps, qPrintable(work.path()), qPrintable(fs),
                qPrintable(g_syncHook ? syncDelay + QStringLiteral(" ms") : syncDelay), int(std::thread::hardware_concurrency()),
                [] {
                    // The first field is the load average over one minute: "0.42 0.30 0.25" gives
                    // 0.42. The returned byte array lives until the printf call has finished,
                    // which keeps the pointer from constData() valid.
                    QFile f(QStringLiteral("/proc/loadavg"));
                    return f.open(QIODevice::ReadOnly) ? f.readAll().split(' ').value(0) : QByteArray("?");
                }().constData());
    if (fs == QLatin1String("tmpfs"))
        std::printf("note: %s is in memory; fsync costs nothing there\n", qPrintable(work.path()));
    // The scenarios can take minutes, and output to a pipe or file is buffered; this makes the
    // header appear before they start.
    std::fflush(stdout);

    Bench bench(opt, work.path());
    if (cameraMode) {
        CameraOptions camera;
        camera.reps = opt.reps;
        camera.settleMs = opt.settleMs;
        camera.dir = work.path();
        camera.only = opt.only;
        camera.keep = opt.keep;
        // Camera results go into the same list, so the report below handles both modes alike.
        bench.results = runCameraScenarios(camera);
    } else {
        if (bench.wanted(QStringLiteral("idle")))
            bench.idle();
        if (bench.wanted(QStringLiteral("disconnect")))
            bench.interruptedCapture(false);
        if (bench.wanted(QStringLiteral("destroy")))
            bench.interruptedCapture(true);
        // stills() and frameByFrame() each cover two scenarios, so they run if either is wanted
        // and sort out the names themselves.
        if (bench.wanted(QStringLiteral("still-bmp")) || bench.wanted(QStringLiteral("still-jpeg")))
            bench.stills();
        if (bench.wanted(QStringLiteral("fbf-single")) || bench.wanted(QStringLiteral("fbf-close")))
            bench.frameByFrame();
    }

    std::printf("\n%-18s %-42s %4s %15s %15s %15s %15s %5s\n", "scenario", "what", "runs", "stall med/max", "own med/max",
                "call med/max", "done med/max", "ok");
    double worst = 0, worstOwn = 0, load = 0;
    int failures = 0;
    // Collected while the table is printed and written out after it, so the lines for scripts
    // stand together.
    std::vector<QString> lines;
    auto fixed = [](double v) { return QString::number(v, 'f', 2); };
    for (const Scenario &s : bench.results) {
        std::vector<double> stall, own, call, complete;
        int ok = 0;
        for (const Sample &sample : s.samples) {
            stall.push_back(sample.stallMs);
            own.push_back(sample.ownStallMs);
            call.push_back(sample.callMs);
            // Samples whose file was never seen complete are left out, so the "done" figures may
            // rest on fewer runs than the others.
            if (sample.completeMs >= 0)
                complete.push_back(sample.completeMs);
            ok += sample.ok ? 1 : 0;
        }
        const bool idle = s.name == QLatin1String("idle");
        // A single frame added to an open movie finishes no file, so that row shows "-" for
        // completion, as does idle.
        const bool hasFile = !idle && s.name != QLatin1String("fbf-single");
        auto pair = [](const std::vector<double> &v) {
            return v.empty() ? QStringLiteral("-") : QStringLiteral("%1/%2").arg(median(v), 0, 'f', 1).arg(maximum(v), 0, 'f', 1);
        };
        std::printf("%-18s %-42s %4zu %15s %15s %15s %15s %2d/%-2zu\n", qPrintable(s.name), qPrintable(s.what), s.samples.size(),
                    qPrintable(pair(stall)), qPrintable(pair(own)), qPrintable(idle ? QStringLiteral("-") : pair(call)),
                    qPrintable(hasFile ? pair(complete) : QStringLiteral("-")), ok, s.samples.size());
        QStringList frames, probed;
        for (size_t i = 0; i < s.samples.size(); ++i) {
            const Sample &sample = s.samples[i];
            if (!sample.note.isEmpty())
                std::printf("%18s   run %zu: %s%s\n", "", i + 1, qPrintable(sample.note), sample.ok ? "" : " [FAILED]");
            if (sample.indexFrames >= 0)
                frames << QString::number(sample.indexFrames);
            // Here -1 means that ffprobe was run and failed. Lower values are skipped, so runs
            // that were not probed add nothing to the list.
            if (sample.probedFrames >= -1)
                probed << (sample.probedFrames < 0 ? QStringLiteral("error") : QString::number(sample.probedFrames));
        }
        if (!frames.isEmpty())
            std::printf("%18s   frames in idx1: %s%s\n", "", qPrintable(frames.join(QLatin1Char(' '))),
                        probed.isEmpty() ? "" : qPrintable(QStringLiteral("; ffprobe -count_frames, run 1: ") + probed.join(QLatin1Char(' '))));
        // Idle is the noise floor and must not decide whether the target is met.
        if (!idle) {
            worst = std::max(worst, maximum(stall));
            worstOwn = std::max(worstOwn, maximum(own));
        }
        failures += int(s.samples.size()) - ok;
        // The arg() call with nine strings fills %4 to %12 in one go, after the three single calls
        // have used up %1 to %3, and the last call fills %13. A new field has to keep the order of
        // the markers and of the calls in step.
        lines.push_back(QStringLiteral("uistall scenario=%1 runs=%2 ok=%3 stall_median_ms=%4 stall_max_ms=%5 own_stall_median_ms=%6 "
                                       "own_stall_max_ms=%7 call_median_ms=%8 call_max_ms=%9 complete_median_ms=%10 "
                                       "complete_max_ms=%11 sync_delay_ms=%12 fs=%13")
                            .arg(s.name)
                            .arg(s.samples.size())
                            .arg(ok)
                            .arg(fixed(median(stall)), fixed(maximum(stall)), fixed(median(own)), fixed(maximum(own)),
                                 idle ? QStringLiteral("-") : fixed(median(call)), idle ? QStringLiteral("-") : fixed(maximum(call)),
                                 complete.empty() ? QStringLiteral("-") : fixed(median(complete)),
                                 complete.empty() ? QStringLiteral("-") : fixed(maximum(complete)), syncDelay)
                            .arg(fs));
    }
    {
        // Read again after the run, so the closing line shows the load the measurements ended
        // under; it stays 0 if the file can't be read.
        QFile f(QStringLiteral("/proc/loadavg"));
        if (f.open(QIODevice::ReadOnly))
            load = f.readAll().split(' ').value(0).toDouble();
    }
    // The comparison uses the unrounded value: 49.97 ms is printed as 50.0 and still counts as
    // met, while exactly 50 is missed.
    std::printf("\nlongest UI stall over all scenarios: %.1f ms (target < %.0f ms: %s); less core wait: %.1f ms (%s); load %.2f\n",
                worst, kTargetMs, worst < kTargetMs ? "met" : "MISSED", worstOwn, worstOwn < kTargetMs ? "met" : "MISSED", load);
    // Empty when no control delivered its first frame in time, and in that case the line is left
    // out.
    if (!g_firstFrameMs.empty())
        std::printf("first frame after Connect(0), test pattern: median %.1f ms, longest %.1f ms over %zu connects\n",
                    median(g_firstFrameMs), maximum(g_firstFrameMs), g_firstFrameMs.size());
    std::printf("stall: longest gap between the UI thread's 1 ms heartbeat ticks, from just before the call until the file is\n"
                "complete on disk and %d ms more; own: the same less the time the UI thread waited for a core%s;\n"
                "call: the call's own duration; done: call start to file complete (ms)\n",
                opt.settleMs, bench.hasRunDelay() ? "" : " (unavailable here: no schedstat, equals stall)");
    for (const QString &line : lines)
        std::printf("%s\n", qPrintable(line));
    // Depends on failed samples only. A run that misses the stall target but writes correct files
    // still returns 0, so a script must read the printed figures to judge the stalls.
    return failures == 0 ? 0 : 2;
}
