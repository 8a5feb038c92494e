// SPDX-License-Identifier: LGPL-2.1-or-later
// Drivers and the connection: the listing, Connect and Disconnect, and the watch that reconnects
// the preview when a lost camera comes back.
#include "QuorvixXPrivate.h"

#include "QuorvixXInternal.h"

#include "FilesInProgress.h"
#include "QuorvixXVideoArea.h"

#include "engine/source/capturesession.h"
#include "engine/source/driverlist.h"
#include "engine/source/framesource.h"
#include "engine/source/pipewire/pwlisting.h"
#include "engine/util/background.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLoggingCategory>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

Q_DECLARE_LOGGING_CATEGORY(lcControl)

namespace quorvix {

namespace {
// udev makes a node, then sets its owner, mode and links: one listing after the burst settles.
constexpr int kSettleMs = 100;
// A camera that is back but refuses to open (firmware starting, another program holding it), or
// that must wait for a movie to finish first, is tried again this often, without listing again.
constexpr int kTryAgainMs = 500;
// How long a connect waits for devices still being let go of before it tries anyway.
constexpr int kClosingWaitMs = 5000;

// Devices being closed on workers, by path: a driver may refuse a camera's second user, so a
// connect to the same device waits for its close first (and to no other).
std::mutex g_closingMutex;
std::condition_variable g_closingDone;
std::multiset<QString> g_closing;

void waitForClosingDevice(const QString &devicePath)
{
    if (devicePath.isEmpty())
        return;
    std::unique_lock lock(g_closingMutex);
    if (!g_closingDone.wait_for(lock, std::chrono::milliseconds(kClosingWaitMs),
                                [&] { return g_closing.count(devicePath) == 0; }))
        qCDebug(lcControl).noquote() << devicePath << "is still being closed after" << kClosingWaitMs
                                     << "ms; opening it anyway";
}

// A session is a QObject of the UI thread, where its queued signals run: it is deleted there.
// From a worker it is handed back through Qt's own deferred delete, which carries no state of
// ours across threads; waitForFilesAtExit() runs what is still pending when the program ends.
void deleteSession(engine::CaptureSession *session)
{
    if (!QCoreApplication::instance() || QThread::currentThread() == session->thread()) {
        delete session;
        return;
    }
    session->deleteLater();
}

std::shared_ptr<engine::CaptureSession> newSession()
{
    return std::shared_ptr<engine::CaptureSession>(new engine::CaptureSession, deleteSession);
}

// Closes the session's device on a worker; a device call already running on it finishes first.
void closeInBackground(std::shared_ptr<engine::CaptureSession> session)
{
    if (!session)
        return;
    session->disconnect(); // nothing of the control hears from it any more
    const engine::DriverInfo driver = session->driver();
    {
        std::lock_guard lock(g_closingMutex);
        g_closing.insert(driver.devicePath);
    }
    // Said by name if the program's exit has to wait for it.
    auto noted = files_in_progress::note(QStringLiteral("closing %1").arg(driver.name.isEmpty() ? QStringLiteral("a device") : driver.name));
    engine::runInBackground("device-close", [session = std::move(session), path = driver.devicePath, noted]() mutable {
        session->close();
        session.reset();
        std::lock_guard lock(g_closingMutex);
        g_closing.erase(g_closing.find(path));
        g_closingDone.notify_all();
    });
}
} // namespace

qint16 QuorvixX::DriverCount()
{
    // Read afresh: cameras come and go. Names, versions and Connect then use this same reading,
    // so an index means the device it meant when the list was read. Listing opens every node,
    // which a slow or busy camera answers late: on a worker.
    QList<engine::DriverInfo> listed;
    const QPointer<QuorvixX> alive(this);
    const quint64 reading = ++d->m_drivers.readingsStarted;
    waitOffThread("driver-list", "listing the drivers", [&listed](QString *) {
        listed = engine::listDrivers();
        return true;
    });
    // A listing begun later (from a timer, inside this wait) is the newer one: it stays.
    if (alive && reading > d->m_drivers.readingStored) {
        d->m_drivers.listed = listed;
        d->m_drivers.readingStored = reading;
    }
    return qint16(std::min<qsizetype>(listed.size(), std::numeric_limits<qint16>::max()));
}

std::optional<QList<engine::DriverInfo>> QuorvixX::Private::driverSnapshot()
{
    if (m_drivers.readingStored == 0) {
        const QPointer<QuorvixX> alive(q);
        q->DriverCount();
        if (!alive)
            return std::nullopt;
    }
    return m_drivers.listed;
}

QString QuorvixX::DriverName(const qint16 &index)
{
    const auto drivers = d->driverSnapshot();
    if (!drivers)
        return {};
    if (index < 0 || index >= drivers->size())
        refuse(QStringLiteral("there is no driver at index %1").arg(index));
    return drivers->at(index).name;
}

QString QuorvixX::DriverVersion(const qint16 &index)
{
    const auto drivers = d->driverSnapshot();
    if (!drivers)
        return {};
    if (index < 0 || index >= drivers->size())
        refuse(QStringLiteral("there is no driver at index %1").arg(index));
    return drivers->at(index).version;
}

bool QuorvixX::DriverHasDlgVideoDisplay() { return d->m_session && d->m_session->hasDisplayDialog(); }
bool QuorvixX::DriverHasDlgVideoFormat() { return d->m_session && d->m_session->hasFormatDialog(); }
bool QuorvixX::DriverHasDlgVideoSource() { return d->m_session && d->m_session->hasSourceDialog(); }
bool QuorvixX::DriverHasOverlay() { return d->m_session && d->m_session->hasOverlay(); }

bool QuorvixX::Connect(qint16 index)
{
    const auto drivers = d->driverSnapshot();
    if (!drivers)
        return false;
    if (index < 0 || index >= drivers->size()) {
        fail(QStringLiteral("Cannot connect to driver %1: there are %2 drivers").arg(index).arg(drivers->size()));
        return false;
    }
    // The very device that was listed: a camera that has gone, or whose number another one has
    // taken since, is refused rather than swapped for whatever is there now.
    const engine::DriverInfo driver = drivers->at(index);
    // Filled on the worker; shared, so that it outlives this call if the host deletes the control.
    const auto remembered = std::make_shared<Private::Remembered>();
    const QPointer<QuorvixX> alive(this);
    const bool connected = d->connectWith(QStringLiteral("Cannot connect to driver %1").arg(index),
                                          [driver, remembered](engine::CaptureSession &session, QString *error) {
                                              waitForClosingDevice(driver.devicePath);
                                              return Private::openRemembering(session, driver, *remembered, error);
                                          });
    if (connected && alive)
        d->adoptRemembered(*remembered);
    return connected;
}

bool QuorvixXInternal::connectSource(QuorvixX &control, std::unique_ptr<engine::FrameSource> source)
{
    return control.d->connectWith(QStringLiteral("Cannot connect"),
                                  [&source](engine::CaptureSession &session, QString *error) {
                                      return session.open(std::move(source), error);
                                  });
}

engine::CaptureSession *QuorvixXInternal::session(const QuorvixX &control)
{
    return control.d->m_session.get();
}

bool QuorvixX::Private::connectWith(const QString &failureText,
                                    const std::function<bool(engine::CaptureSession &, QString *)> &open)
{
    if (!q->notWaiting(QStringLiteral("connect")))
        return false;
    if (m_session)
        q->Disconnect(); // also ends any wait for a lost camera
    const std::shared_ptr<engine::CaptureSession> session = newSession();
    QString error;
    const QPointer<QuorvixX> alive(q);
    m_drivers.disconnectWhileConnecting = false;
    const bool opened = q->waitOffThread("device-open", "connecting", [session, &open](QString *reason) {
        return open(*session, reason);
    }, &error);
    if (!alive) {
        closeInBackground(session);
        return false;
    }
    if (opened && std::exchange(m_drivers.disconnectWhileConnecting, false)) {
        closeInBackground(session);
        q->fail(QStringLiteral("%1: Disconnect was called while connecting").arg(failureText));
        return false;
    }
    if (!opened) {
        q->fail(QStringLiteral("%1: %2").arg(failureText, error));
        return false;
    }
    adoptSession(session);
    return true;
}

void QuorvixX::Private::retireSession()
{
    closeInBackground(std::exchange(m_session, nullptr));
}

void QuorvixX::Private::adoptSession(std::shared_ptr<engine::CaptureSession> session)
{
    QObject::connect(session.get(), &engine::CaptureSession::frameAvailable, m_videoArea, [this] {
        if (m_displayMode != 0)
            m_videoArea->update();
    });
    QObject::connect(session.get(), &engine::CaptureSession::signalLost, q, [this](const QString &reason) {
        // No member failed: the loss is a state, shown where states are (the status) and
        // readable as LastError() for a host that asks why the picture stopped.
        m_lastError = reason;
        q->setStatus(q->restingStatus());
        watchForReturn();
    });
    m_session = std::move(session);
    m_lastError.clear();
    q->succeeded();
    q->setStatus({});
    m_videoArea->setFeed(m_session->feed(), m_session->hasOverlay());
    q->updateButtonStates();
}

// A PipeWire camera watch's connection thread is joined when it goes: not on the UI thread.
static void endCameraWatch(std::shared_ptr<engine::pw::CameraWatch> watch)
{
    if (watch)
        engine::runInBackground("camera-watch-end", [watch = std::move(watch)] {});
}

void QuorvixX::Private::watchForReturn()
{
    if (!m_session)
        return;
    // Only a camera that can be told apart from others is looked for; any other could be a
    // different device that took its place.
    const engine::DriverInfo lost = m_session->driver();
    const bool pipeWire = lost.kind == engine::DriverKind::PipeWire;
    if (lost.identity.isEmpty() || (!pipeWire && lost.kind != engine::DriverKind::V4l2))
        return;
    Drivers &w = m_drivers;
    w.lost = lost;
    w.found = {};
    if (!w.folder) {
        w.folder = new QFileSystemWatcher(q);
        w.settle = new QTimer(q);
        w.settle->setSingleShot(true);
        w.settle->setInterval(kSettleMs);
        w.tryAgain = new QTimer(q);
        w.tryAgain->setSingleShot(true);
        w.tryAgain->setInterval(kTryAgainMs);
        QObject::connect(w.folder, &QFileSystemWatcher::directoryChanged, q, [this] {
            // A change whose listing finds nothing is looked at again twice: a link that names
            // the camera may come a little after its node, in a folder made only then.
            m_drivers.rechecks = 2;
            m_drivers.settle->start();
        });
        QObject::connect(w.settle, &QTimer::timeout, q, [this] { lookForReturn(); });
        QObject::connect(w.tryAgain, &QTimer::timeout, q, [this] {
            if (m_drivers.found.isValid())
                cameraReturned(m_drivers.found);
            else if (m_drivers.polling || m_drivers.rechecks > 0)
                lookForReturn();
        });
    }
    if (pipeWire) {
        // A PipeWire node has no file to watch: a connection kept open says when a node joins
        // (asked for now, in the first look).
        lookForReturn();
        return;
    }
    const QString folder = engine::videoDeviceDir();
    if (!w.folder->directories().contains(folder) && !w.folder->addPath(folder)) {
        // Without change notices the folder is listed now and then instead.
        qCDebug(lcControl).noquote() << "cannot watch" << folder << "for the camera's return; listing it every"
                                     << kTryAgainMs << "ms";
        w.polling = true;
        w.tryAgain->start();
        return;
    }
    // udev makes the node first and the links that name the camera after it: a listing right
    // after the node appears may not know the camera yet, so the link folders are watched too.
    for (const QString &links : {QStringLiteral("/v4l/by-id"), QStringLiteral("/v4l/by-path")}) {
        const QString path = folder + links;
        if (QFileInfo::exists(path) && !w.folder->directories().contains(path))
            w.folder->addPath(path);
    }
    // Listed once now: a camera that stalled, or sent only damaged frames, keeps its node, and one
    // that came back before the loss was noticed changes the folder no more.
    w.settle->start();
}

void QuorvixX::Private::stopWatchingForReturn()
{
    Drivers &w = m_drivers;
    if (w.folder) {
        if (!w.folder->directories().isEmpty())
            w.folder->removePaths(w.folder->directories());
        w.settle->stop();
        w.tryAgain->stop();
    }
    endCameraWatch(std::move(w.pipeWire));
    w.pipeWire.reset();
    w.lost = {};
    w.found = {};
    w.polling = false;
    w.rechecks = 0;
    w.changedMeanwhile = false;
}

void QuorvixX::Private::lookForReturn()
{
    Drivers &w = m_drivers;
    if (!w.lost.isValid())
        return;
    if (w.listing) {
        w.changedMeanwhile = true;
        return;
    }
    w.listing = true;
    // Listing opens every node, which a busy or broken device can make slow: never on this thread.
    const std::weak_ptr<Drivers::Token> token = w.token;
    const engine::DriverInfo lost = w.lost;
    if (lost.kind == engine::DriverKind::PipeWire) {
        engine::runInBackground("camera-return", [token, lost, watch = w.pipeWire]() mutable {
            if (!watch || watch->broken()) {
                // Called on PipeWire's thread: only a message is sent from there.
                watch = engine::pw::CameraWatch::start([token] {
                    if (QCoreApplication::instance())
                        QMetaObject::invokeMethod(QCoreApplication::instance(), [token] {
                            if (const auto alive = token.lock())
                                alive->control->d->lookForReturn();
                        }, Qt::QueuedConnection);
                });
            }
            engine::DriverInfo found;
            if (watch) {
                for (const engine::pw::Camera &camera : watch->cameras())
                    if (camera.driver.identity == lost.identity)
                        found = camera.driver;
            }
            if (!QCoreApplication::instance())
                return;
            QMetaObject::invokeMethod(QCoreApplication::instance(), [token, found, watch = std::move(watch)]() mutable {
                if (const auto alive = token.lock())
                    alive->control->d->listedOnPipeWire(found, std::move(watch));
                else
                    endCameraWatch(std::move(watch));
            }, Qt::QueuedConnection);
        });
        return;
    }
    engine::runInBackground("camera-return", [token, lost] {
        const engine::DriverInfo found = engine::findAgain(lost);
        if (!QCoreApplication::instance())
            return;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [token, found] {
            if (const auto alive = token.lock())
                alive->control->d->listed(found);
        }, Qt::QueuedConnection);
    });
}

void QuorvixX::Private::listed(const engine::DriverInfo &found)
{
    Drivers &w = m_drivers;
    w.listing = false;
    if (!w.lost.isValid())
        return;
    if (std::exchange(w.changedMeanwhile, false)) {
        lookForReturn();
        return;
    }
    w.found = found;
    if (found.isValid())
        cameraReturned(found);
    else if (w.polling)
        w.tryAgain->start();
    else if (w.rechecks-- > 0)
        w.tryAgain->start();
    else
        w.tryAgain->stop(); // gone again: the next change of the folder says when to look
}

void QuorvixX::Private::listedOnPipeWire(const engine::DriverInfo &found, std::shared_ptr<engine::pw::CameraWatch> watch)
{
    Drivers &w = m_drivers;
    if (!w.lost.isValid()) {
        endCameraWatch(std::move(watch));
    } else {
        if (watch != w.pipeWire)
            endCameraWatch(std::exchange(w.pipeWire, std::move(watch)));
        // Without a daemon that answers there is nothing to be told by: it is asked now and then.
        w.polling = !w.pipeWire;
    }
    listed(found);
}

void QuorvixX::Private::cameraReturned(const engine::DriverInfo &found)
{
    // Still waiting for exactly this camera: the user may have connected elsewhere meanwhile.
    if (!found.isValid() || !m_session || m_session->isStreaming() || m_drivers.lost.kind != found.kind
        || found.identity.isEmpty() || m_drivers.lost.identity != found.identity)
        return;
    // A movie still finishing, or a frame-by-frame movie the host keeps open, belongs to the lost
    // connection: reconnecting now would end it behind the host's back. Try again later.
    if (m_capturing || m_frameByFrame || m_waitingFor || m_survey) {
        m_drivers.tryAgain->start();
        return;
    }
    const std::shared_ptr<engine::CaptureSession> lostSession = m_session;
    const std::shared_ptr<engine::CaptureSession> session = newSession();
    QString error;
    const QPointer<QuorvixX> alive(q);
    const auto remembered = std::make_shared<Remembered>();
    const bool opened = q->waitOffThread("camera-return", "reconnecting the camera", [lostSession, session, found, remembered](QString *reason) {
        // The lost stream's handles go first: a driver may refuse a second user of the same camera.
        lostSession->close();
        waitForClosingDevice(found.devicePath);
        // A UVC camera comes back from an unplug or a sleep with its firmware's defaults.
        return openRemembering(*session, found, *remembered, reason);
    }, &error);
    // The host may have destroyed the control, disconnected or connected elsewhere meanwhile.
    if (!alive || m_session != lostSession || !m_drivers.lost.isValid()) {
        closeInBackground(session);
        return;
    }
    if (!opened) {
        // Cameras often refuse for a moment after they come back (firmware starting, another
        // program grabbing them on hotplug): the watch goes on.
        q->setStatus(QStringLiteral("Signal lost: %1 is back but cannot be opened yet: %2").arg(found.name, error));
        m_drivers.tryAgain->start();
        return;
    }
    const int mode = m_displayMode;
    qCInfo(lcControl).noquote() << found.name << "is back at" << found.devicePath << "; the preview is reconnected";
    // The preview comes back; a recording that the loss ended stays ended (its file is complete).
    q->Disconnect();
    adoptSession(session);
    adoptRemembered(*remembered);
    q->setDisplayMode(mode);
}

bool QuorvixX::Disconnect()
{
    if (!d->m_session && d->m_waitingFor && std::strcmp(d->m_waitingFor, "connecting") == 0) {
        // The host's timer, inside Connect's wait: the new connection is let go of as it arrives.
        d->m_drivers.disconnectWhileConnecting = true;
        succeeded();
        return true;
    }
    if (!d->m_session) {
        fail(QStringLiteral("Cannot disconnect: no driver is connected"));
        return false;
    }
    d->stopWatchingForReturn();
    // Returns at once: a survey is asked to end, a movie being written is completed, and the
    // device closed, in the background (once the survey has put the camera back).
    d->stopSurvey();
    d->m_survey.reset();
    releaseCaptureFiles();
    d->m_videoArea->setFeed(nullptr, false);
    d->retireSession();
    d->m_rememberSettings = false;
    setStatus({});
    updateButtonStates();
    succeeded();
    return true;
}

} // namespace quorvix
