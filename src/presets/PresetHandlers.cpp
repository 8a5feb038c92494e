#include "PresetHandlers.h"

#include "app/frmMain.h"
#include "presets/frmPresets.h"

#include <QLabel>
#include <QPushButton>

namespace testgui {

namespace {
void openPresets(frmMain &f, bool save)
{
    frmPresets dialog(f);
    dialog.lblFormat->setText(save ? QStringLiteral("Select Preset format to save:")
                                   : QStringLiteral("Select Preset format to load:"));
    dialog.Mode = save;
    // A loaded preset changes the control's capture format only; nothing in this window shows it.
    dialog.exec();
}
} // namespace

void bindPresets(frmMain &f)
{
    f.events().onClick(f.cmdSavePreset, [&f] { openPresets(f, true); });
    f.events().onClick(f.cmdLoadPreset, [&f] { openPresets(f, false); });
}

} // namespace testgui
