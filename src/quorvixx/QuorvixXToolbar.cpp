// SPDX-License-Identifier: LGPL-2.1-or-later
#include "QuorvixXToolbar.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QToolButton>

namespace quorvix {

namespace {
// Draws each picture with QPainter into a transparent 16 by 16 pixmap, so the toolbar loads no
// image files. Most outlines start on half pixels to line up with the pixel grid under a thin pen.
// ButtonCount draws nothing and would give a blank icon.
QIcon buttonIcon(QuorvixXToolbar::Button button)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(30, 30, 30), 1.2));
    switch (button) {
    case QuorvixXToolbar::Overlay: // a screen with a layer on it
        p.drawRect(QRectF(1.5, 2.5, 13, 10));
        p.fillRect(QRectF(4, 5, 8, 5), QColor(60, 120, 200));
        break;
    case QuorvixXToolbar::Preview: // a screen with a play mark
        p.drawRect(QRectF(1.5, 2.5, 13, 10));
        p.setBrush(QColor(40, 160, 60));
        p.drawPolygon(QPolygonF({QPointF(6, 5), QPointF(11, 7.5), QPointF(6, 10)}));
        break;
    case QuorvixXToolbar::Source: // a lens
        p.setBrush(QColor(90, 150, 220));
        p.drawEllipse(QPointF(8, 8), 5.5, 5.5);
        p.setBrush(QColor(20, 40, 80));
        p.drawEllipse(QPointF(8, 8), 2.5, 2.5);
        break;
    case QuorvixXToolbar::Format: // a frame with size arrows
        p.drawRect(QRectF(2.5, 2.5, 11, 11));
        p.drawLine(QPointF(5, 11), QPointF(11, 5));
        p.drawLine(QPointF(8, 5), QPointF(11, 5));
        p.drawLine(QPointF(11, 5), QPointF(11, 8));
        break;
    case QuorvixXToolbar::Display: // a monitor
        p.drawRect(QRectF(1.5, 2.5, 13, 9));
        p.drawLine(QPointF(8, 11.5), QPointF(8, 14));
        p.drawLine(QPointF(5, 14), QPointF(11, 14));
        break;
    case QuorvixXToolbar::Compression: // a clamp squeezing a block
        p.fillRect(QRectF(5, 4, 6, 8), QColor(200, 140, 40));
        p.drawLine(QPointF(2, 8), QPointF(5, 8));
        p.drawLine(QPointF(11, 8), QPointF(14, 8));
        p.drawLine(QPointF(3.5, 6.5), QPointF(5, 8));
        p.drawLine(QPointF(3.5, 9.5), QPointF(5, 8));
        p.drawLine(QPointF(12.5, 6.5), QPointF(11, 8));
        p.drawLine(QPointF(12.5, 9.5), QPointF(11, 8));
        break;
    case QuorvixXToolbar::ButtonCount:
        break;
    }
    return QIcon(pixmap);
}

// Indexed by Button value, so the order has to follow the enum. A name becomes both the tooltip
// and, after "btn", the object name: entry 0 gives "btnOverlay". An enumerator added without a
// name here would still compile and leave a null entry.
const char *const kButtonNames[QuorvixXToolbar::ButtonCount] = {"Overlay", "Preview", "Source", "Format", "Display", "Compression"};
} // namespace


QuorvixXToolbar::QuorvixXToolbar(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("toolbar"));
    setAutoFillBackground(true);
    auto *row = new QHBoxLayout(this);
    // m_border already holds its default of true, so the margins start at 3: 2 of padding and 1
    // for the line.
    row->setContentsMargins(padding(), padding(), padding(), padding());
    row->setSpacing(1);
    for (int b = 0; b < ButtonCount; ++b) {
        auto *button = new QToolButton(this);
        button->setObjectName(QStringLiteral("btn") + QLatin1String(kButtonNames[b]));
        button->setToolTip(QLatin1String(kButtonNames[b]));
        button->setIcon(buttonIcon(Button(b)));
        button->setAutoRaise(true);
        button->setFixedSize(kButtonSize, kButtonSize);
        // Clicking or tabbing never moves the keyboard focus onto a tool button.
        button->setFocusPolicy(Qt::NoFocus);
        row->addWidget(button);
        m_buttons[b] = button;
    }
}

// The flag has to change first, because padding() reads it for the new margins; update() then
// draws or clears the line.
void QuorvixXToolbar::setBorder(bool border)
{
    m_border = border;
    layout()->setContentsMargins(padding(), padding(), padding(), padding());
    update();
}

int QuorvixXToolbar::barHeight() const
{
    // With a border this is 22 + 4 + 2 = 28, without one 26, the same as the button plus padding()
    // above and below.
    return kButtonSize + 2 * kPadding + (m_border ? 2 : 0);
}

int QuorvixXToolbar::barWidth(int shown) const
{
    // A button takes 22 pixels plus the 1 pixel set as row spacing, less the gap after the last.
    // Six buttons with a border need 6 * 23 - 1 + 6 = 143.
    return shown * (kButtonSize + 1) - 1 + 2 * padding();
}

void QuorvixXToolbar::paintEvent(QPaintEvent *)
{
    if (!m_border)
        return;
    QPainter p(this);
    p.setPen(palette().color(QPalette::Mid));
    // A one-pixel pen draws the right and bottom edges just outside the rectangle it is given, so
    // it is shrunk by one to keep them inside the widget.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

} // namespace quorvix
