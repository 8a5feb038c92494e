// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QFont>

namespace testgui {

// The windows' default dialog font, regular or bold.
QFont dialogFont(bool bold = false);

} // namespace testgui
