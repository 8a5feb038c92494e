// SPDX-License-Identifier: LGPL-2.1-or-later
// How the capture-parameter widgets turn their text into the value they write.
#pragma once

#include <QString>
#include <QStringView>

namespace testgui {

// The number a list entry begins with ("66667 µsec (15 fps)" -> 66667). Blanks (space, tab, line
// feed) are skipped wherever they stand; an optional sign, digits and at most one decimal point
// form the number; reading stops at the first character that cannot continue it. A text that does
// not begin with a number reads 0.
double leadingNumber(QStringView text);

// The leading number rounded to the nearest integer, halves to the even neighbour, saturated to
// the property's width so that an out-of-range text cannot wrap into a different value.
qint16 leadingNumber16(QStringView text);
qint32 leadingNumber32(QStringView text);

// A file name as the control gets it: the text without leading and trailing space characters.
// Only spaces go; tabs and spaces inside the name stay.
QString trimSpaces(const QString &text);

} // namespace testgui
