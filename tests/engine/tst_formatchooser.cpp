// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/source/formatchooser.h"

#include <QTest>

using namespace quorvix::engine;


namespace {

// Tests the choice of a capture format from a camera's offered formats, the running format, a
// wanted size and a wanted rate. The data function builds the offers with this helper, and
// choice() runs chooseCaptureFormat() on each row, then asks changesStream() whether the result
// would restart the running stream. The rows cover listed rates, cameras that list none, and
// ranges of sizes and rates.
FormatChoice format(int w, int h, const char *pixels, QList<double> rates, double rate = 0)
{
    return FormatChoice{QSize(w, h), QString::fromLatin1(pixels), 0, std::move(rates), rate};
}

} // namespace

class TestFormatChooser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void choice_data()
    {
        QTest::addColumn<QList<FormatChoice>>("offered");
        QTest::addColumn<FormatChoice>("current");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("wantedRate");
        QTest::addColumn<QString>("pixels"); // empty: nothing fits
        // An expected rate of 0 goes with rows where the wanted rate is above what is offered, or
        // where no rates are listed for a new size.
        QTest::addColumn<double>("rate");
        QTest::addColumn<bool>("restarts");

        const QList<FormatChoice> listed{format(640, 480, "YUYV", {5, 15, 30}), format(640, 480, "MJPEG", {15, 30}),
                                         format(1280, 720, "MJPEG", {10, 30})};
        const FormatChoice yuyv30 = format(640, 480, "YUYV", {5, 15, 30}, 30);
        // Of 5, 15 and 30, the lowest rate not below 12 is 15; the stream runs at 30, so it has to
        // restart.
        QTest::newRow("lowest rate that keeps up") << listed << yuyv30 << QSize(640, 480) << 12.0 << "YUYV" << 15.0 << true;
        QTest::newRow("running rate already right") << listed << yuyv30 << QSize(640, 480) << 25.0 << "YUYV" << 30.0 << false;
        QTest::newRow("no rate asked: keep running") << listed << yuyv30 << QSize(640, 480) << 0.0 << "YUYV" << 30.0 << false;
        // 60 is above the highest listed rate, 30. The choice then carries rate 0 instead of 30,
        // which counts as a change although the stream already runs at 30.
        QTest::newRow("faster than offered: the highest") << listed << yuyv30 << QSize(640, 480) << 60.0 << "YUYV" << 0.0 << true;
        QTest::newRow("other size, other pixels") << listed << yuyv30 << QSize(1280, 720) << 25.0 << "MJPEG" << 30.0 << true;
        QTest::newRow("size not offered") << listed << yuyv30 << QSize(320, 240) << 15.0 << "" << 0.0 << false;

        // A camera that answers no ENUM_FRAMEINTERVALS: asking for the running format restarts nothing.
        const QList<FormatChoice> unlisted{format(640, 480, "YUYV", {}), format(1280, 720, "MJPEG", {})};
        const FormatChoice running = format(640, 480, "YUYV", {}, 30);
        // With no rates to choose from, the wanted 15 is set aside and the running 30 is kept.
        QTest::newRow("no rates listed, same format") << unlisted << running << QSize(640, 480) << 15.0 << "YUYV" << 30.0 << false;
        QTest::newRow("no rates listed, other size") << unlisted << running << QSize(1280, 720) << 15.0 << "MJPEG" << 0.0 << true;
        // A camera with ranges (MJPEG sizes 16x16 to 1920x1080 by 4, YUYV rates 1 to 60 fps):
        // a size and rate inside them are chosen as asked, the period's rounding taken off.
        QList<FormatChoice> ranged = listed;
        // Works on a copy, so the rows above keep their lists without ranges. Both MJPEG entries
        // get the size range, the single YUYV entry the rate range.
        for (FormatChoice &f : ranged) {
            if (f.pixelFormat == QLatin1String("MJPEG"))
                f.sizeRange = {QSize(16, 16), QSize(1920, 1080), QSize(4, 4)};
            if (f.pixelFormat == QLatin1String("YUYV"))
                f.rateRange = RateRange{1, 60};
        }
        // 1e6 / 83333 is about 12.00005, and QCOMPARE on doubles is too strict to take that for
        // 12. The row passes only if the choice has rounded the rate. 12 is not in the list 5, 15,
        // 30 but lies inside 1 to 60.
        QTest::newRow("rate inside a range, from a period") << ranged << yuyv30 << QSize(640, 480) << 1e6 / 83333 << "YUYV" << 12.0 << true;
        QTest::newRow("rate beyond a range: the highest") << ranged << yuyv30 << QSize(640, 480) << 75.0 << "YUYV" << 0.0 << true;
        // 400 is 16 + 96 * 4 and 304 is 16 + 72 * 4, so the size lies on the range's steps.
        QTest::newRow("size inside another pixel format's range") << ranged << yuyv30 << QSize(400, 304) << 15.0 << "MJPEG" << 15.0 << true;
        // 301 - 16 is 285, which 4 does not divide, so no format fits.
        QTest::newRow("size off the range's step") << ranged << yuyv30 << QSize(400, 301) << 15.0 << "" << 0.0 << false;
        // Even with an empty list, asking for the running size gives back the running format.
        QTest::newRow("nothing offered, same size") << QList<FormatChoice>{} << running << QSize(640, 480) << 15.0 << "YUYV" << 30.0 << false;
    }

    void choice()
    {
        QFETCH(QList<FormatChoice>, offered);
        QFETCH(FormatChoice, current);
        QFETCH(QSize, size);
        QFETCH(double, wantedRate);
        QFETCH(QString, pixels);
        QFETCH(double, rate);
        QFETCH(bool, restarts);
        const std::optional<FormatChoice> chosen = chooseCaptureFormat(offered, current, size, wantedRate);
        // When nothing fits, the row's rate and restarts values are placeholders and are not
        // compared.
        if (pixels.isEmpty()) {
            QVERIFY(!chosen);
            return;
        }
        QVERIFY(chosen);
        QCOMPARE(chosen->size, size);
        QCOMPARE(chosen->pixelFormat, pixels);
        QCOMPARE(chosen->frameRate, rate);
        QCOMPARE(changesStream(*chosen, current), restarts);
    }
};

QTEST_GUILESS_MAIN(TestFormatChooser)
#include "tst_formatchooser.moc"
