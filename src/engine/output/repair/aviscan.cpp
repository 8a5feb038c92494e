// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/repair/aviscan.h"

// Reading an AVI file: its header, then its chunks one by one.

namespace quorvix::engine::aviscan {

// Returns false so that a step can set the outcome and leave in one statement, as in `return
// refuse(a, reason)`; readFailed() and notRead() work the same way.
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

// Reader::read() gives false for both cases, and a nonzero error() is what tells them apart.
bool notRead(Analysis &a, const Reader &r, const QString &reason)
{
    return r.error() ? readFailed(a, r) : refuse(a, reason);
}

QString damagedHeader()
{
    return QStringLiteral("its header is damaged");
}

namespace {

// By the compression of a BITMAPINFOHEADER: codecs without inter frames.
bool isIntraOnly(const char *compression)
{
    static const char *const kIntra[] = {"MJPG", "mjpg", "JPEG", "jpeg", "AVRn", "dmb1", "LJPG", "YUY2", "UYVY", "YVYU",
                                         "YV12", "I420", "IYUV", "NV12", "Y800"};
    const quint32 value = get32(compression);
    if (value == 0 || value == 3) // BI_RGB, BI_BITFIELDS
        return true;
    // Tags are compared byte for byte, so upper and lower case spellings need entries of their
    // own.
    return std::any_of(std::begin(kIntra), std::end(kIntra), [&](const char *tag) { return isTag(compression, tag); });
}

// `p` points just past the list's "strl" type and `base` is the file offset of that same byte, so
// base + off turns a place in the buffer into one in the file for later patches.
bool parseStreamList(Analysis &a, const char *p, qint64 len, qint64 base)
{
    Stream s;
    bool haveStrh = false;
    const int index = int(a.streams.size());
    qint64 off = 0;
    while (off + 8 <= len) {
        const char *c = p + off;
        const qint64 size = get32(c + 4);
        // A chunk that overruns the list ends the parsing without failing it: the stream is kept
        // if its strh came before. parseHeaderList() is stricter and refuses the file.
        if (size > len - off - 8)
            break;
        const char *payload = c + 8;
        // 48 bytes cover the last field read, at 44 to 47. The first strh wins, and strf is passed
        // over until it has been seen, because the stream's kind decides how strf is read.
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
            // The index must carry this stream's own number, "01" for the second stream, which
            // keeps ordinary padding from being taken for a reserved index. Unlike strhPos, this
            // is the position of the chunk's header, not of its payload.
            s.superPos = base + off;
            s.superSize = quint32(size);
            s.superIsIndx = isTag(c, "indx");
            s.superInUse = get32(payload + 4);
        }
        // Chunks are padded to an even length and the pad byte is not in the size: a size of 5
        // moves on by 8 + 5 + 1 = 14.
        off += 8 + size + (size & 1);
    }
    if (!haveStrh)
        return false;
    // A starting value for the suffix, chosen by kind.
    s.suffix[0] = s.kind == Kind::Audio ? 'w' : 'd';
    s.suffix[1] = s.kind == Kind::Audio ? 'b' : 'c';
    // Streams are stored in header order, so a stream's place in the vector is the number its
    // chunk tags carry.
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
            // The limit is tested before parsing, so no stream gets a number beyond the two digits
            // of a tag. The 12 skips the list's tag, size and type.
            if (int(a.streams.size()) >= kMaxStreams || !parseStreamList(a, payload + 4, size - 4, base + off + 12))
                return refuse(a, damagedHeader());
        } else if ((isTag(c, "LIST") || isTag(c, "JUNK")) && size >= 16 && isTag(payload, "odml")
                   && isTag(payload + 4, "dmlh") && get32(payload + 8) >= 4 && a.odmlPos < 0) {
            // The payload is "odml", "dmlh", a size and the frame count, 4 bytes each, hence the
            // 16 bytes asked for. dmlhPos therefore lies 8 + 12 past the start of the chunk.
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

// The stream a movie data chunk belongs to, or -1 when `h` is not one.
int dataChunkStream(const Analysis &a, const char *h)
{
    if (!isDigit(h[0]) || !isDigit(h[1]))
        return -1;
    // "01wb" gives 1, and passes if stream 1 exists and is audio. Letters that do not fit the
    // stream's kind give -1, so "01dc" is not taken as data there.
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

} // namespace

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
        // The movie list is recognised before its size is compared with the file, because a size
        // that was never filled in must not get the file refused.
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
            // The size includes the 4-byte list type already read, and the test above made sure it
            // is at least 4, so the subtraction cannot go negative.
            Bytes list(size_t(size - 4));
            if (!r.read(pos + 12, list.data(), size - 4))
                return notRead(a, r, damagedHeader());
            if (!parseHeaderList(a, list.data(), size - 4, pos + 12))
                return false;
            haveHeader = true;
        }
        pos += 8 + size + (size & 1);
    }
    // Reached when the allowed number of chunks has gone by without a movie list, which bounds the
    // work on a file made of tiny chunks.
    return refuse(a, damagedHeader());
}

bool isStandardIndexTag(const char *h)
{
    return h[0] == 'i' && h[1] == 'x' && isDigit(h[2]) && isDigit(h[3]);
}

namespace {

// Where the walk has got to.
struct WalkState
{
    Segment seg;         // the segment being walked
    qint64 pos = 0;      // the next chunk
    // Once idx1 has been taken, a new RIFF segment is all that may follow; openSegment() clears
    // this again.
    bool afterIdx1 = false;
    int cutStream = -1;  // the stream of a chunk cut off by the end of the file
};

// Whether to take the next chunk and go on, stop before it, or give up on the file.
enum class Step { Go, Stop, Fail };

Step stopAt(Analysis &a, Tail tail)
{
    a.tail = tail;
    return Step::Stop;
}

// Reads the next chunk's header into `h`; stops at zero fill and at a header cut off by the end.
Step readChunkHeader(Analysis &a, Reader &r, qint64 pos, char *h)
{
    // walk() calls this with pos below the file size, so at least one byte is left. Three leftover
    // zero bytes count as zero fill, three others as unusable data.
    const qint64 avail = std::min<qint64>(8, r.size() - pos);
    if (!r.read(pos, h, avail)) {
        readFailed(a, r);
        return Step::Fail;
    }
    if (avail < 8)
        return stopAt(a, allZero(h, avail) ? Tail::ZeroFill : Tail::Unusable);
    if (allZero(h, 8))
        return stopAt(a, Tail::ZeroFill);
    return Step::Go;
}

// Data chunks and the other chunks share one limit, so neither vector can grow without bound.
bool roomForChunk(Analysis &a)
{
    if (a.chunks.size() + a.others.size() >= kMaxChunks)
        return refuse(a, QStringLiteral("it has more chunks than can be indexed"));
    return true;
}

Step takeDataChunk(Analysis &a, const Reader &r, WalkState &w, const char *h, int stream)
{
    const qint64 size = get32(h + 4);
    const qint64 end = w.pos + 8 + size;
    // The pad byte is left out of the test, so a last chunk that lacks just its padding is whole:
    // at 1000 with size 5 it ends at 1013 and fits a file of 1013 bytes. When the chunk is cut,
    // w.pos stays at its start, which is where dropping begins.
    if (end > r.size()) {
        w.cutStream = stream;
        return stopAt(a, Tail::CutChunk);
    }
    if (!roomForChunk(a))
        return Step::Fail;
    a.chunks.push_back(Chunk{w.pos, quint32(size), quint8(stream), 0, {h[2], h[3]}});
    w.seg.dataEnd = end + (size & 1);
    w.pos = w.seg.dataEnd;
    return Step::Go;
}

// A standard index, the first segment's idx1, or JUNK between them, none of them after idx1.
bool isIndexOrJunk(const Analysis &a, const Reader &r, const WalkState &w, const char *h)
{
    // JUNK has to be whole, while an index may run past the end of the file; takeIndexOrJunk()
    // deals with that case. A segment is stored once it is closed, so an empty list means the walk
    // is still in the first one.
    const qint64 end = w.pos + 8 + get32(h + 4);
    const bool index = isStandardIndexTag(h) || (isTag(h, "idx1") && a.segments.empty());
    return !w.afterIdx1 && (index || (isTag(h, "JUNK") && end <= r.size()));
}

Step takeIndexOrJunk(Analysis &a, const Reader &r, WalkState &w, const char *h)
{
    const qint64 size = get32(h + 4);
    const qint64 end = w.pos + 8 + size;
    if (!roomForChunk(a))
        return Step::Fail;
    // Kept even when cut off: what is left of an index still says which frames are key frames.
    a.others.push_back(Other{w.pos, quint32(size), {h[0], h[1], h[2], h[3]}});
    // w.pos is not moved, so a cut-off index is dropped from its first byte although its entry
    // stays in `others`.
    if (end > r.size())
        return stopAt(a, Tail::CutIndex);
    w.afterIdx1 = isTag(h, "idx1");
    // seg.dataEnd is left alone here: it marks the end of the data, and indexes and JUNK after
    // that do not count as data.
    w.pos = end + (size & 1);
    return Step::Go;
}

void closeSegment(Analysis &a, WalkState &w)
{
    w.seg.end = w.pos;
    // endChunk is one past the last chunk, so a segment without data has firstChunk equal to
    // endChunk.
    w.seg.endChunk = a.chunks.size();
    a.segments.push_back(w.seg);
}

// A RIFF AVIX segment header, whose movi the walk goes on into; `h` has room for its 24 bytes.
Step openSegment(Analysis &a, Reader &r, WalkState &w, char *h)
{
    // The 24 bytes are "RIFF", size, "AVIX", "LIST", size and "movi". A shorter rest cannot hold a
    // segment header and ends the walk, while a read error fails it.
    if (r.size() - w.pos < 24 || !r.read(w.pos, h, 24)) {
        if (r.error()) {
            readFailed(a, r);
            return Step::Fail;
        }
        return stopAt(a, Tail::Unusable);
    }
    if (!isTag(h + 8, "AVIX") || !isTag(h + 12, "LIST") || !isTag(h + 20, "movi"))
        return stopAt(a, Tail::Unusable);
    // The old segment is closed before w.seg is replaced and before w.pos moves, so that it ends
    // exactly where the new RIFF header starts.
    closeSegment(a, w);
    w.seg = Segment{};
    w.seg.riffPos = w.pos;
    w.seg.moviPos = w.pos + 12;
    w.seg.firstChunk = a.chunks.size();
    w.seg.dataEnd = w.pos + 24;
    w.afterIdx1 = false;
    w.pos += 24;
    return Step::Go;
}

Step walkChunk(Analysis &a, Reader &r, WalkState &w)
{
    // Eight bytes are enough for most chunks; the rest is room for openSegment() to read a whole
    // segment header.
    char h[24];
    if (const Step step = readChunkHeader(a, r, w.pos, h); step != Step::Go)
        return step;
    // After idx1 a data tag is no longer taken as data, so stray chunks there end the walk instead
    // of joining a segment whose index is already written.
    const int stream = w.afterIdx1 ? -1 : dataChunkStream(a, h);
    if (stream >= 0)
        return takeDataChunk(a, r, w, h, stream);
    if (isIndexOrJunk(a, r, w, h))
        return takeIndexOrJunk(a, r, w, h);
    if (isTag(h, "RIFF"))
        return openSegment(a, r, w, h);
    return stopAt(a, Tail::Unusable);
}

} // namespace

bool walk(Analysis &a, Reader &r)
{
    WalkState w;
    w.seg.moviPos = a.firstMoviPos;
    // Chunks start after the list's tag, size and type, 12 bytes in. An empty movie list therefore
    // has its dataEnd there too.
    w.seg.dataEnd = a.firstMoviPos + 12;
    w.pos = w.seg.dataEnd;
    Step step = Step::Go;
    while (step == Step::Go && w.pos < r.size())
        step = walkChunk(a, r, w);
    if (step == Step::Fail)
        return false;
    // The last segment has no successor to close it. After a successful walk there is thus at
    // least one segment.
    closeSegment(a, w);
    // The walk can stand one byte past the end when the last pad byte is missing: in a file of
    // 1013 bytes, 1014 becomes 1013.
    a.dropFrom = std::min(w.pos, r.size());
    // cutStream is set for this tail alone; otherwise it is -1 and must not be used as an index.
    if (a.tail == Tail::CutChunk)
        a.cutKind = a.streams[size_t(w.cutStream)].kind;
    return true;
}

} // namespace quorvix::engine::aviscan
