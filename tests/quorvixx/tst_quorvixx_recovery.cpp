// SPDX-License-Identifier: LGPL-2.1-or-later
// A movie whose writer was killed is mended and named when the program asks for it at start, not
// whenever a control is made, and the user is told so in a box that blocks nothing.
#include "quorvixx/QuorvixX.h"
#include "quorvixx/QuorvixXInternal.h"

#include "engine/output/repair/avirepair.h"
#include "engine/output/movie/moviewriter.h"
#include "engine/source/capturesession.h"
#include "engine/util/background.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorvix;

namespace {

constexpr int kFramesBeforeKill = 12;

QString g_folder;
QString g_target;

// Records in a child process that is killed once its frames are in the file, before any thread
// of this process exists: what a crash in the middle of a recording leaves behind.
bool leaveKilledRecording()
{
    const pid_t child = ::fork();
    if (child == 0) {
        engine::MovieParams params;
        params.path = g_target;
        params.width = 160;
        params.height = 120;
        params.periodUs = 100000;
        params.audioSampleRate = 8000;
        params.audioChannels = 1;
        engine::MovieWriter writer;
        if (!writer.open(params))
            ::_exit(1);
        QImage frame(160, 120, QImage::Format_RGB32);
        frame.fill(Qt::darkCyan);
        std::vector<qint16> samples(800, 500);
        for (int i = 0; i < kFramesBeforeKill; ++i) {
            if (!writer.appendVideo(frame) || !writer.writeAudio(samples.data(), 800))
                ::_exit(2);
        }
        while (writer.queuedVideoFrames() > 0)
            ::usleep(1000);
        ::raise(SIGKILL);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

} // namespace

class TestQuorvixXRecovery : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void killedMovieIsRecoveredAndReported()
    {
        QVERIFY2(!QFileInfo::exists(g_target), "the killed writer's movie must not have its name yet");
        const QString saved = g_folder + QStringLiteral("/interrupted (recovered).avi");
        QuorvixX control;
        control.show();
        // Making a control repairs nothing and says nothing: a program that embeds it decides.
        QVERIFY(quorvix::engine::waitForBackgroundWork(20000));
        QCoreApplication::processEvents();
        QVERIFY(!QFileInfo::exists(saved));
        QVERIFY(!control.findChild<QMessageBox *>(QStringLiteral("recoveryBox")));

        QuorvixX::startWriteRecovery(&control);
        QMessageBox *box = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((box = control.findChild<QMessageBox *>(QStringLiteral("recoveryBox"))) != nullptr, 20000);
        // Saved beside the name, never under it: the next recording to that name would replace it.
        QVERIFY2(box->text().contains(QStringLiteral("Recovered the movie")) && box->text().contains(g_target)
                     && box->text().contains(saved),
                 qPrintable(box->text()));
        QVERIFY(!box->isModal() || box->windowModality() != Qt::ApplicationModal);

        const engine::AviRepairReport report = engine::inspectAvi(saved);
        QCOMPARE(report.outcome, engine::AviRepairReport::Outcome::AlreadyWhole);
        QVERIFY2(report.videoFrames >= kFramesBeforeKill - 1 && report.videoFrames <= kFramesBeforeKill,
                 qPrintable(report.message));
        QVERIFY(report.audioSampleFrames > 0);
        const QStringList left = QDir(g_folder).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(left, QStringList{QFileInfo(saved).fileName()});
        box->close();
    }

    // A session-end signal quits the application while a still may be being written: the call
    // still waits for its file (every event loop started after a quit returns at once, so a wait
    // built on one alone would spin for ever). Last here: the quit stays in force.
    void stillCompletesWhileQuitting()
    {
        qputenv("QUORVIX_VIDEO_DEVICE_DIR", g_folder.toLocal8Bit()); // no cameras: the test pattern is 0
        QuorvixX control;
        control.show();
        QVERIFY(control.Connect(0));
        QVERIFY(sessionOf(control)->waitForFrame(5000));
        const QString still = QDir(g_folder).filePath(QStringLiteral("quitting.jpg"));
        control.setBMPFile(still);
        qint16 quality = 90;
        qint32 format = 1; // JPEG
        QCoreApplication::exit(0);
        QVERIFY2(control.CaptureFrame(quality, format), qPrintable(control.lastError()));
        QVERIFY(QFileInfo(still).size() > 0);
    }
};

int main(int argc, char **argv)
{
    QTemporaryDir state;
    QTemporaryDir folder;
    if (!state.isValid() || !folder.isValid())
        return 1;
    qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
    g_folder = folder.path();
    g_target = folder.filePath(QStringLiteral("interrupted.avi"));
    if (!leaveKilledRecording()) {
        std::fprintf(stderr, "could not leave a killed recording behind\n");
        return 1;
    }
    QApplication app(argc, argv);
    TestQuorvixXRecovery test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_quorvixx_recovery.moc"
