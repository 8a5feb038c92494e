#include "ConnectHandler.h"

#include "app/frmMain.h"

namespace testgui {

void bindConnect(frmMain &form)
{
    Q_UNUSED(form);
}

} // namespace testgui
