// SPDX-License-Identifier: LGPL-2.1-or-later
// The dialog in which the user picks one of the capture drivers the control reports and connects
// the control to it. It builds its list afresh every time it is shown and closes after exactly
// one connect attempt, or on Cancel.
#pragma once

#include "forms/FormDialog.h"

class QLabel;
class QListWidget;
class QPushButton;

namespace testgui {

class frmSelectDriver : public FormDialog
{
    Q_OBJECT
public:
    explicit frmSelectDriver(MainWindow &main);

    QLabel *Label1;
    QListWidget *lstDrivers;
    QPushButton *cmdSelect;
    QPushButton *cmdCancel;

    // The entry that stands for a driver whose name or version could not be read, so that list
    // positions and driver indices stay in step.
    static QString unreadableEntry(qint16 index);

private:
    void Form_Load();
    void keepSelection();
    void cmdSelect_Click();
    void cmdCancel_Click();
};

} // namespace testgui
