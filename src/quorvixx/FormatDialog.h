// SPDX-License-Identifier: LGPL-2.1-or-later
// The Format dialog: pixel format, frame size and frame rate, from what the device lists.
#pragma once

#include "engine/source/sourcetypes.h"

#include <QDialog>

class QComboBox;

namespace quorvix {

class FormatDialog : public QDialog
{
    Q_OBJECT

public:
    FormatDialog(const QString &deviceName, const QList<engine::FormatChoice> &formats,
                 const engine::FormatChoice &current, QWidget *parent = nullptr);

    // The choice shown now, with frameRate the chosen rate (0 when the device lists none).
    // Invalid when the device listed no formats.
    engine::FormatChoice selectedFormat() const;

    QComboBox *pixelFormatBox() const { return m_pixelFormat; }
    QComboBox *frameSizeBox() const { return m_frameSize; }
    QComboBox *frameRateBox() const { return m_frameRate; }

private:
    void fillSizes();
    void fillRates();
    // Index into m_formats of the chosen pixel format and size, -1 when none.
    int chosenFormat() const;

    QList<engine::FormatChoice> m_formats;
    QComboBox *m_pixelFormat;
    QComboBox *m_frameSize;
    QComboBox *m_frameRate;
};

// How a rate reads in the dialog: "30 fps", "29.97 fps".
QString frameRateText(double rate);

} // namespace quorvix
