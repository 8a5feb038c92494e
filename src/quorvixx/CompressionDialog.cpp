// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CompressionDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvix {

// Shows a compression choice in widgets and reads them back into a new one through choice(). The
// widgets are the only state: the caller's choice is not modified, so the caller reads choice()
// once the dialog is accepted. Slider and spin box mirror one quality value, and the selected
// codec decides whether the quality row and the JPEG box can be used.
CompressionDialog::CompressionDialog(const QuorvixX::CompressionChoice &choice, QWidget *parent)
    : QDialog(parent)
    , m_codec(new QComboBox)
    , m_quality(new QSpinBox)
    , m_qualitySlider(new QSlider(Qt::Horizontal))
    , m_keepCameraJpeg(new QCheckBox(tr("Keep a camera's own &JPEG frames (not encoded again)")))
{
    setObjectName(QStringLiteral("compressionDialog"));
    setWindowTitle(tr("Video Compression"));
    m_codec->setObjectName(QStringLiteral("codecBox"));
    m_quality->setObjectName(QStringLiteral("qualitySpin"));
    m_qualitySlider->setObjectName(QStringLiteral("qualitySlider"));
    m_keepCameraJpeg->setObjectName(QStringLiteral("keepCameraJpeg"));
    m_keepCameraJpeg->setChecked(choice.keepCameraJpeg);
    m_keepCameraJpeg->setToolTip(tr("When the camera sends MJPEG at the movie's size, its frames go into the movie "
                                    "byte for byte and the quality above does not apply to them."));

    // Each item carries its codec's enum value as data, which followCodec and choice() read, so
    // labels can be translated or reordered freely. A codec without an item here would make
    // findData return -1 and leave nothing selected.
    m_codec->addItem(tr("MJPEG (Motion JPEG)"), int(QuorvixX::Codec::Mjpeg));
    m_codec->addItem(tr("Uncompressed 24-bit RGB"), int(QuorvixX::Codec::Uncompressed));
    m_codec->setCurrentIndex(m_codec->findData(int(choice.codec)));
    m_quality->setRange(0, 100);
    m_quality->setSuffix(QStringLiteral(" %"));
    m_qualitySlider->setRange(0, 100);
    m_qualitySlider->setPageStep(10);
    // An out-of-range quality is pulled in, so 130 shows as 100.
    const int quality = std::clamp(choice.quality, 0, 100);
    m_quality->setValue(quality);
    m_qualitySlider->setValue(quality);
    // The two connections do not loop, because setValue signals only on a change: dragging to 40
    // sets the spin box to 40, which sets the slider to the 40 it already has.
    connect(m_qualitySlider, &QSlider::valueChanged, m_quality, &QSpinBox::setValue);
    connect(m_quality, &QSpinBox::valueChanged, m_qualitySlider, &QSlider::setValue);

    auto *qualityRow = new QWidget;
    auto *row = new QHBoxLayout(qualityRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_qualitySlider, 1);
    row->addWidget(m_quality);
    // Quality means something only to a lossy codec.
    const auto followCodec = [this, qualityRow] {
        const bool mjpeg = QuorvixX::Codec(m_codec->currentData().toInt()) == QuorvixX::Codec::Mjpeg;
        qualityRow->setEnabled(mjpeg);
        m_keepCameraJpeg->setEnabled(mjpeg);
    };
    connect(m_codec, &QComboBox::currentIndexChanged, this, followCodec);
    // The codec was selected before the connection existed, so the starting state is applied by
    // hand.
    followCodec();

    auto *form = new QFormLayout;
    form->addRow(tr("&Codec:"), m_codec);
    form->addRow(tr("&Quality:"), qualityRow);
    form->addRow(QString(), m_keepCameraJpeg);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->setObjectName(QStringLiteral("buttonBox"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

QuorvixX::CompressionChoice CompressionDialog::choice() const
{
    // Disabled widgets are read as well, so quality and the JPEG setting survive a switch to
    // uncompressed.
    QuorvixX::CompressionChoice choice;
    choice.codec = QuorvixX::Codec(m_codec->currentData().toInt());
    choice.quality = m_quality->value();
    choice.keepCameraJpeg = m_keepCameraJpeg->isChecked();
    return choice;
}

} // namespace quorvix
