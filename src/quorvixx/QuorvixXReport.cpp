// SPDX-License-Identifier: LGPL-2.1-or-later
// The camera report: its window, reached from the video area's context menu or by name, and the
// survey it runs on a worker while the members that need the device refuse.
#include "QuorvixXPrivate.h"

#include "CameraReportWindow.h"
#include "QuorvixXVideoArea.h"

#include "engine/source/capturesession.h"
#include "engine/util/background.h"

#include <QCoreApplication>
#include <QMenu>

namespace quorvix {

namespace {

// Runs `call` on the UI thread, after whatever was posted before it: the survey's progress
// arrives in order, and its end after its last mode.
template<typename Call>
void post(Call call)
{
    // Posted to the application object, which outlives the control and the window; the call
    // itself checks whether they are still there.
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
}

} // namespace

bool QuorvixX::ShowCameraReport()
{
    if (!d->m_session) {
        fail(QStringLiteral("Cannot show the camera report: no driver is connected"));
        return false;
    }
    if (!d->m_report) {
        // The window is the control's child, deleted before the control's state goes (see the
        // destructor), so its actions may reach the state directly.
        CameraReportWindow::Actions actions;
        actions.startSurvey = [this](double seconds, QString *why) { return d->startSurvey(seconds, why); };
        actions.stopSurvey = [this] { d->stopSurvey(); };
        actions.liveFeed = [this] { return d->m_session ? d->m_session->feed() : engine::FrameFeedPtr(); };
        d->m_report = new CameraReportWindow(std::move(actions), this);
    }
    d->m_report->setCameraName(d->m_session->driver().name);
    d->m_report->show();
    d->m_report->raise();
    d->m_report->activateWindow();
    succeeded();
    return true;
}

bool QuorvixX::Private::startSurvey(double secondsPerMode, QString *why)
{
    const auto refuse = [&](const QString &reason) {
        *why = reason;
        q->fail(QStringLiteral("Cannot survey the camera: %1").arg(reason));
        return false;
    };
    if (!m_session)
        return refuse(QStringLiteral("no driver is connected"));
    if (m_survey)
        return refuse(QStringLiteral("a camera survey is running"));
    if (m_waitingFor)
        return refuse(QStringLiteral("%1 is still in progress").arg(QLatin1String(m_waitingFor)));
    // The survey streams the camera in every mode: not under a movie that has the current size.
    if (const QString busy = q->formatLockedBy(); !busy.isEmpty())
        return refuse(busy);
    if (!m_session->isStreaming())
        return refuse(q->noSignalReason());

    auto run = std::make_shared<SurveyRun>();
    m_survey = run;
    const std::shared_ptr<engine::CaptureSession> held = m_session;
    const QPointer<QuorvixX> control(q);
    const QPointer<CameraReportWindow> window(m_report);
    engine::SurveyOptions options;
    options.secondsPerMode = secondsPerMode;
    engine::SurveyProgress progress;
    progress.starting = [window](int index, int count, const engine::SurveyMode &mode) {
        post([window, index, count, mode] {
            if (window)
                window->modeStarting(index, count, mode);
        });
    };
    progress.measured = [window](const engine::SurveyModeResult &result) {
        post([window, result] {
            if (window)
                window->modeMeasured(result);
        });
    };
    if (m_report)
        m_report->surveyStarted();
    q->setStatus(QuorvixX::tr("Camera survey running: the preview comes back when it ends"));
    q->updateButtonStates();
    // Counted background work: the program's exit waits for the camera to be put back. The
    // worker holds the session, so a Disconnect meanwhile closes the device (on a worker of its
    // own) only once the survey has let go of it.
    engine::runInBackground("camera-survey", [run, held, options, progress, control, window] {
        QString error;
        const engine::SurveyReport report = held->survey(options, run->stop.get_token(), progress, &error);
        post([run, report, error, control, window] {
            if (control)
                control->d->surveyEnded(run, error);
            if (window)
                window->surveyFinished(report, error);
        });
    });
    return true;
}

void QuorvixX::Private::stopSurvey()
{
    if (m_survey)
        m_survey->stop.request_stop();
}

void QuorvixX::Private::surveyEnded(const std::shared_ptr<SurveyRun> &run, const QString &error)
{
    // A survey let go of by Disconnect belongs to a connection that is gone.
    if (m_survey != run)
        return;
    m_survey.reset();
    q->setStatus(q->restingStatus());
    q->updateButtonStates();
    if (!error.isEmpty())
        q->fail(error);
}

void QuorvixX::Private::showVideoMenu(const QPoint &globalPos)
{
    // During a capture a click belongs to the capture (AbortRightMouse stops it with one): no menu
    // then, whether or not the click stops it.
    if (m_capturing)
        return;
    auto *menu = new QMenu(m_videoArea);
    menu->setObjectName(QStringLiteral("videoAreaMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *report = menu->addAction(QuorvixX::tr("Camera report..."));
    report->setObjectName(QStringLiteral("cameraReportAction"));
    report->setEnabled(m_session != nullptr);
    QuorvixX *control = q;
    QObject::connect(report, &QAction::triggered, control, [control] { control->ShowCameraReport(); });
    menu->popup(globalPos);
}

} // namespace quorvix
