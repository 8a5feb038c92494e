// SPDX-License-Identifier: LGPL-2.1-or-later
#include "DialogFont.h"

#include <QStringList>

namespace testgui {

QFont dialogFont(bool bold)
{
    // "MS Sans Serif" is not on Linux desktops; a Helvetica-like sans is nearest in metrics.
    static const bool substituted = [] {
        QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"), {QStringLiteral("Liberation Sans"),
                                                                     QStringLiteral("Arial"), QStringLiteral("DejaVu Sans")});
        return true;
    }();
    Q_UNUSED(substituted);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPointSizeF(8.25);
    font.setBold(bold);
    return font;
}

} // namespace testgui
