// SPDX-License-Identifier: LGPL-2.1-or-later
#include "SettingsHandlers.h"

#include "forms/MainWindow.h"
#include "forms/WidgetEvents.h"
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

void bindSettings(MainWindow &main, const SettingsWidgets &w)
{
    WidgetEvents &events = main.events();
    quorvix::IQuorvixX *c = &main.control();

    // Display mode: written on every choice, also of the mode already in force.
    events.onClick(w.optDsplNone, [c] { c->setDisplayMode(0); });
    events.onClick(w.optDsplOverlay, [c] { c->setDisplayMode(1); });
    events.onClick(w.optDsplPreview, [c] { c->setDisplayMode(2); });

    // The driver's dialogs and the About box; their results are not looked at.
    events.onClick(w.cmdSourceDialog, [c] { c->ShowSourceDialog(); });
    events.onClick(w.cmdFormatDialog, [c] { c->ShowFormatDialog(); });
    events.onClick(w.cmdDisplayDialog, [c] { c->ShowDisplayDialog(); });
    events.onClick(w.cmdCompressionDialog, [c] { c->ShowCompressionDialog(); });
    events.onClick(w.cmdAbout, [c] { c->AboutBox(); });

    // Appearance. The two border boxes pass their state number, the others a Boolean.
    events.onClick(w.chkControlBorder,
                   [c, box = w.chkControlBorder] { c->setBorderStyle(qint32(WidgetEvents::stateOf(box))); });
    events.onClick(w.chkToolbarBorder,
                   [c, box = w.chkToolbarBorder] { c->setToolbarBorder(qint32(WidgetEvents::stateOf(box))); });
    events.onClick(w.chkToolbarVisible, [c, box = w.chkToolbarVisible] { c->setToolbarVisible(checked(box)); });
    events.onClick(w.chkShowOverlay, [c, box = w.chkShowOverlay] { c->setShowOverlayButton(checked(box)); });
    events.onClick(w.chkShowPreview, [c, box = w.chkShowPreview] { c->setShowPreviewButton(checked(box)); });
    events.onClick(w.chkShowSource, [c, box = w.chkShowSource] { c->setShowSourceButton(checked(box)); });
    events.onClick(w.chkShowFormat, [c, box = w.chkShowFormat] { c->setShowFormatButton(checked(box)); });
    events.onClick(w.chkShowDisplay, [c, box = w.chkShowDisplay] { c->setShowDisplayButton(checked(box)); });
    events.onClick(w.chkShowCompression,
                   [c, box = w.chkShowCompression] { c->setShowCompressionButton(checked(box)); });
    events.onClick(w.cmbToolbarVertical,
                   [c, list = w.cmbToolbarVertical] { c->setToolbarVertical(qint32(list->currentIndex())); });
    events.onClick(w.cmbToolbarHorizontal,
                   [c, list = w.cmbToolbarHorizontal] { c->setToolbarHorizontal(qint32(list->currentIndex())); });
    events.onClick(w.cmbBackColor, [c, list = w.cmbBackColor, backColors = w.backColors] {
        const int position = list->currentIndex();
        // Checked before the table is read: an unselected list reports -1.
        if (position < 0 || position >= int(backColors.size())) {
            qCWarning(lcSettings) << "back colour position" << position << "refused; nothing written";
            return;
        }
        c->setBackColor(backColors[std::size_t(position)]);
    });

    // Capture parameters.
    events.onClick(w.chkHitOKToCapture, [c, box = w.chkHitOKToCapture] { c->setHitOKToCapture(checked(box)); });
    events.onClick(w.chkCaptureAudio, [c, box = w.chkCaptureAudio] { c->setCaptureAudio(checked(box)); });
    events.onClick(w.chkLimitEnabled, [c, box = w.chkLimitEnabled] { c->setLimitEnabled(checked(box)); });
    events.onClick(w.chkAbortLeftMouse, [c, box = w.chkAbortLeftMouse] { c->setAbortLeftMouse(checked(box)); });
    events.onClick(w.chkAbortRightMouse, [c, box = w.chkAbortRightMouse] { c->setAbortRightMouse(checked(box)); });
    events.onClick(w.cmbTimeLimit,
                   [c, list = w.cmbTimeLimit] { c->setTimeLimit(leadingNumber16(list->currentText())); });
    events.onClick(w.cmbMicroSecPerFrame,
                   [c, list = w.cmbMicroSecPerFrame] { c->setMicroSecPerFrame(leadingNumber32(list->currentText())); });

    // File names, written at every change of the text while the box keeps what was typed.
    events.onChange(w.txtBMPFile, [c, box = w.txtBMPFile] { c->setBMPFile(trimSpaces(box->text())); });
    events.onChange(w.txtAVIFile, [c, box = w.txtAVIFile] { c->setAVIFile(trimSpaces(box->text())); });
}

} // namespace testgui
