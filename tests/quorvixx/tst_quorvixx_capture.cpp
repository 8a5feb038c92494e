// SPDX-License-Identifier: LGPL-2.1-or-later
// The control's stills, movies, frame-by-frame movies and presets, on the test-pattern driver.
#include "quorvixx/QuorvixX.h"
#include "quorvixx/QuorvixXInternal.h"
#include "quorvixx/QuorvixXVideoArea.h"

#include "engine/losablesource.h"
#include "engine/output/presets/presetstore.h"
#include "engine/outputtesttools.h"
#include "engine/source/capturesession.h"
#include "standin/ModalHelper.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QImageReader>
#include <QLabel>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <sys/inotify.h>
#include <unistd.h>

using quorvix::QuorvixX;
using namespace outputtest;

namespace {

// Everything a preset covers, as one comparable value.
QString presetState(QuorvixX &c)
{
    // The session is used without a check, so the control must be connected; the preset slots
    // connect before they call this.
    const auto format = sessionOf(c)->currentFormat();
    // Each arg() replaces the lowest marker still left, so the calls must stay in the order of the
    // numbers. The five flags stand side by side without separators: 10100 means that LimitEnabled
    // and HitOKToCapture are on and the other three are off.
    return QStringLiteral("%1x%2 %3 %4fps scaling%5 codec%6 q%7 us%8 t%9 %10%11%12%13%14 keep%15")
        .arg(format.size.width()).arg(format.size.height()).arg(format.pixelFormat).arg(format.frameRate)
        .arg(int(c.scaling())).arg(int(c.compression().codec)).arg(c.compression().quality)
        .arg(c.MicroSecPerFrame()).arg(c.TimeLimit())
        .arg(int(c.LimitEnabled())).arg(int(c.CaptureAudio())).arg(int(c.HitOKToCapture()))
        .arg(int(c.AbortLeftMouse())).arg(int(c.AbortRightMouse())).arg(int(c.compression().keepCameraJpeg));
}

// Walks the folder recursively and includes hidden files, so a leftover temporary file shows up
// too. The list is sorted because the iterator promises no order, and two listings are compared as
// a whole. Folders themselves are not listed.
QStringList filesUnder(const QString &dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    files.sort();
    return files;
}

// Changes size and rate but carries the current pixel format over. The control must be connected,
// and the result says whether the session took the format.
bool setTestPatternFormat(QuorvixX &c, QSize size, double rate)
{
    return sessionOf(c)->setFormat({size, sessionOf(c)->currentFormat().pixelFormat, 0, {}, rate});
}

const QString kLossReason = QStringLiteral("camera unplugged");

// Runs a test's steps from the event loop while the code under test sits in a call that waits
// (CaptureAVI's nested loop, a still being written): each step acts once its condition holds.
class Steps : public QObject
{
public:
    // Steps run strictly in the order they were added: a later condition is not even looked at
    // until the earlier steps have been taken. Returning the object lets calls be chained.
    Steps &when(std::function<bool()> condition, std::function<void()> action)
    {
        m_steps.push_back({std::move(condition), std::move(action)});
        return *this;
    }
    // Polls every 5 ms, which works only while some event loop runs. If the code under test blocks
    // without one, no step is taken and allDone() stays false, which some slots use as their
    // proof.
    void start()
    {
        connect(&m_poll, &QTimer::timeout, this, [this] {
            // Steps whose conditions already hold run in the same tick, one after the other. Each
            // condition is evaluated only after the action before it, so it sees what that action
            // changed.
            while (m_next < m_steps.size() && m_steps[m_next].first()) {
                // The index moves on before the action runs, so a step counts as taken from the
                // moment it starts. allDone() can therefore be true while the last action is still
                // running.
                auto action = m_steps[m_next++].second;
                action();
            }
            if (m_next == m_steps.size())
                m_poll.stop();
        });
        m_poll.start(5);
    }
    bool allDone() const { return m_next == m_steps.size(); }

private:
    std::vector<std::pair<std::function<bool()>, std::function<void()>>> m_steps;
    size_t m_next = 0;
    QTimer m_poll;
};

// A source that passes for a camera a test can unplug: the test pattern with a camera's driver
// identity, so that a lost signal makes the control wait for the camera's return.
class StandInCamera final : public quorvix::engine::FrameSource
{
public:
    // The switch is shared: the test keeps its own pointer to it, and losing the signal there
    // reaches the source after the control has taken the source over.
    explicit StandInCamera(std::shared_ptr<testsources::SignalSwitch> signal) : m_inner(std::move(signal)) {}

    // Starts from the pattern's own description and replaces three fields; whatever else the
    // description holds stays that of the pattern.
    quorvix::engine::DriverInfo driver() const override
    {
        quorvix::engine::DriverInfo info = m_inner.driver();
        info.name = QStringLiteral("Stand-in Camera");
        info.kind = quorvix::engine::DriverKind::V4l2;
        info.busInfo = QStringLiteral("usb-stand-in-1");
        return info;
    }
    // From here on every call goes to the wrapped source unchanged, so formats, frames and errors
    // are those of the losable test pattern.
    quorvix::engine::DriverCapabilities capabilities() const override { return m_inner.capabilities(); }
    bool start(QString *error) override { return m_inner.start(error); }
    void stop() override { m_inner.stop(); }
    bool setFormat(const quorvix::engine::FormatChoice &format, QString *error) override { return m_inner.setFormat(format, error); }
    quorvix::engine::ReadStatus read(std::stop_token stop, quorvix::engine::SourceFrame &frame, QString *error) override { return m_inner.read(stop, frame, error); }
    QList<quorvix::engine::FormatChoice> formats() const override { return m_inner.formats(); }
    quorvix::engine::FormatChoice currentFormat() const override { return m_inner.currentFormat(); }
    QList<quorvix::engine::ControlInfo> controls() const override { return m_inner.controls(); }
    bool setControl(quint32 id, const QVariant &value, QString *error) override { return m_inner.setControl(id, value, error); }

private:
    testsources::LosableSource m_inner;
};

// Counts the times a file is opened (inotify), which is what listing the drivers does to every
// videoN node in the device folder.
class OpenCounter
{
public:
    // The watch begins here, so opens made earlier, such as the one that created the file, are not
    // counted. The descriptor is non-blocking so that opens() can empty the queue without waiting
    // for the next event.
    explicit OpenCounter(const QString &file)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd >= 0)
            ::inotify_add_watch(m_fd, QFile::encodeName(file).constData(), IN_OPEN);
    }
    ~OpenCounter()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool valid() const { return m_fd >= 0; }
    // Returns the total since construction, not the number since the last call. Each call drains
    // the waiting events into the total, so it can be polled again and again by QTRY_COMPARE.
    int opens()
    {
        // Events are read in place through a pointer into this buffer, so it needs the alignment
        // of inotify_event.
        alignas(inotify_event) char buffer[4096];
        ssize_t got = 0;
        // One read may bring several events, and the loop goes on until read() reports an error
        // because the queue is empty.
        while ((got = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                m_opens += (event->mask & IN_OPEN) ? 1 : 0;
                // Events vary in length: a fixed header followed by len bytes of name. For a watch
                // on the file itself the kernel sends no name, so len is 0 and the step is the
                // header alone; adding it keeps the walk right in either case.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return m_opens;
    }

private:
    int m_fd;
    int m_opens = 0;
};

// Posted and not sent, so the key arrives from the event loop after the caller has returned, as a
// real key press would. The event queue takes ownership of the event, hence the bare new.
void postEsc(QWidget *target)
{
    QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
}

} // namespace

// Each slot drives a real control from outside, then judges the files it left with separate tools.
// The capture calls wait inside a nested event loop, so timers and Steps set up before a call act
// while it is in progress. Files go to a folder renewed for every slot and row, while the device
// and configuration folders last for the whole run; a slot that puts nodes or user-dirs.dirs there
// must take them out again.
class tst_QuorvixXCapture : public QObject
{
    Q_OBJECT

    QTemporaryDir m_devices; // empty: the test pattern is driver 0
    // Serves as XDG_CONFIG_HOME for the whole run, so presets saved by one slot are still there
    // for the next.
    QTemporaryDir m_config;
    std::unique_ptr<QTemporaryDir> m_dir; // per test function

    // Valid only after init() has made the folder. An empty name would give the folder itself,
    // which stillRefused has to avoid.
    QString path(const QString &name) const { return m_dir->filePath(name); }

    // A shown control connected to the test pattern, with a frame ready. With `signal`, the
    // pattern comes through a source whose signal the test can take away.
    std::unique_ptr<QuorvixX> connectedControl(std::shared_ptr<testsources::SignalSwitch> signal = {})
    {
        auto c = std::make_unique<QuorvixX>();
        c->show();
        // A null result stands for any failed step, since QVERIFY cannot be used in a function
        // that returns a value. Callers therefore begin with QVERIFY(c).
        if (signal ? !connectSource(*c, std::make_unique<testsources::LosableSource>(signal)) : !c->Connect(0))
            return {};
        c->setDisplayMode(2);
        // Captures refuse to work without a frame, so waiting up to 5 s here keeps the slots from
        // racing the source's start.
        if (!sessionOf(*c)->waitForFrame(5000))
            return {};
        return c;
    }

private slots:
    void initTestCase()
    {
        // Both variables must be set before the first control exists: the folder without nodes
        // keeps real cameras out of the driver list, and the other keeps presets away from the
        // user's own configuration.
        qputenv("QUORVIX_VIDEO_DEVICE_DIR", m_devices.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
    }

    // Runs before every row as well. Assigning the new folder destroys the previous QTemporaryDir,
    // which removes its files from disk, so no row sees another's output.
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }

    // Movies let go of by deleted controls are complete before the test program ends, as they
    // are before the real program ends.
    void cleanupTestCase() { QVERIFY(QuorvixX::waitForFilesAtExit(60000)); }

    // --- stills ------------------------------------------------------------------------------

    void stillWritten_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<int>("quality");
        QTest::addColumn<QByteArray>("readerFormat");
        QTest::newRow("BMP") << 0 << 0 << QByteArray("bmp");
        QTest::newRow("JPEG 0") << 1 << 0 << QByteArray("jpeg");
        QTest::newRow("JPEG 50") << 1 << 50 << QByteArray("jpeg");
        QTest::newRow("JPEG 100") << 1 << 100 << QByteArray("jpeg");
    }

    void stillWritten()
    {
        QFETCH(int, format);
        QFETCH(int, quality);
        QFETCH(QByteArray, readerFormat);
        auto c = connectedControl();
        QVERIFY(c);
        // Taken from a grabbed frame, so the slot does not depend on the size the pattern happens
        // to start with.
        const QSize frameSize = c->GrabFrame().size();
        // No extension is added or changed: the name is used as given.
        const QString file = path(QStringLiteral("still.data"));
        c->setBMPFile(file);
        qint16 q = qint16(quality);
        qint32 f = format;
        QElapsedTimer timer;
        timer.start();
        QVERIFY2(c->CaptureFrame(q, f), qPrintable(c->lastError()));
        // The time is only printed for information; no limit is set on it.
        qInfo("CaptureFrame %s %dx%d: %.1f ms", QTest::currentDataTag(), frameSize.width(), frameSize.height(),
              timer.nsecsElapsed() / 1e6);
        // Comparing the whole list, and not just looking for the name, also catches an added
        // extension or a second file left beside the still.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), QStringList{QStringLiteral("still.data")});

        QImageReader reader(file);
        // The suffix says nothing about the type, so the reader has to recognise the format from
        // the contents.
        QCOMPARE(reader.format(), readerFormat);
        QCOMPARE(reader.size(), frameSize);
        QVERIFY(!reader.read().isNull());
        if (format == 0) {
            QFile bmp(file);
            QVERIFY(bmp.open(QIODevice::ReadOnly));
            // A BMP starts with a 14-byte file header, and the colour depth lies 14 bytes into the
            // header after it: 14 + 14 = 28. The field is two bytes, low byte first, so 30 bytes
            // are enough and byte 28 holds the 24.
            const QByteArray header = bmp.read(30);
            QCOMPARE(quint8(header[28]), quint8(24)); // bits per pixel
        }
        // A second decoder's opinion: with this option ImageMagick's exit code reports mere
        // warnings as failures too.
        const ToolResult identify = runTool(QStringLiteral("identify"), {QStringLiteral("-regard-warnings"), file});
        QVERIFY2(identify.exitCode == 0, identify.err.constData());
    }

    void stillRefused_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("name"); // "<old>" is the existing file itself
        QTest::newRow("format 2") << 2 << true << "<old>";
        QTest::newRow("not connected") << 0 << false << "<old>";
        QTest::newRow("empty name") << 0 << true << "";
        QTest::newRow("missing folder") << 1 << true << "no/such/folder/x.jpg";
        QTest::newRow("a directory") << 0 << true << "adir";
    }

    void stillRefused()
    {
        QFETCH(int, format);
        QFETCH(bool, connected);
        QFETCH(QString, name);
        const QString old = path(QStringLiteral("old.bmp"));
        {
            // The inner scope closes the file, which puts its contents on disk before anything is
            // captured.
            QFile file(old);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("previous contents");
        }
        QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("adir")));
        // Taken after the old file and the directory are in place, so after a refusal any
        // additional file, hidden ones included, makes the lists differ.
        const QStringList before = filesUnder(m_dir->path());

        std::unique_ptr<QuorvixX> c = connected ? connectedControl() : std::make_unique<QuorvixX>();
        QVERIFY(c);
        // An empty name is passed on as it is; through path() it would turn into the test folder
        // and test something else.
        c->setBMPFile(name == QLatin1String("<old>") ? old : name.isEmpty() ? name : path(name));
        qint16 q = 50;
        qint32 f = format;
        QVERIFY(!c->CaptureFrame(q, f));
        // The reason is readable through the interface and shown in the video area.
        QVERIFY(!c->LastError().isEmpty());
        QCOMPARE(c->shownFailure(), c->LastError());
        QCOMPARE(filesUnder(m_dir->path()), before);
        if (connected) {
            // A member that then succeeds takes the failure off the picture; the reason stays readable.
            const QString reason = c->LastError();
            c->setBMPFile(path(QStringLiteral("fine.bmp")));
            // Set back to 0 because the first row left an invalid format here, and the capture
            // below must succeed in every connected row.
            f = 0;
            QVERIFY(c->CaptureFrame(q, f));
            QVERIFY(c->shownFailure().isEmpty());
            QCOMPARE(c->LastError(), reason);
            QFile::remove(path(QStringLiteral("fine.bmp")));
        }
        // Checked by contents, since a list of names would not notice that the old still had been
        // emptied or overwritten.
        QFile file(old);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("previous contents"));
    }

    // --- where failures show -----------------------------------------------------------------

    void failureBandShortAndDismissed_data()
    {
        QTest::addColumn<QString>("then");
        QTest::newRow("a member succeeds") << "succeed";
        QTest::newRow("display mode changes") << "mode";
        QTest::newRow("Disconnect") << "disconnect";
        QTest::newRow("click on the band") << "click";
        QTest::newRow("click beside the band") << "click-beside";
    }

    // A long reason takes two lines at most, along the top, clear of the frame-rate caption at
    // the bottom; it goes once the failure is over, and the reason stays readable.
    void failureBandShortAndDismissed()
    {
        QFETCH(QString, then);
        auto c = connectedControl();
        QVERIFY(c);
        c->resize(320, 300);
        auto *area = static_cast<quorvix::QuorvixXVideoArea *>(c->videoArea());
        // The missing folder makes the capture fail, and the 200 letters make the reason far
        // longer than two lines at this width.
        c->setBMPFile(path(QStringLiteral("no/such/folder/") + QString(200, QLatin1Char('x')) + QStringLiteral(".bmp")));
        qint16 quality = 50;
        qint32 format = 0;
        QVERIFY(!c->CaptureFrame(quality, format));
        const QString reason = c->lastError();
        QCOMPARE(c->shownFailure(), reason);
        area->grab(); // paints
        const QRect band = area->failureBand();
        // Measured in bold to match the weight of the band's text. With a line spacing of 16 the
        // limit below is 2 * 16 + 8 = 40 pixels.
        const int lineHeight = QFontMetrics([&] { QFont f = area->font(); f.setBold(true); return f; }()).lineSpacing();
        QVERIFY2(band.height() <= 2 * lineHeight + 8, qPrintable(QStringLiteral("%1 px").arg(band.height())));
        QVERIFY(band.top() < lineHeight);
        QVERIFY(band.bottom() < area->height() / 3);
        QTRY_VERIFY(area->rateCaption().contains(QLatin1String(" fps (camera ")));

        if (then == QLatin1String("succeed")) {
            c->setBMPFile(path(QStringLiteral("fine.bmp")));
            QVERIFY(c->CaptureFrame(quality, format));
        } else if (then == QLatin1String("mode")) {
            c->setDisplayMode(1);
        } else if (then == QLatin1String("disconnect")) {
            QVERIFY(c->Disconnect());
        } else {
            // The click beside the band keeps the same x and goes 5 pixels above the lower edge;
            // the band was just shown to end in the upper third, so that point is outside it.
            const QPoint at = then == QLatin1String("click") ? band.center() : QPoint(band.center().x(), area->height() - 5);
            QTest::mouseClick(area, Qt::LeftButton, Qt::NoModifier, at);
        }
        // Four of the five rows must clear the band; a click elsewhere on the picture must not.
        // The recorded reason survives in all of them.
        QCOMPARE(c->shownFailure().isEmpty(), then != QLatin1String("click-beside"));
        QCOMPARE(c->lastError(), reason);
    }

    void frameFailures_data()
    {
        QTest::addColumn<bool>("clipboard");
        QTest::newRow("GrabFrame") << false;
        QTest::newRow("CopyFrameToClipboard") << true;
    }

    // Each member records its own reason and shows it; the copy does not replace the grab's.
    void frameFailures()
    {
        QFETCH(bool, clipboard);
        QuorvixX c;
        // The two members report failure differently, one with false and the other with a null
        // image, so the null is turned into a false here.
        const bool ok = clipboard ? c.CopyFrameToClipboard() : !c.GrabFrame().isNull();
        QVERIFY(!ok);
        QCOMPARE(c.lastError(), clipboard ? QStringLiteral("No frame to copy to the clipboard: no driver is connected")
                                          : QStringLiteral("No frame to grab: no driver is connected"));
        QCOMPARE(c.shownFailure(), c.lastError());
    }

    // --- timed capture -----------------------------------------------------------------------

    void timedCapture_data()
    {
        QTest::addColumn<int>("codec");
        QTest::newRow("MJPEG") << int(QuorvixX::Codec::Mjpeg);
        QTest::newRow("uncompressed") << int(QuorvixX::Codec::Uncompressed);
    }

    void timedCapture()
    {
        QFETCH(int, codec);
        auto c = connectedControl();
        QVERIFY(c);
        const QString file = path(QStringLiteral("timed.avi"));
        c->setAVIFile(file);
        c->setLimitEnabled(true);
        c->setTimeLimit(2);
        // 66667 microseconds a frame is about 15 frames a second, so the 2 s limit should give
        // 2000000 / 66667, or 30 frames.
        c->setMicroSecPerFrame(66667);
        c->setCompression({QuorvixX::Codec(codec), 80});
        QSignalSpy status(c.get(), &QuorvixX::statusChanged);
        // The UI keeps running: a timer fires throughout the capture.
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
        // At 50 ms a tick, 2 s leave room for about 40 ticks. Asking for 20 below tolerates a busy
        // machine but still fails if the call blocks the event loop.
        ticker.start(50);

        QElapsedTimer timer;
        timer.start();
        // Returns only after the movie is finished, so the elapsed time covers the whole capture
        // and the file can be examined at once.
        QVERIFY2(c->CaptureAVI(), qPrintable(c->lastError()));
        const qint64 tookMs = timer.elapsed();
        QVERIFY2(tookMs >= 1900, QByteArray::number(tookMs));
        QVERIFY2(ticks >= 20, QByteArray::number(ticks));
        // The progress text names the time passed and the limit. Any one such status is enough,
        // because how many are sent depends on timing.
        QVERIFY(std::any_of(status.cbegin(), status.cend(), [](const QList<QVariant> &args) {
            return args.value(0).toString().contains(QStringLiteral(" s / 2 s"));
        }));
        // The last status has to be empty, or the progress text would stay on the window after the
        // movie ended.
        QVERIFY(status.last().value(0).toString().isEmpty());

        QCOMPARE(strictDecodeErrors(file), QString());
        const QJsonObject video = probeStream(file, QStringLiteral("v:0"));
        // The fraction cannot be reduced, so this exact text shows that the file stores the
        // interval as set and not a rounded 15.
        QCOMPARE(video.value(QStringLiteral("r_frame_rate")).toString(), QStringLiteral("1000000/66667"));
        QCOMPARE(video.value(QStringLiteral("width")).toInt(), 640);
        QCOMPARE(video.value(QStringLiteral("codec_name")).toString(),
                 codec == int(QuorvixX::Codec::Mjpeg) ? QStringLiteral("mjpeg") : QStringLiteral("rawvideo"));
        // The count arrives as text in the JSON, so it is converted by way of a string; toInt() on
        // the value would give 0.
        const qint64 frames = video.value(QStringLiteral("nb_read_frames")).toString().toLongLong();
        QVERIFY2(qAbs(frames - 30) <= 2, QByteArray::number(frames));
        QVERIFY(probeStream(file, QStringLiteral("a:0")).isEmpty());
    }

    void captureWithAudio()
    {
        auto c = connectedControl();
        QVERIFY(c);
        const QString file = path(QStringLiteral("audio.avi"));
        c->setAVIFile(file);
        c->setLimitEnabled(true);
        // No interval is set in this slot, so the movie runs at the control's own default; the
        // allowed gap between the streams below is one frame of 0.066667 s.
        c->setTimeLimit(1);
        c->setCaptureAudio(true);
        QVERIFY2(c->CaptureAVI(), qPrintable(c->lastError()));
        QCOMPARE(strictDecodeErrors(file), QString());
        const QJsonObject audio = probeStream(file, QStringLiteral("a:0"));
        QCOMPARE(audio.value(QStringLiteral("codec_name")).toString(), QStringLiteral("pcm_s16le"));
        // Comparing where the streams end, and not just that both exist, catches sound that stops
        // early or runs on past the picture.
        const double videoEnd = streamEndSeconds(file, QStringLiteral("v:0"));
        const double audioEnd = streamEndSeconds(file, QStringLiteral("a:0"));
        QVERIFY2(videoEnd > 0.9 && qAbs(videoEnd - audioEnd) <= 0.066667,
                 qPrintable(QStringLiteral("video %1 s, audio %2 s").arg(videoEnd).arg(audioEnd)));
    }

    // A name taken meanwhile by something that is not a file: the movie is kept beside it, and
    // the window says where, or the movie would seem lost.
    void captureSavedUnderAnotherName()
    {
        auto c = connectedControl();
        QVERIFY(c);
        const QString file = path(QStringLiteral("taken.avi"));
        c->setAVIFile(file);
        c->setLimitEnabled(true);
        c->setTimeLimit(1);
        QSignalSpy status(c.get(), &QuorvixX::statusChanged);
        // Fires well inside the 1 s capture. mkdir() can succeed only while nothing bears the
        // final name, so this also relies on the movie not appearing under that name before it is
        // finished.
        QTimer::singleShot(300, c.get(), [file] { QDir().mkdir(file); });
        QVERIFY2(c->CaptureAVI(), qPrintable(c->lastError()));
        QVERIFY(QFileInfo(file).isDir());
        const QString said = status.last().value(0).toString();
        QVERIFY2(said.startsWith(QStringLiteral("Movie saved as \"")), qPrintable(said));
        // section() with index 1 returns the text between the first and second quote: from Movie
        // saved as "A" it takes A.
        const QString saved = said.section(QLatin1Char('"'), 1, 1);
        QVERIFY2(saved != file && QFileInfo(saved).isFile(), qPrintable(saved));
        QCOMPARE(strictDecodeErrors(saved), QString());
    }

    void captureAborted_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("aborts");
        QTest::newRow("Esc") << "esc" << true;
        QTest::newRow("left mouse, AbortLeftMouse") << "left" << true;
        QTest::newRow("right mouse, AbortRightMouse") << "right" << true;
        QTest::newRow("right mouse, not enabled") << "right-off" << false;
        QTest::newRow("Disconnect") << "disconnect" << true;
    }

    void captureAborted()
    {
        QFETCH(QString, how);
        QFETCH(bool, aborts);
        auto c = connectedControl();
        QVERIFY(c);
        const QString file = path(QStringLiteral("aborted.avi"));
        c->setAVIFile(file);
        // Each flag is set only in the row that needs it. The right-off row sends the same right
        // click as the right row, so the property alone decides the outcome.
        c->setAbortLeftMouse(how == QLatin1String("left"));
        c->setAbortRightMouse(how == QLatin1String("right"));
        // Without an abort only the limit ends it; with one, the abort comes long before.
        c->setLimitEnabled(!aborts);
        c->setTimeLimit(1);
        QWidget *target = c->videoArea();
        // The abort comes once a few frames are in the file.
        Steps steps;
        // Waiting for five frames puts a floor under the decoded count checked at the end, which a
        // fixed delay could not promise.
        steps.when([&] { return c->framesRecorded() >= 5; }, [&] {
            if (how == QLatin1String("esc")) {
                QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
            } else if (how == QLatin1String("disconnect")) {
                QVERIFY(c->Disconnect());
            } else {
                const Qt::MouseButton button = how == QLatin1String("left") ? Qt::LeftButton : Qt::RightButton;
                const QPointF at(10, 10);
                QCoreApplication::postEvent(target, new QMouseEvent(QEvent::MouseButtonPress, at, target->mapToGlobal(at),
                                                                    button, button, Qt::NoModifier));
            }
        });
        steps.start();
        // An abort is a normal end: the call must return true in all rows, Disconnect included,
        // and leave a file that decodes.
        QVERIFY2(c->CaptureAVI(), qPrintable(c->lastError()));
        QVERIFY(steps.allDone());
        QCOMPARE(strictDecodeErrors(file), QString());
        const qint64 frames = decodedFrames(file);
        QVERIFY2(frames >= 5, QByteArray::number(frames));
        if (!aborts)
            QVERIFY2(qAbs(frames - 15) <= 2, QByteArray::number(frames)); // the limit: 1 s at 15 fps
    }

    void destroyedDuringCapture()
    {
        // Released from its unique_ptr because the timer deletes the control; a second owner would
        // delete it again.
        auto *c = connectedControl().release();
        QVERIFY(c);
        const QString file = path(QStringLiteral("destroyed.avi"));
        c->setAVIFile(file);
        // The timer has no context object, and the control dies while its own CaptureAVI is on the
        // stack. The call must still return true without touching its members, and c must not be
        // used after it.
        QTimer::singleShot(500, [c] { delete c; });
        QVERIFY(c->CaptureAVI());
        QCOMPARE(strictDecodeErrors(file), QString());
        QVERIFY(decodedFrames(file) > 0);
    }

    // A slow disk holds the file's finishing; meanwhile nothing the host calls waits for it and
    // the window's event loop keeps running, and once the disk lets go the files are whole.
    void finishingHeldByTheDisk_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Disconnect during a movie") << "disconnect";
        QTest::newRow("control destroyed during a movie") << "destroy";
        QTest::newRow("still") << "still";
        QTest::newRow("frame-by-frame close") << "frame-by-frame";
    }

    void finishingHeldByTheDisk()
    {
        QFETCH(QString, how);
        QuorvixX *c = connectedControl().release();
        QVERIFY(c);
        const QPointer<QuorvixX> alive(c);
        // The pointer turns null when the control is deleted, so this guard frees the control
        // after an early test failure but does nothing in the row that has already destroyed it.
        auto cleanup = qScopeGuard([&] { delete alive.data(); });
        const QString movie = path(QStringLiteral("held.avi")), still = path(QStringLiteral("held.jpg"));
        c->setAVIFile(movie);
        c->setBMPFile(still);
        c->setCompression({QuorvixX::Codec::Uncompressed, 85});

        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
        ticker.start(5);
        testsources::SyncGate gate;
        bool heldReturned = false; // the host's call came back before the disk let the file go
        bool released = false;
        int ticksWhenHeld = 0;
        Steps steps;
        // The still and frame-by-frame rows have no movie running to interrupt, so they start
        // directly with the wait for the held file.
        if (how == QLatin1String("disconnect") || how == QLatin1String("destroy")) {
            steps.when([&] { return c->framesRecorded() >= 3; }, [&] {
                if (how == QLatin1String("disconnect"))
                    QVERIFY(c->Disconnect());
                else
                    delete c;
                // released is set only in the last step. If it is still false here, Disconnect or
                // the destructor came back while the file was held.
                heldReturned = !released;
            });
        }
        // The first of these steps notes the tick count once a file is held, and the second lets
        // go ten ticks later. At 5 ms a tick that is at least some 50 ms of a running event loop
        // with the disk still stuck.
        steps.when([&] { return gate.held() > 0; }, [&] { ticksWhenHeld = ticks; })
            .when([&] { return ticks >= ticksWhenHeld + 10; }, [&] {
                released = true;
                gate.release();
            });
        steps.start();
        // Should a call wait for the held file after all, the event loop stops and the steps with
        // it: let go from another thread so that the test fails instead of hanging.
        std::atomic<bool> watchdogFired{false};
        std::jthread watchdog([&](std::stop_token stop) {
            if (quorvix::engine::sleepUntil(stop, std::chrono::steady_clock::now() + std::chrono::seconds(30))) {
                watchdogFired = true;
                gate.release();
            }
        });

        bool ok = false;
        // These two calls are not measured for an early return, so heldReturned is simply set.
        // Their check is allDone() below: no loop runs after them in this slot, so the steps must
        // have been taken while they waited.
        if (how == QLatin1String("still")) {
            qint16 quality = 85;
            qint32 format = 1;
            ok = c->CaptureFrame(quality, format);
            heldReturned = true;
        } else if (how == QLatin1String("frame-by-frame")) {
            QVERIFY(c->OpenFrameByFrame());
            for (int i = 0; i < 3; ++i)
                QVERIFY(c->CaptureSingleFrame());
            ok = c->CloseFrameByFrame();
            heldReturned = true;
        } else {
            ok = c->CaptureAVI(); // returns once the file is complete
        }
        // In the destroy row the control is gone by now, so its error text may be asked for only
        // through the guarded pointer.
        QVERIFY2(ok, qPrintable(alive ? alive->lastError() : QString()));
        QVERIFY(heldReturned);
        QVERIFY(!watchdogFired);
        QVERIFY(steps.allDone()); // the event loop ran while the disk held the file
        QCOMPARE(alive.isNull(), how == QLatin1String("destroy"));
        if (how == QLatin1String("still")) {
            QImageReader reader(still);
            QCOMPARE(reader.format(), QByteArray("jpeg"));
            QCOMPARE(reader.size(), QSize(640, 480));
        } else {
            QCOMPARE(strictDecodeErrors(movie), QString());
            QVERIFY(decodedFrames(movie) >= 3);
        }
    }

    void secondCaptureRefused()
    {
        auto c = connectedControl();
        QVERIFY(c);
        c->setAVIFile(path(QStringLiteral("first.avi")));
        // Both start as true so that the checks fail if the timer never fires, and not only if a
        // second capture is accepted.
        bool secondCapture = true, frameByFrame = true;
        QTimer::singleShot(300, c.get(), [&] {
            // Changing the name during a movie must not redirect the one being written: the first
            // file has to be complete, and no second file may appear.
            c->setAVIFile(path(QStringLiteral("second.avi")));
            secondCapture = c->CaptureAVI();
            frameByFrame = c->OpenFrameByFrame();
            // No limit is set, so without this key the first capture would never end.
            QCoreApplication::postEvent(c.get(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
        });
        QVERIFY(c->CaptureAVI());
        QVERIFY(!secondCapture);
        QVERIFY(!frameByFrame);
        QVERIFY(!QFile::exists(path(QStringLiteral("second.avi"))));
        QCOMPARE(strictDecodeErrors(path(QStringLiteral("first.avi"))), QString());
    }

    void askBeforeCapture_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("Cancel") << false;
        QTest::newRow("OK") << true;
    }

    void askBeforeCapture()
    {
        QFETCH(bool, accept);
        auto c = connectedControl();
        QVERIFY(c);
        const QString file = path(QStringLiteral("asked.avi"));
        c->setAVIFile(file);
        c->setHitOKToCapture(true);
        c->setLimitEnabled(true);
        c->setTimeLimit(1);
        QString question;
        QTimer answer;
        // CaptureAVI blocks while its question is open, so the answer has to come from a timer
        // that keeps looking for the message box.
        connect(&answer, &QTimer::timeout, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            // Stopped before the click, so that the timer cannot answer twice.
            answer.stop();
            question = box->text();
            box->button(accept ? QMessageBox::Ok : QMessageBox::Cancel)->click();
        });
        answer.start(20);
        // Cancel makes the call return false and must leave no file behind; OK lets the 1 s movie
        // run.
        QCOMPARE(c->CaptureAVI(), accept);
        QVERIFY(question.contains(QStringLiteral("asked.avi")));
        QCOMPARE(QFile::exists(file), accept);
        if (accept)
            QCOMPARE(strictDecodeErrors(file), QString());
    }

    void signalLostEndsCapture()
    {
        auto signal = std::make_shared<testsources::SignalSwitch>();
        auto c = connectedControl(signal);
        QVERIFY(c);
        const QString file = path(QStringLiteral("lost.avi"));
        c->setAVIFile(file); // no limit: only the loss ends it
        QSignalSpy status(c.get(), &QuorvixX::statusChanged);
        Steps steps;
        // Waits for three frames first, so the loss falls in the middle of a movie and leaves
        // something to decode.
        steps.when([&] { return c->framesRecorded() >= 3; }, [&] { signal->loseSignal(kLossReason); });
        steps.start();
        // The loss counts as a failure, yet the checks at the end require the part recorded before
        // it to be a valid movie.
        QVERIFY(!c->CaptureAVI());
        QVERIFY2(c->lastError().contains(kLossReason), qPrintable(c->lastError()));
        // The failure stays on show, once, in the band: nothing queued behind it clears it, and
        // the status says what holds now (the signal is gone), not the failure again.
        QCoreApplication::processEvents();
        QVERIFY2(c->shownFailure().startsWith(QStringLiteral("Capture failed")), qPrintable(c->shownFailure()));
        QVERIFY(c->shownFailure().contains(kLossReason));
        // Equal texts mean that the band shows the recorded reason itself and not a second message
        // about the same event.
        QCOMPARE(c->shownFailure(), c->lastError());
        const QString shownStatus = status.last().value(0).toString();
        QVERIFY2(shownStatus.startsWith(QStringLiteral("Signal lost")) && !shownStatus.contains(QStringLiteral("Capture failed")),
                 qPrintable(shownStatus));
        QCOMPARE(strictDecodeErrors(file), QString());
        QVERIFY(decodedFrames(file) > 0);
    }

    void noSignalRefused_data()
    {
        QTest::addColumn<QString>("call");
        QTest::newRow("CaptureFrame") << "CaptureFrame";
        QTest::newRow("CaptureAVI") << "CaptureAVI";
        QTest::newRow("CaptureSingleFrame") << "CaptureSingleFrame";
    }

    // The last frame before the loss is still at hand, but handing it out would be a lie.
    void noSignalRefused()
    {
        QFETCH(QString, call);
        auto signal = std::make_shared<testsources::SignalSwitch>();
        auto c = connectedControl(signal);
        QVERIFY(c);
        const QString still = path(QStringLiteral("still.bmp")), movie = path(QStringLiteral("movie.avi"));
        c->setBMPFile(still);
        c->setAVIFile(movie);
        c->setLimitEnabled(true); // a movie started anyway must not run on for ever
        c->setTimeLimit(1);
        const bool frameByFrame = call == QLatin1String("CaptureSingleFrame");
        if (frameByFrame) {
            QVERIFY(c->OpenFrameByFrame());
            // One frame is stored before the loss. The refused second one must add nothing, so
            // exactly one is decoded after closing.
            QVERIFY(c->CaptureSingleFrame());
        }
        // The spy is connected before the signal is taken away; set up afterwards, it could miss a
        // loss reported at once.
        QSignalSpy lost(sessionOf(*c), &quorvix::engine::CaptureSession::signalLost);
        signal->loseSignal(kLossReason);
        QVERIFY(lost.wait(5000));
        // Grabbing still hands out the last picture, so the refusals below cannot be put down to a
        // missing frame.
        QVERIFY(!c->GrabFrame().isNull());
        qint16 quality = 0;
        qint32 format = 0;
        const bool ok = call == QLatin1String("CaptureFrame") ? c->CaptureFrame(quality, format)
                        : call == QLatin1String("CaptureAVI") ? c->CaptureAVI()
                                                              : c->CaptureSingleFrame();
        QVERIFY(!ok);
        // The reason joins a fixed start with the source's own words, here No signal: camera
        // unplugged.
        QVERIFY2(c->lastError().contains(QStringLiteral("No signal: ") + kLossReason), qPrintable(c->lastError()));
        QVERIFY(!QFile::exists(still));
        if (frameByFrame) {
            // The open movie outlives the loss: it can still be closed, and it keeps the frame it
            // already had.
            QVERIFY(c->CloseFrameByFrame());
            QCOMPARE(decodedFrames(movie), qint64(1));
        } else {
            QVERIFY(!QFile::exists(movie));
        }
    }

    void dialogInputDuringCapture_data()
    {
        QTest::addColumn<bool>("click"); // else Esc
        QTest::newRow("Esc") << false;
        QTest::newRow("left click") << true;
    }

    // A dialog opened mid-capture gets its own Esc and clicks; the capture goes on.
    void dialogInputDuringCapture()
    {
        QFETCH(bool, click);
        auto c = connectedControl();
        QVERIFY(c);
        const QString file = path(QStringLiteral("dialog.avi"));
        c->setAVIFile(file);
        // Turned on so that a click that wrongly reached the control would abort the movie and
        // show up in recordingAfter.
        c->setAbortLeftMouse(true);
        bool dialogAnswered = false, recordingAfter = false;
        QTimer::singleShot(300, c.get(), [&] {
            // The dialog runs its own loop inside the one of CaptureAVI, which cannot return until
            // exec() does.
            QDialog dialog(c.get());
            auto *close = new QPushButton(QStringLiteral("Close"), &dialog);
            connect(close, &QPushButton::clicked, &dialog, &QDialog::reject);
            // A zero timer fires once the dialog's loop is running, so the input finds the dialog
            // open.
            QTimer::singleShot(0, &dialog, [&] {
                if (click)
                    QTest::mouseClick(close, Qt::LeftButton);
                else
                    QTest::keyClick(&dialog, Qt::Key_Escape);
            });
            QTimer::singleShot(5000, &dialog, &QDialog::accept); // the input was taken: don't hang
            // Both the button and Esc reject the dialog, while the 5 s fallback accepts it.
            // Rejected therefore means that the input really arrived.
            dialogAnswered = dialog.exec() == QDialog::Rejected;
            recordingAfter = c->isRecording();
            // With the dialog gone, the same key sent to the picture does end the movie, which has
            // no limit of its own.
            postEsc(c->videoArea());
        });
        QVERIFY2(c->CaptureAVI(), qPrintable(c->lastError()));
        QVERIFY(dialogAnswered);
        QVERIFY(recordingAfter);
        QCOMPARE(strictDecodeErrors(file), QString());
    }

    // While a movie records, the window's other input waits, as behind any call that returns
    // only when its work is done: a click on the host's capture button starts no second capture
    // (and no error) mid-movie, the movie runs to its limit, and the click comes through after.
    void inputHeldWhileRecording()
    {
        auto c = connectedControl();
        QVERIFY(c);
        const QString first = path(QStringLiteral("first.avi")), second = path(QStringLiteral("second.avi"));
        c->setAVIFile(first);
        c->setLimitEnabled(true);
        c->setTimeLimit(1);
        QPushButton capture(QStringLiteral("Capture AVI"));
        capture.show();
        QList<bool> startedWhileRecording;
        QList<bool> results;
        connect(&capture, &QPushButton::clicked, this, [&] {
            startedWhileRecording << c->isRecording();
            // A click that got through during the movie would also point the control at the second
            // file, so the first one's contents and the empty results list guard against the same
            // mistake.
            c->setAVIFile(second);
            results << c->CaptureAVI();
        });
        Steps steps;
        steps.when([&] { return c->framesRecorded() >= 3; }, [&] {
            QTest::mouseClick(&capture, Qt::LeftButton);
            // Space presses a focused button just as a click does, so mouse and keyboard input are
            // both held and two captures are expected later.
            QTest::keyClick(&capture, Qt::Key_Space);
        });
        steps.start();
        QVERIFY2(c->CaptureAVI(), qPrintable(c->lastError()));
        QVERIFY(steps.allDone());
        // Checked before the event loop runs again; after that the held input is delivered.
        QVERIFY(results.isEmpty());
        QCOMPARE(strictDecodeErrors(first), QString());
        QVERIFY2(qAbs(decodedFrames(first) - 15) <= 2, QByteArray::number(decodedFrames(first))); // 1 s at 15 fps

        // The held click and key press arrive now, one after the other, each a capture of its own.
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 2, 20000);
        // The list records the state at the start of each delivered click: false twice means that
        // neither began while a movie was running.
        QCOMPARE(startedWhileRecording, (QList<bool>{false, false}));
        QCOMPARE(results, (QList<bool>{true, true}));
        // Both later captures write to the same name, so this examines the file as the last of
        // them left it.
        QCOMPARE(strictDecodeErrors(second), QString());
    }

    // The movie has ended but CaptureAVI has not returned yet (a host's nested loop holds it):
    // clicks are the host's again.
    void inputPassesOnceCaptureEnded()
    {
        auto c = connectedControl();
        QVERIFY(c);
        c->setAVIFile(path(QStringLiteral("ended.avi")));
        c->setLimitEnabled(true);
        c->setTimeLimit(1);
        // With this flag on, the control watches left clicks during a movie, and it has to stop
        // taking them as soon as the movie is over.
        c->setAbortLeftMouse(true);
        QPushButton elsewhere(QStringLiteral("Elsewhere"));
        elsewhere.show();
        QSignalSpy clicked(&elsewhere, &QPushButton::clicked);
        QTimer::singleShot(100, c.get(), [&] {
            // This wait runs a loop nested in the one of CaptureAVI. The movie can reach its limit
            // in it, but CaptureAVI cannot return until the lambda does, which is exactly the
            // moment to test.
            QTRY_VERIFY_WITH_TIMEOUT(!c->isRecording(), 10000);
            QTest::mouseClick(&elsewhere, Qt::LeftButton);
        });
        QVERIFY2(c->CaptureAVI(), qPrintable(c->lastError()));
        // Exactly one: the click must be neither swallowed nor delivered a second time.
        QCOMPARE(clicked.count(), 1);
    }

    void formatLockedWhileWriting_data()
    {
        QTest::addColumn<bool>("frameByFrame"); // else a timed capture
        QTest::newRow("CaptureAVI") << false;
        QTest::newRow("frame-by-frame") << true;
    }

    void formatLockedWhileWriting()
    {
        QFETCH(bool, frameByFrame);
        auto c = connectedControl();
        QVERIFY(c);
        const QString file = path(QStringLiteral("locked.avi"));
        c->setAVIFile(file);
        QToolButton *button = c->toolbarButton(QuorvixX::Format);
        QVERIFY(button->isEnabled());
        // A dialog that opens anyway is closed, so a failure cannot hang.
        ModalHelper modals([](QWidget *modal) { qobject_cast<QDialog *>(modal)->reject(); });
        // Both start as true, so an attempt that never took place would fail the checks below.
        bool shown = true, buttonEnabled = true;
        // Looks at the button before calling the member, because a host can reach the dialog both
        // ways and each has to be closed off.
        const auto tryFormat = [&] {
            buttonEnabled = button->isEnabled();
            shown = c->ShowFormatDialog();
        };
        if (frameByFrame) {
            QVERIFY(c->OpenFrameByFrame());
            tryFormat();
            // Stored after the refused attempt, which shows that the refusal left the open movie
            // usable.
            QVERIFY(c->CaptureSingleFrame());
            QVERIFY(c->CloseFrameByFrame());
        } else {
            QTimer::singleShot(300, c.get(), [&] {
                tryFormat();
                postEsc(c->videoArea());
            });
            QVERIFY2(c->CaptureAVI(), qPrintable(c->lastError()));
        }
        QVERIFY(!shown);
        QVERIFY(!buttonEnabled);
        QVERIFY2(c->lastError().startsWith(QStringLiteral("Cannot change the format")), qPrintable(c->lastError()));
        // Gives a dialog that was merely queued the chance to open before the count of modal
        // windows is read.
        QCoreApplication::processEvents();
        QCOMPARE(modals.modalsSeen, 0);
        // The lock ends with the movie; a button left disabled would keep the format fixed until
        // the next connection or longer.
        QVERIFY(button->isEnabled());
        QCOMPARE(strictDecodeErrors(file), QString());
    }

    void diskFullPartWay()
    {
        ScratchMount mount(path(QStringLiteral("small")), QStringLiteral("size=6m"));
        if (!mount.mounted())
            QSKIP("cannot mount a small tmpfs here");
        auto c = connectedControl();
        QVERIFY(c);
        const QString file = path(QStringLiteral("small/full.avi"));
        c->setAVIFile(file);
        c->setCompression({QuorvixX::Codec::Uncompressed, 0}); // 900 KiB a frame fills 6 MiB fast
        QSignalSpy status(c.get(), &QuorvixX::statusChanged);
        // No limit is needed: at 900 KiB a frame, 6144 KiB are used up before the seventh frame is
        // complete (6144 / 900 is about 6.8).
        QVERIFY(!c->CaptureAVI());
        QVERIFY(!c->lastError().isEmpty());
        // Shown once, in the band; the progress text goes and nothing takes its place.
        QVERIFY2(c->shownFailure().startsWith(QStringLiteral("Capture failed")), qPrintable(c->shownFailure()));
        QCOMPARE(c->shownFailure(), c->lastError());
        QCOMPARE(status.last().value(0).toString(), QString());
        // What made it to disk still plays.
        QVERIFY(decodedFrames(file) > 0);
    }

    // A movie that cannot start is shown once, in the band: not also as a status.
    void captureStartFailureShownOnce()
    {
        auto c = connectedControl();
        QVERIFY(c);
        c->setAVIFile(path(QStringLiteral("no/such/folder/movie.avi")));
        QSignalSpy status(c.get(), &QuorvixX::statusChanged);
        QVERIFY(!c->CaptureAVI());
        QVERIFY2(c->shownFailure().startsWith(QStringLiteral("Capture failed: ")), qPrintable(c->shownFailure()));
        QCOMPARE(c->shownFailure(), c->lastError());
        // Goes through every status sent, not just the last, since a brief repeat of the failure
        // would count as showing it twice.
        for (const QList<QVariant> &shown : std::as_const(status))
            QVERIFY2(!shown.value(0).toString().contains(QStringLiteral("Capture failed")), qPrintable(shown.value(0).toString()));
    }

    // After a camera is lost the device folder is listed once, then again when it changes, not on a clock:
    // listing opens every node, and a stand-in node here counts the opens.
    void lostCameraWatchListsOnFolderChangesOnly()
    {
        const QString node = m_devices.filePath(QStringLiteral("video7"));
        // The device folder is shared by the whole run. A node left behind could change the driver
        // list for later slots, which expect the test pattern as driver 0.
        const auto removeNodes = qScopeGuard([&] {
            QFile::remove(node);
            QFile::remove(m_devices.filePath(QStringLiteral("video8")));
        });
        {
            QFile file(node);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // Created after the node was written and closed, so the count starts at zero and holds
        // only later opens.
        OpenCounter opens(node);
        QVERIFY(opens.valid());
        auto signal = std::make_shared<testsources::SignalSwitch>();
        auto c = std::make_unique<QuorvixX>();
        QVERIFY(connectSource(*c, std::make_unique<StandInCamera>(signal)));
        QVERIFY(sessionOf(*c)->waitForFrame(5000));
        QString status;
        // Keeps the latest text only, which is enough for waiting until the loss is reported.
        connect(c.get(), &QuorvixX::statusChanged, this, [&](const QString &text) { status = text; });
        signal->loseSignal(kLossReason);
        QTRY_VERIFY(status.startsWith(QStringLiteral("Signal lost")));
        // Listed once when the loss is noticed: a stalled camera keeps its node.
        QTRY_COMPARE(opens.opens(), 1);
        // Then not again while nothing changes; long enough for a clock of a second or less to
        // have listed at least once more.
        QTest::qWait(1500);
        // Still exactly one: a second listing without a change in the folder would have opened
        // video7 again.
        QCOMPARE(opens.opens(), 1);
        {
            QFile file(m_devices.filePath(QStringLiteral("video8")));
            QVERIFY(file.open(QIODevice::WriteOnly)); // something came
        }
        // At least two and not exactly two, because creating and closing a file can be noticed as
        // more than one change.
        QTRY_VERIFY(opens.opens() >= 2);
        // Not the camera: it is still waited for.
        QVERIFY(sessionOf(*c) && !sessionOf(*c)->isStreaming());
        QVERIFY(c->Disconnect());
    }

    // --- frame-by-frame ----------------------------------------------------------------------

    void frameByFrame()
    {
        auto c = connectedControl();
        QVERIFY(c);
        const QString file = path(QStringLiteral("fbf.avi"));
        c->setAVIFile(file);
        // Storing and closing need an open movie, so both are refused before OpenFrameByFrame, and
        // closing again after CloseFrameByFrame.
        QVERIFY(!c->CaptureSingleFrame());
        QVERIFY(!c->CloseFrameByFrame());
        QVERIFY(c->OpenFrameByFrame());
        QVERIFY(!c->OpenFrameByFrame());
        // Only one movie can be open at a time: neither a second frame-by-frame movie nor a timed
        // capture may start, and both attempts must leave the open one intact.
        QVERIFY(!c->CaptureAVI());
        for (int i = 0; i < 3; ++i)
            QVERIFY(c->CaptureSingleFrame());
        QVERIFY(c->CloseFrameByFrame());
        QVERIFY(!c->CloseFrameByFrame());
        QCOMPARE(strictDecodeErrors(file), QString());
        QCOMPARE(decodedFrames(file), qint64(3));
        // Single frames are stored whenever the host asks, so the rate can come only from the
        // frame interval property, not from the time between calls.
        QCOMPARE(probeStream(file, QStringLiteral("v:0")).value(QStringLiteral("r_frame_rate")).toString(),
                 QStringLiteral("1000000/66667"));

        // Opened and closed again without a frame: the movie already there stays byte-identical.
        QFile before(file);
        QVERIFY(before.open(QIODevice::ReadOnly));
        const QByteArray bytes = before.readAll();
        before.close();
        // Uses the same name again, so opening must not truncate the existing movie before there
        // is a frame to replace it with.
        QVERIFY(c->OpenFrameByFrame());
        QVERIFY(c->CloseFrameByFrame());
        QFile after(file);
        QVERIFY(after.open(QIODevice::ReadOnly));
        QCOMPARE(after.readAll(), bytes);
    }

    // A movie let go of by a deleted control is waited for at exit: the wait names it while the
    // disk holds it, gives up when its time is up, and returns once the file is complete.
    void filesWaitedForAtExit()
    {
        QuorvixX *c = connectedControl().release();
        QVERIFY(c);
        const QString movie = path(QStringLiteral("at exit.avi"));
        c->setAVIFile(movie);
        QVERIFY(c->OpenFrameByFrame());
        for (int i = 0; i < 3; ++i)
            QVERIFY(c->CaptureSingleFrame());
        // Set up after the frames have been stored and before the control is deleted, so that what
        // it holds is the completion of the file.
        testsources::SyncGate gate;
        delete c; // completed in the background, where the disk holds it
        // The background work needs a moment to get that far; without this the first wait below
        // might begin before anything is held.
        QTRY_VERIFY(gate.held() > 0);

        QString noted;
        QTimer look;
        connect(&look, &QTimer::timeout, this, [&] {
            // The note is found by its object name among the windows. That it is seen at all shows
            // that the wait keeps the event loop running.
            for (QWidget *window : QApplication::topLevelWidgets()) {
                if (window->objectName() == QLatin1String("filesAtExitNote") && window->isVisible())
                    noted = window->findChild<QLabel *>()->text();
            }
        });
        look.start(10);
        // The gate is still closed, so the file cannot be finished and the call must give up after
        // 1.5 s and say so with false.
        QVERIFY(!QuorvixX::waitForFilesAtExit(1500));
        QVERIFY2(noted.contains(QDir::toNativeSeparators(movie)), qPrintable(noted));

        gate.release();
        // Waiting again after a timeout must work: the file stays on the list until it is
        // complete, and only then does the call return true.
        QVERIFY(QuorvixX::waitForFilesAtExit(60000));
        QCOMPARE(strictDecodeErrors(movie), QString());
        QCOMPARE(decodedFrames(movie), 3);
        // Nothing is left on screen once the wait is over.
        QCoreApplication::processEvents();
        for (QWidget *window : QApplication::topLevelWidgets())
            QVERIFY(window->objectName() != QLatin1String("filesAtExitNote"));
    }

    void frameByFrameRefused()
    {
        QuorvixX c;
        c.setAVIFile(path(QStringLiteral("never.avi")));
        QVERIFY(!c.OpenFrameByFrame());
        auto connected = connectedControl();
        QVERIFY(connected);
        connected->setAVIFile(path(QStringLiteral("no/such/folder.avi")));
        QVERIFY(!connected->OpenFrameByFrame());
        // A failed open must not leave a half-open movie behind, so storing a frame is refused
        // too.
        QVERIFY(!connected->CaptureSingleFrame());
        QVERIFY(QDir(m_dir->path()).entryList(QDir::Files).isEmpty());
    }

    void disconnectFinishesFrameByFrame()
    {
        auto c = connectedControl();
        QVERIFY(c);
        const QString file = path(QStringLiteral("left-open.avi"));
        c->setAVIFile(file);
        QVERIFY(c->OpenFrameByFrame());
        QVERIFY(c->CaptureSingleFrame());
        QVERIFY(c->CaptureSingleFrame());
        QVERIFY(c->Disconnect());
        // False because Disconnect has already closed the movie. Both frames stored before it must
        // be in the file.
        QVERIFY(!c->CloseFrameByFrame());
        QCOMPARE(strictDecodeErrors(file), QString());
        QCOMPARE(decodedFrames(file), qint64(2));
    }

    // --- where files with relative names go ---------------------------------------------------

    void relativeNamesGoToUserFolders_data()
    {
        QTest::addColumn<QString>("capture");
        QTest::newRow("still") << "still";
        QTest::newRow("movie") << "movie";
        QTest::newRow("frame-by-frame movie") << "frame-by-frame";
    }

    // Started from a desktop menu the working directory is "/" or the launcher's: the default
    // names land in the user's pictures and videos folders (made when missing), not there; the
    // properties keep the names as set, and the status says where the file went.
    void relativeNamesGoToUserFolders()
    {
        QFETCH(QString, capture);
        // The last folder of each path does not exist yet, so the capture has to make it along
        // with its parent.
        const QString pictures = path(QStringLiteral("my pictures/new"));
        const QString videos = path(QStringLiteral("my videos/new"));
        QFile userDirs(m_config.filePath(QStringLiteral("user-dirs.dirs")));
        QVERIFY(userDirs.open(QIODevice::WriteOnly));
        // QStandardPaths reads the user's folders from this file under XDG_CONFIG_HOME, with each
        // path in double quotes.
        userDirs.write(QStringLiteral("XDG_PICTURES_DIR=\"%1\"\nXDG_VIDEOS_DIR=\"%2\"\n").arg(pictures, videos).toUtf8());
        userDirs.close();
        const QString working = path(QStringLiteral("working"));
        QVERIFY(QDir().mkpath(working));
        QVERIFY(QFile::setPermissions(working, QFile::ReadOwner | QFile::ExeOwner)); // not writable
        const QString before = QDir::currentPath();
        // The file must go because the configuration folder is shared by the run, and the working
        // directory must be left before the test folder is removed.
        const auto restore = qScopeGuard([&] {
            QDir::setCurrent(before);
            userDirs.remove();
        });
        QVERIFY(QDir::setCurrent(working));

        auto c = connectedControl();
        QVERIFY(c);
        QSignalSpy status(c.get(), &QuorvixX::statusChanged);
        QString expected;
        if (capture == QLatin1String("still")) {
            qint16 quality = 50;
            qint32 format = 0;
            QVERIFY2(c->CaptureFrame(quality, format), qPrintable(c->lastError()));
            expected = pictures + QStringLiteral("/capture.bmp");
            QCOMPARE(QImageReader(expected).format(), QByteArray("bmp"));
        } else {
            if (capture == QLatin1String("movie")) {
                c->setLimitEnabled(true);
                c->setTimeLimit(1);
                QVERIFY2(c->CaptureAVI(), qPrintable(c->lastError()));
            } else {
                QVERIFY2(c->OpenFrameByFrame(), qPrintable(c->lastError()));
                QVERIFY(c->CaptureSingleFrame());
                QVERIFY2(c->CloseFrameByFrame(), qPrintable(c->lastError()));
            }
            expected = videos + QStringLiteral("/capture.avi");
            QCOMPARE(strictDecodeErrors(expected), QString());
        }
        // The working folder stays empty, so nothing was written there even for a moment that
        // lasted until now.
        QCOMPARE(filesUnder(working), QStringList());
        QCOMPARE(c->BMPFile(), QStringLiteral("capture.bmp"));
        QCOMPARE(c->AVIFile(), QStringLiteral("capture.avi"));
        QVERIFY(!status.isEmpty());
        const QString said = status.last().value(0).toString();
        // The full path has to stand in quotes, since the property still shows only the short
        // relative name.
        QVERIFY2(said.contains(QLatin1Char('"') + expected + QLatin1Char('"')), qPrintable(said));
    }

    // --- presets -----------------------------------------------------------------------------

    void presetRoundTrip()
    {
        auto c = connectedControl();
        QVERIFY(c);
        QVERIFY(setTestPatternFormat(*c, QSize(320, 240), 15));
        c->setScaling(QuorvixX::Scaling::Stretch);
        c->setCompression({QuorvixX::Codec::Uncompressed, 33, false});
        c->setMicroSecPerFrame(40001);
        c->setTimeLimit(7);
        c->setLimitEnabled(true);
        c->setCaptureAudio(true);
        c->setHitOKToCapture(true);
        c->setAbortLeftMouse(true);
        c->setAbortRightMouse(true);
        // Read back from the control and not put together by hand, so the later comparison covers
        // what the setters really stored.
        const QString saved = presetState(*c);
        QVERIFY(saved.startsWith(QStringLiteral("320x240 ")));
        QVERIFY2(c->SavePreset(3, QStringLiteral("round trip")), qPrintable(c->lastError()));

        // Gives the settings other values than the saved ones, so that a field missing from the
        // preset keeps the wrong value and shows up in the comparison.
        QVERIFY(setTestPatternFormat(*c, QSize(640, 480), 30));
        c->setScaling(QuorvixX::Scaling::ActualSize);
        c->setCompression({QuorvixX::Codec::Mjpeg, 90});
        c->setMicroSecPerFrame(66667);
        c->setTimeLimit(10);
        c->setLimitEnabled(false);
        c->setCaptureAudio(false);
        c->setHitOKToCapture(false);
        c->setAbortLeftMouse(false);
        c->setAbortRightMouse(false);
        // Guards the slot itself: if the state had not changed, loading nothing at all would pass.
        QVERIFY(presetState(*c) != saved);

        QVERIFY2(c->LoadPreset(3, QStringLiteral("round trip")), qPrintable(c->lastError()));
        QCOMPARE(presetState(*c), saved);
        // Frames follow the restored format.
        QTRY_COMPARE(c->GrabFrame().size(), QSize(320, 240));

        // Not connected: nothing to save or apply.
        QuorvixX idle;
        QVERIFY(!idle.SavePreset(3, QStringLiteral("round trip")));
        QVERIFY(!idle.LoadPreset(3, QStringLiteral("round trip")));
    }

    void presetRefused_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<int>("slot");
        QTest::newRow("empty slot") << "" << 5;
        QTest::newRow("slot 10") << "" << 10;
        QTest::newRow("slot -1") << "" << -1;
        QTest::newRow("corrupt store") << "corrupt" << 0;
        QTest::newRow("format not offered") << "size" << 0;
        QTest::newRow("field missing") << "missing" << 0;
        QTest::newRow("value out of range") << "range" << 0;
    }

    void presetRefused()
    {
        QFETCH(QString, damage);
        QFETCH(int, slot);
        // Every row has its own key and so its own stored presets; the damage done in one cannot
        // reach another.
        const QString key = QStringLiteral("refused ") + QTest::currentDataTag();
        auto c = connectedControl();
        QVERIFY(c);
        // Always saved in slot 0. The row with slot 5 therefore meets a store that exists but has
        // nothing in that slot.
        QVERIFY(c->SavePreset(0, key));
        quorvix::engine::PresetStore store;
        if (damage == QLatin1String("corrupt")) {
            QFile file(store.storeFile(key));
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // The text breaks off before the closing brace, so it is not valid JSON at all.
            file.write("{\"not\": a preset");
        } else if (!damage.isEmpty()) {
            QJsonObject preset = store.load(key, 0).preset;
            // Each kind of damage touches a single field: a width of 321 that the source does not
            // offer, a missing time limit, or a quality of 101, one above the top of the scale.
            if (damage == QLatin1String("size"))
                preset.insert(QStringLiteral("width"), 321);
            else if (damage == QLatin1String("missing"))
                preset.remove(QStringLiteral("timeLimit"));
            else
                preset.insert(QStringLiteral("quality"), 101);
            // Written through the store and not the control, which leaves it to LoadPreset to find
            // the bad field.
            QVERIFY(store.save(key, 0, preset).ok());
        }
        // Whatever was saved, the control's state now differs from it and must stay as it is.
        QVERIFY(setTestPatternFormat(*c, QSize(800, 600), 10));
        c->setMicroSecPerFrame(12345);
        c->setCompression({QuorvixX::Codec::Uncompressed, 12});
        c->setAbortRightMouse(true);
        const QString before = presetState(*c);
        // A preset is applied completely or not at all: had the good fields been set before the
        // bad one was noticed, the state compared below would differ.
        QVERIFY(!c->LoadPreset(qint16(slot), key));
        QVERIFY(!c->lastError().isEmpty());
        QCOMPARE(presetState(*c), before);
        // Slots out of range are refused for saving as well. Slot 5 is left out because it is
        // valid and merely empty.
        if (slot == 10 || slot == -1)
            QVERIFY(!c->SavePreset(qint16(slot), key));
    }

    void presetHostileKeys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("usable");
        QTest::newRow("../x") << "../x" << true;
        QTest::newRow("a/b") << "a/b" << true;
        QTest::newRow("../../../../tmp/escape") << "../../../../tmp/escape" << true;
        QTest::newRow("empty") << "" << false;
    }

    void presetHostileKeys()
    {
        QFETCH(QString, key);
        QFETCH(bool, usable);
        auto c = connectedControl();
        QVERIFY(c);
        const QString presets = quorvix::engine::PresetStore().folder();
        QVERIFY(presets.startsWith(m_config.path() + QLatin1Char('/')));
        // Presets from earlier slots are still in the shared folder, so only files that were not
        // there before are judged.
        const QStringList before = filesUnder(m_config.path());
        c->setMicroSecPerFrame(54321);
        // Keys that look like paths are still ordinary keys: they must save and load, with their
        // file kept in the presets folder.
        QCOMPARE(c->SavePreset(1, key), usable);
        QVERIFY(!QFile::exists(QStringLiteral("/tmp/escape")));
        // Anything new is a preset file right in the presets folder.
        for (const QString &file : filesUnder(m_config.path())) {
            if (!before.contains(file))
                QCOMPARE(QFileInfo(file).absolutePath(), presets);
        }
        // Set to another value so that the result shows whether the preset was applied: 54321
        // comes back for a usable key, while the refused empty key leaves 100.
        c->setMicroSecPerFrame(100);
        QCOMPARE(c->LoadPreset(1, key), usable);
        QCOMPARE(c->MicroSecPerFrame(), usable ? 54321 : 100);
    }
};

QTEST_MAIN(tst_QuorvixXCapture)
#include "tst_quorvixx_capture.moc"
