#include "frmFrameByFrame.h"

#include "app/Layout.h"
#include "app/Messages.h"
#include "app/frmMain.h"

#include <QLabel>
#include <QPushButton>

#include <limits>

namespace testgui {

frmFrameByFrame::frmFrameByFrame(frmMain &main)
    // A fixed dialog frame with a title and nothing else: no close button, system menu or
    // min/max. Owned by the main window, so it gets no task-bar entry of its own.
    : QDialog(&main, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
    , m_main(main)
{
    setObjectName(QStringLiteral("frmFrameByFrame"));
    setWindowTitle(QStringLiteral("Frame-by-Frame"));
    setFont(dialogFont());
    setModal(true);

    cmdCapture = new QPushButton(QStringLiteral("&Capture Frame"), this);
    cmdCapture->setObjectName(QStringLiteral("cmdCapture"));
    cmdCapture->setFont(dialogFont(true));
    cmdCapture->setDefault(true);
    cmdClose = new QPushButton(QStringLiteral("C&lose"), this);
    cmdClose->setObjectName(QStringLiteral("cmdClose"));
    lblFrames = new QLabel(this);
    lblFrames->setObjectName(QStringLiteral("lblFrames"));
    lblFrames->setAlignment(Qt::AlignCenter);
    lblFrames->setAutoFillBackground(false); // the dialog's background shows through

    layout::apply(this, layout::frmFrameByFrame);
    setGeometry(layout::clientRect(layout::frmFrameByFrame));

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

void frmFrameByFrame::unload()
{
    m_unloading = true;
    QDialog::done(QDialog::Rejected);
}

void frmFrameByFrame::reject()
{
    // Esc and a window manager's close both arrive here; they press Close so the file gets closed.
    if (m_unloading)
        QDialog::reject();
    else
        cmdClose->click();
}

} // namespace testgui
