// SPDX-License-Identifier: LGPL-2.1-or-later
// The Compression dialog: the codec movies are written with and, for MJPEG, its quality.
#pragma once

#include "QuorvixX.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QSlider;
class QSpinBox;

namespace quorvix {

class CompressionDialog : public QDialog
{
    Q_OBJECT

public:
    explicit CompressionDialog(const QuorvixX::CompressionChoice &choice, QWidget *parent = nullptr);

    QuorvixX::CompressionChoice choice() const;

    QComboBox *codecBox() const { return m_codec; }
    QSpinBox *qualitySpin() const { return m_quality; }
    QSlider *qualitySlider() const { return m_qualitySlider; }
    QCheckBox *keepCameraJpegBox() const { return m_keepCameraJpeg; }

private:
    QComboBox *m_codec;
    QSpinBox *m_quality;
    QSlider *m_qualitySlider;
    QCheckBox *m_keepCameraJpeg;
};

} // namespace quorvix
