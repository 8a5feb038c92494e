// SPDX-License-Identifier: LGPL-2.1-or-later
// The UI-stall scenarios on a camera: the calls that talk to the device (listing, connecting,
// changing the format, the Source dialog's settings, opening a movie with sound, decoding a
// camera's full-size JPEG for a grab, a survey of every mode from the camera report). Run against the fake V4L2 camera with every ioctl answered
// late (bench/uistall.sh does), they show whether any of that work still waits on the UI thread.
#include "uistallcommon.h"

#include "quorvixx/QuorvixX.h"
#include "quorvixx/QuorvixXInternal.h"
#include "engine/source/capturesession.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QFile>
#include <QPushButton>
#include <QSpinBox>

#include <linux/videodev2.h>

using quorvix::QuorvixX;
namespace engine = quorvix::engine;

namespace uistall {

namespace {

bool hasFrames(QuorvixX *control)
{
    return sessionOf(*control) && sessionOf(*control)->framesDelivered() > 0;
}

QSize latestSize(QuorvixX *control)
{
    const engine::CaptureSession *session = sessionOf(*control);
    return session && session->feed() ? session->feed()->latestUndecoded().size : QSize();
}

// A shown control connected to driver 0 with preview on; null (said why) when that fails.
QuorvixX *connectedControl()
{
    auto *control = new QuorvixX;
    control->resize(640, 480);
    control->show();
    if (control->DriverCount() < 1 || !control->Connect(0) || !pumpUntil([&] { return hasFrames(control); }, 10000)) {
        std::fprintf(stderr, "uistall: no frames from the camera: %s\n", qPrintable(control->LastError()));
        delete control;
        return nullptr;
    }
    // Earlier scenarios may have left the camera at another size; set outside any measurement.
    engine::CaptureSession *session = sessionOf(*control);
    if (session->currentFormat().size != QSize(1920, 1080)) {
        engine::FormatChoice full = session->currentFormat();
        full.size = QSize(1920, 1080);
        QString error;
        if (!session->setFormat(full, &error) || !session->waitForFrameOfSize(full.size, 5000))
            std::fprintf(stderr, "uistall: cannot set 1920x1080: %s\n", qPrintable(error));
    }
    control->setDisplayMode(2);
    pump(300);
    return control;
}

// Answers the next modal dialog named `name` with `answer` once it is up.
void answerDialog(const QString &name, std::function<void(QDialog *)> answer)
{
    auto *poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, name, answer = std::move(answer)] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!dialog || dialog->objectName() != name)
            return;
        poll->stop();
        poll->deleteLater();
        answer(dialog);
    });
    poll->start();
}

class CameraBench
{
public:
    explicit CameraBench(const CameraOptions &options) : m_opt(options) {}

    std::vector<Scenario> results;

    bool wanted(const QString &name) const { return m_opt.only.isEmpty() || m_opt.only.contains(name); }

    void connectAndDisconnect()
    {
        Scenario connect{QStringLiteral("camera-connect"), QStringLiteral("DriverCount(), Connect(0), first frame"), {}};
        Scenario disconnect{QStringLiteral("camera-disconnect"), QStringLiteral("Disconnect() while streaming"), {}};
        // What a process does once (fonts for the caption, the decoder's tables) is not the
        // camera's doing: one connection first, unmeasured.
        delete connectedControl();
        pump(300);
        for (int rep = 0; rep < m_opt.reps; ++rep) {
            auto *control = new QuorvixX;
            control->resize(640, 480);
            control->show();
            pump(300);
            Sample sample;
            measure(&sample, [&] {
                sample.ok = control->DriverCount() > 0 && control->Connect(0);
                return sample.ok;
            }, [&] { return hasFrames(control); });
            if (!sample.ok)
                sample.note = QStringLiteral("no frame: ") + control->LastError();
            connect.samples.push_back(sample);
            if (sample.ok) {
                control->setDisplayMode(2);
                pump(300);
                Sample off;
                measure(&off, [&] { return off.ok = control->Disconnect(); }, {});
                if (!off.ok)
                    off.note = control->LastError();
                disconnect.samples.push_back(off);
            }
            delete control;
            pump(300); // the device is let go of in the background
        }
        keep(std::move(connect));
        keep(std::move(disconnect));
    }

    // The Format dialog, answered with the other of two sizes each time, until a frame of the
    // chosen size arrives.
    void formatChange()
    {
        Scenario s{QStringLiteral("camera-format"), QStringLiteral("Format dialog: 1920x1080 <-> 640x480 MJPG"), {}};
        QuorvixX *control = connectedControl();
        if (!control)
            return;
        for (int rep = 0; rep < m_opt.reps; ++rep) {
            const QSize target = latestSize(control) == QSize(640, 480) ? QSize(1920, 1080) : QSize(640, 480);
            answerDialog(QStringLiteral("formatDialog"), [target](QDialog *dialog) {
                if (auto *sizes = dialog->findChild<QComboBox *>(QStringLiteral("frameSizeBox"))) {
                    const int index = sizes->findText(QStringLiteral("%1 x %2").arg(target.width()).arg(target.height()));
                    if (index >= 0)
                        sizes->setCurrentIndex(index);
                }
                dialog->accept();
            });
            Sample sample;
            measure(&sample, [&] { return sample.ok = control->ShowFormatDialog(); },
                    [&] { return latestSize(control) == target; });
            if (!sample.ok)
                sample.note = control->LastError();
            s.samples.push_back(sample);
        }
        delete control;
        pump(300);
        keep(std::move(s));
    }

    // The Source dialog, answered with a new brightness each time.
    void sourceDialog()
    {
        Scenario s{QStringLiteral("camera-source"), QStringLiteral("Source dialog: read controls, set brightness"), {}};
        QuorvixX *control = connectedControl();
        if (!control)
            return;
        for (int rep = 0; rep < m_opt.reps; ++rep) {
            const int brightness = 100 + 10 * rep;
            answerDialog(QStringLiteral("sourceDialog"), [brightness](QDialog *dialog) {
                const QString name = QStringLiteral("control_%1").arg(V4L2_CID_BRIGHTNESS);
                if (auto *spin = dialog->findChild<QSpinBox *>(name))
                    spin->setValue(brightness);
                dialog->accept();
            });
            Sample sample;
            measure(&sample, [&] { return sample.ok = control->ShowSourceDialog(); }, {});
            if (!sample.ok)
                sample.note = control->LastError();
            s.samples.push_back(sample);
        }
        delete control;
        pump(300);
        keep(std::move(s));
    }

    // A one-second movie with sound, from the call until it has ended and the window ran on.
    void movieWithSound()
    {
        Scenario s{QStringLiteral("camera-movie-sound"), QStringLiteral("CaptureAVI() 1 s with sound, MJPG kept"), {}};
        QuorvixX *control = connectedControl();
        if (!control)
            return;
        control->setCaptureAudio(true);
        control->setLimitEnabled(true);
        control->setTimeLimit(1);
        for (int rep = 0; rep < m_opt.reps; ++rep) {
            const QString path = m_opt.dir + QStringLiteral("/camera-movie-%1.avi").arg(rep);
            control->setAVIFile(path);
            Sample sample;
            measure(&sample, [&] { return sample.ok = control->CaptureAVI(); }, {});
            if (!sample.ok)
                sample.note = control->LastError();
            s.samples.push_back(sample);
            if (!m_opt.keep)
                QFile::remove(path);
        }
        delete control;
        pump(300);
        keep(std::move(s));
    }

    // Full-size pictures of a 1920x1080 camera JPEG while the preview shows it smaller.
    void fullSizeFrames()
    {
        Scenario grab{QStringLiteral("camera-grab"), QStringLiteral("GrabFrame(), 1920x1080 camera JPEG"), {}};
        Scenario clip{QStringLiteral("camera-clipboard"), QStringLiteral("CopyFrameToClipboard(), same"), {}};
        Scenario still{QStringLiteral("camera-still"), QStringLiteral("CaptureFrame() BMP, same"), {}};
        QuorvixX *control = connectedControl();
        if (!control)
            return;
        if (latestSize(control) != QSize(1920, 1080))
            std::fprintf(stderr, "uistall: the camera delivers %dx%d, not 1920x1080\n", latestSize(control).width(),
                         latestSize(control).height());
        for (int rep = 0; rep < m_opt.reps; ++rep) {
            Sample g;
            measure(&g, [&] { return g.ok = !control->GrabFrame().isNull(); }, {});
            grab.samples.push_back(g);
            Sample c;
            measure(&c, [&] { return c.ok = control->CopyFrameToClipboard(); }, {});
            clip.samples.push_back(c);
            const QString path = m_opt.dir + QStringLiteral("/camera-still-%1.bmp").arg(rep);
            control->setBMPFile(path);
            Sample st;
            qint16 quality = 85;
            qint32 format = 0;
            measure(&st, [&] { return st.ok = control->CaptureFrame(quality, format); }, {});
            still.samples.push_back(st);
            if (!m_opt.keep)
                QFile::remove(path);
        }
        delete control;
        pump(300);
        keep(std::move(grab));
        keep(std::move(clip));
        keep(std::move(still));
    }

    // A survey of every mode from the camera report's button, with the window showing its table
    // and plots as each mode comes in, until the survey has ended and the preview is back.
    void survey()
    {
        Scenario s{QStringLiteral("camera-survey"), QStringLiteral("Camera report: survey, 3 modes x 0.5 s"), {}};
        QuorvixX *control = connectedControl();
        if (!control)
            return;
        for (int rep = 0; rep < m_opt.reps; ++rep) {
            Sample sample;
            if (!control->ShowCameraReport()) {
                sample.note = control->LastError();
                s.samples.push_back(sample);
                continue;
            }
            auto *window = control->findChild<QWidget *>(QStringLiteral("cameraReport"));
            auto *start = window->findChild<QPushButton *>(QStringLiteral("surveyButton"));
            window->findChild<QDoubleSpinBox *>(QStringLiteral("secondsPerMode"))->setValue(0.5);
            pump(300); // the window's first paint is not the survey's
            const quint64 before = sessionOf(*control)->framesDelivered();
            measure(&sample, [&] {
                start->click();
                return sample.ok = !start->isEnabled(); // running
            }, [&] { return start->isEnabled() && sessionOf(*control)->framesDelivered() > before + 3; });
            if (!sample.ok)
                sample.note = control->LastError();
            s.samples.push_back(sample);
        }
        delete control;
        pump(300);
        keep(std::move(s));
    }

private:
    // Runs `call` from the event loop with the heartbeat on, then the loop until `done` (when
    // given) holds and `settleMs` more.
    void measure(Sample *sample, const std::function<bool()> &call, const std::function<bool()> &done)
    {
        bool called = false, ok = false;
        QTimer::singleShot(0, qApp, [&] {
            m_heart.begin();
            const double start = nowMs();
            ok = call();
            sample->callMs = nowMs() - start;
            called = true;
        });
        const bool finished = pumpUntil([&] { return called && (!ok || !done || done()); }, 60000);
        pump(m_opt.settleMs);
        sample->stallMs = m_heart.end(&sample->ownStallMs);
        if (!finished) {
            sample->ok = false;
            sample->note = QStringLiteral("did not finish");
        }
    }

    void keep(Scenario s)
    {
        if (wanted(s.name) && !s.samples.empty())
            results.push_back(std::move(s));
    }

    const CameraOptions &m_opt;
    Heartbeat m_heart;
};

} // namespace

const QStringList &cameraScenarioNames()
{
    static const QStringList names{QStringLiteral("camera-connect"), QStringLiteral("camera-disconnect"),
                                   QStringLiteral("camera-format"),  QStringLiteral("camera-source"),
                                   QStringLiteral("camera-movie-sound"), QStringLiteral("camera-grab"),
                                   QStringLiteral("camera-clipboard"), QStringLiteral("camera-still"),
                                   QStringLiteral("camera-survey")};
    return names;
}

std::vector<Scenario> runCameraScenarios(const CameraOptions &options)
{
    CameraBench bench(options);
    if (bench.wanted(QStringLiteral("camera-connect")) || bench.wanted(QStringLiteral("camera-disconnect")))
        bench.connectAndDisconnect();
    if (bench.wanted(QStringLiteral("camera-format")))
        bench.formatChange();
    if (bench.wanted(QStringLiteral("camera-source")))
        bench.sourceDialog();
    if (bench.wanted(QStringLiteral("camera-movie-sound")))
        bench.movieWithSound();
    if (bench.wanted(QStringLiteral("camera-grab")) || bench.wanted(QStringLiteral("camera-clipboard"))
        || bench.wanted(QStringLiteral("camera-still")))
        bench.fullSizeFrames();
    if (bench.wanted(QStringLiteral("camera-survey")))
        bench.survey();
    return std::move(bench.results);
}

} // namespace uistall
