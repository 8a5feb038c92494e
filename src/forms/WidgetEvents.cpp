// SPDX-License-Identifier: LGPL-2.1-or-later
#include "WidgetEvents.h"

#include "control/IQuorvixX.h"
#include "forms/Messages.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QRadioButton>
#include <QSignalBlocker>

Q_LOGGING_CATEGORY(lcEvents, "quorvix.gui.events")

namespace testgui {

namespace {
// Each widget's handler lives in a child object, so it goes when the widget goes.
class HandlerHolder : public QObject
{
public:
    HandlerHolder(QObject *widget, Handler h) : QObject(widget), handler(std::move(h))
    {
        setObjectName(QStringLiteral("_quorvix_handler"));
    }
    Handler handler;
};

HandlerHolder *holderOf(QObject *widget)
{
    return dynamic_cast<HandlerHolder *>(
        widget->findChild<QObject *>(QStringLiteral("_quorvix_handler"), Qt::FindDirectChildrenOnly));
}

void store(QObject *widget, Handler handler)
{
    delete holderOf(widget);
    new HandlerHolder(widget, std::move(handler));
}

const Handler *handlerOf(QObject *widget)
{
    HandlerHolder *holder = holderOf(widget);
    return holder ? &holder->handler : nullptr;
}

// Whether a modal window other than the widget's own is open. Qt keeps the user's input from the
// windows it blocks, but a click can still reach such a widget late (a deferred click, a queued
// signal) and its handler would then run inside the other window's modal loop, behind the back of
// the handler that opened it.
bool blockedByModal(const QWidget *widget)
{
    const QWidget *modal = QApplication::activeModalWidget();
    return modal && widget->window() != modal;
}

// A user's change: runs the widget's handler, guarded, unless a modal window blocks the widget,
// in which case the change is dropped without a word. Program changes (the set... functions) do
// not come here, so a dialog's handler can still update the window beneath it.
void runUserHandler(QWidget *widget)
{
    if (blockedByModal(widget)) {
        qCDebug(lcEvents) << "dropped an event of" << widget->objectName() << "while"
                          << QApplication::activeModalWidget()->objectName() << "is open";
        return;
    }
    if (const Handler *h = handlerOf(widget))
        WidgetEvents::runGuarded(widget, *h);
}
} // namespace

QString operationName(const QWidget *widget)
{
    if (widget->isWindow())
        return QStringLiteral("Loading \"%1\"").arg(widget->windowTitle());
    QString text;
    if (auto *button = qobject_cast<const QAbstractButton *>(widget))
        text = button->text();
    text.remove(QLatin1Char('&'));
    text = text.trimmed();
    return text.isEmpty() ? widget->objectName() : QStringLiteral("\"%1\"").arg(text);
}

void WidgetEvents::runGuarded(QWidget *source, const Handler &handler)
{
    try {
        handler();
    } catch (const quorvix::QuorvixXError &error) {
        qCWarning(lcEvents) << "error in handler of" << source->objectName() << ":" << error.message();
        Messages::showError(source->window(), QStringLiteral("%1 failed: %2").arg(operationName(source), error.message()),
                            Messages::Icon::Error);
    } catch (const std::exception &error) {
        qCWarning(lcEvents) << "error in handler of" << source->objectName() << ":" << error.what();
        Messages::showError(source->window(),
                            QStringLiteral("%1 failed: %2").arg(operationName(source), QString::fromUtf8(error.what())),
                            Messages::Icon::Error);
    }
}

void WidgetEvents::runHandlerOf(QObject *widget)
{
    if (const Handler *handler = handlerOf(widget))
        (*handler)();
}

void WidgetEvents::onClick(QAbstractButton *commandButton, Handler handler)
{
    disconnect(commandButton, &QAbstractButton::clicked, this, nullptr);
    store(commandButton, std::move(handler));
    connect(commandButton, &QAbstractButton::clicked, this, [commandButton]() { runUserHandler(commandButton); });
}

void WidgetEvents::onClick(QCheckBox *checkBox, Handler handler)
{
    disconnect(checkBox, &QAbstractButton::toggled, this, nullptr);
    store(checkBox, std::move(handler));
    connect(checkBox, &QAbstractButton::toggled, this, [checkBox]() { runUserHandler(checkBox); });
}

void WidgetEvents::onClick(QRadioButton *optionButton, Handler handler)
{
    disconnect(optionButton, nullptr, this, nullptr);
    store(optionButton, std::move(handler));
    // Becoming selected runs the handler through toggled; a click on a button that was already
    // selected changes nothing, so it is told apart by the state the button had when pressed.
    auto wasSelected = std::make_shared<bool>(false);
    connect(optionButton, &QAbstractButton::pressed, this, [optionButton, wasSelected]() {
        *wasSelected = optionButton->isChecked();
    });
    connect(optionButton, &QAbstractButton::toggled, this, [optionButton](bool selected) {
        if (selected)
            runUserHandler(optionButton);
    });
    connect(optionButton, &QAbstractButton::clicked, this, [optionButton, wasSelected]() {
        if (!*wasSelected)
            return;
        *wasSelected = false;
        runUserHandler(optionButton);
    });
}

void WidgetEvents::onClick(QComboBox *list, Handler handler)
{
    disconnect(list, &QComboBox::activated, this, nullptr);
    store(list, std::move(handler));
    connect(list, &QComboBox::activated, this, [list]() { runUserHandler(list); });
}

void WidgetEvents::onChange(QLineEdit *textBox, Handler handler)
{
    disconnect(textBox, &QLineEdit::textChanged, this, nullptr);
    store(textBox, std::move(handler));
    connect(textBox, &QLineEdit::textChanged, this, [textBox]() { runUserHandler(textBox); });
}

void WidgetEvents::choose(QComboBox *list, int position)
{
    if (position < 0 || position >= list->count()) {
        qCWarning(lcEvents) << "position" << position << "is not an entry of" << list->objectName() << "; nothing chosen";
        return;
    }
    {
        const QSignalBlocker blocker(list);
        list->setCurrentIndex(position);
    }
    runHandlerOf(list);
}

void WidgetEvents::setState(QCheckBox *checkBox, int state)
{
    const bool checked = state != 0;
    if (checkBox->isChecked() == checked)
        return;
    {
        const QSignalBlocker blocker(checkBox);
        checkBox->setChecked(checked);
    }
    runHandlerOf(checkBox);
}

void WidgetEvents::select(QRadioButton *optionButton)
{
    if (optionButton->isChecked())
        return;
    {
        const QSignalBlocker blocker(optionButton);
        optionButton->setChecked(true);
    }
    runHandlerOf(optionButton);
}

void WidgetEvents::setText(QLineEdit *textBox, const QString &text)
{
    if (textBox->text() == text)
        return;
    {
        const QSignalBlocker blocker(textBox);
        textBox->setText(text);
    }
    runHandlerOf(textBox);
}

int WidgetEvents::stateOf(const QCheckBox *checkBox)
{
    return checkBox->isChecked() ? 1 : 0;
}

} // namespace testgui
