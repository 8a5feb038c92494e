// SPDX-License-Identifier: LGPL-2.1-or-later
#include "jpegcheck.h"

#include <algorithm>
#include <cstring>

// The walk follows the marker structure of ITU T.81 (annex B): segments with a length, and after
// each scan header entropy-coded data in which 0xFF is followed by 0x00 (a stuffed byte), by more
// 0xFF (fill) or by a marker; only restart markers may appear inside it.

namespace quorvix::engine {

namespace {

bool refuse(QString *why, const QString &text)
{
    if (why)
        *why = text;
    return false;
}

// SOF0-SOF15, without DHT (C4), JPG (C8) and DAC (CC), which share the range.
bool isFrameHeader(quint8 marker)
{
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

struct FrameHeader
{
    int width = 0, height = 0;
    int components = 0;
    quint8 ids[4] = {};
    int h[4] = {}, v[4] = {};
    int hMax = 1, vMax = 1;
};

QString cutShort()
{
    return QStringLiteral("JPEG frame cut short (no end marker)");
}

bool readFrameHeader(const quint8 *segment, int length, FrameHeader *frame, QString *why)
{
    if (length < 6)
        return refuse(why, QStringLiteral("JPEG frame header too short"));
    frame->height = segment[1] << 8 | segment[2];
    frame->width = segment[3] << 8 | segment[4];
    frame->components = segment[5];
    // A height of 0 would come later in a DNL segment, which cameras do not send.
    if (frame->width == 0 || frame->height == 0)
        return refuse(why, QStringLiteral("JPEG frame header without a picture size"));
    if (frame->components < 1 || frame->components > 4 || length < 6 + 3 * frame->components)
        return refuse(why, QStringLiteral("JPEG frame header with %1 colour components").arg(frame->components));
    for (int i = 0; i < frame->components; ++i) {
        const quint8 *c = segment + 6 + 3 * i;
        frame->ids[i] = c[0];
        frame->h[i] = c[1] >> 4;
        frame->v[i] = c[1] & 15;
        if (frame->h[i] < 1 || frame->h[i] > 4 || frame->v[i] < 1 || frame->v[i] > 4)
            return refuse(why, QStringLiteral("JPEG frame header with a bad sampling factor"));
        frame->hMax = std::max(frame->hMax, frame->h[i]);
        frame->vMax = std::max(frame->vMax, frame->v[i]);
    }
    return true;
}

// The minimum coded units of a scan: interleaved, each covers hMax x vMax blocks of 8x8; a scan
// of one component has one unit per block of that component.
qint64 unitsOf(const FrameHeader &frame, const quint8 *scanHeader)
{
    const int inScan = scanHeader[0];
    auto ceilDiv = [](qint64 a, qint64 b) { return (a + b - 1) / b; };
    if (inScan > 1)
        return ceilDiv(frame.width, 8 * frame.hMax) * ceilDiv(frame.height, 8 * frame.vMax);
    for (int i = 0; i < frame.components; ++i)
        if (frame.ids[i] == scanHeader[1])
            return ceilDiv(ceilDiv(qint64(frame.width) * frame.h[i], frame.hMax), 8)
                   * ceilDiv(ceilDiv(qint64(frame.height) * frame.v[i], frame.vMax), 8);
    return -1;
}

// Walks entropy-coded data from `pos` to the marker that ends it, counting restart markers and
// telling whether the last of them came right before that marker (some encoders put one after the
// last interval too); false when the frame ends first or a restart marker is out of order.
bool walkScan(const quint8 *p, qsizetype n, qsizetype *pos, qint64 *restarts, bool *endsWithRestart, QString *why)
{
    qsizetype at = *pos;
    qint64 seen = 0;
    qsizetype afterRestart = -1;
    for (;;) {
        const void *ff = at < n ? std::memchr(p + at, 0xFF, size_t(n - at)) : nullptr;
        if (!ff)
            return refuse(why, cutShort());
        at = static_cast<const quint8 *>(ff) - p;
        if (at + 1 >= n)
            return refuse(why, cutShort());
        const quint8 next = p[at + 1];
        if (next == 0x00) {
            at += 2;
        } else if (next == 0xFF) {
            afterRestart += afterRestart == at; // fill bytes are no data
            at += 1;
        } else if (next >= 0xD0 && next <= 0xD7) {
            if (next != 0xD0 + (seen & 7))
                return refuse(why, QStringLiteral("JPEG restart marker %1 where %2 was due (data lost)")
                                       .arg(next - 0xD0).arg(seen & 7));
            ++seen;
            at += 2;
            afterRestart = at;
        } else {
            *pos = at;
            *restarts = seen;
            *endsWithRestart = at == afterRestart;
            return true;
        }
    }
}

} // namespace

bool checkCameraJpeg(QByteArrayView jpeg, QSize streamSize, QString *why, QSize *sizeOut)
{
    const auto *p = reinterpret_cast<const quint8 *>(jpeg.data());
    const qsizetype n = jpeg.size();
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8)
        return refuse(why, QStringLiteral("not a JPEG frame (no start marker)"));
    FrameHeader frame;
    bool haveFrame = false;
    int restartInterval = 0, scans = 0;
    qsizetype pos = 2;
    for (;;) {
        if (pos >= n)
            return refuse(why, cutShort());
        if (p[pos] != 0xFF)
            return refuse(why, QStringLiteral("bytes that are not JPEG at offset %1").arg(pos));
        while (pos < n && p[pos] == 0xFF)
            ++pos;
        if (pos >= n)
            return refuse(why, cutShort());
        const quint8 marker = p[pos++];
        if (marker == 0xD9) {
            if (!scans)
                return refuse(why, QStringLiteral("JPEG frame without picture data"));
            // Some cameras fill the rest of the buffer with zero bytes; anything else is out of place.
            for (qsizetype i = pos; i < n; ++i)
                if (p[i])
                    return refuse(why, QStringLiteral("%1 bytes after the JPEG end marker").arg(n - pos));
            break;
        }
        if (marker == 0xD8 || marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7))
            return refuse(why, QStringLiteral("JPEG marker %1 out of place at offset %2")
                                   .arg(QString::number(0xFF00 | marker, 16).toUpper()).arg(pos - 2));
        if (marker == 0x01) // TEM: no segment
            continue;
        if (pos + 2 > n)
            return refuse(why, cutShort());
        const int length = p[pos] << 8 | p[pos + 1];
        if (length < 2 || pos + length > n)
            return refuse(why, QStringLiteral("JPEG segment %1 runs past the end of the frame")
                                   .arg(QString::number(0xFF00 | marker, 16).toUpper()));
        const quint8 *segment = p + pos + 2;
        const int segmentLength = length - 2;
        pos += length;
        if (isFrameHeader(marker)) {
            if (haveFrame)
                return refuse(why, QStringLiteral("a second JPEG frame header"));
            if (!readFrameHeader(segment, segmentLength, &frame, why))
                return false;
            haveFrame = true;
        } else if (marker == 0xDD) {
            if (segmentLength < 2)
                return refuse(why, QStringLiteral("JPEG restart interval segment too short"));
            restartInterval = segment[0] << 8 | segment[1];
        } else if (marker == 0xDA) {
            if (!haveFrame)
                return refuse(why, QStringLiteral("JPEG picture data before the frame header"));
            const int inScan = segmentLength >= 1 ? segment[0] : 0;
            if (inScan < 1 || inScan > 4 || segmentLength < 1 + 2 * inScan + 3)
                return refuse(why, QStringLiteral("unreadable JPEG scan header"));
            ++scans;
            qint64 restarts = 0;
            bool endsWithRestart = false;
            if (!walkScan(p, n, &pos, &restarts, &endsWithRestart, why))
                return false;
            // A frame that lost data between restart markers has fewer of them than its blocks need.
            const qint64 units = restartInterval > 0 ? unitsOf(frame, segment) : -1;
            if (units > 0) {
                const qint64 due = (units + restartInterval - 1) / restartInterval - 1;
                if (restarts != due && !(endsWithRestart && restarts == due + 1))
                    return refuse(why, QStringLiteral("%1 JPEG restart markers where the picture has %2 (data lost)")
                                           .arg(restarts).arg(due));
            }
        }
    }
    const QSize size(frame.width, frame.height);
    if (sizeOut)
        *sizeOut = size;
    if (streamSize.isValid() && size != streamSize)
        return refuse(why, QStringLiteral("a %1x%2 JPEG frame in a %3x%4 stream")
                               .arg(size.width()).arg(size.height()).arg(streamSize.width()).arg(streamSize.height()));
    return true;
}

} // namespace quorvix::engine
