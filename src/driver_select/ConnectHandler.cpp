// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ConnectHandler.h"

#include "driver_select/frmSelectDriver.h"
#include "forms/MainWindow.h"
#include "forms/Messages.h"
#include "forms/WidgetEvents.h"

#include <QPushButton>

#include <memory>

namespace testgui {

void bindConnect(MainWindow &main, QPushButton *cmdConnect)
{
    main.events().onClick(cmdConnect, [&main] {
        // Errors while loading or showing the dialog are ignored; the dialog itself does the
        // connect and puts the window into the connected state.
        std::unique_ptr<frmSelectDriver> dialog;
        ignoringErrors([&] { dialog = std::make_unique<frmSelectDriver>(main); });
        if (dialog)
            ignoringErrors([&] { dialog->exec(); });
    });
}

} // namespace testgui
