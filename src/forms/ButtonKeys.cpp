// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ButtonKeys.h"

#include <QKeyEvent>
#include <QPushButton>
#include <QShortcutEvent>

namespace testgui {

namespace {

bool isEnter(const QKeyEvent *key)
{
    // The same keys a dialog takes as Enter: Return or Enter alone, or the keypad's Enter.
    const auto modifiers = key->modifiers();
    return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
        && (modifiers == Qt::NoModifier || (key->key() == Qt::Key_Enter && modifiers == Qt::KeypadModifier));
}

class ButtonKeys : public QObject
{
public:
    explicit ButtonKeys(QPushButton *button) : QObject(button), m_button(button)
    {
        setObjectName(QStringLiteral("_quorvix_button_keys"));
        button->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != m_button || !m_button->isEnabled() || !m_button->isVisible())
            return false;
        switch (event->type()) {
        case QEvent::KeyPress:
            if (!isEnter(static_cast<QKeyEvent *>(event)))
                return false;
            break;
        case QEvent::Shortcut:
            // An access key shared by several buttons only moves the focus between them, as Qt does.
            if (static_cast<QShortcutEvent *>(event)->isAmbiguous())
                return false;
            break;
        default:
            return false;
        }
        m_button->click();
        return true;
    }

private:
    QPushButton *m_button;
};

} // namespace

void pressOnKeys(QPushButton *button)
{
    if (!button->findChild<QObject *>(QStringLiteral("_quorvix_button_keys"), Qt::FindDirectChildrenOnly))
        new ButtonKeys(button);
}

} // namespace testgui
