#include "PresetHandlers.h"

#include "app/frmMain.h"

namespace testgui {

void bindPresets(frmMain &form)
{
    Q_UNUSED(form);
}

} // namespace testgui
