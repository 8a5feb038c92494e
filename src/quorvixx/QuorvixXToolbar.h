// SPDX-License-Identifier: LGPL-2.1-or-later
// The control's toolbar: six tool buttons in a row, with or without a border.
#pragma once

#include <QWidget>

class QToolButton;

namespace quorvix {

class QuorvixXToolbar : public QWidget
{
public:
    // In the order they are shown; the same order as QuorvixX::Button.
    enum Button { Overlay, Preview, Source, Format, Display, Compression, ButtonCount };

    explicit QuorvixXToolbar(QWidget *parent);

    QToolButton *button(Button button) const { return m_buttons[button]; }

    void setBorder(bool border);
    // Height of the bar, border included.
    int barHeight() const;
    // Width of the bar showing `shown` buttons.
    int barWidth(int shown) const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    static constexpr int kButtonSize = 22;
    static constexpr int kPadding = 2;
    int padding() const { return kPadding + (m_border ? 1 : 0); }

    bool m_border = true;
    QToolButton *m_buttons[ButtonCount] = {};
};

} // namespace quorvix
