#pragma once

namespace testgui {
class frmMain;
void bindPresets(frmMain &form);
} // namespace testgui
