// SPDX-License-Identifier: LGPL-2.1-or-later
// The Format dialog: pixel format, frame size and frame rate, from what the device lists. Where
// the pixel format offers sizes or rates as a range, the size or rate box also takes a typed
// value; one the range does not take keeps OK disabled and the dialog says why.
#pragma once

#include "engine/source/sourcetypes.h"

#include <QDialog>

class QComboBox;
class QFormLayout;
class QLabel;
class QPushButton;

namespace quorvix {

class FormatDialog : public QDialog
{
    Q_OBJECT

public:
    FormatDialog(const QString &deviceName, const QList<engine::FormatChoice> &formats,
                 const engine::FormatChoice &current, QWidget *parent = nullptr);

    // The choice shown now, with frameRate the chosen rate (0 when the device lists none), a
    // typed size or rate as typed. Invalid when the device listed no formats, or the typed size
    // or rate is not one the camera takes (problem() says why).
    engine::FormatChoice selectedFormat() const;

    QComboBox *pixelFormatBox() const { return m_pixelFormat; }
    QComboBox *frameSizeBox() const { return m_frameSize; }
    QComboBox *frameRateBox() const { return m_frameRate; }
    // Why the typed size or rate cannot be chosen; empty when it can.
    QString problem() const;

private:
    void showCurrent(const engine::FormatChoice &current);
    void fillSizes();
    void fillRates();
    void check();
    // The size shown or typed; invalid when the text is not one.
    QSize chosenSize() const;
    // The rate shown or typed, 0 for the device's default; -1 when the text is not a rate.
    double chosenRate() const;
    // The listed entry that stands for the pixel format and size shown (the entry of a range
    // for a typed size), null when none.
    const engine::FormatChoice *chosenEntry() const;

    QList<engine::FormatChoice> m_formats;
    QComboBox *m_pixelFormat;
    QComboBox *m_frameSize;
    QComboBox *m_frameRate;
    QFormLayout *m_form = nullptr;
    QLabel *m_sizeRange;
    QLabel *m_rateRange;
    QLabel *m_problem;
    QPushButton *m_ok = nullptr;
    const engine::FormatChoice *m_ratesOf = nullptr; // the entry whose rates the rate box lists
};

// How a rate reads in the dialog: "30 fps", "29.97 fps".
QString frameRateText(double rate);

} // namespace quorvix
