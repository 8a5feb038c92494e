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

class QToolButton;

namespace quorvix {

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
    // State of the connected camera, not a setting of the control: neither edited in Designer nor
    // kept with the other properties.
    Q_PROPERTY(bool RememberCameraSettings READ RememberCameraSettings WRITE writeRememberCameraSettings DESIGNABLE false STORED false)

public:
    // No member is defined in this header: what an embedder's build compiled in would otherwise
    // depend on the control's private state, and call what the library keeps to itself.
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

    Q_INVOKABLE QString DriverVersion(const qint16 &index) override;
    Q_INVOKABLE QString DriverName(const qint16 &index) override;
    qint16 DriverCount() override;
    qint32 ToolbarHorizontal() override;
    void setToolbarHorizontal(qint32 position) override;
    qint32 ToolbarVertical() override;
    void setToolbarVertical(qint32 position) override;
    qint16 TimeLimit() const;
    void setTimeLimit(qint16 seconds) override;
    bool LimitEnabled() override;
    void setLimitEnabled(bool enabled) override;
    qint32 DisplayMode() override;
    void setDisplayMode(qint32 mode) override;
    bool DriverHasDlgVideoDisplay() override;
    bool DriverHasDlgVideoFormat() override;
    bool DriverHasDlgVideoSource() override;
    bool DriverHasOverlay() override;
    bool ShowFormatButton() override;
    void setShowFormatButton(bool show) override;
    bool ShowCompressionButton() override;
    void setShowCompressionButton(bool show) override;
    bool ShowDisplayButton() override;
    void setShowDisplayButton(bool show) override;
    bool ShowSourceButton() override;
    void setShowSourceButton(bool show) override;
    bool ShowPreviewButton() override;
    void setShowPreviewButton(bool show) override;
    bool ShowOverlayButton() override;
    void setShowOverlayButton(bool show) override;
    bool AbortRightMouse() override;
    void setAbortRightMouse(bool abort) override;
    bool AbortLeftMouse() override;
    void setAbortLeftMouse(bool abort) override;
    bool CaptureAudio() override;
    void setCaptureAudio(bool capture) override;
    bool HitOKToCapture() override;
    void setHitOKToCapture(bool ask) override;
    qint32 MicroSecPerFrame() const;
    void setMicroSecPerFrame(qint32 periodUs) override;
    QString BMPFile() override;
    void setBMPFile(const QString &fileName) override;
    QString AVIFile() override;
    void setAVIFile(const QString &fileName) override;
    PackedColor BackColor() const;
    void setBackColor(const PackedColor &color) override;
    qint32 ToolbarBorder() override;
    void setToolbarBorder(qint32 border) override;
    qint32 BorderStyle() override;
    void setBorderStyle(qint32 style) override;
    bool ToolbarVisible() override;
    void setToolbarVisible(bool visible) override;

    Q_INVOKABLE bool Connect(qint16 index) override;
    Q_INVOKABLE bool ShowSourceDialog() override;
    Q_INVOKABLE bool ShowFormatDialog() override;
    Q_INVOKABLE bool ShowDisplayDialog() override;
    Q_INVOKABLE bool ShowCompressionDialog() override;
    Q_INVOKABLE bool CaptureFrame(const qint16 &quality, const qint32 &format) override;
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
    Q_INVOKABLE QString LastError() override;

    // Opens the camera report, a window of its own (one per control, not modal; shown again and
    // raised if it is open already): a survey of every mode the connected camera offers, each
    // measured for a while (the preview pauses meanwhile), with plots of its frame intervals, the
    // advice the figures support, the same plots for the live stream, and exports as JSON, CSV,
    // PNG and SVG. Also the video area's context menu ("Camera report..."). Returns at once; false
    // when no driver is connected. While a survey runs, the members that need the device refuse
    // with "a camera survey is running"; Disconnect and deleting the control stop it.
    Q_INVOKABLE bool ShowCameraReport();

    // The toolbar's buttons, in their order.
    enum Button { Overlay, Preview, Source, Format, Display, Compression, ButtonCount };
    QToolButton *toolbarButton(Button button) const;
    QWidget *toolbar() const;
    QWidget *videoArea() const;
    // Where the video area and toolbar sit inside the control's border.
    QRect innerRect() const;

    // True while a timed capture is recording (not while it asks to start or finishes up).
    bool isRecording() const;
    // Frames the running timed capture has written so far (0 when none runs).
    qint64 framesRecorded() const;
    // What went wrong last, shown in the control and readable by a host or a test.
    QString lastError() const;
    // The failure shown in the video area's band; gone once the next member succeeds, the display
    // mode changes, the driver is disconnected or the band is clicked. LastError() keeps it.
    QString shownFailure() const;

    // How preview scales the picture into the video area (the Display dialog's choice).
    enum class Scaling { Fit, Stretch, ActualSize };
    Scaling scaling() const;
    void setScaling(Scaling scaling);

    // Who the camera of driver `index` is, in the listing DriverName reads: the same after a
    // replug at another node number, under a new PipeWire node id, after a reboot; what its
    // remembered settings are kept under. Empty for a driver nothing tells from another camera.
    Q_INVOKABLE QString DriverIdentity(const qint16 &index);
    // Whether the connected camera's settings (format, control values, display mode,
    // compression) are remembered: kept up to date while it is connected and put back, before
    // its stream starts, whenever it is connected or comes back after an unplug. The Source
    // dialog's "Remember this camera's settings". Off by default; setting it without a camera
    // that can be told from others throws QuorvixXError.
    bool RememberCameraSettings();
    void setRememberCameraSettings(bool remember);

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
    CompressionChoice compression() const;
    void setCompression(const CompressionChoice &compression);

signals:
    // A message the control shows in its video area changed (signal lost, capture progress).
    void statusChanged(const QString &status);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // The state and everything that works on the capture engine directly (QuorvixXPrivate.h):
    // kept out of this header so that an embedder's build depends on neither.
    struct Private;
    std::unique_ptr<Private> d;
    // The program's own tests and tools reach the engine through it (QuorvixXInternal.h).
    friend class QuorvixXInternal;

    // Q_PROPERTY writes (setProperty()) arrive through Qt's generated code, which an exception
    // must not cross: there an out-of-range value is logged and refused, the old value kept.
    void writeToolbarHorizontal(qint32 v);
    void writeToolbarVertical(qint32 v);
    void writeTimeLimit(qint16 v);
    void writeDisplayMode(qint32 v);
    void writeMicroSecPerFrame(qint32 v);
    void writeBackColor(qint32 v);
    void writeToolbarBorder(qint32 v);
    void writeBorderStyle(qint32 v);
    void writeRememberCameraSettings(bool v);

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
    // Refuses `operation` while another member waits for its file (a still, a closing movie), so
    // that nothing starts a second write inside the wait, and while a camera survey has the
    // device; records why.
    bool notWaiting(const QString &operation);
    // Runs `work` on a worker thread named `threadName`, keeping the window painting (but holding
    // user input back) until it returns, and returns its outcome with its reason in `error`.
    // `what` names the work for notWaiting(). Timers and the host's code run meanwhile: the
    // control may be gone when this returns (callers that go on check a QPointer), and `work`
    // reaches the session through a reference of its own, never through the control's.
    bool waitOffThread(const char *threadName, const char *what, std::function<bool(QString *)> work,
                       QString *error = nullptr);
    // waitOffThread, then records the outcome like any member's (fail() with its reason, or
    // succeeded()) and returns it.
    bool waitLive(const char *threadName, const char *what, std::function<bool(QString *)> work);
    // "No signal: ..." with the session's reason, for refusing to hand out a stale frame.
    QString noSignalReason() const;
    // Why the format cannot change now (a movie is being written), or empty.
    QString formatLockedBy() const;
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
};

// A packed colour (red + 256 * green + 65536 * blue) as a QColor.
QColor fromPacked(PackedColor color);

} // namespace quorvix
