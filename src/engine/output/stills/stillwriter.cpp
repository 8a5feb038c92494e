// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/stills/stillwriter.h"

#include "engine/output/files/atomicfile.h"
#include "engine/output/files/writetarget.h"
#include "engine/output/outputlog.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <turbojpeg.h>

namespace quorvix::engine {

namespace {

// The text is logged for debugging even when the caller passes no `error`. writeStill wraps an
// encoder's reason in a message of its own, so one failed encode is logged twice: first the bare
// reason, then the text with the path.
void setError(QString *error, const QString &text)
{
    qCDebug(lcOutput).noquote() << text;
    if (error)
        *error = text;
}

// Formats the encoders read directly; anything else is converted once.
QImage usableImage(const QImage &frame)
{
    // QImage is implicitly shared, so this return copies no pixels. ARGB32 may stay as it is
    // because both encoders ignore the alpha byte: a pixel comes out in its stored colour, not
    // blended with anything.
    if (frame.format() == QImage::Format_RGB888 || frame.format() == QImage::Format_RGB32
        || frame.format() == QImage::Format_ARGB32)
        return frame;
    return frame.convertToFormat(QImage::Format_RGB888);
}

void putLe16(uchar *p, quint16 v)
{
    p[0] = uchar(v);
    p[1] = uchar(v >> 8);
}

// Low half first, one byte at a time, so the result does not depend on the host's byte order: 2835
// is 0x0B13 and is stored as 13 0B 00 00.
void putLe32(uchar *p, quint32 v)
{
    putLe16(p, quint16(v));
    putLe16(p + 2, quint16(v >> 16));
}

// Writes width * 3 bytes in BMP's blue, green, red order and leaves the row padding to encodeBmp.
// The image must come from usableImage, because anything other than RGB888 is read here as 32-bit
// QRgb words.
void bmpRow(const QImage &image, int y, uchar *dst)
{
    const int width = image.width();
    const uchar *src = image.constScanLine(y);
    if (image.format() == QImage::Format_RGB888) {
        for (int x = 0; x < width; ++x, src += 3, dst += 3) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        }
    } else {
        const auto *px = reinterpret_cast<const QRgb *>(src);
        for (int x = 0; x < width; ++x, dst += 3) {
            dst[0] = uchar(qBlue(px[x]));
            dst[1] = uchar(qGreen(px[x]));
            dst[2] = uchar(qRed(px[x]));
        }
    }
}

// A TurboJPEG compressor with an output buffer big enough for any JPEG of the frame size, kept per
// thread: stills in a row then write into memory that is already mapped instead of faulting in
// fresh pages each time, which costs more than the copy out.
class JpegCompressor
{
public:
    static JpegCompressor &forThisThread()
    {
        // Built on a thread's first JPEG and destroyed when that thread ends. Each thread has its
        // own handle and buffer, so neither needs a lock.
        thread_local JpegCompressor compressor;
        return compressor;
    }

    ~JpegCompressor()
    {
        if (m_handle)
            tjDestroy(m_handle);
        std::free(m_buffer);
    }
    JpegCompressor(const JpegCompressor &) = delete;
    JpegCompressor &operator=(const JpegCompressor &) = delete;

    // 4:2:0 with the accurate integer DCT; `quality` 1..100. False with the reason in `error`.
    bool compress(const QImage &image, int pixelFormat, int quality, QByteArray *out, QString *error)
    {
        // Created on first use. A failed attempt leaves the handle null, so the next still tries
        // again. `error` must not be null in this method, unlike in the public functions.
        if (!m_handle && !(m_handle = tjInitCompress())) {
            *error = QString::fromLocal8Bit(tjGetErrorStr2(nullptr));
            return false;
        }
        const unsigned long capacity = tjBufSize(image.width(), image.height(), TJSAMP_420);
        // tjBufSize reports failure as -1 in an unsigned long. That is tested first, or reserve
        // would be asked for a buffer of that size.
        if (capacity == static_cast<unsigned long>(-1) || !reserve(capacity)) {
            *error = QStringLiteral("a %1x%2 frame is too large").arg(image.width()).arg(image.height());
            return false;
        }
        unsigned char *data = m_buffer;
        // Holds the room available going in and the real length of the JPEG coming out.
        unsigned long size = capacity;
        // TJFLAG_NOREALLOC keeps the library writing into our buffer instead of replacing it,
        // which is why the full worst-case size has to be reserved beforehand.
        const int ret = tjCompress2(m_handle, image.constBits(), image.width(), int(image.bytesPerLine()),
                                    image.height(), pixelFormat, &data, &size, TJSAMP_420, quality,
                                    TJFLAG_NOREALLOC | TJFLAG_ACCURATEDCT);
        // The copy is needed because the next call reuses the buffer, and it must come before the
        // release below.
        if (ret == 0)
            *out = QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
        else
            *error = QString::fromLocal8Bit(tjGetErrorStr2(m_handle));
        if (m_capacity > kKeptBytes) {
            // Frames beyond 4K are rare enough not to hold their memory.
            std::free(std::exchange(m_buffer, nullptr));
            m_capacity = 0;
        }
        return ret == 0;
    }

private:
    // This is 33,554,432 bytes. A 3840x2160 frame in 4:2:0 is given about 24.9 million bytes
    // (three per pixel) and keeps its buffer; a 7680x4320 frame needs about 99.5 million and gives
    // it back after the call.
    static constexpr unsigned long kKeptBytes = 32ul << 20;

    JpegCompressor() = default;

    // Only grows, and does not preserve the old contents. Freeing first avoids holding two large
    // buffers at once. If malloc fails, pointer and capacity are both zero, so a later call
    // allocates again and the destructor frees a null pointer, which does nothing.
    bool reserve(unsigned long bytes)
    {
        if (bytes <= m_capacity)
            return true;
        std::free(m_buffer);
        m_buffer = static_cast<unsigned char *>(std::malloc(bytes));
        m_capacity = m_buffer ? bytes : 0;
        return m_buffer != nullptr;
    }

    tjhandle m_handle = nullptr;
    unsigned char *m_buffer = nullptr;
    unsigned long m_capacity = 0;
};

} // namespace

bool encodeBmp(const QImage &frame, QByteArray *out, QString *error)
{
    if (frame.isNull()) {
        setError(error, QStringLiteral("Cannot encode BMP: the frame is empty"));
        return false;
    }
    const QImage image = usableImage(frame);
    const int width = image.width();
    const int height = image.height();
    // Rounded up to a multiple of 4: width 5 gives (15 + 3) & ~3 = 16, so one padding byte; width
    // 4 stays at 12.
    const qsizetype rowBytes = (qsizetype(width) * 3 + 3) & ~qsizetype(3);
    const qsizetype imageBytes = rowBytes * height;
    const qsizetype headerBytes = 14 + 40;
    // The header stores the file size in 32 bits. This is checked before `out` is resized, so a
    // refused frame leaves it unchanged.
    if (headerBytes + imageBytes > qsizetype(0xffffffffu)) {
        setError(error, QStringLiteral("Cannot encode BMP: a %1x%2 frame is too large").arg(width).arg(height));
        return false;
    }
    out->resize(headerBytes + imageBytes);
    auto *p = reinterpret_cast<uchar *>(out->data());
    // Header fields that are not set below, such as the compression type and the palette size,
    // have to read 0.
    std::memset(p, 0, size_t(headerBytes));
    p[0] = 'B';
    p[1] = 'M';
    putLe32(p + 2, quint32(headerBytes + imageBytes));
    putLe32(p + 10, quint32(headerBytes));
    putLe32(p + 14, 40);
    putLe32(p + 18, quint32(width));
    putLe32(p + 22, quint32(height)); // positive: rows stored bottom-up
    putLe16(p + 26, 1);
    putLe16(p + 28, 24);
    putLe32(p + 34, quint32(imageBytes));
    putLe32(p + 38, 2835); // 72 dpi
    putLe32(p + 42, 2835);
    uchar *rows = p + headerBytes;
    for (int y = 0; y < height; ++y) {
        // Image row 0 lands last in the file: with 1080 rows it starts at 1079 * rowBytes.
        uchar *dst = rows + qsizetype(height - 1 - y) * rowBytes;
        bmpRow(image, y, dst);
        // resize does not initialise the bytes it adds, so without this the padding would hold
        // leftover memory.
        std::memset(dst + qsizetype(width) * 3, 0, size_t(rowBytes - qsizetype(width) * 3));
    }
    return true;
}

bool encodeJpeg(const QImage &frame, int quality, QByteArray *out, QString *error)
{
    if (frame.isNull()) {
        setError(error, QStringLiteral("Cannot encode JPEG: the frame is empty"));
        return false;
    }
    const QImage image = usableImage(frame);
    // libjpeg-turbo reads Qt's 0xffRRGGBB words (B, G, R, X in memory on little-endian) directly.
    const int pixelFormat = image.format() == QImage::Format_RGB888 ? TJPF_RGB
                            : Q_BYTE_ORDER == Q_LITTLE_ENDIAN      ? TJPF_BGRX
                                                                   : TJPF_XRGB;
    // Collected in a local, so `out` changes only on success.
    QByteArray bytes;
    QString reason;
    // TurboJPEG accepts 1..100, so 0 becomes 1 and 150 becomes 100.
    if (!JpegCompressor::forThisThread().compress(image, pixelFormat, std::clamp(quality, 1, 100), &bytes, &reason)) {
        setError(error, QStringLiteral("Cannot encode JPEG: %1").arg(reason));
        return false;
    }
    *out = std::move(bytes);
    return true;
}

bool writeStill(const QImage &frame, const QString &path, int format, int quality, QString *error)
{
    // The name comes first: whatever else is wrong, it is what must be fixed before any still.
    if (const QString why = unwritableNameReason(path); !why.isEmpty()) {
        setError(error, path.isEmpty() ? QStringLiteral("Cannot write the still: %1").arg(why)
                                       : QStringLiteral("Cannot write \"%1\": %2").arg(path, why));
        return false;
    }
    if (format != StillBmp && format != StillJpeg) {
        setError(error, QStringLiteral("Cannot write \"%1\": unknown still format %2").arg(path).arg(format));
        return false;
    }
    if (frame.isNull()) {
        setError(error, QStringLiteral("Cannot write \"%1\": the frame is empty").arg(path));
        return false;
    }
    // Fail on the name before spending time on encoding.
    AtomicFileWriter file;
    // open is given `error` to report into, so no text is added here.
    if (!file.open(path, error))
        return false;
    QByteArray bytes;
    QString reason;
    const bool encoded = format == StillBmp ? encodeBmp(frame, &bytes, &reason)
                                            : encodeJpeg(frame, quality, &bytes, &reason);
    if (!encoded) {
        file.discard();
        setError(error, QStringLiteral("Cannot write \"%1\": %2").arg(path, reason));
        return false;
    }
    // commit runs only if write returned true.
    return file.write(bytes.constData(), bytes.size(), error) && file.commit(error);
}

} // namespace quorvix::engine
