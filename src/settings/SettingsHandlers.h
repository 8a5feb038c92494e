// Handlers of the widgets that write the control's display mode, appearance and capture
// parameters, and of the buttons that open the driver's dialogs and the About box.
#pragma once

namespace testgui {
class frmMain;
void bindSettings(frmMain &form);
} // namespace testgui
