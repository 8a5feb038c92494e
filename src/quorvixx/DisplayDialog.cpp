// SPDX-License-Identifier: LGPL-2.1-or-later
#include "DisplayDialog.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QRadioButton>
#include <QVBoxLayout>

namespace quorvix {

// Offers the preview scaling modes as radio buttons and maps the checked one back to its enum
// value. The constructor stores each button in m_choices at the number of its mode, and scaling()
// and choice() index the same array. The modes must therefore number 0 to 2, with a button for
// each.
DisplayDialog::DisplayDialog(QuorvixX::Scaling scaling, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("displayDialog"));
    setWindowTitle(tr("Video Display"));

    auto *group = new QGroupBox(tr("Preview scaling"));
    auto *column = new QVBoxLayout(group);
    // The group keeps one button checked at a time; the dialog owns it.
    auto *exclusive = new QButtonGroup(this);
    const struct
    {
        QuorvixX::Scaling scaling;
        const char *name;
        QString text;
    } choices[] = {
        {QuorvixX::Scaling::Fit, "scalingFit", tr("&Fit: as large as fits, keeping the picture's shape")},
        {QuorvixX::Scaling::Stretch, "scalingStretch", tr("&Stretch: fill the video area")},
        {QuorvixX::Scaling::ActualSize, "scalingActualSize", tr("&Actual size: one pixel per pixel, centred")},
    };
    for (const auto &c : choices) {
        auto *radio = new QRadioButton(c.text);
        radio->setObjectName(QLatin1String(c.name));
        radio->setChecked(c.scaling == scaling);
        exclusive->addButton(radio);
        column->addWidget(radio);
        // Indexed by mode, not by row, so rows can be reordered without changing what scaling()
        // returns.
        m_choices[int(c.scaling)] = radio;
    }

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->setObjectName(QStringLiteral("buttonBox"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addWidget(buttons);
}

QuorvixX::Scaling DisplayDialog::scaling() const
{
    for (int i = 0; i < 3; ++i) {
        if (m_choices[i]->isChecked())
            return QuorvixX::Scaling(i);
    }
    // Reached only when no button is checked, as when the constructor was given a mode that has no
    // row.
    return QuorvixX::Scaling::Fit;
}

QRadioButton *DisplayDialog::choice(QuorvixX::Scaling scaling) const
{
    return m_choices[int(scaling)];
}

} // namespace quorvix
