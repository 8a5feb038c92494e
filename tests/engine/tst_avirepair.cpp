// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/repair/avirepair.h"
#include "engine/util/diskio.h"
#include "engine/output/movie/moviewriter.h"

#include "engine/outputtesttools.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cmath>
#include <csignal>
#include <functional>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorvix::engine;
using Outcome = AviRepairReport::Outcome;
using outputtest::probeStream;
using outputtest::runTool;

namespace {

constexpr qint64 kPeriodUs = 66667;
constexpr double kPeriod = kPeriodUs / 1e6;
constexpr int kSampleRate = 48000;
constexpr int kSamplesPerFrame = 3200; // one frame period at 48 kHz, near enough
constexpr int kBytesPerSampleFrame = 4; // s16 stereo

quint32 get32(const QByteArray &b, qint64 pos)
{
    const auto *p = reinterpret_cast<const uchar *>(b.constData() + pos);
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

void put32(QByteArray &b, qint64 pos, quint32 v)
{
    if (pos < 0 || pos + 4 > b.size())
        return;
    for (int i = 0; i < 4; ++i)
        b[pos + i] = char(v >> (8 * i));
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Frames differ from one another and no row of them is black, so no frame ends in a zero byte.
QImage pattern(int width, int height, int index)
{
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(QColor(40 + (index * 37) % 200, 120, 200));
    for (int y = 0; y < height; ++y)
        image.setPixelColor((index * 5) % width, y, QColor(250, 250, 250));
    return image;
}

struct Recording
{
    MovieCodec codec = MovieCodec::Mjpeg;
    int width = 160;
    int height = 120;
    int frames = 30;
    int sampleRate = 0; // 0: no sound; otherwise stereo
    bool gaps = false; // every seventh timeline slot has no picture: an empty chunk stands for it
};

// Writes a finished movie with the engine's writer (FFmpeg's avi muxer).
void record(const QString &path, const Recording &r)
{
    MovieParams p;
    p.path = path;
    p.codec = r.codec;
    p.width = r.width;
    p.height = r.height;
    p.periodUs = kPeriodUs;
    p.queueFrames = 256;
    if (r.sampleRate) {
        p.audioSampleRate = r.sampleRate;
        p.audioChannels = 2;
    }
    const int samplesPerFrame = int(qint64(r.sampleRate) * kPeriodUs / 1000000);
    MovieWriter writer;
    QString error;
    QVERIFY2(writer.open(p, &error), qPrintable(error));
    std::vector<qint16> samples(size_t(samplesPerFrame) * 2);
    for (int slot = 0; slot < r.frames; ++slot) {
        if (!r.gaps || slot % 7 != 3)
            QVERIFY(writer.writeVideo(pattern(r.width, r.height, slot), slot));
        if (r.sampleRate) {
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = qint16(3000 * std::sin(double(slot * samplesPerFrame + int(i / 2)) / 7.0) + 1);
            QVERIFY(writer.writeAudio(samples.data(), samplesPerFrame));
        }
    }
    QVERIFY2(writer.finish(&error), qPrintable(error));
}

// A chunk of a finished file, as its idx1 lists it.
struct Chunk
{
    qint64 pos; // of its header
    qint64 size;
    bool video;
    qint64 end() const { return pos + 8 + size + (size & 1); }
};

qint64 moviListPos(const QByteArray &file)
{
    return file.indexOf("movi") - 8;
}

QList<Chunk> chunksOf(const QByteArray &file)
{
    const qint64 movi = moviListPos(file);
    const qint64 idx1 = movi + 8 + get32(file, movi + 4);
    QList<Chunk> chunks;
    for (qint64 e = idx1 + 8; e + 16 <= idx1 + 8 + get32(file, idx1 + 4); e += 16)
        chunks.append({movi + 8 + get32(file, e + 8), get32(file, e + 12), file[e + 2] == 'd'});
    return chunks;
}

// What a writer killed after `cut` bytes leaves: those bytes, then `zeros` bytes of the zero fill
// that claimed space ahead of it, and the placeholders its header was written with.
QByteArray killedAt(const QByteArray &whole, qint64 cut, qint64 zeros)
{
    QByteArray b = whole.left(cut) + QByteArray(zeros, '\0');
    put32(b, 4, 0xFFFFFFFF);
    put32(b, moviListPos(whole) + 4, 0xFFFFFFFF);
    put32(b, whole.indexOf("avih") + 8 + 16, 0);
    for (qint64 strh = whole.indexOf("strh"); strh > 0 && strh < moviListPos(whole); strh = whole.indexOf("strh", strh + 4)) {
        put32(b, strh + 8 + 32, 0);
        put32(b, strh + 8 + 36, whole.mid(strh + 8, 4) == "vids" ? 1024 * 1024 : 12 * 1024);
    }
    return b;
}

QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    put32(b, 0, v);
    return b;
}

// A small two-segment OpenDML movie as the writer leaves it when killed in its second segment:
// the first segment closed (a standard index per stream, idx1, the super index entries), the
// second without sizes or index. The muxer opens a segment only past 1 GiB; the layout is the
// same at any size. Stream 0 is the video, stream 1 the sound.
QByteArray splitIntoSegments(const QByteArray &whole)
{
    const qint64 movi = moviListPos(whole);
    const qint64 base = movi + 8;
    const QList<Chunk> chunks = chunksOf(whole);
    const qsizetype half = chunks.size() / 2;
    QByteArray out = whole.left(chunks[half - 1].end());
    for (int stream = 0; stream < 2; ++stream) {
        QByteArray entries;
        qint64 count = 0, bytes = 0;
        for (qsizetype i = 0; i < half; ++i) {
            const Chunk &c = chunks[i];
            if (c.video != (stream == 0))
                continue;
            entries += le32(quint32(c.pos + 8 - base)) + le32(quint32(c.size) | (c.video && c.size == 0 ? 0x80000000u : 0));
            ++count;
            bytes += c.size;
        }
        const QByteArray id = stream == 0 ? "00dc" : "01wb";
        const QByteArray ix = QByteArray("ix0") + char('0' + stream) + le32(quint32(24 + entries.size()))
                              + QByteArray("\x02\x00\x00\x01", 4) + le32(quint32(count)) + id + le32(quint32(base))
                              + le32(0) + le32(0) + entries;
        // The writer's reserved JUNK in the stream's header list becomes its super index.
        const qint64 super = whole.indexOf(QByteArray("\x04\x00\x00\x00\x00\x00\x00\x00", 8) + id) - 8;
        out.replace(super, 4, "indx");
        put32(out, super + 12, 1);
        put32(out, super + 32, quint32(out.size()));
        put32(out, super + 40, quint32(ix.size()));
        put32(out, super + 44, quint32(stream == 0 ? count : bytes / kBytesPerSampleFrame));
        out += ix;
    }
    put32(out, movi + 4, quint32(out.size() - base));
    const qint64 idx1 = base + get32(whole, movi + 4);
    out += "idx1" + le32(quint32(16 * half)) + whole.mid(idx1 + 8, 16 * half);
    put32(out, 4, quint32(out.size() - 8));
    out += QByteArray("RIFF\xff\xff\xff\xff" "AVIXLIST\xff\xff\xff\xff" "movi", 24);
    out += whole.mid(chunks[half].pos, chunks.last().end() - chunks[half].pos);
    return out;
}

struct Kept
{
    qint64 frames = 0;   // video chunks, empty ones included
    qint64 pictures = 0; // video chunks with a picture
    qint64 soundBytes = 0;
    qint64 end = 0;      // past the last chunk kept
};

Kept keptBefore(const QList<Chunk> &chunks, qint64 cut)
{
    Kept k;
    for (const Chunk &c : chunks) {
        if (c.pos + 8 + c.size > cut)
            break;
        if (c.video) {
            ++k.frames;
            k.pictures += c.size > 0;
        } else {
            k.soundBytes += c.size;
        }
        k.end = c.end();
    }
    return k;
}

// The same movie as another writer might have closed it: idx1 offsets from the start of the file,
// only the first frame flagged as a key frame in every index, no flags on sound; `compression`
// names another video codec in the header.
QByteArray closedElsewhere(QByteArray file, const QByteArray &compression = {})
{
    const qint64 movi = moviListPos(file);
    const qint64 idx1 = movi + 8 + get32(file, movi + 4);
    bool first = true;
    for (qint64 e = idx1 + 8; e + 16 <= idx1 + 8 + get32(file, idx1 + 4); e += 16) {
        const bool video = file[e + 2] == 'd';
        put32(file, e + 4, video && first ? 0x10 : 0);
        put32(file, e + 8, quint32(movi + 8 + get32(file, e + 8)));
        first = first && !video;
    }
    // The standard indexes the super index of stream 0 lists (OpenDML files only).
    const qint64 indx = file.left(movi).indexOf("indx");
    for (quint32 i = 0; indx > 0 && i < get32(file, indx + 12); ++i) {
        const qint64 ix = get32(file, indx + 32 + 16 * i);
        for (quint32 n = i == 0 ? 1 : 0; n < get32(file, ix + 12); ++n)
            put32(file, ix + 32 + 8 * n + 4, get32(file, ix + 32 + 8 * n + 4) | 0x80000000u);
    }
    if (!compression.isEmpty())
        file.replace(file.indexOf("strf") + 8 + 16, 4, compression);
    return file;
}

// An idx1 entry with the position of the chunk it names, whether its offsets count from the
// "movi" tag (FFmpeg) or from the start of the file (GStreamer).
struct IndexEntry
{
    QByteArray id;
    bool key;
    qint64 pos; // of the chunk's header
    qint64 size;
    bool video() const { return id.mid(2) == "dc" || id.mid(2) == "db"; }
};

// The idx1 of a file whose header sizes are right; empty when it has none.
QList<IndexEntry> indexEntries(const QByteArray &file)
{
    const qint64 movi = moviListPos(file);
    const qint64 idx1 = movi + 8 + get32(file, movi + 4);
    if (movi < 0 || idx1 + 8 > file.size() || file.mid(idx1, 4) != "idx1")
        return {};
    const qint64 end = std::min<qint64>(file.size(), idx1 + 8 + get32(file, idx1 + 4));
    qint64 base = -1;
    QList<IndexEntry> entries;
    for (qint64 e = idx1 + 8; e + 16 <= end; e += 16) {
        const QByteArray id = file.mid(e, 4);
        const qint64 offset = get32(file, e + 8);
        if (base < 0)
            base = file.mid(movi + 8 + offset, 4) == id ? movi + 8 : 0;
        entries.append({id, (get32(file, e + 4) & 0x10) != 0, base + offset, get32(file, e + 12)});
    }
    return entries;
}

QByteArray sha256(const QString &path)
{
    return QCryptographicHash::hash(readAll(path), QCryptographicHash::Sha256);
}

// Makes a movie with another program; empty when that program is missing, with why in `skip`.
QString makeForeign(const QString &program, QStringList args, const QString &file, QString *skip)
{
    if (QStandardPaths::findExecutable(program).isEmpty()) {
        *skip = program + QStringLiteral(" is not installed (scripts/install-deps.sh installs it)");
        return {};
    }
    args.replaceInStrings(QStringLiteral("%FILE%"), file);
    const auto r = runTool(program, args);
    if (r.exitCode != 0 || QFileInfo(file).size() == 0) {
        *skip = QStringLiteral("%1 could not make the movie (a plugin or encoder missing?): %2")
                    .arg(program, QString::fromLocal8Bit(r.err.right(400)));
        return {};
    }
    return file;
}

void makeOld(const QString &path)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime));
}

QDateTime modified(const QString &path)
{
    return QFileInfo(path).fileTime(QFileDevice::FileModificationTime);
}

bool haveGstreamer()
{
    return !QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0")).isEmpty();
}

// Buffers GStreamer's AVI demuxer delivers on `pad` ("video_0", "audio_0"); -1 when it fails.
// It skips empty chunks, as FFmpeg does.
int gstreamerBuffers(const QString &file, const QString &pad)
{
    const auto r = runTool(QStringLiteral("gst-launch-1.0"),
                           {QStringLiteral("-v"), QStringLiteral("filesrc"), QStringLiteral("location=") + file, QStringLiteral("!"),
                            QStringLiteral("avidemux"), QStringLiteral("name=d"), QStringLiteral("d.") + pad, QStringLiteral("!"),
                            QStringLiteral("fakesink"), QStringLiteral("silent=false")});
    return r.exitCode == 0 ? int((r.out + r.err).count("last-message = chain")) : -1;
}

// What is wrong with a repaired movie in the eyes of FFmpeg and GStreamer, or empty: it decodes
// without a complaint, its header and a decoding pass count `frames` frames of which `pictures`
// carry one, and its sound (when it has some) ends within a frame of its video.
QString playbackProblem(const QString &file, qint64 frames, qint64 pictures, bool sound)
{
    const QString errors = outputtest::strictDecodeErrors(file);
    if (!errors.isEmpty())
        return errors;
    const QJsonObject video = probeStream(file, QStringLiteral("v:0"));
    const qint64 header = video.value(QStringLiteral("nb_frames")).toString().toLongLong();
    const qint64 decoded = video.value(QStringLiteral("nb_read_frames")).toString().toLongLong();
    if (header != frames || decoded != pictures)
        return QStringLiteral("ffprobe: %1 frames in the header, %2 decoded; expected %3 and %4").arg(header).arg(decoded).arg(frames).arg(pictures);
    if (haveGstreamer()) {
        const int buffers = gstreamerBuffers(file, QStringLiteral("video_0"));
        if (buffers != pictures)
            return QStringLiteral("GStreamer: %1 video buffers, expected %2").arg(buffers).arg(pictures);
        if (sound && gstreamerBuffers(file, QStringLiteral("audio_0")) <= 0)
            return QStringLiteral("GStreamer: no sound");
    }
    if (sound) {
        const double videoEnd = frames * kPeriod;
        const double audioEnd = outputtest::streamEndSeconds(file, QStringLiteral("a:0"));
        if (std::abs(audioEnd - videoEnd) > kPeriod + 0.001)
            return QStringLiteral("sound ends at %1 s, video at %2 s").arg(audioEnd).arg(videoEnd);
    }
    return {};
}

// The single file in `folder` (the writer may give it a temporary name until it finishes).
QString onlyFileIn(const QString &folder)
{
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    return names.size() == 1 ? QDir(folder).filePath(names.first()) : QString();
}

// The killed writer is a forked child that starts threads, which ThreadSanitizer's runtime does
// not support after a fork; the repair itself runs on one thread, so the other builds cover it.
#if defined(__SANITIZE_THREAD__)
#define SKIP_FORKED_WRITER_UNDER_TSAN() QSKIP("a forked child cannot start threads under ThreadSanitizer")
#else
#define SKIP_FORKED_WRITER_UNDER_TSAN() do { } while (false)
#endif

// Runs a writer in a child process that records until killed with SIGKILL once its file has
// `bytes` bytes; returns the file it left.
QString killWriterAfter(const QString &folder, const Recording &r, qint64 bytes)
{
    const pid_t child = ::fork();
    if (child == 0) {
        MovieParams p;
        p.path = QDir(folder).filePath(QStringLiteral("killed.avi"));
        p.codec = r.codec;
        p.width = r.width;
        p.height = r.height;
        p.periodUs = kPeriodUs;
        p.audioSampleRate = r.sampleRate;
        p.audioChannels = r.sampleRate ? 2 : 0;
        MovieWriter writer;
        if (!writer.open(p))
            ::_exit(1);
        std::vector<qint16> samples(kSamplesPerFrame * 2, 1000);
        const QImage frame = pattern(r.width, r.height, 1);
        for (;;) {
            if (!writer.appendVideo(frame) || (r.sampleRate && !writer.writeAudio(samples.data(), kSamplesPerFrame)))
                ::_exit(2);
        }
    }
    if (child < 0)
        return {};
    QString file;
    for (int i = 0; i < 12000; ++i) { // two minutes at most
        file = onlyFileIn(folder);
        if (!file.isEmpty() && QFileInfo(file).size() >= bytes)
            break;
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child)
            return {};
        QThread::msleep(10);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return onlyFileIn(folder);
}

} // namespace

class TestAviRepair : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void interrupted_data();
    void interrupted();
    void leftAlone_data();
    void leftAlone();
    void wholeFilesUntouched();
    void foreignFiles_data();
    void foreignFiles();
    void throughDescriptor();
    void unwritableFileFails();
    void killedWriter();
    void openDml();
    void openDmlLayout();
    void stoppedRepair();
    void mangledFiles();

private:
    QTemporaryDir m_dir;
    QString m_mjpeg; // MJPEG with sound and dropped slots
    QString m_raw;
};

void TestAviRepair::initTestCase()
{
    if (runTool(QStringLiteral("ffprobe"), {QStringLiteral("-version")}).exitCode != 0)
        QSKIP("ffprobe is not installed");
    if (!haveGstreamer())
        qWarning("gst-launch-1.0 is missing (scripts/install-deps.sh installs it): GStreamer checks are skipped");
    m_mjpeg = m_dir.filePath(QStringLiteral("mjpeg.avi"));
    m_raw = m_dir.filePath(QStringLiteral("raw.avi"));
    record(m_mjpeg, {MovieCodec::Mjpeg, 160, 120, 40, kSampleRate, true});
    record(m_raw, {MovieCodec::Raw24, 64, 48, 20, 0, false});
}

void TestAviRepair::interrupted_data()
{
    QTest::addColumn<bool>("mjpeg");
    QTest::addColumn<std::function<qint64(const QList<Chunk> &)>>("cutAt");
    QTest::addColumn<qint64>("zeros");

    using Chunks = const QList<Chunk> &;
    const auto nthVideo = [](Chunks chunks, int n) {
        for (const Chunk &c : chunks)
            if (c.video && c.size > 0 && n-- == 0)
                return c;
        return chunks.last();
    };
    const auto firstSound = [](Chunks chunks, qint64 after) {
        for (const Chunk &c : chunks)
            if (!c.video && c.pos > after)
                return c;
        return chunks.last();
    };
    QTest::newRow("mjpeg and sound, cut in a frame")
        << true << std::function([=](Chunks c) { const Chunk f = nthVideo(c, 25); return f.pos + 8 + f.size / 2; }) << qint64(0);
    QTest::newRow("mjpeg and sound, cut in sound")
        << true << std::function([=](Chunks c) { const Chunk s = firstSound(c, nthVideo(c, 20).pos); return s.pos + 100; }) << qint64(0);
    QTest::newRow("mjpeg and sound, cut in a chunk header")
        << true << std::function([=](Chunks c) { return nthVideo(c, 10).pos + 5; }) << qint64(0);
    QTest::newRow("mjpeg and sound, zero fill after a whole frame")
        << true << std::function([=](Chunks c) { return nthVideo(c, 30).end(); }) << qint64(300000);
    QTest::newRow("mjpeg and sound, cut in a frame with zero fill")
        << true << std::function([=](Chunks c) { const Chunk f = nthVideo(c, 30); return f.pos + 8 + f.size / 3; }) << qint64(300000);
    QTest::newRow("mjpeg and sound, only the index missing")
        << true << std::function([](Chunks c) { return c.last().end(); }) << qint64(0);
    QTest::newRow("raw, cut in a frame")
        << false << std::function([=](Chunks c) { const Chunk f = nthVideo(c, 12); return f.pos + 8 + f.size - 1; }) << qint64(0);
    QTest::newRow("raw, cut in a frame with zero fill")
        << false << std::function([=](Chunks c) { const Chunk f = nthVideo(c, 12); return f.pos + 1000; }) << qint64(1 << 20);
}

void TestAviRepair::interrupted()
{
    QFETCH(bool, mjpeg);
    QFETCH(std::function<qint64(const QList<Chunk> &)>, cutAt);
    QFETCH(qint64, zeros);
    const QByteArray whole = readAll(mjpeg ? m_mjpeg : m_raw);
    const QList<Chunk> chunks = chunksOf(whole);
    const qint64 cut = cutAt(chunks);
    const Kept kept = keptBefore(chunks, cut);
    const QByteArray killed = killedAt(whole, cut, zeros);
    const QString file = m_dir.filePath(QStringLiteral("interrupted.avi"));
    writeAll(file, killed);

    const AviRepairReport inspected = inspectAvi(file);
    QCOMPARE(inspected.outcome, Outcome::Repaired);
    QCOMPARE(readAll(file), killed);

    const AviRepairReport report = repairAvi(file);
    QCOMPARE(report.outcome, Outcome::Repaired);
    QVERIFY2(report.message.startsWith(QStringLiteral("Repaired \"%1\"").arg(file)), qPrintable(report.message));
    for (const AviRepairReport &r : {inspected, report}) {
        QCOMPARE(r.videoFrames, kept.frames);
        QCOMPARE(r.audioSampleFrames, kept.soundBytes / kBytesPerSampleFrame);
        QCOMPARE(r.bytesDropped, killed.size() - kept.end);
        QCOMPARE(r.openDml, false);
    }
    QCOMPARE(report.videoSeconds, kept.frames * kPeriod);
    QCOMPARE(inspectAvi(file).outcome, Outcome::AlreadyWhole);
    QCOMPARE(playbackProblem(file, kept.frames, kept.pictures, mjpeg), QString());
    if (cut == chunks.last().end())
        QCOMPARE(readAll(file), whole); // just what the writer would have closed it with
}

void TestAviRepair::leftAlone_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    const QByteArray whole = readAll(m_mjpeg);
    const QList<Chunk> chunks = chunksOf(whole);
    const qint64 movi = moviListPos(whole);
    QByteArray noVideo = whole;
    noVideo.replace("vids", "txts");
    QByteArray garbage("RIFF\xff\xff\xff\xff" "AVI ", 12);
    QRandomGenerator random(7);
    for (int i = 0; i < 1 << 16; ++i)
        garbage.append(char(random.bounded(256)));

    QTest::newRow("empty") << QByteArray() << "not an AVI file";
    QTest::newRow("text") << QByteArray("RIFF is a file format.\n") << "not an AVI file";
    QTest::newRow("wave") << (QByteArray("RIFF\x24\0\0\0WAVEfmt ", 16) + QByteArray(28, '\x01')) << "not an AVI file";
    QTest::newRow("cut in the header") << killedAt(whole, 300, 0) << "header is incomplete";
    QTest::newRow("header only") << killedAt(whole, movi + 12, 0) << "no whole video frame";
    QTest::newRow("header and zero fill") << killedAt(whole, movi + 12, 100000) << "no whole video frame";
    QTest::newRow("first frame cut") << killedAt(whole, chunks.first().pos + 100, 0) << "no whole video frame";
    QTest::newRow("no video stream") << noVideo << "no video stream";
    QTest::newRow("garbage after the tag") << garbage << "header is damaged";
}

void TestAviRepair::leftAlone()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    const QString file = m_dir.filePath(QStringLiteral("left-alone.avi"));
    writeAll(file, bytes);
    makeOld(file);
    const QDateTime before = modified(file);
    for (const AviRepairReport &r : {inspectAvi(file), repairAvi(file)}) {
        QCOMPARE(r.outcome, Outcome::NotRepairable);
        QVERIFY2(r.message.startsWith(QStringLiteral("Cannot repair \"%1\"").arg(file)) && r.message.contains(reason), qPrintable(r.message));
    }
    QCOMPARE(readAll(file), bytes);
    QCOMPARE(modified(file), before);
}

void TestAviRepair::wholeFilesUntouched()
{
    const QString elsewhere = m_dir.filePath(QStringLiteral("elsewhere.avi"));
    writeAll(elsewhere, closedElsewhere(readAll(m_mjpeg)));
    for (const QString &original : {m_mjpeg, m_raw, elsewhere}) {
        const QString file = m_dir.filePath(QStringLiteral("whole.avi"));
        QFile::remove(file);
        QVERIFY(QFile::copy(original, file));
        makeOld(file);
        const QDateTime before = modified(file);
        const AviRepairReport report = repairAvi(file);
        QCOMPARE(report.outcome, Outcome::AlreadyWhole);
        QCOMPARE(inspectAvi(file).outcome, Outcome::AlreadyWhole);
        QVERIFY2(report.message.contains(QStringLiteral("already whole")), qPrintable(report.message));
        QCOMPARE(report.bytesDropped, 0);
        QCOMPARE(readAll(file), readAll(original));
        QCOMPARE(modified(file), before);
    }
}

// Whole movies other programs wrote follow other conventions than the engine's writer: offsets
// from the start of the file, other flags, audio first, key frames only now and then. They agree
// with their data all the same, so they are left byte-identical; cut off, they are repaired and
// keep the key frames their index still names.
void TestAviRepair::foreignFiles_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");

    const auto ffmpeg = [](const QStringList &codec) {
        return QStringList{QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                           QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                           QStringLiteral("testsrc2=size=320x240:rate=25"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                           QStringLiteral("-i"), QStringLiteral("sine=frequency=440:sample_rate=48000"), QStringLiteral("-t"),
                           QStringLiteral("2")}
               + codec + QStringList{QStringLiteral("%FILE%")};
    };
    const auto gst = [](const QString &pipeline) {
        return QStringList{QStringLiteral("-q")} + pipeline.split(QLatin1Char(' '));
    };
    const QString jpeg = QStringLiteral("videotestsrc num-buffers=50 ! video/x-raw,width=320,height=240,framerate=25/1 ! jpegenc");
    QTest::newRow("ffmpeg mpeg4, a key frame in ten")
        << "ffmpeg" << ffmpeg({QStringLiteral("-map"), QStringLiteral("0:v"), QStringLiteral("-c:v"), QStringLiteral("mpeg4"),
                               QStringLiteral("-g"), QStringLiteral("10")});
    QTest::newRow("ffmpeg mjpeg and pcm")
        << "ffmpeg" << ffmpeg({QStringLiteral("-c:v"), QStringLiteral("mjpeg"), QStringLiteral("-c:a"), QStringLiteral("pcm_s16le")});
    QTest::newRow("gstreamer jpeg")
        << "gst-launch-1.0" << gst(jpeg + QStringLiteral(" ! avimux ! filesink location=%FILE%"));
    // GStreamer's sound length comes from its duration: here a sample short of the data.
    const QString withSound = QStringLiteral("avimux name=m ! filesink location=%FILE% ") + jpeg
                              + QStringLiteral(" ! m. audiotestsrc num-buffers=50 ! audio/x-raw,rate=44100,channels=2,format=S16LE");
    QTest::newRow("gstreamer jpeg and sound") << "gst-launch-1.0" << gst(withSound + QStringLiteral(" ! m."));
    QTest::newRow("gstreamer jpeg and mp3") << "gst-launch-1.0" << gst(withSound + QStringLiteral(" ! lamemp3enc ! m."));
}

void TestAviRepair::foreignFiles()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QString skip;
    const QString original = makeForeign(program, args, m_dir.filePath(QStringLiteral("foreign.avi")), &skip);
    if (original.isEmpty())
        QSKIP(qPrintable(skip));
    const QByteArray whole = readAll(original);
    const QList<IndexEntry> entries = indexEntries(whole);
    QVERIFY(entries.size() >= 50);

    const QByteArray hash = sha256(original);
    QCOMPARE(inspectAvi(original).outcome, Outcome::AlreadyWhole);
    const AviRepairReport report = repairAvi(original);
    QCOMPARE(report.outcome, Outcome::AlreadyWhole);
    QCOMPARE(report.videoFrames, 50);
    QCOMPARE(sha256(original), hash);

    // Cut in the middle of a frame: the frames before it are kept and play.
    QList<IndexEntry> video;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(video), [](const IndexEntry &e) { return e.video(); });
    QCOMPARE(video.size(), 50);
    const QString file = m_dir.filePath(QStringLiteral("foreign-cut.avi"));
    const IndexEntry &cutFrame = video.at(30);
    writeAll(file, whole.left(cutFrame.pos + 8 + cutFrame.size / 2));
    const AviRepairReport cut = repairAvi(file);
    QCOMPARE(cut.outcome, Outcome::Repaired);
    QCOMPARE(cut.videoFrames, 30);
    QCOMPARE(inspectAvi(file).outcome, Outcome::AlreadyWhole);
    QCOMPARE(outputtest::strictDecodeErrors(file), QString());
    QCOMPARE(outputtest::decodedFrames(file), 30);

    // Cut in the index (the program died while closing the file): the frames the entries left
    // name keep their key-frame flags, whatever the codec.
    const qint64 indexCut = whole.size() - 16 * entries.size() / 2;
    writeAll(file, whole.left(indexCut));
    QCOMPARE(repairAvi(file).outcome, Outcome::Repaired);
    QCOMPARE(outputtest::strictDecodeErrors(file), QString());
    QHash<qint64, bool> keyAt;
    for (const IndexEntry &e : indexEntries(readAll(file)))
        keyAt.insert(e.pos, e.key);
    QCOMPARE(keyAt.size(), entries.size());
    const qint64 listed = (indexCut - (whole.size() - 16 * entries.size())) / 16;
    for (qint64 i = 0; i < listed; ++i) {
        const IndexEntry &e = entries.at(i);
        if (e.video() && e.size > 0)
            QVERIFY2(keyAt.value(e.pos) == e.key, qPrintable(QStringLiteral("frame at %1").arg(e.pos)));
    }
}

// Through a descriptor the caller keeps: the file is never opened again by name (here it has
// been renamed away), and the descriptor stays open.
void TestAviRepair::throughDescriptor()
{
    const QByteArray whole = readAll(m_mjpeg);
    const QByteArray killed = killedAt(whole, chunksOf(whole).at(40).pos + 100, 0);
    const QString byName = m_dir.filePath(QStringLiteral("by-name.avi"));
    writeAll(byName, killed);
    QCOMPARE(repairAvi(byName).outcome, Outcome::Repaired);

    const QString opened = m_dir.filePath(QStringLiteral("opened.avi"));
    const QString moved = m_dir.filePath(QStringLiteral("moved.avi"));
    for (const int mode : {O_RDONLY, O_RDWR}) {
        QFile::remove(moved);
        writeAll(opened, killed);
        const int fd = ::open(QFile::encodeName(opened).constData(), mode | O_NOFOLLOW | O_CLOEXEC);
        QVERIFY(fd >= 0);
        QVERIFY(QFile::rename(opened, moved));
        const AviRepairReport report = repairAvi(fd, QStringLiteral("shown.avi"));
        QVERIFY(::fcntl(fd, F_GETFD) != -1);
        ::close(fd);
        if (mode == O_RDONLY) {
            QCOMPARE(report.outcome, Outcome::Failed);
            QVERIFY2(report.message.startsWith(QStringLiteral("Cannot repair \"shown.avi\": cannot write it")), qPrintable(report.message));
            QCOMPARE(readAll(moved), killed);
        } else {
            QCOMPARE(report.outcome, Outcome::Repaired);
            QVERIFY2(report.message.startsWith(QStringLiteral("Repaired \"shown.avi\"")), qPrintable(report.message));
            QCOMPARE(readAll(moved), readAll(byName));
        }
        QVERIFY(!QFileInfo::exists(opened));
    }
}

void TestAviRepair::unwritableFileFails()
{
    const QString folder = m_dir.filePath(QStringLiteral("read-only"));
    outputtest::ScratchMount mount(folder, QStringLiteral("size=4m"));
    if (!mount.mounted())
        QSKIP("mounting a scratch filesystem needs root");
    const QString file = folder + QStringLiteral("/killed.avi");
    const QByteArray whole = readAll(m_raw);
    const QByteArray killed = killedAt(whole, whole.size() - 5000, 0);
    writeAll(file, killed);
    QVERIFY(mount.remountReadOnly());
    const AviRepairReport report = repairAvi(file);
    QCOMPARE(report.outcome, Outcome::Failed);
    QVERIFY2(report.message.startsWith(QStringLiteral("Cannot repair \"%1\": cannot write it").arg(file)), qPrintable(report.message));
    QCOMPARE(readAll(file), killed);
    QCOMPARE(inspectAvi(file).outcome, Outcome::Repaired);
}

void TestAviRepair::killedWriter()
{
    SKIP_FORKED_WRITER_UNDER_TSAN();
    QTemporaryDir dir;
    const QString file = killWriterAfter(dir.path(), {MovieCodec::Mjpeg, 320, 240, 0, kSampleRate, false}, 3 << 20);
    QVERIFY2(!file.isEmpty(), "the writer did not get going");
    const AviRepairReport report = repairAvi(file);
    QCOMPARE(report.outcome, Outcome::Repaired);
    QVERIFY(report.videoFrames > 10);
    QVERIFY(std::abs(report.audioSeconds - report.videoSeconds) <= kPeriod + 0.001);
    QCOMPARE(inspectAvi(file).outcome, Outcome::AlreadyWhole);
    QCOMPARE(playbackProblem(file, report.videoFrames, report.videoFrames, true), QString());
}

// Past 1 GiB the writer opens RIFF-AVIX segments. Killed in the second one, the file keeps the
// first segment's index and the header's super index entry for it; the repair adds the rest.
void TestAviRepair::openDml()
{
    SKIP_FORKED_WRITER_UNDER_TSAN();
    const qint64 needed = qint64(3) << 30;
    QString base;
    for (const QString &candidate : {QStringLiteral("/dev/shm"), QDir::currentPath()}) {
        if (QFileInfo(candidate).isWritable() && QStorageInfo(candidate).bytesAvailable() >= needed) {
            base = candidate;
            break;
        }
    }
    if (base.isEmpty())
        QSKIP("needs 3 GiB free on /dev/shm or in the build folder for a movie over 1 GiB");
    QTemporaryDir dir(base + QStringLiteral("/tst_avirepair-XXXXXX"));
    QVERIFY(dir.isValid());
    // Uncompressed 1080p frames are 6 MB: about 190 of them make the file.
    const QString file = killWriterAfter(dir.path(), {MovieCodec::Raw24, 1920, 1080, 0, kSampleRate, false}, (qint64(1) << 30) + (64 << 20));
    QVERIFY2(!file.isEmpty(), "the writer did not get going");

    const AviRepairReport report = repairAvi(file);
    QCOMPARE(report.outcome, Outcome::Repaired);
    QVERIFY(report.openDml);
    const qint64 firstSegmentFrames = (qint64(1) << 30) / (1920 * 1080 * 3 + 8 + kSamplesPerFrame * kBytesPerSampleFrame + 8);
    QVERIFY2(report.videoFrames > firstSegmentFrames, qPrintable(report.message));
    QCOMPARE(inspectAvi(file).outcome, Outcome::AlreadyWhole);
    QCOMPARE(playbackProblem(file, report.videoFrames, report.videoFrames, true), QString());

    // Killed while closing the file: the last standard index is cut off in the middle.
    const qint64 size = QFileInfo(file).size();
    QVERIFY(QFile::resize(file, size - 50));
    const AviRepairReport again = repairAvi(file);
    QCOMPARE(again.outcome, Outcome::Repaired);
    QCOMPARE(again.videoFrames, report.videoFrames);
    QCOMPARE(QFileInfo(file).size(), size);
    QCOMPARE(inspectAvi(file).outcome, Outcome::AlreadyWhole);
    QCOMPARE(outputtest::decodedFrames(file), report.videoFrames);
}

void TestAviRepair::openDmlLayout()
{
    const QString file = m_dir.filePath(QStringLiteral("segments.avi"));
    writeAll(file, splitIntoSegments(readAll(m_mjpeg)));
    const Kept kept = keptBefore(chunksOf(readAll(m_mjpeg)), QFileInfo(m_mjpeg).size());
    const AviRepairReport report = repairAvi(file);
    QCOMPARE(report.outcome, Outcome::Repaired);
    QVERIFY(report.openDml);
    QCOMPARE(report.videoFrames, kept.frames);
    QCOMPARE(report.audioSampleFrames, kept.soundBytes / kBytesPerSampleFrame);
    QCOMPARE(inspectAvi(file).outcome, Outcome::AlreadyWhole);
    QCOMPARE(playbackProblem(file, kept.frames, kept.pictures, true), QString());

    // Closed by another writer, with other flags and offsets, it is whole as it is.
    const QByteArray elsewhere = closedElsewhere(readAll(file));
    writeAll(file, elsewhere);
    QCOMPARE(repairAvi(file).outcome, Outcome::AlreadyWhole);
    QCOMPARE(readAll(file), elsewhere);
}

// A repair stopped after any of its steps (each ends with a sync) leaves a file that the next
// repair takes to the same result.
void TestAviRepair::stoppedRepair()
{
    const QByteArray single = readAll(m_mjpeg);
    QByteArray segments = splitIntoSegments(single);
    const QString file = m_dir.filePath(QStringLiteral("stopped.avi"));
    writeAll(file, segments);
    QCOMPARE(repairAvi(file).outcome, Outcome::Repaired);
    segments = readAll(file);
    // Cut in the middle of a frame; cut in the last standard index, which the header points at
    // (that repair must give back what was there).
    const QList<std::pair<QByteArray, QByteArray>> cases{{killedAt(single, chunksOf(single).at(20).pos + 30, 0), {}},
                                                         {segments.left(segments.size() - 50), segments}};
    for (const auto &[broken, expected] : cases) {
        writeAll(file, broken);
        QList<QByteArray> states;
        const DiskSyncFunction previous = setDiskSyncFunction([&](int fd) {
            states.append(readAll(file));
            return ::fsync(fd);
        });
        const AviRepairReport report = repairAvi(file);
        setDiskSyncFunction(previous);
        QCOMPARE(report.outcome, Outcome::Repaired);
        const QByteArray repaired = readAll(file);
        if (!expected.isEmpty())
            QCOMPARE(repaired, expected);
        QVERIFY(states.size() >= 2);
        const QString copy = m_dir.filePath(QStringLiteral("stopped-copy.avi"));
        writeAll(copy, broken);
        const qint64 playedBefore = outputtest::decodedFrames(copy);
        for (const QByteArray &state : std::as_const(states)) {
            writeAll(copy, state);
            // No worse for a player either.
            QVERIFY(outputtest::decodedFrames(copy) >= playedBefore);
            const Outcome outcome = repairAvi(copy).outcome;
            QVERIFY(outcome == Outcome::Repaired || outcome == Outcome::AlreadyWhole);
            QCOMPARE(readAll(copy), repaired);
        }
    }
}

// Truncated, bit-flipped and spliced variants of small movies: none may crash the repair, a file
// it cannot mend stays byte-identical, and one it mends is whole afterwards.
void TestAviRepair::mangledFiles()
{
    const QString seedFolder = qEnvironmentVariable("QUORVIX_AVIREPAIR_SEEDS");
    QList<QByteArray> originals;
    for (const Recording &r : {Recording{MovieCodec::Mjpeg, 32, 24, 12, 8000, true}, Recording{MovieCodec::Raw24, 8, 6, 6, 0, false}}) {
        const QString file = m_dir.filePath(QStringLiteral("small.avi"));
        record(file, r);
        originals.append(readAll(file));
    }
    originals.append(killedAt(originals[0], originals[0].size() - 700, 0));
    originals.append(splitIntoSegments(originals[0]));
    // Indexes whose key-frame flags a repair keeps.
    originals.append(closedElsewhere(originals[0], "FMP4"));
    if (!seedFolder.isEmpty()) {
        QDir().mkpath(seedFolder);
        for (int i = 0; i < originals.size(); ++i)
            writeAll(QDir(seedFolder).filePath(QStringLiteral("seed-%1.avi").arg(i)), originals[i]);
    }

    QRandomGenerator random(20261217);
    QList<QByteArray> variants;
    for (const QByteArray &o : originals) {
        for (qint64 cut = 0; cut < o.size(); cut += 97)
            variants.append(o.left(cut));
        for (int i = 0; i < 150; ++i) {
            QByteArray v = o;
            const int flips = 1 + random.bounded(4);
            for (int f = 0; f < flips; ++f)
                v[random.bounded(v.size())] ^= char(1 << random.bounded(8));
            variants.append(v);
        }
        for (int i = 0; i < 40; ++i) {
            const int from = random.bounded(o.size());
            const int length = random.bounded(o.size() - from);
            const int at = random.bounded(o.size());
            variants.append(o.left(at) + o.mid(from, length) + o.mid(at));
        }
    }
    const QString file = m_dir.filePath(QStringLiteral("mangled.avi"));
    QMap<Outcome, int> outcomes;
    for (const QByteArray &v : std::as_const(variants)) {
        writeAll(file, v);
        const AviRepairReport inspected = inspectAvi(file);
        const AviRepairReport report = repairAvi(file);
        QCOMPARE(report.outcome, inspected.outcome);
        ++outcomes[report.outcome];
        if (report.outcome != Outcome::Repaired) {
            QCOMPARE(readAll(file), v);
            continue;
        }
        const AviRepairReport again = inspectAvi(file);
        QCOMPARE(again.outcome, Outcome::AlreadyWhole);
        QCOMPARE(again.videoFrames, report.videoFrames);
    }
    QVERIFY(outcomes[Outcome::Repaired] > 0 && outcomes[Outcome::AlreadyWhole] > 0 && outcomes[Outcome::NotRepairable] > 0);
}

QTEST_GUILESS_MAIN(TestAviRepair)
#include "tst_avirepair.moc"
