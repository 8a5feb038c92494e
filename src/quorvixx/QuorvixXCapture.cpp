// Stills, movies, frame-by-frame movies and presets.
#include "QuorvixX.h"

#include "engine/output/audiosource.h"
#include "engine/output/moviecapture.h"
#include "engine/output/moviewriter.h"
#include "engine/output/presetstore.h"
#include "engine/output/stillwriter.h"
#include "engine/source/capturesession.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace quorvix {

namespace {

// Sound recorded with a movie: CD rate, stereo, which every input offers (Pulse resamples).
constexpr int kAudioSampleRate = 44100;
constexpr int kAudioChannels = 2;

// The movie settings shared by timed and frame-by-frame capture: the current format's size,
// the Compression choice and exactly 1000000/periodUs frames per second.
bool movieParams(engine::CaptureSession *session, const QString &path, const QuorvixX::CompressionChoice &compression,
                 qint32 periodUs, engine::MovieParams *params, QString *error)
{
    if (path.isEmpty()) {
        *error = QStringLiteral("Cannot write the movie: AVIFile is empty");
        return false;
    }
    QSize size = session->currentFormat().size;
    if (!size.isValid() || size.isEmpty())
        size = session->latestFrame().image.size();
    if (!size.isValid() || size.isEmpty()) {
        *error = QStringLiteral("Cannot write movie \"%1\": the driver has no frame size yet").arg(path);
        return false;
    }
    params->path = path;
    params->codec = compression.codec == QuorvixX::Codec::Mjpeg ? engine::MovieCodec::Mjpeg : engine::MovieCodec::Raw24;
    params->quality = compression.quality;
    params->width = size.width();
    params->height = size.height();
    params->periodUs = periodUs;
    return true;
}

QString progressText(qint64 elapsedMs, qint64 limitMs, qint64 frames, qint64 dropped)
{
    const QString elapsed = QString::number(elapsedMs / 1000.0, 'f', 1);
    const QString counts = QStringLiteral("%1 frames, %2 dropped").arg(frames).arg(dropped);
    if (limitMs > 0)
        return QStringLiteral("Capturing: %1 s / %2 s \u2014 %3").arg(elapsed).arg(limitMs / 1000).arg(counts);
    return QStringLiteral("Capturing: %1 s \u2014 %2 (Esc stops)").arg(elapsed, counts);
}

// --- preset fields ---------------------------------------------------------------------------

const QLatin1String kWidth("width"), kHeight("height"), kPixelFormat("pixelFormat"), kFourcc("fourcc"),
    kFrameRate("frameRate"), kScaling("scaling"), kCodec("codec"), kQuality("quality"),
    kMicroSecPerFrame("microSecPerFrame"), kTimeLimit("timeLimit"), kLimitEnabled("limitEnabled"),
    kCaptureAudio("captureAudio"), kHitOKToCapture("hitOKToCapture"), kAbortLeftMouse("abortLeftMouse"),
    kAbortRightMouse("abortRightMouse"), kDriver("driver");

const char *scalingName(QuorvixX::Scaling scaling)
{
    switch (scaling) {
    case QuorvixX::Scaling::Fit:
        return "fit";
    case QuorvixX::Scaling::Stretch:
        return "stretch";
    case QuorvixX::Scaling::ActualSize:
        return "actual";
    }
    return "fit";
}

bool intField(const QJsonObject &preset, QLatin1String key, qint64 min, qint64 max, qint64 *out)
{
    const QJsonValue value = preset.value(key);
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    if (!(number >= double(min) && number <= double(max)) || number != std::floor(number))
        return false;
    *out = qint64(number);
    return true;
}

bool boolField(const QJsonObject &preset, QLatin1String key, bool *out)
{
    const QJsonValue value = preset.value(key);
    if (!value.isBool())
        return false;
    *out = value.toBool();
    return true;
}

bool sameRate(double a, double b) { return std::abs(a - b) < 1e-3; }

} // namespace

// A timed capture in progress. It lives on CaptureAVI's stack so that it outlasts the control
// if the control is destroyed inside the nested event loop; `control` is cleared then.
struct QuorvixX::CaptureRun : QObject
{
    explicit CaptureRun(QuorvixX *owner) : control(owner) {}

    QuorvixX *control;
    engine::MovieCapture movie;
    QEventLoop loop;
    QString failure; // why the capture was stopped early, when that was not the user's abort
    // A modal window already up when the capture started (the host's) still has its input taken.
    QPointer<QWidget> modalAtStart = QApplication::activeModalWidget();

    // Ends the capture. One that has already ended gets its loop quit here rather than left
    // waiting for a finished() that may already have gone by.
    void stop()
    {
        movie.abort();
        if (!movie.isRunning())
            loop.quit();
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (control && movie.isRunning() && !inNewModal()) {
            if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
                stop();
                return true; // Esc belongs to the capture, not to whatever has focus
            }
            if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
                const Qt::MouseButton button = static_cast<QMouseEvent *>(event)->button();
                if ((button == Qt::LeftButton && control->m_abortLeftMouse)
                    || (button == Qt::RightButton && control->m_abortRightMouse)) {
                    stop();
                    return true; // the click stops the capture and does nothing else
                }
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // Input for a dialog opened during the capture (by the host or the user) is that dialog's.
    bool inNewModal() const
    {
        QWidget *modal = QApplication::activeModalWidget();
        return modal && modal != modalAtStart;
    }
};

bool QuorvixX::isRecording() const
{
    return m_run && m_run->movie.isRunning();
}

// --- stills ----------------------------------------------------------------------------------

bool QuorvixX::CaptureFrame(qint16 &quality, qint32 &format)
{
    if (format != engine::StillBmp && format != engine::StillJpeg) {
        fail(QStringLiteral("Cannot capture a frame: unknown format %1 (0 is BMP, 1 is JPEG)").arg(format));
        return false;
    }
    if (format == engine::StillJpeg && (quality < 0 || quality > 100)) {
        fail(QStringLiteral("Cannot capture a frame: JPEG quality must be 0 to 100, not %1").arg(quality));
        return false;
    }
    if (!m_session) {
        fail(QStringLiteral("Cannot capture a frame: no driver is connected"));
        return false;
    }
    // The last frame before a loss would be stale: refuse rather than pass it off as current.
    if (!m_session->isStreaming()) {
        fail(QStringLiteral("Cannot capture a frame: %1").arg(noSignalReason()));
        return false;
    }
    // The newest frame is already converted; waiting for the next one would only add latency.
    const QImage frame = m_session->latestFrame().image;
    if (frame.isNull()) {
        fail(QStringLiteral("Cannot capture a frame: the driver has not delivered a frame yet"));
        return false;
    }
    QString error;
    if (!engine::writeStill(frame, m_bmpFile, format, quality, &error)) {
        fail(error);
        return false;
    }
    return true;
}

// --- timed capture ---------------------------------------------------------------------------

bool QuorvixX::CaptureAVI()
{
    if (m_capturing) {
        fail(QStringLiteral("Cannot start a capture: a capture is already running"));
        return false;
    }
    if (!m_session) {
        fail(QStringLiteral("Cannot capture a movie: no driver is connected"));
        return false;
    }
    if (m_frameByFrame) {
        fail(QStringLiteral("Cannot capture a movie: a frame-by-frame movie is open"));
        return false;
    }
    if (m_aviFile.isEmpty()) {
        fail(QStringLiteral("Cannot capture a movie: AVIFile is empty"));
        return false;
    }
    if (!m_session->isStreaming()) {
        fail(QStringLiteral("Cannot capture a movie: %1").arg(noSignalReason()));
        return false;
    }

    // Set before asking, so that nothing can start a second capture while the question is up.
    setCapturing(true);
    const QPointer<QuorvixX> alive(this);
    if (m_hitOKToCapture) {
        QPointer<QMessageBox> box = new QMessageBox(
            QMessageBox::Question, QStringLiteral("QuorvixX"),
            tr("Click OK to start capturing to %1.").arg(QDir::toNativeSeparators(m_aviFile)),
            QMessageBox::Ok | QMessageBox::Cancel, this);
        box->setObjectName(QStringLiteral("captureConfirm"));
        box->setDefaultButton(QMessageBox::Ok);
        box->setEscapeButton(QMessageBox::Cancel);
        const int answer = box->exec();
        delete box.data(); // null if it went with the control
        if (!alive)
            return false;
        if (answer != QMessageBox::Ok) {
            setCapturing(false);
            fail(QStringLiteral("Capture cancelled"));
            return false;
        }
        // The host may have disconnected or opened a frame-by-frame movie while we asked, or
        // the signal may have gone.
        if (!m_session || m_frameByFrame || !m_session->isStreaming()) {
            setCapturing(false);
            fail(QStringLiteral("Cannot capture a movie: %1")
                     .arg(!m_session     ? QStringLiteral("no driver is connected")
                          : m_frameByFrame ? QStringLiteral("a frame-by-frame movie is open")
                                           : noSignalReason()));
            return false;
        }
    }

    engine::MovieParams params;
    QString error;
    if (!movieParams(m_session.get(), m_aviFile, m_compression, m_microSecPerFrame, &params, &error)) {
        setCapturing(false);
        fail(error);
        return false;
    }
    std::unique_ptr<engine::AudioSource> audio;
    if (m_captureAudio) {
        params.audioSampleRate = kAudioSampleRate;
        params.audioChannels = kAudioChannels;
        // The test pattern has a tone of its own; a real camera records the system's input.
        if (m_session->driver().kind == engine::DriverKind::TestPattern)
            audio = std::make_unique<engine::ToneGenerator>();
        else
            audio = std::make_unique<engine::DeviceAudioSource>();
    }
    const qint64 limitMs = m_limitEnabled ? qint64(m_timeLimitS) * 1000 : 0;

    CaptureRun run(this);
    // The session outlives the capture thread: closeCaptureFiles() waits for it before any
    // disconnect or destruction lets the session go.
    engine::CaptureSession *session = m_session.get();
    auto provider = [session] {
        const engine::VideoFrame frame = session->latestFrame();
        return engine::CaptureFrame{frame.image, frame.sequence};
    };
    // Connected before start(): a capture that ends at once (disk full, signal already gone)
    // must still be heard. Connected to `run`, not the control: queued progress still in flight
    // when the call ends goes with it.
    connect(&run.movie, &engine::MovieCapture::progress, &run, [&run, limitMs](qint64 elapsedMs, qint64 frames) {
        if (run.control && run.movie.isRunning())
            run.control->setStatus(progressText(elapsedMs, limitMs, frames, run.movie.framesDropped()));
    });
    connect(&run.movie, &engine::MovieCapture::finished, &run, [&run] {
        // A nested loop (a dialog opened meanwhile) may keep run.loop from returning for a
        // while; input must not be taken for a capture that is over.
        qApp->removeEventFilter(&run);
        run.loop.quit();
    });
    connect(session, &engine::CaptureSession::signalLost, &run, [&run](const QString &reason) {
        run.failure = QStringLiteral("Capture stopped, the signal was lost: %1").arg(reason);
        run.stop();
    });

    // An audio input that cannot be opened fails the start before the file is created.
    if (!run.movie.start(params, limitMs, provider, std::move(audio), &error)) {
        setCapturing(false);
        fail(error);
        setStatus(QStringLiteral("Capture failed: %1").arg(error));
        return false;
    }

    m_run = &run;
    if (run.movie.isRunning()) {
        qApp->installEventFilter(&run);
        setStatus(progressText(0, limitMs, 0, 0));
        // The UI keeps running (preview, repaints, other timers) while the capture thread records.
        run.loop.exec();
        qApp->removeEventFilter(&run);
    }

    // The loop also ends when the application quits; the file is finished either way.
    run.movie.abort();
    run.movie.wait(-1);
    const bool ok = run.movie.succeeded() && run.failure.isEmpty();
    QString reason = run.failure;
    if (reason.isEmpty() && !ok)
        reason = run.movie.errorString();
    if (reason.isEmpty() && !ok)
        reason = QStringLiteral("Movie \"%1\" could not be finished").arg(params.path);
    if (!alive)
        return ok;

    if (m_run == &run)
        m_run = nullptr;
    setCapturing(false);
    if (ok) {
        setStatus({});
    } else {
        fail(reason);
        setStatus(QStringLiteral("Capture failed: %1").arg(reason));
    }
    return ok;
}

// --- frame-by-frame --------------------------------------------------------------------------

bool QuorvixX::OpenFrameByFrame()
{
    if (!m_session) {
        fail(QStringLiteral("Cannot open a frame-by-frame movie: no driver is connected"));
        return false;
    }
    if (m_capturing) {
        fail(QStringLiteral("Cannot open a frame-by-frame movie: a capture is running"));
        return false;
    }
    if (m_frameByFrame) {
        fail(QStringLiteral("Cannot open a frame-by-frame movie: \"%1\" is already open").arg(m_frameByFrame->params().path));
        return false;
    }
    engine::MovieParams params;
    QString error;
    if (!movieParams(m_session.get(), m_aviFile, m_compression, m_microSecPerFrame, &params, &error)) {
        fail(error);
        return false;
    }
    auto writer = std::make_unique<engine::MovieWriter>();
    if (!writer->open(params, &error)) {
        fail(error);
        return false;
    }
    m_frameByFrame = std::move(writer);
    updateButtonStates();
    return true;
}

bool QuorvixX::CaptureSingleFrame()
{
    if (!m_frameByFrame) {
        fail(QStringLiteral("Cannot add a frame: no frame-by-frame movie is open"));
        return false;
    }
    if (m_session && !m_session->isStreaming()) {
        fail(QStringLiteral("Cannot add a frame: %1").arg(noSignalReason()));
        return false;
    }
    const QImage frame = m_session ? m_session->latestFrame().image : QImage();
    if (frame.isNull()) {
        fail(QStringLiteral("Cannot add a frame: the driver has not delivered a frame"));
        return false;
    }
    if (!m_frameByFrame->appendVideo(frame)) {
        const QString why = m_frameByFrame->errorString();
        fail(why.isEmpty() ? QStringLiteral("Cannot add a frame to \"%1\"").arg(m_frameByFrame->params().path) : why);
        return false;
    }
    return true;
}

bool QuorvixX::CloseFrameByFrame()
{
    if (!m_frameByFrame) {
        fail(QStringLiteral("Cannot close the frame-by-frame movie: none is open"));
        return false;
    }
    QString error;
    const bool ok = m_frameByFrame->finish(&error);
    m_frameByFrame.reset();
    updateButtonStates();
    if (!ok)
        fail(error);
    return ok;
}

void QuorvixX::closeCaptureFiles()
{
    if (CaptureRun *run = std::exchange(m_run, nullptr)) {
        qApp->removeEventFilter(run);
        run->control = nullptr;
        run->movie.abort();
        // Until the thread ends it reads frames from the session, and the file is not complete.
        run->movie.wait(-1);
        run->loop.quit();
        m_capturing = false;
    }
    if (m_frameByFrame) {
        QString error;
        if (!m_frameByFrame->finish(&error))
            fail(error);
        m_frameByFrame.reset();
    }
    updateButtonStates();
}

// --- presets ---------------------------------------------------------------------------------

bool QuorvixX::SavePreset(qint16 slot, const QString &applicationKey)
{
    if (!m_session) {
        fail(QStringLiteral("Cannot save a preset: no driver is connected"));
        return false;
    }
    if (slot < 0 || slot >= engine::PresetStore::kSlotCount) {
        fail(QStringLiteral("Cannot save a preset: slot %1 is not 0 to 9").arg(slot));
        return false;
    }
    const engine::FormatChoice format = m_session->currentFormat();
    const QJsonObject preset{
        {kDriver, m_session->driver().name},
        {kWidth, format.size.width()},
        {kHeight, format.size.height()},
        {kPixelFormat, format.pixelFormat},
        {kFourcc, double(format.fourcc)},
        {kFrameRate, format.frameRate},
        {kScaling, QLatin1String(scalingName(m_scaling))},
        {kCodec, m_compression.codec == Codec::Mjpeg ? QStringLiteral("mjpeg") : QStringLiteral("uncompressed")},
        {kQuality, m_compression.quality},
        {kMicroSecPerFrame, m_microSecPerFrame},
        {kTimeLimit, m_timeLimitS},
        {kLimitEnabled, m_limitEnabled},
        {kCaptureAudio, m_captureAudio},
        {kHitOKToCapture, m_hitOKToCapture},
        {kAbortLeftMouse, m_abortLeftMouse},
        {kAbortRightMouse, m_abortRightMouse},
    };
    engine::PresetStore store;
    const engine::PresetStore::Result result = store.save(applicationKey, slot, preset);
    if (!result.ok()) {
        fail(QStringLiteral("Cannot save preset %1: %2").arg(slot).arg(result.error));
        return false;
    }
    return true;
}

bool QuorvixX::LoadPreset(qint16 slot, const QString &applicationKey)
{
    auto refuse = [&](const QString &why) {
        fail(QStringLiteral("Cannot load preset %1: %2").arg(slot).arg(why));
        return false;
    };
    if (!m_session)
        return refuse(QStringLiteral("no driver is connected"));
    if (m_capturing)
        return refuse(QStringLiteral("a capture is running"));
    if (slot < 0 || slot >= engine::PresetStore::kSlotCount)
        return refuse(QStringLiteral("the slot is not 0 to 9"));
    engine::PresetStore store;
    const engine::PresetStore::Result result = store.load(applicationKey, slot);
    if (result.status == engine::PresetStore::Status::EmptySlot)
        return refuse(QStringLiteral("the slot is empty"));
    if (!result.ok())
        return refuse(result.error.isEmpty() ? QStringLiteral("the preset store cannot be read") : result.error);
    const QJsonObject &preset = result.preset;

    // Everything is checked before anything is changed: a preset applies completely or not at all.
    const QString damaged = QStringLiteral("the preset is damaged or from another version");
    qint64 width = 0, height = 0, fourcc = 0, quality = 0, periodUs = 0, limitS = 0;
    bool limitEnabled = false, captureAudio = false, hitOK = false, abortLeft = false, abortRight = false;
    if (!intField(preset, kWidth, 1, 65535, &width) || !intField(preset, kHeight, 1, 65535, &height)
        || !intField(preset, kFourcc, 0, std::numeric_limits<quint32>::max(), &fourcc)
        || !intField(preset, kQuality, 0, 100, &quality)
        || !intField(preset, kMicroSecPerFrame, 1, std::numeric_limits<qint32>::max(), &periodUs)
        || !intField(preset, kTimeLimit, 1, std::numeric_limits<qint16>::max(), &limitS)
        || !boolField(preset, kLimitEnabled, &limitEnabled) || !boolField(preset, kCaptureAudio, &captureAudio)
        || !boolField(preset, kHitOKToCapture, &hitOK) || !boolField(preset, kAbortLeftMouse, &abortLeft)
        || !boolField(preset, kAbortRightMouse, &abortRight) || !preset.value(kPixelFormat).isString()
        || !preset.value(kFrameRate).isDouble())
        return refuse(damaged);
    const QString pixelFormat = preset.value(kPixelFormat).toString();
    const double frameRate = preset.value(kFrameRate).toDouble();
    if (!(frameRate >= 0) || !std::isfinite(frameRate))
        return refuse(damaged);

    const QString scalingText = preset.value(kScaling).toString();
    Scaling scaling = Scaling::Fit;
    if (scalingText == QLatin1String(scalingName(Scaling::Fit)))
        scaling = Scaling::Fit;
    else if (scalingText == QLatin1String(scalingName(Scaling::Stretch)))
        scaling = Scaling::Stretch;
    else if (scalingText == QLatin1String(scalingName(Scaling::ActualSize)))
        scaling = Scaling::ActualSize;
    else
        return refuse(damaged);
    const QString codecText = preset.value(kCodec).toString();
    CompressionChoice compression;
    if (codecText == QLatin1String("mjpeg"))
        compression.codec = Codec::Mjpeg;
    else if (codecText == QLatin1String("uncompressed"))
        compression.codec = Codec::Uncompressed;
    else
        return refuse(damaged);
    compression.quality = int(quality);

    // The format must be one this driver offers now (another camera may be connected).
    const QSize size{int(width), int(height)};
    std::optional<engine::FormatChoice> wanted;
    for (const engine::FormatChoice &offered : m_session->formats()) {
        if (offered.size != size || offered.pixelFormat != pixelFormat || offered.fourcc != quint32(fourcc))
            continue;
        const bool rateOffered = frameRate == 0
            || std::any_of(offered.frameRates.cbegin(), offered.frameRates.cend(),
                           [&](double rate) { return sameRate(rate, frameRate); });
        if (rateOffered) {
            wanted = offered;
            wanted->frameRate = frameRate;
            break;
        }
    }
    if (!wanted)
        return refuse(QStringLiteral("this driver does not offer %1x%2 %3 at %4 fps")
                          .arg(width).arg(height).arg(pixelFormat).arg(frameRate));

    const engine::FormatChoice current = m_session->currentFormat();
    const bool sameFormat = current.size == wanted->size && current.pixelFormat == wanted->pixelFormat
        && current.fourcc == wanted->fourcc && (frameRate == 0 || sameRate(current.frameRate, frameRate));
    if (!sameFormat) {
        // The open frame-by-frame movie has the current frame size.
        if (m_frameByFrame)
            return refuse(QStringLiteral("a frame-by-frame movie is open"));
        QString error;
        if (!m_session->setFormat(*wanted, &error))
            return refuse(error);
    }
    setCompression(compression);
    setScaling(scaling);
    m_microSecPerFrame = qint32(periodUs);
    m_timeLimitS = qint16(limitS);
    m_limitEnabled = limitEnabled;
    m_captureAudio = captureAudio;
    m_hitOKToCapture = hitOK;
    m_abortLeftMouse = abortLeft;
    m_abortRightMouse = abortRight;
    return true;
}

} // namespace quorvix
