// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/movie/moviewriter.h"

#include "engine/output/files/writetarget.h"
#include "engine/output/movie/avisink.h"
#include "engine/output/movie/movieaudiotrack.h"
#include "engine/output/movie/moviefile.h"
#include "engine/output/movie/moviequeue.h"
#include "engine/output/movie/videoencoder.h"
#include "engine/output/outputlog.h"
#include "engine/source/jpegdecoder.h"
#include "engine/util/workerthread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>

#include <QFileInfo>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace quorvix::engine {

namespace {

// What open() refuses before touching the disk; empty when the parameters are fine.
QString checkParams(const MovieParams &params)
{
    if (const QString why = unwritableNameReason(params.path); !why.isEmpty())
        return params.path.isEmpty() ? QStringLiteral("Cannot write movie: %1").arg(why)
                                     : QStringLiteral("Cannot write movie \"%1\": %2").arg(params.path, why);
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

    // Encoders and muxer; touched by the writer thread only while it runs.
    AviSink sink;
    std::unique_ptr<VideoEncoder> video;
    AVStream *videoStream = nullptr;
    AVRational frameTime{1, 1}; // one tick per frame
    qint64 nextVideoPts = 0;
    MovieAudioTrack audio;
    AVPacket *packet = nullptr;
    std::atomic<qint64> timelineEnd{0};
    std::atomic<qint64> framesInFile{-1}; // set when a repair had the last word on the count

    MovieQueue queue;

    std::atomic<qint64> framesDropped{0};
    std::atomic<qint64> framesPassedThrough{0};
    std::atomic<qint64> framesUndecodable{0};
    JpegDecoder jpegDecoder; // writer thread
    std::atomic<bool> failed{false};
    mutable std::mutex errorMutex;
    QString error;
    QString placementNote;

    // Where the bytes go, and when they reach the disk. Its sync thread reports to fail(), so it
    // goes before what that uses.
    MovieFile file;
    // Last, so that it is joined before anything it uses goes away.
    WorkerThread worker{"movie-writer"};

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
        qCDebug(lcOutput).noquote() << text;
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
            placementNote.clear();
        }
        failed = false;
        framesDropped = 0;
        framesPassedThrough = 0;
        framesUndecodable = 0;
        timelineEnd = 0;
        framesInFile = -1;
        nextVideoPts = 0;
        audio.reset();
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
        QString reason;
        if (audio.add(sink, params.audioSampleRate, params.audioChannels, &reason))
            return true;
        *text = describe(reason);
        return false;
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
        file.startSyncing([this](const QString &failure) { fail(failure); });
        return true;
    }

    // A failed open() leaves nothing behind: no file it created, no thread, no memory.
    bool failOpen(const QString &text, QString *errorOut)
    {
        qCDebug(lcOutput).noquote() << text;
        if (errorOut)
            *errorOut = text;
        {
            std::lock_guard lock(errorMutex);
            error = text;
        }
        file.stopSyncing();
        sink.discard();
        file.abandon();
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
        // A camera's JPEG was checked when the session took it from the camera; here only its size
        // must be the movie's.
        if (!jpeg.isEmpty() && params.codec == MovieCodec::Mjpeg && params.keepCameraJpeg
            && item.size == QSize(params.width, params.height)) {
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
                if (picture.isNull() && !jpeg.isEmpty()) {
                    picture = jpegDecoder.decode(jpeg, {}, &reason);
                    // Damage between intact markers shows only now: the frame is left out like a
                    // dropped one (the slot stays empty), and the movie goes on.
                    if (picture.isNull()) {
                        qCDebug(lcOutput, "Movie \"%s\": a camera frame left out: %s", qPrintable(params.path),
                                qPrintable(reason));
                        ++framesUndecodable;
                        return true;
                    }
                }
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

    // Encodes sound; a failure stops the movie like any other.
    bool writeAudioSamples(const qint16 *samples, int frames)
    {
        QString reason;
        if (audio.write(samples, frames, packet, muxer(), &reason))
            return true;
        if (!reason.isEmpty())
            fail(describe(reason));
        return false;
    }

    MovieAudioTrack::Mux muxer()
    {
        return [this](AVStream *stream, AVRational timeBase) { return mux(stream, timeBase); };
    }

    void release()
    {
        video.reset();
        audio.release();
        av_packet_free(&packet);
        videoStream = nullptr;
        queue.clear();
    }

    bool enqueueVideo(const QImage &frame, const QByteArray &jpeg, QSize size, const PictureRef &picture, qint64 slot,
                      std::chrono::microseconds maxWait, bool countDrop)
    {
        if (!open.load() || (frame.isNull() && jpeg.isEmpty() && !picture) || failed.load())
            return false;
        const MovieQueue::Push result = queue.pushVideo(frame, jpeg, size, picture, slot, maxWait);
        if (result == MovieQueue::Push::Full && countDrop)
            ++framesDropped;
        return result == MovieQueue::Push::Queued;
    }

    // The steps of finish(), in order. Writes what is left and the index; false when the file
    // was not closed whole.
    bool closeStreams()
    {
        padTimeline();
        QString reason;
        if (audio.isOn() && !failed.load() && !audio.flush(packet, muxer(), &reason) && !reason.isEmpty())
            fail(describe(reason));
        QString text;
        const bool closedWhole = sink.finish(&text);
        if (!closedWhole)
            fail(text);
        release();
        return closedWhole;
    }

    // Gives the file its name, and says where it went when that is not the name asked for.
    void placeFile(bool closedWhole)
    {
        if (sink.videoPackets() == 0) {
            // A file with no frame is no movie (no reader opens it): it never replaces what is at
            // the target, and none is left where there was nothing.
            file.abandon();
            return;
        }
        const bool partial = failed.load();
        const MovieFile::Placement placement = file.place(partial, closedWhole);
        if (placement.framesInFile >= 0)
            framesInFile = placement.framesInFile;
        if (!placement.placed) {
            fail(describe(placement.error));
            // The first failure may be another one; where the movie went must still be said.
            std::lock_guard lock(errorMutex);
            if (!error.contains(placement.error))
                error = joinSentences(error, placement.error);
            return;
        }
        const bool sameName = QFileInfo(placement.path).fileName() == QFileInfo(file.targetPath()).fileName();
        std::lock_guard lock(errorMutex);
        if (partial) {
            error = joinSentences(
                error, sameName ? QStringLiteral("What was recorded before that was saved as \"%1\".").arg(placement.path)
                                : QStringLiteral("What was recorded before that was saved as \"%1\"; \"%2\" was left as it was.")
                                      .arg(placement.path, params.path));
        } else if (!sameName) {
            // The movie is whole, only its name differs: a success that says where it is.
            placementNote = describe(QStringLiteral("the name was taken by something that is not a file; the movie was saved as \"%1\"")
                                         .arg(placement.path));
            qCDebug(lcOutput).noquote() << placementNote;
        }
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
        qCDebug(lcOutput).noquote() << text;
        if (error)
            *error = text;
        return false;
    }
    QString text = checkParams(params);
    if (!text.isEmpty())
        return d->failOpen(text, error);
    d->reset(params);
    const int fd = d->file.open(params.path, &text);
    if (fd < 0)
        return d->failOpen(text, error);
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
    return d->enqueueVideo(frame, {}, frame.size(), {}, slot, std::chrono::microseconds(d->params.periodUs), true);
}

bool MovieWriter::writeVideo(const VideoFrame &frame, qint64 slot)
{
    return d->enqueueVideo(frame.image, frame.jpeg, frame.size, frame.picture, slot, std::chrono::microseconds(d->params.periodUs),
                           true);
}

bool MovieWriter::appendVideo(const QImage &frame)
{
    return d->enqueueVideo(frame, {}, frame.size(), {}, -1, std::chrono::microseconds(-1), false);
}

bool MovieWriter::appendVideo(const VideoFrame &frame)
{
    return d->enqueueVideo(frame.image, frame.jpeg, frame.size, frame.picture, -1, std::chrono::microseconds(-1), false);
}

bool MovieWriter::tryAppendVideo(const QImage &frame)
{
    return d->enqueueVideo(frame, {}, frame.size(), {}, -1, std::chrono::microseconds(0), false);
}

bool MovieWriter::tryAppendVideo(const VideoFrame &frame)
{
    return d->enqueueVideo(frame.image, frame.jpeg, frame.size, frame.picture, -1, std::chrono::microseconds(0), false);
}

int MovieWriter::queuedVideoFrames() const
{
    return d->queue.videoFrames();
}

bool MovieWriter::writeAudio(const qint16 *samples, int frames)
{
    if (!d->open || !d->audio.isOn() || d->failed.load() || frames < 0 || (frames > 0 && !samples))
        return false;
    return d->queue.pushAudio(samples, frames, d->params.audioChannels) == MovieQueue::Push::Queued;
}

bool MovieWriter::finish(QString *error)
{
    if (!d->open) {
        const QString text = QStringLiteral("Cannot finish movie: no movie is open");
        qCDebug(lcOutput).noquote() << text;
        if (error)
            *error = text;
        return false;
    }
    // Producers are turned away; the writer empties the queue and ends.
    d->queue.close();
    d->worker.join();
    d->file.stopSyncing();
    const bool closedWhole = d->closeStreams();
    d->open = false;
    d->placeFile(closedWhole);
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

qint64 MovieWriter::framesPassedThrough() const
{
    return d->framesPassedThrough.load();
}

qint64 MovieWriter::framesUndecodable() const
{
    return d->framesUndecodable.load();
}

qint64 MovieWriter::audioFramesWritten() const
{
    return d->audio.framesWritten();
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
    return d->file.savedPath();
}

QString MovieWriter::placementNote() const
{
    std::lock_guard lock(d->errorMutex);
    return d->placementNote;
}

MovieParams MovieWriter::params() const
{
    return d->params;
}

} // namespace quorvix::engine
