// SPDX-License-Identifier: LGPL-2.1-or-later
// Answers modal dialogs and message boxes in headless tests: arm it before the code that runs
// exec(); when a modal widget appears it records what it showed and closes it.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

struct ShownMessage
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

class ModalHelper : public QObject
{
public:
    // Message boxes are recorded and closed with OK; every other modal widget that appears is
    // handed to act, which must close it.
    explicit ModalHelper(std::function<void(QWidget *)> act = {}) : m_act(std::move(act))
    {
        connect(&m_timer, &QTimer::timeout, this, &ModalHelper::poll);
        m_timer.start(10);
    }
    QList<ShownMessage> messages;
    int modalsSeen = 0;

private:
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || modal == m_last)
            return;
        m_last = modal;
        ++modalsSeen;
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            messages.append({box->windowTitle(), box->text(), box->icon()});
            box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->accept();
            return;
        }
        // Acted on from a fresh event, so that a message box the action opens is still seen:
        // Qt does not fire this poll timer again while its own slot is running.
        if (m_act)
            QTimer::singleShot(0, this, [this, w = QPointer<QWidget>(modal)] {
                if (w)
                    m_act(w);
            });
    }
    std::function<void(QWidget *)> m_act;
    QPointer<QWidget> m_last;
    QTimer m_timer;
};
