// SPDX-License-Identifier: LGPL-2.1-or-later
// What the handlers and dialogs may use of the main window. The widgets a handler works on are
// handed to its bind function, so a handler sees those widgets and this, nothing else of the
// window.
#pragma once

class QWidget;

namespace quorvix {
class IQuorvixX;
}

namespace testgui {

class WidgetEvents;

class MainWindow
{
public:
    // The window as the owner of the dialogs and message boxes that handlers open.
    virtual QWidget &widget() = 0;
    // The capture control the window hosts.
    virtual quorvix::IQuorvixX &control() = 0;
    // Where the window's widgets get their handlers.
    virtual WidgetEvents &events() = 0;
    // The connected state: what the connected driver supports becomes available.
    virtual void ControlsEnabled() = 0;
    // Shows the control's properties in the window's widgets.
    virtual void UpdatePropertiesDisplay() = 0;

protected:
    ~MainWindow() = default;
};

} // namespace testgui
