// SPDX-License-Identifier: LGPL-2.1-or-later
// The real QuorvixX control on the built-in test-pattern driver: connection, frame delivery,
// preview painting, the driver dialogs, the About box and the clipboard.
#include "quorvixx/FormatDialog.h"
#include "quorvixx/QuorvixX.h"
#include "quorvixx/QuorvixXInternal.h"
#include "quorvixx/SourceDialog.h"

#include "engine/source/capturesession.h"
#include "engine/util/background.h"
#include "standin/ModalHelper.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <limits>

using quorvix::QuorvixX;
namespace engine = quorvix::engine;

namespace {

// The value has no alpha byte, and near() compares red, green and blue alone, so it matches an
// opaque pixel read from a frame. The channels are 48, 96 and 192.
constexpr QRgb kPlainColour = 0x3060C0; // the test pattern's "Plain colour"
// The value of the Pattern control that selects the plain picture. sourceDialogChangesThePicture
// picks the entry by its text and then expects this number from the session, so the two have to
// stay in step.
constexpr int kPlainPattern = 4;
// Written without alpha, so pictureRect() masks the alpha off each pixel before comparing.
constexpr QRgb kBack = 0xFF00FF; // a back colour no test picture contains

// The tolerance applies to each channel by itself and alpha is ignored. With the default of 6, a
// red of 48 accepts 42 to 54, and one channel outside its range is enough to fail.
bool near(QRgb a, QRgb b, int tolerance = 6)
{
    return qAbs(qRed(a) - qRed(b)) <= tolerance && qAbs(qGreen(a) - qGreen(b)) <= tolerance
           && qAbs(qBlue(a) - qBlue(b)) <= tolerance;
}

// One pixel decides, so the picture must have another colour at its centre before a test can use
// this to detect the change. The null check comes first because a null image has no pixel to read;
// callers may therefore pass GrabFrame() straight in while polling.
bool centreIsPlain(const QImage &frame)
{
    return !frame.isNull() && near(frame.pixel(frame.width() / 2, frame.height() / 2), kPlainColour);
}

// Entries of a /proc/self folder (threads, open files).
int procEntries(const char *folder)
{
    // A folder that cannot be listed gives 0. Listing /proc/self/fd itself needs an open
    // descriptor, which is there in the counts before and after alike, so comparing two results is
    // meaningful where a single one is not.
    return int(QDir(QString::fromLatin1(folder)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

// Reads the second field of statm, the resident pages, and takes a page as 4096 bytes: "1200 800
// ..." gives 800 * 4096 = 3276800. The result is -1 if the file cannot be opened or has fewer than
// two fields.
qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    // Files under /proc report a size of 0, so the content is read to its end rather than by size.
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * 4096 : -1;
}

// Where the picture lies in a grabbed video area: the extent of the non-back pixels along the
// middle row and the middle column.
QRect pictureRect(const QImage &area)
{
    // -1 means that no picture pixel has been found yet. Only two lines of pixels are scanned,
    // which is enough for a solid rectangle that covers the middle of the area.
    int left = -1, right = -1, top = -1, bottom = -1;
    const int midY = area.height() / 2, midX = area.width() / 2;
    for (int x = 0; x < area.width(); ++x) {
        if ((area.pixel(x, midY) & 0xFFFFFF) != kBack) {
            // The left edge keeps the first hit while the right edge moves on with each later one,
            // so back-coloured pixels inside the picture would not split it.
            left = left < 0 ? x : left;
            right = x;
        }
    }
    for (int y = 0; y < area.height(); ++y) {
        if ((area.pixel(midX, y) & 0xFFFFFF) != kBack) {
            top = top < 0 ? y : top;
            bottom = y;
        }
    }
    // Both corners belong to the rectangle: left 100 and right 419 give a width of 320. If either
    // scan found nothing the result is a null rectangle, which videoAreaPlacesThePicture polls for
    // and also expects when nothing is displayed.
    return left < 0 || top < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

// Compares edges, not sizes, with one pixel of slack because centring and scaling round to whole
// pixels. Two null rectangles count as close, which the row without a picture relies on.
bool rectsClose(const QRect &a, const QRect &b)
{
    return qAbs(a.left() - b.left()) <= 1 && qAbs(a.top() - b.top()) <= 1 && qAbs(a.right() - b.right()) <= 1
           && qAbs(a.bottom() - b.bottom()) <= 1;
}

// Presses a dialog's OK or Cancel; a dialog without them is rejected, so no answer leaves it open.
void press(QWidget *dialog, QDialogButtonBox::StandardButton which)
{
    // The box is found by object name. If there is no such box, or it lacks the wanted button,
    // button is null and the reject branch runs. An unanswered modal dialog would keep the test
    // waiting in the dialog's own event loop.
    auto *box = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    if (QPushButton *button = box ? box->button(which) : nullptr)
        button->click();
    else if (auto *d = qobject_cast<QDialog *>(dialog))
        d->reject();
}

// Counts the video area's paints and notes the newest frame sequence at each one.
class PaintWatcher : public QObject
{
public:
    // The filter stays installed until the watcher is destroyed, when Qt removes it. The control
    // is not owned and must outlive the watcher, so declare the watcher after it.
    PaintWatcher(QuorvixX *control) : m_control(control) { control->videoArea()->installEventFilter(this); }
    QList<qint64> paintedSequences;

protected:
    // Runs before the video area handles the paint. What is noted is the newest frame the session
    // holds at that moment, not something read from the painted pixels. Returning false lets the
    // paint go ahead; true would swallow it and leave the area unpainted.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && sessionOf(*m_control))
            paintedSequences.append(sessionOf(*m_control)->latestFrame().sequence);
        return false;
    }

private:
    QuorvixX *m_control;
};

// Names the dialogs for the data tables, so that one test body can run over several of them
// through showDialog().
enum class Dialog { Source, Format, Display, Compression };

// Blocks until the dialog is answered, so the answer has to come from a ModalHelper or a timer set
// up beforehand. The tests expect false on Cancel, on a refused change and without a connection.
bool showDialog(QuorvixX &c, Dialog dialog)
{
    switch (dialog) {
    case Dialog::Source: return c.ShowSourceDialog();
    case Dialog::Format: return c.ShowFormatDialog();
    case Dialog::Display: return c.ShowDisplayDialog();
    case Dialog::Compression: return c.ShowCompressionDialog();
    }
    // Reached only by a value outside the enumeration. Having no default case lets the compiler
    // warn when a new dialog is added but not handled above.
    return false;
}

} // namespace

// QFETCH and addColumn carry their values through Qt's meta-type system, which has to know these
// types. The macro must stand at global scope, so it comes after the unnamed namespace is closed.
Q_DECLARE_METATYPE(Dialog)
Q_DECLARE_METATYPE(QuorvixX::Scaling)
Q_DECLARE_METATYPE(QuorvixX::Codec)
Q_DECLARE_METATYPE(QuorvixX::Button)

class tst_QuorvixXLive : public QObject
{
    Q_OBJECT

    QTemporaryDir m_deviceDir;

    // A connected control with the first frame in hand.
    static bool connectAndWait(QuorvixX &c)
    {
        // The session exists only after a successful Connect, so it must not be asked for before
        // this check. A false result means either a refused connection or no frame in time.
        if (!c.Connect(0))
            return false;
        return sessionOf(c)->waitForFrame(2000);
    }

private slots:
    // Movies let go of by deleted controls are complete before the test program ends.
    void cleanupTestCase() { QVERIFY(QuorvixX::waitForFilesAtExit(60000)); }

    // Runs once before the tests, so the variable is set before any of them creates a control. The
    // folder is a member because QTemporaryDir deletes it on destruction, and it has to last for
    // the whole run.
    void initTestCase()
    {
        // No camera nodes: the test pattern is the only driver, whatever the machine has.
        QVERIFY(m_deviceDir.isValid());
        qputenv("QUORVIX_VIDEO_DEVICE_DIR", QFile::encodeName(m_deviceDir.path()));
    }

    // Runs after each test and each data row. A dialog left open would take the input and the
    // answers meant for the next test; the retrying check handles events, so one that is just
    // closing gets the time to finish.
    void cleanup() { QTRY_VERIFY(!QApplication::activeModalWidget()); }

    void listsTheTestPatternAlone()
    {
        QuorvixX c;
        QCOMPARE(c.DriverCount(), qint16(1));
        QCOMPARE(c.DriverName(0), QStringLiteral("Quorvix Test Pattern"));
        QCOMPARE(c.DriverVersion(0), QLatin1String(engine::kProgramVersion));
        QString name, version;
        // Calling by name checks that the methods can be reached through the meta-object as well.
        // The argument type has to match the declared one, so a change from qint16 in the control
        // would make these calls fail.
        QVERIFY(QMetaObject::invokeMethod(&c, "DriverName", Q_RETURN_ARG(QString, name), Q_ARG(qint16, 0)));
        QVERIFY(QMetaObject::invokeMethod(&c, "DriverVersion", Q_RETURN_ARG(QString, version), Q_ARG(qint16, 0)));
        QCOMPARE(name, QStringLiteral("Quorvix Test Pattern"));
        QCOMPARE(version, QLatin1String(engine::kProgramVersion));
        // With one driver the valid index is 0 alone, so 1 is the first past the end and -1 the
        // first below the start. Both are answered with an exception, unlike Connect, which
        // returns false.
        for (qint16 bad : {qint16(1), qint16(5), qint16(-1)}) {
            QVERIFY_THROWS_EXCEPTION(quorvix::QuorvixXError, c.DriverName(bad));
            QVERIFY_THROWS_EXCEPTION(quorvix::QuorvixXError, c.DriverVersion(bad));
        }
    }

    void connectRefusesMissingDriver_data()
    {
        QTest::addColumn<qint16>("index");
        QTest::newRow("-1") << qint16(-1);
        QTest::newRow("1") << qint16(1);
        QTest::newRow("1000") << qint16(1000);
    }

    void connectRefusesMissingDriver()
    {
        QFETCH(qint16, index);
        QuorvixX c;
        // Starts as true so that the check below passes only if Connect really returned false.
        bool connected = true;
        // A bad index makes DriverName throw but must make Connect return false, so any exception
        // at all is a failure here.
        try {
            connected = c.Connect(index);
        } catch (...) {
            QFAIL("Connect threw");
        }
        QVERIFY(!connected);
        QVERIFY(!sessionOf(c));
        QVERIFY(!c.lastError().isEmpty());
        // Disconnect reports whether there was something to disconnect; a refused Connect must
        // leave nothing behind.
        QVERIFY(!c.Disconnect());
    }

    // How soon the first frame comes is measured by the benchmarks; here it only has to come.
    void firstFrameArrives()
    {
        QuorvixX c;
        QVERIFY(c.GrabFrame().isNull());
        QVERIFY(c.Connect(0));
        // The retrying check runs the event loop between tries, up to ten seconds, so work that
        // the control does on this thread can go on while the frame is awaited.
        QTRY_VERIFY_WITH_TIMEOUT(!c.GrabFrame().isNull(), 10000);
        QCOMPARE(c.GrabFrame().size(), QSize(640, 480));
        QVERIFY(c.Disconnect());
        // The second call finds no connection and says so, and the last frame of the closed
        // session is no longer handed out.
        QVERIFY(!c.Disconnect());
        QVERIFY(c.GrabFrame().isNull());
    }

    void capabilitiesAndButtonsFollowConnection()
    {
        QuorvixX c;
        // Both lambdas query the control afresh on each call, so the same comparison serves
        // before, during and after the connection.
        const auto capabilities = [&c] {
            return QList<bool>{c.DriverHasOverlay(), c.DriverHasDlgVideoSource(), c.DriverHasDlgVideoFormat(),
                               c.DriverHasDlgVideoDisplay()};
        };
        const auto buttons = [&c] {
            QList<bool> enabled;
            // Goes over the whole button range, so a button added to the enumeration is covered
            // without a change here.
            for (int b = 0; b < QuorvixX::ButtonCount; ++b)
                enabled.append(c.toolbarButton(QuorvixX::Button(b))->isEnabled());
            return enabled;
        };
        const QList<bool> none(4, false), all(4, true);
        const QList<bool> noButtons(QuorvixX::ButtonCount, false), allButtons(QuorvixX::ButtonCount, true);

        QCOMPARE(capabilities(), none);
        QCOMPARE(buttons(), noButtons);
        QVERIFY(c.Connect(0));
        // The test pattern offers overlay and all three driver dialogs.
        QCOMPARE(capabilities(), all);
        QCOMPARE(buttons(), allButtons);
        QVERIFY(c.Disconnect());
        QCOMPARE(capabilities(), none);
        QCOMPARE(buttons(), noButtons);
    }

    void connectCyclesReleaseEverything()
    {
        // One control is used for all cycles, so whatever a cycle fails to release adds up in this
        // process and shows in the counts.
        QuorvixX c;
        // One cycle first, so that lazily made things (filters, fonts, Qt's own threads) exist.
        QVERIFY(connectAndWait(c));
        QVERIFY(c.Disconnect());
        // Disconnect lets go of the device on a worker and deletes the session afterwards.
        const auto settled = [] {
            // Events are handled before the count is read, because part of the release comes back
            // to this thread as posted events.
            QCoreApplication::processEvents();
            return quorvix::engine::backgroundWorkCount() == 0;
        };
        QTRY_VERIFY(settled());
        // One more round after the background work has reached zero, so that events posted by the
        // last of it are handled before the baseline is taken. The same two steps come before the
        // second measurement, which keeps the two comparable.
        QCoreApplication::processEvents();
        const int threads = procEntries("/proc/self/task");
        const int files = procEntries("/proc/self/fd");
        const qint64 resident = residentBytes();

        // Each cycle waits for a frame, so the capture really starts before it is torn down. With
        // 25 cycles a leak of one thread or one file per cycle stands far above the allowance.
        for (int i = 0; i < 25; ++i) {
            QVERIFY(connectAndWait(c));
            QCoreApplication::processEvents();
            QVERIFY(c.Disconnect());
        }
        QTRY_VERIFY(settled());
        QCoreApplication::processEvents();
        // No extra thread is allowed, while one extra open file is tolerated. The count is taken
        // again for the message, which shows the surplus and not the total.
        QVERIFY2(procEntries("/proc/self/task") <= threads, qPrintable(QString::number(procEntries("/proc/self/task") - threads)));
        QVERIFY2(procEntries("/proc/self/fd") <= files + 1, qPrintable(QString::number(procEntries("/proc/self/fd") - files)));
#ifdef __SANITIZE_THREAD__
        // ThreadSanitizer keeps shadow memory and a history for every thread it has seen.
        constexpr qint64 kRssMargin = 64 * 1024 * 1024;
#else
        // Spread over 25 cycles this is about 335 kB each. Losing a single 640x480 frame of four
        // bytes per pixel, 1228800 bytes, in each cycle would add about 30.7 million bytes and
        // fail.
        constexpr qint64 kRssMargin = 8 * 1024 * 1024;
#endif
        const qint64 grown = residentBytes() - resident;
        QVERIFY2(grown < kRssMargin, qPrintable(QStringLiteral("RSS grew by %1 KiB").arg(grown / 1024)));
    }

    void slowPaintShowsOnlyTheNewestFrame()
    {
        QuorvixX c;
        c.resize(400, 330);
        c.show();
        QVERIFY(QTest::qWaitForWindowExposed(&c));
        QVERIFY(connectAndWait(c));
        c.setDisplayMode(2);
        PaintWatcher watcher(&c);
        // Waiting for two paints makes sure that previewing is under way before the stall, so the
        // stall interrupts a running stream and not its start.
        QTRY_VERIFY(watcher.paintedSequences.size() >= 2); // frames are being painted

        // The UI thread stalls while at least five frames come ...
        QCoreApplication::processEvents();
        // Counting from here makes the loop below independent of how many frames came during the
        // start. Pending events are handled just before, so old paints do not mix with the
        // backlog.
        const quint64 deliveredBefore = sessionOf(c)->framesDelivered();
        QDeadlineTimer giveUp(10000);
        // No events are handled in this loop, so nothing is painted while the session goes on
        // counting frames. The deadline ends the wait if the frames stop coming, and the check
        // after the loop then reports it.
        while (sessionOf(c)->framesDelivered() - deliveredBefore < 5 && !giveUp.hasExpired())
            QThread::msleep(10);
        // Read after the wait, so it is the last of the backlog or later. Any paint from here on
        // must note this sequence or a higher one.
        const qint64 newest = sessionOf(c)->latestFrame().sequence;
        QVERIFY(sessionOf(c)->framesDelivered() - deliveredBefore >= 5);
        // Drops the paints from before the stall. No paint can have been added during it, as
        // paints run on this same thread.
        watcher.paintedSequences.clear();

        // ... and the backlog makes one paint, of the newest frame; later paints show later frames.
        QTRY_VERIFY(!watcher.paintedSequences.isEmpty());
        // Gives surplus paints the time to show up; without it the count below could be taken
        // after the first one and miss them.
        QTest::qWait(100);
        QVERIFY(watcher.paintedSequences.first() >= newest);
        // Counts the paints made while the backlog's newest frame was still the latest. If newest
        // is 12, noted sequences 12, 13, 14 give 1, while a paint queued for each waiting frame
        // would give something like 12, 12, 12 and a count of 3.
        const auto backlogPaints = std::count_if(watcher.paintedSequences.cbegin(), watcher.paintedSequences.cend(),
                                                 [newest](qint64 s) { return s <= newest; });
        QVERIFY2(backlogPaints <= 1, qPrintable(QString::number(backlogPaints)));
    }

    void videoAreaPlacesThePicture_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QuorvixX::Scaling>("scaling");
        // Without a display mode no picture is expected, so the scaling of this row has no effect.
        QTest::newRow("none") << 0 << QuorvixX::Scaling::Fit;
        // Stretch is set on purpose: overlay has to ignore it and keep the picture at 320x240,
        // which a row with Fit or ActualSize would show less clearly.
        QTest::newRow("overlay, driver's own size") << 1 << QuorvixX::Scaling::Stretch;
        QTest::newRow("preview fit") << 2 << QuorvixX::Scaling::Fit;
        QTest::newRow("preview stretch") << 2 << QuorvixX::Scaling::Stretch;
        QTest::newRow("preview actual size") << 2 << QuorvixX::Scaling::ActualSize;
    }

    void videoAreaPlacesThePicture()
    {
        QFETCH(int, mode);
        QFETCH(QuorvixX::Scaling, scaling);
        QuorvixX c;
        c.resize(520, 330); // wider than the picture's 4:3, so Fit leaves bars left and right
        // pictureRect() tells the picture from its surroundings by this colour, so it has to be
        // set before the area is grabbed.
        c.setBackColor(kBack);
        QVERIFY(c.Connect(0));
        QString error;
        // A plain picture has no edges or details of its own, so its outline and its centre colour
        // can be checked at any scale.
        QVERIFY2(sessionOf(c)->setControl(engine::TestPatternControl::Pattern, kPlainPattern, &error), qPrintable(error));
        QVERIFY2(sessionOf(c)->setFormat({QSize(320, 240), QStringLiteral("RGB"), 0, {}, 30}, &error), qPrintable(error));
        // Frames made before the two changes may still be the latest, so size and colour must both
        // be right in a grabbed frame before the display is set up.
        QTRY_VERIFY(c.GrabFrame().size() == QSize(320, 240) && centreIsPlain(c.GrabFrame()));
        c.setScaling(scaling);
        c.setDisplayMode(mode);
        // The first picture at the new scale comes with the next frame; a slow machine (a
        // sanitizer build under load) may paint before it.
        if (mode != 0)
            QTRY_VERIFY(!pictureRect(c.videoArea()->grab().toImage()).isEmpty());

        const QImage area = c.videoArea()->grab().toImage();
        const QRect all = c.videoArea()->rect();
        // Stays null for mode 0, which matches the null rectangle that pictureRect() gives for an
        // area filled with the back colour.
        QRect expected;
        if (mode == 1 || scaling == QuorvixX::Scaling::ActualSize) {
            expected = QRect(QPoint(), QSize(320, 240));
            expected.moveCenter(all.center());
        } else if (mode == 2 && scaling == QuorvixX::Scaling::Fit) {
            // In an area of 520x300, for example, 320x240 grows to 400x300 and is centred with 60
            // pixels of back colour on each side.
            expected = QRect(QPoint(), QSize(320, 240).scaled(all.size(), Qt::KeepAspectRatio));
            expected.moveCenter(all.center());
            // Guards the set-up: the height has to be the limiting side. If the area became
            // narrower than 4:3 the bars would move to the top and bottom, and this row would no
            // longer test what it is meant to.
            QCOMPARE(expected.height(), all.height());
        } else if (mode == 2) {
            expected = all;
        }
        const QRect painted = pictureRect(area);
        QVERIFY2(rectsClose(painted, expected), qPrintable(QStringLiteral("painted %1,%2 %3x%4, expected %5,%6 %7x%8")
                                                               .arg(painted.x()).arg(painted.y()).arg(painted.width())
                                                               .arg(painted.height()).arg(expected.x()).arg(expected.y())
                                                               .arg(expected.width()).arg(expected.height())));
        // The outline alone would also fit a picture of the wrong colour, so the centre is checked
        // too.
        if (mode != 0)
            QVERIFY(near(area.pixel(all.center()), kPlainColour));
        // A scaled picture is made at the size shown on the capture thread, not scaled in paint.
        if (mode == 2 && scaling != QuorvixX::Scaling::ActualSize)
            QTRY_COMPARE(sessionOf(c)->feed()->latestPreview().size(), expected.size());
    }

    void formatDialogChangesFrameSize()
    {
        QuorvixX c;
        QVERIFY(connectAndWait(c));
        // Answers record what they saw and always close the dialog; the checks come afterwards.
        QString seen, shownSize, shownFormat;
        // The callback runs while ShowFormatDialog() is blocked and writes to the locals above, so
        // they are declared before the helper and outlive it. A failed check inside would return
        // from the callback alone and leave the dialog open.
        ModalHelper modals([&](QWidget *modal) {
            seen = modal->objectName();
            auto *size = modal->findChild<QComboBox *>(QStringLiteral("frameSizeBox"));
            auto *rate = modal->findChild<QComboBox *>(QStringLiteral("frameRateBox"));
            auto *pixelFormat = modal->findChild<QComboBox *>(QStringLiteral("pixelFormatBox"));
            if (size && rate && pixelFormat) {
                shownSize = size->currentText();
                shownFormat = pixelFormat->currentText();
                // Chosen by the entry's data, not its label, which reads "320 x 240" with spaces.
                // The size comes before the rate because the list of rates depends on the chosen
                // size.
                size->setCurrentIndex(size->findData(QStringLiteral("320x240")));
                rate->setCurrentIndex(rate->findData(15.0));
            }
            press(modal, QDialogButtonBox::Ok);
        });
        QVERIFY(c.ShowFormatDialog());
        QCOMPARE(seen, QStringLiteral("formatDialog"));
        QCOMPARE(shownSize, QStringLiteral("640 x 480"));
        QCOMPARE(shownFormat, QStringLiteral("RGB"));
        // Checked without retrying: when the dialog call returns true, a frame of the new size
        // must already be in hand.
        QCOMPARE(c.GrabFrame().size(), QSize(320, 240));
        QCOMPARE(sessionOf(c)->currentFormat().size, QSize(320, 240));
        QCOMPARE(sessionOf(c)->currentFormat().frameRate, 15.0);
    }

    void sourceDialogChangesThePicture()
    {
        QuorvixX c;
        QVERIFY(connectAndWait(c));
        // Without this the colour check at the end could pass with no change made.
        QVERIFY(!centreIsPlain(c.GrabFrame()));
        QString seen;
        int menuEntries = 0;
        ModalHelper modals([&](QWidget *modal) {
            seen = modal->objectName();
            // The editors are named after the control's id, so the test finds them without
            // depending on their order in the dialog.
            auto *pattern = modal->findChild<QComboBox *>(QStringLiteral("control_%1").arg(engine::TestPatternControl::Pattern));
            auto *text = modal->findChild<QLineEdit *>(QStringLiteral("control_%1").arg(engine::TestPatternControl::OverlayText));
            if (pattern && text) {
                menuEntries = pattern->count();
                pattern->setCurrentIndex(pattern->findText(QStringLiteral("Plain colour")));
                text->setText(QStringLiteral("bench 3"));
            }
            press(modal, QDialogButtonBox::Ok);
        });
        QVERIFY(c.ShowSourceDialog());
        QCOMPARE(seen, QStringLiteral("sourceDialog"));
        QCOMPARE(menuEntries, 5);
        // Retried, unlike the size after the format dialog, because the next frames may still show
        // the old pattern.
        QTRY_VERIFY(centreIsPlain(c.GrabFrame()));
        const QList<engine::ControlInfo> controls = sessionOf(c)->controls();
        // Relies on the order in which the driver lists its controls, the pattern first and the
        // overlay text second.
        QCOMPARE(controls.at(0).value.toLongLong(), qint64(kPlainPattern));
        QCOMPARE(controls.at(1).value.toString(), QStringLiteral("bench 3"));
    }

    // A camera's kinds of settings, which the test pattern doesn't have, straight on the dialog.
    void sourceDialogBuildsEveryKindOfControl()
    {
        using engine::ControlType;
        QList<engine::ControlInfo> controls;
        // Returns a reference into the list so that the caller can fill in the other fields. The
        // next add() may move the list's storage, so each reference has to be finished with before
        // add() is called again.
        auto add = [&controls](quint32 id, ControlType type, QVariant value) -> engine::ControlInfo & {
            engine::ControlInfo info;
            info.id = id;
            info.name = QStringLiteral("Control %1").arg(id);
            info.type = type;
            info.value = value;
            controls.append(info);
            return controls.last();
        };
        engine::ControlInfo &brightness = add(10, ControlType::Integer, qint64(128));
        brightness.maximum = 255;
        brightness.defaultValue = 100;
        add(11, ControlType::Boolean, qint64(1)).defaultValue = 1;
        engine::ControlInfo &powerLine = add(12, ControlType::Menu, qint64(2));
        powerLine.menu = {{0, QStringLiteral("Off")}, {1, QStringLiteral("50 Hz")}, {2, QStringLiteral("60 Hz")}};
        add(13, ControlType::Button, {});
        add(14, ControlType::String, QStringLiteral("abc")).maximum = 8;
        engine::ControlInfo &exposure = add(15, ControlType::Integer, qint64(5));
        exposure.maximum = 10;
        exposure.inactive = true;
        add(16, ControlType::Boolean, qint64(0)).readOnly = true;
        // The span is 2147483647 + 2147483648 = 4294967295, too large for an int, and a tenth of
        // it, rounded down, is the 429496729 expected of the slider's page step.
        engine::ControlInfo &fullRange = add(17, ControlType::Integer, qint64(0));
        fullRange.minimum = std::numeric_limits<int>::min();
        fullRange.maximum = std::numeric_limits<int>::max();

        quorvix::SourceDialog dialog(QStringLiteral("Camera"), controls);
        // The casts check the kind of editor as well: a control shown with the wrong widget gives
        // null and fails the combined check below.
        auto *spin = qobject_cast<QSpinBox *>(dialog.editor(10));
        auto *check = qobject_cast<QCheckBox *>(dialog.editor(11));
        auto *menu = qobject_cast<QComboBox *>(dialog.editor(12));
        auto *button = qobject_cast<QPushButton *>(dialog.editor(13));
        auto *text = qobject_cast<QLineEdit *>(dialog.editor(14));
        auto *slider = dialog.findChild<QSlider *>(QStringLiteral("control_10_slider"));
        QVERIFY(spin && check && menu && button && text && slider);
        QCOMPARE(spin->value(), 128);
        QCOMPARE(slider->maximum(), 255);
        // A tenth of the whole int range, which an int cannot hold the span of.
        QCOMPARE(dialog.findChild<QSlider *>(QStringLiteral("control_17_slider"))->pageStep(), 429496729);
        QVERIFY(check->isChecked());
        QCOMPARE(menu->currentText(), QStringLiteral("60 Hz"));
        QCOMPARE(text->maxLength(), 8);
        // Inactive and read-only controls still get an editor, but a disabled one, while an
        // unknown id gives null.
        QVERIFY(!dialog.editor(15)->isEnabled());
        QVERIFY(!dialog.editor(16)->isEnabled());
        QVERIFY(!dialog.editor(99));
        // Building the editors sets their values, and this must not be mistaken for a change by
        // the user.
        QVERIFY(dialog.changes().isEmpty());

        // Only what was changed is reported; the slider and spin box move together.
        slider->setValue(200);
        QCOMPARE(spin->value(), 200);
        menu->setCurrentIndex(1);
        // A button has no value to compare, so the click itself is what gets reported.
        button->click();
        const auto changes = dialog.changes();
        // The changes come in the order of the controls: brightness, power line, button. The spin
        // box and the slider belong to one control, so moving both gives one entry.
        QCOMPARE(changes.size(), 3);
        QCOMPARE(changes.at(0).id, 10u);
        QCOMPARE(changes.at(0).value.toLongLong(), 200);
        QCOMPARE(changes.at(1).id, 12u);
        QCOMPARE(changes.at(1).value.toLongLong(), 1);
        QCOMPARE(changes.at(2).id, 13u);

        // Restore Defaults touches the settings that have one and can be changed.
        dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::RestoreDefaults)->click();
        // Brightness goes to its default of 100, not back to the 128 it was opened with. The
        // inactive exposure below keeps its 5.
        QCOMPARE(spin->value(), 100);
        QCOMPARE(qobject_cast<QSpinBox *>(dialog.editor(15))->value(), 5);
    }

    void refusedChangeShownInTheBand_data()
    {
        QTest::addColumn<Dialog>("dialog");
        QTest::addColumn<QString>("words");
        // Only the beginning of the message is given; what follows the colon comes from the
        // failure itself.
        QTest::newRow("Source") << Dialog::Source << QStringLiteral("Some settings could not be changed: ");
        QTest::newRow("Format") << Dialog::Format << QStringLiteral("The format could not be changed: ");
    }

    // A change the driver refuses is the dialog member's failure like any other: recorded once
    // and shown in the band, with no box of the dialog's own on top.
    void refusedChangeShownInTheBand()
    {
        QFETCH(Dialog, dialog);
        QFETCH(QString, words);
        QuorvixX c;
        QVERIFY(connectAndWait(c));
        int boxes = 0;
        QTimer poll;
        // The timer goes on firing inside the dialog's event loop, so this runs while showDialog()
        // is still blocked below. It looks at whichever modal widget is on top, which lets it tell
        // a message box from the dialog.
        connect(&poll, &QTimer::timeout, this, [&] {
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal || modal->property("answered").toBool())
                return;
            // Marks the widget so that a later tick, 10 ms on, does not answer it a second time
            // while it is closing. A message box opened on top is a different widget without the
            // mark, so it is still counted.
            modal->setProperty("answered", true);
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                ++boxes;
                box->accept();
                return;
            }
            // Offer a value the test pattern refuses, and take it.
            const QString name = dialog == Dialog::Source
                ? QStringLiteral("control_%1").arg(engine::TestPatternControl::Pattern)
                : QStringLiteral("frameRateBox");
            if (auto *combo = modal->findChild<QComboBox *>(name)) {
                // The dialog offers only what the driver lists, so a value outside the list is
                // added by hand: 99 for the pattern or 7 fps for the rate. Being the last entry,
                // it is found at count() - 1.
                combo->addItem(QStringLiteral("refused"), dialog == Dialog::Source ? QVariant(qint64(99)) : QVariant(7.0));
                combo->setCurrentIndex(combo->count() - 1);
            }
            press(modal, QDialogButtonBox::Ok);
        });
        poll.start(10);
        // The dialog is accepted with OK, so false here stands for the refusal and not for a
        // cancelled dialog.
        QVERIFY(!showDialog(c, dialog));
        QCoreApplication::processEvents();
        QCOMPARE(boxes, 0);
        QVERIFY2(c.LastError().startsWith(words), qPrintable(c.LastError()));
        // The band has to show the very text that was recorded, not a wording of its own.
        QCOMPARE(c.shownFailure(), c.LastError());
    }

    void formatDialogFollowsPixelFormat()
    {
        const QList<engine::FormatChoice> formats{
            {QSize(640, 480), QStringLiteral("YUYV"), 0x56595559, {5, 15, 30}, 30},
            {QSize(1280, 720), QStringLiteral("YUYV"), 0x56595559, {5, 10}, 10},
            {QSize(1280, 720), QStringLiteral("MJPEG"), 0x47504A4D, {30, 60}, 60},
            {QSize(1920, 1080), QStringLiteral("MJPEG"), 0x47504A4D, {29.97, 30}, 30},
        };
        // The current format is 1280x720 at 5 fps while the matching choice names 10 as its rate,
        // so the checks can tell whether the dialog keeps the running rate or falls back to the
        // listed one.
        quorvix::FormatDialog dialog(QStringLiteral("Camera"), formats,
                                     {QSize(1280, 720), QStringLiteral("YUYV"), 0x56595559, {}, 5});
        QCOMPARE(dialog.pixelFormatBox()->currentText(), QStringLiteral("YUYV"));
        QCOMPARE(dialog.frameSizeBox()->currentText(), QStringLiteral("1280 x 720"));
        QCOMPARE(dialog.frameRateBox()->currentText(), QStringLiteral("5 fps"));
        QCOMPARE(dialog.selectedFormat().frameRate, 5.0);

        // Another pixel format lists its own sizes (keeping the size it shares) and rates.
        dialog.pixelFormatBox()->setCurrentIndex(1);
        QCOMPARE(dialog.frameSizeBox()->count(), 2);
        QCOMPARE(dialog.frameSizeBox()->currentText(), QStringLiteral("1280 x 720"));
        // 5 fps is not among this choice's rates of 30 and 60, so the rate falls to the 60 that
        // the choice itself names.
        QCOMPARE(dialog.frameRateBox()->currentText(), QStringLiteral("60 fps"));
        dialog.frameSizeBox()->setCurrentIndex(1);
        QCOMPARE(dialog.frameRateBox()->itemText(0), QStringLiteral("29.97 fps"));
        const engine::FormatChoice chosen = dialog.selectedFormat();
        QCOMPARE(chosen.size, QSize(1920, 1080));
        QCOMPARE(chosen.fourcc, 0x47504A4Du);
        // The box starts with 29.97, yet 30 is selected, so the first entry of a list is not
        // simply taken as the choice.
        QCOMPARE(chosen.frameRate, 30.0);

        // With nothing to choose from the dialog must still open, and it reports an invalid format
        // instead of a made-up one.
        quorvix::FormatDialog empty(QStringLiteral("Camera"), {}, {});
        QVERIFY(!empty.selectedFormat().isValid());
    }

    // A pixel format with a size and rate range: the boxes take typed values, show the range, and
    // keep OK disabled with the reason for a value the camera does not take; a fixed-mode pixel
    // format next to it keeps its plain lists.
    void formatDialogTakesTypedRangeValues_data()
    {
        QTest::addColumn<QString>("sizeText");
        QTest::addColumn<QString>("rateText");
        QTest::addColumn<QSize>("size"); // invalid: refused
        QTest::addColumn<double>("rate");
        QTest::addColumn<QString>("problem");
        QTest::newRow("spaced, bare rate") << "400 x 304" << "12" << QSize(400, 304) << 12.0 << "";
        QTest::newRow("tight, with fps") << "400x304" << "12.5 fps" << QSize(400, 304) << 12.5 << "";
        QTest::newRow("listed size, listed rate as read") << "640 x 480" << "15 fps" << QSize(640, 480) << 15.0 << "";
        // Steps are counted from the minimum: 301 - 16 = 285 is not a multiple of 4, and the
        // nearest height is 16 + 71 * 4 = 300. The accepted 304 is 16 + 72 * 4. The width passes,
        // as 400 - 16 = 384 = 96 * 4.
        QTest::newRow("off the size step") << "400x301" << "12" << QSize() << 0.0
                                           << "400x301 is not on the 4-pixel step of 16x16 to 1920x1080. Nearest: 400 x 300 at 12 fps.";
        // The size is acceptable here, so the suggestion keeps it and moves only the rate to the
        // upper end of the range.
        QTest::newRow("rate outside") << "400x304" << "75" << QSize() << 0.0 << "75 fps is outside 1 to 60 fps. Nearest: 400 x 304 at 60 fps.";
        QTest::newRow("not a size") << "400 by 304" << "12" << QSize() << 0.0 << "Type the size";
        QTest::newRow("not a rate") << "400x304" << "fast" << QSize() << 0.0 << "Type the rate";
    }

    void formatDialogTakesTypedRangeValues()
    {
        QFETCH(QString, sizeText);
        QFETCH(QString, rateText);
        QFETCH(QSize, size);
        QFETCH(double, rate);
        QFETCH(QString, problem);
        engine::FormatChoice ranged(QSize(640, 480), QStringLiteral("YUYV"), 0x56595559, {5, 15, 30}, 30);
        ranged.sizeRange = {QSize(16, 16), QSize(1920, 1080), QSize(4, 4)};
        ranged.rateRange.lowest = 1;
        ranged.rateRange.highest = 60;
        // A second listed size that shares the ranges. The range belongs to the pixel format as a
        // whole, so it is shown once beside both sizes.
        engine::FormatChoice larger = ranged;
        larger.size = QSize(1280, 720);
        const QList<engine::FormatChoice> formats{
            ranged, larger, {QSize(1280, 720), QStringLiteral("MJPEG"), 0x47504A4D, {30}, 30}};
        quorvix::FormatDialog dialog(QStringLiteral("Camera"), formats, ranged);
        auto *sizeRange = dialog.findChild<QLabel *>(QStringLiteral("sizeRangeLabel"));
        auto *rateRange = dialog.findChild<QLabel *>(QStringLiteral("rateRangeLabel"));
        QPushButton *ok = dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok);
        QVERIFY(sizeRange && rateRange && ok);
        QVERIFY(dialog.frameSizeBox()->isEditable() && dialog.frameRateBox()->isEditable());
        QCOMPARE(sizeRange->text(), QStringLiteral("Any size from 16 x 16 to 1920 x 1080, step 4 x 4"));
        QCOMPARE(rateRange->text(), QStringLiteral("Any rate from 1 to 60 fps"));

        // Changes the text without picking an entry, as typing does, so the dialog has to read the
        // value from the text.
        dialog.frameSizeBox()->setEditText(sizeText);
        dialog.frameRateBox()->setEditText(rateText);
        // OK is enabled exactly when there is no problem to report, and a refused value also
        // leaves selectedFormat() with an invalid size.
        QCOMPARE(ok->isEnabled(), problem.isEmpty());
        QVERIFY2(dialog.problem().contains(problem), qPrintable(dialog.problem()));
        const engine::FormatChoice chosen = dialog.selectedFormat();
        QCOMPARE(chosen.size, size);
        if (size.isValid()) {
            QCOMPARE(chosen.fourcc, 0x56595559u);
            // Rates are compared with the engine's own notion of equal, not bit by bit, because
            // they are floating-point numbers parsed from text.
            QVERIFY(engine::sameFrameRate(chosen.frameRate, rate));
        }

        // The fixed-mode pixel format: lists alone, nothing to type, no range shown, OK as before.
        dialog.pixelFormatBox()->setCurrentIndex(1);
        QVERIFY(!dialog.frameSizeBox()->isEditable() && !dialog.frameRateBox()->isEditable());
        QVERIFY(sizeRange->isHidden() && rateRange->isHidden());
        QVERIFY(ok->isEnabled());
        QCOMPARE(dialog.selectedFormat().size, QSize(1280, 720));
    }

    void displayDialogSetsScaling()
    {
        QuorvixX c;
        QVERIFY(c.Connect(0));
        QString seen;
        bool fitShown = false;
        ModalHelper modals([&](QWidget *modal) {
            seen = modal->objectName();
            auto *fit = modal->findChild<QRadioButton *>(QStringLiteral("scalingFit"));
            auto *stretch = modal->findChild<QRadioButton *>(QStringLiteral("scalingStretch"));
            if (fit && stretch) {
                // Read before the click, because the two radio buttons exclude each other and
                // choosing stretch clears fit.
                fitShown = fit->isChecked();
                stretch->click();
            }
            press(modal, QDialogButtonBox::Ok);
        });
        QVERIFY(c.ShowDisplayDialog());
        QCOMPARE(seen, QStringLiteral("displayDialog"));
        QVERIFY(fitShown);
        QCOMPARE(c.scaling(), QuorvixX::Scaling::Stretch);
    }

    void compressionDialogStoresChoice_data()
    {
        QTest::addColumn<int>("codecIndex");
        QTest::addColumn<QuorvixX::Codec>("codec");
        QTest::addColumn<bool>("qualityEnabled");
        QTest::newRow("MJPEG at 40") << 0 << QuorvixX::Codec::Mjpeg << true;
        QTest::newRow("uncompressed") << 1 << QuorvixX::Codec::Uncompressed << false;
    }

    void compressionDialogStoresChoice()
    {
        QFETCH(int, codecIndex);
        QFETCH(QuorvixX::Codec, codec);
        QFETCH(bool, qualityEnabled);
        QuorvixX c;
        QVERIFY(c.Connect(0));
        int shownQuality = -1;
        // Starts as the opposite of the expected value, so the comparison fails if the callback
        // never reaches the quality box.
        bool enabled = !qualityEnabled;
        QString seen;
        ModalHelper modals([&](QWidget *modal) {
            seen = modal->objectName();
            auto *quality = modal->findChild<QSpinBox *>(QStringLiteral("qualitySpin"));
            auto *codecBox = modal->findChild<QComboBox *>(QStringLiteral("codecBox"));
            if (quality && codecBox) {
                shownQuality = quality->value();
                codecBox->setCurrentIndex(codecIndex);
                // Read after the codec is chosen, since that is what enables or disables the
                // quality.
                enabled = quality->isEnabled();
                // Setting the value from code works on a disabled spin box too, so 40 is expected
                // to be stored for both codecs, even where the quality does not apply.
                quality->setValue(40);
            }
            press(modal, QDialogButtonBox::Ok);
        });
        QVERIFY(c.ShowCompressionDialog());
        QCOMPARE(seen, QStringLiteral("compressionDialog"));
        // Compared with a freshly made choice, so a new default quality needs no change here.
        QCOMPARE(shownQuality, QuorvixX::CompressionChoice().quality);
        QCOMPARE(enabled, qualityEnabled);
        QCOMPARE(c.compression().codec, codec);
        QCOMPARE(c.compression().quality, 40);
    }

    void cancelChangesNothing_data()
    {
        QTest::addColumn<Dialog>("dialog");
        QTest::newRow("Source") << Dialog::Source;
        QTest::newRow("Format") << Dialog::Format;
        QTest::newRow("Display") << Dialog::Display;
        QTest::newRow("Compression") << Dialog::Compression;
    }

    void cancelChangesNothing()
    {
        QFETCH(Dialog, dialog);
        QuorvixX c;
        QVERIFY(connectAndWait(c));
        // Copies taken before the dialog opens, covering all four dialogs, so a row also fails if
        // its dialog changes a setting that belongs to another.
        const auto controls = sessionOf(c)->controls();
        const auto format = sessionOf(c)->currentFormat();
        const auto scaling = c.scaling();
        const auto compression = c.compression();
        ModalHelper modals([](QWidget *modal) {
            // Change whatever the dialog shows, then cancel.
            for (auto *combo : modal->findChildren<QComboBox *>())
                combo->setCurrentIndex(combo->count() - 1);
            // The search goes through all levels, so it also reaches the line edits inside spin
            // boxes. The spin boxes are set after this and end with a proper value of their own.
            for (auto *edit : modal->findChildren<QLineEdit *>())
                edit->setText(QStringLiteral("changed"));
            for (auto *spin : modal->findChildren<QSpinBox *>())
                spin->setValue(spin->minimum());
            for (auto *radio : modal->findChildren<QRadioButton *>())
                radio->click();
            press(modal, QDialogButtonBox::Cancel);
        });
        QVERIFY(!showDialog(c, dialog));
        // Shows that the dialog really opened; a call that failed early would also return false
        // and change nothing.
        QCOMPARE(modals.modalsSeen, 1);
        QCOMPARE(sessionOf(c)->controls(), controls);
        QCOMPARE(sessionOf(c)->currentFormat(), format);
        QCOMPARE(c.scaling(), scaling);
        QCOMPARE(c.compression().codec, compression.codec);
        QCOMPARE(c.compression().quality, compression.quality);
        QCOMPARE(c.GrabFrame().size(), QSize(640, 480));
    }

    // Shares the rows, so a dialog added to that table is tested without a connection as well.
    void dialogsNeedAConnection_data() { cancelChangesNothing_data(); }

    void dialogsNeedAConnection()
    {
        QFETCH(Dialog, dialog);
        QuorvixX c;
        ModalHelper modals;
        QVERIFY(!showDialog(c, dialog));
        QVERIFY(!c.lastError().isEmpty());
        // Gives a dialog that was merely queued the chance to open before none is expected to have
        // been seen.
        QCoreApplication::processEvents();
        QCOMPARE(modals.modalsSeen, 0);
    }

    void toolbarButtonsOpenTheirDialogs_data()
    {
        QTest::addColumn<QuorvixX::Button>("button");
        QTest::addColumn<QString>("dialogName");
        QTest::newRow("Source") << QuorvixX::Source << "sourceDialog";
        QTest::newRow("Format") << QuorvixX::Format << "formatDialog";
        QTest::newRow("Display") << QuorvixX::Display << "displayDialog";
        QTest::newRow("Compression") << QuorvixX::Compression << "compressionDialog";
    }

    void toolbarButtonsOpenTheirDialogs()
    {
        QFETCH(QuorvixX::Button, button);
        QFETCH(QString, dialogName);
        QuorvixX c;
        // The button is pressed with a simulated mouse click, so the control is shown and exposed
        // first, unlike in the tests that call the dialog methods directly.
        c.show();
        QVERIFY(QTest::qWaitForWindowExposed(&c));
        QVERIFY(c.Connect(0));
        QString seen;
        ModalHelper modals([&](QWidget *modal) {
            seen = modal->objectName();
            press(modal, QDialogButtonBox::Cancel);
        });
        // The name is compared straight after the click, so the dialog must have opened and been
        // answered before mouseClick returns.
        QTest::mouseClick(c.toolbarButton(button), Qt::LeftButton);
        QCOMPARE(seen, dialogName);
    }

    void aboutBoxNamesVersionsAndLibraries()
    {
        QuorvixX c;
        ModalHelper modals;
        c.AboutBox();
        QCOMPARE(modals.messages.size(), 1);
        const QString text = modals.messages.first().text;
        // qVersion() gives the Qt version running, which can differ from the one the program was
        // built with. Each part is checked by itself, so a failure names the missing one.
        for (const QString &part : {QStringLiteral("QuorvixX video capture control"), QString::fromLatin1(engine::kProgramVersion),
                                    QStringLiteral("Qt"), QString::fromLatin1(qVersion()), QStringLiteral("FFmpeg"),
                                    QStringLiteral("libavformat"), QStringLiteral("libavcodec"), QStringLiteral("libyuv"),
                                    QStringLiteral("libavdevice"), QStringLiteral("libswscale"), QStringLiteral("libjpeg-turbo")})
            QVERIFY2(text.contains(part), qPrintable(part));
    }

    void copyFrameToClipboard()
    {
        QuorvixX c;
        QVERIFY(!c.CopyFrameToClipboard());
        QVERIFY(connectAndWait(c));
        QVERIFY(c.CopyFrameToClipboard());
        // Read back through the application's clipboard, so it covers the whole way and not just
        // the return value.
        QCOMPARE(QGuiApplication::clipboard()->image().size(), QSize(640, 480));
        QVERIFY(c.Disconnect());
        // A frame was in hand before Disconnect, so this shows that it is not copied once the
        // connection is gone.
        QVERIFY(!c.CopyFrameToClipboard());
    }
};

// Creates the QApplication that widgets and the clipboard need, then runs the slots. The class
// with Q_OBJECT is defined in a source file and not in a header, so its generated moc code has to
// be included at the end.
QTEST_MAIN(tst_QuorvixXLive)
#include "tst_quorvixx_live.moc"
