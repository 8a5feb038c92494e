// SPDX-License-Identifier: LGPL-2.1-or-later
// What the program's three modal dialogs share: a fixed-size window laid out from its table in
// Layout.cpp, owned by the main window (so no task-bar entry of its own), buttons made the same
// way, and one way out that always runs a handler: Esc and a window manager's close press the
// dialog's cancel button, so nothing leaves behind the handlers' backs.
#pragma once

#include "forms/Layout.h"
#include "forms/MainWindow.h"
#include "forms/WidgetEvents.h"

#include <QDialog>

class QPushButton;

namespace testgui {

class FormDialog : public QDialog
{
    Q_OBJECT
public:
    // frame: the window-system frame, e.g. Qt::Dialog or Qt::Tool; a title bar without close
    // button, system menu or min/max is added.
    FormDialog(MainWindow &main, const char *name, const QString &caption, Qt::WindowFlags frame, const layout::Form &form);

public slots:
    void reject() override;

protected:
    // A named command button. Enter presses the focused button, or the default one while the
    // focus is on something that is not a button; its access key presses it at once.
    QPushButton *commandButton(const char *name, const QString &caption, bool isDefault = false, bool bold = false);
    // Names a widget made by the dialog, so the layout table finds it.
    template<typename W> W *named(W *widget, const char *name)
    {
        widget->setObjectName(QLatin1String(name));
        return widget;
    }
    // Places the widgets from the layout table and the window on the screen; call once all
    // widgets exist.
    void placeWidgets();
    // Esc and a window manager's close press this button.
    void setCancelButton(QPushButton *button) { m_cancelButton = button; }
    // Closes the dialog for good, from a button's handler.
    void unload(int result = QDialog::Rejected);
    // The first time: every text is known by then (lists filled in Form_Load), so it is fitted.
    void showEvent(QShowEvent *event) override;

    MainWindow &m_main;
    WidgetEvents m_events;

private:
    const layout::Form &m_form;
    QPushButton *m_cancelButton = nullptr;
    bool m_unloading = false;
    bool m_textsFitted = false;
};

} // namespace testgui
