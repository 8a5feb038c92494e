// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/movie/avisink.h"

#include "engine/averror.h"

#include "engine/util/diskio.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <utility>

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

namespace quorvix::engine {

namespace {

// Index entries (idx1 and OpenDML ix) plus chunk headers per packet, and room for the
// headers the muxer rewrites or appends when it closes the file.
constexpr qint64 kIndexBytesPerPacket = 40;
constexpr qint64 kTrailerSlackBytes = 64 * 1024;
constexpr qint64 kReserveStepBytes = 8 * 1024 * 1024;
constexpr int kAvioBufferBytes = 256 * 1024;

QString systemError(int err)
{
    return QString::fromLocal8Bit(strerror(err));
}

// The most bytes this process may write into a file (ulimit -f), or -1 when unlimited. Read at
// each reservation, as setrlimit may change it while a movie is written.
qint64 fileSizeLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;
    return qint64(std::min<rlim_t>(limit.rlim_cur, rlim_t(INT64_MAX)));
}

} // namespace

AviSink::~AviSink()
{
    release();
}

QString AviSink::describe(const QString &what) const
{
    return QStringLiteral("Movie \"%1\": %2").arg(m_path, what);
}

// EFBIG is no full disk: the file met a size limit, which freeing space would not lift. Either
// the process's own (ulimit -f), when one is set and `wanted` bytes pass it, or the file system's.
QString AviSink::tooLargeText(qint64 wanted) const
{
    const qint64 limit = fileSizeLimit();
    const QString where = limit >= 0 && wanted > limit
                              ? QStringLiteral("the file-size limit of this process (ulimit -f, %1 bytes)").arg(limit)
                              : QStringLiteral("the largest file size the file system allows");
    return describe(QStringLiteral("the file reached %1; writing stopped after %2 frames").arg(where).arg(m_videoPackets.load()));
}

QString AviSink::writeErrorText(const QString &what, int avError) const
{
    // A write the reservation let through meets the process's limit rather than the file system's,
    // which the reservation would have met first.
    if (avError == AVERROR(EFBIG))
        return tooLargeText(INT64_MAX);
    return describe(QStringLiteral("%1: %2").arg(what, avErrorText(avError)));
}

bool AviSink::open(const QString &path, int fd, QString *error)
{
    release();
    m_path = path;
    m_filePos = m_fileEnd = m_headerEnd = m_payloadBytes = m_packetCount = m_reservedEnd = m_nextVideoSlot = 0;
    m_reserve = Reserve::Fallocate;
    m_videoPackets = 0;
    m_fd = fd;
    auto *buffer = static_cast<unsigned char *>(av_malloc(kAvioBufferBytes));
    m_avio = buffer ? avio_alloc_context(buffer, kAvioBufferBytes, 1, this, nullptr, &writeCallback, &seekCallback) : nullptr;
    if (!m_avio) {
        av_free(buffer);
        *error = describe(QStringLiteral("out of memory"));
        return false;
    }
    const AVOutputFormat *avi = av_guess_format("avi", nullptr, nullptr);
    if (avformat_alloc_output_context2(&m_format, avi, nullptr, nullptr) < 0 || !m_format) {
        *error = describe(QStringLiteral("the AVI muxer is not available"));
        return false;
    }
    m_format->pb = m_avio;
    m_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    return true;
}

AVStream *AviSink::addStream(QString *error)
{
    AVStream *stream = avformat_new_stream(m_format, nullptr);
    if (!stream)
        *error = describe(QStringLiteral("out of memory"));
    return stream;
}

bool AviSink::writeHeader(AVDictionary **options, QString *error)
{
    const int ret = avformat_write_header(m_format, options);
    if (ret < 0) {
        *error = describe(QStringLiteral("cannot write the file header: %1").arg(avErrorText(ret)));
        return false;
    }
    avio_flush(m_avio);
    if (m_avio->error < 0) {
        *error = describe(QStringLiteral("cannot write the file header: %1").arg(avErrorText(m_avio->error)));
        return false;
    }
    m_headerEnd = m_fileEnd;
    // Room for the index of an empty movie, so that even the first frame cannot leave the file
    // without one.
    return reserveFor(0, error);
}

int AviSink::writeCallback(void *opaque, uint8_t *buf, int size)
{
    auto *self = static_cast<AviSink *>(opaque);
    const uint8_t *p = buf;
    int left = size;
    while (left > 0) {
        const ssize_t n = ::write(self->m_fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return AVERROR(errno);
        }
        p += n;
        left -= int(n);
        self->m_filePos += n;
    }
    self->m_fileEnd = std::max(self->m_fileEnd, self->m_filePos);
    return size;
}

int64_t AviSink::seekCallback(void *opaque, int64_t offset, int whence)
{
    auto *self = static_cast<AviSink *>(opaque);
    if (whence == AVSEEK_SIZE)
        return self->m_fileEnd;
    const off_t pos = ::lseek(self->m_fd, off_t(offset), whence & ~AVSEEK_FORCE);
    if (pos < 0)
        return AVERROR(errno);
    self->m_filePos = pos;
    return pos;
}

// Where the filesystem cannot preallocate (ext2, ext3, some network filesystems), space is
// claimed by writing one zero byte into every block ahead of the data, as glibc's
// posix_fallocate would. The file grows past its data meanwhile; finish() cuts it back, and the
// repair drops the zero fill of a file whose writer died.
bool AviSink::writeAhead(qint64 from, qint64 to)
{
    const qint64 block = m_blockBytes;
    for (qint64 pos = std::max(from, to - 1 - ((to - 1 - from) / block) * block); pos < to; pos += block) {
        const char zero = 0;
        ssize_t n;
        do
            n = ::pwrite(m_fd, &zero, 1, off_t(pos));
        while (n < 0 && errno == EINTR);
        if (n != 1)
            return false;
    }
    return true;
}

// Claims disk space for everything submitted so far, the next packet and the whole index,
// a step ahead so that space is claimed once every few megabytes. The claim stays within the
// file-size limit: fallocate on ext4 claims past it without complaint, and the index would then
// be refused when the movie closes.
bool AviSink::reserveFor(qint64 packetBytes, QString *error)
{
    const qint64 needed = m_headerEnd + m_payloadBytes + packetBytes + 16
                          + (m_packetCount + 1) * kIndexBytesPerPacket + kTrailerSlackBytes;
    if (m_reserve == Reserve::None || needed <= m_reservedEnd)
        return true;
    const qint64 limit = fileSizeLimit();
    if (limit >= 0 && needed > limit) {
        *error = tooLargeText(needed);
        return false;
    }
    const qint64 ahead = limit >= 0 ? std::min(needed + kReserveStepBytes, limit) : needed + kReserveStepBytes;
    int err = 0;
    for (const qint64 target : {ahead, needed}) {
        if (m_reserve == Reserve::WriteAhead) {
            if (writeAhead(std::max(m_reservedEnd, m_fileEnd), target)) {
                m_reservedEnd = target;
                return true;
            }
            err = errno;
            if (err == ENOSPC || err == EDQUOT || err == EFBIG)
                continue;
            *error = describe(QStringLiteral("cannot reserve disk space: %1").arg(systemError(err)));
            return false;
        }
        if (::fallocate(m_fd, FALLOC_FL_KEEP_SIZE, 0, off_t(target)) == 0) {
            m_reservedEnd = target;
            return true;
        }
        err = errno;
        if (err == EOPNOTSUPP || err == ENOSYS) {
            // The filesystem's own block size: a small ext2 has 1 KiB blocks, and a byte per 4 KiB
            // would leave three in four of them unclaimed.
            struct statvfs fs {};
            m_blockBytes = ::fstatvfs(m_fd, &fs) == 0 && fs.f_frsize >= 512 && fs.f_frsize <= 65536 ? qint64(fs.f_frsize) : 512;
            m_reserve = Reserve::WriteAhead;
            return reserveFor(packetBytes, error);
        }
        if (err != ENOSPC && err != EDQUOT && err != EFBIG) {
            *error = describe(QStringLiteral("cannot reserve disk space: %1").arg(systemError(err)));
            return false;
        }
    }
    *error = err == EFBIG ? tooLargeText(needed)
                          : describe(QStringLiteral("the disk is full; writing stopped after %1 frames").arg(m_videoPackets.load()));
    return false;
}

bool AviSink::write(AVPacket *packet, AVStream *stream, AVRational timeBase, QString *error)
{
    const int size = packet->size;
    av_packet_rescale_ts(packet, timeBase, stream->time_base);
    const bool video = stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    // The muxer stands an empty chunk in for every timeline slot skipped before this frame; those
    // take room in the file and the index too.
    const qint64 skipped = video && packet->dts != AV_NOPTS_VALUE ? std::max<qint64>(0, packet->dts - m_nextVideoSlot) : 0;
    if (!reserveFor(size + skipped * (8 + kIndexBytesPerPacket), error)) {
        av_packet_unref(packet);
        return false;
    }
    if (video && packet->dts != AV_NOPTS_VALUE)
        m_nextVideoSlot = std::max<qint64>(m_nextVideoSlot, packet->dts + 1);
    packet->stream_index = stream->index;
    int ret = av_interleaved_write_frame(m_format, packet); // takes the packet's reference
    // Hand each chunk to the kernel at once rather than holding up to a buffer's worth: if the
    // process is killed, everything muxed so far is in the file for the repair to find.
    if (ret >= 0) {
        avio_flush(m_avio);
        ret = std::min(ret, m_avio->error);
    }
    if (ret < 0) {
        *error = writeErrorText(QStringLiteral("write failed"), ret);
        return false;
    }
    // A chunk is its header, its data and a pad byte to an even length.
    m_payloadBytes += size + (size & 1) + 8 + skipped * 8;
    m_packetCount += 1 + skipped;
    if (video && size > 0)
        ++m_videoPackets;
    return true;
}

bool AviSink::finish(QString *error)
{
    QString problem;
    const auto noteText = [&](const QString &text) {
        if (problem.isEmpty())
            problem = text;
    };
    const auto note = [&](const QString &what) { noteText(describe(what)); };
    const int ret = av_write_trailer(m_format);
    if (ret < 0)
        noteText(writeErrorText(QStringLiteral("cannot write the index"), ret));
    avio_flush(m_avio);
    if (m_avio->error < 0)
        noteText(writeErrorText(QStringLiteral("write failed"), m_avio->error));
    // Give back the space claimed ahead and not used: blocks kept past the end by fallocate, or
    // the zero fill written ahead. Truncating to the size the file already has frees blocks past
    // it on ext4, where punching a hole beyond the end does not.
    if (m_reservedEnd > m_fileEnd && ::ftruncate(m_fd, off_t(m_fileEnd)) != 0)
        note(QStringLiteral("write failed: %1").arg(systemError(errno)));
    if (syncToDisk(m_fd) != 0) {
        const int err = errno;
        if (err != EINVAL) // EINVAL: the file does not support syncing, there is nothing to wait for
            note(QStringLiteral("write failed: %1").arg(systemError(err)));
    }
    const int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0)
        note(QStringLiteral("write failed: %1").arg(systemError(errno)));
    release();
    if (problem.isEmpty())
        return true;
    *error = problem;
    return false;
}

void AviSink::discard()
{
    release();
}

void AviSink::release()
{
    if (m_format) {
        m_format->pb = nullptr;
        avformat_free_context(m_format);
        m_format = nullptr;
    }
    if (m_avio) {
        av_freep(&m_avio->buffer);
        avio_context_free(&m_avio);
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace quorvix::engine
