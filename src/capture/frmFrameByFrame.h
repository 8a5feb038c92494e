// SPDX-License-Identifier: LGPL-2.1-or-later
// The frame-by-frame dialog: while it is open the control holds an AVI file open, and each
// "Capture Frame" appends one frame to it. Every way out (Close, Esc, a window manager's close)
// goes through Close, so the file is always closed.
#pragma once

#include "forms/FormDialog.h"

class QLabel;
class QPushButton;

namespace testgui {

class frmFrameByFrame : public FormDialog
{
    Q_OBJECT
public:
    explicit frmFrameByFrame(MainWindow &main);

    QPushButton *cmdCapture;
    QPushButton *cmdClose;
    QLabel *lblFrames;

    // Frames appended since the dialog was loaded. It stops at the largest 32-bit value rather
    // than wrapping round to a negative count.
    qint32 FramesCaptured = 0;

private:
    void Form_Load();
    void cmdCapture_Click();
    void cmdClose_Click();
};

} // namespace testgui
