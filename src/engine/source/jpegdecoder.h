// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

namespace quorvix::engine {

// Camera JPEG frames to RGB32 pictures with libjpeg-turbo, at full size or scaled down inside the
// decoder (1/2, 1/4, 1/8...), which skips most of the work for a small preview. Damaged data
// (a cut-off frame, a broken entropy stream) is an error rather than a half-grey picture, so a
// damaged camera frame is never shown, saved or passed into a movie. One thread at a time.
class JpegDecoder
{
public:
    JpegDecoder();
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder &) = delete;
    JpegDecoder &operator=(const JpegDecoder &) = delete;

    // The picture's size from the header, or an invalid size for data that is not a whole JPEG
    // (no start or end marker, unreadable header). Cheap: nothing is decoded.
    QSize inspect(const QByteArray &jpeg, QString *error = nullptr);
    // Decodes at the smallest of the decoder's scales that is still at least `atLeast` in both
    // directions (full size for an invalid `atLeast`). Null, with the reason, for damaged data.
    // `fullSize`, when given, receives the picture's size before scaling.
    QImage decode(const QByteArray &jpeg, QSize atLeast = {}, QString *error = nullptr, QSize *fullSize = nullptr);

private:
    void *m_handle = nullptr;
};

// Decodes on the calling thread with a decoder of that thread's own.
QImage decodeJpeg(const QByteArray &jpeg, QSize atLeast = {}, QString *error = nullptr);

} // namespace quorvix::engine
