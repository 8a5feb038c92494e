// SPDX-License-Identifier: LGPL-2.1-or-later
// The window's message boxes: every failure is reported with the title "Error:", a fixed text,
// an OK button and a warning or error icon, and the answer is not read.
#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace testgui {

namespace Messages {
enum class Icon { Warning, Error };
// Shows the box modally over parent and returns when the user has closed it.
void showError(QWidget *parent, const QString &text, Icon icon);
} // namespace Messages

// Runs a step of a handler whose errors are ignored step by step: an error raised by the control
// abandons the step and the handler goes on. Returns whether the step completed.
bool ignoringErrors(const std::function<void()> &step);

} // namespace testgui
