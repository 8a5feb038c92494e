// SPDX-License-Identifier: LGPL-2.1-or-later
// Stills, frame-by-frame movies and presets (timed movies: QuorvixXMovieCapture.cpp). The engine
// does the work; this file adds what belongs to a widget: the status text and waits that keep the
// window live.
#include "QuorvixXPrivate.h"

#include "CaptureFolders.h"

#include "engine/output/presets/capturepreset.h"
#include "engine/output/movie/moviewriter.h"
#include "engine/output/presets/presetstore.h"
#include "engine/output/movie/recording.h"
#include "engine/output/stills/stillwriter.h"
#include "engine/source/capturesession.h"
#include "engine/util/background.h"

#include <QApplication>
#include <QDir>
#include <QJsonObject>
#include <QPointer>

#include <utility>

namespace quorvix {

namespace {

engine::MovieCodec movieCodec(QuorvixX::Codec codec)
{
    return codec == QuorvixX::Codec::Mjpeg ? engine::MovieCodec::Mjpeg : engine::MovieCodec::Raw24;
}

} // namespace

engine::RecordingSettings QuorvixX::Private::recordingSettings() const
{
    engine::RecordingSettings settings;
    settings.path = m_aviFile;
    settings.codec = movieCodec(m_compression.codec);
    settings.quality = m_compression.quality;
    settings.keepCameraJpeg = m_compression.keepCameraJpeg;
    settings.periodUs = m_microSecPerFrame;
    settings.limitMs = m_limitEnabled ? qint64(m_timeLimitS) * 1000 : 0;
    settings.audio = m_captureAudio ? engine::AudioChoice::ForDriver : engine::AudioChoice::None;
    return settings;
}

// --- stills ----------------------------------------------------------------------------------

bool QuorvixX::CaptureFrame(const qint16 &quality, const qint32 &format)
{
    if (format != engine::StillBmp && format != engine::StillJpeg) {
        fail(QStringLiteral("Cannot capture a frame: unknown format %1 (0 is BMP, 1 is JPEG)").arg(format));
        return false;
    }
    if (format == engine::StillJpeg && (quality < 0 || quality > 100)) {
        fail(QStringLiteral("Cannot capture a frame: JPEG quality must be 0 to 100, not %1").arg(quality));
        return false;
    }
    if (!notWaiting(QStringLiteral("capture a frame")))
        return false;
    if (!d->m_session) {
        fail(QStringLiteral("Cannot capture a frame: no driver is connected"));
        return false;
    }
    // The last frame before a loss would be stale: refuse rather than pass it off as current.
    if (!d->m_session->isStreaming()) {
        fail(QStringLiteral("Cannot capture a frame: %1").arg(noSignalReason()));
        return false;
    }
    // The newest frame, not the next: waiting for one would only add latency.
    const engine::FrameFeedPtr feed = d->m_session->feed();
    if (!feed || feed->latestUndecoded().isNull()) {
        fail(QStringLiteral("Cannot capture a frame: the driver has not delivered a frame yet"));
        return false;
    }
    // True means the file is complete on disk, so the call waits for the write, but on a worker
    // thread, together with making the full-size picture (a camera's JPEG is decoded there): a
    // slow disk or a large frame never freezes the window.
    const capture_folders::Target target = capture_folders::resolve(d->m_bmpFile, capture_folders::Kind::Still);
    const int stillQuality = quality;
    const int stillFormat = format;
    const QPointer<QuorvixX> alive(this);
    const bool ok = waitLive("still-writer", "writing a still", [feed, target, stillFormat, stillQuality](QString *e) {
        QString why;
        if (!capture_folders::makeFolder(target, &why)) {
            *e = QStringLiteral("Cannot capture a frame: %1").arg(why);
            return false;
        }
        QString reason;
        const QImage frame = feed->latestWhole(engine::kWholeFrameWaitMs, &reason).image;
        if (frame.isNull()) {
            *e = QStringLiteral("Cannot capture a frame: %1").arg(reason.isEmpty() ? QStringLiteral("no frame") : reason);
            return false;
        }
        return engine::writeStill(frame, target.path, stillFormat, stillQuality, e);
    });
    if (ok && alive && target.path != d->m_bmpFile)
        showSavedNote(QStringLiteral("Still saved as \"%1\"").arg(QDir::toNativeSeparators(target.path)));
    return ok;
}

// --- frame-by-frame --------------------------------------------------------------------------

bool QuorvixX::OpenFrameByFrame()
{
    if (!d->m_session) {
        fail(QStringLiteral("Cannot open a frame-by-frame movie: no driver is connected"));
        return false;
    }
    if (d->m_capturing) {
        fail(QStringLiteral("Cannot open a frame-by-frame movie: a capture is running"));
        return false;
    }
    if (!notWaiting(QStringLiteral("open a frame-by-frame movie")))
        return false;
    if (d->m_frameByFrame) {
        fail(QStringLiteral("Cannot open a frame-by-frame movie: \"%1\" is already open").arg(d->m_frameByFrame->params().path));
        return false;
    }
    engine::RecordingSettings settings = d->recordingSettings();
    const capture_folders::Target target = capture_folders::resolve(settings.path, capture_folders::Kind::Movie);
    settings.path = target.path;
    engine::MovieParams params;
    QString error;
    if (!engine::movieParamsFor(settings, engine::deliveredFrameSize(*d->m_session), &params, &error)) {
        fail(error);
        return false;
    }
    // Creating the folder, the file and its first chunks is disk work: on a worker.
    auto writer = std::make_shared<engine::MovieWriter>();
    const QPointer<QuorvixX> alive(this);
    const bool opened = waitOffThread("movie-open", "opening a movie", [writer, params, target](QString *e) {
        QString why;
        if (!capture_folders::makeFolder(target, &why)) {
            *e = QStringLiteral("Cannot open a frame-by-frame movie: %1").arg(why);
            return false;
        }
        return writer->open(params, e);
    }, &error);
    if (!alive || (opened && !d->m_session)) {
        // Gone, or disconnected meanwhile: the movie is closed (empty) rather than left open.
        if (opened)
            engine::runInBackground("movie-finish", [writer] { writer->finish(); });
        if (alive)
            fail(QStringLiteral("Cannot open a frame-by-frame movie: the driver was disconnected"));
        return false;
    }
    if (!opened) {
        fail(error);
        return false;
    }
    d->m_frameByFrame = std::move(writer);
    updateButtonStates();
    succeeded();
    return true;
}

bool QuorvixX::CaptureSingleFrame()
{
    if (!d->m_frameByFrame) {
        fail(QStringLiteral("Cannot add a frame: no frame-by-frame movie is open"));
        return false;
    }
    if (!notWaiting(QStringLiteral("add a frame")))
        return false;
    if (d->m_session && !d->m_session->isStreaming()) {
        fail(QStringLiteral("Cannot add a frame: %1").arg(noSignalReason()));
        return false;
    }
    const engine::VideoFrame frame = d->m_session && d->m_session->feed() ? d->m_session->feed()->latestUndecoded() : engine::VideoFrame();
    if (frame.isNull()) {
        fail(QStringLiteral("Cannot add a frame: the driver has not delivered a frame"));
        return false;
    }
    const std::shared_ptr<engine::MovieWriter> writer = d->m_frameByFrame;
    if (writer->tryAppendVideo(frame)) {
        succeeded();
        return true;
    }
    // The writer is behind (a slow disk): wait for room on a worker, window live.
    return waitLive("movie-append", "adding a frame", [writer, frame](QString *e) {
        if (writer->appendVideo(frame))
            return true;
        *e = writer->errorString();
        if (e->isEmpty())
            *e = QStringLiteral("Cannot add a frame to \"%1\"").arg(writer->params().path);
        return false;
    });
}

bool QuorvixX::CloseFrameByFrame()
{
    if (!d->m_frameByFrame) {
        fail(QStringLiteral("Cannot close the frame-by-frame movie: none is open"));
        return false;
    }
    if (!notWaiting(QStringLiteral("close the frame-by-frame movie")))
        return false;
    // The movie counts as closed at once (a new one may be opened); the file is completed on a
    // worker, and the call returns when it is.
    const std::shared_ptr<engine::MovieWriter> writer = std::exchange(d->m_frameByFrame, nullptr);
    updateButtonStates();
    const QPointer<QuorvixX> alive(this);
    const bool ok = waitLive("movie-finish", "closing a movie", [writer](QString *e) { return writer->finish(e); });
    // An empty movie leaves no file, and nothing to point to.
    if (ok && alive && !writer->savedPath().isEmpty() && writer->params().path != d->m_aviFile)
        showSavedNote(QStringLiteral("Movie saved as \"%1\"").arg(QDir::toNativeSeparators(writer->savedPath())));
    return ok;
}

// --- presets ---------------------------------------------------------------------------------

bool QuorvixX::SavePreset(qint16 slot, const QString &applicationKey)
{
    if (!d->m_session) {
        fail(QStringLiteral("Cannot save a preset: no driver is connected"));
        return false;
    }
    if (slot < 0 || slot >= engine::PresetStore::kSlotCount) {
        fail(QStringLiteral("Cannot save a preset: slot %1 is not 0 to 9").arg(slot));
        return false;
    }
    engine::CapturePreset preset;
    preset.driverName = d->m_session->driver().name;
    preset.format = d->m_session->currentFormat();
    preset.scaling = engine::PreviewScaling(int(d->m_scaling));
    preset.codec = movieCodec(d->m_compression.codec);
    preset.quality = d->m_compression.quality;
    preset.keepCameraJpeg = d->m_compression.keepCameraJpeg;
    preset.periodUs = d->m_microSecPerFrame;
    preset.timeLimitS = d->m_timeLimitS;
    preset.limitEnabled = d->m_limitEnabled;
    preset.captureAudio = d->m_captureAudio;
    preset.hitOKToCapture = d->m_hitOKToCapture;
    preset.abortLeftMouse = d->m_abortLeftMouse;
    preset.abortRightMouse = d->m_abortRightMouse;
    if (!notWaiting(QStringLiteral("save a preset")))
        return false;
    // The store is synced to disk and may wait for another program's lock: never on this thread.
    const QJsonObject json = engine::presetToJson(preset);
    return waitLive("preset-store", "saving a preset", [json, applicationKey, slot](QString *error) {
        engine::PresetStore store;
        const engine::PresetStore::Result result = store.save(applicationKey, slot, json);
        if (!result.ok()) {
            *error = QStringLiteral("Cannot save preset %1: %2").arg(slot).arg(result.error);
            return false;
        }
        if (!result.note.isEmpty())
            qWarning().noquote() << result.note;
        return true;
    });
}

bool QuorvixX::LoadPreset(qint16 slot, const QString &applicationKey)
{
    auto refuseLoad = [&](const QString &why) {
        fail(QStringLiteral("Cannot load preset %1: %2").arg(slot).arg(why));
        return false;
    };
    if (!d->m_session)
        return refuseLoad(QStringLiteral("no driver is connected"));
    if (d->m_capturing)
        return refuseLoad(QStringLiteral("a capture is running"));
    if (slot < 0 || slot >= engine::PresetStore::kSlotCount)
        return refuseLoad(QStringLiteral("the slot is not 0 to 9"));
    if (!notWaiting(QStringLiteral("load a preset")))
        return false;
    engine::PresetStore::Result result;
    const QPointer<QuorvixX> alive(this);
    waitLive("preset-store", "reading a preset", [&result, applicationKey, slot](QString *) {
        result = engine::PresetStore().load(applicationKey, slot);
        return true;
    });
    // This call waited with the event loop running: the control or its driver may be gone.
    if (!alive)
        return false;
    if (!d->m_session)
        return refuseLoad(QStringLiteral("no driver is connected"));
    if (result.status == engine::PresetStore::Status::EmptySlot)
        return refuseLoad(QStringLiteral("the slot is empty"));
    if (!result.ok())
        return refuseLoad(result.error.isEmpty() ? QStringLiteral("the preset store cannot be read") : result.error);

    // Everything is checked before anything is changed: a preset applies completely or not at all.
    QString why;
    const std::optional<engine::CapturePreset> preset = engine::presetFromJson(result.preset, &why);
    if (!preset)
        return refuseLoad(why);
    // The format must be one this driver offers now (another camera may be connected).
    const std::optional<engine::FormatChoice> wanted = engine::offeredFormatFor(*preset, d->m_session->formats());
    if (!wanted)
        return refuseLoad(QStringLiteral("this driver does not offer %1x%2 %3 at %4 fps")
                              .arg(preset->format.size.width()).arg(preset->format.size.height())
                              .arg(preset->format.pixelFormat).arg(preset->format.frameRate));
    if (!engine::presetFormatInUse(*preset, d->m_session->currentFormat())) {
        // The open frame-by-frame movie has the current frame size.
        if (d->m_frameByFrame)
            return refuseLoad(QStringLiteral("a frame-by-frame movie is open"));
        QString error;
        const engine::CaptureSession *before = d->m_session.get();
        const bool changed = d->changeFormat(*wanted, &error);
        if (!alive)
            return false;
        if (d->m_session.get() != before)
            return refuseLoad(QStringLiteral("the driver was disconnected meanwhile"));
        if (!changed)
            return refuseLoad(error);
    }
    setCompression({preset->codec == engine::MovieCodec::Mjpeg ? Codec::Mjpeg : Codec::Uncompressed, preset->quality,
                    preset->keepCameraJpeg});
    setScaling(Scaling(int(preset->scaling)));
    d->m_microSecPerFrame = preset->periodUs;
    d->m_timeLimitS = preset->timeLimitS;
    d->m_limitEnabled = preset->limitEnabled;
    d->m_captureAudio = preset->captureAudio;
    d->m_hitOKToCapture = preset->hitOKToCapture;
    d->m_abortLeftMouse = preset->abortLeftMouse;
    d->m_abortRightMouse = preset->abortRightMouse;
    succeeded();
    return true;
}

} // namespace quorvix
