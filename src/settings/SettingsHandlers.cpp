#include "SettingsHandlers.h"

#include "app/frmMain.h"
#include "settings/TextRules.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QRadioButton>

Q_LOGGING_CATEGORY(lcSettings, "quorvix.gui.settings")

namespace testgui {

namespace {
// The check-box rule: any state other than unchecked writes True.
bool checked(const QCheckBox *box) { return WidgetEvents::stateOf(box) != 0; }
} // namespace

void bindSettings(frmMain &f)
{
    WidgetEvents &events = f.events();
    quorvix::IQuorvixX *c = f.QuorvixX1;

    // Display mode: written on every choice, also of the mode already in force.
    events.onClick(f.optDsplNone, [c] { c->setDisplayMode(0); });
    events.onClick(f.optDsplOverlay, [c] { c->setDisplayMode(1); });
    events.onClick(f.optDsplPreview, [c] { c->setDisplayMode(2); });

    // The driver's dialogs and the About box; their results are not looked at.
    events.onClick(f.cmdSourceDialog, [c] { c->ShowSourceDialog(); });
    events.onClick(f.cmdFormatDialog, [c] { c->ShowFormatDialog(); });
    events.onClick(f.cmdDisplayDialog, [c] { c->ShowDisplayDialog(); });
    events.onClick(f.cmdCompressionDialog, [c] { c->ShowCompressionDialog(); });
    events.onClick(f.cmdAbout, [c] { c->AboutBox(); });

    // Appearance. The two border boxes pass their state number, the others a Boolean.
    events.onClick(f.chkControlBorder, [&f, c] { c->setBorderStyle(qint32(WidgetEvents::stateOf(f.chkControlBorder))); });
    events.onClick(f.chkToolbarBorder, [&f, c] { c->setToolbarBorder(qint32(WidgetEvents::stateOf(f.chkToolbarBorder))); });
    events.onClick(f.chkToolbarVisible, [&f, c] { c->setToolbarVisible(checked(f.chkToolbarVisible)); });
    events.onClick(f.chkShowOverlay, [&f, c] { c->setShowOverlayButton(checked(f.chkShowOverlay)); });
    events.onClick(f.chkShowPreview, [&f, c] { c->setShowPreviewButton(checked(f.chkShowPreview)); });
    events.onClick(f.chkShowSource, [&f, c] { c->setShowSourceButton(checked(f.chkShowSource)); });
    events.onClick(f.chkShowFormat, [&f, c] { c->setShowFormatButton(checked(f.chkShowFormat)); });
    events.onClick(f.chkShowDisplay, [&f, c] { c->setShowDisplayButton(checked(f.chkShowDisplay)); });
    events.onClick(f.chkShowCompression, [&f, c] { c->setShowCompressionButton(checked(f.chkShowCompression)); });
    events.onClick(f.cmbToolbarVertical, [&f, c] { c->setToolbarVertical(qint32(f.cmbToolbarVertical->currentIndex())); });
    events.onClick(f.cmbToolbarHorizontal, [&f, c] { c->setToolbarHorizontal(qint32(f.cmbToolbarHorizontal->currentIndex())); });
    events.onClick(f.cmbBackColor, [&f, c] {
        const int position = f.cmbBackColor->currentIndex();
        // Checked before the table is read: an unselected list reports -1.
        if (position < 0 || position >= int(f.BackColors.size())) {
            qCWarning(lcSettings) << "back colour position" << position << "refused; nothing written";
            return;
        }
        c->setBackColor(f.BackColors[std::size_t(position)]);
    });

    // Capture parameters.
    events.onClick(f.chkHitOKToCapture, [&f, c] { c->setHitOKToCapture(checked(f.chkHitOKToCapture)); });
    events.onClick(f.chkCaptureAudio, [&f, c] { c->setCaptureAudio(checked(f.chkCaptureAudio)); });
    events.onClick(f.chkLimitEnabled, [&f, c] { c->setLimitEnabled(checked(f.chkLimitEnabled)); });
    events.onClick(f.chkAbortLeftMouse, [&f, c] { c->setAbortLeftMouse(checked(f.chkAbortLeftMouse)); });
    events.onClick(f.chkAbortRightMouse, [&f, c] { c->setAbortRightMouse(checked(f.chkAbortRightMouse)); });
    events.onClick(f.cmbTimeLimit, [&f, c] { c->setTimeLimit(leadingNumber16(f.cmbTimeLimit->currentText())); });
    events.onClick(f.cmbMicroSecPerFrame,
                   [&f, c] { c->setMicroSecPerFrame(leadingNumber32(f.cmbMicroSecPerFrame->currentText())); });

    // File names, written at every change of the text while the box keeps what was typed.
    events.onChange(f.txtBMPFile, [&f, c] { c->setBMPFile(trimSpaces(f.txtBMPFile->text())); });
    events.onChange(f.txtAVIFile, [&f, c] { c->setAVIFile(trimSpaces(f.txtAVIFile->text())); });
}

} // namespace testgui
