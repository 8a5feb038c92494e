// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/repair/aviscan.h"

// What is damaged: where the data worth keeping ends, what the indexes in the file say, and
// whether the file is whole as it is.

namespace quorvix::engine::aviscan {

namespace {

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
} // namespace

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

} // namespace quorvix::engine::aviscan
