// SPDX-License-Identifier: LGPL-2.1-or-later
// Each camera's remembered settings: read and put on the camera when it is connected or comes
// back, kept up to date while it is connected and remembered.
#include "QuorvixXPrivate.h"

#include "QuorvixXVideoArea.h"

#include "engine/output/presets/camerasettingsstore.h"
#include "engine/source/capturesession.h"
#include "engine/util/background.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>

#include <map>
#include <mutex>

// Keeps one stored set of settings per camera identity and moves it between the store, the capture
// session and the control. On connecting, openRemembering loads the set and opens the session with
// it, then adoptRemembered applies the control's own part and sets the flag that later saves
// depend on. Saving and forgetting run on worker threads: the control's values are copied first, a
// request number is taken, and the worker writes under g_saving if its number is still the newest
// for that identity.
Q_DECLARE_LOGGING_CATEGORY(lcControl)

namespace quorvix {

namespace {

const QString kDisplayMode = QStringLiteral("displayMode");
const QString kCodec = QStringLiteral("codec");
const QString kQuality = QStringLiteral("quality");
const QString kKeepCameraJpeg = QStringLiteral("keepCameraJpeg");

// Saves run one at a time, and a save still queued when a newer one for the same camera was asked
// for gives way to it: the file never goes back to older settings, nor comes back after a forget.
std::mutex g_saving;
std::map<QString, quint64> g_newest; // per identity, under g_saving
quint64 g_requests = 0;              // under g_saving

// Takes the number on the calling thread, before the worker starts, so order follows the calls and
// not which worker gets the lock first. With requests 4 and 5 for one camera, g_newest holds 5 and
// a queued 4 does nothing. The mutex is not recursive: never call this with g_saving held.
quint64 nextRequest(const QString &identity)
{
    std::lock_guard lock(g_saving);
    return g_newest[identity] = ++g_requests;
}

// The caller must hold g_saving and keep it through the write that follows; otherwise a newer
// request could slip in between the check and the write.
bool isNewest(const QString &identity, quint64 request)
{
    return g_newest[identity] == request; // under g_saving
}

bool save(engine::CaptureSession &session, const QJsonObject &own, QString *error)
{
    // The session's values are read when the worker gets here, while `own` was copied when the
    // save was requested.
    engine::CameraSettings settings = session.cameraSettings();
    if (settings.identity.isEmpty()) {
        *error = QStringLiteral("%1 cannot be told from other cameras, so its settings cannot be kept for it").arg(session.driver().name);
        return false;
    }
    settings.control = own;
    return engine::CameraSettingsStore().save(settings, error);
}

} // namespace

// Gives an empty string when there is no driver listing, but throws through refuse() for an index
// outside it.
QString QuorvixX::DriverIdentity(const qint16 &index)
{
    const auto drivers = d->driverSnapshot();
    if (!drivers)
        return {};
    if (index < 0 || index >= drivers->size())
        refuse(QStringLiteral("there is no driver at index %1").arg(index));
    return drivers->at(index).identity;
}

bool QuorvixX::RememberCameraSettings()
{
    return d->m_session && d->m_rememberSettings;
}

void QuorvixX::setRememberCameraSettings(bool remember)
{
    if (!d->m_session)
        refuse(QStringLiteral("Cannot remember a camera's settings: no driver is connected"));
    const engine::DriverInfo driver = d->m_session->driver();
    if (driver.identity.isEmpty())
        refuse(QStringLiteral("Cannot remember the settings of %1: nothing tells it from other cameras").arg(driver.name));
    if (remember == d->m_rememberSettings) {
        succeeded();
        return;
    }
    // notWaiting() has already recorded the reason, so it is thrown as it stands instead of going
    // through refuse() again.
    if (!notWaiting(remember ? QStringLiteral("remember the camera's settings") : QStringLiteral("forget the camera's settings")))
        throw QuorvixXError(d->m_lastError);
    QString error;
    const QPointer<QuorvixX> alive(this);
    // The worker shares ownership of the session, so a disconnect during the wait cannot destroy
    // it under save().
    const std::shared_ptr<engine::CaptureSession> held = d->m_session;
    const QJsonObject own = d->ownCameraSettings();
    const QString identity = driver.identity;
    const quint64 request = nextRequest(identity);
    const bool done = waitOffThread("camera-settings", remember ? "remembering the camera's settings" : "forgetting the camera's settings",
                                    [held, own, identity, remember, request](QString *reason) {
                                        std::lock_guard lock(g_saving);
                                        // Being overtaken counts as success, so the caller sees no
                                        // error for a write that a later request made pointless.
                                        if (!isNewest(identity, request))
                                            return true; // a newer request decides
                                        return remember ? save(*held, own, reason) : engine::CameraSettingsStore().forget(identity, reason);
                                    }, &error);
    // The wait runs the host's code, which may have deleted the control; no member may be touched
    // before this check.
    if (!alive)
        return;
    if (!done)
        refuse(QStringLiteral("Cannot %1 the settings of %2: %3").arg(remember ? QStringLiteral("remember") : QStringLiteral("forget"), driver.name, error));
    // The session may have changed inside the wait (the host disconnected): the flag belongs to
    // the one it was set for.
    if (d->m_session == held)
        d->m_rememberSettings = remember;
    succeeded();
}

QJsonObject QuorvixX::Private::ownCameraSettings() const
{
    return {{kDisplayMode, m_displayMode},
            {kCodec, m_compression.codec == Codec::Uncompressed ? QStringLiteral("uncompressed") : QStringLiteral("mjpeg")},
            {kQuality, m_compression.quality},
            {kKeepCameraJpeg, m_compression.keepCameraJpeg}};
}

void QuorvixX::Private::applyOwnCameraSettings(const QJsonObject &settings)
{
    // Works on a copy of the current choice, so a key that is missing keeps its present value.
    CompressionChoice compression = m_compression;
    // Any stored text other than "uncompressed" selects MJPEG.
    if (settings.contains(kCodec))
        compression.codec = settings.value(kCodec).toString() == QLatin1String("uncompressed") ? Codec::Uncompressed : Codec::Mjpeg;
    // A missing or non-numeric value reads as -1 and fails the range check, which keeps 0 usable
    // as a real quality. A stored 101 is skipped too, while the other keys still apply.
    if (const int quality = settings.value(kQuality).toInt(-1); quality >= 0 && quality <= 100)
        compression.quality = quality;
    if (settings.contains(kKeepCameraJpeg))
        compression.keepCameraJpeg = settings.value(kKeepCameraJpeg).toBool();
    m_compression = compression;
    if (const int mode = settings.value(kDisplayMode).toInt(-1); mode >= 0 && mode <= 2) {
        m_displayMode = mode;
        m_videoArea->setDisplayMode(mode);
    }
}

bool QuorvixX::Private::openRemembering(engine::CaptureSession &session, const engine::DriverInfo &driver, Remembered &remembered,
                                        QString *error)
{
    // Without an identity there is no key to look up, so the camera opens plainly and loadError
    // stays empty.
    if (!driver.identity.isEmpty())
        remembered.settings = engine::CameraSettingsStore().load(driver.identity, &remembered.loadError);
    if (!remembered.settings)
        return session.open(driver, error);
    return session.open(driver, *remembered.settings, &remembered.applied, error);
}

void QuorvixX::Private::adoptRemembered(const Remembered &remembered)
{
    // Having a stored set is what marks a camera as remembered. When none was loaded the flag goes
    // off, so rememberNow and rememberLater leave the store alone.
    m_rememberSettings = remembered.settings.has_value();
    const QString camera = m_session ? m_session->driver().name : QString();
    QString note;
    if (!remembered.loadError.isEmpty()) {
        // Left where it is for a person to look at; the camera runs with its own settings.
        note = QStringLiteral("The remembered settings of %1 cannot be used: %2").arg(camera, remembered.loadError);
    } else if (remembered.settings) {
        applyOwnCameraSettings(remembered.settings->control);
        if (!remembered.applied.problems.isEmpty())
            note = QStringLiteral("Remembered settings of %1 put back, except: %2")
                       .arg(camera, remembered.applied.problems.join(QStringLiteral("; ")));
        else
            qCInfo(lcControl).noquote() << "Remembered settings of" << camera << "put back:" << remembered.applied.applied << "values";
    }
    if (!note.isEmpty()) {
        qCWarning(lcControl).noquote() << note;
        q->showSavedNote(note);
    }
}

// Waits for the save and returns its outcome; having nothing to remember is a success. The event
// loop runs during the wait, so a caller must check that the control still exists before going on.
bool QuorvixX::Private::rememberNow(QString *error)
{
    if (!m_session || !m_rememberSettings)
        return true;
    const std::shared_ptr<engine::CaptureSession> held = m_session;
    const QJsonObject own = ownCameraSettings();
    const QString identity = held->driver().identity;
    const quint64 request = nextRequest(identity);
    return q->waitOffThread("camera-settings", "remembering the camera's settings", [held, own, identity, request](QString *reason) {
        std::lock_guard lock(g_saving);
        // The order matters: an overtaken request short-circuits to true and never reaches save().
        return !isNewest(identity, request) || save(*held, own, reason);
    }, error);
}

// Returns without waiting for the write, so a failure can reach the user just through the log and
// a later note in the control.
void QuorvixX::Private::rememberLater()
{
    if (!m_session || !m_rememberSettings)
        return;
    const std::shared_ptr<engine::CaptureSession> held = m_session;
    const QJsonObject own = ownCameraSettings();
    const QString identity = held->driver().identity;
    const quint64 request = nextRequest(identity);
    const QPointer<QuorvixX> control(q);
    engine::runInBackground("camera-settings", [held, own, identity, request, control]() {
        std::lock_guard lock(g_saving);
        QString error;
        if (!isNewest(identity, request) || save(*held, own, &error))
            return;
        qCWarning(lcControl).noquote() << "Cannot remember the settings of" << held->driver().name << ":" << error;
        // Widgets belong to the GUI thread, so the note is queued there. The application object is
        // the target because the control may be gone by now; `control` is tested inside the queued
        // call, on the thread that would delete it.
        if (QCoreApplication::instance())
            QMetaObject::invokeMethod(QCoreApplication::instance(), [control, error] {
                if (control)
                    control->showSavedNote(QStringLiteral("Cannot remember the camera's settings: %1").arg(error));
            }, Qt::QueuedConnection);
    });
}

} // namespace quorvix
