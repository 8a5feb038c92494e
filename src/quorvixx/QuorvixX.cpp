// SPDX-License-Identifier: LGPL-2.1-or-later
#include "QuorvixX.h"

#include "CameraReportWindow.h"
#include "QuorvixXPrivate.h"
#include "QuorvixXToolbar.h"
#include "QuorvixXVideoArea.h"

#include "engine/source/capturesession.h"
#include "engine/util/background.h"

#include <QApplication>
#include <QClipboard>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QPointer>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTimer>
#include <QToolButton>

#include <cmath>

// The control is a library too: from warnings up unless the program or QT_LOGGING_RULES turns
// the rest on.
Q_LOGGING_CATEGORY(lcControl, "quorvix.control", QtWarningMsg)

namespace quorvix {

// Red sits in the lowest byte and blue in the highest, the reverse of the usual 0xRRGGBB reading.
// For example 0x0080FF gives red 255, green 128, blue 0. Bits above the low 24 are dropped here,
// so setBackColor() checks the range first.
QColor fromPacked(PackedColor color)
{
    return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

// This runs while the control's own d is still being built, so d is not yet set. Code reached from
// here, the constructors of the toolbar and the video area included, must not go through the
// control's d.
QuorvixX::Private::Private(QuorvixX *control)
    : q(control)
    , m_toolbar(new QuorvixXToolbar(control))
    , m_videoArea(new QuorvixXVideoArea(control))
{
    m_drivers.token = std::make_shared<Drivers::Token>(Drivers::Token{control});
}

QuorvixX::QuorvixX(QWidget *parent)
    : QWidget(parent)
    , d(std::make_unique<Private>(this))
{
    setObjectName(QStringLiteral("QuorvixX"));
    d->m_videoArea->setBackColor(fromPacked(d->m_backColor));
    // The buttons take the same public methods a host calls, so a click and a call behave alike.
    // The modes passed here, 1 and 2, are in range, so setDisplayMode() does not throw out of a
    // signal handler.
    connect(toolbarButton(Overlay), &QToolButton::clicked, this, [this] { setDisplayMode(1); });
    connect(toolbarButton(Preview), &QToolButton::clicked, this, [this] { setDisplayMode(2); });
    connect(toolbarButton(Source), &QToolButton::clicked, this, [this] { ShowSourceDialog(); });
    connect(toolbarButton(Format), &QToolButton::clicked, this, [this] { ShowFormatDialog(); });
    connect(toolbarButton(Display), &QToolButton::clicked, this, [this] { ShowDisplayDialog(); });
    connect(toolbarButton(Compression), &QToolButton::clicked, this, [this] { ShowCompressionDialog(); });
    d->m_videoArea->setMenuHandler([this](const QPoint &globalPos) { d->showVideoMenu(globalPos); });
    resize(273, 251);
    updateButtonStates();
    // Qt holds back the resize event of a widget that has not been shown, so the first layout is
    // made here instead of waiting for resizeEvent().
    relayout();
}

QuorvixX::~QuorvixX()
{
    // Nothing here waits: open movies are completed and the device closed in the background (a
    // survey is asked to end, and the close waits for it there).
    d->stopSurvey();
    // Before the state it reaches goes with this object; Qt would delete it only afterwards.
    delete d->m_report.data();
    releaseCaptureFiles();
    d->retireSession();
}

// Applies stored design-time values; the keys are looked up in lower case, and a key that is
// absent leaves its property as it was. An inch is 2540 hundredths of a millimetre, so a stored
// extent of 7223 becomes 7223 * 96 / 2540 = 272.996, rounded to 273 pixels.
void QuorvixX::ReadProperties(const QVariantMap &stored)
{
    // Extents are in hundredths of a millimetre; the screen has 96 pixels to the inch.
    const auto toPixels = [](qint32 himetric) { return int(std::lround(himetric * 96.0 / 2540.0)); };
    // Starting from the current size lets a map that holds just one extent change that dimension
    // alone.
    QSize size = this->size();
    if (stored.contains(QStringLiteral("_extentx")))
        size.setWidth(toPixels(stored.value(QStringLiteral("_extentx")).toInt()));
    if (stored.contains(QStringLiteral("_extenty")))
        size.setHeight(toPixels(stored.value(QStringLiteral("_extenty")).toInt()));
    resize(size);
    // The setters from here on throw QuorvixXError for a value out of range. What was applied
    // before the throw stays applied, the size included, and the properties after it are not read.
    if (stored.contains(QStringLiteral("borderstyle")))
        setBorderStyle(stored.value(QStringLiteral("borderstyle")).toInt());
    if (stored.contains(QStringLiteral("toolbarborder")))
        setToolbarBorder(stored.value(QStringLiteral("toolbarborder")).toInt());
    if (stored.contains(QStringLiteral("backcolor")))
        setBackColor(stored.value(QStringLiteral("backcolor")).toInt());
}

// The number is carried over unchanged from one enum to the other, so both must list the buttons
// in the same order.
QToolButton *QuorvixX::toolbarButton(Button button) const
{
    return d->m_toolbar->button(QuorvixXToolbar::Button(button));
}

QWidget *QuorvixX::toolbar() const { return d->m_toolbar; }
QWidget *QuorvixX::videoArea() const { return d->m_videoArea; }

// The area left for toolbar and video. The inset of 2 must match the frame width drawn in
// paintEvent(), or the children would cover the border or leave a gap. A control of 273 x 251 with
// a border has 269 x 247 inside.
QRect QuorvixX::innerRect() const
{
    const int border = d->m_borderStyle ? 2 : 0;
    return rect().adjusted(border, border, -border, -border);
}

// --- properties ----------------------------------------------------------------------------

qint32 QuorvixX::ToolbarHorizontal() { return d->m_toolbarHorizontal; }
qint32 QuorvixX::ToolbarVertical() { return d->m_toolbarVertical; }
qint16 QuorvixX::TimeLimit() const { return d->m_timeLimitS; }
bool QuorvixX::LimitEnabled() { return d->m_limitEnabled; }
void QuorvixX::setLimitEnabled(bool enabled) { d->m_limitEnabled = enabled; }
qint32 QuorvixX::DisplayMode() { return d->m_displayMode; }
bool QuorvixX::ShowFormatButton() { return d->m_show[Format]; }
void QuorvixX::setShowFormatButton(bool show) { setShown(Format, show); }
bool QuorvixX::ShowCompressionButton() { return d->m_show[Compression]; }
void QuorvixX::setShowCompressionButton(bool show) { setShown(Compression, show); }
bool QuorvixX::ShowDisplayButton() { return d->m_show[Display]; }
void QuorvixX::setShowDisplayButton(bool show) { setShown(Display, show); }
bool QuorvixX::ShowSourceButton() { return d->m_show[Source]; }
void QuorvixX::setShowSourceButton(bool show) { setShown(Source, show); }
bool QuorvixX::ShowPreviewButton() { return d->m_show[Preview]; }
void QuorvixX::setShowPreviewButton(bool show) { setShown(Preview, show); }
bool QuorvixX::ShowOverlayButton() { return d->m_show[Overlay]; }
void QuorvixX::setShowOverlayButton(bool show) { setShown(Overlay, show); }
bool QuorvixX::AbortRightMouse() { return d->m_abortRightMouse; }
void QuorvixX::setAbortRightMouse(bool abort) { d->m_abortRightMouse = abort; }
bool QuorvixX::AbortLeftMouse() { return d->m_abortLeftMouse; }
void QuorvixX::setAbortLeftMouse(bool abort) { d->m_abortLeftMouse = abort; }
bool QuorvixX::CaptureAudio() { return d->m_captureAudio; }
void QuorvixX::setCaptureAudio(bool capture) { d->m_captureAudio = capture; }
bool QuorvixX::HitOKToCapture() { return d->m_hitOKToCapture; }
void QuorvixX::setHitOKToCapture(bool ask) { d->m_hitOKToCapture = ask; }
qint32 QuorvixX::MicroSecPerFrame() const { return d->m_microSecPerFrame; }
QString QuorvixX::BMPFile() { return d->m_bmpFile; }
void QuorvixX::setBMPFile(const QString &fileName) { d->m_bmpFile = fileName; }
QString QuorvixX::AVIFile() { return d->m_aviFile; }
void QuorvixX::setAVIFile(const QString &fileName) { d->m_aviFile = fileName; }
PackedColor QuorvixX::BackColor() const { return d->m_backColor; }
qint32 QuorvixX::ToolbarBorder() { return d->m_toolbarBorder; }
qint32 QuorvixX::BorderStyle() { return d->m_borderStyle; }
bool QuorvixX::ToolbarVisible() { return d->m_toolbarVisible; }
QString QuorvixX::LastError() { return d->m_lastError; }
QString QuorvixX::lastError() const { return d->m_lastError; }
QuorvixX::Scaling QuorvixX::scaling() const { return d->m_scaling; }
QuorvixX::CompressionChoice QuorvixX::compression() const { return d->m_compression; }
// Schedules remembering on each call, even when the choice is the same as before; setDisplayMode()
// in contrast does so just for a change.
void QuorvixX::setCompression(const CompressionChoice &compression)
{
    d->m_compression = compression;
    d->rememberLater();
}

namespace {
// Q_PROPERTY writes (setProperty()) arrive through Qt's generated code, which an exception must
// not cross: there an out-of-range value is logged and refused, the old value kept. The setter's
// refuse() has recorded the reason already; the log says which write by name it was.
template<typename Set>
void writeByName(const char *name, Set set)
{
    // Only the refusal type is caught. The setters check before they store, so a caught refusal
    // means the property still has its old value.
    try {
        set();
    } catch (const QuorvixXError &error) {
        qCWarning(lcControl).noquote() << QStringLiteral("%1 not changed: %2").arg(QLatin1String(name), error.message());
    }
}
} // namespace

void QuorvixX::writeToolbarHorizontal(qint32 v) { writeByName("ToolbarHorizontal", [&] { setToolbarHorizontal(v); }); }
void QuorvixX::writeToolbarVertical(qint32 v) { writeByName("ToolbarVertical", [&] { setToolbarVertical(v); }); }
void QuorvixX::writeTimeLimit(qint16 v) { writeByName("TimeLimit", [&] { setTimeLimit(v); }); }
void QuorvixX::writeDisplayMode(qint32 v) { writeByName("DisplayMode", [&] { setDisplayMode(v); }); }
void QuorvixX::writeMicroSecPerFrame(qint32 v) { writeByName("MicroSecPerFrame", [&] { setMicroSecPerFrame(v); }); }
void QuorvixX::writeBackColor(qint32 v) { writeByName("BackColor", [&] { setBackColor(v); }); }
void QuorvixX::writeToolbarBorder(qint32 v) { writeByName("ToolbarBorder", [&] { setToolbarBorder(v); }); }
void QuorvixX::writeBorderStyle(qint32 v) { writeByName("BorderStyle", [&] { setBorderStyle(v); }); }
void QuorvixX::writeRememberCameraSettings(bool v) { writeByName("RememberCameraSettings", [&] { setRememberCameraSettings(v); }); }

// Places the toolbar and the video area from the stored flags. It keeps no state of its own, so a
// setter that changes the border, a position or the visibility stores the value first and then
// calls this.
void QuorvixX::relayout()
{
    const QRect inner = innerRect();
    d->m_toolbar->setBorder(d->m_toolbarBorder != 0);
    // Without a toolbar the video area gets the whole inner rectangle. The button flags are not
    // looked at here; they take effect at the first layout after the toolbar is visible again.
    if (!d->m_toolbarVisible) {
        d->m_toolbar->hide();
        d->m_videoArea->setGeometry(inner);
        update();
        return;
    }
    int shown = 0;
    for (int b = 0; b < ButtonCount; ++b) {
        toolbarButton(Button(b))->setVisible(d->m_show[b]);
        shown += d->m_show[b] ? 1 : 0;
    }
    // The bar is as wide as its shown buttons need, but never wider than the control's inside.
    const int barWidth = std::min(inner.width(), d->m_toolbar->barWidth(shown));
    const int barHeight = d->m_toolbar->barHeight();
    int x = inner.left();
    // With an inner rectangle from 0 to 272 (width 273) and a bar of 150, the centred bar starts
    // at (273 - 150) / 2 = 61 and the right-hand one at 272 + 1 - 150 = 123. The + 1 is there
    // because QRect::right() is the last pixel inside, not the edge after it.
    if (d->m_toolbarHorizontal == 1)
        x = inner.left() + (inner.width() - barWidth) / 2;
    else if (d->m_toolbarHorizontal == 2)
        x = inner.right() + 1 - barWidth;
    const int y = d->m_toolbarVertical == 1 ? inner.bottom() + 1 - barHeight : inner.top();
    // When no button is shown the bar is hidden, but its height is still taken off the video area
    // below. Only ToolbarVisible gives that row back.
    d->m_toolbar->setGeometry(x, y, shown ? barWidth : 0, barHeight);
    d->m_toolbar->setVisible(shown > 0);
    // The video area takes the rest: the toolbar's row belongs to the toolbar across the width.
    QRect video = inner;
    // Bar and video must meet without gap or overlap. With an inner bottom of 250 and a bar 30
    // high, the bar starts at 250 + 1 - 30 = 221 and the video ends at 250 - 30 = 220.
    if (d->m_toolbarVertical == 1)
        video.setBottom(inner.bottom() - barHeight);
    else
        video.setTop(inner.top() + barHeight);
    d->m_videoArea->setGeometry(video);
    update();
}

// Works everything out afresh from the session, the survey and the capture flags. Nothing watches
// those, so code that changes one of them has to call this afterwards, as setCapturing() does.
void QuorvixX::updateButtonStates()
{
    // Each button is enabled only when it can act: connected, and the driver offers it.
    const bool connected = d->m_session != nullptr;
    // The test of connected comes first in each condition because the session pointer is null
    // without a connection.
    toolbarButton(Overlay)->setEnabled(connected && d->m_session->hasOverlay());
    toolbarButton(Preview)->setEnabled(connected);
    // A survey has the device until it ends.
    const bool surveying = d->m_survey != nullptr;
    toolbarButton(Source)->setEnabled(connected && d->m_session->hasSourceDialog() && !surveying);
    // A new format mid-movie would change the frame size under the open file.
    toolbarButton(Format)->setEnabled(connected && d->m_session->hasFormatDialog() && !d->m_capturing && !d->m_frameByFrame
                                      && !surveying);
    toolbarButton(Display)->setEnabled(connected && d->m_session->hasDisplayDialog());
    toolbarButton(Compression)->setEnabled(connected);
}

void QuorvixX::setStatus(const QString &status)
{
    d->m_videoArea->setStatus(status);
    emit statusChanged(status);
}

// The text to go back to once a passing note ends: empty while frames stream or nothing is
// connected, otherwise the loss of signal. When the session gives no reason, the last recorded
// failure stands in for it.
QString QuorvixX::restingStatus() const
{
    if (!d->m_session || d->m_session->isStreaming())
        return {};
    const QString why = d->m_session->errorString();
    return QStringLiteral("Signal lost: %1").arg(why.isEmpty() ? d->m_lastError : why);
}

void QuorvixX::showSavedNote(const QString &note)
{
    // Long enough to read and copy, short enough not to sit over the preview for good.
    constexpr int kSavedNoteMs = 10000;
    setStatus(note);
    QTimer::singleShot(kSavedNoteMs, this, [this, note] {
        // A status set since then is left alone, since the text no longer matches. The resting
        // status is worked out now and not when the note was shown, because the signal may have
        // been lost or regained in those ten seconds. With the control as context, Qt drops the
        // timer if the control goes first.
        if (d->m_videoArea->status() == note)
            setStatus(restingStatus());
    });
}

// Records a failure for LastError() and shows it, then returns normally; the caller still has to
// return its own failure value. Use refuse() where the caller must be stopped by an exception.
void QuorvixX::fail(const QString &reason)
{
    d->m_lastError = reason;
    d->m_videoArea->setFailure(reason);
    qCDebug(lcControl).noquote() << reason;
}

// Does not return: it always throws. The setters rely on this, calling it before they store
// anything and having no else branch.
void QuorvixX::refuse(const QString &reason)
{
    fail(reason);
    throw QuorvixXError(reason);
}

// Takes the failure off the video area but leaves m_lastError, so LastError() goes on giving the
// latest failure even after a later call succeeds.
void QuorvixX::succeeded()
{
    d->m_videoArea->setFailure({});
}

QString QuorvixX::shownFailure() const
{
    return d->m_videoArea->failure();
}

// The gate for calls that need the device: true when the caller may go on, false when a survey or
// a wait is under way, with the failure already recorded.
bool QuorvixX::notWaiting(const QString &operation)
{
    // The survey holds the device until it ends: a device call now would wait for all of it.
    if (d->m_survey) {
        fail(QStringLiteral("Cannot %1: a camera survey is running").arg(operation));
        return false;
    }
    if (!d->m_waitingFor)
        return true;
    // Both texts must fit the sentence: the operation follows "Cannot", and m_waitingFor comes
    // before "is still in progress", as "making a full-size picture" does.
    fail(QStringLiteral("Cannot %1: %2 is still in progress").arg(operation, QLatin1String(d->m_waitingFor)));
    return false;
}

// Runs work on a background thread while a local event loop keeps this one alive, then returns its
// result. Call it on the application object's thread, where the result is posted. Timers and
// posted events run meanwhile, so other code can change the control's state or even delete it
// before this returns. The error pointer must therefore point to the caller's own storage, not
// into the control.
bool QuorvixX::waitOffThread(const char *threadName, const char *what, std::function<bool(QString *)> work,
                             QString *error)
{
    struct Outcome
    {
        bool done = false;
        bool ok = false;
        QString error;
        QEventLoop *loop = nullptr;
    };
    // Shared with the worker; only ever touched on this thread, through the posted call.
    auto outcome = std::make_shared<Outcome>();
    const QPointer<QuorvixX> alive(this);
    // The pointer itself is kept, here and in the worker, so what must be a string that outlives
    // the call, such as a literal. The earlier value is put back at the end because waits can
    // nest: an event handled during one wait may start another, which finishes first.
    const char *const previous = std::exchange(d->m_waitingFor, what);
    engine::runInBackground(threadName, [outcome, what, work = std::move(work)] {
        QString reason;
        bool ok = false;
        // Whatever happens, the waiting loop must hear back, or it would wait for ever.
        try {
            ok = work(&reason);
        } catch (const std::exception &error) {
            reason = QStringLiteral("%1 failed: %2").arg(QLatin1String(what), QString::fromLocal8Bit(error.what()));
        } catch (...) {
            reason = QStringLiteral("%1 failed").arg(QLatin1String(what));
        }
        // Posted to the application object, which outlives any control or loop that waits.
        QMetaObject::invokeMethod(qApp, [outcome, ok, reason] {
            // If this arrives while an inner wait is running, the outer loop is told to quit but
            // cannot return until the inner one has. The done flag keeps the result for it.
            outcome->done = true;
            outcome->ok = ok;
            outcome->error = reason;
            if (outcome->loop)
                outcome->loop->quit();
        }, Qt::QueuedConnection);
    });
    {
        QEventLoop loop;
        outcome->loop = &loop;
        // Painting and timers go on; clicks and keys wait until the result is in, as they would
        // behind a busy window, so nothing the user does runs inside this call.
        while (!outcome->done) {
            loop.exec(QEventLoop::ExcludeUserInputEvents);
            // Once the application is quitting (a session-end signal, say), every event loop
            // started returns at once; processing events directly still waits for the result
            // instead of spinning.
            if (!outcome->done)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::ExcludeUserInputEvents);
        }
        outcome->loop = nullptr;
    }
    if (error)
        *error = outcome->error;
    // The control may have gone meanwhile.
    if (alive)
        d->m_waitingFor = previous;
    // The outcome is held by this function and not by the control, so it can be read even when the
    // control has been deleted.
    return outcome->ok;
}

// waitOffThread() with the result reported on the control: success clears the shown failure,
// failure records the reason. The caller still gets the true result when the control has gone, and
// must check for that itself before touching a member.
bool QuorvixX::waitLive(const char *threadName, const char *what, std::function<bool(QString *)> work)
{
    const QPointer<QuorvixX> alive(this);
    QString error;
    const bool ok = waitOffThread(threadName, what, std::move(work), &error);
    // Nobody is left to tell when the control has gone meanwhile.
    if (!alive)
        return ok;
    if (ok)
        succeeded();
    else
        fail(error);
    return ok;
}

QString QuorvixX::noSignalReason() const
{
    const QString why = d->m_session ? d->m_session->errorString() : QString();
    return QStringLiteral("No signal: %1").arg(why.isEmpty() ? QStringLiteral("the driver delivers no frames") : why);
}

// The flag and the buttons change together, because the Format button is disabled while capturing.
void QuorvixX::setCapturing(bool capturing)
{
    d->m_capturing = capturing;
    updateButtonStates();
}

// The value is passed on by number, so Scaling and engine::PreviewScaling must keep matching
// values.
void QuorvixX::setScaling(Scaling scaling)
{
    d->m_scaling = scaling;
    d->m_videoArea->setScaling(engine::PreviewScaling(int(scaling)));
}

void QuorvixX::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
    if (d->m_borderStyle) {
        QStyleOptionFrame option;
        option.initFrom(this);
        option.rect = rect();
        // Must equal the inset in innerRect().
        option.lineWidth = 2;
        option.midLineWidth = 0;
        option.state |= QStyle::State_Sunken;
        option.frameShape = QFrame::Panel;
        style()->drawPrimitive(QStyle::PE_Frame, &option, &p, this);
    }
}

void QuorvixX::resizeEvent(QResizeEvent *) { relayout(); }

// The flag is stored even while the toolbar is hidden, and shows once the toolbar is visible.
void QuorvixX::setShown(Button button, bool show)
{
    d->m_show[button] = show;
    relayout();
}

void QuorvixX::setToolbarHorizontal(qint32 position)
{
    if (position < 0 || position > 2)
        refuse(QStringLiteral("ToolbarHorizontal must be 0 (left), 1 (center) or 2 (right), not %1").arg(position));
    d->m_toolbarHorizontal = position;
    relayout();
}

void QuorvixX::setToolbarVertical(qint32 position)
{
    if (position < 0 || position > 1)
        refuse(QStringLiteral("ToolbarVertical must be 0 (top) or 1 (bottom), not %1").arg(position));
    d->m_toolbarVertical = position;
    relayout();
}

// The type caps the limit at 32767 seconds, so only the lower bound needs a check.
void QuorvixX::setTimeLimit(qint16 seconds)
{
    if (seconds <= 0)
        refuse(QStringLiteral("TimeLimit must be at least 1 second, not %1").arg(seconds));
    d->m_timeLimitS = seconds;
}

void QuorvixX::setDisplayMode(qint32 mode)
{
    if (mode < 0 || mode > 2)
        refuse(QStringLiteral("DisplayMode must be 0 (none), 1 (overlay) or 2 (preview), not %1").arg(mode));
    const bool changed = d->m_displayMode != mode;
    d->m_displayMode = mode;
    d->m_videoArea->setDisplayMode(mode);
    // Choosing the mode already set still reaches the video area and clears a shown failure, but
    // gives nothing new to remember.
    if (changed)
        d->rememberLater();
    succeeded();
}

// The time between frames, so a larger number means a slower rate: 33333 is about 30 frames a
// second, 1000000 is one.
void QuorvixX::setMicroSecPerFrame(qint32 periodUs)
{
    if (periodUs <= 0)
        refuse(QStringLiteral("MicroSecPerFrame must be positive, not %1").arg(periodUs));
    d->m_microSecPerFrame = periodUs;
}

// The check comes before fromPacked(), which would mask an oversized value into some other colour:
// 16777216 (0x1000000) would turn out black.
void QuorvixX::setBackColor(const PackedColor &color)
{
    if (color < 0 || color > 0xFFFFFF)
        refuse(QStringLiteral("BackColor %1 is not a colour (0 to 16777215)").arg(color));
    d->m_backColor = color;
    d->m_videoArea->setBackColor(fromPacked(color));
}

void QuorvixX::setToolbarBorder(qint32 border)
{
    if (border < 0 || border > 1)
        refuse(QStringLiteral("ToolbarBorder must be 0 or 1, not %1").arg(border));
    d->m_toolbarBorder = border;
    relayout();
}

void QuorvixX::setBorderStyle(qint32 style)
{
    if (style < 0 || style > 1)
        refuse(QStringLiteral("BorderStyle must be 0 or 1, not %1").arg(style));
    d->m_borderStyle = style;
    relayout();
}

void QuorvixX::setToolbarVisible(bool visible)
{
    d->m_toolbarVisible = visible;
    relayout();
}

// --- frames ------------------------------------------------------------------------------

QImage QuorvixX::currentFrame(QString *why)
{
    // Each early return fills in why without a check, so it must not be null. The reason is a
    // fragment without a capital, since GrabFrame() and CopyFrameToClipboard() put it after their
    // own "No frame to ...:".
    if (!d->m_session) {
        *why = QStringLiteral("no driver is connected");
        return {};
    }
    if (d->m_survey) {
        *why = QStringLiteral("a camera survey is running");
        return {};
    }
    const engine::FrameFeedPtr feed = d->m_session->feed();
    const engine::VideoFrame newest = feed ? feed->latestUndecoded() : engine::VideoFrame();
    if (newest.isNull()) {
        *why = QStringLiteral("the driver has not delivered a frame yet");
        return {};
    }
    // The quick way: a picture that is already there is returned at once, with no worker and no
    // event loop.
    if (!newest.image.isNull())
        return newest.image;
    // Shown smaller than it is, or a camera's JPEG: the full-size picture takes tens of
    // milliseconds to make at 1080p, on a worker.
    QImage image;
    // The worker may write to the local image by reference because waitOffThread() does not return
    // until the work has finished. The feed is captured by copy, so the work uses neither the
    // control nor its session, which may both go during the wait.
    waitOffThread("frame-picture", "making a full-size picture", [feed, &image](QString *error) {
        QString reason;
        image = feed->latestWhole(engine::kWholeFrameWaitMs, &reason).image;
        if (image.isNull())
            *error = reason.isEmpty() ? QStringLiteral("no frame") : reason;
        return !image.isNull();
    }, why);
    // No member may be used between the wait and this return, since the control may have been
    // deleted. The callers check for that with their own QPointer.
    return image;
}

// Returns a null image on failure, with the reason in LastError().
QImage QuorvixX::GrabFrame()
{
    const QPointer<QuorvixX> alive(this);
    QString why;
    const QImage frame = currentFrame(&why);
    // A frame that was made is still handed over although the control has gone; only the
    // reporting, which needs the control, is skipped.
    if (!alive)
        return frame;
    if (frame.isNull())
        fail(QStringLiteral("No frame to grab: %1").arg(why));
    else
        succeeded();
    return frame;
}

bool QuorvixX::CopyFrameToClipboard()
{
    const QPointer<QuorvixX> alive(this);
    QString why;
    const QImage frame = currentFrame(&why);
    // Unlike GrabFrame(), this gives up when the control has gone, and the clipboard keeps what it
    // had.
    if (!alive)
        return false;
    if (frame.isNull()) {
        fail(QStringLiteral("No frame to copy to the clipboard: %1").arg(why));
        return false;
    }
    // Reached only with a real picture, so a failed grab does not replace what the user had
    // copied.
    QGuiApplication::clipboard()->setImage(frame);
    succeeded();
    return true;
}

} // namespace quorvix
