// SPDX-License-Identifier: LGPL-2.1-or-later
// An image widget inside a picture box: it holds a picture, a stretch flag and a place kept in the
// container's unit (twips) as single-precision numbers, so half units survive placing.
//
// Stretch off: the widget takes its picture's own size. Stretch on: it keeps the size it is given
// and draws the picture scaled to it in both directions independently. Its place is measured
// from the container's inner area (inside the container's border).
#pragma once

#include <QImage>
#include <QWidget>

namespace testgui {

class ImageBox : public QWidget
{
    Q_OBJECT
public:
    explicit ImageBox(QWidget *container);

    void setPicture(const QImage &picture);
    const QImage &picture() const { return m_picture; }
    void setStretch(bool stretch);
    bool stretch() const { return m_stretch; }

    float leftTwips() const { return m_left; }
    float topTwips() const { return m_top; }
    float widthTwips() const { return m_width; }
    float heightTwips() const { return m_height; }
    void setLeftTwips(float left);
    void setTopTwips(float top);
    void setWidthTwips(float width);
    void setHeightTwips(float height);
    void setTwipsGeometry(float left, float top, float width, float height);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void place();

    QImage m_picture;
    bool m_stretch = false;
    float m_left = 0, m_top = 0, m_width = 0, m_height = 0;
};

} // namespace testgui
