// SPDX-License-Identifier: LGPL-2.1-or-later
#include "FormatDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <cmath>

namespace quorvix {

using engine::FormatChoice;

namespace {

// One pixel format: the same name may come with different codes (e.g. two YUV layouts), so both count.
QString formatKey(const FormatChoice &format)
{
    return format.pixelFormat + QLatin1Char('/') + QString::number(format.fourcc);
}

QString sizeKey(QSize size)
{
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

} // namespace

QString frameRateText(double rate)
{
    return QStringLiteral("%1 fps").arg(QString::number(rate, 'f', std::abs(rate - std::round(rate)) < 1e-3 ? 0 : 2));
}

FormatDialog::FormatDialog(const QString &deviceName, const QList<FormatChoice> &formats, const FormatChoice &current,
                           QWidget *parent)
    : QDialog(parent)
    , m_formats(formats)
    , m_pixelFormat(new QComboBox)
    , m_frameSize(new QComboBox)
    , m_frameRate(new QComboBox)
{
    setObjectName(QStringLiteral("formatDialog"));
    setWindowTitle(tr("Video Format - %1").arg(deviceName));
    m_pixelFormat->setObjectName(QStringLiteral("pixelFormatBox"));
    m_frameSize->setObjectName(QStringLiteral("frameSizeBox"));
    m_frameRate->setObjectName(QStringLiteral("frameRateBox"));

    for (const FormatChoice &format : std::as_const(m_formats)) {
        const QString key = formatKey(format);
        if (m_pixelFormat->findData(key) < 0)
            m_pixelFormat->addItem(format.pixelFormat, key);
    }

    auto *form = new QFormLayout;
    form->addRow(tr("&Pixel format:"), m_pixelFormat);
    form->addRow(tr("Frame &size:"), m_frameSize);
    form->addRow(tr("Frame &rate:"), m_frameRate);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    if (m_formats.isEmpty()) {
        auto *none = new QLabel(tr("The device lists no formats."));
        none->setObjectName(QStringLiteral("noFormatsLabel"));
        layout->addWidget(none);
    }
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->setObjectName(QStringLiteral("buttonBox"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // Start from what the device delivers now.
    const int pixelIndex = m_pixelFormat->findData(formatKey(current));
    m_pixelFormat->setCurrentIndex(pixelIndex >= 0 ? pixelIndex : 0);
    fillSizes();
    const int sizeIndex = m_frameSize->findData(sizeKey(current.size));
    if (sizeIndex >= 0)
        m_frameSize->setCurrentIndex(sizeIndex);
    fillRates();
    if (current.frameRate > 0 && m_frameRate->count() > 0) {
        int nearest = 0;
        for (int i = 1; i < m_frameRate->count(); ++i) {
            if (std::abs(m_frameRate->itemData(i).toDouble() - current.frameRate)
                < std::abs(m_frameRate->itemData(nearest).toDouble() - current.frameRate))
                nearest = i;
        }
        m_frameRate->setCurrentIndex(nearest);
    }

    // Sizes depend on the pixel format, rates on both.
    connect(m_pixelFormat, &QComboBox::currentIndexChanged, this, [this] {
        fillSizes();
        fillRates();
    });
    connect(m_frameSize, &QComboBox::currentIndexChanged, this, &FormatDialog::fillRates);
}

void FormatDialog::fillSizes()
{
    // Keep the size when the new pixel format offers it too.
    const QString previous = m_frameSize->currentData().toString();
    const QSignalBlocker blocker(m_frameSize);
    m_frameSize->clear();
    const QString key = m_pixelFormat->currentData().toString();
    for (const FormatChoice &format : std::as_const(m_formats)) {
        if (formatKey(format) == key && m_frameSize->findData(sizeKey(format.size)) < 0)
            m_frameSize->addItem(QStringLiteral("%1 x %2").arg(format.size.width()).arg(format.size.height()),
                                 sizeKey(format.size));
    }
    const int index = m_frameSize->findData(previous);
    m_frameSize->setCurrentIndex(index >= 0 ? index : 0);
}

void FormatDialog::fillRates()
{
    const double previous = m_frameRate->currentData().toDouble();
    const QSignalBlocker blocker(m_frameRate);
    m_frameRate->clear();
    const int chosen = chosenFormat();
    if (chosen >= 0) {
        for (double rate : m_formats.at(chosen).frameRates)
            m_frameRate->addItem(frameRateText(rate), rate);
    }
    if (m_frameRate->count() == 0) {
        m_frameRate->addItem(tr("Device default"), 0.0);
        m_frameRate->setEnabled(false);
        return;
    }
    m_frameRate->setEnabled(true);
    // The previous rate if offered, else the highest.
    int index = -1;
    for (int i = 0; i < m_frameRate->count() && previous > 0; ++i) {
        if (engine::sameFrameRate(m_frameRate->itemData(i).toDouble(), previous))
            index = i;
    }
    if (index < 0) {
        index = 0;
        for (int i = 1; i < m_frameRate->count(); ++i) {
            if (m_frameRate->itemData(i).toDouble() > m_frameRate->itemData(index).toDouble())
                index = i;
        }
    }
    m_frameRate->setCurrentIndex(index);
}

int FormatDialog::chosenFormat() const
{
    const QString key = m_pixelFormat->currentData().toString();
    const QString size = m_frameSize->currentData().toString();
    for (qsizetype i = 0; i < m_formats.size(); ++i) {
        if (formatKey(m_formats.at(i)) == key && sizeKey(m_formats.at(i).size) == size)
            return int(i);
    }
    return -1;
}

FormatChoice FormatDialog::selectedFormat() const
{
    const int chosen = chosenFormat();
    if (chosen < 0)
        return {};
    FormatChoice format = m_formats.at(chosen);
    format.frameRate = m_frameRate->currentData().toDouble();
    return format;
}

} // namespace quorvix
