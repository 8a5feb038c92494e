#include "engine/output/repair/avirepair.h"

#include "engine/util/diskio.h"

#include <QFile>
#include <QLocale>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// How a recording looks when its writer died, and what the repair makes of it.
//
// FFmpeg's avi muxer writes the header list first, with placeholders where the counts go and a
// JUNK chunk reserving room for each stream's OpenDML super index, then the chunks of LIST movi
// one after the other. Past 1 GiB it closes the segment (an ix## standard index per stream at the
// end of movi, idx1 after the first segment's movi, the super index entries in the header) and
// opens a RIFF AVIX segment. A writer killed mid-way leaves its last segment without sizes or
// index, maybe a cut-off chunk, and maybe zero fill where space was claimed ahead.
//
// The reader walks the chunks themselves rather than trusting the sizes around them, stops at the
// first chunk that is cut off or not a chunk at all, and then describes the file it should be:
// the same chunks, followed by the index their segment needs, with every size and count right.
// The file is whole when it already is that file; otherwise the repair writes the difference.
// Applying the repair to its own result finds nothing to do.
//
// Other programs close their files in their own way: GStreamer counts idx1 offsets from the start
// of the file and sets other flags, encoders with inter frames mark only some frames as key
// frames, and some writers index every file the OpenDML way. Such a file is whole too when its
// header and every index in it agree with its chunks, and it is left exactly as it is. When a
// file does need a new index, each frame keeps the key-frame flag any index left in the file
// gives it; a frame no index names is a key frame unless it is empty, which is always right for
// MJPEG and raw video and for other codecs costs only precise seeking.

namespace quorvix::engine {

namespace {

using Outcome = AviRepairReport::Outcome;
using Bytes = std::vector<char>;

// Bounds that hold whatever a file claims. FFmpeg's header list is at most a few hundred
// kilobytes; two digits number a stream; 16 bytes are kept per chunk, so the chunk limit caps
// that at 256 MiB, days of video with sound.
constexpr qint64 kMaxHeaderListBytes = 16 * 1024 * 1024;
constexpr int kMaxStreams = 100;
constexpr size_t kMaxChunks = size_t(1) << 24;
constexpr int kMaxChunksBeforeMovie = 1024;
constexpr qint64 kMaxTailScanBytes = 64 * 1024 * 1024;
constexpr qint64 kMaxTornHeaderBytes = 24; // a RIFF AVIX segment header, the longest one written
constexpr qint64 kMaxChunkSize = 0xFFFFFFFFLL;

constexpr quint32 kIdx1KeyFrame = 0x10;       // AVIIF_KEYFRAME
constexpr quint32 kIxSizeMask = 0x7FFFFFFFu;
constexpr quint32 kIxNotKeyFrame = 0x80000000u; // in a standard index entry's size field
constexpr qint64 kIxHeaderBytes = 8 + 24;
constexpr qint64 kSuperIndexEntryBytes = 16;

quint16 get16(const char *p)
{
    return quint16(uchar(p[0]) | uchar(p[1]) << 8);
}

quint32 get32(const char *p)
{
    return quint32(uchar(p[0])) | quint32(uchar(p[1])) << 8 | quint32(uchar(p[2])) << 16 | quint32(uchar(p[3])) << 24;
}

bool isTag(const char *p, const char *tag)
{
    return std::memcmp(p, tag, 4) == 0;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool allZero(const char *p, qint64 n)
{
    return std::all_of(p, p + n, [](char c) { return c == 0; });
}

void add16(Bytes &b, quint16 v)
{
    b.push_back(char(v));
    b.push_back(char(v >> 8));
}

void add32(Bytes &b, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(char(v >> (8 * i)));
}

void add64(Bytes &b, quint64 v)
{
    add32(b, quint32(v));
    add32(b, quint32(v >> 32));
}

void addTag(Bytes &b, const char *tag)
{
    b.insert(b.end(), tag, tag + 4);
}

Bytes le32(quint32 v)
{
    Bytes b;
    add32(b, v);
    return b;
}

QString systemError(int err)
{
    return QString::fromLocal8Bit(strerror(err));
}

// Reads through a small window: walking thousands of small chunks takes few system calls, and a
// big chunk is stepped over without being read.
class Reader
{
public:
    Reader(int fd, qint64 size)
        : m_fd(fd)
        , m_size(size)
    {
    }

    qint64 size() const { return m_size; }
    int error() const { return m_error; }

    // Copies [pos, pos + len); false past the end of the file, or on a read error (error() says).
    bool read(qint64 pos, void *out, qint64 len)
    {
        if (pos < 0 || len < 0 || len > m_size || pos > m_size - len)
            return false;
        if (len == 0)
            return true;
        if (len > qint64(sizeof m_window) / 2)
            return readDirect(pos, static_cast<char *>(out), len);
        if (pos < m_windowPos || pos + len > m_windowPos + m_windowLen) {
            const qint64 n = std::min<qint64>(sizeof m_window, m_size - pos);
            m_windowLen = 0;
            if (!readDirect(pos, m_window, n))
                return false;
            m_windowPos = pos;
            m_windowLen = n;
        }
        std::memcpy(out, m_window + (pos - m_windowPos), size_t(len));
        return true;
    }

private:
    bool readDirect(qint64 pos, char *out, qint64 len)
    {
        while (len > 0) {
            const ssize_t n = ::pread(m_fd, out, size_t(std::min<qint64>(len, 1 << 30)), off_t(pos));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                m_error = n < 0 ? errno : EIO; // 0: the file shrank while being read
                return false;
            }
            out += n;
            pos += n;
            len -= n;
        }
        return true;
    }

    int m_fd;
    qint64 m_size;
    int m_error = 0;
    char m_window[4096];
    qint64 m_windowPos = 0;
    qint64 m_windowLen = 0;
};

enum class Kind { Video, Audio, Other };

struct Stream
{
    Kind kind = Kind::Other;
    qint64 strhPos = -1; // the strh payload
    quint32 scale = 0;
    quint32 rate = 0;
    quint32 length = 0;
    quint32 bufferSize = 0;
    quint32 sampleSize = 0; // bytes per unit of length; 0: a unit per chunk
    quint32 sampleRate = 0; // audio, from strf
    quint32 blockAlign = 0;
    bool pcm = false;       // audio of whole samples (PCM, float, A-law, mu-law)
    // The super index: "indx", or the JUNK chunk keeping its place until the file needs it.
    qint64 superPos = -1;
    quint32 superSize = 0;
    bool superIsIndx = false;
    quint32 superInUse = 0;
    char suffix[2] = {0, 0}; // "dc", "db" or "wb", from its first chunk
    bool intraOnly = false;  // video whose every picture is a key frame (MJPEG, raw)
    // Over the chunks kept.
    qint64 chunks = 0;
    qint64 bytes = 0;
    quint32 maxChunk = 0;
};

// What the indexes in the file say about a chunk.
enum ChunkFlag : quint8 {
    KeyKnown = 1,   // an index gives its key-frame flag (the first one read that names it)
    KeyFrame = 2,
    InIdx1 = 4,     // idx1 names it
    InStandard = 8, // a standard index that a super index points at names it
};

struct Chunk
{
    qint64 pos;
    quint32 size;
    quint8 stream;
    quint8 flags;
    char suffix[2];
};

// A chunk between the data chunks of movi, or after it: a standard index, idx1 or JUNK.
struct Other
{
    qint64 pos;
    quint32 size;
    char tag[4];
    qint64 end() const { return pos + 8 + size + (size & 1); }
};

struct Segment
{
    qint64 riffPos = 0;
    qint64 moviPos = 0; // its LIST movi
    size_t firstChunk = 0;
    size_t endChunk = 0;
    qint64 dataEnd = 0; // past its last data chunk and that chunk's pad byte
    qint64 end = 0;     // where the next segment starts; for the last, where the walk stopped
};

// What lies past the last chunk kept.
enum class Tail { None, CutChunk, ZeroFill, CutIndex, BegunSegment, Unusable };

struct Patch
{
    qint64 pos;
    Bytes bytes;
};

struct Analysis
{
    Outcome outcome = Outcome::NotRepairable;
    QString reason;
    qint64 fileSize = 0;

    qint64 avihPos = -1;
    quint32 usPerFrame = 0;
    quint32 totalFrames = 0;
    std::vector<Stream> streams;
    qint64 odmlPos = -1;
    bool odmlIsList = false;
    qint64 dmlhPos = -1;
    quint32 dmlhFrames = 0;
    qint64 firstMoviPos = -1;

    std::vector<Chunk> chunks;
    std::vector<Other> others; // the last one may be an index cut off by the end of the file
    bool idx1Agrees = false;   // idx1 names each chunk of the first segment once, and nothing else
    std::vector<Segment> segments;
    qint64 dropFrom = 0;
    Tail tail = Tail::None;
    Kind cutKind = Kind::Other;
    bool zeroAfterCut = false;

    // The repair: an index written past the data of the last segment (after `early` has taken
    // back every header entry that points there), the file cut after it, then `patches`.
    qint64 indexPos = 0;
    Bytes index;
    bool rewriteIndex = false;
    qint64 newEnd = 0;
    std::vector<Patch> early;
    std::vector<Patch> patches;
};

bool refuse(Analysis &a, const QString &reason)
{
    a.outcome = Outcome::NotRepairable;
    a.reason = reason;
    return false;
}

bool readFailed(Analysis &a, const Reader &r)
{
    a.outcome = Outcome::Failed;
    a.reason = QStringLiteral("cannot read it: %1").arg(systemError(r.error()));
    return false;
}

// A read that ran past the end means the file is not what it claims; one that failed is an error.
bool notRead(Analysis &a, const Reader &r, const QString &reason)
{
    return r.error() ? readFailed(a, r) : refuse(a, reason);
}

QString damagedHeader()
{
    return QStringLiteral("its header is damaged");
}

// By the compression of a BITMAPINFOHEADER: codecs without inter frames.
bool isIntraOnly(const char *compression)
{
    static const char *const kIntra[] = {"MJPG", "mjpg", "JPEG", "jpeg", "AVRn", "dmb1", "LJPG", "YUY2", "UYVY", "YVYU",
                                         "YV12", "I420", "IYUV", "NV12", "Y800"};
    const quint32 value = get32(compression);
    if (value == 0 || value == 3) // BI_RGB, BI_BITFIELDS
        return true;
    return std::any_of(std::begin(kIntra), std::end(kIntra), [&](const char *tag) { return isTag(compression, tag); });
}

bool parseStreamList(Analysis &a, const char *p, qint64 len, qint64 base)
{
    Stream s;
    bool haveStrh = false;
    const int index = int(a.streams.size());
    qint64 off = 0;
    while (off + 8 <= len) {
        const char *c = p + off;
        const qint64 size = get32(c + 4);
        if (size > len - off - 8)
            break;
        const char *payload = c + 8;
        if (isTag(c, "strh") && size >= 48 && !haveStrh) {
            haveStrh = true;
            s.strhPos = base + off + 8;
            s.kind = isTag(payload, "vids") ? Kind::Video : isTag(payload, "auds") ? Kind::Audio : Kind::Other;
            s.scale = get32(payload + 20);
            s.rate = get32(payload + 24);
            s.length = get32(payload + 32);
            s.bufferSize = get32(payload + 36);
            s.sampleSize = get32(payload + 44);
        } else if (isTag(c, "strf") && haveStrh && s.kind == Kind::Video && size >= 20) {
            s.intraOnly = isIntraOnly(payload + 16);
        } else if (isTag(c, "strf") && haveStrh && s.kind == Kind::Audio && size >= 14) {
            const quint16 format = get16(payload);
            s.pcm = format == 1 || format == 3 || format == 6 || format == 7 || format == 0xFFFE;
            s.sampleRate = get32(payload + 4);
            s.blockAlign = get16(payload + 12);
        } else if ((isTag(c, "indx") || isTag(c, "JUNK")) && size >= 24 && s.superPos < 0 && get16(payload) == 4
                   && payload[2] == 0 && payload[3] == 0 && payload[8] == char('0' + index / 10)
                   && payload[9] == char('0' + index % 10)) {
            s.superPos = base + off;
            s.superSize = quint32(size);
            s.superIsIndx = isTag(c, "indx");
            s.superInUse = get32(payload + 4);
        }
        off += 8 + size + (size & 1);
    }
    if (!haveStrh)
        return false;
    s.suffix[0] = s.kind == Kind::Audio ? 'w' : 'd';
    s.suffix[1] = s.kind == Kind::Audio ? 'b' : 'c';
    a.streams.push_back(s);
    return true;
}

bool parseHeaderList(Analysis &a, const char *p, qint64 len, qint64 base)
{
    qint64 off = 0;
    while (off + 8 <= len) {
        const char *c = p + off;
        const qint64 size = get32(c + 4);
        if (size > len - off - 8)
            return refuse(a, damagedHeader());
        const char *payload = c + 8;
        if (isTag(c, "avih") && size >= 40) {
            a.avihPos = base + off + 8;
            a.usPerFrame = get32(payload);
            a.totalFrames = get32(payload + 16);
        } else if (isTag(c, "LIST") && size >= 4 && isTag(payload, "strl")) {
            if (int(a.streams.size()) >= kMaxStreams || !parseStreamList(a, payload + 4, size - 4, base + off + 12))
                return refuse(a, damagedHeader());
        } else if ((isTag(c, "LIST") || isTag(c, "JUNK")) && size >= 16 && isTag(payload, "odml")
                   && isTag(payload + 4, "dmlh") && get32(payload + 8) >= 4 && a.odmlPos < 0) {
            a.odmlPos = base + off;
            a.odmlIsList = isTag(c, "LIST");
            a.dmlhPos = base + off + 8 + 12;
            a.dmlhFrames = get32(payload + 12);
        }
        off += 8 + size + (size & 1);
    }
    if (a.avihPos < 0)
        return refuse(a, damagedHeader());
    if (std::none_of(a.streams.begin(), a.streams.end(), [](const Stream &s) { return s.kind == Kind::Video; }))
        return refuse(a, QStringLiteral("it has no video stream"));
    return true;
}

// The RIFF AVI header, its header list and the chunks up to the first LIST movi.
bool readHeader(Analysis &a, Reader &r)
{
    char riff[12];
    if (!r.read(0, riff, 12))
        return notRead(a, r, QStringLiteral("it is not an AVI file"));
    if (!isTag(riff, "RIFF") || !isTag(riff + 8, "AVI "))
        return refuse(a, QStringLiteral("it is not an AVI file"));
    qint64 pos = 12;
    bool haveHeader = false;
    for (int i = 0; i < kMaxChunksBeforeMovie; ++i) {
        char h[12];
        if (!r.read(pos, h, 12))
            return notRead(a, r, haveHeader ? QStringLiteral("it has no whole video frame") : QStringLiteral("its header is incomplete"));
        const qint64 size = get32(h + 4);
        if (isTag(h, "LIST") && isTag(h + 8, "movi")) {
            if (!haveHeader)
                return refuse(a, damagedHeader());
            a.firstMoviPos = pos;
            return true;
        }
        // The header list comes first, as in every AVI file.
        if (!haveHeader && (!isTag(h, "LIST") || !isTag(h + 8, "hdrl") || size < 4 || size > kMaxHeaderListBytes))
            return refuse(a, damagedHeader());
        if (pos + 8 + size > r.size())
            return refuse(a, haveHeader ? QStringLiteral("it has no whole video frame") : QStringLiteral("its header is incomplete"));
        if (!haveHeader) {
            Bytes list(size_t(size - 4));
            if (!r.read(pos + 12, list.data(), size - 4))
                return notRead(a, r, damagedHeader());
            if (!parseHeaderList(a, list.data(), size - 4, pos + 12))
                return false;
            haveHeader = true;
        }
        pos += 8 + size + (size & 1);
    }
    return refuse(a, damagedHeader());
}

// The stream a movie data chunk belongs to, or -1 when `h` is not one.
int dataChunkStream(const Analysis &a, const char *h)
{
    if (!isDigit(h[0]) || !isDigit(h[1]))
        return -1;
    const int n = (h[0] - '0') * 10 + (h[1] - '0');
    if (n >= int(a.streams.size()))
        return -1;
    switch (a.streams[size_t(n)].kind) {
    case Kind::Video:
        return h[2] == 'd' && (h[3] == 'c' || h[3] == 'b') ? n : -1;
    case Kind::Audio:
        return h[2] == 'w' && h[3] == 'b' ? n : -1;
    case Kind::Other:
        break;
    }
    return -1;
}

bool isStandardIndexTag(const char *h)
{
    return h[0] == 'i' && h[1] == 'x' && isDigit(h[2]) && isDigit(h[3]);
}

// Walks every segment's movie data chunk by chunk up to the first thing that is not a whole
// chunk. Sizes in the RIFF and LIST headers are not used: a dead writer never set them.
bool walk(Analysis &a, Reader &r)
{
    Segment seg;
    seg.moviPos = a.firstMoviPos;
    seg.dataEnd = a.firstMoviPos + 12;
    qint64 pos = seg.dataEnd;
    bool afterIdx1 = false;
    int cutStream = -1;
    for (;;) {
        if (pos >= r.size())
            break;
        char h[24];
        const qint64 avail = std::min<qint64>(8, r.size() - pos);
        if (!r.read(pos, h, avail))
            return readFailed(a, r);
        if (avail < 8) {
            a.tail = allZero(h, avail) ? Tail::ZeroFill : Tail::Unusable;
            break;
        }
        if (allZero(h, 8)) {
            a.tail = Tail::ZeroFill;
            break;
        }
        const qint64 size = get32(h + 4);
        const qint64 end = pos + 8 + size;
        const qint64 next = end + (size & 1);
        const int stream = afterIdx1 ? -1 : dataChunkStream(a, h);
        if (stream >= 0) {
            if (end > r.size()) {
                a.tail = Tail::CutChunk;
                cutStream = stream;
                break;
            }
            if (a.chunks.size() + a.others.size() >= kMaxChunks)
                return refuse(a, QStringLiteral("it has more chunks than can be indexed"));
            a.chunks.push_back(Chunk{pos, quint32(size), quint8(stream), 0, {h[2], h[3]}});
            seg.dataEnd = next;
            pos = next;
            continue;
        }
        const bool index = isStandardIndexTag(h) || (isTag(h, "idx1") && a.segments.empty());
        if (!afterIdx1 && (index || (isTag(h, "JUNK") && end <= r.size()))) {
            if (a.chunks.size() + a.others.size() >= kMaxChunks)
                return refuse(a, QStringLiteral("it has more chunks than can be indexed"));
            // Kept even when cut off: what is left of an index still says which frames are key frames.
            a.others.push_back(Other{pos, quint32(size), {h[0], h[1], h[2], h[3]}});
            if (end > r.size()) {
                a.tail = Tail::CutIndex;
                break;
            }
            afterIdx1 = isTag(h, "idx1");
            pos = next;
            continue;
        }
        if (isTag(h, "RIFF")) {
            if (r.size() - pos < 24 || !r.read(pos, h, 24)) {
                if (r.error())
                    return readFailed(a, r);
                a.tail = Tail::Unusable;
                break;
            }
            if (!isTag(h + 8, "AVIX") || !isTag(h + 12, "LIST") || !isTag(h + 20, "movi")) {
                a.tail = Tail::Unusable;
                break;
            }
            seg.end = pos;
            seg.endChunk = a.chunks.size();
            a.segments.push_back(seg);
            seg = Segment{};
            seg.riffPos = pos;
            seg.moviPos = pos + 12;
            seg.firstChunk = a.chunks.size();
            seg.dataEnd = pos + 24;
            afterIdx1 = false;
            pos += 24;
            continue;
        }
        a.tail = Tail::Unusable;
        break;
    }
    seg.end = pos;
    seg.endChunk = a.chunks.size();
    a.segments.push_back(seg);
    a.dropFrom = std::min(pos, r.size());
    if (a.tail == Tail::CutChunk)
        a.cutKind = a.streams[size_t(cutStream)].kind;
    return true;
}

qint64 chunkEnd(const Chunk &c)
{
    return c.pos + 8 + c.size + (c.size & 1);
}

// Settles where the data kept ends.
bool settleTail(Analysis &a, Reader &r)
{
    // Where space was claimed ahead with zeros, a chunk cut off by the writer's death looks
    // whole: its size fits, its missing end reads as zeros, and zeros follow it. A chunk that
    // was written whole is told apart by its last byte; one that really ends in a zero byte is
    // given up too (one frame of black or silence), rather than keeping a torn one.
    Segment &last = a.segments.back();
    if (a.tail == Tail::ZeroFill && last.endChunk > last.firstChunk) {
        const Chunk c = a.chunks.back();
        if (c.size > 0 && chunkEnd(c) == last.end) {
            char byte = 0;
            if (!r.read(c.pos + 8 + c.size - 1, &byte, 1))
                return notRead(a, r, damagedHeader());
            if (byte == 0) {
                a.chunks.pop_back();
                --last.endChunk;
                last.dataEnd = last.endChunk > last.firstChunk ? chunkEnd(a.chunks.back()) : last.moviPos + 12;
                a.dropFrom = c.pos;
                a.tail = Tail::CutChunk;
                a.cutKind = a.streams[c.stream].kind;
                a.zeroAfterCut = true;
            }
        }
    }
    // A segment the writer had only begun holds nothing worth an index.
    while (a.segments.size() > 1 && a.segments.back().endChunk == a.segments.back().firstChunk) {
        a.dropFrom = a.segments.back().riffPos;
        a.segments.pop_back();
        a.tail = Tail::BegunSegment;
        a.zeroAfterCut = false;
    }
    if (a.dropFrom >= a.fileSize)
        a.tail = Tail::None;
    else if (a.tail == Tail::ZeroFill || a.tail == Tail::Unusable) {
        // Name the tail by what it holds (for the message only, so a huge tail is sampled).
        const qint64 end = std::min(a.fileSize, a.dropFrom + kMaxTailScanBytes);
        Bytes buffer(size_t(std::min<qint64>(end - a.dropFrom, 1 << 16)));
        bool zero = true;
        for (qint64 pos = a.dropFrom; pos < end && zero; pos += qint64(buffer.size())) {
            const qint64 n = std::min<qint64>(qint64(buffer.size()), end - pos);
            if (!r.read(pos, buffer.data(), n))
                return readFailed(a, r);
            zero = allZero(buffer.data(), n);
        }
        a.tail = zero ? Tail::ZeroFill : Tail::Unusable;
    }
    // A dying writer leaves at most a torn chunk header at the end. More than that, not zeros and
    // not a chunk this walk knows, is data: a "LIST rec" or palette chunk from another program, or
    // damage in the middle of a recording. Cutting there could throw away whole minutes, so the
    // file is left as it is.
    if (a.tail == Tail::Unusable && a.fileSize - a.dropFrom > kMaxTornHeaderBytes) {
        char h[4] = {};
        QString what = QStringLiteral("data it cannot read");
        if (r.read(a.dropFrom, h, 4) && std::all_of(h, h + 4, [](char c) { return c >= 0x20 && c < 0x7f; }))
            what = QStringLiteral("a \"%1\" chunk it does not know").arg(QString::fromLatin1(h, 4));
        return refuse(a, QStringLiteral("at byte %L1 it holds %2, followed by %L3 more bytes that a repair would cut off")
                             .arg(a.dropFrom).arg(what).arg(a.fileSize - a.dropFrom - 4));
    }

    for (Stream &s : a.streams)
        s.chunks = s.bytes = s.maxChunk = 0;
    for (const Chunk &c : a.chunks) {
        Stream &s = a.streams[c.stream];
        if (s.chunks == 0)
            std::memcpy(s.suffix, c.suffix, 2);
        ++s.chunks;
        s.bytes += c.size;
        s.maxChunk = std::max(s.maxChunk, c.size);
    }
    const bool picture = std::any_of(a.chunks.begin(), a.chunks.end(), [&](const Chunk &c) {
        return a.streams[c.stream].kind == Kind::Video && c.size > 0;
    });
    if (!picture)
        return refuse(a, QStringLiteral("it has no whole video frame"));
    return true;
}

void addChunkId(Bytes &b, int stream, const Stream &s)
{
    b.push_back(char('0' + stream / 10));
    b.push_back(char('0' + stream % 10));
    b.push_back(s.suffix[0]);
    b.push_back(s.suffix[1]);
}

bool isKey(const Analysis &a, const Chunk &c)
{
    const Stream &s = a.streams[c.stream];
    if (s.kind != Kind::Video)
        return true;
    if (c.size == 0)
        return false; // an empty chunk repeats the frame before
    if (s.intraOnly || !(c.flags & KeyKnown))
        return true;
    return (c.flags & KeyFrame) != 0;
}

struct SegmentCounts
{
    std::vector<qint64> chunks;
    std::vector<qint64> bytes;
};

SegmentCounts countSegment(const Analysis &a, const Segment &seg)
{
    SegmentCounts n{std::vector<qint64>(a.streams.size()), std::vector<qint64>(a.streams.size())};
    for (size_t i = seg.firstChunk; i < seg.endChunk; ++i) {
        ++n.chunks[a.chunks[i].stream];
        n.bytes[a.chunks[i].stream] += a.chunks[i].size;
    }
    return n;
}

qint64 standardIndexBytes(qint64 entries)
{
    return kIxHeaderBytes + 8 * entries;
}

// The index a segment ends with: an ix## standard index per stream inside movi when the file has
// more than one segment, then idx1 after the first segment's movi. Offsets are FFmpeg's: idx1
// counts from the "movi" tag to the chunk, a standard index from its base (the "movi" tag) to
// the chunk's data.
Bytes segmentIndex(const Analysis &a, size_t segment, bool openDml)
{
    const Segment &seg = a.segments[segment];
    const qint64 base = seg.moviPos + 8;
    const SegmentCounts counts = countSegment(a, seg);
    Bytes out;
    qint64 total = 0;
    for (size_t j = 0; openDml && j < a.streams.size(); ++j)
        total += standardIndexBytes(counts.chunks[j]);
    if (segment == 0)
        total += 8 + 16 * qint64(seg.endChunk - seg.firstChunk);
    out.reserve(size_t(total));
    for (size_t j = 0; openDml && j < a.streams.size(); ++j) {
        const char tag[4] = {'i', 'x', char('0' + j / 10), char('0' + j % 10)};
        out.insert(out.end(), tag, tag + 4);
        add32(out, quint32(24 + 8 * counts.chunks[j]));
        add16(out, 2);    // longs per entry
        out.push_back(0); // sub-type: frames
        out.push_back(1); // type: index of chunks
        add32(out, quint32(counts.chunks[j]));
        addChunkId(out, int(j), a.streams[j]);
        add64(out, quint64(base));
        add32(out, 0);
        for (size_t i = seg.firstChunk; i < seg.endChunk; ++i) {
            const Chunk &c = a.chunks[i];
            if (c.stream != j)
                continue;
            add32(out, quint32(c.pos + 8 - base));
            add32(out, c.size | (isKey(a, c) ? 0 : kIxNotKeyFrame));
        }
    }
    if (segment == 0) {
        addTag(out, "idx1");
        add32(out, quint32(16 * (seg.endChunk - seg.firstChunk)));
        for (size_t i = seg.firstChunk; i < seg.endChunk; ++i) {
            const Chunk &c = a.chunks[i];
            out.push_back(char('0' + c.stream / 10));
            out.push_back(char('0' + c.stream % 10));
            out.push_back(c.suffix[0]);
            out.push_back(c.suffix[1]);
            add32(out, isKey(a, c) ? kIdx1KeyFrame : 0);
            add32(out, quint32(c.pos - base));
            add32(out, c.size);
        }
    }
    return out;
}

// The chunk that starts at `pos`, or null.
Chunk *chunkAt(Analysis &a, qint64 pos)
{
    const auto it = std::lower_bound(a.chunks.begin(), a.chunks.end(), pos, [](const Chunk &c, qint64 p) { return c.pos < p; });
    return it != a.chunks.end() && it->pos == pos ? &*it : nullptr;
}

const Other *otherAt(const Analysis &a, qint64 pos)
{
    const auto it = std::lower_bound(a.others.begin(), a.others.end(), pos, [](const Other &o, qint64 p) { return o.pos < p; });
    return it != a.others.end() && it->pos == pos ? &*it : nullptr;
}

// Whether `c` is the chunk an index names as `id` (digits and suffix) of `size` bytes.
bool isNamed(const Chunk &c, const char *id, quint32 size)
{
    return c.size == size && id[0] == char('0' + c.stream / 10) && id[1] == char('0' + c.stream % 10) && id[2] == c.suffix[0]
           && id[3] == c.suffix[1];
}

// The first index that names a chunk gives its key-frame flag.
void noteKey(Chunk &c, bool key)
{
    if (!(c.flags & KeyKnown))
        c.flags |= KeyKnown | (key ? KeyFrame : 0);
}

// How one index agrees with the chunks walked.
struct IndexCheck
{
    bool agrees = true; // every entry names a chunk, none twice
    qint64 named = 0;
};

// Reads idx1 (what there is of it). Its offsets count from the "movi" tag or from the start of
// the file, whichever makes its first entry name a chunk, as readers take it.
bool readIdx1(Analysis &a, Reader &r, const Other &idx1, IndexCheck *check)
{
    const qint64 start = idx1.pos + 8;
    const qint64 end = std::min(start + qint64(idx1.size), a.fileSize);
    if (idx1.size % 16 != 0 || end != start + qint64(idx1.size))
        check->agrees = false;
    const qint64 firstSegmentEnd = a.segments.front().endChunk;
    qint64 base = -1;
    for (qint64 pos = start; pos + 16 <= end; pos += 16) {
        char e[16];
        if (!r.read(pos, e, 16))
            return readFailed(a, r);
        const qint64 offset = get32(e + 8);
        const quint32 size = get32(e + 12);
        if (base < 0) {
            for (const qint64 candidate : {a.segments.front().moviPos + 8, qint64(0)}) {
                const Chunk *c = chunkAt(a, candidate + offset);
                if (c && isNamed(*c, e, size)) {
                    base = candidate;
                    break;
                }
            }
        }
        Chunk *c = base < 0 ? nullptr : chunkAt(a, base + offset);
        if (!c || !isNamed(*c, e, size) || c - a.chunks.data() >= firstSegmentEnd || (c->flags & InIdx1)) {
            check->agrees = false;
            continue;
        }
        c->flags |= InIdx1;
        ++check->named;
        noteKey(*c, get32(e + 4) & kIdx1KeyFrame);
    }
    return true;
}

// Reads a standard index (what there is of it). With `stream` set, every chunk it names must be
// one of that stream, and is marked as named by the OpenDML index.
bool readStandardIndex(Analysis &a, Reader &r, const Other &ix, int stream, IndexCheck *check)
{
    char h[24];
    if (ix.size < 24 || !r.read(ix.pos + 8, h, 24)) {
        if (r.error())
            return readFailed(a, r);
        check->agrees = false;
        return true;
    }
    const qint64 inUse = get32(h + 4);
    const qint64 base = qint64(get32(h + 12)) | qint64(get32(h + 16)) << 32;
    if (get16(h) != 2 || h[2] != 0 || h[3] != 1 || base < 0 || base > a.fileSize || 24 + 8 * inUse > qint64(ix.size)) {
        check->agrees = false;
        return true;
    }
    const qint64 start = ix.pos + 8 + 24;
    const qint64 end = std::min(start + 8 * inUse, a.fileSize);
    for (qint64 pos = start; pos + 8 <= end; pos += 8) {
        char e[8];
        if (!r.read(pos, e, 8))
            return readFailed(a, r);
        const quint32 size = get32(e + 4);
        Chunk *c = chunkAt(a, base + get32(e) - 8);
        if (!c || !isNamed(*c, h + 8, size & kIxSizeMask) || (stream >= 0 && (c->stream != stream || (c->flags & InStandard)))) {
            check->agrees = false;
            continue;
        }
        if (stream >= 0)
            c->flags |= InStandard;
        ++check->named;
        noteKey(*c, !(size & kIxNotKeyFrame));
    }
    return true;
}

// Whether a stream's super index points at standard indexes that name each of its chunks once.
bool superIndexAgrees(Analysis &a, Reader &r, size_t j, bool *agrees)
{
    const Stream &s = a.streams[j];
    *agrees = false;
    if (!s.superIsIndx || 24 + kSuperIndexEntryBytes * qint64(s.superInUse) > qint64(s.superSize))
        return true;
    IndexCheck check;
    for (quint32 i = 0; i < s.superInUse && check.agrees; ++i) {
        char e[16];
        if (!r.read(s.superPos + 8 + 24 + kSuperIndexEntryBytes * i, e, 16))
            return notRead(a, r, damagedHeader());
        const quint64 pos = quint64(get32(e)) | quint64(get32(e + 4)) << 32;
        const Other *ix = pos < quint64(a.fileSize) ? otherAt(a, qint64(pos)) : nullptr;
        const qint64 size = get32(e + 8);
        if (!ix || !isStandardIndexTag(ix->tag) || ix->end() > a.fileSize || (size != 8 + qint64(ix->size) && size != qint64(ix->size)))
            return true;
        if (!readStandardIndex(a, r, *ix, int(j), &check))
            return false;
    }
    *agrees = check.agrees && check.named == s.chunks;
    return true;
}

// Reads every index in the file for the key-frame flags it gives, idx1 first.
bool readIndexes(Analysis &a, Reader &r)
{
    const auto idx1 = std::find_if(a.others.begin(), a.others.end(), [](const Other &o) { return isTag(o.tag, "idx1"); });
    if (idx1 != a.others.end()) {
        IndexCheck check;
        if (!readIdx1(a, r, *idx1, &check))
            return false;
        const Segment &first = a.segments.front();
        a.idx1Agrees = check.agrees && check.named == qint64(first.endChunk - first.firstChunk);
    }
    for (const Other &o : a.others) {
        IndexCheck check;
        if (isStandardIndexTag(o.tag) && !readStandardIndex(a, r, o, -1, &check))
            return false;
    }
    return true;
}

// Whether the file is whole as it is, however its writer laid it out: every chunk was walked to
// its end, the RIFF and movi sizes, header counts and indexes agree with the chunks. Key-frame
// flags, where idx1 offsets count from and which buffer size the header suggests are the
// writer's choice.
bool agreesWithData(Analysis &a, Reader &r, bool *whole)
{
    *whole = false;
    if (a.tail != Tail::None || a.dropFrom != a.fileSize)
        return true;
    const size_t k = a.segments.size();
    const auto idx1 = std::find_if(a.others.begin(), a.others.end(), [](const Other &o) { return isTag(o.tag, "idx1"); });
    const bool haveIdx1 = idx1 != a.others.end();
    if (haveIdx1 ? !a.idx1Agrees : k == 1)
        return true;
    for (size_t s = 0; s < k; ++s) {
        const Segment &seg = a.segments[s];
        char riff[4], movi[4];
        if (!r.read(seg.riffPos + 4, riff, 4) || !r.read(seg.moviPos + 4, movi, 4))
            return readFailed(a, r);
        const qint64 riffSize = get32(riff);
        if (seg.riffPos + 8 + riffSize + (riffSize & 1) != seg.end && seg.riffPos + 8 + riffSize != seg.end)
            return true;
        // movi ends past the last data chunk, where a chunk after it ends, and before idx1.
        const qint64 moviSize = get32(movi);
        const qint64 moviEnd = seg.moviPos + 8 + moviSize + (moviSize & 1);
        const qint64 limit = s == 0 && haveIdx1 ? idx1->pos : seg.end;
        if (moviEnd < seg.dataEnd || moviEnd > limit)
            return true;
        if (moviEnd != seg.dataEnd) {
            // Past the data chunks, only the chunk that starts last before moviEnd can end there.
            const auto after = std::lower_bound(a.others.begin(), a.others.end(), moviEnd,
                                                [](const Other &o, qint64 p) { return o.pos < p; });
            if (after == a.others.begin() || std::prev(after)->end() != moviEnd || std::prev(after)->pos < seg.dataEnd)
                return true;
        }
    }

    // An OpenDML index, which a file of several segments needs, must name every chunk too.
    for (size_t j = 0; j < a.streams.size(); ++j) {
        const Stream &s = a.streams[j];
        if (s.kind == Kind::Other || ((k == 1 || s.chunks == 0) && !(s.superIsIndx && s.superInUse > 0)))
            continue;
        bool agrees = false;
        if (!superIndexAgrees(a, r, j, &agrees))
            return false;
        if (!agrees)
            return true;
    }

    std::vector<qint64> videoCounts;
    for (const Stream &s : a.streams) {
        const qint64 length = s.sampleSize ? s.bytes / s.sampleSize : s.chunks;
        if (s.kind == Kind::Video) {
            if (s.length != length)
                return true;
            videoCounts.push_back(s.chunks);
        } else if (s.kind == Kind::Audio && s.pcm) {
            // Some writers work the length of sound out from its duration, a sample or so off
            // (GStreamer). Compressed sound each counts its own way (bytes, frames, samples),
            // and players take that length as a hint only.
            const qint64 slack = s.sampleSize ? s.maxChunk / s.sampleSize : 1;
            if (std::abs(s.length - length) > slack)
                return true;
        }
    }
    const auto countsVideo = [&](qint64 n) { return std::find(videoCounts.begin(), videoCounts.end(), n) != videoCounts.end(); };
    if (k == 1 && !countsVideo(a.totalFrames))
        return true;
    if (k > 1) {
        // The main header counts the first segment's frames (the muxer one more), or all of them.
        const SegmentCounts first = countSegment(a, a.segments.front());
        bool counted = countsVideo(a.totalFrames);
        for (size_t j = 0; j < a.streams.size(); ++j)
            counted = counted || (a.streams[j].kind == Kind::Video && (a.totalFrames == first.chunks[j] || a.totalFrames == first.chunks[j] + 1));
        if (!counted || (a.odmlPos >= 0 && !a.odmlIsList))
            return true;
    }
    if (a.dmlhPos >= 0 && (k > 1 || a.odmlIsList) && !countsVideo(a.dmlhFrames))
        return true;
    *whole = true;
    return true;
}

// 1: the file holds `bytes` at `pos`; 0: it does not; -1: reading failed.
int holds(Reader &r, qint64 pos, const char *bytes, qint64 len)
{
    if (pos < 0 || pos > r.size() || len > r.size() - pos)
        return 0;
    Bytes buffer(size_t(std::min<qint64>(len, 1 << 16)));
    for (qint64 done = 0; done < len;) {
        const qint64 n = std::min<qint64>(qint64(buffer.size()), len - done);
        if (!r.read(pos + done, buffer.data(), n))
            return -1;
        if (std::memcmp(buffer.data(), bytes + done, size_t(n)) != 0)
            return 0;
        done += n;
    }
    return 1;
}

int holds(Reader &r, qint64 pos, const Bytes &bytes)
{
    return holds(r, pos, bytes.data(), qint64(bytes.size()));
}

// Adds a patch writing `bytes` at `pos` unless the file already holds them there.
bool patchUnlessHeld(Analysis &a, Reader &r, std::vector<Patch> &list, qint64 pos, Bytes bytes)
{
    const int held = holds(r, pos, bytes);
    if (held < 0)
        return readFailed(a, r);
    if (held == 0)
        list.push_back(Patch{pos, std::move(bytes)});
    return true;
}

bool patchValue(Analysis &a, Reader &r, std::vector<Patch> &list, qint64 pos, quint32 value)
{
    return patchUnlessHeld(a, r, list, pos, le32(value));
}

QString damagedOpenDmlIndex()
{
    return QStringLiteral("its OpenDML index is damaged");
}

// Works out every write the file needs; none when it is whole.
bool plan(Analysis &a, Reader &r)
{
    const size_t k = a.segments.size();
    const bool openDml = k > 1;
    std::vector<Patch> counts, superIndex, earlierIndexes, sizes;

    for (size_t s = 0; s < k; ++s) {
        const Segment &seg = a.segments[s];
        const bool last = s + 1 == k;
        Bytes index = segmentIndex(a, s, openDml);
        const qint64 indexBytes = qint64(index.size());
        const qint64 segEnd = seg.dataEnd + indexBytes;
        // What RIFF and LIST sizes and 32-bit index offsets can describe.
        if (segEnd - seg.riffPos - 8 > kMaxChunkSize - 1)
            return refuse(a, QStringLiteral("one of its segments is too large for an AVI index"));
        qint64 moviEnd = segEnd;
        if (s == 0)
            moviEnd -= 8 + 16 * qint64(seg.endChunk - seg.firstChunk);
        if (last) {
            a.indexPos = seg.dataEnd;
            a.newEnd = segEnd;
            const int held = holds(r, seg.dataEnd, index);
            if (held < 0)
                return readFailed(a, r);
            a.rewriteIndex = held == 0;
            a.index = std::move(index);
        } else {
            // A closed segment keeps its index where it is: only its contents can be mended.
            if (seg.end != segEnd)
                return refuse(a, damagedOpenDmlIndex());
            qint64 slot = seg.dataEnd;
            for (qint64 off = 0; off < indexBytes;) {
                char h[8];
                if (!r.read(slot, h, 8))
                    return notRead(a, r, damagedOpenDmlIndex());
                if (std::memcmp(h, index.data() + off, 8) != 0)
                    return refuse(a, damagedOpenDmlIndex());
                const qint64 bytes = 8 + qint64(get32(h + 4));
                off += bytes;
                slot += bytes;
            }
            if (!patchUnlessHeld(a, r, earlierIndexes, seg.dataEnd, std::move(index)))
                return false;
        }
        if (!patchValue(a, r, sizes, seg.moviPos + 4, quint32(moviEnd - seg.moviPos - 8))
            || !patchValue(a, r, sizes, seg.riffPos + 4, quint32(segEnd - seg.riffPos - 8)))
            return false;
    }

    // Header counts, as the muxer writes them when it closes a file.
    qint64 videoFrames = 0;
    qint64 firstSegmentFrames = 0;
    const SegmentCounts first = countSegment(a, a.segments.front());
    for (size_t j = 0; j < a.streams.size(); ++j) {
        const Stream &s = a.streams[j];
        if (s.kind == Kind::Other)
            continue; // its chunks are not walked, so its counts are left as they are
        const qint64 length = s.sampleSize ? s.bytes / s.sampleSize : s.chunks;
        if (!patchValue(a, r, counts, s.strhPos + 32, quint32(length))
            || !patchValue(a, r, counts, s.strhPos + 36, s.maxChunk))
            return false;
        if (s.kind == Kind::Video) {
            videoFrames = std::max(videoFrames, s.chunks);
            firstSegmentFrames = std::max(firstSegmentFrames, first.chunks[j]);
        }
    }
    if (!openDml) {
        if (!patchValue(a, r, counts, a.avihPos + 16, quint32(videoFrames)))
            return false;
    } else if (a.totalFrames != firstSegmentFrames && a.totalFrames != firstSegmentFrames + 1) {
        // An OpenDML file's main header counts the first segment's frames, as an AVI 1.0 reader
        // sees them; the muxer counts the frame that opened the second segment too.
        counts.push_back(Patch{a.avihPos + 16, le32(quint32(firstSegmentFrames))});
    }
    if (a.dmlhPos >= 0 && (openDml || a.odmlIsList) && !patchValue(a, r, counts, a.dmlhPos, quint32(videoFrames)))
        return false;

    // Each stream's super index lists every segment's standard index.
    for (size_t j = 0; j < a.streams.size(); ++j) {
        const Stream &s = a.streams[j];
        if (!openDml) {
            // Left over from a segment switch the writer did not finish: nothing to point at.
            if (s.superIsIndx) {
                Patch junk{s.superPos, Bytes{'J', 'U', 'N', 'K'}};
                (a.rewriteIndex ? a.early : superIndex).push_back(std::move(junk));
            }
            continue;
        }
        if (s.superPos < 0 || (qint64(s.superSize) - 24) / kSuperIndexEntryBytes < qint64(k))
            return refuse(a, QStringLiteral("its OpenDML index has no room for all of its segments"));
        Bytes entries;
        addTag(entries, "indx");
        add32(entries, s.superSize);
        add16(entries, 4);    // longs per entry
        entries.push_back(0); // sub-type
        entries.push_back(0); // type: index of indexes
        add32(entries, quint32(k));
        addChunkId(entries, int(j), s);
        add32(entries, 0);
        add32(entries, 0);
        add32(entries, 0);
        for (size_t seg = 0; seg < k; ++seg) {
            const Segment &g = a.segments[seg];
            const SegmentCounts n = countSegment(a, g);
            qint64 pos = g.dataEnd;
            for (size_t i = 0; i < j; ++i)
                pos += standardIndexBytes(n.chunks[i]);
            add64(entries, quint64(pos));
            add32(entries, quint32(standardIndexBytes(n.chunks[j])));
            add32(entries, quint32(s.sampleSize ? n.bytes[j] / s.sampleSize : n.chunks[j]));
        }
        if (a.rewriteIndex && s.superIsIndx && s.superInUse > k - 1) {
            // Taken back first, so the full entries are written again afterwards.
            a.early.push_back(Patch{s.superPos + 12, le32(quint32(k - 1))});
            superIndex.push_back(Patch{s.superPos, std::move(entries)});
        } else if (!patchUnlessHeld(a, r, superIndex, s.superPos, std::move(entries))) {
            return false;
        }
    }
    if (openDml && a.odmlPos >= 0 && !a.odmlIsList)
        sizes.insert(sizes.begin(), Patch{a.odmlPos, Bytes{'L', 'I', 'S', 'T'}});

    // Counts first and sizes last: until the sizes are set, the file reads as unfinished.
    for (auto *list : {&counts, &superIndex, &earlierIndexes, &sizes})
        for (Patch &p : *list)
            a.patches.push_back(std::move(p));
    const bool whole = !a.rewriteIndex && a.newEnd == a.fileSize && a.patches.empty() && a.early.empty();
    a.outcome = whole ? Outcome::AlreadyWhole : Outcome::Repaired;
    return true;
}

bool analyse(Analysis &a, Reader &r)
{
    if (!readHeader(a, r) || !walk(a, r) || !settleTail(a, r) || !readIndexes(a, r))
        return false;
    bool whole = false;
    if (!agreesWithData(a, r, &whole))
        return false;
    if (whole) {
        a.outcome = Outcome::AlreadyWhole;
        return true;
    }
    return plan(a, r);
}

int syncFile(int fd)
{
    if (syncToDisk(fd) == 0 || errno == EINVAL) // EINVAL: nothing to sync on this file
        return 0;
    return errno;
}

// Writes the repair in an order where stopping at any point leaves a file no worse than before:
// header entries that point past the data are taken back, the new index goes where only the cut
// end was, and only then do the sizes and counts claim it. `wrote` tells whether anything changed.
int apply(const Analysis &a, int fd, bool *wrote)
{
    *wrote = false;
    int err = 0;
    for (const Patch &p : a.early) {
        *wrote = true;
        if ((err = writeAllAt(fd, p.pos, p.bytes.data(), qint64(p.bytes.size()))))
            return err;
    }
    if (!a.early.empty() && (err = syncFile(fd)))
        return err;
    if (a.rewriteIndex) {
        *wrote = true;
        if ((err = writeAllAt(fd, a.indexPos, a.index.data(), qint64(a.index.size())))) {
            // Give back the room taken past the old end; what was written before it is harmless.
            if (a.newEnd > a.fileSize)
                (void)::ftruncate(fd, off_t(a.fileSize));
            return err;
        }
    }
    if (a.rewriteIndex || a.newEnd != a.fileSize) {
        *wrote = true;
        if (::ftruncate(fd, off_t(a.newEnd)) != 0)
            return errno;
        if ((err = syncFile(fd)))
            return err;
    }
    for (const Patch &p : a.patches) {
        *wrote = true;
        if ((err = writeAllAt(fd, p.pos, p.bytes.data(), qint64(p.bytes.size()))))
            return err;
    }
    return syncFile(fd);
}

QString count(qint64 n, const char *one, const char *many)
{
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    return QStringLiteral("%1 %2").arg(english.toString(n), QLatin1String(n == 1 ? one : many));
}

QString seconds(double s)
{
    return QStringLiteral("%1 s").arg(QString::number(s, 'f', 1));
}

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
    const auto video = std::find_if(a.streams.begin(), a.streams.end(), [](const Stream &s) { return s.kind == Kind::Video; });
    const auto audio = std::find_if(a.streams.begin(), a.streams.end(), [](const Stream &s) { return s.kind == Kind::Audio; });
    if (video != a.streams.end()) {
        report.videoFrames = video->chunks;
        if (video->rate > 0)
            report.videoSeconds = double(video->chunks) * video->scale / video->rate;
        else
            report.videoSeconds = double(video->chunks) * a.usPerFrame / 1e6;
    }
    if (audio != a.streams.end()) {
        const quint32 unit = audio->blockAlign ? audio->blockAlign : audio->sampleSize;
        report.audioSampleFrames = unit ? audio->bytes / unit : 0;
        if (audio->sampleRate > 0)
            report.audioSeconds = double(report.audioSampleFrames) / audio->sampleRate;
        else if (audio->rate > 0 && audio->sampleSize > 0)
            report.audioSeconds = double(audio->bytes / audio->sampleSize) * audio->scale / audio->rate;
    }
    report.bytesDropped = std::max<qint64>(0, a.fileSize - a.dropFrom);
    report.openDml = a.segments.size() > 1;
}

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
    if (!S_ISREG(st.st_mode))
        return cannot(Outcome::NotRepairable, QStringLiteral("it is not a regular file"));

    Analysis a;
    a.fileSize = st.st_size;
    Reader reader(fd, a.fileSize);
    if (!analyse(a, reader))
        return cannot(a.outcome, a.reason);
    fillCounts(report, a);
    const bool sound = std::any_of(a.streams.begin(), a.streams.end(), [](const Stream &s) { return s.kind == Kind::Audio; });
    const QString kept = contents(report, sound);
    report.contents = kept;

    if (a.outcome == Outcome::AlreadyWhole) {
        report.outcome = Outcome::AlreadyWhole;
        report.message = QStringLiteral("%1 is already whole: %2, no repair needed.").arg(quoted, kept);
        return report;
    }
    const QString dropped = removal(a, report.bytesDropped, repair);
    if (!repair) {
        report.outcome = Outcome::Repaired;
        report.message = QStringLiteral("%1 can be repaired: %2 can be kept%3.")
                             .arg(quoted, kept, dropped.isEmpty() ? QString() : QStringLiteral("; ") + dropped);
        return report;
    }
    if (!cannotWrite.isEmpty())
        return cannot(Outcome::Failed, QStringLiteral("cannot write it: %1").arg(cannotWrite));

    bool wrote = false;
    if (const int err = apply(a, fd, &wrote)) {
        if (!wrote)
            return cannot(Outcome::Failed, QStringLiteral("cannot write it: %1").arg(systemError(err)));
        return failedWriting(name, systemError(err));
    }
    report.outcome = Outcome::Repaired;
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
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return cannotRepair(nameForMessages, Outcome::Failed, QStringLiteral("cannot read it: %1").arg(systemError(errno)));
    QString cannotWrite;
    if ((flags & O_ACCMODE) != O_RDWR)
        cannotWrite = QStringLiteral("it is not open for reading and writing");
    else if (flags & O_APPEND)
        // Every write would land at the end instead of where it belongs.
        cannotWrite = QStringLiteral("it is open for appending only");
    return run(fd, nameForMessages, true, cannotWrite);
}

} // namespace quorvix::engine
