// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CaptureHandlers.h"

#include "capture/FitRule.h"
#include "capture/frmFrameByFrame.h"
#include "control/IQuorvixX.h"
#include "forms/ImageBox.h"
#include "forms/Layout.h"
#include "forms/MainWindow.h"
#include "forms/Messages.h"
#include "forms/WidgetEvents.h"

#include <QComboBox>
#include <QFrame>
#include <QPushButton>
#include <QRadioButton>

namespace testgui {

namespace {

void cmdCaptureBMP_Click(MainWindow &main, const CaptureWidgets &w)
{
    // "as BMP" is looked at first; with neither option selected a bitmap is written.
    qint32 format = 0;
    if (w.optBMP->isChecked())
        format = 0;
    else if (w.optJPEG->isChecked())
        format = 1;
    // Quality follows the entry's position (Low, Medium, High: 0, 50, 100). It is worked out for
    // bitmaps too, from the entry the disabled list still shows.
    qint16 quality = qint16(50 * w.cmbQuality->currentIndex());
    // The control takes both by reference and writes nothing back.
    if (!main.control().CaptureFrame(quality, format))
        Messages::showError(&main.widget(), QStringLiteral("An error occured while capturing the frame..."),
                            Messages::Icon::Warning);
}

void cmdGrabFrame_Click(MainWindow &main, const CaptureWidgets &w)
{
    ImageBox *img = w.imgGrab;
    // Cleared and hidden first, so a failed grab leaves nothing stale on show.
    img->hide();
    img->setPicture(QImage());
    img->setStretch(false);
    img->setPicture(main.control().GrabFrame()); // unstretched, it takes the frame's own size
    if (img->picture().isNull())
        return;

    const QRect inner = w.picGrabContainer->contentsRect();
    const float W = float(inner.width() * layout::kTwipsPerPixel);
    const float H = float(inner.height() * layout::kTwipsPerPixel);
    const Fit fit = fitPicture(W, H, img->widthTwips(), img->heightTwips());
    if (fit.stretch) {
        img->setStretch(true);
        img->setWidthTwips(fit.width);
        img->setHeightTwips(fit.height);
        img->setLeftTwips(fit.left);
        img->setTopTwips(fit.top);
    } else {
        img->setLeftTwips(fit.left);
        img->setTopTwips(fit.top);
    }
    img->show();
}

void cmdCaptureFrameByFrame_Click(MainWindow &main)
{
    if (!main.control().OpenFrameByFrame()) {
        Messages::showError(&main.widget(), QStringLiteral("An error occured trying to open the specified AVI file!"),
                            Messages::Icon::Error);
        return;
    }
    // A fresh dialog each time, so its count starts at 0; it closes the file when it goes.
    frmFrameByFrame dialog(main);
    dialog.exec();
}

} // namespace

void bindCapture(MainWindow &main, const CaptureWidgets &w)
{
    WidgetEvents &events = main.events();
    quorvix::IQuorvixX *c = &main.control();
    QWidget *window = &main.widget();

    events.onClick(w.cmdCaptureBMP, [&main, w] { cmdCaptureBMP_Click(main, w); });
    events.onClick(w.cmdCaptureAVI, [window, c] {
        if (!c->CaptureAVI())
            Messages::showError(window, QStringLiteral("An error occured while capturing the movie..."),
                                Messages::Icon::Warning);
    });
    events.onClick(w.cmdClipboardCopy, [window, c] {
        if (!c->CopyFrameToClipboard())
            Messages::showError(window, QStringLiteral("An error occurred while copying the frame to the clipboard!"),
                                Messages::Icon::Error);
    });

    // The quality list only means something for JPEG; disabling it keeps its entry.
    const auto qualityFollowsFormat = [w] { w.cmbQuality->setEnabled(!w.optBMP->isChecked()); };
    events.onClick(w.optBMP, qualityFollowsFormat);
    events.onClick(w.optJPEG, qualityFollowsFormat);

    events.onClick(w.cmdGrabFrame, [&main, w] { cmdGrabFrame_Click(main, w); });
    events.onClick(w.cmdCaptureFrameByFrame, [&main] { cmdCaptureFrameByFrame_Click(main); });
}

} // namespace testgui
