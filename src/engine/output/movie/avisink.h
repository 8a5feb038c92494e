// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QString>

#include <atomic>
#include <cstdint>

extern "C" {
struct AVDictionary;
struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct AVStream;
#include <libavutil/rational.h>
}

namespace quorvix::engine {

// The file side of a movie: FFmpeg's avi muxer (which switches to OpenDML RIFF-AVIX segments past
// 1 GiB by itself) writing through our own I/O callbacks into a file descriptor, so every write is
// checked. Before each packet reaches the muxer, disk space for it and for the index entries that
// will follow is claimed (fallocate, or by writing ahead where the filesystem has no fallocate),
// so on a full disk the packet is refused whole and the file can still be closed with its index.
// Error texts are whole sentences that name the file.
// One thread at a time: the opener, then the writer thread, then the one that finishes.
class AviSink
{
public:
    AviSink() = default;
    ~AviSink(); // closes the file as it is, without an index; finish() is the proper end
    AviSink(const AviSink &) = delete;
    AviSink &operator=(const AviSink &) = delete;

    // Takes over `fd`, an empty file opened for writing, and sets up the muxer; `path` names the
    // movie in messages.
    bool open(const QString &path, int fd, QString *error);
    // A new stream for the caller to describe, in the order the file lists them.
    AVStream *addStream(QString *error);
    // Writes the header once every stream is described; `options` are the muxer's.
    bool writeHeader(AVDictionary **options, QString *error);

    // Hands `packet` (and its reference, also on failure) to the muxer once there is room for it
    // on the disk. Its times are in `timeBase`.
    bool write(AVPacket *packet, AVStream *stream, AVRational timeBase, QString *error);

    // Writes the index (also after a failed write, so what was written still plays), gives back
    // the space claimed and not used, syncs the file to disk and closes it. False with the first
    // problem in `error`.
    bool finish(QString *error);
    // Closes the file as it is, for a movie that never got going.
    void discard();

    // Video frames with pictures written since open(); the empty chunks that stand for dropped
    // timeline slots are not counted. Any thread.
    qint64 videoPackets() const { return m_videoPackets.load(); }

private:
    static int writeCallback(void *opaque, uint8_t *buf, int size);
    static int64_t seekCallback(void *opaque, int64_t offset, int whence);
    bool reserveFor(qint64 packetBytes, QString *error);
    bool writeAhead(qint64 from, qint64 to);
    QString describe(const QString &what) const;
    QString tooLargeText(qint64 wanted) const;
    QString writeErrorText(const QString &what, int avError) const;
    void release();

    QString m_path;
    int m_fd = -1;
    AVIOContext *m_avio = nullptr;
    AVFormatContext *m_format = nullptr;
    qint64 m_filePos = 0;
    qint64 m_fileEnd = 0;
    qint64 m_headerEnd = 0;
    // What has gone to the muxer so far, in the file's terms, and the disk space claimed for it.
    qint64 m_payloadBytes = 0;
    qint64 m_packetCount = 0;
    qint64 m_reservedEnd = 0;
    enum class Reserve { Fallocate, WriteAhead, None };
    Reserve m_reserve = Reserve::Fallocate;
    qint64 m_blockBytes = 512; // claimed one at a time when writing ahead
    qint64 m_nextVideoSlot = 0;
    std::atomic<qint64> m_videoPackets{0};
};

} // namespace quorvix::engine
