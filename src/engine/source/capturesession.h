// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "camerasurvey.h"
#include "engine/util/workerthread.h"
#include "frameclock.h"
#include "framefeed.h"
#include "sourcetypes.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quorvix::engine {

class FrameSource;
struct CameraSettings;
struct AppliedSettings;
class FrameConverter;
class JpegDecoder;
struct SourceFrame;
class PreviewScaler;
class PictureScaler;

// One open driver delivering frames on a capture thread of its own.
//
// The session is a QObject of the thread that created it (normally the UI thread), where its
// signals arrive and where it is deleted. The calls that talk to the device (open(), close(),
// setFormat(), setControl(), controls()) may run on any one thread at a time, so that the owner
// can hand them to a worker and keep its event loop running; a second such call waits for the
// first. Everything else is thread-safe and never waits for the device, so the owner may ask
// while a worker opens, closes or restarts the stream. Frames are converted on the capture thread
// and published in the session's FrameFeed; consumers read latestFrame() when told by
// frameAvailable(), which is coalesced: at most one notification is queued however slow the
// consumer, and the capture thread never waits for it. Consumers on other threads hold the feed
// itself, which stays valid after the session closes.
class CaptureSession : public QObject
{
    Q_OBJECT

public:
    explicit CaptureSession(QObject *parent = nullptr);
    ~CaptureSession() override;

    // Opens driver `driverIndex` of listDrivers() (read now) and starts delivery. False, with
    // errorString() set, for an index out of range or a driver that cannot be opened.
    bool open(int driverIndex, QString *error = nullptr);
    bool open(const DriverInfo &driver, QString *error = nullptr);
    // As above, with `settings` put on the device before its stream starts (a camera's remembered
    // settings); what could not be put back as saved is in `applied`. A remembered format the
    // camera refuses to stream in gives way to the camera's own.
    bool open(const DriverInfo &driver, const CameraSettings &settings, AppliedSettings *applied, QString *error = nullptr);
    // Starts delivery from a source made elsewhere (a stand-in source in tests, for instance).
    bool open(std::unique_ptr<FrameSource> source, QString *error = nullptr);
    // Stops delivery and releases the device. Safe to call at any time, also after signalLost().
    void close();

    bool isOpen() const;
    // True while frames are being delivered: false after close() and after signalLost().
    bool isStreaming() const;
    DriverInfo driver() const;
    DriverCapabilities capabilities() const;
    bool hasOverlay() const { return capabilities().hasOverlay; }
    bool hasSourceDialog() const { return capabilities().hasSourceDialog; }
    bool hasFormatDialog() const { return capabilities().hasFormatDialog; }
    bool hasDisplayDialog() const { return capabilities().hasDisplayDialog; }
    QString errorString() const;

    // The open driver's frames, for readers on other threads; null while closed. Each open()
    // makes a new feed; close() marks the old one closed.
    FrameFeedPtr feed() const;
    // Thread-safe. Null until the first frame after open().
    VideoFrame latestFrame() const;
    // Thread-safe. Frames delivered since open().
    quint64 framesDelivered() const;
    // Thread-safe; needs no event loop. Blocks until a frame newer than `sequence` (or than the
    // latest one, for waitForFrame) is delivered; false on timeout, close or signal loss.
    bool waitForFrameAfter(qint64 sequence, int timeoutMs);
    bool waitForFrame(int timeoutMs);
    // Thread-safe; needs no event loop. Blocks until the latest frame has `size` (any size when
    // invalid), so that a frame taken next is a real one of a newly set format, not one left over
    // from the old; false on timeout, close, signal loss, or once `giveUp` (asked at least every
    // 100 ms) says so.
    bool waitForFrameOfSize(QSize size, int timeoutMs, const std::function<bool()> &giveUp = {});

    QList<FormatChoice> formats() const;
    FormatChoice currentFormat() const;
    // Restarts the stream in `format`; frames after it have the new size. On failure the previous
    // format is restored where possible.
    bool setFormat(const FormatChoice &format, QString *error = nullptr);

    QList<ControlInfo> controls() const;
    // Surveys the open device (camerasurvey.h): delivery pauses, every mode (or those asked for)
    // streams in turn, and the stream comes back in its format afterwards. A device call like
    // setFormat(): the others wait for it, so run it on a worker; `stop` ends it early. An empty
    // report (no camera) while closed; `error` says why the stream did not come back, if it did not.
    SurveyReport survey(const SurveyOptions &options, std::stop_token stop, const SurveyProgress &progress = {},
                        QString *error = nullptr);
    // The open device's format and control values now, for keeping them (a device call, like
    // controls()); empty settings while closed.
    CameraSettings cameraSettings() const;
    bool setControl(quint32 id, const QVariant &value, QString *error = nullptr);

    // A camera's JPEG frames are checked by walking their markers, which finds what cameras and
    // cables do to a frame; damage inside the compressed data between intact markers shows only
    // when a frame is decoded, which a preview does anyway. On, every frame is also decoded (at
    // the smallest scale when there is no preview) and one that does not decode is skipped as
    // damaged: a decode per frame at the decoder's smallest scale, which still reads all of the
    // compressed data. Off by default; any thread.
    void setCheckJpegData(bool on) { m_checkJpegData = on; }
    bool checksJpegData() const { return m_checkJpegData; }

signals:
    void frameAvailable();
    // The device went away or the stream failed. Delivery has stopped; the session stays open
    // until close().
    void signalLost(const QString &reason);

protected:
    void connectNotify(const QMetaMethod &signal) override;

private slots:
    // The capture thread's notices, run on the session's own thread.
    void deliverFrameNotice(quint64 generation);
    void deliverLoss(quint64 generation, const QString &reason);

private:
    void fail(const QString &reason, QString *error);
    bool openDriver(const DriverInfo &driver, QString *error, const CameraSettings *settings = nullptr,
                    AppliedSettings *applied = nullptr);
    void closeDevice();
    bool begin(std::unique_ptr<FrameSource> source, std::chrono::steady_clock::time_point openedAt, QString *error);
    bool startThread(std::chrono::steady_clock::time_point streamStart, QString *error);
    void stopThread();
    void captureLoop(std::stop_token stop, quint64 generation);
    qint64 stamp(qint64 sourceTimeUs);
    bool publishPicture(const SourceFrame &frame, qint64 timeUs, quint64 generation);
    bool publishJpeg(const SourceFrame &frame, qint64 timeUs, quint64 generation);
    bool skipJpeg(const QString &why);
    void publish(VideoFrame frame, QImage preview, qint64 timeUs, quint64 generation);
    void reportLost(const QString &reason, quint64 generation);

    std::unique_ptr<FrameSource> m_source;
    std::unique_ptr<FrameConverter> m_converter;    // capture thread while it runs
    std::unique_ptr<PreviewScaler> m_previewScaler; // capture thread while it runs
    std::unique_ptr<PictureScaler> m_pictureScaler; // capture thread while it runs
    std::unique_ptr<JpegDecoder> m_jpegDecoder;     // capture thread while it runs
    std::deque<qint64> m_recentTimes;               // capture thread while it runs
    FrameClock m_clock;                             // capture thread while it runs
    QString m_lastDecodeError;                      // capture thread while it runs
    // Held by the calls that talk to the device, one at a time (recursive: open() closes first).
    mutable std::recursive_mutex m_deviceMutex;
    // Guards what the thread-safe getters read while a device call replaces it: m_source (the
    // pointer, not the source), m_feed and m_errorString.
    mutable std::mutex m_stateMutex;
    FrameFeedPtr m_feed;
    WorkerThread m_worker{"quorvix-capture"};
    std::atomic<quint64> m_generation{0}; // tells a closed session's late notifications apart
    std::atomic<bool> m_checkJpegData{false};
    // Set once anything connects to frameAvailable(): until then no notice is posted, so a
    // consumer that only reads the feed (a recording) costs the owner's thread no wake-ups.
    std::atomic<bool> m_frameListeners{false};
    QString m_errorString;
    std::chrono::steady_clock::time_point m_openedAt;
    qint64 m_nextSequence = 0; // capture thread while it runs
    std::atomic<bool> m_notifyPending{false};
};

} // namespace quorvix::engine
