/*
 * Writes an AVI file through FFmpeg's muxer, with its own I/O callbacks on a plain file
 * descriptor. Producers put pictures and PCM sound into a fixed ring, and one worker thread takes
 * them out in order, encodes them and muxes the packets, claiming disk space ahead of each one.
 * The first failure sticks: producers are refused from then on and the worker merely empties the
 * ring. open() prepares everything before it starts the worker; finish() joins the worker before
 * it touches the muxer again, then writes the index, gives back unused space, syncs and closes.
 * Writes are accepted between those two calls.
 */
#include "engine/output/moviewriter.h"

#include "engine/averror.h"

#include "engine/output/disksync.h"
#include "engine/output/outputlog.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <turbojpeg.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace quorvix::engine {

namespace {


// Index entries (idx1 and OpenDML ix) plus chunk headers per packet, and room for the
// headers the muxer rewrites or appends when it closes the file.
constexpr qint64 kIndexBytesPerPacket = 40;
constexpr qint64 kTrailerSlackBytes = 64 * 1024;
// Claiming this much ahead lets one fallocate call serve many packets.
constexpr qint64 kReserveStepBytes = 8 * 1024 * 1024;
// The capacity, in sample frames, of the one reusable audio frame. encodeAudio() cuts longer input
// into pieces of this size.
constexpr int kAudioChunkFrames = 4096;

// The writer's 0..100 quality used to pick FFmpeg's MJPEG quantiser (100 -> 1, 0 -> 31). At
// quantiser q FFmpeg scales the standard JPEG tables by q/8; libjpeg's quality Q scales them by
// (200 - 2Q)% for Q >= 50 and 5000/Q % below. Choosing the Q with the same scale keeps file sizes
// and looks as they were: 100 -> 94, 75 -> 50, 50 -> 25, 0 -> 13.
int libjpegQuality(int quality)
{
    // The + 50 rounds to the nearest step. Quality 75 gives 2300 / 100 = 23, so qscale 8, 100
    // percent and Q 50; quality 0 gives qscale 31, 387.5 percent and 12.9, rounded to 13.
    const int qscale = 31 - (std::clamp(quality, 0, 100) * 30 + 50) / 100;
    const double percent = 12.5 * qscale;
    const double q = percent <= 100 ? (200 - percent) / 2 : 5000 / percent;
    return std::clamp(int(q + 0.5), 1, 100);
}

// One entry of the ring, used for either kind in turn. `kind` tells which fields count; the others
// may hold leftovers from an earlier use.
struct QueueItem
{
    enum Kind { Video, Audio } kind = Video;
    QImage image;
    // Negative means the next free slot.
    qint64 slot = -1;
    std::vector<qint16> audio; // capacity kept between uses
    int audioFrames = 0;
};

} // namespace

// FFmpeg's I/O callbacks and the worker thread both hold a plain pointer to this object, so it has
// to stay at one address from open() until finish() is done.
struct MovieWriter::Private
{
    MovieParams params;
    bool open = false;

    // File and muxer; touched by the worker thread only while it runs.
    int fd = -1;
    // The muxer seeks back to patch its headers, so the write position and the furthest byte
    // written are tracked separately.
    qint64 filePos = 0;
    qint64 fileEnd = 0;
    // File offset up to which disk space has been claimed; it can lie well beyond `fileEnd`.
    qint64 reservedEnd = 0;
    bool reserveSupported = true;
    // Size of the packets muxed so far with their chunk headers and pad bytes, without file header
    // and index.
    qint64 payloadBytes = 0;
    qint64 packetCount = 0;
    qint64 headerEnd = 0;
    AVIOContext *avio = nullptr;
    AVFormatContext *format = nullptr;
    AVCodecContext *video = nullptr;
    AVCodecContext *audio = nullptr;
    AVStream *videoStream = nullptr;
    AVStream *audioStream = nullptr;
    AVFrame *videoFrame = nullptr;
    AVFrame *audioFrame = nullptr;
    AVPacket *packet = nullptr;
    SwsContext *sws = nullptr;
    // MJPEG: frames go straight from RGB to JPEG with libjpeg-turbo, into buffers from a pool
    // sized for the worst case, so steady writing allocates no frame-sized memory. The muxer may
    // hold a packet (interleaving with audio), which returns its buffer to the pool when done.
    tjhandle jpeg = nullptr;
    int jpegQuality = 50;
    AVBufferPool *jpegBuffers = nullptr;
    unsigned long jpegMaxBytes = 0;
    QImage scaled; // movie-sized RGB32 for frames of another size or format
    bool headerWritten = false;
    // The lowest video timestamp still free; nextSlot() keeps it rising.
    qint64 nextVideoPts = 0;
    qint64 nextAudioPts = 0;

    // Queue shared with producers.
    mutable std::mutex mutex;
    // Two conditions on one mutex: the worker waits for entries or the stop, producers wait for
    // room or a failure.
    std::condition_variable wakeWorker;
    std::condition_variable wakeProducer;
    // Entries from `head` on, `count` of them and wrapping round, are in use. The one being
    // encoded stays counted until the worker is done with it.
    std::vector<QueueItem> ring;
    int head = 0;
    int count = 0;
    // Pictures have their own limit below the ring's size, so they cannot take the entries that
    // sound needs.
    int videoQueued = 0;
    bool stopping = false;
    std::thread worker;

    std::atomic<qint64> framesWritten{0};
    std::atomic<qint64> framesDropped{0};
    std::atomic<qint64> audioFramesWritten{0};
    std::atomic<bool> failed{false};
    QString error; // guarded by mutex

    // Keeps the first error, since later ones tend to follow from it. The flag is set under the
    // mutex so that a producer about to sleep cannot miss it. It takes the mutex itself, so
    // callers must not hold it.
    void fail(const QString &text)
    {
        {
            std::lock_guard lock(mutex);
            if (failed.load())
                return;
            error = text;
            failed = true;
        }
        qCWarning(lcOutput).noquote() << text;
        wakeProducer.notify_all();
    }

    QString describe(const QString &what) const
    {
        return QStringLiteral("Movie \"%1\": %2").arg(params.path, what);
    }

    static int writeCallback(void *opaque, uint8_t *buf, int size)
    {
        auto *self = static_cast<Private *>(opaque);
        const uint8_t *p = buf;
        int left = size;
        // write() may take part of the data or be interrupted by a signal, so this goes on until
        // all of it is out. FFmpeg gets the full size or a negative error.
        while (left > 0) {
            const ssize_t n = ::write(self->fd, p, size_t(left));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return AVERROR(errno);
            }
            p += n;
            left -= int(n);
            self->filePos += n;
        }
        // Rewriting a header near the start must not shrink the known size, hence the maximum.
        self->fileEnd = std::max(self->fileEnd, self->filePos);
        return size;
    }

    static int64_t seekCallback(void *opaque, int64_t offset, int whence)
    {
        auto *self = static_cast<Private *>(opaque);
        // A question about the size, not a move: the file position stays where it is.
        if (whence == AVSEEK_SIZE)
            return self->fileEnd;
        // AVSEEK_FORCE is an FFmpeg flag mixed into `whence`, which lseek() would reject.
        const off_t pos = ::lseek(self->fd, off_t(offset), whence & ~AVSEEK_FORCE);
        if (pos < 0)
            return AVERROR(errno);
        self->filePos = pos;
        return pos;
    }

    // Claims disk space for everything submitted so far plus the index before a packet goes to
    // the muxer, so that on a full disk the packet is refused whole and the index still fits.
    bool reserveFor(int packetBytes)
    {
        // With a 10000-byte header and a first packet of 50001 bytes this is 10000 + 0 + 50001 +
        // 16 + 40 + 65536 = 125593. The 16 more than covers the 8-byte chunk header and pad byte
        // that muxPacket() books afterwards.
        const qint64 needed = headerEnd + payloadBytes + packetBytes + 16
                              + (packetCount + 1) * kIndexBytesPerPacket + kTrailerSlackBytes;
        if (!reserveSupported || needed <= reservedEnd)
            return true;
        // Tries the generous claim first and then the bare need, so a nearly full disk is still
        // used as far as it goes. Lack of space moves on to the next target; after the second one
        // the disk counts as full.
        for (const qint64 target : {needed + kReserveStepBytes, needed}) {
            // FALLOC_FL_KEEP_SIZE claims blocks without changing the visible file size, so readers
            // see no empty tail while the movie is being written.
            if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(target)) == 0) {
                reservedEnd = target;
                return true;
            }
            const int err = errno;
            if (err == EOPNOTSUPP || err == ENOSYS) {
                // Without preallocation a full disk shows up as a failed write instead.
                reserveSupported = false;
                return true;
            }
            if (err != ENOSPC && err != EDQUOT && err != EFBIG) {
                fail(describe(QStringLiteral("cannot reserve disk space: %1").arg(QString::fromLocal8Bit(strerror(err)))));
                return false;
            }
        }
        fail(describe(QStringLiteral("the disk is full; writing stopped after %1 frames").arg(framesWritten.load())));
        return false;
    }

    // Drains the encoder. EAGAIN means it wants more input and EOF that a flush is complete; both
    // are the normal way out and count as success.
    bool writePacket(AVCodecContext *codec, AVStream *stream, bool isVideo)
    {
        for (;;) {
            int ret = avcodec_receive_packet(codec, packet);
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
                return true;
            if (ret < 0) {
                fail(describe(QStringLiteral("encoding failed: %1").arg(avErrorText(ret))));
                return false;
            }
            if (!muxPacket(codec->time_base, stream, isVideo))
                return false;
        }
    }

    // Hands `packet` (with its reference) to the muxer once disk space for it is claimed.
    bool muxPacket(AVRational timeBase, AVStream *stream, bool isVideo)
    {
        // Saved now because the muxer takes over the packet and leaves it blank, while the size is
        // needed for the books below.
        const int size = packet->size;
        if (!reserveFor(size)) {
            // The same packet object serves each write, so a refused one has to let go of its data
            // here.
            av_packet_unref(packet);
            return false;
        }
        // Writing the header may change a stream's time base, so the one now in the stream is used
        // instead of the one set in open().
        av_packet_rescale_ts(packet, timeBase, stream->time_base);
        packet->stream_index = stream->index;
        const int ret = av_interleaved_write_frame(format, packet); // takes the packet's reference
        if (ret < 0) {
            fail(describe(QStringLiteral("write failed: %1").arg(avErrorText(ret))));
            return false;
        }
        // AVI chunks have an 8-byte header and are padded to an even length: 50001 bytes are
        // booked as 50001 + 1 + 8 = 50010.
        payloadBytes += size + (size & 1) + 8;
        ++packetCount;
        if (isVideo)
            ++framesWritten;
        return true;
    }

    // Timestamps must rise strictly. With 5 as the next free one, slot 8 gets 8 and leaves a gap,
    // a late slot 7 then gets 9, and slot -1 gets 10.
    qint64 nextSlot(qint64 slot)
    {
        qint64 pts = slot >= 0 ? slot : nextVideoPts;
        pts = std::max(pts, nextVideoPts);
        nextVideoPts = pts + 1;
        return pts;
    }

    // A picture of the movie's size in one of three RGB formats is compressed in place; any other
    // goes through `scaled` first. The packet is built by hand, without an FFmpeg encoder.
    bool compressVideo(const QImage &source, qint64 slot)
    {
        constexpr bool little = Q_BYTE_ORDER == Q_LITTLE_ENDIAN;
        const QImage *image = &source;
        // Stays negative unless the picture can be read directly.
        int pixelFormat = -1;
        if (source.size() == QSize(params.width, params.height)) {
            switch (source.format()) {
            case QImage::Format_RGB32:
            case QImage::Format_ARGB32:
                // The fourth byte is declared as filler, so any alpha in ARGB32 is ignored.
                pixelFormat = little ? TJPF_BGRX : TJPF_XRGB;
                break;
            case QImage::Format_RGB888:
                pixelFormat = TJPF_RGB;
                break;
            default:
                break;
            }
        }
        if (pixelFormat < 0) {
            if (!scaleToMovie(source))
                return false;
            image = &scaled;
            pixelFormat = little ? TJPF_BGRX : TJPF_XRGB;
        }
        AVBufferRef *buffer = av_buffer_pool_get(jpegBuffers);
        if (!buffer) {
            fail(describe(QStringLiteral("out of memory")));
            return false;
        }
        unsigned char *data = buffer->data;
        // Goes in as the buffer's capacity and comes out as the JPEG's length. TJFLAG_NOREALLOC
        // forbids the library to replace the buffer, which is why the pool's buffers are sized
        // with tjBufSize().
        unsigned long size = jpegMaxBytes;
        // Fast integer DCT: its error is far below the quantisation of movie qualities.
        if (tjCompress2(jpeg, image->constBits(), image->width(), int(image->bytesPerLine()), image->height(),
                        pixelFormat, &data, &size, TJSAMP_420, jpegQuality, TJFLAG_NOREALLOC | TJFLAG_FASTDCT)
            != 0) {
            av_buffer_unref(&buffer);
            fail(describe(QStringLiteral("encoding failed: %1").arg(QString::fromLocal8Bit(tjGetErrorStr2(jpeg)))));
            return false;
        }
        // The packet takes over the buffer's reference, so from here on releasing the packet is
        // what sends the buffer back to the pool.
        packet->buf = buffer;
        packet->data = data;
        packet->size = int(size);
        packet->flags |= AV_PKT_FLAG_KEY;
        packet->pts = packet->dts = nextSlot(slot);
        packet->duration = 1;
        // The timestamp already counts stream ticks, one per slot, so passing the stream's own
        // time base makes the rescaling in muxPacket() change nothing.
        return muxPacket(videoStream->time_base, videoStream, true);
    }

    // The swscale format of a frame's pixels; a frame in an unusual format is converted to RGB888.
    static AVPixelFormat swscaleInput(QImage &image)
    {
        // May replace `image` with a converted copy, so callers must take its size, stride and
        // pixels after this call.
        switch (image.format()) {
        case QImage::Format_RGB888:
            return AV_PIX_FMT_RGB24;
        case QImage::Format_RGB32:
        case QImage::Format_ARGB32:
            return Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? AV_PIX_FMT_BGRA : AV_PIX_FMT_ARGB;
        default:
            image = image.convertToFormat(QImage::Format_RGB888);
            return AV_PIX_FMT_RGB24;
        }
    }

    // Frames of another size (or an unusual format) become a movie-sized RGB32 image first.
    bool scaleToMovie(const QImage &source)
    {
        // A shallow copy: swscaleInput() can put another image in its place without affecting the
        // caller's.
        QImage image = source;
        const AVPixelFormat srcFormat = swscaleInput(image);
        // Reuses the context while sizes and formats stay the same; otherwise it frees the old one
        // and returns another, so the result must always go back into `sws`.
        sws = sws_getCachedContext(sws, image.width(), image.height(), srcFormat, params.width, params.height,
                                   Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? AV_PIX_FMT_BGRA : AV_PIX_FMT_ARGB,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
        // Allocated for the first picture that needs it and then reused for the rest of the movie.
        if (scaled.size() != QSize(params.width, params.height))
            scaled = QImage(params.width, params.height, QImage::Format_RGB32);
        if (!sws || scaled.isNull()) {
            fail(describe(QStringLiteral("cannot convert a %1x%2 frame").arg(image.width()).arg(image.height())));
            return false;
        }
        const uint8_t *srcData[4] = {image.constBits(), nullptr, nullptr, nullptr};
        const int srcStride[4] = {int(image.bytesPerLine()), 0, 0, 0};
        uint8_t *dstData[4] = {scaled.bits(), nullptr, nullptr, nullptr};
        const int dstStride[4] = {int(scaled.bytesPerLine()), 0, 0, 0};
        sws_scale(sws, srcData, srcStride, 0, image.height(), dstData, dstStride);
        return true;
    }

    // MJPEG has its own path; what follows serves raw BGR, where swscale fills `videoFrame` and
    // FFmpeg's rawvideo encoder makes the packet.
    bool encodeVideo(const QImage &source, qint64 slot)
    {
        if (params.codec == MovieCodec::Mjpeg)
            return compressVideo(source, slot);
        QImage image = source;
        const AVPixelFormat srcFormat = swscaleInput(image);
        sws = sws_getCachedContext(sws, image.width(), image.height(), srcFormat, params.width,
                                   params.height, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws) {
            fail(describe(QStringLiteral("cannot convert a %1x%2 frame").arg(image.width()).arg(image.height())));
            return false;
        }
        // The encoder or the muxer may still refer to the previous picture's buffer. In that case
        // the frame gets a fresh one, instead of the queued picture being overwritten.
        int ret = av_frame_make_writable(videoFrame);
        if (ret < 0) {
            fail(describe(QStringLiteral("out of memory: %1").arg(avErrorText(ret))));
            return false;
        }
        // AVI keeps RGB rows bottom-up; reading the source upwards stores them that way.
        const uint8_t *srcData[4] = {image.constBits() + qsizetype(image.height() - 1) * image.bytesPerLine(),
                                     nullptr, nullptr, nullptr};
        // For four rows of 300 bytes, reading starts at byte 900 and steps by -300, which visits
        // rows 3, 2, 1 and 0.
        const int srcStride[4] = {-int(image.bytesPerLine()), 0, 0, 0};
        sws_scale(sws, srcData, srcStride, 0, image.height(), videoFrame->data, videoFrame->linesize);
        videoFrame->pts = nextSlot(slot);
        ret = avcodec_send_frame(video, videoFrame);
        if (ret < 0) {
            fail(describe(QStringLiteral("encoding failed: %1").arg(avErrorText(ret))));
            return false;
        }
        return writePacket(video, videoStream, true);
    }

    bool encodeAudio(const qint16 *samples, int frames)
    {
        const int channels = params.audioChannels;
        // Cuts the input to the size of the audio frame: 10000 sample frames go out as 4096, 4096
        // and 1808.
        while (frames > 0) {
            const int chunk = std::min(frames, kAudioChunkFrames);
            int ret = av_frame_make_writable(audioFrame);
            if (ret < 0) {
                fail(describe(QStringLiteral("out of memory: %1").arg(avErrorText(ret))));
                return false;
            }
            audioFrame->nb_samples = chunk;
            std::memcpy(audioFrame->data[0], samples, size_t(chunk) * size_t(channels) * sizeof(qint16));
            // Counts sample frames, which matches the encoder's time base of one tick per sample.
            audioFrame->pts = nextAudioPts;
            nextAudioPts += chunk;
            ret = avcodec_send_frame(audio, audioFrame);
            // Back to full size after a short chunk: av_frame_make_writable() sizes a replacement
            // buffer by nb_samples, and one made for 1808 would be too small for the next 4096.
            audioFrame->nb_samples = kAudioChunkFrames;
            if (ret < 0) {
                fail(describe(QStringLiteral("audio encoding failed: %1").arg(avErrorText(ret))));
                return false;
            }
            if (!writePacket(audio, audioStream, false))
                return false;
            audioFramesWritten += chunk;
            samples += qsizetype(chunk) * channels;
            frames -= chunk;
        }
        return true;
    }

    void workerLoop()
    {
        for (;;) {
            std::unique_lock lock(mutex);
            wakeWorker.wait(lock, [this] { return count > 0 || stopping; });
            // The wait ends with an empty ring only when stopping, so whatever was queued before
            // finish() is still written.
            if (count == 0)
                return;
            // Used without the lock while encoding. That works because the entry stays counted
            // until afterwards, so no producer picks it, and the ring is not resized while the
            // worker runs.
            QueueItem &item = ring[size_t(head)];
            lock.unlock();
            // After a failure the queue is still emptied so producers never wait on a dead writer.
            if (!failed.load()) {
                if (item.kind == QueueItem::Video)
                    encodeVideo(item.image, item.slot);
                else
                    encodeAudio(item.audio.data(), item.audioFrames);
            }
            lock.lock();
            if (item.kind == QueueItem::Video)
                --videoQueued;
            item.image = QImage(); // let the source reuse its buffer
            head = (head + 1) % int(ring.size());
            --count;
            lock.unlock();
            // Sound and picture producers wait for different things, so waking just one might pick
            // a thread that still cannot go on.
            wakeProducer.notify_all();
        }
    }

    // A negative `maxWait` waits as long as it takes; otherwise a picture that finds no room in
    // time is counted as dropped. A failure also returns false but is not counted.
    bool enqueueVideo(const QImage &frame, qint64 slot, std::chrono::microseconds maxWait)
    {
        std::unique_lock lock(mutex);
        const auto hasRoom = [this] {
            // A failure counts as room so that waiting producers wake up; the check after the wait
            // then turns them away.
            return failed.load() || (count < int(ring.size()) && videoQueued < params.queueFrames);
        };
        if (maxWait.count() < 0)
            wakeProducer.wait(lock, hasRoom);
        else if (!wakeProducer.wait_for(lock, maxWait, hasRoom)) {
            ++framesDropped;
            return false;
        }
        if (failed.load())
            return false;
        QueueItem &item = ring[size_t((head + count) % int(ring.size()))];
        item.kind = QueueItem::Video;
        // Shares the pixels instead of copying them, so queueing a large picture costs little.
        item.image = frame;
        item.slot = slot;
        ++count;
        ++videoQueued;
        lock.unlock();
        wakeWorker.notify_one();
        return true;
    }

    // Also cleans up after an open() that stopped halfway: each member is either checked first or
    // freed by a call that accepts null and resets the pointer. The worker must not be running.
    void releaseAll()
    {
        sws_freeContext(sws);
        sws = nullptr;
        if (jpeg) {
            tjDestroy(jpeg);
            jpeg = nullptr;
        }
        scaled = QImage();
        av_frame_free(&videoFrame);
        av_frame_free(&audioFrame);
        av_packet_free(&packet);
        avcodec_free_context(&video);
        avcodec_free_context(&audio);
        if (format) {
            // The I/O context is ours and is freed separately below.
            format->pb = nullptr;
            avformat_free_context(format);
            format = nullptr;
        }
        if (avio) {
            // FFmpeg may have replaced the buffer given to it in open(), so the current one is
            // freed, and separately, as avio_context_free() leaves it alone.
            av_freep(&avio->buffer);
            avio_context_free(&avio);
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        // Buffers still referenced keep the pool alive until they come back.
        av_buffer_pool_uninit(&jpegBuffers);
        // The streams belonged to the format context and went with it.
        videoStream = audioStream = nullptr;
        headerWritten = false;
    }
};

MovieWriter::MovieWriter()
    : d(std::make_unique<Private>())
{
}

MovieWriter::~MovieWriter()
{
    // The worker has to be joined before `d` goes: destroying a std::thread that is still joinable
    // ends the program.
    if (d->open)
        finish(nullptr);
}

bool MovieWriter::open(const MovieParams &params, QString *error)
{
    // `removeFile` is true just for failures after the file was created or emptied, so a rejected
    // parameter leaves an existing file as it was. No worker runs yet, hence no lock for the error
    // text.
    auto failOpen = [&](const QString &text, bool removeFile) {
        qCWarning(lcOutput).noquote() << text;
        if (error)
            *error = text;
        d->error = text;
        d->releaseAll();
        if (removeFile)
            QFile::remove(params.path);
        return false;
    };
    if (d->open) {
        // Leave the open movie alone; only report.
        const QString text = QStringLiteral("Movie \"%1\": a movie is already open (\"%2\")").arg(params.path, d->params.path);
        qCWarning(lcOutput).noquote() << text;
        if (error)
            *error = text;
        return false;
    }
    if (params.path.isEmpty())
        return failOpen(QStringLiteral("Cannot write movie: the file name is empty"), false);
    // OR-ing the two sizes leaves the lowest bit set if either is odd, so 641 x 480 is refused for
    // MJPEG, whose 4:2:0 colour is stored per 2 x 2 pixels.
    if (params.width <= 0 || params.height <= 0 || params.width > 16384 || params.height > 16384
        || (params.codec == MovieCodec::Mjpeg && ((params.width | params.height) & 1)))
        return failOpen(QStringLiteral("Movie \"%1\": unsupported frame size %2x%3").arg(params.path).arg(params.width).arg(params.height), false);
    if (params.periodUs <= 0 || params.periodUs > 60'000'000)
        return failOpen(QStringLiteral("Movie \"%1\": invalid frame period %2 us").arg(params.path).arg(params.periodUs), false);
    const bool withAudio = params.audioSampleRate > 0;
    if (withAudio && (params.audioChannels < 1 || params.audioChannels > 8 || params.audioSampleRate > 384000))
        return failOpen(QStringLiteral("Movie \"%1\": unsupported audio format %2 Hz, %3 channels").arg(params.path).arg(params.audioSampleRate).arg(params.audioChannels), false);

    // Stored before the file is opened because describe() takes the path from here for later error
    // texts.
    d->params = params;
    d->params.queueFrames = std::clamp(params.queueFrames, 1, 256);
    d->error.clear();
    d->failed = false;
    d->framesWritten = 0;
    d->framesDropped = 0;
    d->audioFramesWritten = 0;
    d->filePos = d->fileEnd = d->reservedEnd = d->payloadBytes = d->packetCount = d->headerEnd = 0;
    d->reserveSupported = true;
    d->nextVideoPts = d->nextAudioPts = 0;

    const QByteArray name = QFile::encodeName(params.path);
    // An existing file is emptied at this point. O_CLOEXEC keeps the descriptor from passing to
    // programs the process starts.
    d->fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (d->fd < 0)
        return failOpen(QStringLiteral("Cannot write movie \"%1\": %2").arg(params.path, QString::fromLocal8Bit(strerror(errno))), false);

    constexpr int kAvioBufferBytes = 256 * 1024;
    auto *buffer = static_cast<unsigned char *>(av_malloc(kAvioBufferBytes));
    // Opened for writing, so there is no read callback. The seek callback lets the muxer go back
    // and fill in sizes and counts.
    d->avio = buffer ? avio_alloc_context(buffer, kAvioBufferBytes, 1, d.get(), nullptr, &Private::writeCallback, &Private::seekCallback) : nullptr;
    if (!d->avio) {
        // Without a context nobody owns the buffer yet; av_free() accepts null if that allocation
        // was the one that failed.
        av_free(buffer);
        return failOpen(d->describe(QStringLiteral("out of memory")), true);
    }
    const AVOutputFormat *avi = av_guess_format("avi", nullptr, nullptr);
    if (avformat_alloc_output_context2(&d->format, avi, nullptr, nullptr) < 0 || !d->format)
        return failOpen(d->describe(QStringLiteral("the AVI muxer is not available")), true);
    d->format->pb = d->avio;
    d->format->flags |= AVFMT_FLAG_CUSTOM_IO;

    // One tick per frame. Reducing changes nothing in the file (the muxer reduces it too) but keeps
    // the numbers small; 1000000/66667 is already in lowest terms and stays exact.
    AVRational timeBase{0, 1};
    // A period of 40000 us becomes 1/25, and swapping the two numbers gives the frame rate of
    // 25/1.
    av_reduce(&timeBase.num, &timeBase.den, params.periodUs, 1000000, INT_MAX);
    const AVRational frameRate{timeBase.den, timeBase.num};
    int ret = 0;
    d->videoStream = avformat_new_stream(d->format, nullptr);
    if (!d->videoStream)
        return failOpen(d->describe(QStringLiteral("out of memory")), true);
    if (params.codec == MovieCodec::Mjpeg) {
        d->jpeg = tjInitCompress();
        d->jpegMaxBytes = tjBufSize(params.width, params.height, TJSAMP_420);
        // The upper limit exists because a packet's size is an int.
        if (!d->jpeg || d->jpegMaxBytes == 0 || d->jpegMaxBytes > static_cast<unsigned long>(INT_MAX))
            return failOpen(d->describe(QStringLiteral("cannot set up the JPEG encoder")), true);
        d->jpegQuality = libjpegQuality(params.quality);
        d->jpegBuffers = av_buffer_pool_init(size_t(d->jpegMaxBytes), av_buffer_alloc);
        if (!d->jpegBuffers)
            return failOpen(d->describe(QStringLiteral("out of memory")), true);
        // The stream is described by hand since MJPEG has no encoder context here. `video` stays
        // null, which later code uses to tell the two codecs apart.
        AVCodecParameters *par = d->videoStream->codecpar;
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = AV_CODEC_ID_MJPEG;
        par->codec_tag = MKTAG('M', 'J', 'P', 'G');
        par->format = AV_PIX_FMT_YUVJ420P;
        par->color_range = AVCOL_RANGE_JPEG;
        par->width = params.width;
        par->height = params.height;
    } else {
        const AVCodec *encoder = avcodec_find_encoder(AV_CODEC_ID_RAWVIDEO);
        if (!encoder)
            return failOpen(d->describe(QStringLiteral("no rawvideo encoder")), true);
        d->video = avcodec_alloc_context3(encoder);
        d->video->width = params.width;
        d->video->height = params.height;
        d->video->time_base = timeBase;
        d->video->framerate = frameRate;
        d->video->pix_fmt = AV_PIX_FMT_BGR24;
        ret = avcodec_open2(d->video, encoder, nullptr);
        if (ret < 0)
            return failOpen(d->describe(QStringLiteral("cannot open the video encoder: %1").arg(avErrorText(ret))), true);
        avcodec_parameters_from_context(d->videoStream->codecpar, d->video);
    }
    d->videoStream->time_base = timeBase;
    d->videoStream->avg_frame_rate = frameRate;
    d->videoStream->r_frame_rate = frameRate;

    if (withAudio) {
        const AVCodec *pcm = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
        d->audio = avcodec_alloc_context3(pcm);
        d->audio->sample_fmt = AV_SAMPLE_FMT_S16;
        d->audio->sample_rate = params.audioSampleRate;
        av_channel_layout_default(&d->audio->ch_layout, params.audioChannels);
        // One tick per sample frame, the unit nextAudioPts counts in.
        d->audio->time_base = AVRational{1, params.audioSampleRate};
        ret = avcodec_open2(d->audio, pcm, nullptr);
        if (ret < 0)
            return failOpen(d->describe(QStringLiteral("cannot open the audio encoder: %1").arg(avErrorText(ret))), true);
        d->audioStream = avformat_new_stream(d->format, nullptr);
        avcodec_parameters_from_context(d->audioStream->codecpar, d->audio);
        d->audioStream->time_base = d->audio->time_base;
        d->audioFrame = av_frame_alloc();
        d->audioFrame->format = AV_SAMPLE_FMT_S16;
        d->audioFrame->sample_rate = params.audioSampleRate;
        av_channel_layout_copy(&d->audioFrame->ch_layout, &d->audio->ch_layout);
        d->audioFrame->nb_samples = kAudioChunkFrames;
        if (av_frame_get_buffer(d->audioFrame, 0) < 0)
            return failOpen(d->describe(QStringLiteral("out of memory")), true);
    }

    d->packet = av_packet_alloc();
    if (!d->packet)
        return failOpen(d->describe(QStringLiteral("out of memory")), true);
    if (d->video) {
        d->videoFrame = av_frame_alloc();
        if (!d->videoFrame)
            return failOpen(d->describe(QStringLiteral("out of memory")), true);
        d->videoFrame->format = d->video->pix_fmt;
        d->videoFrame->width = params.width;
        d->videoFrame->height = params.height;
        if (av_frame_get_buffer(d->videoFrame, 0) < 0)
            return failOpen(d->describe(QStringLiteral("out of memory")), true);
    }

    AVDictionary *options = nullptr;
    // Positive biHeight: the rows we store are bottom-up, as AVI readers expect for RGB.
    if (params.codec == MovieCodec::Raw24)
        av_dict_set(&options, "flipped_raw_rgb", "1", 0);
    ret = avformat_write_header(d->format, &options);
    av_dict_free(&options);
    if (ret < 0)
        return failOpen(d->describe(QStringLiteral("cannot write the file header: %1").arg(avErrorText(ret))), true);
    // Pushes the buffered header out to the file, so that a write error shows now and `fileEnd` is
    // right when it is taken as `headerEnd`.
    avio_flush(d->avio);
    if (d->avio->error < 0)
        return failOpen(d->describe(QStringLiteral("cannot write the file header: %1").arg(avErrorText(d->avio->error))), true);
    d->headerWritten = true;
    d->headerEnd = d->fileEnd;
    // Claims room for the index before the first picture, so a disk that is already full makes
    // open() fail instead of a later write.
    if (!d->reserveFor(0)) {
        const QString text = d->error;
        return failOpen(text, true);
    }

    // Pictures fill at most `queueFrames` entries, which leaves at least that many plus four for
    // sound: 8 gives 20 entries, 12 of them out of reach for pictures.
    d->ring.assign(size_t(d->params.queueFrames) * 2 + 4, QueueItem{});
    d->head = d->count = d->videoQueued = 0;
    d->stopping = false;
    // Started last, because the worker uses the muxer, the encoders and the ring without further
    // setup.
    d->worker = std::thread([p = d.get()] { p->workerLoop(); });
    d->open = true;
    qCDebug(lcOutput).noquote() << "Writing movie" << params.path << params.width << "x" << params.height
                                << "period" << params.periodUs << "us";
    return true;
}

bool MovieWriter::isOpen() const
{
    return d->open;
}

bool MovieWriter::writeVideo(const QImage &frame, qint64 slot)
{
    if (!d->open || frame.isNull() || d->failed.load())
        return false;
    // Waits for room for at most one frame period, so a live source is not held up for long. On
    // false, hasFailed() tells a dropped picture from a broken movie.
    return d->enqueueVideo(frame, slot, std::chrono::microseconds(d->params.periodUs));
}

bool MovieWriter::appendVideo(const QImage &frame)
{
    if (!d->open || frame.isNull() || d->failed.load())
        return false;
    // For sources that can wait: the picture takes the next free slot and is not dropped for lack
    // of room.
    return d->enqueueVideo(frame, -1, std::chrono::microseconds(-1));
}

bool MovieWriter::writeAudio(const qint16 *samples, int frames)
{
    if (!d->open || !d->audio || d->failed.load() || frames < 0 || (frames > 0 && !samples))
        return false;
    const int channels = d->params.audioChannels;
    std::unique_lock lock(d->mutex);
    // Audio is never dropped (it would shift the sound against the picture); the worker always
    // empties the queue, so this wait ends.
    d->wakeProducer.wait(lock, [this] { return d->failed.load() || d->count < int(d->ring.size()); });
    if (d->failed.load())
        return false;
    QueueItem &item = d->ring[size_t((d->head + d->count) % int(d->ring.size()))];
    item.kind = QueueItem::Audio;
    item.audio.resize(size_t(frames) * size_t(channels)); // grows once, then reused
    // Copied, so the caller may reuse its buffer as soon as this returns.
    std::copy_n(samples, size_t(frames) * size_t(channels), item.audio.begin());
    item.audioFrames = frames;
    ++d->count;
    lock.unlock();
    d->wakeWorker.notify_one();
    return true;
}

bool MovieWriter::finish(QString *error)
{
    if (!d->open) {
        const QString text = QStringLiteral("Cannot finish movie: no movie is open");
        if (error)
            *error = text;
        return false;
    }
    {
        // Set under the mutex so that the worker cannot check it, miss the change and then sleep
        // through the notification.
        std::lock_guard lock(d->mutex);
        d->stopping = true;
    }
    // The worker first empties the ring. Once it is joined, the encoders, muxer and file belong to
    // this thread.
    d->wakeWorker.notify_all();
    if (d->worker.joinable())
        d->worker.join();

    if (!d->failed.load()) {
        // Flush encoders (none delays frames, but the calls are cheap and keep this general).
        if (d->video) {
            // A null frame tells the encoder that no more input follows; writePacket() then reads
            // until it reports the end.
            avcodec_send_frame(d->video, nullptr);
            d->writePacket(d->video, d->videoStream, true);
        }
        if (d->audio) {
            avcodec_send_frame(d->audio, nullptr);
            d->writePacket(d->audio, d->audioStream, false);
        }
    }
    // The index goes in even after a failure so that what was written still plays.
    int ret = av_write_trailer(d->format);
    if (ret < 0)
        d->fail(d->describe(QStringLiteral("cannot write the index: %1").arg(avErrorText(ret))));
    // The index may still sit in FFmpeg's buffer, and a write error can first show up in this
    // flush.
    avio_flush(d->avio);
    if (d->avio->error < 0)
        d->fail(d->describe(QStringLiteral("write failed: %1").arg(avErrorText(d->avio->error))));
    if (d->reservedEnd > d->fileEnd) {
        // Give back the space claimed ahead and not used.
        ::fallocate(d->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(d->fileEnd), off_t(d->reservedEnd - d->fileEnd));
    }
    // EINVAL is let through, as fsync() gives it for descriptors that do not support syncing.
    if (syncToDisk(d->fd) != 0 && errno != EINVAL)
        d->fail(d->describe(QStringLiteral("write failed: %1").arg(QString::fromLocal8Bit(strerror(errno)))));
    const int fd = d->fd;
    // Cleared first so that releaseAll() does not close the same descriptor again. The result of
    // close() counts because some file systems report a failed write only then.
    d->fd = -1;
    if (::close(fd) != 0)
        d->fail(d->describe(QStringLiteral("write failed: %1").arg(QString::fromLocal8Bit(strerror(errno)))));
    d->releaseAll();
    d->ring.clear();
    d->open = false;
    // releaseAll() leaves the counters, the settings and the error alone, so they can be read
    // until the next open().
    const bool ok = !d->failed.load();
    qCDebug(lcOutput).noquote() << "Closed movie" << d->params.path << d->framesWritten.load() << "frames"
                                << (ok ? "" : "after an error");
    if (!ok && error)
        *error = errorString();
    return ok;
}

qint64 MovieWriter::framesWritten() const
{
    // Counts pictures the muxer has accepted, so it lags behind writeVideo() by whatever is still
    // queued.
    return d->framesWritten.load();
}

qint64 MovieWriter::framesDropped() const
{
    // Counts pictures that found no room in time, not those refused because no movie was open or
    // an error had occurred.
    return d->framesDropped.load();
}

qint64 MovieWriter::audioFramesWritten() const
{
    // A sample frame holds one sample for each channel and counts once.
    return d->audioFramesWritten.load();
}

bool MovieWriter::hasFailed() const
{
    return d->failed.load();
}

QString MovieWriter::errorString() const
{
    std::lock_guard lock(d->mutex);
    return d->error;
}

MovieParams MovieWriter::params() const
{
    // `queueFrames` may differ from what the caller passed, as open() limits it to 1..256.
    return d->params;
}

} // namespace quorvix::engine
