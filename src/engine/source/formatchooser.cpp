// SPDX-License-Identifier: LGPL-2.1-or-later
#include "formatchooser.h"

#include "formatrange.h"

#include <algorithm>
#include <cmath>

namespace quorvix::engine {

namespace {

bool samePixels(const FormatChoice &a, const FormatChoice &b)
{
    return a.size == b.size && a.fourcc == b.fourcc && a.pixelFormat == b.pixelFormat;
}

} // namespace

std::optional<FormatChoice> chooseCaptureFormat(const QList<FormatChoice> &offered, const FormatChoice &current,
                                                QSize wantedSize, double wantedRate)
{
    if (!wantedSize.isValid())
        wantedSize = current.size;
    if (offered.isEmpty())
        return wantedSize == current.size ? std::optional<FormatChoice>(current) : std::nullopt;
    const FormatChoice *match = nullptr;
    for (const FormatChoice &format : offered) {
        if (format.size != wantedSize)
            continue;
        if (!match || (format.pixelFormat == current.pixelFormat && match->pixelFormat != current.pixelFormat))
            match = &format;
    }
    if (!match) {
        // A size off the list that a range takes: the current pixel format's range first.
        FormatChoice asked = current;
        asked.size = wantedSize;
        match = entryFor(offered, asked);
        for (qsizetype i = 0; !match && i < offered.size(); ++i) {
            asked.fourcc = offered.at(i).fourcc;
            asked.pixelFormat = offered.at(i).pixelFormat;
            match = entryFor(offered, asked);
        }
    }
    if (!match)
        return std::nullopt;
    FormatChoice choice = *match;
    choice.size = wantedSize;
    choice.frameRate = 0; // the driver's highest
    if (wantedRate > 0 && match->rateRange.isValid()) {
        // A rate the range takes is asked for as it is: the lowest rate that gives every frame a
        // new picture. A rate from a period (1e6 / 83333 us) is taken as the thousandth it means.
        const double rounded = std::round(wantedRate * 1000) / 1000;
        const double rate = sameFrameRate(rounded, wantedRate) ? rounded : wantedRate;
        if (fitFormat(*match, match->size, rate).rateAccepted) {
            choice.frameRate = rate;
            return choice;
        }
    }
    if (match->frameRates.isEmpty()) {
        if (samePixels(choice, current))
            choice.frameRate = current.frameRate;
        return choice;
    }
    QList<double> rates = match->frameRates;
    std::sort(rates.begin(), rates.end());
    if (wantedRate > 0) {
        for (double rate : std::as_const(rates)) {
            if (rate >= wantedRate || sameFrameRate(rate, wantedRate)) {
                choice.frameRate = rate;
                break;
            }
        }
    } else if (samePixels(choice, current)
               && std::any_of(rates.cbegin(), rates.cend(), [&](double rate) { return sameFrameRate(rate, current.frameRate); })) {
        // Nothing asks for another rate: the stream goes on as it is.
        choice.frameRate = current.frameRate;
    }
    return choice;
}

bool changesStream(const FormatChoice &a, const FormatChoice &b)
{
    return !sameFormatAndRate(a, b);
}

} // namespace quorvix::engine
