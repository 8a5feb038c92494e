#include "capturesession.h"

#include "driverlist.h"
#include "enginelog.h"
#include "frameconverter.h"
#include "framesource.h"
#include "testpatternsource.h"
#include "v4l2source.h"

#include <pthread.h>

extern "C" {
#include <libavutil/frame.h>
}

namespace quorvix::engine {

std::unique_ptr<FrameSource> openFrameSource(const DriverInfo &driver, QString *error)
{
    switch (driver.kind) {
    case DriverKind::TestPattern:
        return std::make_unique<TestPatternSource>();
    case DriverKind::V4l2:
        return V4l2Source::open(driver, error);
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
    m_errorString = reason;
    setError(error, reason);
    qCWarning(lcSource, "%s", qPrintable(reason));
}

bool CaptureSession::open(int driverIndex, QString *error)
{
    close();
    const QList<DriverInfo> drivers = listDrivers();
    if (driverIndex < 0 || driverIndex >= drivers.size()) {
        fail(QStringLiteral("No capture driver number %1 (%2 available)").arg(driverIndex).arg(drivers.size()), error);
        return false;
    }
    return open(drivers.at(driverIndex), error);
}

bool CaptureSession::open(const DriverInfo &driver, QString *error)
{
    close();
    QString reason;
    std::unique_ptr<FrameSource> source = openFrameSource(driver, &reason);
    if (source && !source->start(&reason))
        source.reset();
    if (!source) {
        // Device errors already start with the device's name and path.
        fail(reason.startsWith(driver.name) ? QStringLiteral("Cannot open %1").arg(reason)
                                            : QStringLiteral("Cannot open %1: %2").arg(driver.name, reason),
             error);
        return false;
    }
    m_source = std::move(source);
    m_converter = std::make_unique<FrameConverter>();
    m_errorString.clear();
    m_openedAt = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(m_frameMutex);
        m_latest = {};
        m_nextSequence = 0;
    }
    m_delivered = 0;
    if (!startThread(error)) {
        close();
        return false;
    }
    qCInfo(lcSource, "Opened %s (%s)", qPrintable(driver.name), qPrintable(driver.version));
    return true;
}

void CaptureSession::close()
{
    if (!m_source)
        return;
    stopThread();
    m_source->stop();
    qCInfo(lcSource, "Closed %s", qPrintable(m_source->driver().name));
    m_source.reset();
    m_converter.reset();
    ++m_generation;
    m_notifyPending = false;
    {
        std::lock_guard lock(m_frameMutex);
        m_latest = {};
    }
    m_frameArrived.notify_all();
}

bool CaptureSession::startThread(QString *error)
{
    {
        std::lock_guard lock(m_frameMutex);
        m_streaming = true;
    }
    try {
        m_thread = std::jthread([this, generation = m_generation](std::stop_token stop) { captureLoop(stop, generation); });
    } catch (const std::system_error &e) {
        {
            std::lock_guard lock(m_frameMutex);
            m_streaming = false;
        }
        fail(QStringLiteral("Cannot start the capture thread: %1").arg(QString::fromLocal8Bit(e.what())), error);
        return false;
    }
    return true;
}

void CaptureSession::stopThread()
{
    if (m_thread.joinable()) {
        m_thread.request_stop();
        m_thread.join();
    }
    {
        std::lock_guard lock(m_frameMutex);
        m_streaming = false;
    }
    m_frameArrived.notify_all();
}

void CaptureSession::captureLoop(std::stop_token stop, quint64 generation)
{
    pthread_setname_np(pthread_self(), "quorvix-capture");
    AVFrame *frame = av_frame_alloc();
    while (frame && !stop.stop_requested()) {
        QString reason;
        const ReadStatus status = m_source->read(stop, frame, &reason);
        if (status == ReadStatus::Stopped)
            break;
        if (status == ReadStatus::Lost) {
            reportLost(reason, generation);
            break;
        }
        const QImage image = m_converter->convert(frame, &reason);
        av_frame_unref(frame);
        if (image.isNull()) {
            reportLost(QStringLiteral("%1: %2").arg(m_source->driver().name, reason), generation);
            break;
        }
        publish(image, generation);
    }
    av_frame_free(&frame);
}

void CaptureSession::publish(const QImage &image, quint64 generation)
{
    const qint64 timestampUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_openedAt).count();
    {
        std::lock_guard lock(m_frameMutex);
        m_latest = {image, m_nextSequence++, timestampUs};
    }
    m_delivered.fetch_add(1, std::memory_order_release);
    m_frameArrived.notify_all();
    // Only the first frame since the consumer last looked posts an event; later ones just replace
    // the latest frame.
    if (!m_notifyPending.exchange(true)) {
        QMetaObject::invokeMethod(this, [this, generation] {
            if (generation != m_generation)
                return;
            m_notifyPending = false;
            emit frameAvailable();
        }, Qt::QueuedConnection);
    }
}

void CaptureSession::reportLost(const QString &reason, quint64 generation)
{
    qCWarning(lcSource, "Signal lost: %s", qPrintable(reason));
    {
        std::lock_guard lock(m_frameMutex);
        m_streaming = false;
    }
    m_frameArrived.notify_all();
    QMetaObject::invokeMethod(this, [this, generation, reason] {
        if (generation != m_generation)
            return;
        m_errorString = reason;
        emit signalLost(reason);
    }, Qt::QueuedConnection);
}

void CaptureSession::simulateSignalLossForTesting(const QString &reason)
{
    if (!m_source)
        return;
    stopThread();
    reportLost(reason, m_generation);
}

bool CaptureSession::isOpen() const
{
    return m_source != nullptr;
}

bool CaptureSession::isStreaming() const
{
    std::lock_guard lock(m_frameMutex);
    return m_streaming;
}

DriverInfo CaptureSession::driver() const
{
    return m_source ? m_source->driver() : DriverInfo();
}

DriverCapabilities CaptureSession::capabilities() const
{
    return m_source ? m_source->capabilities() : DriverCapabilities();
}

QString CaptureSession::errorString() const
{
    return m_errorString;
}

VideoFrame CaptureSession::latestFrame() const
{
    std::lock_guard lock(m_frameMutex);
    return m_latest;
}

quint64 CaptureSession::framesDelivered() const
{
    return m_delivered.load(std::memory_order_acquire);
}

bool CaptureSession::waitForFrameAfter(qint64 sequence, int timeoutMs)
{
    std::unique_lock lock(m_frameMutex);
    return m_frameArrived.wait_for(lock, std::chrono::milliseconds(qMax(0, timeoutMs)),
                                   [&] { return !m_streaming || m_latest.sequence > sequence; })
           && m_latest.sequence > sequence;
}

bool CaptureSession::waitForFrame(int timeoutMs)
{
    return waitForFrameAfter(latestFrame().sequence, timeoutMs);
}

QList<FormatChoice> CaptureSession::formats() const
{
    return m_source ? m_source->formats() : QList<FormatChoice>();
}

FormatChoice CaptureSession::currentFormat() const
{
    return m_source ? m_source->currentFormat() : FormatChoice();
}

bool CaptureSession::setFormat(const FormatChoice &format, QString *error)
{
    if (!m_source) {
        fail(QStringLiteral("Cannot change the format: no driver is open"), error);
        return false;
    }
    const FormatChoice previous = m_source->currentFormat();
    stopThread();
    m_source->stop();
    QString reason;
    const bool changed = m_source->setFormat(format, &reason) && m_source->start(&reason);
    if (!changed) {
        QString restoreError;
        const bool restored = m_source->setFormat(previous, &restoreError) && m_source->start(&restoreError);
        if (!restored) {
            // Nothing streams any more: tell consumers the same way as for a lost device.
            reportLost(QStringLiteral("%1: %2").arg(m_source->driver().name, restoreError), m_generation);
        } else {
            startThread(nullptr);
        }
        fail(QStringLiteral("Cannot change the format of %1: %2").arg(m_source->driver().name, reason), error);
        return false;
    }
    const FormatChoice now = m_source->currentFormat();
    qCInfo(lcSource, "%s: format %s %dx%d at %g fps", qPrintable(m_source->driver().name),
           qPrintable(now.pixelFormat), now.size.width(), now.size.height(), now.frameRate);
    return startThread(error);
}

QList<ControlInfo> CaptureSession::controls() const
{
    return m_source ? m_source->controls() : QList<ControlInfo>();
}

bool CaptureSession::setControl(quint32 id, const QVariant &value, QString *error)
{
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
