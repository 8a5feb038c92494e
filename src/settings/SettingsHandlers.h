// SPDX-License-Identifier: LGPL-2.1-or-later
// Handlers of the widgets that write the control's display mode, appearance and capture
// parameters, and of the buttons that open the driver's dialogs and the About box.
#pragma once

#include "control/IQuorvixX.h"

#include <span>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace testgui {

class MainWindow;

// The main window's widgets these handlers work on.
struct SettingsWidgets
{
    QRadioButton *optDsplNone, *optDsplOverlay, *optDsplPreview;
    QPushButton *cmdSourceDialog, *cmdFormatDialog, *cmdDisplayDialog, *cmdCompressionDialog, *cmdAbout;
    QCheckBox *chkControlBorder, *chkToolbarBorder, *chkToolbarVisible;
    QCheckBox *chkShowOverlay, *chkShowPreview, *chkShowSource, *chkShowFormat, *chkShowDisplay, *chkShowCompression;
    QComboBox *cmbToolbarVertical, *cmbToolbarHorizontal, *cmbBackColor;
    QCheckBox *chkHitOKToCapture, *chkCaptureAudio, *chkLimitEnabled, *chkAbortLeftMouse, *chkAbortRightMouse;
    QComboBox *cmbTimeLimit, *cmbMicroSecPerFrame;
    QLineEdit *txtBMPFile, *txtAVIFile;
    // The colours behind cmbBackColor's entries, in entry order. The control is handed the
    // table's own element, so the table must outlive the handlers.
    std::span<quorvix::PackedColor> backColors;
};

void bindSettings(MainWindow &main, const SettingsWidgets &widgets);

} // namespace testgui
