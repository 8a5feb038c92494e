// SPDX-License-Identifier: LGPL-2.1-or-later
#include "Layout.h"

#include "forms/ImageBox.h"

#include <QLoggingCategory>
#include <QWidget>

#include <algorithm>

// Holds the forms' measurements as tables and turns them into pixel geometry. apply() sizes a
// form, finds each listed widget by its object name, places it and chains the focus order;
// clientRect() works out where the window goes. The widgets must exist and carry their names
// before apply() runs, since a name not found is only logged and skipped. The log category shows
// warnings and up by default and sits outside the namespace because the text fitting code declares
// it at global scope too.
Q_LOGGING_CATEGORY(lcLayout, "quorvix.gui.layout", QtWarningMsg)

namespace testgui::layout {

// At 15 twips to the pixel the client area is 614 x 539 px at (142, 125). Rows are grouped by
// where the widgets sit; the last number alone decides the tab order, so rows can move freely.
// px() drops remainders, so keep values in multiples of 15.
const Form frmMain{
    {2130, 1875, 9210, 8085},
    {
        // left half
        {"QuorvixX1", 180, 150, 4095, 3765, 58},
        {"Label9", 180, 3960, 1560, 195, 51},
        {"txtBMPFile", 180, 4200, 2385, 315, 27},
        {"cmdCaptureBMP", 2670, 4170, 1695, 375, 29},
        {"Picture1", 180, 4560, 4215, 435, 54},
        {"Line1", 180, 5010, 4170, 15, -1},
        {"Label10", 210, 5160, 1350, 195, 52},
        {"txtAVIFile", 1620, 5100, 2715, 315, 26},
        {"cmdCaptureAVI", 180, 5460, 1965, 315, 28},
        {"cmdCaptureFrameByFrame", 2370, 5460, 1965, 315, 59},
        {"Line2", 180, 5820, 4200, 15, -1},
        {"picGrabContainer", 150, 5880, 2715, 2055, 50},
        {"cmdGrabFrame", 2970, 5880, 1395, 435, 30},
        {"cmdClipboardCopy", 2970, 6330, 1395, 435, 53},
        {"cmdAbout", 2970, 7620, 1395, 315, 25},
        // inside Picture1
        {"optBMP", 60, 120, 1005, 225, 55},
        {"optJPEG", 1080, 120, 1005, 225, 56},
        {"cmbQuality", 2460, 60, 1725, 315, 57},
        // inside picGrabContainer, relative to its inner area
        {"imgGrab", 480, 330, 1665, 1365, -1},
        // right half
        {"cmdConnect", 4470, 90, 2295, 375, 0},
        {"cmdDisconnect", 6780, 90, 2295, 375, 1},
        {"frmDisplayMode", 4470, 540, 4605, 885, 2},
        {"cmdSourceDialog", 4470, 1560, 1695, 345, 6},
        {"cmdFormatDialog", 6180, 1560, 1695, 345, 7},
        {"cmdSavePreset", 7950, 1560, 1125, 345, 60},
        {"cmdDisplayDialog", 4470, 1920, 1695, 345, 8},
        {"cmdCompressionDialog", 6180, 1920, 1695, 345, 9},
        {"cmdLoadPreset", 7950, 1920, 1125, 345, 61},
        {"frmInterfaceProperties", 4470, 2400, 4605, 3105, 10},
        {"frmCapture", 4470, 5580, 4605, 2355, 32},
        // inside frmDisplayMode
        {"lblVideoConnected", 150, 240, 4320, 195, 31},
        {"optDsplNone", 150, 570, 1335, 195, 3},
        {"optDsplOverlay", 1650, 570, 1335, 195, 4},
        {"optDsplPreview", 3120, 570, 1335, 195, 5},
        // inside frmInterfaceProperties
        {"chkControlBorder", 150, 330, 1695, 285, 17},
        {"Label2", 180, 690, 1485, 195, 23},
        {"cmbBackColor", 180, 930, 1665, 315, 24},
        {"chkToolbarVisible", 150, 1680, 1695, 285, 18},
        {"chkToolbarBorder", 150, 1920, 1695, 285, 19},
        {"Label1", 180, 2370, 1485, 195, 21},
        {"cmbToolbarVertical", 180, 2640, 825, 315, 20},
        {"cmbToolbarHorizontal", 1020, 2640, 825, 315, 22},
        {"chkShowOverlay", 2220, 330, 2235, 255, 11},
        {"chkShowPreview", 2220, 570, 2235, 255, 12},
        {"chkShowSource", 2220, 960, 2235, 255, 13},
        {"chkShowFormat", 2220, 1200, 2235, 255, 14},
        {"chkShowDisplay", 2220, 1440, 2235, 255, 15},
        {"chkShowCompression", 2220, 1680, 2235, 255, 16},
        {"chkDriverHasOverlay", 2220, 2040, 225, 255, 42},
        {"Label6", 2490, 2070, 1245, 195, 46},
        {"chkDriverHasDlgVideoSource", 2220, 2280, 225, 255, 43},
        {"Label5", 2490, 2310, 1860, 195, 47},
        {"chkDriverHasDlgVideoDisplay", 2220, 2520, 225, 255, 45},
        {"Label3", 2490, 2550, 1860, 195, 49},
        {"chkDriverHasDlgVideoFormat", 2220, 2760, 225, 255, 44},
        {"Label4", 2490, 2790, 1830, 195, 48},
        // inside frmCapture
        {"chkHitOKToCapture", 240, 360, 1695, 285, 34},
        {"chkLimitEnabled", 2400, 360, 1695, 285, 33},
        {"chkCaptureAudio", 240, 630, 1695, 285, 35},
        {"Label8", 2400, 780, 690, 195, 41},
        {"cmbTimeLimit", 3150, 720, 1305, 315, 40},
        {"Label7", 270, 990, 1575, 195, 39},
        {"cmbMicroSecPerFrame", 240, 1230, 1995, 315, 38},
        {"chkAbortLeftMouse", 240, 1710, 3465, 255, 37},
        {"chkAbortRightMouse", 240, 1980, 3465, 255, 36},
    }};

// A left of -1 asks clientRect() to centre the 246 x 190 px window over its owner. Names such as
// Label1 may recur in other forms, because the lookup stays within one form.
const Form frmSelectDriver{
    {-1, -1, 3690, 2850},
    {
        {"Label1", 150, 210, 3345, 255, 1},
        {"lstDrivers", 150, 480, 3345, 1620, 0},
        {"cmdSelect", 180, 2280, 1965, 435, 2},
        {"cmdCancel", 2190, 2280, 1335, 435, 3},
    }};

const Form frmFrameByFrame{
    {4305, 4965, 4335, 1050},
    {
        {"cmdCapture", 150, 180, 2205, 405, 0},
        {"cmdClose", 2520, 180, 1635, 405, 1},
        {"lblFrames", 180, 720, 4005, 255, 2},
    }};

const Form frmPresets{
    {4875, 4845, 4725, 1080},
    {
        {"lblFormat", 120, 120, 2925, 225, 2},
        {"cmbPresets", 150, 450, 2475, 315, 3},
        {"cmdOK", 3090, 120, 1545, 375, 0},
        {"cmdCancel", 3090, 540, 1545, 375, 1},
    }};

QRect clientRect(const Form &layout, const QWidget *owner)
{
    const QSize size(px(layout.window.clientWidth), px(layout.window.clientHeight));
    // Only left selects centring; a negative top beside a valid left becomes 0. Without an owner,
    // -1 falls back to the screen's 0.
    if (layout.window.left >= 0 || !owner)
        return QRect(QPoint(px(std::max(0, layout.window.left)), px(std::max(0, layout.window.top))), size);
    QRect rect(QPoint(), size);
    // For an owner 614 x 539 px at (142, 125) the centre is (448, 394), which puts a 246 x 190 px
    // window at (326, 300).
    rect.moveCenter(owner->geometry().center());
    return rect;
}

void apply(QWidget *form, const Form &layout)
{
    form->setFixedSize(px(layout.window.clientWidth), px(layout.window.clientHeight));

    std::vector<std::pair<int, QWidget *>> tabOrder;
    for (const Place &place : layout.widgets) {
        auto *widget = form->findChild<QWidget *>(QLatin1String(place.name));
        if (!widget) {
            qCWarning(lcLayout) << form->objectName() << "has no widget" << place.name;
            continue;
        }
        // An ImageBox gets its twips unrounded and adds its container's border itself; plain
        // setGeometry() would leave its stored place at zero, and the next place() would move it
        // there.
        if (auto *image = qobject_cast<ImageBox *>(widget))
            image->setTwipsGeometry(place.left, place.top, place.width, place.height);
        else
            widget->setGeometry(px(place.left), px(place.top), px(place.width), px(place.height));
        if (place.tab >= 0)
            tabOrder.emplace_back(place.tab, widget);
    }
    // Compares the numbers only, so two widgets with the same tab number would end up in no
    // defined order.
    std::sort(tabOrder.begin(), tabOrder.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QWidget *previous = nullptr;
    for (const auto &[tab, widget] : tabOrder) {
        Q_UNUSED(tab);
        // setTabOrder() ignores a pair in which either widget refuses the focus, so such a widget
        // must not become previous or the chain would break there. With tabs 20, 21 and 22 and no
        // focus for 21, 20 is linked straight to 22.
        if (widget->focusPolicy() == Qt::NoFocus)
            continue;
        if (previous)
            QWidget::setTabOrder(previous, widget);
        previous = widget;
    }
}

} // namespace testgui::layout
