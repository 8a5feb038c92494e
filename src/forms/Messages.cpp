// SPDX-License-Identifier: LGPL-2.1-or-later
#include "Messages.h"

#include "control/IQuorvixX.h"

#include <QLoggingCategory>
#include <QMessageBox>

// Reports failures in a modal box and runs handler steps whose errors may be dropped. The two are
// independent: ignoringErrors() shows no box and leaves just a debug log line.
Q_LOGGING_CATEGORY(lcMessages, "quorvix.gui.messages")

namespace testgui {

void Messages::showError(QWidget *parent, const QString &text, Icon icon)
{
    QMessageBox box(icon == Icon::Warning ? QMessageBox::Warning : QMessageBox::Critical, QStringLiteral("Error:"), text,
                    QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("errorMessageBox"));
    box.exec();
}

// Exceptions that are neither QuorvixXError nor derived from std::exception still reach the
// caller.
bool ignoringErrors(const std::function<void()> &step)
{
    try {
        step();
        return true;
    } catch (const quorvix::QuorvixXError &error) {
        qCDebug(lcMessages) << "step abandoned:" << error.message();
    } catch (const std::exception &error) {
        qCDebug(lcMessages) << "step abandoned:" << error.what();
    }
    return false;
}

} // namespace testgui
