#include "frmPresets.h"

#include "app/Layout.h"
#include "app/Messages.h"
#include "app/frmMain.h"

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

frmPresets::frmPresets(frmMain &main)
    // Fixed dialog frame with a title only; owned by the main window, so no task-bar entry.
    : QDialog(&main, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
    , m_main(main)
{
    setObjectName(QStringLiteral("frmPresets"));
    setWindowTitle(QStringLiteral("Preset Formats"));
    setFont(dialogFont());
    setModal(true);

    lblFormat = new QLabel(QStringLiteral("Select Preset format to load:"), this);
    lblFormat->setObjectName(QStringLiteral("lblFormat"));
    cmbPresets = new QComboBox(this);
    cmbPresets->setObjectName(QStringLiteral("cmbPresets"));
    cmbPresets->setEditable(false);
    cmdOK = new QPushButton(QStringLiteral("&Select"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setDefault(true);
    cmdCancel = new QPushButton(QStringLiteral("&Cancel"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));

    layout::apply(this, layout::frmPresets);
    setGeometry(layout::clientRect(layout::frmPresets));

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
        m_unloading = true;
        accept();
        return;
    }
    Messages::showError(this,
                        Mode ? QStringLiteral("An error occured trying to save the preset format!")
                             : QStringLiteral("An error occured trying to load the selected preset format!"),
                        Messages::Icon::Error);
}

void frmPresets::cmdCancel_Click()
{
    m_unloading = true;
    QDialog::reject();
}

void frmPresets::reject()
{
    // Esc (and any other way of dismissing the dialog) presses Cancel.
    if (m_unloading)
        QDialog::reject();
    else
        cmdCancel->click();
}

} // namespace testgui
