// SPDX-License-Identifier: LGPL-2.1-or-later
// The "&Connect Source" handler: it opens the driver selection dialog, which does the connect.
#pragma once

class QPushButton;

namespace testgui {

class MainWindow;

void bindConnect(MainWindow &main, QPushButton *cmdConnect);

} // namespace testgui
