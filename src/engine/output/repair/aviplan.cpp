// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/repair/aviscan.h"

// The repair plan: the index each segment needs, and every size and count that must be set.

namespace quorvix::engine::aviscan {

SegmentCounts countSegment(const Analysis &a, const Segment &seg)
{
    SegmentCounts n{std::vector<qint64>(a.streams.size()), std::vector<qint64>(a.streams.size())};
    for (size_t i = seg.firstChunk; i < seg.endChunk; ++i) {
        ++n.chunks[a.chunks[i].stream];
        n.bytes[a.chunks[i].stream] += a.chunks[i].size;
    }
    return n;
}

namespace {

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

// The last segment's index goes past its data, where the file is cut after it.
bool planLastIndex(Analysis &a, Reader &r, const Segment &seg, Bytes index)
{
    a.indexPos = seg.dataEnd;
    a.newEnd = seg.dataEnd + qint64(index.size());
    const int held = holds(r, seg.dataEnd, index);
    if (held < 0)
        return readFailed(a, r);
    a.rewriteIndex = held == 0;
    a.index = std::move(index);
    return true;
}

// A closed segment keeps its index where it is: only its contents can be mended.
bool mendClosedIndex(Analysis &a, Reader &r, const Segment &seg, Bytes index, std::vector<Patch> &earlierIndexes)
{
    const qint64 indexBytes = qint64(index.size());
    if (seg.end != seg.dataEnd + indexBytes)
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
    return patchUnlessHeld(a, r, earlierIndexes, seg.dataEnd, std::move(index));
}

// The writes that end each segment in its index and make its RIFF and movi sizes claim it.
bool planSegments(Analysis &a, Reader &r, std::vector<Patch> &earlierIndexes, std::vector<Patch> &sizes)
{
    const size_t k = a.segments.size();
    for (size_t s = 0; s < k; ++s) {
        const Segment &seg = a.segments[s];
        Bytes index = segmentIndex(a, s, k > 1);
        const qint64 segEnd = seg.dataEnd + qint64(index.size());
        // What RIFF and LIST sizes and 32-bit index offsets can describe.
        if (segEnd - seg.riffPos - 8 > kMaxChunkSize - 1)
            return refuse(a, QStringLiteral("one of its segments is too large for an AVI index"));
        qint64 moviEnd = segEnd;
        if (s == 0)
            moviEnd -= 8 + 16 * qint64(seg.endChunk - seg.firstChunk);
        const bool planned = s + 1 == k ? planLastIndex(a, r, seg, std::move(index))
                                        : mendClosedIndex(a, r, seg, std::move(index), earlierIndexes);
        if (!planned || !patchValue(a, r, sizes, seg.moviPos + 4, quint32(moviEnd - seg.moviPos - 8))
            || !patchValue(a, r, sizes, seg.riffPos + 4, quint32(segEnd - seg.riffPos - 8)))
            return false;
    }
    return true;
}

// Header counts, as the muxer writes them when it closes a file.
bool planCounts(Analysis &a, Reader &r, std::vector<Patch> &counts)
{
    const bool openDml = a.segments.size() > 1;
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
    if (a.dmlhPos >= 0 && (openDml || a.odmlIsList))
        return patchValue(a, r, counts, a.dmlhPos, quint32(videoFrames));
    return true;
}

// Stream `j`'s super index, listing every segment's standard index.
Bytes superIndexEntries(const Analysis &a, size_t j)
{
    const Stream &s = a.streams[j];
    const size_t k = a.segments.size();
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
    return entries;
}

// Each stream's super index lists every segment's standard index; a file of one segment has none.
bool planSuperIndexes(Analysis &a, Reader &r, std::vector<Patch> &superIndex)
{
    const size_t k = a.segments.size();
    for (size_t j = 0; j < a.streams.size(); ++j) {
        const Stream &s = a.streams[j];
        if (k == 1) {
            // Left over from a segment switch the writer did not finish: nothing to point at.
            if (s.superIsIndx) {
                Patch junk{s.superPos, Bytes{'J', 'U', 'N', 'K'}};
                (a.rewriteIndex ? a.early : superIndex).push_back(std::move(junk));
            }
            continue;
        }
        if (s.superPos < 0 || (qint64(s.superSize) - 24) / kSuperIndexEntryBytes < qint64(k))
            return refuse(a, QStringLiteral("its OpenDML index has no room for all of its segments"));
        Bytes entries = superIndexEntries(a, j);
        if (a.rewriteIndex && s.superIsIndx && s.superInUse > k - 1) {
            // Taken back first, so the full entries are written again afterwards.
            a.early.push_back(Patch{s.superPos + 12, le32(quint32(k - 1))});
            superIndex.push_back(Patch{s.superPos, std::move(entries)});
        } else if (!patchUnlessHeld(a, r, superIndex, s.superPos, std::move(entries))) {
            return false;
        }
    }
    return true;
}

} // namespace

bool plan(Analysis &a, Reader &r)
{
    std::vector<Patch> counts, superIndex, earlierIndexes, sizes;
    if (!planSegments(a, r, earlierIndexes, sizes) || !planCounts(a, r, counts) || !planSuperIndexes(a, r, superIndex))
        return false;
    if (a.segments.size() > 1 && a.odmlPos >= 0 && !a.odmlIsList)
        sizes.insert(sizes.begin(), Patch{a.odmlPos, Bytes{'L', 'I', 'S', 'T'}});

    // Counts first and sizes last: until the sizes are set, the file reads as unfinished.
    for (auto *list : {&counts, &superIndex, &earlierIndexes, &sizes})
        for (Patch &p : *list)
            a.patches.push_back(std::move(p));
    const bool whole = !a.rewriteIndex && a.newEnd == a.fileSize && a.patches.empty() && a.early.empty();
    a.outcome = whole ? Outcome::AlreadyWhole : Outcome::Repaired;
    return true;
}

} // namespace quorvix::engine::aviscan
