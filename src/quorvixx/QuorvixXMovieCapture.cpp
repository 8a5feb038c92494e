// SPDX-License-Identifier: LGPL-2.1-or-later
// Timed movies (CaptureAVI): the confirmation box, the abort keys and mouse buttons, the
// progress shown while the movie records, and the user's other input held until it ends, as
// behind any call that returns only when its work is done. Also letting go of open movies on
// disconnect and destruction.
#include "QuorvixXPrivate.h"

#include "CaptureFolders.h"
#include "FilesInProgress.h"

#include "engine/output/files/writetarget.h"
#include "engine/output/movie/moviewriter.h"
#include "engine/output/movie/recording.h"
#include "engine/source/capturesession.h"
#include "engine/util/background.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>

#include <utility>
#include <vector>

namespace quorvix {

namespace {

QString progressText(qint64 elapsedMs, qint64 limitMs, qint64 frames, qint64 dropped, qint64 lostByCamera = 0,
                     qint64 damaged = 0, qint64 missed = 0)
{
    const QString elapsed = QString::number(elapsedMs / 1000.0, 'f', 1);
    QString counts = QStringLiteral("%1 frames, %2 dropped").arg(frames).arg(dropped);
    // Losses before the frames reached us are the camera's, not the recording's: told apart.
    if (lostByCamera > 0)
        counts += QStringLiteral(", %1 lost by the camera").arg(lostByCamera);
    if (damaged > 0)
        counts += QStringLiteral(", %1 damaged").arg(damaged);
    if (missed > 0)
        counts += QStringLiteral(", %1 missed while behind").arg(missed);
    if (limitMs > 0)
        return QStringLiteral("Capturing: %1 s / %2 s \u2014 %3").arg(elapsed).arg(limitMs / 1000).arg(counts);
    return QStringLiteral("Capturing: %1 s \u2014 %2 (Esc stops)").arg(elapsed, counts);
}

// Completes a movie file on a worker thread; nobody waits for it but the program's exit.
void finishInBackground(std::shared_ptr<engine::MovieWriter> writer)
{
    auto noted = files_in_progress::note(writer->params().path);
    engine::runInBackground("movie-finish", [writer = std::move(writer), noted] {
        // A failure has been logged by the writer; there is nobody left to tell.
        writer->finish();
    });
}

// Input the user gives the window while a movie records: what a window whose thread is busy with
// a call would queue (keys, clicks, the wheel, touches, shortcuts); pointer moves and hovering go on.
bool isHeldInput(const QEvent *event)
{
    switch (event->type()) {
    case QEvent::Shortcut:
        return true; // sent, not spontaneous, on behalf of a key press
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::ContextMenu:
        return event->spontaneous();
    default:
        return false;
    }
}

} // namespace

// A timed capture in progress. It lives on CaptureAVI's stack so that it outlasts the control
// if the control is destroyed inside the nested event loop; `control` is cleared then.
struct QuorvixX::CaptureRun : QObject
{
    explicit CaptureRun(QuorvixX *owner) : control(owner) {}
    ~CaptureRun() override { deliverHeldInput(); }

    QPointer<QuorvixX> control; // null once the capture no longer belongs to a control
    engine::Recording recording;
    QEventLoop loop;
    bool done = false;
    // A modal window already up when the capture started (the host's) still has its input taken.
    QPointer<QWidget> modalAtStart = QApplication::activeModalWidget();

    void end()
    {
        // A nested loop (a dialog opened meanwhile) may keep `loop` from returning for a while;
        // input must not be taken for a capture that is over.
        qApp->removeEventFilter(this);
        done = true;
        loop.quit();
    }

    // Hands the held input to the window in the order it came, once CaptureAVI has returned (a
    // click on the host's "capture" button then starts a new movie instead of being refused).
    // What a modal window that has come up meanwhile blocks is dropped, as its window would.
    void deliverHeldInput()
    {
        if (held.empty())
            return;
        QMetaObject::invokeMethod(qApp, [events = std::make_shared<HeldInput>(std::exchange(held, {}))] {
            for (auto &[receiver, event] : *events) {
                QWidget *modal = QApplication::activeModalWidget();
                auto *widget = qobject_cast<QWidget *>(receiver.data());
                if (receiver && (!modal || (widget && modal->isAncestorOf(widget)) || receiver == modal))
                    QCoreApplication::sendEvent(receiver, event.get());
            }
        }, Qt::QueuedConnection);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (control && recording.isRecording() && !inNewModal()) {
            if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
                recording.stop();
                return true; // Esc belongs to the capture, not to whatever has focus
            }
            if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
                const Qt::MouseButton button = static_cast<QMouseEvent *>(event)->button();
                if ((button == Qt::LeftButton && control->d->m_abortLeftMouse)
                    || (button == Qt::RightButton && control->d->m_abortRightMouse)) {
                    recording.stop();
                    return true; // the click stops the capture and does nothing else
                }
            }
            if (isHeldInput(event)) {
                held.emplace_back(watched, std::unique_ptr<QEvent>(event->clone()));
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    using HeldInput = std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>>;
    HeldInput held;

    // Input for a dialog opened during the capture (by the host or the user) is that dialog's.
    bool inNewModal() const
    {
        QWidget *modal = QApplication::activeModalWidget();
        return modal && modal != modalAtStart;
    }
};

bool QuorvixX::isRecording() const
{
    return d->m_run && d->m_run->recording.isRecording();
}

qint64 QuorvixX::framesRecorded() const
{
    return d->m_run ? d->m_run->recording.framesWritten() : 0;
}

// --- timed capture ---------------------------------------------------------------------------

bool QuorvixX::captureMayStart()
{
    if (d->m_capturing) {
        fail(QStringLiteral("Cannot start a capture: a capture is already running"));
        return false;
    }
    if (!notWaiting(QStringLiteral("capture a movie")))
        return false;
    if (!d->m_session) {
        fail(QStringLiteral("Cannot capture a movie: no driver is connected"));
        return false;
    }
    if (d->m_frameByFrame) {
        fail(QStringLiteral("Cannot capture a movie: a frame-by-frame movie is open"));
        return false;
    }
    if (const QString why = engine::unwritableNameReason(d->m_aviFile); !why.isEmpty()) {
        fail(QStringLiteral("Cannot capture a movie: %1 (AVIFile)").arg(why));
        return false;
    }
    if (!d->m_session->isStreaming()) {
        fail(QStringLiteral("Cannot capture a movie: %1").arg(noSignalReason()));
        return false;
    }
    return true;
}

bool QuorvixX::captureConfirmed(const QPointer<QuorvixX> &alive)
{
    if (!d->m_hitOKToCapture)
        return true;
    QPointer<QMessageBox> box = new QMessageBox(
        QMessageBox::Question, QStringLiteral("QuorvixX"),
        tr("Click OK to start capturing to %1.")
            .arg(QDir::toNativeSeparators(capture_folders::resolve(d->m_aviFile, capture_folders::Kind::Movie).path)),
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
    if (!d->m_session || d->m_frameByFrame || !d->m_session->isStreaming()) {
        setCapturing(false);
        fail(QStringLiteral("Cannot capture a movie: %1")
                 .arg(!d->m_session       ? QStringLiteral("no driver is connected")
                      : d->m_frameByFrame ? QStringLiteral("a frame-by-frame movie is open")
                                          : noSignalReason()));
        return false;
    }
    return true;
}

bool QuorvixX::CaptureAVI()
{
    if (!captureMayStart())
        return false;
    // Set before asking, so that nothing can start a second capture while the question is up.
    setCapturing(true);
    const QPointer<QuorvixX> alive(this);
    if (!captureConfirmed(alive))
        return false;

    engine::RecordingSettings settings = d->recordingSettings();
    const capture_folders::Target target = capture_folders::resolve(settings.path, capture_folders::Kind::Movie);
    settings.path = target.path;
    CaptureRun run(this);
    // Connected to `run`, not the control: queued signals still in flight when the call ends
    // go with it.
    connect(&run.recording, &engine::Recording::progress, &run,
            [&run, limitMs = settings.limitMs](qint64 elapsedMs, qint64 frames, qint64 dropped) {
                if (run.control && run.recording.isRecording())
                    run.control->setStatus(progressText(elapsedMs, limitMs, frames, dropped,
                                                        run.recording.framesLostByCamera(), run.recording.framesDamaged(),
                                                        run.recording.framesMissed()));
            });
    connect(&run.recording, &engine::Recording::finished, &run, [&run] { run.end(); });
    connect(&run.recording, &engine::Recording::failed, &run, [&run] { run.end(); });

    // Opening the sound input and creating the file wait on devices and the disk: on a worker.
    QString error;
    const std::shared_ptr<engine::CaptureSession> session = d->m_session;
    const bool started = waitOffThread("movie-open", "opening the movie", [&run, session, settings, target](QString *e) {
        return capture_folders::makeFolder(target, e) && run.recording.start(*session, settings, e);
    }, &error);
    if (!alive)
        return false; // `run` goes with this call; its movie is completed in the background
    if (!started) {
        setCapturing(false);
        fail(QStringLiteral("Capture failed: %1").arg(error));
        return false;
    }
    // Disconnected while the movie opened: it ends at once, whole, and says so below.
    if (d->m_session != session)
        run.recording.stop();

    d->m_run = &run;
    qApp->installEventFilter(&run);
    setStatus(progressText(0, settings.limitMs, 0, 0));
    // The UI keeps running (preview, repaints, other timers) while the recording's thread writes;
    // the user's input waits (CaptureRun). The call returns once the file is complete, whether
    // the time ran out, the user stopped it, the signal was lost, or the host disconnected or
    // destroyed the control.
    // The recording may have ended already, its signal handled inside the wait above: a loop
    // started now would never be told.
    if (!run.done)
        run.loop.exec();
    qApp->removeEventFilter(&run);
    if (!run.done) {
        // Only the application quitting ends the loop early: end the movie and let it complete.
        run.recording.stop();
        run.recording.waitForDone();
    }
    if (!alive)
        return run.recording.succeeded();
    return captureEnded(run, settings.path);
}

bool QuorvixX::captureEnded(CaptureRun &run, const QString &path)
{
    const bool ok = run.recording.succeeded();
    QString reason = run.recording.errorString();
    if (reason.isEmpty() && !ok)
        reason = QStringLiteral("Movie \"%1\" could not be finished").arg(path);
    if (d->m_run == &run)
        d->m_run = nullptr;
    setCapturing(false);
    // The progress goes; a lost signal that ended the movie stays said, and so does a movie saved
    // under another name than AVIFile (the name was taken meanwhile), or it would seem lost.
    // A relative AVIFile was placed in the videos folder: where that is is told too.
    const QString saved = run.recording.savedPath().isEmpty() ? path : run.recording.savedPath();
    if (ok && !run.recording.placementNote().isEmpty())
        setStatus(QStringLiteral("Movie saved as \"%1\": %2").arg(run.recording.savedPath(), run.recording.placementNote()));
    else if (ok && path != d->m_aviFile && restingStatus().isEmpty())
        showSavedNote(QStringLiteral("Movie saved as \"%1\"").arg(QDir::toNativeSeparators(saved)));
    else
        setStatus(restingStatus());
    if (ok)
        succeeded();
    else
        fail(QStringLiteral("Capture failed: %1").arg(reason));
    return ok;
}

void QuorvixX::releaseCaptureFiles()
{
    if (CaptureRun *run = std::exchange(d->m_run, nullptr)) {
        // CaptureAVI returns once the recording has completed the file in the background.
        qApp->removeEventFilter(run);
        run->deliverHeldInput();
        run->control = nullptr;
        run->recording.stop();
        d->m_capturing = false;
    }
    if (d->m_frameByFrame)
        finishInBackground(std::exchange(d->m_frameByFrame, nullptr));
    updateButtonStates();
}

} // namespace quorvix
