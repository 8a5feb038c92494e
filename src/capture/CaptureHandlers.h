// SPDX-License-Identifier: LGPL-2.1-or-later
// Handlers of the still, movie and clipboard captures, the frame grab into the window and the
// frame-by-frame dialog's button.
#pragma once

class QComboBox;
class QFrame;
class QPushButton;
class QRadioButton;

namespace testgui {

class ImageBox;
class MainWindow;

// The main window's widgets these handlers work on.
struct CaptureWidgets
{
    QPushButton *cmdCaptureBMP;
    QRadioButton *optBMP, *optJPEG;
    QComboBox *cmbQuality;
    QPushButton *cmdCaptureAVI, *cmdCaptureFrameByFrame;
    QFrame *picGrabContainer;
    ImageBox *imgGrab;
    QPushButton *cmdGrabFrame, *cmdClipboardCopy;
};

void bindCapture(MainWindow &main, const CaptureWidgets &widgets);

} // namespace testgui
