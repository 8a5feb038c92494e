// SPDX-License-Identifier: LGPL-2.1-or-later
// QuorvixX, the video-capture control: a widget that shows live video with its own toolbar,
// and the members through which a host drives it (quorvix::IQuorvixX). Every member is also
// reachable by name through Qt's meta-object system, with the same names.
#pragma once

#include "control/IQuorvixX.h"

#include <QPointer>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QToolButton;

namespace quorvix {

namespace engine {
struct DriverInfo;
struct FormatChoice;
struct RecordingSettings;
class CaptureSession;
class FrameSource;
class MovieWriter;
} // namespace engine

class QuorvixXToolbar;
class QuorvixXVideoArea;

class QuorvixX : public QWidget, public IQuorvixX
{
    Q_OBJECT
    Q_PROPERTY(qint16 DriverCount READ DriverCount)
    Q_PROPERTY(qint32 ToolbarHorizontal READ ToolbarHorizontal WRITE writeToolbarHorizontal)
    Q_PROPERTY(qint32 ToolbarVertical READ ToolbarVertical WRITE writeToolbarVertical)
    Q_PROPERTY(qint16 TimeLimit READ TimeLimit WRITE writeTimeLimit)
    Q_PROPERTY(bool LimitEnabled READ LimitEnabled WRITE setLimitEnabled)
    Q_PROPERTY(qint32 DisplayMode READ DisplayMode WRITE writeDisplayMode)
    Q_PROPERTY(bool DriverHasDlgVideoDisplay READ DriverHasDlgVideoDisplay)
    Q_PROPERTY(bool DriverHasDlgVideoFormat READ DriverHasDlgVideoFormat)
    Q_PROPERTY(bool DriverHasDlgVideoSource READ DriverHasDlgVideoSource)
    Q_PROPERTY(bool DriverHasOverlay READ DriverHasOverlay)
    Q_PROPERTY(bool ShowFormatButton READ ShowFormatButton WRITE setShowFormatButton)
    Q_PROPERTY(bool ShowCompressionButton READ ShowCompressionButton WRITE setShowCompressionButton)
    Q_PROPERTY(bool ShowDisplayButton READ ShowDisplayButton WRITE setShowDisplayButton)
    Q_PROPERTY(bool ShowSourceButton READ ShowSourceButton WRITE setShowSourceButton)
    Q_PROPERTY(bool ShowPreviewButton READ ShowPreviewButton WRITE setShowPreviewButton)
    Q_PROPERTY(bool ShowOverlayButton READ ShowOverlayButton WRITE setShowOverlayButton)
    Q_PROPERTY(bool AbortRightMouse READ AbortRightMouse WRITE setAbortRightMouse)
    Q_PROPERTY(bool AbortLeftMouse READ AbortLeftMouse WRITE setAbortLeftMouse)
    Q_PROPERTY(bool CaptureAudio READ CaptureAudio WRITE setCaptureAudio)
    Q_PROPERTY(bool HitOKToCapture READ HitOKToCapture WRITE setHitOKToCapture)
    Q_PROPERTY(qint32 MicroSecPerFrame READ MicroSecPerFrame WRITE writeMicroSecPerFrame)
    Q_PROPERTY(QString BMPFile READ BMPFile WRITE setBMPFile)
    Q_PROPERTY(QString AVIFile READ AVIFile WRITE setAVIFile)
    Q_PROPERTY(qint32 BackColor READ BackColor WRITE writeBackColor)
    Q_PROPERTY(qint32 ToolbarBorder READ ToolbarBorder WRITE writeToolbarBorder)
    Q_PROPERTY(qint32 BorderStyle READ BorderStyle WRITE writeBorderStyle)
    Q_PROPERTY(bool ToolbarVisible READ ToolbarVisible WRITE setToolbarVisible)

public:
    explicit QuorvixX(QWidget *parent = nullptr);
    ~QuorvixX() override;

    // What a program that embeds the control calls once at start and once at exit; creating or
    // deleting a control does neither.
    //
    // Mends, on a worker thread, what a crash, kill or power cut interrupted in an earlier run
    // (movies saved as "NAME (recovered).avi") and says so in a box over `reportTo`'s window that
    // blocks nothing; without a window (or once it is gone) the notes go to the log. Only the
    // first call in a process does anything.
    static void startWriteRecovery(QWidget *reportTo);
    // Waits up to `timeoutMs` for the files controls let go of (movies being completed after a
    // disconnect or a deleted control) to be complete, showing which while it waits longer than a
    // moment. True when nothing is left; false when time ran out, and the next start's recovery
    // then mends what was cut off. Call it after the last control is gone, with the application
    // object still there.
    static bool waitForFilesAtExit(int timeoutMs);

    // Applies a host's stored property set: "_extentx"/"_extenty" (size in hundredths of a
    // millimetre), "borderstyle", "toolbarborder", "backcolor". Unknown keys are ignored.
    void ReadProperties(const QVariantMap &stored);

    Q_INVOKABLE QString DriverVersion(qint16 &index) override;
    Q_INVOKABLE QString DriverName(qint16 &index) override;
    qint16 DriverCount() override;
    qint32 ToolbarHorizontal() override { return m_toolbarHorizontal; }
    void setToolbarHorizontal(qint32 position) override;
    qint32 ToolbarVertical() override { return m_toolbarVertical; }
    void setToolbarVertical(qint32 position) override;
    qint16 TimeLimit() const { return m_timeLimitS; }
    void setTimeLimit(qint16 seconds) override;
    bool LimitEnabled() override { return m_limitEnabled; }
    void setLimitEnabled(bool enabled) override { m_limitEnabled = enabled; }
    qint32 DisplayMode() override { return m_displayMode; }
    void setDisplayMode(qint32 mode) override;
    bool DriverHasDlgVideoDisplay() override;
    bool DriverHasDlgVideoFormat() override;
    bool DriverHasDlgVideoSource() override;
    bool DriverHasOverlay() override;
    bool ShowFormatButton() override { return m_show[Format]; }
    void setShowFormatButton(bool show) override { setShown(Format, show); }
    bool ShowCompressionButton() override { return m_show[Compression]; }
    void setShowCompressionButton(bool show) override { setShown(Compression, show); }
    bool ShowDisplayButton() override { return m_show[Display]; }
    void setShowDisplayButton(bool show) override { setShown(Display, show); }
    bool ShowSourceButton() override { return m_show[Source]; }
    void setShowSourceButton(bool show) override { setShown(Source, show); }
    bool ShowPreviewButton() override { return m_show[Preview]; }
    void setShowPreviewButton(bool show) override { setShown(Preview, show); }
    bool ShowOverlayButton() override { return m_show[Overlay]; }
    void setShowOverlayButton(bool show) override { setShown(Overlay, show); }
    bool AbortRightMouse() override { return m_abortRightMouse; }
    void setAbortRightMouse(bool abort) override { m_abortRightMouse = abort; }
    bool AbortLeftMouse() override { return m_abortLeftMouse; }
    void setAbortLeftMouse(bool abort) override { m_abortLeftMouse = abort; }
    bool CaptureAudio() override { return m_captureAudio; }
    void setCaptureAudio(bool capture) override { m_captureAudio = capture; }
    bool HitOKToCapture() override { return m_hitOKToCapture; }
    void setHitOKToCapture(bool ask) override { m_hitOKToCapture = ask; }
    qint32 MicroSecPerFrame() const { return m_microSecPerFrame; }
    void setMicroSecPerFrame(qint32 periodUs) override;
    QString BMPFile() override { return m_bmpFile; }
    void setBMPFile(const QString &fileName) override { m_bmpFile = fileName; }
    QString AVIFile() override { return m_aviFile; }
    void setAVIFile(const QString &fileName) override { m_aviFile = fileName; }
    PackedColor BackColor() const { return m_backColor; }
    void setBackColor(PackedColor &color) override { setBackColorValue(color); }
    void setBackColorValue(PackedColor color);
    qint32 ToolbarBorder() override { return m_toolbarBorder; }
    void setToolbarBorder(qint32 border) override;
    qint32 BorderStyle() override { return m_borderStyle; }
    void setBorderStyle(qint32 style) override;
    bool ToolbarVisible() override { return m_toolbarVisible; }
    void setToolbarVisible(bool visible) override;

    Q_INVOKABLE bool Connect(qint16 index) override;
    Q_INVOKABLE bool ShowSourceDialog() override;
    Q_INVOKABLE bool ShowFormatDialog() override;
    Q_INVOKABLE bool ShowDisplayDialog() override;
    Q_INVOKABLE bool ShowCompressionDialog() override;
    Q_INVOKABLE bool CaptureFrame(qint16 &quality, qint32 &format) override;
    Q_INVOKABLE bool CaptureAVI() override;
    Q_INVOKABLE QImage GrabFrame() override;
    Q_INVOKABLE bool Disconnect() override;
    Q_INVOKABLE bool CopyFrameToClipboard() override;
    Q_INVOKABLE bool CaptureSingleFrame() override;
    Q_INVOKABLE bool CloseFrameByFrame() override;
    Q_INVOKABLE bool LoadPreset(qint16 slot, const QString &applicationKey) override;
    Q_INVOKABLE bool OpenFrameByFrame() override;
    Q_INVOKABLE bool SavePreset(qint16 slot, const QString &applicationKey) override;
    Q_INVOKABLE void AboutBox() override;
    Q_INVOKABLE QString LastError() override { return m_lastError; }

    // Connects to a source made by the caller instead of a listed driver (a stand-in source in
    // tests, for instance); otherwise exactly as Connect().
    bool connectSource(std::unique_ptr<engine::FrameSource> source);

    // The toolbar's buttons, in their order.
    enum Button { Overlay, Preview, Source, Format, Display, Compression, ButtonCount };
    QToolButton *toolbarButton(Button button) const;
    QWidget *toolbar() const;
    QWidget *videoArea() const;
    // Where the video area and toolbar sit inside the control's border.
    QRect innerRect() const;

    // The connected driver's session, null while nothing is connected.
    engine::CaptureSession *session() const { return m_session.get(); }
    // True while a timed capture is recording (not while it asks to start or finishes up).
    bool isRecording() const;
    // Frames the running timed capture has written so far (0 when none runs).
    qint64 framesRecorded() const;
    // What went wrong last, shown in the control and readable by a host or a test.
    QString lastError() const { return m_lastError; }
    // The failure shown in the video area's band; gone once the next member succeeds, the display
    // mode changes, the driver is disconnected or the band is clicked. LastError() keeps it.
    QString shownFailure() const;

    // How preview scales the picture into the video area (the Display dialog's choice).
    enum class Scaling { Fit, Stretch, ActualSize };
    Scaling scaling() const { return m_scaling; }
    void setScaling(Scaling scaling);

    // What movies are written with (the Compression dialog's choice).
    enum class Codec { Mjpeg, Uncompressed };
    struct CompressionChoice
    {
        Codec codec = Codec::Mjpeg;
        int quality = 85; // 0..100, MJPEG only
        // A camera's own MJPEG frames of the movie's size go in unchanged (MJPEG only); the
        // quality then applies to other frames only.
        bool keepCameraJpeg = true;
    };
    CompressionChoice compression() const { return m_compression; }
    void setCompression(const CompressionChoice &compression) { m_compression = compression; }

signals:
    // A message the control shows in its video area changed (signal lost, capture progress).
    void statusChanged(const QString &status);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // Q_PROPERTY writes (setProperty()) arrive through Qt's generated code, which an exception
    // must not cross: there an out-of-range value is logged and refused, the old value kept.
    template<typename Set>
    void writeProperty(const char *name, Set set)
    {
        try {
            set();
        } catch (const QuorvixXError &error) {
            refuseWrite(name, error);
        }
    }
    void refuseWrite(const char *name, const QuorvixXError &error);
    void writeToolbarHorizontal(qint32 v) { writeProperty("ToolbarHorizontal", [&] { setToolbarHorizontal(v); }); }
    void writeToolbarVertical(qint32 v) { writeProperty("ToolbarVertical", [&] { setToolbarVertical(v); }); }
    void writeTimeLimit(qint16 v) { writeProperty("TimeLimit", [&] { setTimeLimit(v); }); }
    void writeDisplayMode(qint32 v) { writeProperty("DisplayMode", [&] { setDisplayMode(v); }); }
    void writeMicroSecPerFrame(qint32 v) { writeProperty("MicroSecPerFrame", [&] { setMicroSecPerFrame(v); }); }
    void writeBackColor(qint32 v) { writeProperty("BackColor", [&] { setBackColorValue(v); }); }
    void writeToolbarBorder(qint32 v) { writeProperty("ToolbarBorder", [&] { setToolbarBorder(v); }); }
    void writeBorderStyle(qint32 v) { writeProperty("BorderStyle", [&] { setBorderStyle(v); }); }

    void setShown(Button button, bool show);
    void relayout();
    void updateButtonStates();
    void setStatus(const QString &status);
    // What the status shows when nothing is in progress: the lost signal, or nothing.
    QString restingStatus() const;
    // Where a capture went when it is not where its property names it (a relative name placed
    // in the user's folder): shown as the status for a while, then the resting status again.
    void showSavedNote(const QString &note);
    // Every failing member ends here, once: the reason becomes LastError() and is shown in the
    // video area's band (nowhere else: no box, no status text).
    void fail(const QString &reason);
    // For setters: records the reason like fail() and throws it to the host.
    [[noreturn]] void refuse(const QString &reason);
    // A member succeeded: the failure shown in the video area is no longer current.
    void succeeded();
    // Disconnects, opens a new session with `open` and puts the control on it.
    bool connectWith(const QString &failureText, const std::function<bool(engine::CaptureSession &, QString *)> &open);
    // Refuses `operation` while another member waits for its file (a still, a closing movie), so
    // that nothing starts a second write inside the wait; records why.
    bool notWaiting(const QString &operation);
    // Runs `work` on a worker thread named `threadName`, keeping the window painting (but holding
    // user input back) until it returns, and returns its outcome with its reason in `error`.
    // `what` names the work for notWaiting(). Timers and the host's code run meanwhile: the
    // control may be gone when this returns (callers that go on check a QPointer), and `work`
    // reaches the session through a reference of its own, never through m_session.
    bool waitOffThread(const char *threadName, const char *what, std::function<bool(QString *)> work,
                       QString *error = nullptr);
    // waitOffThread, then records the outcome like any member's (fail() with its reason, or
    // succeeded()) and returns it.
    bool waitLive(const char *threadName, const char *what, std::function<bool(QString *)> work);
    // The session's new format, set on a worker; like the Format dialog, it waits (briefly) for
    // the first frame in it, so that a grab right after has the new size.
    bool changeFormat(const engine::FormatChoice &format, QString *error);
    // The movie settings the properties and dialogs have chosen.
    engine::RecordingSettings recordingSettings() const;
    // "No signal: ..." with the session's reason, for refusing to hand out a stale frame.
    QString noSignalReason() const;
    // Why the format cannot change now (a movie is being written), or empty.
    QString formatLockedBy() const;
    // Whether the named driver dialog may open now (connected, and the driver offers it when
    // `offered` is given); records why not.
    bool dialogAvailable(const QString &title, bool (engine::CaptureSession::*offered)() const = nullptr);
    // After a dialog closed: whether the driver it was opened for is still connected.
    bool stillConnected(const engine::CaptureSession *session, const QString &title);
    // Whether the format may change now; records why not.
    bool formatUnlocked();
    // Marks a timed capture as running or not; the toolbar follows.
    void setCapturing(bool capturing);
    // CaptureAVI's steps: whether a movie may start now, the user's go-ahead when HitOKToCapture
    // asks for it (false: refused; the control may be gone then, see `alive`), and the outcome
    // once the recording has ended.
    struct CaptureRun; // a running movie capture; lives on CaptureAVI's stack
    bool captureMayStart();
    bool captureConfirmed(const QPointer<QuorvixX> &alive);
    bool captureEnded(CaptureRun &run, const QString &path);
    // The newest frame as a full-size picture (made on a worker when it must be decoded or
    // converted), or null with the reason in `why`.
    QImage currentFrame(QString *why);
    // Lets go of any movie file still open (frame-by-frame or a running capture) without waiting:
    // each is completed in the background, so nothing written is lost. Called on disconnect and
    // destruction.
    void releaseCaptureFiles();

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

    QuorvixXToolbar *m_toolbar;
    QuorvixXVideoArea *m_videoArea;

    // Shared with the workers that talk to its device while the control waits; deleted on this
    // thread, whichever lets go of it last (QuorvixXDrivers.cpp).
    std::shared_ptr<engine::CaptureSession> m_session;
    // The driver listing that DriverCount() read last, and, after a camera is lost, the watch for
    // the same camera to come back (QuorvixXDrivers.h).
    struct Drivers;
    std::unique_ptr<Drivers> m_drivers;
    // The listing DriverCount() read last, read now if none was; nothing when the control was
    // deleted while it was read.
    std::optional<QList<engine::DriverInfo>> driverSnapshot();
    // The watch for a lost camera: the device folder is listed again only when it changes.
    void watchForReturn();
    void stopWatchingForReturn();
    void lookForReturn();
    void listed(const engine::DriverInfo &found);
    void cameraReturned(const engine::DriverInfo &found);
    // Takes an open session as the control's connection: signals, video area, buttons.
    void adoptSession(std::shared_ptr<engine::CaptureSession> session);
    // Lets go of the connection at once: its device is closed on a worker (a later connect waits
    // for that), the session deleted on this thread afterwards.
    void retireSession();
    QString m_lastError;
    const char *m_waitingFor = nullptr; // what a member is waiting for, see notWaiting()
    Scaling m_scaling = Scaling::Fit;
    CompressionChoice m_compression;

    // --- capture state ----------------------------------------------------------------------
    std::shared_ptr<engine::MovieWriter> m_frameByFrame;
    bool m_capturing = false;    // CaptureAVI is running (also while it asks to start)
    CaptureRun *m_run = nullptr;
};

// A packed colour (red + 256 * green + 65536 * blue) as a QColor.
QColor fromPacked(PackedColor color);

} // namespace quorvix
