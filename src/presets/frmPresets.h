// SPDX-License-Identifier: LGPL-2.1-or-later
// The preset formats dialog: the user picks one of the control's ten preset slots and the
// control saves its current format there or loads the format stored there. The opener says which
// through Mode and sets the caption line to match.
#pragma once

#include "forms/FormDialog.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace testgui {

class frmPresets : public FormDialog
{
    Q_OBJECT
public:
    explicit frmPresets(MainWindow &main);

    QLabel *lblFormat;
    QComboBox *cmbPresets;
    QPushButton *cmdOK;
    QPushButton *cmdCancel;

    bool Mode = false; // true: save into the slot; false: load from it

private:
    void Form_Load();
    void cmdOK_Click();
    void cmdCancel_Click();
};

} // namespace testgui
