// SPDX-License-Identifier: LGPL-2.1-or-later
#include "frmPresets.h"

#include "control/IQuorvixX.h"
#include "forms/Layout.h"
#include "forms/Messages.h"

#include <QComboBox>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>

Q_LOGGING_CATEGORY(lcPresets, "quorvix.gui.presets")

namespace testgui {

namespace {
// The key under which the control files this program's presets.
const QString kApplicationKey = QStringLiteral("DoduZAV");
constexpr int kPresetSlots = 10;
} // namespace

frmPresets::frmPresets(MainWindow &main)
    : FormDialog(main, "frmPresets", QStringLiteral("Preset Formats"), Qt::Dialog, layout::frmPresets)
{
    lblFormat = named(new QLabel(QStringLiteral("Select Preset format to load:"), this), "lblFormat");
    cmbPresets = named(new QComboBox(this), "cmbPresets");
    cmbPresets->setEditable(false);
    cmdOK = commandButton("cmdOK", QStringLiteral("&Select"), true);
    cmdCancel = commandButton("cmdCancel", QStringLiteral("&Cancel"));
    placeWidgets();
    setCancelButton(cmdCancel);

    m_events.onClick(cmdOK, [this] { cmdOK_Click(); });
    m_events.onClick(cmdCancel, [this] { cmdCancel_Click(); });

    Form_Load();
    cmdOK->setFocus();
}

void frmPresets::Form_Load()
{
    for (int slot = 0; slot < kPresetSlots; ++slot)
        cmbPresets->addItem(QStringLiteral("Preset Format %1").arg(slot));
    cmbPresets->setCurrentIndex(0);
}

void frmPresets::cmdOK_Click()
{
    quorvix::IQuorvixX &c = m_main.control();
    const qint16 slot = qint16(cmbPresets->currentIndex());
    // An error raised by the control is a failed save or load like any other: the user is told
    // and can pick again or cancel.
    bool done = false;
    try {
        done = Mode ? c.SavePreset(slot, kApplicationKey) : c.LoadPreset(slot, kApplicationKey);
    } catch (const quorvix::QuorvixXError &error) {
        qCWarning(lcPresets) << (Mode ? "saving" : "loading") << "preset" << slot << "failed:" << error.message();
    }
    if (done) {
        unload(QDialog::Accepted);
        return;
    }
    Messages::showError(this,
                        Mode ? QStringLiteral("An error occured trying to save the preset format!")
                             : QStringLiteral("An error occured trying to load the selected preset format!"),
                        Messages::Icon::Error);
}

void frmPresets::cmdCancel_Click()
{
    unload();
}

} // namespace testgui
