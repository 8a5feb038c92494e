// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

namespace quorvix::engine {

enum StillFormat : int {
    StillBmp = 0,  // 24-bit BMP, bottom-up, rows padded to 4 bytes
    StillJpeg = 1, // baseline JPEG (libjpeg-turbo)
};

// Writes `frame` to exactly `path` (no extension is added). `quality` 0..100 applies to JPEG;
// 0 means the lowest quality the encoder allows. Returns true only once the file is complete on
// disk. On failure nothing is left behind, an existing file at `path` is untouched and `error`
// names the file and the reason. Accepts any QImage; Format_RGB888 and Format_RGB32 are used
// without conversion.
bool writeStill(const QImage &frame, const QString &path, int format, int quality, QString *error);

// The encoded bytes alone, for callers that send a still elsewhere.
bool encodeBmp(const QImage &frame, QByteArray *out, QString *error);
bool encodeJpeg(const QImage &frame, int quality, QByteArray *out, QString *error);

} // namespace quorvix::engine
