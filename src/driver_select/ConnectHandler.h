#pragma once

namespace testgui {
class frmMain;
void bindConnect(frmMain &form);
} // namespace testgui
