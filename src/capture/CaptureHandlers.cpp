#include "CaptureHandlers.h"

#include "app/frmMain.h"

namespace testgui {

void bindCapture(frmMain &form)
{
    Q_UNUSED(form);
}

} // namespace testgui
