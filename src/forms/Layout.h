// SPDX-License-Identifier: LGPL-2.1-or-later
// Places, sizes and tab order of every form's widgets, kept in one place (Layout.cpp).
//
// Forms are laid out in twips, 15 to the pixel. Each place is relative to the widget's parent:
// the window, a frame, or a picture box.
#pragma once

#include <QRect>
#include <QString>

#include <vector>

class QWidget;

namespace testgui::layout {

constexpr int kTwipsPerPixel = 15;

constexpr int px(int twips) { return twips / kTwipsPerPixel; }

struct Place
{
    const char *name;
    int left, top, width, height; // twips
    int tab;                      // place in the form's tab order, -1 when none
};

struct FormPlace
{
    int left, top;                  // client area on the screen in twips; -1 when centred over the owner
    int clientWidth, clientHeight;  // twips
};

struct Form
{
    FormPlace window;
    std::vector<Place> widgets;
};

extern const Form frmMain;
extern const Form frmSelectDriver;
extern const Form frmFrameByFrame;
extern const Form frmPresets;

// Sizes the form, places every named widget and sets the tab order. Widgets that cannot take
// the focus keep their place in the order without receiving it.
void apply(QWidget *form, const Form &layout);

// The client area of a form in pixels (screen coordinates), centred over owner when asked.
QRect clientRect(const Form &layout, const QWidget *owner = nullptr);

} // namespace testgui::layout
