// SPDX-License-Identifier: LGPL-2.1-or-later
#include "PresetHandlers.h"

#include "forms/MainWindow.h"
#include "forms/WidgetEvents.h"
#include "presets/frmPresets.h"

#include <QLabel>
#include <QPushButton>

namespace testgui {

namespace {
void openPresets(MainWindow &main, bool save)
{
    frmPresets dialog(main);
    dialog.lblFormat->setText(save ? QStringLiteral("Select Preset format to save:")
                                   : QStringLiteral("Select Preset format to load:"));
    dialog.Mode = save;
    // A loaded preset changes the control's capture format only; nothing in this window shows it.
    dialog.exec();
}
} // namespace

void bindPresets(MainWindow &main, QPushButton *cmdSavePreset, QPushButton *cmdLoadPreset)
{
    main.events().onClick(cmdSavePreset, [&main] { openPresets(main, true); });
    main.events().onClick(cmdLoadPreset, [&main] { openPresets(main, false); });
}

} // namespace testgui
