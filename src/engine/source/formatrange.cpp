// SPDX-License-Identifier: LGPL-2.1-or-later
#include "formatrange.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace quorvix::engine {

namespace {

// A rate as people write it: 30, 29.97, 12.5.
QString rateNumber(double rate)
{
    // Two decimals cover every rate people write (29.97, 7.5); more would show the fraction's noise.
    QString text = QString::number(std::round(rate * 100) / 100, 'f', 2);
    // The text has two decimals at this point, so the loop stops at the point at the latest: 30.00
    // becomes "30." and then "30", 12.50 becomes "12.5", and 100.00 keeps its whole-number zeros.
    while (text.endsWith(u'0'))
        text.chop(1);
    if (text.endsWith(u'.'))
        text.chop(1);
    return text;
}

QString sizeText(QSize size)
{
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

// The value of [minimum, maximum] on the step from minimum that is nearest to `value`.
int nearestOnStep(int value, int minimum, int maximum, int step)
{
    // A step of zero or less counts as 1, which also keeps the division below defined.
    step = std::max(step, 1);
    const qint64 clamped = std::clamp<qint64>(value, minimum, std::max(minimum, maximum));
    const qint64 steps = std::llround(double(clamped - minimum) / step);
    qint64 snapped = minimum + steps * step;
    // Rounding can step past a maximum that is not on the step itself: with 160 to 950 in steps of
    // 100, 950 rounds to 8 steps, 960, and comes back to 860.
    while (snapped > maximum && snapped - step >= minimum)
        snapped -= step;
    return int(snapped);
}

// A non-zero fourcc in `wanted` decides alone; the pixel format is compared only without one.
bool samePixelFormat(const FormatChoice &a, const FormatChoice &wanted)
{
    return wanted.fourcc ? a.fourcc == wanted.fourcc : a.pixelFormat == wanted.pixelFormat;
}

// Both ends are also compared with sameFrameRate(), so a rate that misses a bound only by rounding
// still counts as inside.
bool inRange(double rate, const RateRange &range)
{
    return (rate >= range.lowest || sameFrameRate(rate, range.lowest))
           && (rate <= range.highest || sameFrameRate(rate, range.highest));
}

// The rate of the range nearest to `rate`: clamped, and on the interval step where it has one.
double nearestInRange(double rate, const RateRange &range)
{
    const double clamped = std::clamp(rate, range.lowest, range.highest);
    if (!range.isStepped() || range.shortestNumerator == 0)
        return clamped;
    const double shortest = double(range.shortestNumerator) / range.shortestDenominator;
    const double step = double(range.stepNumerator) / range.stepDenominator;
    // Steps are even in frame interval, not in rate. With a shortest interval of 1/30 s and a step
    // of 1/30 s, 11 fps lies 1.73 steps up, rounds to 2 and gives 3/30 s, which is 10 fps.
    const double steps = std::round((1.0 / clamped - shortest) / step);
    // The last step that does not pass the longest interval. The small addition keeps a quotient
    // such as 4.9999999999 from being floored to 4 when it means 5.
    const double most = std::floor((1.0 / range.lowest - shortest) / step + 1e-9);
    return 1.0 / (shortest + std::clamp(steps, 0.0, std::max(0.0, most)) * step);
}

// Sizes first: a size that is not offered leaves no rates to check.
void fitSize(const FormatChoice &entry, QSize size, FormatFit &fit)
{
    // Without a range the listed size is the only one to suggest, so it stands as the result when
    // the size is refused.
    fit.size = entry.size;
    if (size == entry.size) {
        fit.sizeAccepted = true;
        return;
    }
    const SizeRange &range = entry.sizeRange;
    if (!range.isValid()) {
        fit.reason = QStringLiteral("%1 is not offered (%2 %3 is)").arg(sizeText(size), entry.pixelFormat, sizeText(entry.size));
        return;
    }
    // Width and height snap separately, and the size is accepted only if neither moves. From
    // 160x120 in steps of 16x8, 640x362 snaps to 640x360 and is refused, with 640x360 left in
    // `fit` as the nearest.
    fit.size = QSize(nearestOnStep(size.width(), range.minimum.width(), range.maximum.width(), range.step.width()),
                     nearestOnStep(size.height(), range.minimum.height(), range.maximum.height(), range.step.height()));
    if (fit.size == size) {
        fit.sizeAccepted = true;
        return;
    }
    const bool inside = size.width() >= range.minimum.width() && size.width() <= range.maximum.width()
                        && size.height() >= range.minimum.height() && size.height() <= range.maximum.height();
    const QString bounds = QStringLiteral("%1 to %2").arg(sizeText(range.minimum), sizeText(range.maximum));
    if (!inside) {
        fit.reason = QStringLiteral("%1 is outside %2").arg(sizeText(size), bounds);
        return;
    }
    const QString step = range.step.width() == range.step.height() ? QString::number(range.step.width())
                                                                     : sizeText(range.step);
    fit.reason = QStringLiteral("%1 is not on the %2-pixel step of %3").arg(sizeText(size), step, bounds);
}

// Runs after fitSize(): its message names fit.size and is added to a reason already there.
void fitRate(const FormatChoice &entry, double rate, FormatFit &fit)
{
    fit.frameRate = rate;
    const RateRange &range = entry.rateRange;
    const auto listed = [&](double r) { return sameFrameRate(r, rate); };
    // An entry that names neither rates nor a range gives nothing to check against, so any rate
    // passes.
    if ((entry.frameRates.isEmpty() && !range.isValid())
        || std::any_of(entry.frameRates.cbegin(), entry.frameRates.cend(), listed)) {
        fit.rateAccepted = true;
        return;
    }
    QList<double> candidates = entry.frameRates;
    if (range.isValid())
        candidates.append(nearestInRange(rate, range));
    // There is at least one candidate: an entry with no listed rates and no range has returned
    // above. On a tie the earlier one wins, so a listed rate goes before the range's.
    const double nearest = *std::min_element(candidates.cbegin(), candidates.cend(), [&](double a, double b) {
        return std::abs(a - rate) < std::abs(b - rate);
    });
    // Lying between the bounds is not enough for a stepped range: in the 1/30 s example 11 fps is
    // inside, but its nearest is 10, so it is refused.
    if (range.isValid() && inRange(rate, range) && sameFrameRate(nearestInRange(rate, range), rate)) {
        fit.rateAccepted = true;
        return;
    }
    fit.frameRate = nearest;
    QString why;
    if (!range.isValid()) {
        QStringList rates;
        for (double r : entry.frameRates)
            rates.append(rateNumber(r));
        why = QStringLiteral("%1 fps is not offered at %2 (%3 fps are)").arg(rateNumber(rate), sizeText(fit.size), rates.join(u", "));
    } else if (!inRange(rate, range)) {
        why = QStringLiteral("%1 fps is outside %2").arg(rateNumber(rate), describeRateRange(range));
    } else {
        why = QStringLiteral("%1 fps is not on the interval step of %2").arg(rateNumber(rate), describeRateRange(range));
    }
    fit.reason = fit.reason.isEmpty() ? why : fit.reason + QStringLiteral("; ") + why;
}

} // namespace

FormatFit fitFormat(const FormatChoice &entry, QSize size, double rate)
{
    FormatFit fit;
    fitSize(entry, size, fit);
    // Zero or less means no rate is asked for, so only the size can be refused.
    if (rate > 0)
        fitRate(entry, rate, fit);
    else
        fit.rateAccepted = true;
    return fit;
}

// The result points into `offered` and is valid only while that list lives unchanged; null when no
// entry takes the size.
const FormatChoice *entryFor(const QList<FormatChoice> &offered, const FormatChoice &wanted)
{
    // This local hides the function inRange() for the rest of the body.
    const FormatChoice *inRange = nullptr;
    const qint64 area = qint64(wanted.size.width()) * wanted.size.height();
    for (const FormatChoice &f : offered) {
        if (!samePixelFormat(f, wanted))
            continue;
        // An exactly listed size ends the search, even when an earlier entry's range already took
        // it.
        if (f.size == wanted.size)
            return &f;
        if (!fitFormat(f, wanted.size, 0).sizeAccepted)
            continue;
        // Rates of a range are listed per listed size; the smallest listed size at least as large
        // is the one whose rates are surely offered at the size asked too.
        const qint64 fArea = qint64(f.size.width()) * f.size.height();
        const qint64 bestArea = inRange ? qint64(inRange->size.width()) * inRange->size.height() : 0;
        // For 800x600 with 640x480, 1280x720 and 1920x1080 listed, the first is taken for want of
        // another, the second replaces it because the first is too small, and the third is larger
        // than needed. If all are smaller, the largest stays.
        if (!inRange || (bestArea < area && fArea > bestArea) || (fArea >= area && fArea < bestArea))
            inRange = &f;
    }
    return inRange;
}

std::optional<FormatChoice> acceptFormat(const QList<FormatChoice> &offered, const FormatChoice &wanted, QString *why)
{
    const FormatChoice *entry = entryFor(offered, wanted);
    if (!entry) {
        // Name the range that refused the size, where the pixel format has one.
        for (const FormatChoice &f : offered) {
            if (samePixelFormat(f, wanted) && f.sizeRange.isValid()) {
                if (why)
                    *why = fitFormat(f, wanted.size, 0).reason;
                return std::nullopt;
            }
        }
        if (why)
            *why = QStringLiteral("no %1 %2 format").arg(wanted.pixelFormat, sizeText(wanted.size));
        return std::nullopt;
    }
    // entryFor() has already made sure of the size, so a refusal here is about the rate.
    const FormatFit fit = fitFormat(*entry, wanted.size, wanted.frameRate);
    if (!fit.accepted()) {
        if (why)
            *why = fit.reason;
        return std::nullopt;
    }
    FormatChoice accepted = *entry;
    accepted.size = wanted.size;
    // Without a wanted rate the entry's own stays.
    if (wanted.frameRate > 0)
        accepted.frameRate = wanted.frameRate;
    return accepted;
}

std::pair<quint32, quint32> frameInterval(double rate, const RateRange &range)
{
    // Written as a negation so that NaN is caught as well as zero and negative rates.
    if (!(rate > 0))
        return {0, 0};
    if (range.isStepped() && range.shortestNumerator > 0 && inRange(rate, range)) {
        // shortest + k * step, as one fraction.
        const double shortest = double(range.shortestNumerator) / range.shortestDenominator;
        const double step = double(range.stepNumerator) / range.stepDenominator;
        const auto k = quint64(std::max(0.0, std::round((1.0 / rate - shortest) / step)));
        // With shortest and step both 1/30 s and 10 fps, k is 2: (1 * 30 + 2 * 1 * 30) / (30 * 30)
        // = 90/900, reduced to 1/10.
        const quint64 numerator = quint64(range.shortestNumerator) * range.stepDenominator
                                  + k * range.stepNumerator * range.shortestDenominator;
        const quint64 denominator = quint64(range.shortestDenominator) * range.stepDenominator;
        const quint64 common = std::gcd(numerator, denominator);
        // A fraction too large for 32 bits even when reduced falls through to the general forms
        // below.
        if (common && numerator / common <= std::numeric_limits<quint32>::max()
            && denominator / common <= std::numeric_limits<quint32>::max())
            return {quint32(numerator / common), quint32(denominator / common)};
    }
    if (sameFrameRate(rate, std::round(rate)))
        return {1, quint32(std::lround(rate))};
    // Rates such as 30000/1001 become whole when multiplied by 1.001: here 30, returned as
    // 1001/30000 s. Thousandths would only come near it.
    const double ntsc = rate * 1.001;
    if (sameFrameRate(ntsc, std::round(ntsc)))
        return {1001, quint32(std::lround(ntsc) * 1000)};
    // Other rates are taken to three decimals: 12.5 is 12500 thousandths, the common divisor with
    // 1000 is 500, and the interval is 2/25 s.
    const auto thousandths = quint64(std::llround(rate * 1000));
    const quint64 common = std::gcd(quint64(1000), thousandths);
    return {quint32(1000 / common), quint32(thousandths / common)};
}

QString describeSizeRange(const SizeRange &range)
{
    QString text = QStringLiteral("%1 to %2").arg(sizeText(range.minimum), sizeText(range.maximum));
    // A step of one pixel both ways restricts nothing and is left out.
    if (range.step != QSize(1, 1))
        text += QStringLiteral(", step %1").arg(sizeText(range.step));
    return text;
}

QString describeRateRange(const RateRange &range)
{
    QString text = QStringLiteral("%1 to %2 fps").arg(rateNumber(range.lowest), rateNumber(range.highest));
    // The step is a time between frames, not a rate, hence the seconds: "5 to 30 fps in interval
    // steps of 1/30 s".
    if (range.isStepped())
        text += QStringLiteral(" in interval steps of %1/%2 s").arg(range.stepNumerator).arg(range.stepDenominator);
    return text;
}

} // namespace quorvix::engine
