// SPDX-License-Identifier: LGPL-2.1-or-later
// The driver's dialogs and the About box.
#include "QuorvixXPrivate.h"

#include "CompressionDialog.h"
#include "DisplayDialog.h"
#include "FormatDialog.h"
#include "FormatWait.h"
#include "SourceDialog.h"

#include "engine/output/audio/audiosource.h"
#include "engine/source/capturesession.h"

#include <QDeadlineTimer>
#include <QMessageBox>
#include <QPointer>

#include <jconfig.h>
#include <libyuv/version.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <memory>

namespace quorvix {

namespace {

// Runs `dialog` modally. The dialog is the control's child, so a host that deletes the control
// while the dialog is open deletes the dialog too: the QPointer notices, and nothing is applied.
template<typename Dialog>
bool runDialog(const QPointer<Dialog> &dialog)
{
    const int result = dialog->exec();
    return dialog && result == QDialog::Accepted;
}

// Deletes a dialog made by runDialog's caller unless it already went with the control.
template<typename Dialog>
struct DialogOwner
{
    QPointer<Dialog> dialog;
    ~DialogOwner() { delete dialog.data(); }
};

QString libraryVersion(unsigned version)
{
    return QStringLiteral("%1.%2.%3").arg(AV_VERSION_MAJOR(version)).arg(AV_VERSION_MINOR(version)).arg(AV_VERSION_MICRO(version));
}

} // namespace

bool QuorvixX::ShowSourceDialog()
{
    if (!d->dialogAvailable(QStringLiteral("Source"), &engine::CaptureSession::hasSourceDialog))
        return false;
    if (!notWaiting(QStringLiteral("show the Source dialog")))
        return false;
    // Every control is a query to the device, which a camera answers over USB: on a worker, as
    // are the changes.
    const std::shared_ptr<engine::CaptureSession> held = d->m_session;
    const QPointer<QuorvixX> alive(this);
    QList<engine::ControlInfo> controls;
    waitOffThread("device-settings", "reading the device's settings", [held, &controls](QString *) {
        controls = held->controls();
        return true;
    });
    if (!alive || !d->stillConnected(held.get(), QStringLiteral("Source")))
        return false;
    DialogOwner<SourceDialog> owner{new SourceDialog(held->driver().name, controls, this)};
    owner.dialog->setRemember(!held->driver().identity.isEmpty(), d->m_rememberSettings);
    if (!runDialog(owner.dialog))
        return false;
    if (!d->stillConnected(held.get(), QStringLiteral("Source")))
        return false;
    const QList<SourceDialog::Change> changes = owner.dialog->changes();
    const bool remember = owner.dialog->rememberSettings();
    QStringList failures;
    waitOffThread("device-settings", "changing the device's settings", [held, changes, &failures](QString *) {
        for (const SourceDialog::Change &change : changes) {
            QString reason;
            if (!held->setControl(change.id, change.value, &reason))
                failures.append(QStringLiteral("%1: %2").arg(change.name, reason));
        }
        return failures.isEmpty();
    });
    if (!alive)
        return failures.isEmpty();
    if (!d->stillConnected(held.get(), QStringLiteral("Source")))
        return false;
    // What was changed is remembered too, also when some of it could not be.
    QString rememberError;
    if (remember != d->m_rememberSettings) {
        try {
            setRememberCameraSettings(remember);
        } catch (const QuorvixXError &error) {
            rememberError = error.message();
        }
        if (!alive)
            return false;
    } else if (!d->rememberNow(&rememberError)) {
        rememberError = tr("Cannot remember the camera's settings: %1").arg(rememberError);
    }
    if (!alive)
        return false;
    // Shown in the band like any member's failure, not in a box of the dialog's own.
    if (!failures.isEmpty()) {
        fail(tr("Some settings could not be changed: %1").arg(failures.join(QStringLiteral("; "))));
        return false;
    }
    if (!rememberError.isEmpty()) {
        fail(rememberError);
        return false;
    }
    succeeded();
    return true;
}

QString QuorvixX::formatLockedBy() const
{
    if (d->m_capturing)
        return QStringLiteral("a capture is running");
    if (d->m_frameByFrame)
        return QStringLiteral("a frame-by-frame movie is open");
    return {};
}

bool QuorvixX::formatUnlocked()
{
    if (const QString busy = formatLockedBy(); !busy.isEmpty()) {
        fail(QStringLiteral("Cannot change the format: %1").arg(busy));
        return false;
    }
    return true;
}

bool QuorvixX::Private::dialogAvailable(const QString &title, bool (engine::CaptureSession::*offered)() const)
{
    if (!m_session) {
        q->fail(QStringLiteral("Cannot show the %1 dialog: no driver is connected").arg(title));
        return false;
    }
    if (offered && !(m_session.get()->*offered)()) {
        q->fail(QStringLiteral("%1 has no %2 dialog").arg(m_session->driver().name, title));
        return false;
    }
    return true;
}

bool QuorvixX::Private::stillConnected(const engine::CaptureSession *session, const QString &title)
{
    // Compared, not asked: a session let go of lives on while its device closes (callers hold it,
    // so its address cannot have been reused meanwhile).
    if (!session || session != m_session.get()) {
        q->fail(QStringLiteral("The driver was disconnected while the %1 dialog was open").arg(title));
        return false;
    }
    return true;
}

bool QuorvixX::ShowFormatDialog()
{
    if (!d->dialogAvailable(QStringLiteral("Format"), &engine::CaptureSession::hasFormatDialog))
        return false;
    if (!formatUnlocked() || !notWaiting(QStringLiteral("show the Format dialog")))
        return false;
    const std::shared_ptr<engine::CaptureSession> session = d->m_session;
    const engine::FormatChoice current = session->currentFormat();
    DialogOwner<FormatDialog> owner{new FormatDialog(session->driver().name, session->formats(), current, this)};
    if (!runDialog(owner.dialog))
        return false;
    if (!d->stillConnected(session.get(), QStringLiteral("Format")))
        return false;
    // The host may have started a movie while the dialog was open.
    if (!formatUnlocked())
        return false;
    const engine::FormatChoice chosen = owner.dialog->selectedFormat();
    if (!chosen.isValid()) {
        fail(QStringLiteral("%1 lists no formats to choose from").arg(session->driver().name));
        return false;
    }
    if (engine::sameFormatAndRate(chosen, current)) {
        succeeded();
        return true; // restarting the stream for nothing would only drop frames
    }
    const QPointer<QuorvixX> alive(this);
    QString reason;
    const bool changed = d->changeFormat(chosen, &reason);
    if (!alive)
        return changed;
    if (!d->stillConnected(session.get(), QStringLiteral("Format")))
        return false;
    if (!changed) {
        // The session has gone back to the previous format (or reports the signal lost).
        fail(tr("The format could not be changed: %1").arg(reason));
        return false;
    }
    if (!d->rememberNow(&reason)) {
        if (alive)
            fail(tr("Cannot remember the camera's settings: %1").arg(reason));
        return false;
    }
    succeeded();
    return true;
}

bool QuorvixX::Private::changeFormat(const engine::FormatChoice &format, QString *error)
{
    // Restarting a stream is a dozen device calls, each of which a camera may answer late.
    const std::shared_ptr<engine::CaptureSession> held = m_session;
    return q->waitOffThread("format-change", "changing the format", [held, format](QString *reason) {
        if (!held->setFormat(format, reason))
            return false;
        // A host grabbing right after expects the new size: wait (briefly) for the first frame in
        // it rather than hand out one left over from the old format. The size is the one the
        // driver applied, which may differ from the one asked for.
        held->waitForFrameOfSize(held->currentFormat().size, kNewFormatWaitMs);
        return true;
    }, error);
}

bool QuorvixX::ShowDisplayDialog()
{
    if (!d->dialogAvailable(QStringLiteral("Display"), &engine::CaptureSession::hasDisplayDialog))
        return false;
    const std::shared_ptr<engine::CaptureSession> session = d->m_session;
    DialogOwner<DisplayDialog> owner{new DisplayDialog(d->m_scaling, this)};
    if (!runDialog(owner.dialog))
        return false;
    if (!d->stillConnected(session.get(), QStringLiteral("Display")))
        return false;
    setScaling(owner.dialog->scaling());
    succeeded();
    return true;
}

bool QuorvixX::ShowCompressionDialog()
{
    // Compression is the control's own (it writes the movies), so every driver offers it.
    if (!d->dialogAvailable(QStringLiteral("Compression")))
        return false;
    const std::shared_ptr<engine::CaptureSession> session = d->m_session;
    DialogOwner<CompressionDialog> owner{new CompressionDialog(d->m_compression, this)};
    if (!runDialog(owner.dialog))
        return false;
    if (!d->stillConnected(session.get(), QStringLiteral("Compression")))
        return false;
    setCompression(owner.dialog->choice());
    succeeded();
    return true;
}

void QuorvixX::AboutBox()
{
    QString libraries;
    const auto addRow = [&libraries](const QString &name, const QString &version) {
        libraries += QStringLiteral("<tr><td>%1</td><td>&nbsp;&nbsp;%2</td></tr>").arg(name.toHtmlEscaped(), version.toHtmlEscaped());
    };
    addRow(QStringLiteral("Qt"), QString::fromLatin1(qVersion()));
    addRow(QStringLiteral("FFmpeg"), QString::fromLatin1(av_version_info()));
    addRow(QStringLiteral("libavformat"), libraryVersion(avformat_version()));
    addRow(QStringLiteral("libavcodec"), libraryVersion(avcodec_version()));
    // Asking loads libavdevice and the audio and X11 libraries behind it: on a worker.
    unsigned deviceVersion = 0;
    const QPointer<QuorvixX> alive(this);
    waitOffThread("library-load", "reading library versions", [&deviceVersion](QString *) {
        deviceVersion = engine::deviceLibraryVersion();
        return true;
    });
    if (!alive)
        return;
    if (deviceVersion)
        addRow(QStringLiteral("libavdevice"), libraryVersion(deviceVersion));
    addRow(QStringLiteral("libswscale"), libraryVersion(swscale_version()));
    addRow(QStringLiteral("libswresample"), libraryVersion(swresample_version()));
    addRow(QStringLiteral("libavutil"), libraryVersion(avutil_version()));
    addRow(QStringLiteral("libyuv"), QString::number(LIBYUV_VERSION));
    // libjpeg-turbo's libjpeg API has no run-time version query; this is the one built against.
    addRow(QStringLiteral("libjpeg-turbo"), QStringLiteral("%1.%2.%3")
                                                .arg(LIBJPEG_TURBO_VERSION_NUMBER / 1000000)
                                                .arg(LIBJPEG_TURBO_VERSION_NUMBER / 1000 % 1000)
                                                .arg(LIBJPEG_TURBO_VERSION_NUMBER % 1000));

    auto *box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("aboutBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(tr("About QuorvixX"));
    box->setIcon(QMessageBox::Information);
    box->setTextFormat(Qt::RichText);
    box->setText(QStringLiteral("<b>QuorvixX video capture control</b><br>Version %1"
                                "<p>Libraries in use:</p><table>%2</table>")
                     .arg(QLatin1String(engine::kProgramVersion), libraries));
    box->setStandardButtons(QMessageBox::Ok);
    box->exec();
}

} // namespace quorvix
