#include "QuorvixX.h"

#include "QuorvixXToolbar.h"
#include "QuorvixXVideoArea.h"

#include "engine/output/movie/moviewriter.h"
#include "engine/output/files/writejournal.h"
#include "engine/source/capturesession.h"
#include "engine/source/driverlist.h"
#include "engine/source/framesource.h"
#include "engine/util/background.h"

#include <QApplication>
#include <QClipboard>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPointer>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTimer>
#include <QToolButton>

#include <cmath>

Q_LOGGING_CATEGORY(lcControl, "quorvix.control")

namespace quorvix {

QColor fromPacked(PackedColor color)
{
    return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

// --- control ------------------------------------------------------------------------------

namespace {
// Files still being completed when the program ends are waited for, so none is cut short.
void waitForFilesAtExit()
{
    engine::waitForBackgroundWork();
}

// Tells the user, in one box that does not block anything, what the start-up check mended.
void reportRecovery(QWidget *control, const QList<engine::RecoveryNote> &notes)
{
    QStringList lines;
    bool problem = false;
    for (const engine::RecoveryNote &note : notes) {
        lines << note.message;
        problem = problem || note.problem;
    }
    if (lines.isEmpty())
        return;
    if (!control) {
        for (const QString &line : std::as_const(lines))
            qCWarning(lcControl).noquote() << line;
        return;
    }
    auto *box = new QMessageBox(problem ? QMessageBox::Warning : QMessageBox::Information,
                                QStringLiteral("QuorvixX"), lines.join(QStringLiteral("\n\n")), QMessageBox::Ok,
                                control->window());
    box->setObjectName(QStringLiteral("recoveryBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// Writes that a crash, kill or power cut interrupted are found and mended once per program run,
// off the UI thread (a repair reads the whole movie).
void recoverInterruptedWritesOnce(QWidget *control)
{
    static bool started = false;
    if (std::exchange(started, true))
        return;
    QPointer<QWidget> guard(control);
    engine::runInBackground("write-recovery", [guard] {
        const QList<engine::RecoveryNote> notes = engine::recoverInterruptedWrites();
        if (notes.isEmpty() || !QCoreApplication::instance())
            return;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [guard, notes] { reportRecovery(guard.data(), notes); },
                                  Qt::QueuedConnection);
    });
}
} // namespace

// After a camera is lost, the listing is read now and then until the same camera is back.
constexpr int kReturnPollMs = 500;

struct QuorvixX::Drivers
{
    QList<engine::DriverInfo> listed; // what DriverCount() read last
    bool read = false;
    QTimer *returnTimer = nullptr;
    engine::DriverInfo lost; // the camera waited for
    bool probing = false;
    // Lets a listing that finishes after the control is gone find nobody to tell.
    struct Token
    {
        QuorvixX *control;
    };
    std::shared_ptr<Token> token;
};

QuorvixX::QuorvixX(QWidget *parent)
    : QWidget(parent)
    , m_toolbar(new QuorvixXToolbar(this))
    , m_videoArea(new QuorvixXVideoArea(this))
    , m_drivers(std::make_unique<Drivers>())
{
    m_drivers->token = std::make_shared<Drivers::Token>(Drivers::Token{this});
    static const bool exitWaitRegistered = [] {
        qAddPostRoutine(waitForFilesAtExit);
        return true;
    }();
    Q_UNUSED(exitWaitRegistered);
    recoverInterruptedWritesOnce(this);
    setObjectName(QStringLiteral("QuorvixX"));
    m_videoArea->setBackColor(fromPacked(m_backColor));
    connect(toolbarButton(Overlay), &QToolButton::clicked, this, [this] { setDisplayMode(1); });
    connect(toolbarButton(Preview), &QToolButton::clicked, this, [this] { setDisplayMode(2); });
    connect(toolbarButton(Source), &QToolButton::clicked, this, [this] { ShowSourceDialog(); });
    connect(toolbarButton(Format), &QToolButton::clicked, this, [this] { ShowFormatDialog(); });
    connect(toolbarButton(Display), &QToolButton::clicked, this, [this] { ShowDisplayDialog(); });
    connect(toolbarButton(Compression), &QToolButton::clicked, this, [this] { ShowCompressionDialog(); });
    resize(273, 251);
    updateButtonStates();
    relayout();
}

QuorvixX::~QuorvixX()
{
    // Nothing here waits: open movies are completed in the background.
    releaseCaptureFiles();
    if (m_session)
        m_session->close();
}

void QuorvixX::ReadProperties(const QVariantMap &stored)
{
    // Extents are in hundredths of a millimetre; the screen has 96 pixels to the inch.
    const auto toPixels = [](qint32 himetric) { return int(std::lround(himetric * 96.0 / 2540.0)); };
    QSize size = this->size();
    if (stored.contains(QStringLiteral("_extentx")))
        size.setWidth(toPixels(stored.value(QStringLiteral("_extentx")).toInt()));
    if (stored.contains(QStringLiteral("_extenty")))
        size.setHeight(toPixels(stored.value(QStringLiteral("_extenty")).toInt()));
    resize(size);
    if (stored.contains(QStringLiteral("borderstyle")))
        setBorderStyle(stored.value(QStringLiteral("borderstyle")).toInt());
    if (stored.contains(QStringLiteral("toolbarborder")))
        setToolbarBorder(stored.value(QStringLiteral("toolbarborder")).toInt());
    if (stored.contains(QStringLiteral("backcolor")))
        setBackColorValue(stored.value(QStringLiteral("backcolor")).toInt());
}

QToolButton *QuorvixX::toolbarButton(Button button) const
{
    return m_toolbar->button(QuorvixXToolbar::Button(button));
}

QWidget *QuorvixX::toolbar() const { return m_toolbar; }
QWidget *QuorvixX::videoArea() const { return m_videoArea; }

QRect QuorvixX::innerRect() const
{
    const int border = m_borderStyle ? 2 : 0;
    return rect().adjusted(border, border, -border, -border);
}

void QuorvixX::relayout()
{
    const QRect inner = innerRect();
    m_toolbar->setBorder(m_toolbarBorder != 0);
    if (!m_toolbarVisible) {
        m_toolbar->hide();
        m_videoArea->setGeometry(inner);
        update();
        return;
    }
    int shown = 0;
    for (int b = 0; b < ButtonCount; ++b) {
        toolbarButton(Button(b))->setVisible(m_show[b]);
        shown += m_show[b] ? 1 : 0;
    }
    const int barWidth = std::min(inner.width(), m_toolbar->barWidth(shown));
    const int barHeight = m_toolbar->barHeight();
    int x = inner.left();
    if (m_toolbarHorizontal == 1)
        x = inner.left() + (inner.width() - barWidth) / 2;
    else if (m_toolbarHorizontal == 2)
        x = inner.right() + 1 - barWidth;
    const int y = m_toolbarVertical == 1 ? inner.bottom() + 1 - barHeight : inner.top();
    m_toolbar->setGeometry(x, y, shown ? barWidth : 0, barHeight);
    m_toolbar->setVisible(shown > 0);
    // The video area takes the rest: the toolbar's row belongs to the toolbar across the width.
    QRect video = inner;
    if (m_toolbarVertical == 1)
        video.setBottom(inner.bottom() - barHeight);
    else
        video.setTop(inner.top() + barHeight);
    m_videoArea->setGeometry(video);
    update();
}

void QuorvixX::updateButtonStates()
{
    // Each button is enabled only when it can act: connected, and the driver offers it.
    const bool connected = m_session != nullptr;
    toolbarButton(Overlay)->setEnabled(connected && m_session->hasOverlay());
    toolbarButton(Preview)->setEnabled(connected);
    toolbarButton(Source)->setEnabled(connected && m_session->hasSourceDialog());
    // A new format mid-movie would change the frame size under the open file.
    toolbarButton(Format)->setEnabled(connected && m_session->hasFormatDialog() && !m_capturing && !m_frameByFrame);
    toolbarButton(Display)->setEnabled(connected && m_session->hasDisplayDialog());
    toolbarButton(Compression)->setEnabled(connected);
}

void QuorvixX::setStatus(const QString &status)
{
    m_videoArea->setStatus(status);
    emit statusChanged(status);
}

void QuorvixX::fail(const QString &reason)
{
    m_lastError = reason;
    m_videoArea->setFailure(reason);
    qCWarning(lcControl).noquote() << reason;
}

void QuorvixX::refuse(const QString &reason)
{
    fail(reason);
    throw QuorvixXError(reason);
}

void QuorvixX::succeeded()
{
    m_videoArea->setFailure({});
}

QString QuorvixX::shownFailure() const
{
    return m_videoArea->failure();
}

void QuorvixX::refuseWrite(const char *name, const QuorvixXError &error)
{
    // fail() has recorded the reason already; say which write by name it was.
    qCWarning(lcControl).noquote() << QStringLiteral("%1 not changed: %2").arg(QLatin1String(name), error.message());
}

bool QuorvixX::notWaiting(const QString &operation)
{
    if (!m_waitingFor)
        return true;
    fail(QStringLiteral("Cannot %1: %2 is still in progress").arg(operation, QLatin1String(m_waitingFor)));
    return false;
}

bool QuorvixX::waitLive(const char *threadName, const char *what, std::function<bool(QString *)> work)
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
    const char *const previous = std::exchange(m_waitingFor, what);
    engine::runInBackground(threadName, [outcome, work = std::move(work)] {
        QString reason;
        const bool ok = work(&reason);
        // Posted to the application object, which outlives any control or loop that waits.
        QMetaObject::invokeMethod(qApp, [outcome, ok, reason] {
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
    // The control may have gone meanwhile, together with anyone to tell.
    if (!alive)
        return outcome->ok;
    m_waitingFor = previous;
    if (outcome->ok)
        succeeded();
    else
        fail(outcome->error);
    return outcome->ok;
}

QString QuorvixX::noSignalReason() const
{
    const QString why = m_session ? m_session->errorString() : QString();
    return QStringLiteral("No signal: %1").arg(why.isEmpty() ? QStringLiteral("the driver delivers no frames") : why);
}

void QuorvixX::setCapturing(bool capturing)
{
    m_capturing = capturing;
    updateButtonStates();
}

void QuorvixX::setScaling(Scaling scaling)
{
    m_scaling = scaling;
    m_videoArea->setScaling(engine::PreviewScaling(int(scaling)));
}

void QuorvixX::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
    if (m_borderStyle) {
        QStyleOptionFrame option;
        option.initFrom(this);
        option.rect = rect();
        option.lineWidth = 2;
        option.midLineWidth = 0;
        option.state |= QStyle::State_Sunken;
        option.frameShape = QFrame::Panel;
        style()->drawPrimitive(QStyle::PE_Frame, &option, &p, this);
    }
}

void QuorvixX::resizeEvent(QResizeEvent *) { relayout(); }

void QuorvixX::setShown(Button button, bool show)
{
    m_show[button] = show;
    relayout();
}

void QuorvixX::setToolbarHorizontal(qint32 position)
{
    if (position < 0 || position > 2)
        refuse(QStringLiteral("ToolbarHorizontal must be 0 (left), 1 (center) or 2 (right), not %1").arg(position));
    m_toolbarHorizontal = position;
    relayout();
}

void QuorvixX::setToolbarVertical(qint32 position)
{
    if (position < 0 || position > 1)
        refuse(QStringLiteral("ToolbarVertical must be 0 (top) or 1 (bottom), not %1").arg(position));
    m_toolbarVertical = position;
    relayout();
}

void QuorvixX::setTimeLimit(qint16 seconds)
{
    if (seconds <= 0)
        refuse(QStringLiteral("TimeLimit must be at least 1 second, not %1").arg(seconds));
    m_timeLimitS = seconds;
}

void QuorvixX::setDisplayMode(qint32 mode)
{
    if (mode < 0 || mode > 2)
        refuse(QStringLiteral("DisplayMode must be 0 (none), 1 (overlay) or 2 (preview), not %1").arg(mode));
    m_displayMode = mode;
    m_videoArea->setDisplayMode(mode);
}

void QuorvixX::setMicroSecPerFrame(qint32 periodUs)
{
    if (periodUs <= 0)
        refuse(QStringLiteral("MicroSecPerFrame must be positive, not %1").arg(periodUs));
    m_microSecPerFrame = periodUs;
}

void QuorvixX::setBackColorValue(PackedColor color)
{
    if (color < 0 || color > 0xFFFFFF)
        refuse(QStringLiteral("BackColor %1 is not a colour (0 to 16777215)").arg(color));
    m_backColor = color;
    m_videoArea->setBackColor(fromPacked(color));
}

void QuorvixX::setToolbarBorder(qint32 border)
{
    if (border < 0 || border > 1)
        refuse(QStringLiteral("ToolbarBorder must be 0 or 1, not %1").arg(border));
    m_toolbarBorder = border;
    relayout();
}

void QuorvixX::setBorderStyle(qint32 style)
{
    if (style < 0 || style > 1)
        refuse(QStringLiteral("BorderStyle must be 0 or 1, not %1").arg(style));
    m_borderStyle = style;
    relayout();
}

void QuorvixX::setToolbarVisible(bool visible)
{
    m_toolbarVisible = visible;
    relayout();
}

// --- drivers and connection -------------------------------------------------------------

qint16 QuorvixX::DriverCount()
{
    // Read afresh: cameras come and go. Names, versions and Connect then use this same reading,
    // so an index means the device it meant when the list was read.
    m_drivers->listed = engine::listDrivers();
    m_drivers->read = true;
    return qint16(std::min<qsizetype>(m_drivers->listed.size(), std::numeric_limits<qint16>::max()));
}

const QList<engine::DriverInfo> &QuorvixX::driverSnapshot()
{
    if (!m_drivers->read)
        DriverCount();
    return m_drivers->listed;
}

QString QuorvixX::DriverName(qint16 &index)
{
    const auto &drivers = driverSnapshot();
    if (index < 0 || index >= drivers.size())
        refuse(QStringLiteral("there is no driver at index %1").arg(index));
    return drivers[index].name;
}

QString QuorvixX::DriverVersion(qint16 &index)
{
    const auto &drivers = driverSnapshot();
    if (index < 0 || index >= drivers.size())
        refuse(QStringLiteral("there is no driver at index %1").arg(index));
    return drivers[index].version;
}

bool QuorvixX::DriverHasDlgVideoDisplay() { return m_session && m_session->hasDisplayDialog(); }
bool QuorvixX::DriverHasDlgVideoFormat() { return m_session && m_session->hasFormatDialog(); }
bool QuorvixX::DriverHasDlgVideoSource() { return m_session && m_session->hasSourceDialog(); }
bool QuorvixX::DriverHasOverlay() { return m_session && m_session->hasOverlay(); }

bool QuorvixX::Connect(qint16 index)
{
    const auto &drivers = driverSnapshot();
    if (index < 0 || index >= drivers.size()) {
        fail(QStringLiteral("Cannot connect to driver %1: there are %2 drivers").arg(index).arg(drivers.size()));
        return false;
    }
    // The very device that was listed: a camera that has gone, or whose number another one has
    // taken since, is refused rather than swapped for whatever is there now.
    const engine::DriverInfo driver = drivers[index];
    return connectWith(QStringLiteral("Cannot connect to driver %1").arg(index),
                       [driver](engine::CaptureSession &session, QString *error) { return session.open(driver, error); });
}

bool QuorvixX::connectSource(std::unique_ptr<engine::FrameSource> source)
{
    return connectWith(QStringLiteral("Cannot connect"), [&source](engine::CaptureSession &session, QString *error) {
        return session.open(std::move(source), error);
    });
}

bool QuorvixX::connectWith(const QString &failureText,
                           const std::function<bool(engine::CaptureSession &, QString *)> &open)
{
    if (m_session)
        Disconnect(); // also ends any wait for a lost camera
    auto session = std::make_unique<engine::CaptureSession>();
    QString error;
    if (!open(*session, &error)) {
        fail(QStringLiteral("%1: %2").arg(failureText, error));
        return false;
    }
    adoptSession(std::move(session));
    return true;
}

void QuorvixX::adoptSession(std::unique_ptr<engine::CaptureSession> session)
{
    connect(session.get(), &engine::CaptureSession::frameAvailable, m_videoArea, [this] {
        if (m_displayMode != 0)
            m_videoArea->update();
    });
    connect(session.get(), &engine::CaptureSession::signalLost, this, [this](const QString &reason) {
        fail(reason);
        setStatus(QStringLiteral("Signal lost: %1").arg(reason));
        watchForReturn();
    });
    m_session = std::move(session);
    m_lastError.clear();
    succeeded();
    setStatus({});
    m_videoArea->setFeed(m_session->feed(), m_session->hasOverlay());
    updateButtonStates();
}

void QuorvixX::watchForReturn()
{
    if (!m_session || m_session->driver().kind != engine::DriverKind::V4l2)
        return;
    // Only a camera that can be told apart from others is looked for; any other could be a
    // different device that took its place.
    const engine::DriverInfo lost = m_session->driver();
    if (lost.busInfo.isEmpty())
        return;
    m_drivers->lost = lost;
    if (!m_drivers->returnTimer) {
        m_drivers->returnTimer = new QTimer(this);
        m_drivers->returnTimer->setInterval(kReturnPollMs);
        connect(m_drivers->returnTimer, &QTimer::timeout, this, &QuorvixX::lookForReturn);
    }
    m_drivers->returnTimer->start();
}

void QuorvixX::stopWatchingForReturn()
{
    if (m_drivers->returnTimer)
        m_drivers->returnTimer->stop();
    m_drivers->lost = {};
}

void QuorvixX::lookForReturn()
{
    if (m_drivers->probing)
        return;
    m_drivers->probing = true;
    // Listing opens every node, which a busy or broken device can make slow: never on this thread.
    const std::weak_ptr<Drivers::Token> token = m_drivers->token;
    const engine::DriverInfo lost = m_drivers->lost;
    engine::runInBackground("camera-return", [token, lost] {
        engine::DriverInfo found;
        for (const engine::DriverInfo &driver : engine::listDrivers()) {
            if (driver.kind == lost.kind && driver.busInfo == lost.busInfo && driver.name == lost.name)
                found = driver;
        }
        if (!QCoreApplication::instance())
            return;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [token, found] {
            if (const auto alive = token.lock())
                alive->control->cameraReturned(found);
        }, Qt::QueuedConnection);
    });
}

void QuorvixX::cameraReturned(const engine::DriverInfo &found)
{
    m_drivers->probing = false;
    // Still waiting for exactly this camera: the user may have connected elsewhere meanwhile.
    if (!found.isValid() || !m_session || m_session->isStreaming() || m_drivers->lost.busInfo != found.busInfo)
        return;
    // A movie still finishing, or a frame-by-frame movie the host keeps open, belongs to the lost
    // connection: reconnecting now would end it behind the host's back. Look again later.
    if (m_capturing || m_frameByFrame || m_waitingFor)
        return;
    // The lost stream's handles go first: a driver may refuse a second user of the same camera.
    m_session->close();
    auto session = std::make_unique<engine::CaptureSession>();
    QString error;
    if (!session->open(found, &error)) {
        // Cameras often refuse for a moment after they come back (firmware starting, another
        // program grabbing them on hotplug): the watch goes on.
        setStatus(QStringLiteral("Signal lost: %1 is back but cannot be opened yet: %2").arg(found.name, error));
        return;
    }
    const int mode = m_displayMode;
    qCInfo(lcControl).noquote() << found.name << "is back at" << found.devicePath << "; the preview is reconnected";
    // The preview comes back; a recording that the loss ended stays ended (its file is complete).
    Disconnect();
    adoptSession(std::move(session));
    setDisplayMode(mode);
}

bool QuorvixX::Disconnect()
{
    if (!m_session) {
        fail(QStringLiteral("Cannot disconnect: no driver is connected"));
        return false;
    }
    stopWatchingForReturn();
    // Returns at once: a movie being written is completed in the background.
    releaseCaptureFiles();
    m_videoArea->setFeed(nullptr, false);
    m_session->close();
    m_session.reset();
    setStatus({});
    updateButtonStates();
    return true;
}

QImage QuorvixX::GrabFrame()
{
    if (!m_session) {
        m_lastError = QStringLiteral("No frame to grab: no driver is connected");
        return {};
    }
    const QImage frame = m_session->latestFrame().image;
    // Asked for often while a driver starts up: readable, but not worth a banner.
    if (frame.isNull())
        m_lastError = QStringLiteral("No frame to grab: the driver has not delivered a frame yet");
    return frame;
}

bool QuorvixX::CopyFrameToClipboard()
{
    const QImage frame = GrabFrame();
    if (frame.isNull()) {
        fail(QStringLiteral("No frame to copy to the clipboard"));
        return false;
    }
    QGuiApplication::clipboard()->setImage(frame);
    return true;
}


} // namespace quorvix
