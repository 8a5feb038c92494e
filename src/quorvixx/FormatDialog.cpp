// SPDX-License-Identifier: LGPL-2.1-or-later
#include "FormatDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "engine/source/formatrange.h"

#include <algorithm>
#include <cmath>

namespace quorvix {

using engine::FormatChoice;

namespace {

// One pixel format: the same name may come with different codes (e.g. two YUV layouts), so both count.
QString formatKey(const FormatChoice &format)
{
    // The code follows as a decimal number, so a format "YUV" with code 5 gets the key "YUV/5".
    return format.pixelFormat + QLatin1Char('/') + QString::number(format.fourcc);
}

QString sizeKey(QSize size)
{
    // The item data of the size list. parseSize reads this form as well as the label, which lets
    // chosenSize use either.
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

QString sizeLabel(QSize size)
{
    return QStringLiteral("%1 x %2").arg(size.width()).arg(size.height());
}

// "400 x 304", "400x304", "400 X 304", "400×304"; invalid for anything else.
QSize parseSize(const QString &text)
{
    // Six digits at most keep both numbers within an int. "0 x 480" still matches and gives a
    // valid but empty size, which problem() turns down.
    static const QRegularExpression pattern(QStringLiteral("^\\s*(\\d{1,6})\\s*[xX\u00d7]\\s*(\\d{1,6})\\s*$"));
    const QRegularExpressionMatch match = pattern.match(text);
    return match.hasMatch() ? QSize(match.captured(1).toInt(), match.captured(2).toInt()) : QSize();
}

// "12", "12 fps", "29.97fps", "12,5"; -1 for anything else.
double parseRate(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^\\s*(\\d{1,4}(?:[.,]\\d{1,6})?)\\s*(?:fps)?\\s*$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(text);
    bool ok = false;
    const double rate = match.hasMatch() ? match.captured(1).replace(u',', u'.').toDouble(&ok) : 0;
    // Zero counts as unreadable too, since chosenRate uses 0 for the device's own rate and -1 for
    // text that is no rate.
    return ok && rate > 0 ? rate : -1;
}

QString sizeRangeText(const engine::SizeRange &range)
{
    QString text = QObject::tr("Any size from %1 to %2").arg(sizeLabel(range.minimum), sizeLabel(range.maximum));
    // A step of 1 x 1 restricts nothing, so it is not mentioned.
    if (range.step != QSize(1, 1))
        text += QObject::tr(", step %1").arg(sizeLabel(range.step));
    return text;
}

} // namespace

QString frameRateText(double rate)
{
    // Rates within 0.001 of a whole number lose their decimals: 30.0 reads "30 fps", while
    // 30000/1001 reads "29.97 fps".
    return QStringLiteral("%1 fps").arg(QString::number(rate, 'f', std::abs(rate - std::round(rate)) < 1e-3 ? 0 : 2));
}

// Fills the lists from the top down: pixel formats here, then sizes and rates through showCurrent,
// then check() for the message and the OK button. The change signals are connected only after
// that, so filling the boxes does not run the handlers early. From then on each change refills the
// lists that depend on it and ends in check().
FormatDialog::FormatDialog(const QString &deviceName, const QList<FormatChoice> &formats, const FormatChoice &current,
                           QWidget *parent)
    : QDialog(parent)
    , m_formats(formats)
    , m_pixelFormat(new QComboBox)
    , m_frameSize(new QComboBox)
    , m_frameRate(new QComboBox)
    , m_sizeRange(new QLabel)
    , m_rateRange(new QLabel)
    , m_problem(new QLabel)
{
    setObjectName(QStringLiteral("formatDialog"));
    setWindowTitle(tr("Video Format - %1").arg(deviceName));
    m_pixelFormat->setObjectName(QStringLiteral("pixelFormatBox"));
    m_frameSize->setObjectName(QStringLiteral("frameSizeBox"));
    m_frameRate->setObjectName(QStringLiteral("frameRateBox"));
    m_sizeRange->setObjectName(QStringLiteral("sizeRangeLabel"));
    m_rateRange->setObjectName(QStringLiteral("rateRangeLabel"));
    m_problem->setObjectName(QStringLiteral("formatProblemLabel"));
    m_problem->setWordWrap(true);

    for (const FormatChoice &format : std::as_const(m_formats)) {
        const QString key = formatKey(format);
        // Entries that differ only in size share a key, so the pixel format is listed once.
        if (m_pixelFormat->findData(key) < 0)
            m_pixelFormat->addItem(format.pixelFormat, key);
    }

    // The range rows show only where the pixel format has a range: a fixed-mode camera's dialog
    // is the three lists alone.
    auto *form = m_form = new QFormLayout;
    form->addRow(tr("&Pixel format:"), m_pixelFormat);
    form->addRow(tr("Frame &size:"), m_frameSize);
    form->addRow(QString(), m_sizeRange);
    form->addRow(tr("Frame &rate:"), m_frameRate);
    form->addRow(QString(), m_rateRange);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    if (m_formats.isEmpty()) {
        auto *none = new QLabel(tr("The device lists no formats."));
        none->setObjectName(QStringLiteral("noFormatsLabel"));
        layout->addWidget(none);
    }
    layout->addWidget(m_problem);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->setObjectName(QStringLiteral("buttonBox"));
    m_ok = buttons->button(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    showCurrent(current);
    check();

    // Sizes depend on the pixel format, rates on both.
    connect(m_pixelFormat, &QComboBox::currentIndexChanged, this, [this] {
        // Sizes go first, because fillRates looks up its entry by the chosen size. fillSizes
        // blocks the size box's signals, so the rates have to be refilled here explicitly.
        fillSizes();
        fillRates();
        check();
    });
    connect(m_frameSize, &QComboBox::currentIndexChanged, this, [this] {
        fillRates();
        check();
    });
    // A typed size may fall to another listed size's rates (V4L2 lists rates per size); one being
    // typed, not a size yet, leaves the rates as they are.
    connect(m_frameSize, &QComboBox::editTextChanged, this, [this] {
        // While the text still leads to the same entry, the rate list is not rebuilt on each
        // keystroke.
        if (const FormatChoice *entry = chosenEntry(); entry && entry != m_ratesOf)
            fillRates();
        check();
    });
    connect(m_frameRate, &QComboBox::currentIndexChanged, this, &FormatDialog::check);
    connect(m_frameRate, &QComboBox::editTextChanged, this, &FormatDialog::check);
}

// Start from what the device delivers now.
void FormatDialog::showCurrent(const FormatChoice &current)
{
    const int pixelIndex = m_pixelFormat->findData(formatKey(current));
    // A pixel format the device does not list falls back to the first one.
    m_pixelFormat->setCurrentIndex(pixelIndex >= 0 ? pixelIndex : 0);
    fillSizes();
    const int sizeIndex = m_frameSize->findData(sizeKey(current.size));
    if (sizeIndex >= 0)
        m_frameSize->setCurrentIndex(sizeIndex);
    else if (m_frameSize->isEditable() && current.isValid())
        m_frameSize->setEditText(sizeLabel(current.size)); // a size inside the range, off the list
    fillRates();
    // Picks the listed rate closest to the current one: with 15 and 30 listed, 28 selects 30. On a
    // tie the earlier item stays, as the comparison is strict.
    if (current.frameRate > 0 && m_frameRate->count() > 0) {
        int nearest = 0;
        for (int i = 1; i < m_frameRate->count(); ++i) {
            if (std::abs(m_frameRate->itemData(i).toDouble() - current.frameRate)
                < std::abs(m_frameRate->itemData(nearest).toDouble() - current.frameRate))
                nearest = i;
        }
        m_frameRate->setCurrentIndex(nearest);
        // A current rate off the list is shown as typed text. This follows setCurrentIndex, which
        // would overwrite the text.
        if (m_frameRate->isEditable() && !engine::sameFrameRate(m_frameRate->itemData(nearest).toDouble(), current.frameRate))
            m_frameRate->setEditText(frameRateText(current.frameRate));
    }
}

void FormatDialog::fillSizes()
{
    // Keep the size when the new pixel format offers it too.
    const QSize previous = chosenSize();
    // Clearing and adding items change the current index and text; unblocked, the handlers would
    // refill the rates from a half-built list.
    const QSignalBlocker blocker(m_frameSize);
    m_frameSize->clear();
    const QString key = m_pixelFormat->currentData().toString();
    const FormatChoice *ranged = nullptr;
    for (const FormatChoice &format : std::as_const(m_formats)) {
        if (formatKey(format) != key)
            continue;
        if (m_frameSize->findData(sizeKey(format.size)) < 0)
            m_frameSize->addItem(sizeLabel(format.size), sizeKey(format.size));
        // The first entry with a valid range speaks for the whole pixel format.
        if (!ranged && format.sizeRange.isValid())
            ranged = &format;
    }
    // Typing is offered only where the camera takes sizes off its list.
    m_frameSize->setEditable(ranged);
    // Without this, pressing Enter would add the typed text as an item that has no size key as
    // data.
    if (ranged)
        m_frameSize->setInsertPolicy(QComboBox::NoInsert);
    m_sizeRange->setText(ranged ? sizeRangeText(ranged->sizeRange) : QString());
    m_form->setRowVisible(m_sizeRange, ranged);
    m_frameSize->setToolTip(ranged ? tr("%1; type a size as width x height").arg(m_sizeRange->text()) : QString());
    const int index = m_frameSize->findData(sizeKey(previous));
    // With no previous size, or one the new format does not list, the first size is selected.
    m_frameSize->setCurrentIndex(index >= 0 ? index : 0);
    // Only the size part of the fit is used, so the rate is passed as 0. A typed size such as 400
    // x 304 survives the switch if the new format's range takes it.
    if (index < 0 && ranged && previous.isValid() && engine::fitFormat(*ranged, previous, 0).sizeAccepted)
        m_frameSize->setEditText(sizeLabel(previous));
}

void FormatDialog::fillRates()
{
    // Read before the list is cleared and m_ratesOf moves on. Without an entry it is 0, and
    // unreadable text gives -1; both mean there is no rate to keep.
    const double previous = m_ratesOf ? chosenRate() : 0;
    const QSignalBlocker blocker(m_frameRate);
    m_frameRate->clear();
    // Remembered so that the handler for typed sizes can tell when another entry's rates are
    // needed.
    m_ratesOf = chosenEntry();
    if (m_ratesOf) {
        for (double rate : m_ratesOf->frameRates)
            m_frameRate->addItem(frameRateText(rate), rate);
    }
    const bool ranged = m_ratesOf && m_ratesOf->rateRange.isValid();
    m_frameRate->setEditable(ranged);
    if (ranged)
        m_frameRate->setInsertPolicy(QComboBox::NoInsert);
    m_rateRange->setText(ranged ? tr("Any rate from %1").arg(engine::describeRateRange(m_ratesOf->rateRange)) : QString());
    m_form->setRowVisible(m_rateRange, ranged);
    m_frameRate->setToolTip(ranged ? tr("%1; type a rate in frames per second").arg(m_rateRange->text()) : QString());
    // Without listed rates the box holds one disabled item, even if it was made editable above.
    // chosenRate takes the disabled box as 0.
    if (m_frameRate->count() == 0) {
        m_frameRate->setEditable(false);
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
    // Rates may come in any order, so the highest is searched for: 15, 30, 25 selects the second
    // item.
    if (index < 0) {
        index = 0;
        for (int i = 1; i < m_frameRate->count(); ++i) {
            if (m_frameRate->itemData(i).toDouble() > m_frameRate->itemData(index).toDouble())
                index = i;
        }
    }
    // The index is set before any typed text is put back, because selecting an item replaces the
    // text of an editable box.
    m_frameRate->setCurrentIndex(index);
    // A typed rate the new size takes too stays as typed.
    if (ranged && previous > 0 && !engine::sameFrameRate(m_frameRate->itemData(index).toDouble(), previous)
        && engine::fitFormat(*m_ratesOf, m_ratesOf->size, previous).rateAccepted)
        m_frameRate->setEditText(frameRateText(previous));
}

QSize FormatDialog::chosenSize() const
{
    // While a size is being typed, the current item can still be the last one picked, so an
    // editable box is read by its text.
    return parseSize(m_frameSize->isEditable() ? m_frameSize->currentText() : m_frameSize->currentData().toString());
}

double FormatDialog::chosenRate() const
{
    if (!m_frameRate->isEnabled())
        return 0; // the device's own
    if (!m_frameRate->isEditable())
        return m_frameRate->currentData().toDouble();
    // Unreadable text gives -1, which skips the search below and is returned for problem() to
    // report.
    const double typed = parseRate(m_frameRate->currentText());
    // A listed rate typed as it reads (29.97) is the listed one (30000/1001).
    for (int i = 0; typed > 0 && i < m_frameRate->count(); ++i) {
        if (engine::sameFrameRate(m_frameRate->itemData(i).toDouble(), typed))
            return m_frameRate->itemData(i).toDouble();
    }
    return typed;
}

const FormatChoice *FormatDialog::chosenEntry() const
{
    const QString key = m_pixelFormat->currentData().toString();
    // Any entry of the pixel format will do as a template: only its size is replaced before
    // entryFor looks for the match.
    const auto pixels = std::find_if(m_formats.cbegin(), m_formats.cend(), [&](const FormatChoice &f) {
        return formatKey(f) == key;
    });
    const QSize size = chosenSize();
    // Half-typed text such as "640 x" has no valid size and so no entry.
    if (pixels == m_formats.cend() || !size.isValid())
        return nullptr;
    FormatChoice wanted = *pixels;
    wanted.size = size;
    return engine::entryFor(m_formats, wanted);
}

QString FormatDialog::problem() const
{
    // Only typed values are checked: what a fixed-mode camera lists is for the driver to refuse.
    if (m_formats.isEmpty() || (!m_frameSize->isEditable() && !m_frameRate->isEditable()))
        return {};
    const QSize size = chosenSize();
    if (!size.isValid() || size.isEmpty())
        return tr("Type the size as width x height, e.g. 640 x 480.");
    const double rate = chosenRate();
    // Only -1 is turned down here; 0 is the device's own rate and goes on to the fit.
    if (rate < 0)
        return tr("Type the rate in frames per second, e.g. 30.");
    const FormatChoice *entry = chosenEntry();
    if (!entry) {
        // A size no range takes: the pixel format's range says why, and which size is nearest.
        const QString key = m_pixelFormat->currentData().toString();
        // The first entry of the pixel format is taken, then replaced by any later one that has a
        // range, so an entry without a range is used only when there is no other.
        for (const FormatChoice &f : m_formats)
            if (formatKey(f) == key && (!entry || f.sizeRange.isValid()))
                entry = &f;
        if (!entry)
            return tr("The camera lists no such pixel format.");
    }
    // The fit carries both the verdict and the nearest size and rate, which the message offers as
    // an alternative.
    const engine::FormatFit fit = engine::fitFormat(*entry, size, rate);
    if (fit.accepted())
        return {};
    return tr("The camera does not take this: %1. Nearest: %2 at %3.")
        .arg(fit.reason, sizeLabel(fit.size), frameRateText(fit.frameRate));
}

void FormatDialog::check()
{
    // OK is enabled exactly when problem() returns no text, so the message and the button cannot
    // disagree.
    const QString why = problem();
    m_problem->setText(why);
    m_problem->setVisible(!why.isEmpty());
    if (m_ok)
        m_ok->setEnabled(why.isEmpty());
}

FormatChoice FormatDialog::selectedFormat() const
{
    const FormatChoice *entry = chosenEntry();
    // A default FormatChoice tells the caller that nothing usable is chosen, for instance when the
    // device lists no formats.
    if (!entry || !problem().isEmpty())
        return {};
    FormatChoice format = *entry;
    // The entry may be listed under another size, with the chosen one only inside its range, so
    // the chosen size and rate replace the entry's own.
    format.size = chosenSize();
    format.frameRate = std::max(0.0, chosenRate());
    return format;
}

} // namespace quorvix
