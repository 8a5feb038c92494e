/*
 * Encodes a QImage as a 24-bit BMP or a JPEG and writes it to a named file. A still first passes
 * the format and frame checks, then the target is opened, and only then is the frame encoded in
 * memory and handed to the atomic writer in one piece. Both encoders bring the frame to a layout
 * they can read directly, RGB888 or 32-bit words. BMP bytes are laid out by hand; JPEG goes
 * through libjpeg, whose fatal errors become a false return and a message by way of a long jump.
 */
#include "engine/output/stillwriter.h"

#include "engine/output/atomicfile.h"
#include "engine/output/outputlog.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace quorvix::engine {

namespace {

// Failures are logged as warnings even if the caller passes no `error`.
void setError(QString *error, const QString &text)
{
    qCWarning(lcOutput).noquote() << text;
    if (error)
        *error = text;
}

// Formats the encoders read directly; anything else is converted once.
QImage usableImage(const QImage &frame)
{
    // Keep this list in step with bmpRow and encodeJpeg, which take anything other than RGB888 for
    // 32-bit pixels. A format of another width added here would make them misread the rows.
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

void putLe32(uchar *p, quint32 v)
{
    putLe16(p, quint16(v));
    putLe16(p + 2, quint16(v >> 16));
}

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
        // QRgb is a native 32-bit word, so qRed and its siblings pick the right byte whatever the
        // byte order. Alpha is dropped.
        const auto *px = reinterpret_cast<const QRgb *>(src);
        for (int x = 0; x < width; ++x, dst += 3) {
            dst[0] = uchar(qBlue(px[x]));
            dst[1] = uchar(qGreen(px[x]));
            dst[2] = uchar(qRed(px[x]));
        }
    }
}

// `base` must stay the first member: libjpeg only knows the jpeg_error_mgr, and jpegErrorExit
// casts that pointer back to reach `jump` and `message`.
struct JpegErrorManager
{
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that this handler does not return, and its default one ends the process. The
// text is formatted before the jump, and control then reappears at the setjmp in compressJpeg.
void jpegErrorExit(j_common_ptr cinfo)
{
    auto *mgr = reinterpret_cast<JpegErrorManager *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, mgr->message);
    std::longjmp(mgr->jump, 1);
}

// Drops warnings and trace messages; fatal errors go through error_exit instead.
void jpegSilence(j_common_ptr, int) {}

// Plain C-style on purpose: longjmp must not cross C++ objects with destructors.
bool compressJpeg(const uchar *bits, int width, int height, qsizetype stride, J_COLOR_SPACE space,
                  int components, int quality, unsigned char **out, unsigned long *outSize,
                  char *message)
{
    jpeg_compress_struct cinfo;
    JpegErrorManager err;
    // Zeroed so that jpeg_destroy_compress finds no memory manager to release if creation itself
    // fails.
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&err.base);
    err.base.error_exit = jpegErrorExit;
    err.base.emit_message = jpegSilence;
    err.message[0] = 0;
    // Set before the first libjpeg call that can raise a fatal error. It returns 0 now and 1 after
    // a jump. `message` must have room for JMSG_LENGTH_MAX bytes.
    if (setjmp(err.jump)) {
        std::strncpy(message, err.message, JMSG_LENGTH_MAX);
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    // The final size is stored when jpeg_finish_compress runs, so it is meaningful only on
    // success.
    jpeg_mem_dest(&cinfo, out, outSize);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = components;
    cinfo.in_color_space = space;
    // The defaults depend on in_color_space and overwrite the quality and the DCT method, so the
    // colour space is set before this call and the other two after it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_compress(&cinfo, TRUE);
    // jpeg_write_scanlines advances next_scanline, which is what ends the loop. Rows are found by
    // `stride`, not width * components, because QImage pads its scan lines.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(bits + qsizetype(cinfo.next_scanline) * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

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
    // Width 1366 takes 4098 bytes of pixels, and (4098 + 3) & ~3 = 4100, so two padding bytes
    // follow each row.
    const qsizetype rowBytes = (qsizetype(width) * 3 + 3) & ~qsizetype(3);
    const qsizetype imageBytes = rowBytes * height;
    const qsizetype headerBytes = 14 + 40;
    if (headerBytes + imageBytes > qsizetype(0xffffffffu)) {
        setError(error, QStringLiteral("Cannot encode BMP: a %1x%2 frame is too large").arg(width).arg(height));
        return false;
    }
    out->resize(headerBytes + imageBytes);
    auto *p = reinterpret_cast<uchar *>(out->data());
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
    // The unit is pixels per metre: 72 / 0.0254 is 2834.6, rounded to 2835.
    putLe32(p + 38, 2835); // 72 dpi
    putLe32(p + 42, 2835);
    uchar *rows = p + headerBytes;
    for (int y = 0; y < height; ++y) {
        // Flips the image: with three rows, y = 0 goes to offset 2 * rowBytes and y = 2 to offset
        // 0.
        uchar *dst = rows + qsizetype(height - 1 - y) * rowBytes;
        bmpRow(image, y, dst);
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
    const bool packed = image.format() == QImage::Format_RGB888;
    // libjpeg-turbo reads Qt's 0xffRRGGBB words (B,G,R,X in memory) directly.
    const J_COLOR_SPACE space = packed ? JCS_RGB : JCS_EXT_BGRX;
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    char message[JMSG_LENGTH_MAX] = {};
    // The component count is the bytes per input pixel, so the unused fourth byte of a 32-bit
    // pixel counts too.
    const bool ok = compressJpeg(image.constBits(), image.width(), image.height(), image.bytesPerLine(),
                                 space, packed ? 3 : 4, std::clamp(quality, 1, 100), &buffer, &size, message);
    if (ok)
        *out = QByteArray(reinterpret_cast<const char *>(buffer), qsizetype(size));
    std::free(buffer);
    if (!ok) {
        setError(error, QStringLiteral("Cannot encode JPEG: %1").arg(QString::fromLocal8Bit(message)));
        return false;
    }
    return true;
}

bool writeStill(const QImage &frame, const QString &path, int format, int quality, QString *error)
{
    // The cheap checks come first, so a bad format or an empty frame fails before the target is
    // opened.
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
    if (!file.open(path, error))
        return false;
    QByteArray bytes;
    // The encoders report here and not into `error`, because their text lacks the path, which is
    // added below.
    QString reason;
    const bool encoded = format == StillBmp ? encodeBmp(frame, &bytes, &reason)
                                            : encodeJpeg(frame, quality, &bytes, &reason);
    if (!encoded) {
        file.discard();
        setError(error, QStringLiteral("Cannot write \"%1\": %2").arg(path, reason));
        return false;
    }
    return file.write(bytes.constData(), bytes.size(), error) && file.commit(error);
}

} // namespace quorvix::engine
