// SPDX-License-Identifier: LGPL-2.1-or-later
#include "SourceDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace quorvix {

using engine::ControlInfo;
using engine::ControlType;

namespace {

// Qt's spin boxes and sliders are int-based; 64-bit ranges are clamped to what they can show.
int toInt(qint64 value)
{
    // The clamp runs in 64 bits before the narrowing, so 4294967295 becomes 2147483647 instead of
    // wrapping to -1.
    return int(std::clamp<qint64>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// One setting's editor as the form shows it: `field` goes in the form under `label`, `editor`
// is what the tests and the read-out address.
struct Editor
{
    QWidget *editor = nullptr;
    QWidget *field = nullptr;
    QString label;
    // Gives the value now shown; an invalid QVariant means there is nothing to apply.
    std::function<QVariant()> read;
    // Left empty where there is no default to go back to, so callers test it first.
    std::function<void()> setDefault;
};

// Pairs a slider with a spin box that follow each other. The spin box is the addressed editor and
// holds the value that is read; the box around both is what the form shows.
Editor integerEditor(const ControlInfo &info, const QString &name)
{
    auto *box = new QWidget;
    auto *line = new QHBoxLayout(box);
    line->setContentsMargins(0, 0, 0, 0);
    auto *slider = new QSlider(Qt::Horizontal);
    slider->setObjectName(name + QStringLiteral("_slider"));
    auto *spin = new QSpinBox;
    spin->setObjectName(name);
    const int lo = toInt(info.minimum);
    // A maximum below the minimum collapses the range to the minimum, which also keeps the
    // std::clamp below valid.
    const int hi = std::max(lo, toInt(info.maximum));
    // A step of zero or less becomes 1, so the arrows still move the value.
    const int step = std::max(1, toInt(info.step));
    slider->setRange(lo, hi);
    slider->setSingleStep(step);
    // In 64 bits: a full-range int control's span does not fit an int.
    slider->setPageStep(toInt(std::max<qint64>(step, (qint64(hi) - lo) / 10)));
    spin->setRange(lo, hi);
    spin->setSingleStep(step);
    spin->setMinimumWidth(spin->fontMetrics().horizontalAdvance(QString::number(hi)) + 40);
    // A value outside the range shows as the nearest limit: 300 in a range of 0 to 255 shows as
    // 255.
    const int value = std::clamp(toInt(info.value.toLongLong()), lo, hi);
    slider->setValue(value);
    spin->setValue(value);
    // The two connections don't loop, because setValue emits nothing when the value is already the
    // one asked for.
    QObject::connect(slider, &QSlider::valueChanged, spin, &QSpinBox::setValue);
    QObject::connect(spin, &QSpinBox::valueChanged, slider, &QSlider::setValue);
    line->addWidget(slider, 1);
    line->addWidget(spin);
    // Disabling the box greys out the slider as well; the constructor disables only the spin box,
    // being the row's editor.
    box->setEnabled(!info.readOnly && !info.inactive);
    return {spin, box, info.name, [spin] { return QVariant(qint64(spin->value())); },
            [spin, def = toInt(info.defaultValue)] { spin->setValue(def); }};
}

Editor booleanEditor(const ControlInfo &info, const QString &name)
{
    auto *check = new QCheckBox;
    check->setObjectName(name);
    // Anything but zero counts as on, while reading back gives just 1 or 0. A value of 5 therefore
    // starts as 1 and isn't taken for a change.
    check->setChecked(info.value.toLongLong() != 0);
    return {check, check, info.name, [check] { return QVariant(qint64(check->isChecked() ? 1 : 0)); },
            [check, def = info.defaultValue != 0] { check->setChecked(def); }};
}

Editor menuEditor(const ControlInfo &info, const QString &name)
{
    auto *combo = new QComboBox;
    combo->setObjectName(name);
    for (const engine::ControlMenuEntry &entry : info.menu)
        combo->addItem(entry.name, QVariant(entry.value));
    // A value the menu doesn't list shows as no selection rather than as a wrong one.
    combo->setCurrentIndex(combo->findData(QVariant(info.value.toLongLong())));
    // With no selection currentData() is invalid, so an unlisted value stays out of the changes
    // until the user picks an entry.
    return {combo, combo, info.name, [combo] { return combo->currentData(); },
            [combo, def = info.defaultValue] {
                const int index = combo->findData(QVariant(def));
                // A default the menu doesn't list leaves the selection alone.
                if (index >= 0)
                    combo->setCurrentIndex(index);
            }};
}

Editor buttonEditor(const ControlInfo &info, const QString &name)
{
    // An action: pressing it queues it, and it runs when the dialog is accepted.
    auto *button = new QPushButton(info.name);
    button->setObjectName(name);
    button->setCheckable(true);
    button->setToolTip(SourceDialog::tr("Runs when you press OK"));
    // Reads 1 while pressed and invalid otherwise, so a button released again queues nothing. The
    // label is empty because the button carries its own name, and an action has no default.
    return {button, button, QString(), [button] { return button->isChecked() ? QVariant(qint64(1)) : QVariant(); }, {}};
}

Editor stringEditor(const ControlInfo &info, const QString &name)
{
    auto *edit = new QLineEdit(info.value.toString());
    edit->setObjectName(name);
    // For text the maximum is a length limit; zero or less keeps the line edit's own.
    if (info.maximum > 0)
        edit->setMaxLength(toInt(info.maximum));
    return {edit, edit, info.name, [edit] { return QVariant(edit->text()); }, {}};
}

// Names the editor after the control's id, so id 7 gives "control_7", and builds the one its type
// calls for. Text is the fallback after the switch.
Editor editorFor(const ControlInfo &info)
{
    const QString name = QStringLiteral("control_%1").arg(info.id);
    switch (info.type) {
    case ControlType::Integer:
        return integerEditor(info, name);
    case ControlType::Boolean:
        return booleanEditor(info, name);
    case ControlType::Menu:
        return menuEditor(info, name);
    case ControlType::Button:
        return buttonEditor(info, name);
    case ControlType::String:
        break;
    }
    return stringEditor(info, name);
}

} // namespace

// Builds one editor and one row per control, in the order given, then hands the form to
// placeControls().
SourceDialog::SourceDialog(const QString &deviceName, const QList<ControlInfo> &controls, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("sourceDialog"));
    setWindowTitle(tr("Video Source - %1").arg(deviceName));

    auto *form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    for (const ControlInfo &info : controls) {
        Editor shown = editorFor(info);
        form->addRow(shown.label, shown.field);
        Row row{info, shown.editor, std::move(shown.read), std::move(shown.setDefault), {}};
        // What the editor shows at first, clamped to its range: only departures from it are changes.
        row.initial = row.read();
        // Says why the row is greyed out; when both flags are set, read only wins.
        if (info.readOnly || info.inactive) {
            row.editor->setEnabled(false);
            row.editor->setToolTip(info.readOnly ? tr("Read only") : tr("Has no effect with the current settings"));
        }
        m_rows.append(std::move(row));
    }
    // Comes after the loop because the layout and the Restore Defaults button depend on whether
    // there are rows.
    placeControls(form, deviceName);
}

void SourceDialog::placeControls(QFormLayout *form, const QString &deviceName)
{
    auto *layout = new QVBoxLayout(this);
    if (m_rows.isEmpty()) {
        auto *none = new QLabel(tr("%1 has no adjustable settings.").arg(deviceName));
        none->setObjectName(QStringLiteral("noControlsLabel"));
        layout->addWidget(none);
        // The form has neither a parent nor rows at this point, so nothing else would free it.
        delete form;
    } else {
        // Cameras can list dozens of controls; scroll rather than outgrow the screen.
        auto *page = new QWidget;
        // Gives the page ownership of the form and its fields, and has to precede the size hints
        // read below.
        page->setLayout(form);
        auto *scroll = new QScrollArea;
        scroll->setObjectName(QStringLiteral("controlsArea"));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidget(page);
        scroll->setMinimumWidth(page->sizeHint().width() + 24);
        // A page 200 high gets a minimum of 204, while one of 900 gets 480 and scrolls.
        scroll->setMinimumHeight(std::min(page->sizeHint().height() + 4, 480));
        layout->addWidget(scroll);
    }

    // Off and unavailable until the control says what it knows of this camera (setRemember).
    m_remember = new QCheckBox(tr("Remember this camera's settings"));
    m_remember->setObjectName(QStringLiteral("rememberSettings"));
    m_remember->setEnabled(false);
    m_remember->setToolTip(tr("Put this camera's format and settings back whenever it is connected or plugged in again"));
    layout->addWidget(m_remember);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::RestoreDefaults);
    buttons->setObjectName(QStringLiteral("buttonBox"));
    buttons->button(QDialogButtonBox::RestoreDefaults)->setEnabled(!m_rows.isEmpty());
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Restore Defaults neither accepts nor rejects the dialog, so it needs its own connection, and
    // the dialog stays open.
    connect(buttons->button(QDialogButtonBox::RestoreDefaults), &QPushButton::clicked, this, &SourceDialog::restoreDefaults);
    layout->addWidget(buttons);
}

void SourceDialog::setRemember(bool available, bool remembered)
{
    m_remember->setEnabled(available);
    // Without availability the box is cleared too, whatever was remembered.
    m_remember->setChecked(available && remembered);
    if (!available)
        m_remember->setToolTip(tr("Nothing tells this camera from others (no udev link, no bus position)"));
}

bool SourceDialog::rememberSettings() const
{
    return m_remember->isEnabled() && m_remember->isChecked();
}

// Changes only what the editors show; the result reaches the caller through changes(), like an
// edit by hand. Disabled rows and those without a default are passed over.
void SourceDialog::restoreDefaults()
{
    for (const Row &row : std::as_const(m_rows)) {
        if (row.setDefault && row.editor->isEnabled())
            row.setDefault();
    }
}

// Compares the editors with what they showed at first, so a value moved from 50 to 60 and back to
// 50 isn't listed. The list keeps the order of the rows.
QList<SourceDialog::Change> SourceDialog::changes() const
{
    QList<Change> list;
    for (const Row &row : m_rows) {
        if (row.info.readOnly || row.info.inactive)
            continue;
        const QVariant now = row.read();
        // Invalid stands for an unpressed button or a menu without a selection.
        if (now.isValid() && now != row.initial)
            list.append({row.info.id, row.info.name, now});
    }
    return list;
}

// Gives the spin box for an integer control, not the box around it, and null for an id that isn't
// in the dialog.
QWidget *SourceDialog::editor(quint32 id) const
{
    for (const Row &row : m_rows) {
        if (row.info.id == id)
            return row.editor;
    }
    return nullptr;
}

} // namespace quorvix
