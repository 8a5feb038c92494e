// SPDX-License-Identifier: LGPL-2.1-or-later
// "Save Preset" and "Load Preset" open the preset formats dialog in the matching mode.
#pragma once

class QPushButton;

namespace testgui {

class MainWindow;

void bindPresets(MainWindow &main, QPushButton *cmdSavePreset, QPushButton *cmdLoadPreset);

} // namespace testgui
