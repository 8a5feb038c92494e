// SPDX-License-Identifier: LGPL-2.1-or-later
// The Display dialog: how preview scales the picture into the video area.
#pragma once

#include "QuorvixX.h"

#include <QDialog>

class QRadioButton;

namespace quorvix {

class DisplayDialog : public QDialog
{
    Q_OBJECT

public:
    explicit DisplayDialog(QuorvixX::Scaling scaling, QWidget *parent = nullptr);

    QuorvixX::Scaling scaling() const;
    // "scalingFit", "scalingStretch", "scalingActualSize".
    QRadioButton *choice(QuorvixX::Scaling scaling) const;

private:
    QRadioButton *m_choices[3];
};

} // namespace quorvix
