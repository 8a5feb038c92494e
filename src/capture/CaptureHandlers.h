#pragma once

namespace testgui {
class frmMain;
void bindCapture(frmMain &form);
} // namespace testgui
