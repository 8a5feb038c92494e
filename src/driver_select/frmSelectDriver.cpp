// SPDX-License-Identifier: LGPL-2.1-or-later
#include "frmSelectDriver.h"

#include "control/IQuorvixX.h"
#include "forms/Layout.h"
#include "forms/Messages.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>

namespace testgui {

frmSelectDriver::frmSelectDriver(MainWindow &main)
    // A tool window: small title bar, centred over the main window.
    : FormDialog(main, "frmSelectDriver", QStringLiteral("Select Video Capture Device"), Qt::Tool,
                 layout::frmSelectDriver)
{
    Label1 = named(new QLabel(QStringLiteral("Available Drivers:"), this), "Label1");
    lstDrivers = named(new QListWidget(this), "lstDrivers");
    lstDrivers->setSelectionMode(QAbstractItemView::SingleSelection);
    lstDrivers->setSortingEnabled(false);
    cmdSelect = commandButton("cmdSelect", QStringLiteral("&Select"), true, true);
    cmdCancel = commandButton("cmdCancel", QStringLiteral("&Cancel"));
    placeWidgets();
    setCancelButton(cmdCancel);

    m_events.onClick(cmdSelect, [this] { cmdSelect_Click(); });
    m_events.onClick(cmdCancel, [this] { cmdCancel_Click(); });

    Form_Load();
    keepSelection();
    lstDrivers->setFocus();
}

void frmSelectDriver::keepSelection()
{
    // A click in the blank part of the list would leave nothing selected and Select passing no
    // driver: the entry that has the focus frame stays selected instead, and Select is off only
    // while the list has nothing to select.
    const bool selectable = cmdSelect->isEnabled();
    const auto follow = [this, selectable] {
        if (lstDrivers->selectedItems().isEmpty() && lstDrivers->currentItem())
            lstDrivers->currentItem()->setSelected(true);
        cmdSelect->setEnabled(selectable && !lstDrivers->selectedItems().isEmpty());
    };
    connect(lstDrivers, &QListWidget::itemSelectionChanged, this, follow);
    follow();
}

QString frmSelectDriver::unreadableEntry(qint16 index)
{
    return QStringLiteral("[driver %1 could not be read]").arg(index);
}

void frmSelectDriver::Form_Load()
{
    quorvix::IQuorvixX &c = m_main.control();

    // A failed read counts as "drivers present"; the second read then decides the listing.
    bool present = true;
    ignoringErrors([&] { present = c.DriverCount() > 0; });
    if (present) {
        // Without a second count there is no last index; the dialog then says there are no
        // drivers rather than guessing.
        qint16 count = 0;
        if (ignoringErrors([&] { count = c.DriverCount(); })) {
            // One entry per index in index order, also for a driver that cannot be read.
            for (qint32 index = 0; index < count; ++index) {
                QString entry = unreadableEntry(qint16(index));
                ignoringErrors([&] {
                    const qint16 i = qint16(index);
                    const QString name = c.DriverName(i);
                    const QString version = c.DriverVersion(i);
                    entry = QStringLiteral("[") + name + QStringLiteral("] Ver. ") + version;
                });
                lstDrivers->addItem(entry);
            }
            // The first driver is preselected; a second count below one leaves an empty list.
            lstDrivers->setEnabled(true);
            if (lstDrivers->count() > 0)
                lstDrivers->setCurrentRow(0);
            cmdSelect->setEnabled(true);
            return;
        }
    }
    // Nothing to choose from: the list says so and Select stays off.
    lstDrivers->addItem(QStringLiteral("There are no drivers installed!"));
    lstDrivers->setEnabled(false);
    cmdSelect->setEnabled(false);
}

void frmSelectDriver::cmdSelect_Click()
{
    quorvix::IQuorvixX &c = m_main.control();
    const QList<QListWidgetItem *> selected = lstDrivers->selectedItems();
    if (selected.isEmpty())
        return; // Select is off then; Enter must not pass "no driver" either
    const qint16 position = qint16(lstDrivers->row(selected.first()));

    // An error from Connect is a failed connect: taking the success branch would report a
    // failure as success.
    bool connected = false;
    ignoringErrors([&] { connected = c.Connect(position); });
    if (connected) {
        ignoringErrors([&] { m_main.ControlsEnabled(); });
        ignoringErrors([&] { m_main.UpdatePropertiesDisplay(); });
    } else {
        Messages::showError(this, QStringLiteral("An error occured attempting to connect to the specified device driver!"),
                            Messages::Icon::Error);
    }
    unload(QDialog::Accepted);
    // The dialog and its box are gone: the keyboard is the main window's again, as after a connect.
    m_main.widget().activateWindow();
}

void frmSelectDriver::cmdCancel_Click()
{
    unload();
}

} // namespace testgui
