// SPDX-License-Identifier: LGPL-2.1-or-later
#include "FormDialog.h"

#include "forms/ButtonKeys.h"
#include "forms/DialogFont.h"
#include "forms/TextFit.h"

#include <QPushButton>

namespace testgui {

// Base for modal dialogs: the constructor sets up the window, a subclass then creates its widgets
// and calls placeWidgets(), and the first show fits the texts. The form is held by reference, so
// it must outlive the dialog.
FormDialog::FormDialog(MainWindow &main, const char *name, const QString &caption, Qt::WindowFlags frame,
                       const layout::Form &form)
    : QDialog(&main.widget(), frame | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
    , m_main(main)
    , m_form(form)
{
    setObjectName(QLatin1String(name));
    setWindowTitle(caption);
    setFont(dialogFont());
    setModal(true);
}

QPushButton *FormDialog::commandButton(const char *name, const QString &caption, bool isDefault, bool bold)
{
    auto *button = named(new QPushButton(caption, this), name);
    // Enter presses the button that has the focus, and the default one while the focus is on
    // something else (Qt's dialog convention).
    button->setAutoDefault(true);
    button->setDefault(isDefault);
    pressOnKeys(button);
    if (bold)
        button->setFont(dialogFont(true));
    return button;
}

void FormDialog::placeWidgets()
{
    layout::apply(this, m_form);
    setGeometry(layout::clientRect(m_form, &m_main.widget()));
}

void FormDialog::showEvent(QShowEvent *event)
{
    if (!m_textsFitted) {
        m_textsFitted = true;
        fitTexts(this);
    }
    QDialog::showEvent(event);
}

void FormDialog::unload(int result)
{
    // Set before done(), so that a reject() arriving while the dialog closes goes to QDialog
    // instead of clicking the cancel button and running its handler again.
    m_unloading = true;
    QDialog::done(result);
}

void FormDialog::reject()
{
    // click() does nothing on a disabled button, so disabling the cancel button also blocks Esc.
    if (m_unloading || !m_cancelButton)
        QDialog::reject();
    else
        m_cancelButton->click();
}

} // namespace testgui
