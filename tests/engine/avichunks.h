// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The video chunks of an AVI file as stored, read with no decoder in between: what a test
// compares byte for byte with the frames it handed over.
#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QtEndian>

namespace outputtest {

namespace avi_detail {

inline void collectVideo(const QByteArray &data, qsizetype begin, qsizetype end, bool inMovi, QList<QByteArray> *chunks)
{
    qsizetype pos = begin;
    while (pos + 8 <= end) {
        const QByteArray id = data.mid(pos, 4);
        const qsizetype size = qFromLittleEndian<quint32>(data.constData() + pos + 4);
        const qsizetype body = pos + 8;
        if (size < 0 || body + size > end)
            return;
        if ((id == "RIFF" || id == "LIST") && size >= 4)
            collectVideo(data, body + 4, body + size, data.mid(body, 4) == "movi", chunks);
        else if (inMovi && id == "00dc")
            chunks->append(data.mid(body, size));
        pos = body + size + (size & 1);
    }
}

} // namespace avi_detail

// The payloads of the first video stream's chunks in file order; an empty one marks a slot
// without a picture.
inline QList<QByteArray> videoChunks(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = f.readAll();
    QList<QByteArray> chunks;
    avi_detail::collectVideo(data, 0, data.size(), false, &chunks);
    return chunks;
}

} // namespace outputtest
