// Drivers and the connection: the listing, Connect and Disconnect, and the watch that reconnects
// the preview when a lost camera comes back.
#include "QuorvixXDrivers.h"

#include "QuorvixXVideoArea.h"

#include "engine/source/capturesession.h"
#include "engine/source/driverlist.h"
#include "engine/source/framesource.h"
#include "engine/util/background.h"

#include <QCoreApplication>
#include <QFileSystemWatcher>
#include <QLoggingCategory>
#include <QTimer>

#include <limits>

Q_DECLARE_LOGGING_CATEGORY(lcControl)

namespace quorvix {

namespace {
// udev makes a node, then sets its owner, mode and links: one listing after the burst settles.
constexpr int kSettleMs = 100;
// A camera that is back but refuses to open (firmware starting, another program holding it), or
// that must wait for a movie to finish first, is tried again this often, without listing again.
constexpr int kTryAgainMs = 500;
} // namespace

qint16 QuorvixX::DriverCount()
{
    // Read afresh: cameras come and go. Names, versions and Connect then use this same reading,
    // so an index means the device it meant when the list was read.
    m_drivers->listed = engine::listDrivers();
    m_drivers->read = true;
    return qint16(std::min<qsizetype>(m_drivers->listed.size(), std::numeric_limits<qint16>::max()));
}

const QList<engine::DriverInfo> &QuorvixX::driverSnapshot()
{
    if (!m_drivers->read)
        DriverCount();
    return m_drivers->listed;
}

QString QuorvixX::DriverName(qint16 &index)
{
    const auto &drivers = driverSnapshot();
    if (index < 0 || index >= drivers.size())
        refuse(QStringLiteral("there is no driver at index %1").arg(index));
    return drivers[index].name;
}

QString QuorvixX::DriverVersion(qint16 &index)
{
    const auto &drivers = driverSnapshot();
    if (index < 0 || index >= drivers.size())
        refuse(QStringLiteral("there is no driver at index %1").arg(index));
    return drivers[index].version;
}

bool QuorvixX::DriverHasDlgVideoDisplay() { return m_session && m_session->hasDisplayDialog(); }
bool QuorvixX::DriverHasDlgVideoFormat() { return m_session && m_session->hasFormatDialog(); }
bool QuorvixX::DriverHasDlgVideoSource() { return m_session && m_session->hasSourceDialog(); }
bool QuorvixX::DriverHasOverlay() { return m_session && m_session->hasOverlay(); }

bool QuorvixX::Connect(qint16 index)
{
    const auto &drivers = driverSnapshot();
    if (index < 0 || index >= drivers.size()) {
        fail(QStringLiteral("Cannot connect to driver %1: there are %2 drivers").arg(index).arg(drivers.size()));
        return false;
    }
    // The very device that was listed: a camera that has gone, or whose number another one has
    // taken since, is refused rather than swapped for whatever is there now.
    const engine::DriverInfo driver = drivers[index];
    return connectWith(QStringLiteral("Cannot connect to driver %1").arg(index),
                       [driver](engine::CaptureSession &session, QString *error) { return session.open(driver, error); });
}

bool QuorvixX::connectSource(std::unique_ptr<engine::FrameSource> source)
{
    return connectWith(QStringLiteral("Cannot connect"), [&source](engine::CaptureSession &session, QString *error) {
        return session.open(std::move(source), error);
    });
}

bool QuorvixX::connectWith(const QString &failureText,
                           const std::function<bool(engine::CaptureSession &, QString *)> &open)
{
    if (m_session)
        Disconnect(); // also ends any wait for a lost camera
    auto session = std::make_unique<engine::CaptureSession>();
    QString error;
    if (!open(*session, &error)) {
        fail(QStringLiteral("%1: %2").arg(failureText, error));
        return false;
    }
    adoptSession(std::move(session));
    return true;
}

void QuorvixX::adoptSession(std::unique_ptr<engine::CaptureSession> session)
{
    connect(session.get(), &engine::CaptureSession::frameAvailable, m_videoArea, [this] {
        if (m_displayMode != 0)
            m_videoArea->update();
    });
    connect(session.get(), &engine::CaptureSession::signalLost, this, [this](const QString &reason) {
        // No member failed: the loss is a state, shown where states are (the status) and
        // readable as LastError() for a host that asks why the picture stopped.
        m_lastError = reason;
        setStatus(restingStatus());
        watchForReturn();
    });
    m_session = std::move(session);
    m_lastError.clear();
    succeeded();
    setStatus({});
    m_videoArea->setFeed(m_session->feed(), m_session->hasOverlay());
    updateButtonStates();
}

void QuorvixX::watchForReturn()
{
    if (!m_session || m_session->driver().kind != engine::DriverKind::V4l2)
        return;
    // Only a camera that can be told apart from others is looked for; any other could be a
    // different device that took its place.
    const engine::DriverInfo lost = m_session->driver();
    if (lost.busInfo.isEmpty())
        return;
    Drivers &d = *m_drivers;
    d.lost = lost;
    d.found = {};
    if (!d.folder) {
        d.folder = new QFileSystemWatcher(this);
        d.settle = new QTimer(this);
        d.settle->setSingleShot(true);
        d.settle->setInterval(kSettleMs);
        d.tryAgain = new QTimer(this);
        d.tryAgain->setSingleShot(true);
        d.tryAgain->setInterval(kTryAgainMs);
        connect(d.folder, &QFileSystemWatcher::directoryChanged, d.settle, qOverload<>(&QTimer::start));
        connect(d.settle, &QTimer::timeout, this, &QuorvixX::lookForReturn);
        connect(d.tryAgain, &QTimer::timeout, this, [this] {
            if (m_drivers->found.isValid())
                cameraReturned(m_drivers->found);
            else if (m_drivers->polling)
                lookForReturn();
        });
    }
    const QString folder = engine::videoDeviceDir();
    if (!d.folder->directories().contains(folder) && !d.folder->addPath(folder)) {
        // Without change notices the folder is listed now and then instead.
        qCDebug(lcControl).noquote() << "cannot watch" << folder << "for the camera's return; listing it every"
                                     << kTryAgainMs << "ms";
        d.polling = true;
        d.tryAgain->start();
        return;
    }
    // Listed once now: a camera that stalled, or sent only damaged frames, keeps its node, and one
    // that came back before the loss was noticed changes the folder no more.
    d.settle->start();
}

void QuorvixX::stopWatchingForReturn()
{
    Drivers &d = *m_drivers;
    if (d.folder) {
        if (!d.folder->directories().isEmpty())
            d.folder->removePaths(d.folder->directories());
        d.settle->stop();
        d.tryAgain->stop();
    }
    d.lost = {};
    d.found = {};
    d.polling = false;
    d.changedMeanwhile = false;
}

void QuorvixX::lookForReturn()
{
    Drivers &d = *m_drivers;
    if (!d.lost.isValid())
        return;
    if (d.listing) {
        d.changedMeanwhile = true;
        return;
    }
    d.listing = true;
    // Listing opens every node, which a busy or broken device can make slow: never on this thread.
    const std::weak_ptr<Drivers::Token> token = d.token;
    const engine::DriverInfo lost = d.lost;
    engine::runInBackground("camera-return", [token, lost] {
        engine::DriverInfo found;
        for (const engine::DriverInfo &driver : engine::listDrivers()) {
            if (driver.kind == lost.kind && driver.busInfo == lost.busInfo && driver.name == lost.name)
                found = driver;
        }
        if (!QCoreApplication::instance())
            return;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [token, found] {
            if (const auto alive = token.lock())
                alive->control->listed(found);
        }, Qt::QueuedConnection);
    });
}

void QuorvixX::listed(const engine::DriverInfo &found)
{
    Drivers &d = *m_drivers;
    d.listing = false;
    if (!d.lost.isValid())
        return;
    if (std::exchange(d.changedMeanwhile, false)) {
        lookForReturn();
        return;
    }
    d.found = found;
    if (found.isValid())
        cameraReturned(found);
    else if (d.polling)
        d.tryAgain->start();
    else
        d.tryAgain->stop(); // gone again: the next change of the folder says when to look
}

void QuorvixX::cameraReturned(const engine::DriverInfo &found)
{
    // Still waiting for exactly this camera: the user may have connected elsewhere meanwhile.
    if (!found.isValid() || !m_session || m_session->isStreaming() || m_drivers->lost.busInfo != found.busInfo)
        return;
    // A movie still finishing, or a frame-by-frame movie the host keeps open, belongs to the lost
    // connection: reconnecting now would end it behind the host's back. Try again later.
    if (m_capturing || m_frameByFrame || m_waitingFor) {
        m_drivers->tryAgain->start();
        return;
    }
    // The lost stream's handles go first: a driver may refuse a second user of the same camera.
    m_session->close();
    auto session = std::make_unique<engine::CaptureSession>();
    QString error;
    if (!session->open(found, &error)) {
        // Cameras often refuse for a moment after they come back (firmware starting, another
        // program grabbing them on hotplug): the watch goes on.
        setStatus(QStringLiteral("Signal lost: %1 is back but cannot be opened yet: %2").arg(found.name, error));
        m_drivers->tryAgain->start();
        return;
    }
    const int mode = m_displayMode;
    qCInfo(lcControl).noquote() << found.name << "is back at" << found.devicePath << "; the preview is reconnected";
    // The preview comes back; a recording that the loss ended stays ended (its file is complete).
    Disconnect();
    adoptSession(std::move(session));
    setDisplayMode(mode);
}

bool QuorvixX::Disconnect()
{
    if (!m_session) {
        fail(QStringLiteral("Cannot disconnect: no driver is connected"));
        return false;
    }
    stopWatchingForReturn();
    // Returns at once: a movie being written is completed in the background.
    releaseCaptureFiles();
    m_videoArea->setFeed(nullptr, false);
    m_session->close();
    m_session.reset();
    setStatus({});
    updateButtonStates();
    succeeded();
    return true;
}

} // namespace quorvix
