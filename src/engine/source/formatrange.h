// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Sizes and rates a camera offers as ranges: whether one is taken, the nearest one that is, and
// how to say so. Pure functions, shared by the sources, the tool and the Format dialog, so that
// all of them accept and refuse the same values with the same words.

#include "sourcetypes.h"

#include <QList>
#include <QSize>
#include <QString>

#include <optional>
#include <utility>

namespace quorvix::engine {

// What one format entry (one FormatChoice of a listing) answers to a size and a rate.
struct FormatFit
{
    bool sizeAccepted = false;
    bool rateAccepted = false;
    QSize size;          // the size asked when accepted, else the nearest the entry takes
    double frameRate = 0; // likewise the rate; 0 when none was asked
    QString reason;      // why not, naming the range; empty when both are accepted

    bool accepted() const { return sizeAccepted && rateAccepted; }
};

// Does `entry` take `size` and `rate` (0: any rate, not checked)? A size is taken when it is the
// entry's own or inside its size range on the step; a rate when the entry lists it, or it lies in
// the rate range (on a V4L2 interval step where there is one), or the entry knows no rates at all.
FormatFit fitFormat(const FormatChoice &entry, QSize size, double rate);

// The entry of `offered` in the pixel format of `wanted` (its fourcc, else its name) that stands
// for `wanted.size`: the listed size itself, else a range that takes it. Null when none does.
const FormatChoice *entryFor(const QList<FormatChoice> &offered, const FormatChoice &wanted);

// `wanted` as the camera offers it: its size, the rates and ranges of the entry that stands for
// it, and its rate (0: the highest offered). Nullopt with `why` naming the size or rate and the
// range that refuses it.
std::optional<FormatChoice> acceptFormat(const QList<FormatChoice> &offered, const FormatChoice &wanted, QString *why);

// The frame interval to ask a V4L2 driver for at `rate`, as numerator and denominator seconds:
// on the range's interval step where it has one, else the fraction drivers write such a rate as
// (1/30, 1001/30000 for 29.97, 2/25 for 12.5).
std::pair<quint32, quint32> frameInterval(double rate, const RateRange &range = {});

// "16x16 to 1920x1080, step 4x4"; "1 to 60 fps"; "1 to 60 fps in interval steps of 1/60 s".
QString describeSizeRange(const SizeRange &range);
QString describeRateRange(const RateRange &range);

} // namespace quorvix::engine
