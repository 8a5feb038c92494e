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
    // Every modal widget that appears is handed to act, which must close it (or leave it for
    // the next round); message boxes are recorded and closed with OK when act is empty.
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
            if (!m_act) {
                box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->accept();
                return;
            }
        }
        if (m_act)
            m_act(modal);
    }
    std::function<void(QWidget *)> m_act;
    QPointer<QWidget> m_last;
    QTimer m_timer;
};
