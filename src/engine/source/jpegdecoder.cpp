// SPDX-License-Identifier: LGPL-2.1-or-later
#include "jpegdecoder.h"

#include <turbojpeg.h>

namespace quorvix::engine {

namespace {

void setReason(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// A frame ends with EOI; some cameras pad the buffer with zero bytes after it.
bool endsWithEoi(const QByteArray &jpeg)
{
    // A frame that ends FF D9 00 00 leaves `end` just past the D9. The loop stops at two bytes, so
    // `end - 2` stays a valid index even when the data is zero throughout.
    qsizetype end = jpeg.size();
    while (end > 2 && jpeg.at(end - 1) == '\0')
        --end;
    // At least four bytes, so that the start marker and the end marker cannot share bytes.
    return end >= 4 && quint8(jpeg.at(end - 2)) == 0xFF && quint8(jpeg.at(end - 1)) == 0xD9;
}

} // namespace

JpegDecoder::JpegDecoder() = default;

JpegDecoder::~JpegDecoder()
{
    // Still null when no frame got past the marker checks in inspect(), which creates the handle.
    if (m_handle)
        tjDestroy(m_handle);
}

QSize JpegDecoder::inspect(const QByteArray &jpeg, QString *error)
{
    if (jpeg.size() < 4 || quint8(jpeg.at(0)) != 0xFF || quint8(jpeg.at(1)) != 0xD8) {
        setReason(error, QStringLiteral("not a JPEG frame (no start marker)"));
        return {};
    }
    if (!endsWithEoi(jpeg)) {
        setReason(error, QStringLiteral("cut-off JPEG frame (no end marker)"));
        return {};
    }
    // The decoder is created for the first frame that needs it and kept for later ones. After a
    // failed start the handle stays null, so the next frame tries again.
    if (!m_handle && !(m_handle = tjInitDecompress())) {
        setReason(error, QStringLiteral("cannot start the JPEG decoder"));
        return {};
    }
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(m_handle, reinterpret_cast<const unsigned char *>(jpeg.constData()),
                            static_cast<unsigned long>(jpeg.size()), &width, &height, &subsampling, &colourspace)
        != 0) {
        setReason(error, QStringLiteral("unreadable JPEG header: %1").arg(QString::fromLocal8Bit(tjGetErrorStr2(m_handle))));
        return {};
    }
    return {width, height};
}

QImage JpegDecoder::decode(const QByteArray &jpeg, QSize atLeast, QString *error, QSize *fullSize)
{
    // Besides the size, this makes sure that `m_handle` exists for the decompression below.
    const QSize full = inspect(jpeg, error);
    if (fullSize)
        *fullSize = full;
    // On failure `fullSize` has already received the invalid size.
    if (!full.isValid())
        return {};
    QSize size = full;
    if (atLeast.isValid() && !atLeast.isEmpty()) {
        // A 1920x1080 frame with `atLeast` 400x300 comes out at 720x405 (3/8), because 1/4 gives
        // 480x270, which is too low. The search starts from the full size and takes only smaller
        // areas, so the library's enlarging factors are never chosen, and a request larger than
        // the frame gets the full size.
        int count = 0;
        const tjscalingfactor *factors = tjGetScalingFactors(&count);
        for (int i = 0; i < count; ++i) {
            const QSize scaled(TJSCALED(full.width(), factors[i]), TJSCALED(full.height(), factors[i]));
            if (scaled.width() >= atLeast.width() && scaled.height() >= atLeast.height()
                && scaled.width() * scaled.height() < size.width() * size.height())
                size = scaled;
        }
    }
    QImage image(size, QImage::Format_RGB32);
    if (image.isNull()) {
        setReason(error, QStringLiteral("out of memory for a %1x%2 picture").arg(size.width()).arg(size.height()));
        return {};
    }
    // Format_RGB32 is 0xffRRGGBB in native order, which on little-endian machines is BGRX bytes.
    const int pixelFormat = QSysInfo::ByteOrder == QSysInfo::LittleEndian ? TJPF_BGRX : TJPF_XRGB;
    if (tjDecompress2(m_handle, reinterpret_cast<const unsigned char *>(jpeg.constData()),
                      static_cast<unsigned long>(jpeg.size()), image.bits(), size.width(), int(image.bytesPerLine()),
                      size.height(), pixelFormat, 0)
        != 0) {
        // The exception below is recognised by the wording of libjpeg's message, so a library that
        // words it differently would turn those frames into damaged ones.
        const QString reason = QString::fromLocal8Bit(tjGetErrorStr2(m_handle));
        // libjpeg reports damaged entropy data only as a warning, so warnings count as damage, except
        // stray bytes between the last block and the end marker: many webcams add them to every frame,
        // and the picture is whole.
        const bool harmless = tjGetErrorCode(m_handle) == TJERR_WARNING && reason.contains(QLatin1String("extraneous bytes before marker 0xd9"));
        if (!harmless) {
            setReason(error, QStringLiteral("damaged JPEG frame: %1").arg(reason));
            return {};
        }
    }
    return image;
}

QImage decodeJpeg(const QByteArray &jpeg, QSize atLeast, QString *error)
{
    // One decoder per calling thread needs no lock, and its handle is reused from call to call
    // until the thread ends.
    thread_local JpegDecoder decoder;
    return decoder.decode(jpeg, atLeast, error);
}

} // namespace quorvix::engine
