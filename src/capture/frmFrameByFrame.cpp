// SPDX-License-Identifier: LGPL-2.1-or-later
#include "frmFrameByFrame.h"

#include "control/IQuorvixX.h"
#include "forms/Layout.h"
#include "forms/Messages.h"

#include <QLabel>
#include <QPushButton>

#include <limits>

namespace testgui {

frmFrameByFrame::frmFrameByFrame(MainWindow &main)
    : FormDialog(main, "frmFrameByFrame", QStringLiteral("Frame-by-Frame"), Qt::Dialog, layout::frmFrameByFrame)
{
    cmdCapture = commandButton("cmdCapture", QStringLiteral("&Capture Frame"), true, true);
    cmdClose = commandButton("cmdClose", QStringLiteral("C&lose"));
    lblFrames = named(new QLabel(this), "lblFrames");
    lblFrames->setAlignment(Qt::AlignCenter);
    lblFrames->setAutoFillBackground(false); // the dialog's background shows through
    placeWidgets();
    // Every way out goes through Close, so the file always gets closed.
    setCancelButton(cmdClose);

    m_events.onClick(cmdCapture, [this] { cmdCapture_Click(); });
    m_events.onClick(cmdClose, [this] { cmdClose_Click(); });

    Form_Load();
    cmdCapture->setFocus();
}

void frmFrameByFrame::Form_Load()
{
    FramesCaptured = 0;
    lblFrames->setText(QStringLiteral("Frames captured: 0"));
}

void frmFrameByFrame::cmdCapture_Click()
{
    if (m_main.control().CaptureSingleFrame()) {
        // The control still appends frames past the largest count; the count just stops there.
        if (FramesCaptured < std::numeric_limits<qint32>::max())
            ++FramesCaptured;
        lblFrames->setText(QStringLiteral("Frames captured: ") + QString::number(FramesCaptured));
    } else {
        Messages::showError(this, QStringLiteral("An error occured trying to capture a single frame to the AVI file!"),
                            Messages::Icon::Error);
    }
}

void frmFrameByFrame::cmdClose_Click()
{
    bool closed = false;
    try {
        closed = m_main.control().CloseFrameByFrame();
    } catch (...) {
        // The guard reports the error; the dialog goes all the same, as after a failed close.
        unload();
        throw;
    }
    if (!closed)
        Messages::showError(this, QStringLiteral("An error occured trying to close the specified AVI file!"),
                            Messages::Icon::Error);
    unload();
}

} // namespace testgui
