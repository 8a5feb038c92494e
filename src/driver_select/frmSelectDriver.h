// The dialog in which the user picks one of the capture drivers the control reports and connects
// the control to it. It builds its list afresh every time it is shown and closes after exactly
// one connect attempt, or on Cancel.
#pragma once

#include "app/WidgetEvents.h"

#include <QDialog>

class QLabel;
class QListWidget;
class QPushButton;

namespace testgui {

class frmMain;

class frmSelectDriver : public QDialog
{
    Q_OBJECT
public:
    explicit frmSelectDriver(frmMain &main);

    QLabel *Label1;
    QListWidget *lstDrivers;
    QPushButton *cmdSelect;
    QPushButton *cmdCancel;

    // The entry that stands for a driver whose name or version could not be read, so that list
    // positions and driver indices stay in step.
    static QString unreadableEntry(qint16 index);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void Form_Load();
    void cmdSelect_Click();
    void cmdCancel_Click();

    frmMain &m_main;
    WidgetEvents m_events;
    bool m_unloading = false;
};

} // namespace testgui
