// SPDX-License-Identifier: LGPL-2.1-or-later
#include "QuorvixXVideoArea.h"

#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>

namespace quorvix {

QuorvixXVideoArea::QuorvixXVideoArea(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("videoArea"));
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void QuorvixXVideoArea::setFeed(engine::FrameFeedPtr feed, bool hasOverlay)
{
    updatePreviewSize(QSize());
    m_feed = std::move(feed);
    m_hasOverlay = hasOverlay;
    update();
}

void QuorvixXVideoArea::setDisplayMode(int mode)
{
    m_mode = mode;
    if (mode == 0)
        updatePreviewSize(QSize()); // nothing shown, nothing to scale
    update();
}

void QuorvixXVideoArea::setScaling(engine::PreviewScaling scaling)
{
    m_scaling = scaling;
    update();
}

void QuorvixXVideoArea::setBackColor(const QColor &colour)
{
    m_back = colour;
    update();
}

void QuorvixXVideoArea::setStatus(const QString &status)
{
    m_status = status;
    update();
}

void QuorvixXVideoArea::setFailure(const QString &failure)
{
    m_failure = failure;
    // The band has room for two lines; the whole reason is a hover away.
    setToolTip(failure);
    if (failure.isEmpty())
        m_failureBand = QRect();
    update();
}

void QuorvixXVideoArea::mousePressEvent(QMouseEvent *event)
{
    // A click on the band dismisses it; the reason stays readable as LastError().
    if (!m_failure.isEmpty() && m_failureBand.contains(event->position().toPoint())) {
        setFailure({});
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void QuorvixXVideoArea::contextMenuEvent(QContextMenuEvent *event)
{
    if (!m_menuHandler) {
        QWidget::contextMenuEvent(event);
        return;
    }
    m_menuHandler(event->globalPos());
    event->accept();
}

QRect QuorvixXVideoArea::targetRect(QSize frameSize, engine::PreviewScaling scaling) const
{
    QRect target;
    switch (scaling) {
    case engine::PreviewScaling::Stretch:
        return rect();
    case engine::PreviewScaling::ActualSize:
        target = QRect(QPoint(), frameSize);
        break;
    case engine::PreviewScaling::Fit:
        target = QRect(QPoint(), frameSize.scaled(size(), Qt::KeepAspectRatio));
        break;
    }
    target.moveCenter(rect().center());
    return target;
}

void QuorvixXVideoArea::updatePreviewSize(QSize wanted)
{
    if (m_feed && m_feed->previewSize() != wanted)
        m_feed->setPreviewSize(wanted);
}

void QuorvixXVideoArea::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), m_back);
    if (m_feed && m_mode == 1 && !m_hasOverlay) {
        drawBanner(p, QStringLiteral("This driver has no overlay"), Qt::AlignCenter, QColor(0, 0, 0, 170));
    } else if (m_feed && (m_mode == 1 || m_mode == 2)) {
        // Only ever the newest frame: frames that arrived while painting was slow are skipped.
        // Never decoded here: the capture thread makes the picture at the size shown (a camera's
        // JPEG frame at full size only when it is shown at full size).
        const engine::VideoFrame frame = m_feed->latestUndecoded();
        if (!frame.isNull()) {
            // Overlay is the driver drawing at its own size; preview follows the scaling choice.
            const auto scaling = m_mode == 1 ? engine::PreviewScaling::ActualSize : m_scaling;
            const QRect target = targetRect(frame.size, scaling);
            const bool scaled = target.size() != frame.size;
            updatePreviewSize(target.size());
            const QImage preview = scaled || frame.image.isNull() ? m_feed->latestPreview() : QImage();
            if (!scaled && !frame.image.isNull())
                p.drawImage(target.topLeft(), frame.image);
            else if (preview.size() == target.size())
                p.drawImage(target.topLeft(), preview);
            else if (!frame.image.isNull())
                p.drawImage(target, frame.image); // until the first frame at the new size arrives
            else if (!preview.isNull())
                p.drawImage(target, preview);
            if (frame.sequence != m_lastPaintedSequence) {
                m_lastPaintedSequence = frame.sequence;
                ++m_framesPainted;
            }
            drawRate(p, target);
        }
    }
    if (!m_status.isEmpty())
        drawBanner(p, m_status, Qt::AlignCenter, QColor(0, 0, 0, 170));
    if (!m_failure.isEmpty())
        drawFailure(p);
}

QString QuorvixXVideoArea::rateCaption() const
{
    // The rate the frames' own time stamps give, beside the one the camera was set to deliver (not
    // the movie's capture rate, which may be lower: frames are then left out of the movie, not
    // the preview). A camera that cannot keep up (exposure, USB bandwidth) shows here first.
    if (!m_feed)
        return {};
    const engine::FrameFeed::Counters counters = m_feed->counters();
    if (counters.measuredRate <= 0)
        return {};
    QString text = QStringLiteral("%1 fps").arg(counters.measuredRate, 0, 'f', 1);
    if (counters.nominalRate > 0)
        text += QStringLiteral(" (camera %1)").arg(counters.nominalRate, 0, 'g', 4);
    if (counters.lostByCamera > 0)
        text += QStringLiteral(", %1 lost").arg(counters.lostByCamera);
    if (counters.missed > 0)
        text += QStringLiteral(", %1 missed").arg(counters.missed);
    return text;
}

void QuorvixXVideoArea::drawRate(QPainter &p, const QRect &picture)
{
    // Inside the picture, in its lower right corner, so the area around the picture stays the
    // back colour.
    const QString text = rateCaption();
    if (text.isEmpty() || picture.width() < 160 || picture.height() < 48)
        return;
    QFont font = this->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    p.setFont(font);
    QRect box = p.boundingRect(picture, Qt::AlignBottom | Qt::AlignRight, text).adjusted(-4, -2, 4, 2);
    box.moveBottomRight(picture.bottomRight() + QPoint(-2, -2));
    p.fillRect(box, QColor(0, 0, 0, 140));
    p.setPen(Qt::white);
    p.drawText(box, Qt::AlignCenter, text);
}

void QuorvixXVideoArea::drawBanner(QPainter &p, const QString &text, Qt::Alignment where, const QColor &background)
{
    QFont font = this->font();
    font.setBold(true);
    p.setFont(font);
    const QRect room = rect().adjusted(6, 6, -6, -6);
    QRect box = p.boundingRect(room, Qt::AlignHCenter | Qt::TextWordWrap, text).adjusted(-4, -3, 4, 3);
    if (where & Qt::AlignBottom)
        box.moveBottom(room.bottom());
    else
        box.moveCenter(QPoint(box.center().x(), room.center().y()));
    p.fillRect(box, background);
    p.setPen(Qt::white);
    p.drawText(box, Qt::AlignCenter | Qt::TextWordWrap, text);
}

namespace {
// The failure as at most two lines of `width`: newlines become spaces, and what the second line
// cannot hold is cut off with an ellipsis.
QStringList twoLines(const QString &text, const QFont &font, int width)
{
    const QString flat = text.simplified();
    QTextLayout layout(flat, font);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    first.setLineWidth(width);
    layout.endLayout();
    QStringList lines{flat.mid(first.textStart(), first.textLength()).trimmed()};
    const QString rest = flat.mid(first.textStart() + first.textLength()).trimmed();
    if (!rest.isEmpty())
        lines << QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
    return lines;
}
} // namespace

void QuorvixXVideoArea::drawFailure(QPainter &p)
{
    // Along the top: clear of the status in the middle and of the frame rate at the bottom.
    constexpr int kMargin = 4, kPad = 3;
    QFont font = this->font();
    font.setBold(true);
    p.setFont(font);
    const QFontMetrics metrics(font);
    const int textWidth = std::max(1, width() - 2 * (kMargin + kPad));
    const QStringList lines = twoLines(m_failure, font, textWidth);
    m_failureBand = QRect(kMargin, kMargin, width() - 2 * kMargin, int(lines.size()) * metrics.lineSpacing() + 2 * kPad);
    p.fillRect(m_failureBand, QColor(150, 0, 0, 210));
    p.setPen(Qt::white);
    p.drawText(m_failureBand.adjusted(kPad, kPad, -kPad, -kPad), Qt::AlignHCenter | Qt::AlignTop,
               lines.join(QLatin1Char('\n')));
}

} // namespace quorvix
