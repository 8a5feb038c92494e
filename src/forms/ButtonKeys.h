// SPDX-License-Identifier: LGPL-2.1-or-later
// How the keyboard presses the program's push buttons. Enter on the button that has the focus
// presses it, as Space does, also on a window without a default button. A button's access key
// (Alt+D on "&Disconnect Source") presses it when the key goes down: Qt's own access-key click
// comes about 100 ms later, time enough for a mouse click to run another handler first, so that
// the late click would then land inside a dialog that handler opened.
#pragma once

class QPushButton;

namespace testgui {

// Enter and the access key press the button through click(), so its handler runs exactly as on a
// mouse click.
void pressOnKeys(QPushButton *button);

} // namespace testgui
