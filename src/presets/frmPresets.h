// The preset formats dialog: the user picks one of the control's ten preset slots and the
// control saves its current format there or loads the format stored there. The opener says which
// through Mode and sets the caption line to match.
#pragma once

#include "app/WidgetEvents.h"

#include <QDialog>

class QComboBox;
class QLabel;
class QPushButton;

namespace testgui {

class frmMain;

class frmPresets : public QDialog
{
    Q_OBJECT
public:
    explicit frmPresets(frmMain &main);

    QLabel *lblFormat;
    QComboBox *cmbPresets;
    QPushButton *cmdOK;
    QPushButton *cmdCancel;

    bool Mode = false; // true: save into the slot; false: load from it

public slots:
    void reject() override;

private:
    void Form_Load();
    void cmdOK_Click();
    void cmdCancel_Click();

    frmMain &m_main;
    WidgetEvents m_events;
    bool m_unloading = false;
};

} // namespace testgui
