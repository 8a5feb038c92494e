// SPDX-License-Identifier: LGPL-2.1-or-later
#include "capturesession.h"

#include "camerasettings.h"
#include "camerasurvey.h"

#include <QMetaMethod>

#include "driverlist.h"
#include "enginelog.h"
#include "frameconverter.h"
#include "framesource.h"
#include "jpegcheck.h"
#include "jpegdecoder.h"
#include "picture.h"
#include "engine/source/pipewire/pwsource.h"
#include "previewscaler.h"
#include "testpatternsource.h"
#include "v4l2device.h"
#include "v4l2source.h"

#include <QDeadlineTimer>

extern "C" {
#include <libavutil/frame.h>
}

namespace quorvix::engine {

namespace {

qint64 microsecondsOf(std::chrono::steady_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

} // namespace

std::unique_ptr<FrameSource> openFrameSource(const DriverInfo &driver, QString *error)
{
    switch (driver.kind) {
    case DriverKind::TestPattern:
        return std::make_unique<TestPatternSource>();
    case DriverKind::V4l2:
        return V4l2Source::open(driver, error);
    case DriverKind::PipeWire:
        return PipeWireSource::open(driver, error);
    }
    setError(error, QStringLiteral("unknown driver kind"));
    return nullptr;
}

CaptureSession::CaptureSession(QObject *parent)
    : QObject(parent)
{
}

CaptureSession::~CaptureSession()
{
    close();
}

void CaptureSession::fail(const QString &reason, QString *error)
{
    {
        std::lock_guard lock(m_stateMutex);
        m_errorString = reason;
    }
    setError(error, reason);
    qCDebug(lcSource, "%s", qPrintable(reason));
}

bool CaptureSession::open(int driverIndex, QString *error)
{
    std::lock_guard device(m_deviceMutex);
    closeDevice();
    const QList<DriverInfo> drivers = listDrivers();
    if (driverIndex < 0 || driverIndex >= drivers.size()) {
        fail(QStringLiteral("No capture driver number %1 (%2 available)").arg(driverIndex).arg(drivers.size()), error);
        return false;
    }
    return openDriver(drivers.at(driverIndex), error);
}

bool CaptureSession::open(const DriverInfo &driver, QString *error)
{
    std::lock_guard device(m_deviceMutex);
    return openDriver(driver, error);
}

bool CaptureSession::open(const DriverInfo &driver, const CameraSettings &settings, AppliedSettings *applied, QString *error)
{
    std::lock_guard device(m_deviceMutex);
    return openDriver(driver, error, &settings, applied);
}

bool CaptureSession::openDriver(const DriverInfo &driver, QString *error, const CameraSettings *settings,
                                AppliedSettings *applied)
{
    closeDevice();
    const auto openedAt = std::chrono::steady_clock::now();
    QString reason;
    std::unique_ptr<FrameSource> source = openFrameSource(driver, &reason);
    FormatChoice own, remembered;
    AppliedSettings result;
    if (source && settings) {
        own = source->currentFormat();
        result = applyCameraSettings(*source, *settings);
        remembered = source->currentFormat();
    }
    bool started = source && source->start(&reason);
    if (source && settings && !started && !sameFormatAndRate(own, remembered)) {
        // A mode the camera lists but will not stream in now (USB bandwidth taken by another
        // camera, for instance): its own format rather than no picture.
        result.problems.append(QStringLiteral("it does not stream in %1 %2x%3 now (%4); its own format is used")
                                   .arg(remembered.pixelFormat).arg(remembered.size.width()).arg(remembered.size.height()).arg(reason));
        qCInfo(lcSource, "%s: %s", qPrintable(driver.name), qPrintable(result.problems.constLast()));
        started = source->setFormat(own, &reason) && source->start(&reason);
    }
    if (!started && driver.kind == DriverKind::V4l2 && v4l2::saysBusy(reason)) {
        // Another program streams from the node; PipeWire shares a camera among programs, so
        // where it offers this one (most often it is PipeWire that streams), it is the way in.
        if (const std::optional<DriverInfo> shared = throughPipeWire(driver)) {
            source.reset(); // the node goes first
            QString why;
            std::unique_ptr<FrameSource> other = openFrameSource(*shared, &why);
            if (other && settings)
                result = applyCameraSettings(*other, *settings);
            if (other && other->start(&why)) {
                qCWarning(lcSource, "%s: %s; reached through PipeWire instead", qPrintable(driver.name), qPrintable(reason));
                source = std::move(other);
                started = true;
            } else {
                reason += QStringLiteral("; through PipeWire neither: %1").arg(why);
            }
        }
    }
    if (applied)
        *applied = result;
    if (!started)
        source.reset();
    if (!source) {
        // Device errors already start with the device's name and path.
        fail(reason.startsWith(driver.name) ? QStringLiteral("Cannot open %1").arg(reason)
                                            : QStringLiteral("Cannot open %1: %2").arg(driver.name, reason),
             error);
        return false;
    }
    return begin(std::move(source), openedAt, error);
}

bool CaptureSession::open(std::unique_ptr<FrameSource> source, QString *error)
{
    std::lock_guard device(m_deviceMutex);
    closeDevice();
    if (!source) {
        fail(QStringLiteral("Cannot open a capture source: none was given"), error);
        return false;
    }
    const auto openedAt = std::chrono::steady_clock::now();
    QString reason;
    if (!source->start(&reason)) {
        fail(QStringLiteral("Cannot open %1: %2").arg(source->driver().name, reason), error);
        return false;
    }
    return begin(std::move(source), openedAt, error);
}

bool CaptureSession::begin(std::unique_ptr<FrameSource> source, std::chrono::steady_clock::time_point openedAt,
                           QString *error)
{
    m_converter = std::make_unique<FrameConverter>();
    m_previewScaler = std::make_unique<PreviewScaler>();
    m_pictureScaler = std::make_unique<PictureScaler>();
    m_jpegDecoder = std::make_unique<JpegDecoder>();
    m_recentTimes.clear();
    // Frame times count from the start of open(), before the source started: a camera's first
    // frame may be stamped before open() returns.
    m_openedAt = openedAt;
    {
        std::lock_guard lock(m_stateMutex);
        m_source = std::move(source);
        m_feed = std::make_shared<FrameFeed>(microsecondsOf(openedAt));
        m_errorString.clear();
    }
    m_nextSequence = 0;
    if (!startThread(openedAt, error)) {
        closeDevice();
        return false;
    }
    qCInfo(lcSource, "Opened %s (%s)", qPrintable(m_source->driver().name), qPrintable(m_source->driver().version));
    return true;
}

void CaptureSession::close()
{
    std::lock_guard device(m_deviceMutex);
    closeDevice();
}

// Callers hold m_deviceMutex, under which alone m_source and m_feed change: they are read here
// without m_stateMutex, which only the getters on other threads need.
void CaptureSession::closeDevice()
{
    if (!m_source)
        return;
    stopThread();
    m_source->stop();
    qCInfo(lcSource, "Closed %s", qPrintable(m_source->driver().name));
    std::unique_ptr<FrameSource> source;
    FrameFeedPtr feed;
    {
        std::lock_guard lock(m_stateMutex);
        source = std::move(m_source);
        feed = std::move(m_feed);
    }
    source.reset();
    m_converter.reset();
    m_previewScaler.reset();
    m_pictureScaler.reset();
    m_jpegDecoder.reset();
    ++m_generation;
    m_notifyPending = false;
    // Readers still holding the feed (a recording finishing in the background) see it end.
    feed->markClosed();
}

bool CaptureSession::startThread(std::chrono::steady_clock::time_point streamStart, QString *error)
{
    m_clock = FrameClock(microsecondsOf(streamStart));
    m_feed->setNominalRate(m_source->currentFormat().frameRate);
    m_feed->setStreaming();
    QString reason;
    if (!m_worker.start([this, generation = m_generation.load()](std::stop_token stop) { captureLoop(stop, generation); },
                        &reason)) {
        m_feed->markLost(reason);
        fail(reason, error);
        return false;
    }
    return true;
}

void CaptureSession::stopThread()
{
    m_worker.stop();
}

void CaptureSession::captureLoop(std::stop_token stop, quint64 generation)
{
    SourceFrame frame;
    frame.picture = av_frame_alloc();
    // Damaged frames in a row, those the source skipped and those that do not decode alike.
    int damagedInARow = 0;
    while (frame.picture && !stop.stop_requested()) {
        QString reason;
        const ReadStatus status = m_source->read(stop, frame, &reason);
        m_feed->addLosses(quint64(frame.lostBefore), quint64(frame.damagedBefore), quint64(frame.missedBefore));
        if (status == ReadStatus::Stopped)
            break;
        if (status == ReadStatus::Lost) {
            reportLost(reason, generation);
            break;
        }
        const qint64 timeUs = stamp(frame.deviceTimeUs);
        if (frame.jpeg.isEmpty()) {
            if (!publishPicture(frame, timeUs, generation))
                break;
            damagedInARow = 0;
            continue;
        }
        if (publishJpeg(frame, timeUs, generation)) {
            damagedInARow = 0;
            continue;
        }
        m_feed->addLosses(0, 1);
        damagedInARow += int(frame.damagedBefore) + 1;
        // A camera whose every frame is damaged delivers nothing: say so instead of waiting.
        if (damagedInARow > kMaxDamagedInARow) {
            reportLost(QStringLiteral("%1: %2 damaged frames in a row (%3)")
                           .arg(m_source->driver().name).arg(damagedInARow).arg(m_lastDecodeError),
                       generation);
            break;
        }
    }
    av_frame_free(&frame.picture);
}

qint64 CaptureSession::stamp(qint64 sourceTimeUs)
{
    const FrameClock::Choice before = m_clock.choice();
    const qint64 timeUs = m_clock.stamp(sourceTimeUs, microsecondsOf(std::chrono::steady_clock::now()));
    if (m_clock.choice() == FrameClock::Choice::Arrival && before != FrameClock::Choice::Arrival)
        qCDebug(lcSource, "%s: frames are stamped on arrival: %s", qPrintable(m_source->driver().name),
                qPrintable(m_clock.reason()));
    return timeUs;
}

bool CaptureSession::publishPicture(const SourceFrame &frame, qint64 timeUs, quint64 generation)
{
    // The frame stays in the source's format; RGB is made here only at the size it is shown.
    const PictureRef picture = takePicture(frame.picture);
    const QSize size = pictureSize(picture.get());
    QImage image, preview;
    QString reason;
    const QSize previewSize = m_feed->previewSize();
    if (picture && previewSize == size)
        image = m_converter->convert(picture.get(), &reason);
    else if (picture && previewSize.isValid())
        preview = m_pictureScaler->scale(picture.get(), previewSize, &reason);
    if (!picture || (previewSize.isValid() && image.isNull() && preview.isNull())) {
        reportLost(QStringLiteral("%1: %2").arg(m_source->driver().name, picture ? reason : QStringLiteral("out of memory")),
                   generation);
        return false;
    }
    publish(VideoFrame{image, {}, size, 0, 0, picture}, std::move(preview), timeUs, generation);
    return true;
}

bool CaptureSession::publishJpeg(const SourceFrame &frame, qint64 timeUs, quint64 generation)
{
    // Every driver's JPEG frames pass this one check, and nothing else checks them again: what
    // is published here may go into a movie as it is.
    QString error;
    QSize size;
    if (!checkCameraJpeg(frame.jpeg, frame.jpegSize, &error, &size))
        return skipJpeg(error);
    // Pixels are made only for what is shown: at the preview's size, decoded at the nearest
    // smaller scale the JPEG decoder offers; a frame that does not decode is damaged after all.
    // A frame the driver marked is decoded in any case (at the smallest scale without a preview).
    const QSize previewSize = m_feed->previewSize();
    QImage image, preview;
    if (previewSize.isValid() || frame.jpegFlagged || m_checkJpegData.load(std::memory_order_relaxed)) {
        const QImage decoded = m_jpegDecoder->decode(frame.jpeg, previewSize.isValid() ? previewSize : QSize(1, 1), &error);
        if (decoded.isNull())
            return skipJpeg(error);
        // Shown at full size, the decoded picture is the frame's image; smaller, it is the preview.
        if (decoded.size() == size && previewSize == size)
            image = decoded;
        else if (previewSize.isValid())
            preview = decoded.size() == previewSize ? decoded : m_previewScaler->scale(decoded, previewSize);
        if (previewSize.isValid() && image.isNull() && preview.isNull())
            return skipJpeg(QStringLiteral("out of memory for the preview"));
    }
    publish(VideoFrame{image, frame.jpeg, size, 0, 0, {}}, std::move(preview), timeUs, generation);
    return true;
}

bool CaptureSession::skipJpeg(const QString &why)
{
    qCDebug(lcSource, "%s: skipped a frame: %s", qPrintable(m_source->driver().name), qPrintable(why));
    m_lastDecodeError = why;
    return false;
}

void CaptureSession::publish(VideoFrame frame, QImage preview, qint64 timeUs, quint64 generation)
{
    frame.timestampUs = timeUs - microsecondsOf(m_openedAt);
    frame.sequence = m_nextSequence++;

    // Frames per second as the frames' own times tell it, over the last second.
    m_recentTimes.push_back(frame.timestampUs);
    while (m_recentTimes.size() > 2 && m_recentTimes.back() - m_recentTimes.front() > 1000000)
        m_recentTimes.pop_front();
    const qint64 span = m_recentTimes.back() - m_recentTimes.front();
    m_feed->setMeasuredRate(span > 0 ? double(m_recentTimes.size() - 1) * 1e6 / double(span) : 0.0);

    m_feed->publish(std::move(frame), std::move(preview));
    // Only the first frame since the consumer last looked posts an event; later ones just replace
    // the latest frame.
    // Posted by the slot's name with the value as an argument, not as a lambda: Qt copies the
    // argument inside its own library, so no capture is written on this thread and read on the
    // owner's behind a lock ThreadSanitizer cannot see.
    if (m_frameListeners.load(std::memory_order_relaxed) && !m_notifyPending.exchange(true))
        QMetaObject::invokeMethod(this, "deliverFrameNotice", Qt::QueuedConnection, Q_ARG(quint64, generation));
}

void CaptureSession::connectNotify(const QMetaMethod &signal)
{
    if (signal == QMetaMethod::fromSignal(&CaptureSession::frameAvailable))
        m_frameListeners = true;
}

void CaptureSession::deliverFrameNotice(quint64 generation)
{
    if (generation != m_generation)
        return;
    m_notifyPending = false;
    emit frameAvailable();
}

void CaptureSession::deliverLoss(quint64 generation, const QString &reason)
{
    if (generation != m_generation)
        return;
    {
        std::lock_guard lock(m_stateMutex);
        m_errorString = reason;
    }
    emit signalLost(reason);
}

void CaptureSession::reportLost(const QString &reason, quint64 generation)
{
    qCDebug(lcSource, "Signal lost: %s", qPrintable(reason));
    // Readers on other threads learn of it at once; the owner through the event loop.
    m_feed->markLost(reason);
    QMetaObject::invokeMethod(this, "deliverLoss", Qt::QueuedConnection, Q_ARG(quint64, generation), Q_ARG(QString, reason));
}

bool CaptureSession::isOpen() const
{
    std::lock_guard lock(m_stateMutex);
    return m_source != nullptr;
}

bool CaptureSession::isStreaming() const
{
    const FrameFeedPtr feed = this->feed();
    return feed && feed->state() == FrameFeed::State::Streaming;
}

DriverInfo CaptureSession::driver() const
{
    std::lock_guard lock(m_stateMutex);
    return m_source ? m_source->driver() : DriverInfo();
}

DriverCapabilities CaptureSession::capabilities() const
{
    std::lock_guard lock(m_stateMutex);
    return m_source ? m_source->capabilities() : DriverCapabilities();
}

QString CaptureSession::errorString() const
{
    std::lock_guard lock(m_stateMutex);
    return m_errorString;
}

FrameFeedPtr CaptureSession::feed() const
{
    std::lock_guard lock(m_stateMutex);
    return m_feed;
}

VideoFrame CaptureSession::latestFrame() const
{
    const FrameFeedPtr feed = this->feed();
    return feed ? feed->latest() : VideoFrame();
}

quint64 CaptureSession::framesDelivered() const
{
    const FrameFeedPtr feed = this->feed();
    return feed ? feed->framesDelivered() : 0;
}

bool CaptureSession::waitForFrameAfter(qint64 sequence, int timeoutMs)
{
    const FrameFeedPtr feed = this->feed();
    return feed && feed->waitForFrameAfter(sequence, timeoutMs);
}

bool CaptureSession::waitForFrame(int timeoutMs)
{
    const FrameFeedPtr feed = this->feed();
    return feed && feed->waitForFrameAfter(feed->latestUndecoded().sequence, timeoutMs);
}

bool CaptureSession::waitForFrameOfSize(QSize size, int timeoutMs, const std::function<bool()> &giveUp)
{
    const FrameFeedPtr feed = this->feed();
    if (!feed)
        return false;
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const VideoFrame frame = feed->latestUndecoded();
        if (!frame.isNull() && (!size.isValid() || frame.size == size))
            return true;
        const int left = int(deadline.remainingTime());
        if (left <= 0 || feed->state() != FrameFeed::State::Streaming || (giveUp && giveUp()))
            return false;
        feed->waitForFrameAfter(frame.sequence, std::min(left, 100));
    }
}

QList<FormatChoice> CaptureSession::formats() const
{
    std::lock_guard lock(m_stateMutex);
    return m_source ? m_source->formats() : QList<FormatChoice>();
}

FormatChoice CaptureSession::currentFormat() const
{
    std::lock_guard lock(m_stateMutex);
    return m_source ? m_source->currentFormat() : FormatChoice();
}

bool CaptureSession::setFormat(const FormatChoice &format, QString *error)
{
    std::lock_guard device(m_deviceMutex);
    if (!m_source) {
        fail(QStringLiteral("Cannot change the format: no driver is open"), error);
        return false;
    }
    const FormatChoice previous = m_source->currentFormat();
    stopThread();
    const auto restartedAt = std::chrono::steady_clock::now();
    m_source->stop();
    m_feed->forgetLatest();
    m_recentTimes.clear();
    QString reason;
    const bool changed = m_source->setFormat(format, &reason) && m_source->start(&reason);
    if (!changed) {
        QString restoreError;
        const bool restored = m_source->setFormat(previous, &restoreError) && m_source->start(&restoreError);
        if (!restored) {
            // Nothing streams any more: tell consumers the same way as for a lost device.
            reportLost(QStringLiteral("%1: %2").arg(m_source->driver().name, restoreError), m_generation);
        } else {
            startThread(restartedAt, nullptr);
        }
        fail(QStringLiteral("Cannot change the format of %1: %2").arg(m_source->driver().name, reason), error);
        return false;
    }
    const FormatChoice now = m_source->currentFormat();
    qCInfo(lcSource, "%s: format %s %dx%d at %g fps", qPrintable(m_source->driver().name),
           qPrintable(now.pixelFormat), now.size.width(), now.size.height(), now.frameRate);
    return startThread(restartedAt, error);
}

QList<ControlInfo> CaptureSession::controls() const
{
    std::lock_guard device(m_deviceMutex);
    return m_source ? m_source->controls() : QList<ControlInfo>();
}

SurveyReport CaptureSession::survey(const SurveyOptions &options, std::stop_token stop, const SurveyProgress &progress, QString *error)
{
    std::lock_guard device(m_deviceMutex);
    if (!m_source) {
        fail(QStringLiteral("Cannot survey: no driver is open"), error);
        return {};
    }
    stopThread();
    m_source->stop();
    m_feed->forgetLatest();
    m_recentTimes.clear();
    SurveyReport report = surveyCamera(*m_source, options, stop, progress);
    // The camera's own format is back on the source; its stream starts again in it.
    const auto restartedAt = std::chrono::steady_clock::now();
    QString reason;
    if (!m_source->start(&reason)) {
        reportLost(QStringLiteral("%1: %2").arg(m_source->driver().name, reason), m_generation);
        fail(QStringLiteral("%1 did not stream again after its survey: %2").arg(m_source->driver().name, reason), error);
        return report;
    }
    startThread(restartedAt, error);
    return report;
}

CameraSettings CaptureSession::cameraSettings() const
{
    std::lock_guard device(m_deviceMutex);
    return m_source ? readCameraSettings(*m_source) : CameraSettings();
}

bool CaptureSession::setControl(quint32 id, const QVariant &value, QString *error)
{
    std::lock_guard device(m_deviceMutex);
    if (!m_source) {
        fail(QStringLiteral("Cannot change a setting: no driver is open"), error);
        return false;
    }
    QString reason;
    if (!m_source->setControl(id, value, &reason)) {
        fail(QStringLiteral("Cannot change a setting of %1: %2").arg(m_source->driver().name, reason), error);
        return false;
    }
    return true;
}

} // namespace quorvix::engine
