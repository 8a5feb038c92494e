// SPDX-License-Identifier: LGPL-2.1-or-later
// The Source dialog: every setting the connected device offers, built from its control list so
// that any driver's settings fit the same dialog.
#pragma once

#include "engine/source/sourcetypes.h"

#include <QDialog>

#include <functional>

class QCheckBox;
class QFormLayout;

namespace quorvix {

class SourceDialog : public QDialog
{
    Q_OBJECT

public:
    struct Change
    {
        quint32 id = 0;
        QString name;
        QVariant value;
    };

    SourceDialog(const QString &deviceName, const QList<engine::ControlInfo> &controls, QWidget *parent = nullptr);

    // The values the user changed, in the device's control order. Button controls appear when
    // they were pressed (queued to run on OK). Values read-only or inactive controls hold never do.
    QList<Change> changes() const;

    // "Remember this camera's settings": whether the camera can be told from others (else the
    // box is disabled), and whether its settings are remembered now.
    void setRemember(bool available, bool remembered);
    bool rememberSettings() const;

    // The editor of control `id` (named "control_<id>"), null when the device has no such control.
    QWidget *editor(quint32 id) const;

private:
    struct Row
    {
        engine::ControlInfo info;
        QWidget *editor = nullptr;
        std::function<QVariant()> read;    // the value shown now
        std::function<void()> setDefault; // empty for controls without a meaningful default
        QVariant initial;
    };
    void placeControls(QFormLayout *form, const QString &deviceName);
    void restoreDefaults();

    QList<Row> m_rows;
    QCheckBox *m_remember = nullptr;
};

} // namespace quorvix
