// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ImageBox.h"

#include "forms/Layout.h"

#include <QFrame>
#include <QPainter>

#include <cmath>

namespace testgui {

// Shows a picture at a place kept in float twips. Every change of place or size ends in place(),
// which alone turns twips into the widget's pixel geometry; paintEvent() then draws into that
// rectangle. The stored floats are never read back from the rounded pixels, so repeated moves add
// up no rounding error.
ImageBox::ImageBox(QWidget *container) : QWidget(container)
{
    setAttribute(Qt::WA_TranslucentBackground);
}

void ImageBox::setPicture(const QImage &picture)
{
    m_picture = picture;
    if (!m_stretch) {
        // Without stretching the widget takes the picture's size, converted to the container's unit.
        m_width = m_picture.isNull() ? 0.0f : float(m_picture.width() * layout::kTwipsPerPixel);
        m_height = m_picture.isNull() ? 0.0f : float(m_picture.height() * layout::kTwipsPerPixel);
    }
    place();
    update();
}

void ImageBox::setStretch(bool stretch)
{
    if (m_stretch == stretch)
        return;
    m_stretch = stretch;
    // Switching stretch off returns to the picture's size; without a picture the last size stays,
    // whereas setPicture() with a null image sets it to zero.
    if (!m_stretch && !m_picture.isNull()) {
        m_width = float(m_picture.width() * layout::kTwipsPerPixel);
        m_height = float(m_picture.height() * layout::kTwipsPerPixel);
        place();
    }
    update();
}

void ImageBox::setLeftTwips(float left)
{
    m_left = left;
    place();
}

void ImageBox::setTopTwips(float top)
{
    m_top = top;
    place();
}

void ImageBox::setWidthTwips(float width)
{
    m_width = width;
    place();
}

void ImageBox::setHeightTwips(float height)
{
    m_height = height;
    place();
}

void ImageBox::setTwipsGeometry(float left, float top, float width, float height)
{
    m_left = left;
    m_top = top;
    m_width = width;
    m_height = height;
    place();
}

void ImageBox::place()
{
    QPoint origin;
    if (auto *frame = qobject_cast<QFrame *>(parentWidget()))
        origin = frame->contentsRect().topLeft();
    // Rounds to the nearest pixel, halves away from zero: 37.5 twips are 2.5 px and become 3.
    const auto toPx = [](float twips) { return int(std::lround(twips / float(layout::kTwipsPerPixel))); };
    setGeometry(origin.x() + toPx(m_left), origin.y() + toPx(m_top), toPx(m_width), toPx(m_height));
}

void ImageBox::paintEvent(QPaintEvent *)
{
    if (m_picture.isNull())
        return;
    QPainter painter(this);
    if (m_stretch)
        painter.drawImage(rect(), m_picture);
    else
        painter.drawImage(QPoint(0, 0), m_picture);
}

} // namespace testgui
