#include "CaptureHandlers.h"

#include "app/ImageBox.h"
#include "app/Layout.h"
#include "app/Messages.h"
#include "app/frmMain.h"
#include "capture/FitRule.h"
#include "capture/frmFrameByFrame.h"

#include <QComboBox>
#include <QFrame>
#include <QPushButton>
#include <QRadioButton>

namespace testgui {

namespace {

void cmdCaptureBMP_Click(frmMain &f)
{
    // "as BMP" is looked at first; with neither option selected a bitmap is written.
    qint32 format = 0;
    if (f.optBMP->isChecked())
        format = 0;
    else if (f.optJPEG->isChecked())
        format = 1;
    // Quality follows the entry's position (Low, Medium, High: 0, 50, 100). It is worked out for
    // bitmaps too, from the entry the disabled list still shows.
    qint16 quality = qint16(50 * f.cmbQuality->currentIndex());
    // The control takes both by reference; what it leaves in them is of no interest.
    if (!f.control().CaptureFrame(quality, format))
        Messages::showError(&f, QStringLiteral("An error occured while capturing the frame..."), Messages::Icon::Warning);
}

void cmdGrabFrame_Click(frmMain &f)
{
    ImageBox *img = f.imgGrab;
    // Cleared and hidden first, so a failed grab leaves nothing stale on show.
    img->hide();
    img->setPicture(QImage());
    img->setStretch(false);
    img->setPicture(f.control().GrabFrame()); // unstretched, it takes the frame's own size
    if (img->picture().isNull())
        return;

    const QRect inner = f.picGrabContainer->contentsRect();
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

void cmdCaptureFrameByFrame_Click(frmMain &f)
{
    if (!f.control().OpenFrameByFrame()) {
        Messages::showError(&f, QStringLiteral("An error occured trying to open the specified AVI file!"),
                            Messages::Icon::Error);
        return;
    }
    // A fresh dialog each time, so its count starts at 0; it closes the file when it goes.
    frmFrameByFrame dialog(f);
    dialog.exec();
}

} // namespace

void bindCapture(frmMain &f)
{
    WidgetEvents &events = f.events();
    quorvix::IQuorvixX *c = f.QuorvixX1;

    events.onClick(f.cmdCaptureBMP, [&f] { cmdCaptureBMP_Click(f); });
    events.onClick(f.cmdCaptureAVI, [&f, c] {
        if (!c->CaptureAVI())
            Messages::showError(&f, QStringLiteral("An error occured while capturing the movie..."), Messages::Icon::Warning);
    });
    events.onClick(f.cmdClipboardCopy, [&f, c] {
        if (!c->CopyFrameToClipboard())
            Messages::showError(&f, QStringLiteral("An error occurred while copying the frame to the clipboard!"),
                                Messages::Icon::Error);
    });

    // The quality list only means something for JPEG; disabling it keeps its entry.
    const auto qualityFollowsFormat = [&f] { f.cmbQuality->setEnabled(!f.optBMP->isChecked()); };
    events.onClick(f.optBMP, qualityFollowsFormat);
    events.onClick(f.optJPEG, qualityFollowsFormat);

    events.onClick(f.cmdGrabFrame, [&f] { cmdGrabFrame_Click(f); });
    events.onClick(f.cmdCaptureFrameByFrame, [&f] { cmdCaptureFrameByFrame_Click(f); });
}

} // namespace testgui
