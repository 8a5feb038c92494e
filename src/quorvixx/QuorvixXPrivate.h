// SPDX-License-Identifier: LGPL-2.1-or-later
// What QuorvixX keeps out of its installed header: its state, whose size and layout an embedder's
// build must not depend on, and the members that work on the capture engine, whose types are not
// installed. Not installed itself.
#pragma once

#include "QuorvixX.h"

#include "engine/source/camerasettings.h"
#include "engine/source/sourcetypes.h"

#include <QJsonObject>
#include <QList>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

class QFileSystemWatcher;
class QTimer;

namespace quorvix {

namespace engine {
struct RecordingSettings;
class CaptureSession;
class MovieWriter;
namespace pw {
class CameraWatch;
}
} // namespace engine

class CameraReportWindow;
class QuorvixXToolbar;
class QuorvixXVideoArea;

struct QuorvixX::Private
{
    explicit Private(QuorvixX *control);

    QuorvixX *const q;

    qint32 m_toolbarHorizontal = 0;
    qint32 m_toolbarVertical = 0;
    qint16 m_timeLimitS = 10;
    bool m_limitEnabled = false;
    qint32 m_displayMode = 0;
    bool m_show[ButtonCount] = {true, true, true, true, true, true};
    bool m_abortRightMouse = false;
    bool m_abortLeftMouse = false;
    bool m_captureAudio = false;
    bool m_hitOKToCapture = false;
    qint32 m_microSecPerFrame = 66667;
    QString m_bmpFile = QStringLiteral("capture.bmp");
    QString m_aviFile = QStringLiteral("capture.avi");
    PackedColor m_backColor = 0x404040;
    qint32 m_toolbarBorder = 1;
    qint32 m_borderStyle = 0;
    bool m_toolbarVisible = true;

    QuorvixXToolbar *const m_toolbar;
    QuorvixXVideoArea *const m_videoArea;

    // Shared with the workers that talk to its device while the control waits; deleted on this
    // thread, whichever lets go of it last (QuorvixXDrivers.cpp).
    std::shared_ptr<engine::CaptureSession> m_session;

    // The driver listing that DriverCount() read last, and, after a camera is lost, the watch for
    // the same camera to come back (QuorvixXDrivers.cpp).
    struct Drivers
    {
        QList<engine::DriverInfo> listed; // what DriverCount() read last
        quint64 readingsStarted = 0;      // DriverCount() calls begun; listings may overlap in waits
        quint64 readingStored = 0;        // the one `listed` holds; 0 before the first
        bool disconnectWhileConnecting = false; // Disconnect() came during Connect()'s wait
        engine::DriverInfo lost;  // the camera waited for; invalid while none is
        engine::DriverInfo found; // it, listed again, while it cannot be taken back yet
        QFileSystemWatcher *folder = nullptr; // the device folder, while a camera is waited for
        QTimer *settle = nullptr;
        QTimer *tryAgain = nullptr;
        bool listing = false;          // a listing runs on a worker
        bool changedMeanwhile = false; // the folder changed while it ran: its answer may be stale
        bool polling = false;          // the folder cannot be watched (no inotify watch left)
        // For a PipeWire camera: the connection that says when a node joins; null while no
        // daemon answers (then PipeWire is asked now and then).
        std::shared_ptr<engine::pw::CameraWatch> pipeWire;
        int rechecks = 0;              // listings still due after a change that found nothing
        // Lets a listing that finishes after the control is gone find nobody to tell.
        struct Token
        {
            QuorvixX *control;
        };
        std::shared_ptr<Token> token;
    };
    Drivers m_drivers;

    QString m_lastError;
    const char *m_waitingFor = nullptr; // what a member is waiting for, see notWaiting()
    Scaling m_scaling = Scaling::Fit;
    CompressionChoice m_compression;

    // --- capture state ----------------------------------------------------------------------
    std::shared_ptr<engine::MovieWriter> m_frameByFrame;
    bool m_capturing = false; // CaptureAVI is running (also while it asks to start)
    CaptureRun *m_run = nullptr;

    // --- connection (QuorvixXDrivers.cpp) ----------------------------------------------------
    // Disconnects, opens a new session with `open` and puts the control on it.
    bool connectWith(const QString &failureText, const std::function<bool(engine::CaptureSession &, QString *)> &open);
    // Takes an open session as the control's connection: signals, video area, buttons.
    void adoptSession(std::shared_ptr<engine::CaptureSession> session);
    // Lets go of the connection at once: its device is closed on a worker (a later connect waits
    // for that), the session deleted on this thread afterwards.
    void retireSession();
    // The listing DriverCount() read last, read now if none was; nothing when the control was
    // deleted while it was read.
    std::optional<QList<engine::DriverInfo>> driverSnapshot();
    // The watch for a lost camera: the device folder is listed again only when it changes.
    void watchForReturn();
    void stopWatchingForReturn();
    void lookForReturn();
    void listed(const engine::DriverInfo &found);
    void listedOnPipeWire(const engine::DriverInfo &found, std::shared_ptr<engine::pw::CameraWatch> watch);
    void cameraReturned(const engine::DriverInfo &found);

    // --- dialogs (QuorvixXDialogs.cpp) -------------------------------------------------------
    // Whether the named driver dialog may open now (connected, and the driver offers it when
    // `offered` is given); records why not.
    bool dialogAvailable(const QString &title, bool (engine::CaptureSession::*offered)() const = nullptr);
    // After a dialog closed: whether the driver it was opened for is still connected.
    bool stillConnected(const engine::CaptureSession *session, const QString &title);
    // The session's new format, set on a worker; like the Format dialog, it waits (briefly) for
    // the first frame in it, so that a grab right after has the new size.
    bool changeFormat(const engine::FormatChoice &format, QString *error);

    // --- the camera's remembered settings (QuorvixXCameraSettings.cpp) -----------------------
    bool m_rememberSettings = false; // the connected camera's settings are remembered
    // What the control keeps of its own per camera, and puts back from a camera's file.
    QJsonObject ownCameraSettings() const;
    void applyOwnCameraSettings(const QJsonObject &settings);
    // The remembered settings of `driver`, read from the store (a disk read: on a worker), and
    // the open that puts them on the camera before its stream starts.
    struct Remembered
    {
        std::optional<engine::CameraSettings> settings;
        engine::AppliedSettings applied;
        QString loadError; // the file is there but cannot be used
    };
    static bool openRemembering(engine::CaptureSession &session, const engine::DriverInfo &driver, Remembered &remembered,
                                QString *error);
    // After such an open: the control's own part put back, and what could not be put back said
    // once, in the status.
    void adoptRemembered(const Remembered &remembered);
    // Saves the connected camera's settings now when they are remembered (device reads and a
    // file write, on a worker); rememberLater() does it without waiting, for setters.
    bool rememberNow(QString *error);
    void rememberLater();

    // --- the camera report (QuorvixXReport.cpp) ----------------------------------------------
    QPointer<CameraReportWindow> m_report; // made the first time it is shown
    // A survey running on a worker: it holds the session's device until it ends, so the members
    // that need the device refuse meanwhile (notWaiting()).
    struct SurveyRun
    {
        std::stop_source stop;
    };
    std::shared_ptr<SurveyRun> m_survey; // null while none runs
    // Starts a survey of the connected camera on a worker; false, with the reason, when none can
    // start now. Its progress and outcome go to the report window.
    bool startSurvey(double secondsPerMode, QString *why);
    // Asks the running survey to end (at its next read); returns at once. The worker keeps the
    // session until it has put the camera back, so a close of the device waits for it there.
    void stopSurvey();
    void surveyEnded(const std::shared_ptr<SurveyRun> &run, const QString &error);
    // The video area's context menu, at `globalPos`.
    void showVideoMenu(const QPoint &globalPos);

    // --- captures (QuorvixXCapture.cpp) ------------------------------------------------------
    // The movie settings the properties and dialogs have chosen.
    engine::RecordingSettings recordingSettings() const;
};

} // namespace quorvix
