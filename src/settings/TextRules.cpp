// SPDX-License-Identifier: LGPL-2.1-or-later
#include "TextRules.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace testgui {

namespace {
bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n');
}

// The limits are compared as doubles before the cast, because converting an out-of-range double to
// an integer is undefined. For qint16, 40000 gives 32767 and 2.5 gives 2.
template<typename Int> Int roundToWidth(double value)
{
    const double rounded = std::nearbyint(value); // default rounding mode: halves to even
    if (std::isnan(rounded))
        return 0;
    if (rounded <= double(std::numeric_limits<Int>::min()))
        return std::numeric_limits<Int>::min();
    if (rounded >= double(std::numeric_limits<Int>::max()))
        return std::numeric_limits<Int>::max();
    return Int(rounded);
}
} // namespace

double leadingNumber(QStringView text)
{
    std::string number;
    bool signSeen = false, pointSeen = false, digitSeen = false;
    for (QChar c : text) {
        if (isBlank(c))
            continue;
        const char ch = c.toLatin1();
        // A sign counts only ahead of every digit and point, so "5-3" stops at the minus and reads
        // 5.
        if ((ch == '+' || ch == '-') && !signSeen && !pointSeen && !digitSeen) {
            signSeen = true;
            number += ch;
        } else if (ch == '.' && !pointSeen) {
            // A second point falls through to the break: "1.5.2" reads 1.5.
            pointSeen = true;
            number += ch;
        } else if (c.unicode() < 128 && ch >= '0' && ch <= '9') {
            digitSeen = true;
            number += ch;
        } else {
            break;
        }
    }
    // A lone sign or point has put characters in the buffer but is no number.
    if (!digitSeen)
        return 0.0;
    return std::strtod(number.c_str(), nullptr);
}

qint16 leadingNumber16(QStringView text) { return roundToWidth<qint16>(leadingNumber(text)); }
qint32 leadingNumber32(QStringView text) { return roundToWidth<qint32>(leadingNumber(text)); }

QString trimSpaces(const QString &text)
{
    // The two ends move towards each other and never cross, so a text of spaces alone ends with
    // begin equal to end and yields an empty string.
    qsizetype begin = 0, end = text.size();
    while (begin < end && text.at(begin) == QLatin1Char(' '))
        ++begin;
    while (end > begin && text.at(end - 1) == QLatin1Char(' '))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace testgui
