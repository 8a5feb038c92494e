#include "engine/output/movie/moviewriter.h"

#include "engine/averror.h"

#include "engine/output/repair/avirepair.h"
#include "engine/output/movie/avisink.h"
#include "engine/output/movie/moviequeue.h"
#include "engine/output/outputlog.h"
#include "engine/output/movie/videoencoder.h"
#include "engine/source/jpegdecoder.h"
#include "engine/output/files/writetarget.h"
#include "engine/util/workerthread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>

#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace quorvix::engine {

namespace {

constexpr int kAudioChunkFrames = 4096;
// How much of a movie a power cut may cost: its data is forced to the disk this often.
constexpr auto kSyncInterval = std::chrono::seconds(1);

// What open() refuses before touching the disk; empty when the parameters are fine.
QString checkParams(const MovieParams &params)
{
    if (params.path.isEmpty())
        return QStringLiteral("Cannot write movie: the file name is empty");
    if (params.width <= 0 || params.height <= 0 || params.width > 16384 || params.height > 16384
        || (params.codec == MovieCodec::Mjpeg && ((params.width | params.height) & 1)))
        return QStringLiteral("Movie \"%1\": unsupported frame size %2x%3").arg(params.path).arg(params.width).arg(params.height);
    if (params.periodUs <= 0 || params.periodUs > 60'000'000)
        return QStringLiteral("Movie \"%1\": invalid frame period %2 us").arg(params.path).arg(params.periodUs);
    if (params.audioSampleRate > 0
        && (params.audioChannels < 1 || params.audioChannels > 8 || params.audioSampleRate > 384000))
        return QStringLiteral("Movie \"%1\": unsupported audio format %2 Hz, %3 channels").arg(params.path).arg(params.audioSampleRate).arg(params.audioChannels);
    return {};
}

// Error texts are sentences, some without their full stop.
QString joinSentences(const QString &first, const QString &second)
{
    if (first.isEmpty())
        return second;
    return first + (first.endsWith(QLatin1Char('.')) ? QStringLiteral(" ") : QStringLiteral(". ")) + second;
}

} // namespace

struct MovieWriter::Private
{
    MovieParams params;
    std::atomic<bool> open{false};

    // Encoders and file; touched by the writer thread only while it runs.
    WriteTarget target;
    AviSink sink;
    std::unique_ptr<VideoEncoder> video;
    AVStream *videoStream = nullptr;
    AVRational frameTime{1, 1}; // one tick per frame
    qint64 nextVideoPts = 0;
    AVCodecContext *audio = nullptr; // PCM s16le
    AVStream *audioStream = nullptr;
    AVFrame *audioFrame = nullptr;
    qint64 nextAudioPts = 0;
    AVPacket *packet = nullptr;
    std::atomic<qint64> timelineEnd{0};
    std::atomic<qint64> framesInFile{-1}; // set when a repair had the last word on the count

    MovieQueue queue;

    std::atomic<qint64> framesDropped{0};
    std::atomic<qint64> framesPassedThrough{0};
    JpegDecoder jpegDecoder; // writer thread
    std::atomic<qint64> audioFramesWritten{0};
    std::atomic<bool> failed{false};
    mutable std::mutex errorMutex;
    QString error;
    QString savedPath;

    // A second descriptor of the movie's file, for the thread that syncs it while it is written.
    int syncFd = -1;

    // Last, so that they are joined before anything they use goes away.
    WorkerThread worker{"movie-writer"};
    WorkerThread syncer{"movie-sync"};

    QString describe(const QString &what) const
    {
        return QStringLiteral("Movie \"%1\": %2").arg(params.path, what);
    }

    // Records the first failure and turns producers away; the file still gets its index.
    void fail(const QString &text)
    {
        {
            std::lock_guard lock(errorMutex);
            if (failed.load())
                return;
            error = text;
            failed = true;
        }
        qCWarning(lcOutput).noquote() << text;
        queue.refuse();
    }

    // The steps of open(), in order; those that can fail leave the reason in `text`.
    void reset(const MovieParams &p)
    {
        params = p;
        params.queueFrames = std::clamp(p.queueFrames, 1, 256);
        {
            std::lock_guard lock(errorMutex);
            error.clear();
            savedPath.clear();
        }
        failed = false;
        framesDropped = 0;
        framesPassedThrough = 0;
        timelineEnd = 0;
        framesInFile = -1;
        audioFramesWritten = 0;
        nextVideoPts = nextAudioPts = 0;
    }

    bool addVideoStream(QString *text)
    {
        QString reason;
        video = params.codec == MovieCodec::Mjpeg ? createMjpegEncoder(params.width, params.height, params.quality, &reason)
                                                  : createRawBgrEncoder(params.width, params.height, &reason);
        if (!video) {
            *text = describe(reason);
            return false;
        }
        videoStream = sink.addStream(text);
        if (!videoStream)
            return false;
        // Reducing changes nothing in the file (the muxer reduces it too) but keeps the numbers
        // small; 1000000/66667 is already in lowest terms and stays exact.
        av_reduce(&frameTime.num, &frameTime.den, params.periodUs, 1000000, INT_MAX);
        const AVRational frameRate{frameTime.den, frameTime.num};
        video->describeStream(videoStream->codecpar, frameRate);
        videoStream->time_base = frameTime;
        videoStream->avg_frame_rate = frameRate;
        videoStream->r_frame_rate = frameRate;
        return true;
    }

    bool addAudioStream(QString *text)
    {
        if (params.audioSampleRate <= 0)
            return true;
        const AVCodec *pcm = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
        audio = pcm ? avcodec_alloc_context3(pcm) : nullptr;
        if (!audio) {
            *text = describe(QStringLiteral("no PCM audio encoder"));
            return false;
        }
        audio->sample_fmt = AV_SAMPLE_FMT_S16;
        audio->sample_rate = params.audioSampleRate;
        av_channel_layout_default(&audio->ch_layout, params.audioChannels);
        audio->time_base = AVRational{1, params.audioSampleRate};
        const int ret = avcodec_open2(audio, pcm, nullptr);
        if (ret < 0) {
            *text = describe(QStringLiteral("cannot open the audio encoder: %1").arg(avErrorText(ret)));
            return false;
        }
        audioStream = sink.addStream(text);
        if (!audioStream)
            return false;
        avcodec_parameters_from_context(audioStream->codecpar, audio);
        audioStream->time_base = audio->time_base;
        audioFrame = av_frame_alloc();
        if (audioFrame) {
            audioFrame->format = AV_SAMPLE_FMT_S16;
            audioFrame->sample_rate = params.audioSampleRate;
            av_channel_layout_copy(&audioFrame->ch_layout, &audio->ch_layout);
            audioFrame->nb_samples = kAudioChunkFrames;
        }
        if (!audioFrame || av_frame_get_buffer(audioFrame, 0) < 0) {
            *text = describe(QStringLiteral("out of memory"));
            return false;
        }
        return true;
    }

    bool writeHeader(QString *text)
    {
        packet = av_packet_alloc();
        if (!packet) {
            *text = describe(QStringLiteral("out of memory"));
            return false;
        }
        AVDictionary *options = nullptr;
        video->addMuxerOptions(&options);
        const bool ok = sink.writeHeader(&options, text);
        av_dict_free(&options);
        return ok;
    }

    bool startWriting(QString *text)
    {
        queue.reset(params.queueFrames);
        if (!worker.start([this](std::stop_token stop) { writeQueued(stop); }, text))
            return false;
        // Without the periodic sync a movie is still written whole; only a power cut would cost
        // more of it.
        if (!syncer.start([this](std::stop_token stop) { syncPeriodically(stop); }))
            stopSyncing();
        return true;
    }

    // The kernel may keep written data in memory for many seconds (minutes on some machines); a
    // power cut loses all of it. Forcing it out every second bounds the loss, on a thread of its
    // own so that neither the capture nor the writer ever waits for the disk.
    void syncPeriodically(std::stop_token stop)
    {
        // The journal entry and the file's name go to the disk before any of the file's data is
        // synced, so a power cut never leaves synced frames that no entry names. Done here, not
        // on the writer thread, so that a slow disk costs no frame at the start.
        target.syncClaim();
        auto next = std::chrono::steady_clock::now() + kSyncInterval;
        while (syncFd >= 0 && sleepUntil(stop, next)) {
            if (::fdatasync(syncFd) != 0 && errno != EINVAL && errno != EINTR && errno != EROFS) {
                const int err = errno;
                fail(describe(QStringLiteral("write failed: %1").arg(QString::fromLocal8Bit(std::strerror(err)))));
                return;
            }
            next = std::max(next + kSyncInterval, std::chrono::steady_clock::now());
        }
    }

    void stopSyncing()
    {
        syncer.stop();
        if (syncFd >= 0)
            ::close(std::exchange(syncFd, -1));
    }

    // A failed open() leaves nothing behind: no file it created, no thread, no memory.
    bool failOpen(const QString &text, QString *errorOut)
    {
        qCWarning(lcOutput).noquote() << text;
        if (errorOut)
            *errorOut = text;
        {
            std::lock_guard lock(errorMutex);
            error = text;
        }
        stopSyncing();
        sink.discard();
        target.abandon();
        release();
        return false;
    }

    // The writer thread: writes what the queue hands out until it is closed and empty.
    void writeQueued(std::stop_token stop)
    {
        while (MovieQueueItem *item = queue.front(stop)) {
            // After a failure the queue is still emptied so producers never wait on a dead writer.
            if (!failed.load()) {
                if (item->kind == MovieQueueItem::Video)
                    writeFrame(*item);
                else
                    writeAudioSamples(item->audio.data(), item->audioFrames);
            }
            queue.popFront();
        }
    }

    // The frame's place on the timeline: its slot, but never before a place already used.
    qint64 nextSlot(qint64 slot)
    {
        qint64 pts = slot >= 0 ? slot : nextVideoPts;
        pts = std::max(pts, nextVideoPts);
        nextVideoPts = pts + 1;
        return pts;
    }

    bool writeFrame(const MovieQueueItem &item)
    {
        const QByteArray &jpeg = item.jpeg;
        QString reason;
        if (!jpeg.isEmpty() && params.codec == MovieCodec::Mjpeg && params.keepCameraJpeg && checkCameraJpeg(jpegDecoder, jpeg, QSize(params.width, params.height))) {
            if (!takeJpeg(jpeg)) {
                fail(describe(QStringLiteral("out of memory")));
                return false;
            }
            ++framesPassedThrough;
        } else {
            bool encoded = false;
            // The source's own pixels are the cheapest to compress: no conversion through RGB.
            if (item.picture) {
                encoded = video->encode(item.picture.get(), packet, &reason);
            } else {
                QImage picture = item.image;
                if (picture.isNull() && !jpeg.isEmpty())
                    picture = jpegDecoder.decode(jpeg, {}, &reason);
                encoded = !picture.isNull() && video->encode(picture, packet, &reason);
            }
            if (!encoded) {
                fail(describe(reason.isEmpty() ? QStringLiteral("a frame without a picture") : reason));
                return false;
            }
        }
        packet->pts = packet->dts = nextSlot(item.slot);
        packet->duration = 1;
        return mux(videoStream, frameTime);
    }

    // The packet refers to the camera's bytes as they are; the muxer lets go of them when written.
    bool takeJpeg(const QByteArray &jpeg)
    {
        av_packet_unref(packet);
        auto *held = new QByteArray(jpeg);
        AVBufferRef *buffer = av_buffer_create(
            reinterpret_cast<uint8_t *>(const_cast<char *>(held->constData())), size_t(held->size()),
            [](void *opaque, uint8_t *) { delete static_cast<QByteArray *>(opaque); }, held, AV_BUFFER_FLAG_READONLY);
        if (!buffer) {
            delete held;
            return false;
        }
        packet->buf = buffer;
        packet->data = buffer->data;
        packet->size = int(held->size());
        packet->flags |= AV_PKT_FLAG_KEY;
        return true;
    }

    // Dropped slots at the very end leave no frame after them for the muxer to fill the gap up to,
    // so one empty chunk marks the last slot: the file then lasts as long as the recording did and
    // its frame count is frames written plus frames dropped.
    void padTimeline()
    {
        const qint64 end = timelineEnd.load();
        if (failed.load() || end <= nextVideoPts || sink.videoPackets() == 0)
            return;
        av_packet_unref(packet);
        packet->pts = packet->dts = end - 1;
        packet->duration = 1;
        nextVideoPts = end;
        mux(videoStream, frameTime);
    }

    // Hands `packet` to the file; the sink takes its reference whatever happens.
    bool mux(AVStream *stream, AVRational timeBase)
    {
        QString text;
        if (sink.write(packet, stream, timeBase, &text))
            return true;
        fail(text);
        return false;
    }

    // Passes on what the audio encoder has finished.
    bool drainAudio()
    {
        for (;;) {
            const int ret = avcodec_receive_packet(audio, packet);
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
                return true;
            if (ret < 0) {
                fail(describe(QStringLiteral("audio encoding failed: %1").arg(avErrorText(ret))));
                return false;
            }
            if (!mux(audioStream, audio->time_base))
                return false;
        }
    }

    bool writeAudioSamples(const qint16 *samples, int frames)
    {
        const int channels = params.audioChannels;
        while (frames > 0) {
            const int chunk = std::min(frames, kAudioChunkFrames);
            int ret = av_frame_make_writable(audioFrame);
            if (ret < 0) {
                fail(describe(QStringLiteral("out of memory: %1").arg(avErrorText(ret))));
                return false;
            }
            audioFrame->nb_samples = chunk;
            std::memcpy(audioFrame->data[0], samples, size_t(chunk) * size_t(channels) * sizeof(qint16));
            audioFrame->pts = nextAudioPts;
            nextAudioPts += chunk;
            ret = avcodec_send_frame(audio, audioFrame);
            audioFrame->nb_samples = kAudioChunkFrames;
            if (ret < 0) {
                fail(describe(QStringLiteral("audio encoding failed: %1").arg(avErrorText(ret))));
                return false;
            }
            if (!drainAudio())
                return false;
            audioFramesWritten += chunk;
            samples += qsizetype(chunk) * channels;
            frames -= chunk;
        }
        return true;
    }

    void release()
    {
        video.reset();
        av_frame_free(&audioFrame);
        av_packet_free(&packet);
        avcodec_free_context(&audio);
        videoStream = audioStream = nullptr;
        queue.clear();
    }

    bool enqueueVideo(const QImage &frame, const QByteArray &jpeg, const PictureRef &picture, qint64 slot,
                      std::chrono::microseconds maxWait, bool countDrop)
    {
        if (!open.load() || (frame.isNull() && jpeg.isEmpty() && !picture) || failed.load())
            return false;
        const MovieQueue::Push result = queue.pushVideo(frame, jpeg, picture, slot, maxWait);
        if (result == MovieQueue::Push::Full && countDrop)
            ++framesDropped;
        return result == MovieQueue::Push::Queued;
    }
};

MovieWriter::MovieWriter()
    : d(std::make_unique<Private>())
{
}

MovieWriter::~MovieWriter()
{
    if (d->open)
        finish(nullptr);
}

bool MovieWriter::open(const MovieParams &params, QString *error)
{
    if (d->open) {
        // Leave the open movie alone; only report.
        const QString text = QStringLiteral("Movie \"%1\": a movie is already open (\"%2\")").arg(params.path, d->params.path);
        qCWarning(lcOutput).noquote() << text;
        if (error)
            *error = text;
        return false;
    }
    QString text = checkParams(params);
    if (!text.isEmpty())
        return d->failOpen(text, error);
    d->reset(params);
    if (!d->target.open(params.path, WriteTarget::Kind::Movie, &text))
        return d->failOpen(text, error);
    const int fd = d->target.takeTempFd();
    d->syncFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (!d->sink.open(params.path, fd, &text) || !d->addVideoStream(&text) || !d->addAudioStream(&text)
        || !d->writeHeader(&text) || !d->startWriting(&text))
        return d->failOpen(text, error);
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
    return d->enqueueVideo(frame, {}, {}, slot, std::chrono::microseconds(d->params.periodUs), true);
}

bool MovieWriter::writeVideo(const VideoFrame &frame, qint64 slot)
{
    return d->enqueueVideo(frame.image, frame.jpeg, frame.picture, slot, std::chrono::microseconds(d->params.periodUs),
                           true);
}

bool MovieWriter::appendVideo(const QImage &frame)
{
    return d->enqueueVideo(frame, {}, {}, -1, std::chrono::microseconds(-1), false);
}

bool MovieWriter::tryAppendVideo(const QImage &frame)
{
    return d->enqueueVideo(frame, {}, {}, -1, std::chrono::microseconds(0), false);
}

int MovieWriter::queuedVideoFrames() const
{
    return d->queue.videoFrames();
}

bool MovieWriter::writeAudio(const qint16 *samples, int frames)
{
    if (!d->open || !d->audio || d->failed.load() || frames < 0 || (frames > 0 && !samples))
        return false;
    return d->queue.pushAudio(samples, frames, d->params.audioChannels) == MovieQueue::Push::Queued;
}

bool MovieWriter::finish(QString *error)
{
    if (!d->open) {
        const QString text = QStringLiteral("Cannot finish movie: no movie is open");
        if (error)
            *error = text;
        return false;
    }
    // Producers are turned away; the writer empties the queue and ends.
    d->queue.close();
    d->worker.join();
    d->stopSyncing();

    d->padTimeline();
    if (d->audio && !d->failed.load()) {
        // PCM delays nothing, but flushing keeps the encoder's contract.
        avcodec_send_frame(d->audio, nullptr);
        d->drainAudio();
    }
    QString text;
    const bool closedWhole = d->sink.finish(&text);
    if (!closedWhole)
        d->fail(text);
    d->release();
    d->open = false;
    if (d->sink.videoPackets() == 0) {
        // A file with no frame is no movie (no reader opens it): it never replaces what is at the
        // target, and none is left where there was nothing.
        d->target.abandon();
    } else {
        if (!closedWhole) {
            // The index may not have made it out whole (an I/O error while closing): mend the
            // file so that it plays and its count is what it holds.
            const AviRepairReport report = repairAvi(d->target.tempPath());
            if (report.outcome == AviRepairReport::Outcome::Repaired || report.outcome == AviRepairReport::Outcome::AlreadyWhole)
                d->framesInFile = report.videoFrames;
        }
        // What was recorded before a failure still plays, so it is kept; but a complete movie
        // already at the target is worth more than a partial one, which goes beside it.
        const bool partial = d->failed.load();
        QString placedAs;
        if (!d->target.place(&text, &placedAs, partial ? QStringLiteral("partial") : QString())) {
            d->fail(d->describe(text));
            // The first failure may be another one; where the movie went must still be said.
            std::lock_guard lock(d->errorMutex);
            if (!d->error.contains(text))
                d->error = joinSentences(d->error, text);
        } else {
            {
                std::lock_guard lock(d->errorMutex);
                d->savedPath = placedAs;
            }
            if (partial) {
                std::lock_guard lock(d->errorMutex);
                d->error = joinSentences(
                    d->error, QFileInfo(placedAs).fileName() == QFileInfo(d->target.targetPath()).fileName()
                                  ? QStringLiteral("What was recorded before that was saved as \"%1\".").arg(placedAs)
                                  : QStringLiteral("What was recorded before that was saved as \"%1\"; \"%2\" was left as it was.")
                                        .arg(placedAs, d->params.path));
            } else if (QFileInfo(placedAs).fileName() != QFileInfo(d->target.targetPath()).fileName()) {
                d->fail(d->describe(QStringLiteral("the name was taken by something that is not a file; the movie was saved as \"%1\"").arg(placedAs)));
            }
        }
    }
    const bool ok = !d->failed.load();
    qCDebug(lcOutput).noquote() << "Closed movie" << d->params.path << framesWritten() << "frames"
                                << (ok ? "" : "after an error");
    if (!ok && error)
        *error = errorString();
    return ok;
}

void MovieWriter::endTimelineAt(qint64 slotCount)
{
    d->timelineEnd = slotCount;
}

qint64 MovieWriter::framesWritten() const
{
    const qint64 repaired = d->framesInFile.load();
    return repaired >= 0 ? repaired : d->sink.videoPackets();
}

qint64 MovieWriter::framesDropped() const
{
    return d->framesDropped.load();
}

qint64 MovieWriter::audioFramesWritten() const
{
    return d->audioFramesWritten.load();
}

bool MovieWriter::hasFailed() const
{
    return d->failed.load();
}

QString MovieWriter::errorString() const
{
    std::lock_guard lock(d->errorMutex);
    return d->error;
}

QString MovieWriter::savedPath() const
{
    std::lock_guard lock(d->errorMutex);
    return d->savedPath;
}

MovieParams MovieWriter::params() const
{
    return d->params;
}

} // namespace quorvix::engine

namespace quorvix::engine {

qint64 MovieWriter::framesPassedThrough() const
{
    return d->framesPassedThrough.load();
}

} // namespace quorvix::engine
