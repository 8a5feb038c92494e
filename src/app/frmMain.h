// SPDX-License-Identifier: LGPL-2.1-or-later
// The main window: hosts the capture control QuorvixX1 and every widget that drives it.
#pragma once

#include "control/IQuorvixX.h"
#include "forms/MainWindow.h"
#include "forms/WidgetEvents.h"

#include <QWidget>

#include <array>

class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace testgui {

class ImageBox;

class frmMain : public QWidget, public MainWindow
{
    Q_OBJECT
public:
    // quorvixX1 must implement quorvix::IQuorvixX; the window takes it as its child QuorvixX1.
    // The Load handler runs before the constructor returns, so the window is ready to show.
    explicit frmMain(QWidget *quorvixX1, QWidget *parent = nullptr);
    ~frmMain() override;

    // What the handlers and dialogs use.
    QWidget &widget() override { return *this; }
    quorvix::IQuorvixX &control() override { return *QuorvixX1; }
    WidgetEvents &events() override { return *m_events; }
    void ControlsEnabled() override;
    void UpdatePropertiesDisplay() override;

    // The colour table behind cmbBackColor, filled once by the Load handler.
    std::array<quorvix::PackedColor, 8> BackColors{};

    // --- widgets, named as the window's widget tree ---------------------------------------
    quorvix::IQuorvixX *QuorvixX1 = nullptr;
    QWidget *QuorvixX1Widget = nullptr;

    QLabel *Label9, *Label10;
    QLineEdit *txtBMPFile, *txtAVIFile;
    QPushButton *cmdCaptureBMP, *cmdCaptureAVI, *cmdCaptureFrameByFrame;
    QFrame *Picture1;
    QRadioButton *optBMP, *optJPEG;
    QComboBox *cmbQuality;
    QFrame *Line1, *Line2;
    QFrame *picGrabContainer;
    ImageBox *imgGrab;
    QPushButton *cmdGrabFrame, *cmdClipboardCopy, *cmdAbout;

    QPushButton *cmdConnect, *cmdDisconnect;
    QGroupBox *frmDisplayMode;
    QLabel *lblVideoConnected;
    QRadioButton *optDsplNone, *optDsplOverlay, *optDsplPreview;
    QPushButton *cmdSourceDialog, *cmdFormatDialog, *cmdSavePreset;
    QPushButton *cmdDisplayDialog, *cmdCompressionDialog, *cmdLoadPreset;

    QGroupBox *frmInterfaceProperties;
    QCheckBox *chkControlBorder;
    QLabel *Label2;
    QComboBox *cmbBackColor;
    QCheckBox *chkToolbarVisible, *chkToolbarBorder;
    QLabel *Label1;
    QComboBox *cmbToolbarVertical, *cmbToolbarHorizontal;
    QCheckBox *chkShowOverlay, *chkShowPreview, *chkShowSource, *chkShowFormat, *chkShowDisplay, *chkShowCompression;
    QCheckBox *chkDriverHasOverlay, *chkDriverHasDlgVideoSource, *chkDriverHasDlgVideoDisplay, *chkDriverHasDlgVideoFormat;
    QLabel *Label6, *Label5, *Label3, *Label4;

    QGroupBox *frmCapture;
    QCheckBox *chkHitOKToCapture, *chkLimitEnabled, *chkCaptureAudio;
    QLabel *Label8, *Label7;
    QComboBox *cmbTimeLimit, *cmbMicroSecPerFrame;
    QCheckBox *chkAbortLeftMouse, *chkAbortRightMouse;

private:
    void createWidgets();
    void createCaptureWidgets();
    void createConnectionWidgets();
    void createInterfacePropertyWidgets();
    void createCaptureParameterWidgets();
    void setStartingStates();
    void bindHandlers();
    void Form_Load();
    void ControlsDisabled();
    void cmdDisconnect_Click();

    WidgetEvents *m_events;
};

} // namespace testgui
