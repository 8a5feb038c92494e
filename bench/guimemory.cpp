// SPDX-License-Identifier: LGPL-2.1-or-later
// Whether the test GUI's memory stays flat once it has been through everything: the real main
// window with the real capture control on the built-in test pattern, driven by a seeded random
// sequence of what a user does (connect and disconnect, display modes and scaling, stills as BMP
// and JPEG, short movies, frame-by-frame movies, grabbing a frame, the clipboard, every dialog,
// saving and loading presets, the appearance boxes). The resident set size is sampled every two
// seconds, and once a minute at rest (see checkpoint()). The warm-up ends at the first rest by
// which every kind of step has run three times: memory that a step takes on first use (a dialog's
// fonts and style, an encoder's tables, the clipboard) is taken by then, and whatever the rests
// after it add is growth. The run ends with "flat: yes" when the last rest is within 4 MiB of
// the one after warm-up.
//
// Run with QT_QPA_PLATFORM=offscreen (bench/guimemory.sh sets everything up); --help lists the
// options.
#include "app/FrameMemory.h"
#include "app/frmMain.h"
#include "capture/frmFrameByFrame.h"
#include "driver_select/frmSelectDriver.h"
#include "engine/util/background.h"
#include "forms/ImageBox.h"
#include "forms/WidgetEvents.h"
#include "presets/frmPresets.h"
#include "quorvixx/QuorvixX.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCommandLineParser>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyleFactory>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <malloc.h>
#include <unistd.h>

namespace {

QElapsedTimer g_clock;
double nowS() { return g_clock.nsecsElapsed() / 1e9; }

double rssMiB()
{
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    long pages = 0, resident = 0;
    const int read = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return read == 2 ? resident * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0;
}

struct Heap
{
    double arenas, inUse, freeHeld, mapped;
};

// What malloc's arenas took from the system, what it has handed out, what it keeps free in its
// arenas, and what it mapped on its own for large blocks, in MiB. RSS that grows with "free held"
// while "in use" stays put is kept by the allocator, not leaked.
Heap heapMiB()
{
    const struct mallinfo2 m = mallinfo2();
    constexpr double MiB = 1024.0 * 1024.0;
    return {m.arena / MiB, (m.uordblks + m.hblkhd) / MiB, m.fordblks / MiB, m.hblkhd / MiB};
}

// Works a QWidget's button the way a click does, so the window's own handlers run.
void press(QAbstractButton *button)
{
    if (button && button->isEnabled() && button->isVisible())
        button->click();
}

// The same from a fresh zero-timer. The modal windows are answered from a repeating timer, and Qt
// does not fire a timer again while its handler runs: a button that opens a nested loop (an error
// box after a failed preset, a wait for a file) would stop all answering if pressed in there.
void pressLater(QAbstractButton *button)
{
    if (button)
        QTimer::singleShot(0, button, [button] { press(button); });
}

class Driver : public QObject
{
public:
    Driver(testgui::frmMain &window, quint32 seed, double seconds, double checkpointS, int warmupRounds, bool quiet)
        : m_w(window)
        , m_rng(seed)
        , m_dialogRng(seed ^ 0x9e3779b9u)
        , m_seconds(seconds)
        , m_warmupRounds(warmupRounds)
        , m_quiet(quiet)
        , m_checkpointS(checkpointS)
        , m_nextCheckpoint(checkpointS)
    {
        defineSteps();
        // Answers whatever modal window a step opened; runs inside the step's nested loop.
        m_modalTimer.setInterval(15);
        connect(&m_modalTimer, &QTimer::timeout, this, [this] { answerModal(); });
        // A step that never returns (a window nobody answers) would make the figures meaningless.
        m_watchdog.setInterval(60000);
        connect(&m_watchdog, &QTimer::timeout, this, [] {
            const QWidget *modal = QApplication::activeModalWidget();
            std::fprintf(stderr, "guimemory: no step finished for 60 s (modal window: %s)\n",
                         modal ? qPrintable(modal->objectName()) : "none");
            std::_Exit(2);
        });
        m_sampleTimer.setInterval(2000);
        connect(&m_sampleTimer, &QTimer::timeout, this, [this] { sample(); });
    }

    void start()
    {
        m_modalTimer.start();
        m_watchdog.start();
        m_sampleTimer.start();
        sample();
        QTimer::singleShot(0, this, [this] { nextStep(); });
    }

    void report() const
    {
        std::printf("steps: %ld\n", m_stepsRun);
        for (const Step &s : m_steps)
            std::printf("  %-14s %d\n", s.name, s.runs);
        double peak = 0;
        for (const Sample &s : m_samples)
            peak = std::max(peak, s.rss);
        std::printf("rss start: %.1f MiB, peak %.1f MiB\n", m_samples.empty() ? 0.0 : m_samples.front().rss, peak);
        for (const Checkpoint &c : m_checkpoints)
            std::printf("rss at rest %5.0f s: %.1f MiB (malloc: %.1f in use, %.1f free in arenas)%s\n", c.t, c.rss,
                        c.heap.inUse, c.heap.freeHeld, &c == warmup() ? "  <- after warm-up" : "");
        const Checkpoint *after = warmup();
        if (!after || after == &m_checkpoints.back()) {
            std::printf("warm-up not over before the end (every step %d times); run longer\n", m_warmupRounds);
            std::printf("flat: unknown\n");
            return;
        }
        const Checkpoint &end = m_checkpoints.back();
        std::printf("rss after warm-up: %.1f MiB\n", after->rss);
        std::printf("rss end: %.1f MiB\n", end.rss);
        std::printf("growth after warm-up: %+.1f MiB\n", end.rss - after->rss);
        std::printf("flat: %s\n", end.rss - after->rss <= kFlatMarginMiB ? "yes" : "no");
    }

    static constexpr double kFlatMarginMiB = 4.0;

private:
    struct Step
    {
        const char *name;
        int weight;
        std::function<bool()> possible;
        std::function<void()> run;
        int runs = 0;
    };
    struct Sample
    {
        double t, rss;
    };
    struct Checkpoint
    {
        double t, rss;
        Heap heap;
        bool everyStepWarm;
    };

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_rng); }
    int pickInDialog(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_dialogRng); }
    bool connected() const { return m_w.cmdDisconnect->isEnabled(); }

    void defineSteps()
    {
        auto &w = m_w;
        const auto whenConnected = [this] { return connected(); };
        m_steps = {
            {"connect", 2, [this] { return !connected(); }, [&w] { press(w.cmdConnect); }},
            {"disconnect", 1, whenConnected, [&w] { press(w.cmdDisconnect); }},
            {"display-mode", 3, whenConnected,
             [this, &w] {
                 QRadioButton *modes[] = {w.optDsplNone, w.optDsplOverlay, w.optDsplPreview, w.optDsplPreview};
                 press(modes[pick(4)]);
             }},
            {"still", 4, whenConnected,
             [this, &w] {
                 press(pick(2) ? w.optJPEG : w.optBMP);
                 if (w.cmbQuality->isEnabled())
                     testgui::WidgetEvents::choose(w.cmbQuality, pick(3));
                 press(w.cmdCaptureBMP);
             }},
            {"movie", 2, whenConnected,
             [this, &w] {
                 testgui::WidgetEvents::setState(w.chkHitOKToCapture, pick(3) == 0);
                 testgui::WidgetEvents::setState(w.chkLimitEnabled, 1);
                 testgui::WidgetEvents::choose(w.cmbTimeLimit, 0); // 3 s at most
                 testgui::WidgetEvents::choose(w.cmbMicroSecPerFrame, pick(3));
                 // Esc ends most movies early, as a user would.
                 const int stopAfterMs = 300 + pick(2500);
                 QTimer::singleShot(stopAfterMs, this, [this] {
                     QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                     QApplication::sendEvent(&m_w, &esc);
                 });
                 press(w.cmdCaptureAVI);
             }},
            {"frame-by-frame", 2, whenConnected,
             [this, &w] {
                 m_fbfFrames = 1 + pick(12);
                 press(w.cmdCaptureFrameByFrame);
             }},
            {"grab", 3, whenConnected, [&w] { press(w.cmdGrabFrame); }},
            {"clipboard", 2, whenConnected, [&w] { press(w.cmdClipboardCopy); }},
            {"dlg-source", 1, whenConnected, [&w] { press(w.cmdSourceDialog); }},
            {"dlg-format", 2, whenConnected, [&w] { press(w.cmdFormatDialog); }},
            {"dlg-display", 2, whenConnected, [&w] { press(w.cmdDisplayDialog); }},
            {"dlg-compress", 1, whenConnected, [&w] { press(w.cmdCompressionDialog); }},
            {"about", 1, [] { return true; }, [&w] { press(w.cmdAbout); }},
            {"preset-save", 1, whenConnected, [&w] { press(w.cmdSavePreset); }},
            {"preset-load", 1, whenConnected, [&w] { press(w.cmdLoadPreset); }},
            {"appearance", 2, [] { return true; },
             [this, &w] {
                 QCheckBox *boxes[] = {w.chkControlBorder, w.chkToolbarVisible, w.chkToolbarBorder, w.chkShowOverlay,
                                       w.chkShowPreview, w.chkShowSource};
                 QCheckBox *box = boxes[pick(6)];
                 testgui::WidgetEvents::setState(box, box->isChecked() ? 0 : 1);
                 testgui::WidgetEvents::choose(w.cmbBackColor, pick(8));
                 testgui::WidgetEvents::choose(w.cmbToolbarHorizontal, pick(3));
             }},
            {"idle", 2, [] { return true; }, [this] { pumpFor(200 + pick(1500)); }},
        };
    }

    static void pumpFor(int ms)
    {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    }

    void nextStep()
    {
        if (nowS() >= m_seconds) {
            checkpoint();
            sample();
            QCoreApplication::quit();
            return;
        }
        if (nowS() >= m_nextCheckpoint) {
            checkpoint();
            m_nextCheckpoint += m_checkpointS;
        }
        int total = 0;
        for (const Step &s : m_steps)
            total += s.possible() ? s.weight : 0;
        int chosen = pick(total);
        for (Step &s : m_steps) {
            if (!s.possible())
                continue;
            if (chosen < s.weight) {
                if (!m_quiet)
                    std::fprintf(stderr, "%7.1f s  %s\n", nowS(), s.name);
                s.run(); // returns when the step, its dialogs and its file are done
                ++s.runs;
                m_watchdog.start();
                ++m_stepsRun;
                break;
            }
            chosen -= s.weight;
        }
        // A short pause between steps, as between a user's clicks; frames keep coming meanwhile.
        QTimer::singleShot(20 + pick(150), this, [this] { nextStep(); });
    }

    // The first checkpoint by which every kind of step has run m_warmupRounds times.
    const Checkpoint *warmup() const
    {
        for (const Checkpoint &c : m_checkpoints) {
            if (c.everyStepWarm)
                return &c;
        }
        return nullptr;
    }

    bool everyStepWarm() const
    {
        for (const Step &s : m_steps) {
            if (s.runs < m_warmupRounds)
                return false;
        }
        return true;
    }

    // Memory is compared at rest: disconnected, every file complete, nothing grabbed or copied.
    // Connected, the figure swings by the frames alive at the moment (four 1920x1080 frames are
    // 32 MiB), which says nothing about what the session leaves behind.
    void checkpoint()
    {
        if (connected())
            press(m_w.cmdDisconnect);
        m_w.imgGrab->setPicture(QImage());
        QGuiApplication::clipboard()->clear();
        QElapsedTimer waited;
        waited.start();
        while (quorvix::engine::backgroundWorkCount() > 0 && waited.elapsed() < 30000)
            pumpFor(50);
        pumpFor(1000); // deferred deletions, the last repaint
        Checkpoint c{nowS(), rssMiB(), heapMiB(), everyStepWarm()};
        m_checkpoints.push_back(c);
        std::printf("checkpoint t=%.0f s: rss at rest %.1f MiB (malloc: %.1f in use, %.1f free in arenas)\n", c.t,
                    c.rss, c.heap.inUse, c.heap.freeHeld);
        std::fflush(stdout);
    }

    void sample()
    {
        const double t = nowS();
        const double rss = rssMiB();
        m_samples.push_back({t, rss});
        const Heap h = heapMiB();
        std::printf("t=%6.1f rss=%7.1f MiB  malloc: arenas=%6.1f in-use=%6.1f free-in-arenas=%6.1f mmapped=%6.1f\n", t,
                    rss, h.arenas, h.inUse, h.freeHeld, h.mapped);
        std::fflush(stdout);
    }

    // --- modal windows ------------------------------------------------------------------------

    void answerModal()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal) {
            // Every window answered is gone: their addresses may be reused from here on.
            m_visits.clear();
            return;
        }
        if (!modal->isVisible())
            return;
        // Answered once each; a window that stays up (a preset dialog after a failed load) is
        // closed on its second visit.
        int &visits = m_visits[modal];
        if (++visits > 1 && !qobject_cast<testgui::frmFrameByFrame *>(modal)) {
            if (visits > 40) // 0.6 s: long enough for anything it started to finish
                closeModal(modal);
            return;
        }
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            QAbstractButton *ok = box->button(QMessageBox::Ok);
            if (box->objectName() == QLatin1String("captureConfirm") && pickInDialog(4) == 0)
                ok = box->button(QMessageBox::Cancel);
            pressLater(ok ? ok : box->defaultButton());
            return;
        }
        if (auto *select = qobject_cast<testgui::frmSelectDriver *>(modal)) {
            // Driver 0 is the test pattern when there is no camera; now and then the user cancels.
            if (pickInDialog(8) == 0) {
                pressLater(select->cmdCancel);
                return;
            }
            select->lstDrivers->setCurrentRow(0);
            pressLater(select->cmdSelect);
            return;
        }
        if (auto *presets = qobject_cast<testgui::frmPresets *>(modal)) {
            presets->cmbPresets->setCurrentIndex(pickInDialog(4));
            pressLater(presets->cmdOK);
            return;
        }
        if (auto *fbf = qobject_cast<testgui::frmFrameByFrame *>(modal)) {
            if (visits <= m_fbfFrames)
                pressLater(fbf->cmdCapture);
            else
                pressLater(fbf->cmdClose);
            return;
        }
        const QString name = modal->objectName();
        if (name == QLatin1String("displayDialog")) {
            static const char *choices[] = {"scalingFit", "scalingStretch", "scalingActualSize"};
            pressLater(modal->findChild<QRadioButton *>(QLatin1String(choices[pickInDialog(3)])));
        } else if (name == QLatin1String("formatDialog")) {
            if (auto *sizes = modal->findChild<QComboBox *>(QStringLiteral("frameSizeBox")); sizes && sizes->count())
                sizes->setCurrentIndex(pickInDialog(sizes->count()));
            if (auto *rates = modal->findChild<QComboBox *>(QStringLiteral("frameRateBox")); rates && rates->count())
                rates->setCurrentIndex(pickInDialog(rates->count()));
        } else if (name == QLatin1String("compressionDialog")) {
            if (auto *codec = modal->findChild<QComboBox *>(QStringLiteral("codecBox")); codec && codec->count())
                codec->setCurrentIndex(pickInDialog(codec->count()));
            if (auto *quality = modal->findChild<QSpinBox *>(QStringLiteral("qualitySpin")))
                quality->setValue(20 + pickInDialog(80));
        }
        if (auto *buttons = modal->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))) {
            // Mostly OK, now and then Cancel.
            QAbstractButton *answer = buttons->button(pickInDialog(5) ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel);
            pressLater(answer ? answer : buttons->button(QDialogButtonBox::Ok));
            return;
        }
        closeModal(modal);
    }

    static void closeModal(QWidget *modal)
    {
        const QPointer<QWidget> window(modal);
        QTimer::singleShot(0, modal, [window] {
            if (auto *dialog = qobject_cast<QDialog *>(window.data()))
                dialog->reject();
            else if (window)
                window->close();
        });
    }

    testgui::frmMain &m_w;
    std::mt19937 m_rng;
    std::mt19937 m_dialogRng;
    double m_seconds;
    int m_warmupRounds;
    bool m_quiet;
    std::vector<Step> m_steps;
    std::map<const QWidget *, int> m_visits;
    int m_fbfFrames = 1;
    long m_stepsRun = 0;
    QTimer m_modalTimer;
    QTimer m_sampleTimer;
    QTimer m_watchdog;
    std::vector<Sample> m_samples;
    std::vector<Checkpoint> m_checkpoints;
    double m_checkpointS;
    double m_nextCheckpoint;
};

// The control as the program's start-up makes it (app/main.cpp).
QWidget *createStoredQuorvixX1()
{
    auto *control = new quorvix::QuorvixX;
    control->ReadProperties({
        {QStringLiteral("_extentx"), qint32(7223)},
        {QStringLiteral("_extenty"), qint32(6641)},
        {QStringLiteral("borderstyle"), qint16(1)},
        {QStringLiteral("toolbarborder"), qint16(0)},
        {QStringLiteral("backcolor"), qint32(0)},
    });
    return control;
}

} // namespace

int main(int argc, char *argv[])
{
    g_clock.start();
    // As the program does at start-up (app/main.cpp), before any thread. Once set, glibc's moving
    // threshold cannot be had back, so the option is looked for before the parser runs.
    bool defaultMalloc = false;
    for (int i = 1; i < argc; ++i)
        defaultMalloc = defaultMalloc || std::strcmp(argv[i], "--default-malloc") == 0;
    if (!defaultMalloc)
        testgui::returnFrameMemoryOnFree();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quorvix-test-gui"));
    QApplication::setOrganizationName(QStringLiteral("quorvix"));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Seeded random use of the test GUI, sampling its memory."));
    parser.addHelpOption();
    const QCommandLineOption secondsOpt(QStringLiteral("seconds"), QStringLiteral("Length of the run (300)."),
                                        QStringLiteral("s"), QStringLiteral("300"));
    const QCommandLineOption seedOpt(QStringLiteral("seed"), QStringLiteral("Random seed (1)."), QStringLiteral("n"),
                                     QStringLiteral("1"));
    const QCommandLineOption checkpointOpt(QStringLiteral("checkpoint-seconds"),
                                           QStringLiteral("Time between measurements at rest (60)."),
                                           QStringLiteral("s"), QStringLiteral("60"));
    const QCommandLineOption roundsOpt(QStringLiteral("warmup-rounds"),
                                       QStringLiteral("Runs of every kind of step that end the warm-up (3)."),
                                       QStringLiteral("n"), QStringLiteral("3"));
    const QCommandLineOption dirOpt(QStringLiteral("dir"), QStringLiteral("Folder for stills and movies."),
                                    QStringLiteral("path"));
    const QCommandLineOption quietOpt(QStringLiteral("quiet"), QStringLiteral("Do not list the steps."));
    const QCommandLineOption defaultMallocOpt(QStringLiteral("default-malloc"),
                                              QStringLiteral("Leave glibc's malloc as it comes, for comparison."));
    parser.addOptions({secondsOpt, seedOpt, checkpointOpt, roundsOpt, dirOpt, quietOpt, defaultMallocOpt});
    parser.process(app);

    const QString dir = parser.isSet(dirOpt) ? parser.value(dirOpt) : QDir::tempPath() + QStringLiteral("/guimemory");
    QDir().mkpath(dir);

    // Destroyed after the window (and its control), before the application: a movie the control let
    // go of is completed before the process ends, as the program itself waits for it.
    struct FilesWaitedForAtExit
    {
        ~FilesWaitedForAtExit() { quorvix::QuorvixX::waitForFilesAtExit(60000); }
    } filesWaitedFor;
    testgui::frmMain window(createStoredQuorvixX1());
    window.show();
    // Files go to the scratch folder, typed into the window's boxes like a user would.
    testgui::WidgetEvents::setText(window.txtBMPFile, QDir(dir).filePath(QStringLiteral("still.bmp")));
    testgui::WidgetEvents::setText(window.txtAVIFile, QDir(dir).filePath(QStringLiteral("movie.avi")));

    Driver driver(window, parser.value(seedOpt).toUInt(), parser.value(secondsOpt).toDouble(),
                  parser.value(checkpointOpt).toDouble(), parser.value(roundsOpt).toInt(), parser.isSet(quietOpt));
    driver.start();
    app.exec();
    driver.report();
    std::fflush(stdout);
    return 0;
}
