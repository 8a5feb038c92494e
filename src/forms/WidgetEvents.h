// SPDX-License-Identifier: LGPL-2.1-or-later
// How widget events reach the handlers, in one place.
//
// The window's handlers run on a widget's event whether the user or the program made the change:
// - a command button's Click: every click;
// - a drop-down list's Click: every choice of an entry, also re-choosing the entry already shown;
// - a check box's Click, an option button's Click, a text box's Change: when the value changes,
//   not when the program sets the value it already has; a user's click on an option button that
//   is already selected runs its handler again.
// Qt alone does not give this (activated misses program changes, currentIndexChanged misses a user
// re-choosing the same entry), so user changes come through the widgets' user signals and program
// changes go through the set... functions here, which change the widget with its signals blocked
// and then run the handler themselves. That also keeps exceptions out of Qt's signal emission:
// an error raised by a handler that a program change ran goes back to the program code that made
// the change, and one raised by a handler that the user started is caught here, at the boundary
// with Qt's event loop, and reported. A user's change on a widget whose window a modal window
// blocks (a dialog or message box open over it) is dropped: its handler would otherwise run
// inside the modal loop of whatever opened that window.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QRadioButton;
class QWidget;

namespace testgui {

using Handler = std::function<void()>;

class WidgetEvents : public QObject
{
    Q_OBJECT
public:
    explicit WidgetEvents(QObject *parent = nullptr) : QObject(parent) {}

    // Handlers. A widget has at most one; binding again replaces it.
    void onClick(QAbstractButton *commandButton, Handler handler);
    void onClick(QCheckBox *checkBox, Handler handler);
    void onClick(QRadioButton *optionButton, Handler handler);
    void onClick(QComboBox *list, Handler handler);
    void onChange(QLineEdit *textBox, Handler handler);

    // Program changes, which run the widget's handler exactly as a user's change does.
    // A list position outside the list chooses nothing and runs nothing.
    static void choose(QComboBox *list, int position);
    // State number: 0 unchecked, anything else checked.
    static void setState(QCheckBox *checkBox, int state);
    static void select(QRadioButton *optionButton);
    static void setText(QLineEdit *textBox, const QString &text);

    static int stateOf(const QCheckBox *checkBox);

    // Runs a user-started handler: a raised error is reported, never thrown into Qt.
    static void runGuarded(QWidget *source, const Handler &handler);

private:
    static void runHandlerOf(QObject *widget);
};

// The operation name used when reporting an error raised inside a widget's handler.
QString operationName(const QWidget *widget);

} // namespace testgui
