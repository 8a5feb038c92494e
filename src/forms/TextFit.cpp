// SPDX-License-Identifier: LGPL-2.1-or-later
#include "TextFit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLoggingCategory>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcLayout)

namespace testgui {

namespace {

// A drop-down list too narrow for its entries gives its arrow only the room the arrow needs:
// Fusion keeps 19 px for it, a third of the toolbar-position lists, and cuts "Bottom" in any face.
class NarrowArrowStyle : public QProxyStyle
{
public:
    static constexpr int kArrowPx = 11;

    explicit NarrowArrowStyle(QObject *owner)
        : QProxyStyle(QApplication::style()->name())
    {
        setParent(owner);
    }

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl sub,
                         const QWidget *widget) const override
    {
        const QRect rect = QProxyStyle::subControlRect(control, option, sub, widget);
        if (control != CC_ComboBox || (sub != SC_ComboBoxArrow && sub != SC_ComboBoxEditField))
            return rect;
        const QRect arrow = QProxyStyle::subControlRect(control, option, SC_ComboBoxArrow, widget);
        const int spare = std::max(0, arrow.width() - kArrowPx);
        const bool leftToRight = option->direction != Qt::RightToLeft;
        if (sub == SC_ComboBoxArrow)
            return leftToRight ? rect.adjusted(spare, 0, 0, 0) : rect.adjusted(0, 0, -spare, 0);
        return leftToRight ? rect.adjusted(0, 0, spare, 0) : rect.adjusted(-spare, 0, 0, 0);
    }
};

// What the text's ink takes from where it starts: the advance of the last letter can pass the
// edge by a pixel of empty side bearing without cutting anything.
int textWidth(const QWidget *widget, QString text)
{
    text.replace(QLatin1String("&&"), QLatin1String("\x01"));
    text.remove(QLatin1Char('&')).replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return widget->fontMetrics().tightBoundingRect(text).right() + 1;
}

QStyleOptionButton buttonOption(const QAbstractButton *button)
{
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    option.icon = button->icon();
    option.iconSize = button->iconSize();
    if (auto *push = qobject_cast<const QPushButton *>(button)) {
        if (push->autoDefault())
            option.features |= QStyleOptionButton::AutoDefaultButton;
        if (push->isDefault())
            option.features |= QStyleOptionButton::DefaultButton;
    }
    return option;
}

// The width a widget's text is drawn in, and the text that needs the most of it; an empty text
// when the widget shows none. The rectangles are the ones the style draws the text into.
std::pair<int, QString> textArea(const QWidget *widget)
{
    QStyle *style = widget->style();
    if (auto *label = qobject_cast<const QLabel *>(widget)) {
        if (label->wordWrap() || label->text().isEmpty())
            return {0, {}};
        // sizeHint() holds the label's margins, indent and frame beside its text.
        const int chrome =
            label->sizeHint().width() - label->fontMetrics().size(Qt::TextShowMnemonic, label->text()).width();
        return {label->width() - chrome, label->text()};
    }
    if (auto *button = qobject_cast<const QAbstractButton *>(widget)) {
        if (button->text().isEmpty())
            return {0, {}};
        const QStyleOptionButton option = buttonOption(button);
        if (qobject_cast<const QPushButton *>(button))
            return {style->subElementRect(QStyle::SE_PushButtonContents, &option, button).width(), button->text()};
        // A check or option box's text starts after its box and may run to the widget's edge.
        QStyle::SubElement area = QStyle::SE_CheckBoxContents;
        if (qobject_cast<const QRadioButton *>(button))
            area = QStyle::SE_RadioButtonContents;
        else if (!qobject_cast<const QCheckBox *>(button))
            return {0, {}};
        return {button->width() - style->subElementRect(area, &option, button).left(), button->text()};
    }
    if (auto *combo = qobject_cast<const QComboBox *>(widget)) {
        QString widest;
        int widestPx = -1;
        for (int i = 0; i < combo->count(); ++i) {
            const QString item = combo->itemText(i);
            if (const int px = textWidth(combo, item); px > widestPx) {
                widestPx = px;
                widest = item;
            }
        }
        if (widest.isEmpty())
            return {0, {}};
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.editable = combo->isEditable();
        option.frame = combo->hasFrame();
        // The label is drawn a pixel in from each side of the edit field.
        const int width =
            style->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo).width() - 2;
        return {width, widest};
    }
    if (auto *frame = qobject_cast<const QGroupBox *>(widget)) {
        if (frame->title().isEmpty())
            return {0, {}};
        QStyleOptionGroupBox option;
        option.initFrom(frame);
        option.text = frame->title();
        option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        const QRect label = style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, frame);
        // The title starts where the style puts it and may run to the frame's far edge.
        return {frame->width() - label.left(), frame->title()};
    }
    return {0, {}};
}

// How much of `widget`'s right side does not show: what runs past its parent's contents, or
// under a sibling stacked above it (made later) that starts inside it, as a text box beside a
// label its text has grown into.
int shownWidthLoss(const QWidget *widget, const QWidget *root)
{
    const QWidget *parent = widget->parentWidget();
    if (!parent || widget == root)
        return 0;
    const QRect place = widget->geometry();
    int shownRight = std::min(place.right(), parent->contentsRect().right());
    const QObjectList &siblings = parent->children();
    for (qsizetype i = siblings.indexOf(widget) + 1; i < siblings.size(); ++i) {
        auto *above = qobject_cast<const QWidget *>(siblings.at(i));
        if (!above || above->isWindow() || above->isHidden())
            continue;
        const QRect cover = above->geometry();
        if (cover.top() <= place.bottom() && cover.bottom() >= place.top() && cover.left() > place.left()
            && cover.left() <= shownRight)
            shownRight = cover.left() - 1;
    }
    return place.right() - shownRight;
}

std::optional<CutText> cutText(QWidget *widget, const QWidget *root)
{
    auto [width, text] = textArea(widget);
    if (text.isEmpty())
        return std::nullopt;
    const int available = width - shownWidthLoss(widget, root);
    const int needed = textWidth(widget, text);
    if (needed <= available)
        return std::nullopt;
    return CutText{widget, text, needed, available};
}

// The form's widgets: its children, and theirs inside frames and group boxes; anything else (a
// hosted control, a picture box) draws its own inside.
void collect(QWidget *parent, QList<QWidget *> &into)
{
    for (QObject *child : parent->children()) {
        auto *widget = qobject_cast<QWidget *>(child);
        if (!widget || widget->isWindow())
            continue;
        into << widget;
        if (qobject_cast<QGroupBox *>(widget) || widget->metaObject() == &QFrame::staticMetaObject)
            collect(widget, into);
    }
}

// A label sized to its text: as wide as its size hint, or as its ink where a last letter's
// tail reaches past the advance ("y").
void growToText(QLabel *label)
{
    const int advance = label->fontMetrics().size(Qt::TextShowMnemonic, label->text()).width();
    const int beyond = std::max(0, textWidth(label, label->text()) - advance);
    label->resize(label->sizeHint().width() + beyond, label->height());
}

} // namespace

QList<CutText> cutTexts(QWidget *root)
{
    QList<QWidget *> widgets;
    collect(root, widgets);
    QList<CutText> cut;
    for (QWidget *widget : std::as_const(widgets))
        if (auto found = cutText(widget, root))
            cut << *found;
    return cut;
}

QList<CutText> fitTexts(QWidget *root, const QList<QLabel *> &autoSized)
{
    QList<CutText> left;
    for (QLabel *label : autoSized)
        growToText(label);
    for (const CutText &first : cutTexts(root)) {
        QWidget *widget = first.widget;
        auto *label = qobject_cast<QLabel *>(widget);
        const bool grows = label && autoSized.contains(label);
        std::optional<CutText> still = first;
        auto *combo = qobject_cast<QComboBox *>(widget);
        if (combo && !dynamic_cast<NarrowArrowStyle *>(combo->style())) {
            // The style lives as long as the form, which outlives the list.
            combo->setStyle(new NarrowArrowStyle(root));
            still = cutText(widget, root);
        }
        QFont font = widget->font();
        while (still && font.pointSizeF() - 0.25 >= kSmallestFitPt) {
            font.setPointSizeF(font.pointSizeF() - 0.25);
            widget->setFont(font);
            if (grows)
                growToText(label);
            still = cutText(widget, root);
        }
        qCInfo(lcLayout).nospace() << "the text " << first.text << " of " << widget->objectName() << " takes "
                                   << first.neededPx << " px of " << first.availablePx << " in "
                                   << QFontInfo(widget->font()).family() << "; shown at " << font.pointSizeF()
                                   << " pt";
        if (still) {
            qCWarning(lcLayout).nospace() << "the text " << still->text << " of " << widget->objectName()
                                          << " is cut off even at " << font.pointSizeF() << " pt";
            left << *still;
        }
    }
    return left;
}

} // namespace testgui
