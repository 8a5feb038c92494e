// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// What the parts of the AVI repair share: the reader of the file, what it finds in it, and the
// steps from reading to the plan of writes. Callers use avirepair.h.

#include "engine/output/repair/avirepair.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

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

namespace quorvix::engine::aviscan {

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

inline quint16 get16(const char *p)
{
    return quint16(uchar(p[0]) | uchar(p[1]) << 8);
}

inline quint32 get32(const char *p)
{
    return quint32(uchar(p[0])) | quint32(uchar(p[1])) << 8 | quint32(uchar(p[2])) << 16 | quint32(uchar(p[3])) << 24;
}

inline bool isTag(const char *p, const char *tag)
{
    return std::memcmp(p, tag, 4) == 0;
}

inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

inline bool allZero(const char *p, qint64 n)
{
    return std::all_of(p, p + n, [](char c) { return c == 0; });
}

inline void add16(Bytes &b, quint16 v)
{
    b.push_back(char(v));
    b.push_back(char(v >> 8));
}

inline void add32(Bytes &b, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(char(v >> (8 * i)));
}

inline void add64(Bytes &b, quint64 v)
{
    add32(b, quint32(v));
    add32(b, quint32(v >> 32));
}

inline void addTag(Bytes &b, const char *tag)
{
    b.insert(b.end(), tag, tag + 4);
}

inline Bytes le32(quint32 v)
{
    Bytes b;
    add32(b, v);
    return b;
}

inline QString systemError(int err)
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

// Each step below returns false when the file cannot be repaired or read, with the outcome and
// reason set in the Analysis.

// Failures, in aviscan.cpp.
bool refuse(Analysis &a, const QString &reason);
bool readFailed(Analysis &a, const Reader &r);
// A read that ran past the end means the file is not what it claims; one that failed is an error.
bool notRead(Analysis &a, const Reader &r, const QString &reason);
QString damagedHeader();

// Reading the file, in aviscan.cpp.
bool isStandardIndexTag(const char *h);
// The RIFF AVI header, its header list and the chunks up to the first LIST movi.
bool readHeader(Analysis &a, Reader &r);
// Walks every segment's movie data chunk by chunk up to the first thing that is not a whole
// chunk. Sizes in the RIFF and LIST headers are not used: a dead writer never set them.
bool walk(Analysis &a, Reader &r);

// What is damaged, in avianalysis.cpp: reads the file and works out its repair (plan() included).
bool analyse(Analysis &a, Reader &r);

// The repair plan, in aviplan.cpp.
struct SegmentCounts
{
    std::vector<qint64> chunks;
    std::vector<qint64> bytes;
};
SegmentCounts countSegment(const Analysis &a, const Segment &seg);
// Works out every write the file needs; none when it is whole.
bool plan(Analysis &a, Reader &r);

// Writing the plan, in aviwrite.cpp. Returns 0 or the errno of the write that failed; `wrote`
// tells whether anything changed.
int apply(const Analysis &a, int fd, bool *wrote);

} // namespace quorvix::engine::aviscan
