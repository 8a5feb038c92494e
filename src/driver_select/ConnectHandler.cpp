#include "ConnectHandler.h"

#include "app/Messages.h"
#include "app/frmMain.h"
#include "driver_select/frmSelectDriver.h"

#include <QPushButton>

#include <memory>

namespace testgui {

void bindConnect(frmMain &form)
{
    form.events().onClick(form.cmdConnect, [&form] {
        // Errors while loading or showing the dialog are ignored; the dialog itself does the
        // connect and puts the window into the connected state.
        std::unique_ptr<frmSelectDriver> dialog;
        ignoringErrors([&] { dialog = std::make_unique<frmSelectDriver>(form); });
        if (dialog)
            ignoringErrors([&] { dialog->exec(); });
    });
}

} // namespace testgui
