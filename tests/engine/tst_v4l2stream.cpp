// SPDX-License-Identifier: LGPL-2.1-or-later
// What the camera's read loop judges from each buffer the driver hands back: frames lost (by the
// camera, or by this program falling behind), damaged frames and when they break the stream, and
// which clock stamps the stream's frames.
#include "engine/source/frameclock.h"
#include "engine/source/framesource.h"
#include "engine/source/streamlosses.h"

#include <QTest>

#include <linux/videodev2.h>

using namespace quorvix::engine;

// Checks the loss counting and the frame clock with plain numbers, so no camera or driver is
// needed. Both tests are tables: a _data slot fills named columns and the slot without the suffix
// fetches them once per row. countLosses takes the state before a buffer and returns the counts
// with the state after it, so each of its rows stands alone. FrameClock remembers what earlier
// stamps did, so each of its rows is a whole sequence of frames fed to one clock. The declaration
// below lets a table column hold a FrameClock::Choice.
Q_DECLARE_METATYPE(FrameClock::Choice)

namespace {

constexpr qint64 kPeriodUs = 33'333;
// Four buffers at 33,333 us a frame. Lateness is judged against three frame times, 99,999 us.
constexpr QueueDepth kQueue{4, kPeriodUs};
constexpr quint32 kRawBytes = 640 * 480 * 2;

} // namespace

class TestV4l2Stream : public QObject
{
    Q_OBJECT

private slots:
    void losses_data()
    {
        // State before the buffer, the buffer, then what it counts and the state after it.
        QTest::addColumn<qint64>("last");
        QTest::addColumn<bool>("behind");
        QTest::addColumn<int>("damagedInARow");
        QTest::addColumn<quint32>("sequence");
        QTest::addColumn<quint32>("flags");
        QTest::addColumn<bool>("jpeg");
        QTest::addColumn<quint32>("bytes");
        QTest::addColumn<bool>("intact");
        QTest::addColumn<qint64>("lateUs");
        QTest::addColumn<qint64>("lost");
        QTest::addColumn<qint64>("missed");
        QTest::addColumn<bool>("damaged");
        QTest::addColumn<bool>("broken");
        QTest::addColumn<bool>("behindAfter");
        QTest::addColumn<int>("damagedAfter");

        const quint32 error = V4L2_BUF_FLAG_ERROR;
        // 1,000 us is far inside the 99,999 us the queue lasts, and 133,332 us is beyond it. The
        // row values carry suffixes such as 0ll and 7u because QTest wants each value to have
        // exactly its column's type.
        const qint64 onTime = 1000, late = 4 * kPeriodUs; // the queue lasts 3 frame times
        // Taken from the engine's own constant, so the rows around the limit move with it.
        const int limit = kMaxDamagedInARow;
        // name: last behind inARow | sequence flags jpeg bytes intact late | lost missed damaged broken behindAfter inARowAfter
        QTest::newRow("first frame") << -1ll << false << 0 << 7u << 0u << false << kRawBytes << true << onTime
                                     << 0ll << 0ll << false << false << false << 0;
        QTest::newRow("in order") << 7ll << false << 0 << 8u << 0u << false << kRawBytes << true << onTime
                                  << 0ll << 0ll << false << false << false << 0;
        // From 7 to 11 the numbers 8, 9 and 10 are absent, hence three.
        QTest::newRow("a gap of three") << 7ll << false << 0 << 11u << 0u << false << kRawBytes << true << onTime
                                        << 3ll << 0ll << false << false << false << 0;
        // The same three frames as in the row above, but with fellBehind set beforehand they count
        // as missed and not as lost. This buffer came on time, so the mark is cleared.
        QTest::newRow("a gap after falling behind is ours")
            << 7ll << true << 0 << 11u << 0u << false << kRawBytes << true << onTime << 0ll << 3ll << false << false
            << false << 0;
        // Lateness alone counts nothing, as 8 follows 7. It only sets the mark that decides who is
        // blamed for the next gap.
        QTest::newRow("taken later than the queue lasts")
            << 7ll << false << 0 << 8u << 0u << false << kRawBytes << true << late << 0ll << 0ll << false << false
            << true << 0;
        // The mark from before assigns this gap (8 and 9) to missed, and this buffer's own
        // lateness sets the mark again.
        QTest::newRow("late, with a gap: the next gap is ours")
            << 7ll << true << 0 << 10u << 0u << false << kRawBytes << true << late << 0ll << 2ll << false << false
            << true << 0;
        QTest::newRow("sequence wraps") << qint64(0xffffffff) << false << 0 << 0u << 0u << false << kRawBytes << true
                                        << onTime << 0ll << 0ll << false << false << false << 0;
        // The step from 0xfffffffe to 1 is 3 in 32-bit arithmetic, so two numbers were skipped:
        // 0xffffffff and 0.
        QTest::newRow("sequence wraps across a gap")
            << qint64(0xfffffffe) << false << 0 << 1u << 0u << false << kRawBytes << true << onTime << 2ll << 0ll
            << false << false << false << 0;
        // Taken as an unsigned step, 5 after 100 would look like a gap of more than four billion
        // frames. It must count as none.
        QTest::newRow("sequence going backward") << 100ll << false << 0 << 5u << 0u << false << kRawBytes << true
                                                 << onTime << 0ll << 0ll << false << false << false << 0;
        // A step of zero must not become a huge count when one is subtracted from it.
        QTest::newRow("sequence repeated") << 5ll << false << 0 << 5u << 0u << false << kRawBytes << true << onTime
                                           << 0ll << 0ll << false << false << false << 0;
        // Raw data is damaged on the driver's flag alone, even with intact true.
        QTest::newRow("driver-flagged raw frame") << 7ll << false << 0 << 8u << error << false << kRawBytes << true
                                                  << onTime << 0ll << 0ll << true << false << false << 1;
        // For a JPEG the check of the data outweighs the driver's flag.
        QTest::newRow("driver-flagged JPEG that checks whole")
            << 7ll << false << 0 << 8u << error << true << 20000u << true << onTime << 0ll << 0ll << false << false
            << false << 0;
        // With no bytes there is no picture to vouch for, so the flag stands although intact is
        // true.
        QTest::newRow("driver-flagged empty JPEG") << 7ll << false << 0 << 8u << error << true << 0u << true << onTime
                                                   << 0ll << 0ll << true << false << false << 1;
        // The reverse case: no flag from the driver, yet the failed check is enough, and the run
        // grows from 3 to 4.
        QTest::newRow("data fails its check") << 7ll << false << 3 << 8u << 0u << true << 20000u << false << onTime
                                              << 0ll << 0ll << true << false << false << 4;
        QTest::newRow("damaged in a row up to the limit")
            << 7ll << false << limit - 1 << 8u << error << false << kRawBytes << true << onTime << 0ll << 0ll << true
            << false << false << limit;
        // The stream breaks at limit + 1, not at the limit itself, which the row above still
        // accepts.
        QTest::newRow("damaged in a row past the limit")
            << 7ll << false << limit << 8u << error << false << kRawBytes << true << onTime << 0ll << 0ll << true
            << true << false << limit + 1;
        QTest::newRow("a whole frame ends the run") << 7ll << false << limit << 8u << 0u << false << kRawBytes << true
                                                    << onTime << 0ll << 0ll << false << false << false << 0;
        // Numbers 8 and 9 are lost and frame 10 is damaged: the two counts are independent.
        QTest::newRow("a damaged frame still counts the gap before it")
            << 7ll << false << 0 << 10u << error << false << kRawBytes << true << onTime << 2ll << 0ll << true
            << false << false << 1;
    }

    void losses()
    {
        QFETCH(qint64, last);
        QFETCH(bool, behind);
        QFETCH(int, damagedInARow);
        QFETCH(quint32, sequence);
        QFETCH(quint32, flags);
        QFETCH(bool, jpeg);
        QFETCH(quint32, bytes);
        QFETCH(bool, intact);
        QFETCH(qint64, lateUs);
        LossState before;
        before.lastSequence = last;
        before.fellBehind = behind;
        before.damagedInARow = damagedInARow;
        // The braces fill the buffer's fields by position, so two bools in the wrong order would
        // still compile.
        const LossStep step = countLosses(before, {sequence, flags, jpeg, bytes, intact, lateUs}, kQueue);
        QTEST(step.lost, "lost");
        QTEST(step.missed, "missed");
        QTEST(step.damaged, "damaged");
        QTEST(step.broken, "broken");
        QTEST(step.state.fellBehind, "behindAfter");
        QTEST(step.state.damagedInARow, "damagedAfter");
        // Holds for every row, the backward, repeated and damaged ones included: the next gap is
        // measured from the newest buffer, so one odd number cannot upset the later counts.
        QCOMPARE(step.state.lastSequence, qint64(sequence));
    }

    void clock_data()
    {
        // Driver stamps (-1: the buffer flags give none on the monotonic clock) and arrival times of
        // successive frames, the times the frames get, and the choice the stream ends with.
        QTest::addColumn<qint64>("streamStart");
        QTest::addColumn<QList<qint64>>("driver");
        QTest::addColumn<QList<qint64>>("arrival");
        QTest::addColumn<QList<qint64>>("stamped");
        QTest::addColumn<FrameClock::Choice>("choice");

        using C = FrameClock::Choice;
        using L = QList<qint64>;
        // The last frame arrives 22,000 after its stamp, and the delay does not show in its time.
        QTest::newRow("good driver stamps") << 1000ll << L{2000, 35000, 68000} << L{2500, 35600, 90000}
                                            << L{2000, 35000, 68000} << C::Driver;
        // 20000 is before 35000, so the third frame gets its arrival. The fourth stamp, 90000,
        // would be plausible again but is not used: the clock does not go back to the driver.
        QTest::newRow("stamps jump backward mid-stream: arrival from there on")
            << 1000ll << L{2000, 35000, 20000, 90000} << L{2500, 35600, 68400, 101000} << L{2000, 35000, 68400, 101000}
            << C::Arrival;
        QTest::newRow("a stamp repeated") << 1000ll << L{2000, 2000, 70000} << L{2500, 36000, 70500}
                                          << L{2000, 36000, 70500} << C::Arrival;
        QTest::newRow("a stamp far in the future mid-stream")
            << 1000ll << L{2000, 35000, 5'000'000} << L{2500, 35600, 68400} << L{2000, 35000, 68400} << C::Arrival;
        QTest::newRow("the first stamp in the future") << 1000ll << L{900'000, 933'000} << L{2500, 35600}
                                                       << L{2500, 35600} << C::Arrival;
        // 40000 is 10,000 ahead of its arrival and is still accepted, unlike the 900'000 above.
        QTest::newRow("a stamp a little ahead is the driver's clock translation")
            << 1000ll << L{2000, 40000} << L{2500, 30000} << L{2000, 40000} << C::Driver;
        // The third stamp goes backward, and the arrival 31000 is also before the 40000 already
        // given out. The frame gets 40001, one more than the last, so times keep rising.
        QTest::newRow("after a stamp a little ahead, arrival times stay later")
            << 1000ll << L{2000, 40000, 30000} << L{2500, 30000, 31000} << L{2000, 40000, 40001} << C::Arrival;
        QTest::newRow("no timestamp flag") << 1000ll << L{-1, -1, -1} << L{2500, 35600, 68400} << L{2500, 35600, 68400}
                                           << C::Arrival;
        // 38000 lies after the start at 10'000, but the first stamp has already settled the
        // matter.
        QTest::newRow("the first stamp before the stream started: decided for the whole stream")
            << 10'000ll << L{5000, 38000} << L{12000, 45000} << L{12000, 45000} << C::Arrival;
        QTest::newRow("stamps that start only later are not taken up")
            << 1000ll << L{-1, 35000, 68000} << L{2500, 35600, 68400} << L{2500, 35600, 68400} << C::Arrival;
    }

    void clock()
    {
        QFETCH(qint64, streamStart);
        QFETCH(QList<qint64>, driver);
        QFETCH(QList<qint64>, arrival);
        QFETCH(QList<qint64>, stamped);
        // One clock for the whole row, because its choice carries over from frame to frame.
        FrameClock clock(streamStart);
        QList<qint64> times;
        // Both lists need one value per frame, as the driver list alone sets the length.
        for (qsizetype i = 0; i < driver.size(); ++i)
            times.append(clock.stamp(driver.at(i), arrival.at(i)));
        QCOMPARE(times, stamped);
        QTEST(clock.choice(), "choice");
        // A reason is present exactly when the clock ended on arrival times.
        QCOMPARE(clock.reason().isEmpty(), clock.choice() == FrameClock::Choice::Driver);
    }
};

QTEST_APPLESS_MAIN(TestV4l2Stream)
#include "tst_v4l2stream.moc"
