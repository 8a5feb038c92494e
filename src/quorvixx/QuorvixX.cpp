#include "QuorvixX.h"

#include "engine/output/moviewriter.h"
#include "engine/source/capturesession.h"
#include "engine/source/driverlist.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QToolButton>

#include <cmath>

Q_LOGGING_CATEGORY(lcControl, "quorvix.control")

namespace quorvix {

QColor fromPacked(PackedColor color)
{
    return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

// --- toolbar ------------------------------------------------------------------------------

class QuorvixXToolbar : public QWidget
{
public:
    explicit QuorvixXToolbar(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("toolbar"));
        setAutoFillBackground(true);
    }
    bool border = true;
    static constexpr int kButtonSize = 22;
    static constexpr int kPadding = 2;

    int barHeight() const { return kButtonSize + 2 * kPadding + (border ? 2 : 0); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!border)
            return;
        QPainter p(this);
        p.setPen(palette().color(QPalette::Mid));
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }
};

namespace {
QIcon buttonIcon(QuorvixX::Button button)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(30, 30, 30), 1.2));
    switch (button) {
    case QuorvixX::Overlay: // a screen with a layer on it
        p.drawRect(QRectF(1.5, 2.5, 13, 10));
        p.fillRect(QRectF(4, 5, 8, 5), QColor(60, 120, 200));
        break;
    case QuorvixX::Preview: // a screen with a play mark
        p.drawRect(QRectF(1.5, 2.5, 13, 10));
        p.setBrush(QColor(40, 160, 60));
        p.drawPolygon(QPolygonF({QPointF(6, 5), QPointF(11, 7.5), QPointF(6, 10)}));
        break;
    case QuorvixX::Source: // a lens
        p.setBrush(QColor(90, 150, 220));
        p.drawEllipse(QPointF(8, 8), 5.5, 5.5);
        p.setBrush(QColor(20, 40, 80));
        p.drawEllipse(QPointF(8, 8), 2.5, 2.5);
        break;
    case QuorvixX::Format: // a frame with size arrows
        p.drawRect(QRectF(2.5, 2.5, 11, 11));
        p.drawLine(QPointF(5, 11), QPointF(11, 5));
        p.drawLine(QPointF(8, 5), QPointF(11, 5));
        p.drawLine(QPointF(11, 5), QPointF(11, 8));
        break;
    case QuorvixX::Display: // a monitor
        p.drawRect(QRectF(1.5, 2.5, 13, 9));
        p.drawLine(QPointF(8, 11.5), QPointF(8, 14));
        p.drawLine(QPointF(5, 14), QPointF(11, 14));
        break;
    case QuorvixX::Compression: // a clamp squeezing a block
        p.fillRect(QRectF(5, 4, 6, 8), QColor(200, 140, 40));
        p.drawLine(QPointF(2, 8), QPointF(5, 8));
        p.drawLine(QPointF(11, 8), QPointF(14, 8));
        p.drawLine(QPointF(3.5, 6.5), QPointF(5, 8));
        p.drawLine(QPointF(3.5, 9.5), QPointF(5, 8));
        p.drawLine(QPointF(12.5, 6.5), QPointF(11, 8));
        p.drawLine(QPointF(12.5, 9.5), QPointF(11, 8));
        break;
    case QuorvixX::ButtonCount:
        break;
    }
    return QIcon(pixmap);
}

const char *const kButtonNames[QuorvixX::ButtonCount] = {"Overlay", "Preview", "Source", "Format", "Display", "Compression"};
} // namespace

// --- video area ---------------------------------------------------------------------------

class QuorvixXVideoArea : public QWidget
{
public:
    explicit QuorvixXVideoArea(QuorvixX *control) : QWidget(control), m_control(control)
    {
        setObjectName(QStringLiteral("videoArea"));
        setAttribute(Qt::WA_OpaquePaintEvent);
    }
    QColor back = Qt::black;
    QString status;
    quint64 paints = 0;
    // Where the last painted frame went, for tests of the scaling.
    QRect lastFrameRect;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), back);
        lastFrameRect = {};
        engine::CaptureSession *session = m_control->session();
        const qint32 mode = m_control->DisplayMode();
        if (session && mode == 1 && !session->hasOverlay()) {
            drawText(p, QStringLiteral("This driver has no overlay"));
            return;
        }
        if (session && (mode == 1 || mode == 2)) {
            // Only ever the newest frame: frames that arrived while painting was slow are skipped.
            const QImage frame = session->latestFrame().image;
            if (!frame.isNull()) {
                // Overlay is the driver drawing at its own size; preview follows the scaling choice.
                const auto scaling = mode == 1 ? QuorvixX::Scaling::ActualSize : m_control->scaling();
                QRect target;
                switch (scaling) {
                case QuorvixX::Scaling::Stretch:
                    target = rect();
                    break;
                case QuorvixX::Scaling::ActualSize:
                    target = QRect(QPoint(), frame.size());
                    target.moveCenter(rect().center());
                    break;
                case QuorvixX::Scaling::Fit: {
                    const QSize size = frame.size().scaled(this->size(), Qt::KeepAspectRatio);
                    target = QRect(QPoint(), size);
                    target.moveCenter(rect().center());
                    break;
                }
                }
                p.setRenderHint(QPainter::SmoothPixmapTransform, scaling != QuorvixX::Scaling::ActualSize);
                p.drawImage(target, frame);
                lastFrameRect = target;
                ++paints;
            }
        }
        if (!status.isEmpty())
            drawText(p, status);
    }

private:
    void drawText(QPainter &p, const QString &text)
    {
        QFont font = this->font();
        font.setBold(true);
        p.setFont(font);
        const QRect box = p.boundingRect(rect().adjusted(6, 6, -6, -6), Qt::AlignCenter | Qt::TextWordWrap, text)
                              .adjusted(-4, -3, 4, 3);
        p.fillRect(box, QColor(0, 0, 0, 170));
        p.setPen(Qt::white);
        p.drawText(box, Qt::AlignCenter | Qt::TextWordWrap, text);
    }
    QuorvixX *m_control;
};

// --- control ------------------------------------------------------------------------------

QuorvixX::QuorvixX(QWidget *parent)
    : QWidget(parent)
    , m_toolbar(new QuorvixXToolbar(this))
    , m_videoArea(new QuorvixXVideoArea(this))
{
    setObjectName(QStringLiteral("QuorvixX"));
    auto *row = new QHBoxLayout(m_toolbar);
    row->setContentsMargins(QuorvixXToolbar::kPadding + 1, QuorvixXToolbar::kPadding + 1, QuorvixXToolbar::kPadding + 1,
                            QuorvixXToolbar::kPadding + 1);
    row->setSpacing(1);
    for (int b = 0; b < ButtonCount; ++b) {
        auto *button = new QToolButton(m_toolbar);
        button->setObjectName(QStringLiteral("btn") + QLatin1String(kButtonNames[b]));
        button->setToolTip(QLatin1String(kButtonNames[b]));
        button->setIcon(buttonIcon(Button(b)));
        button->setAutoRaise(true);
        button->setFixedSize(QuorvixXToolbar::kButtonSize, QuorvixXToolbar::kButtonSize);
        button->setFocusPolicy(Qt::NoFocus);
        row->addWidget(button);
    }
    m_videoArea->back = fromPacked(m_backColor);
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
    closeCaptureFiles();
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
    return m_toolbar->findChild<QToolButton *>(QStringLiteral("btn") + QLatin1String(kButtonNames[button]));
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
    m_toolbar->border = m_toolbarBorder != 0;
    if (!m_toolbarVisible) {
        m_toolbar->hide();
        m_videoArea->setGeometry(inner);
        update();
        return;
    }
    for (int b = 0; b < ButtonCount; ++b)
        toolbarButton(Button(b))->setVisible(m_show[b]);
    int shown = 0;
    for (bool s : m_show)
        shown += s ? 1 : 0;
    const int pad = QuorvixXToolbar::kPadding + (m_toolbar->border ? 1 : 0);
    const int barWidth = std::min(inner.width(), shown * (QuorvixXToolbar::kButtonSize + 1) - 1 + 2 * pad);
    const int barHeight = m_toolbar->barHeight();
    if (auto *row = qobject_cast<QHBoxLayout *>(m_toolbar->layout()))
        row->setContentsMargins(pad, pad, pad, pad);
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
    m_videoArea->status = status;
    m_videoArea->update();
    emit statusChanged(status);
}

void QuorvixX::fail(const QString &reason)
{
    m_lastError = reason;
    qCWarning(lcControl).noquote() << reason;
}

void QuorvixX::refuseWrite(const char *name, const QuorvixXError &error)
{
    qCWarning(lcControl).noquote() << QStringLiteral("%1 not changed: %2").arg(QLatin1String(name), error.message());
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
    m_videoArea->update();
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
        throw QuorvixXError(QStringLiteral("ToolbarHorizontal must be 0 (left), 1 (center) or 2 (right), not %1").arg(position));
    m_toolbarHorizontal = position;
    relayout();
}

void QuorvixX::setToolbarVertical(qint32 position)
{
    if (position < 0 || position > 1)
        throw QuorvixXError(QStringLiteral("ToolbarVertical must be 0 (top) or 1 (bottom), not %1").arg(position));
    m_toolbarVertical = position;
    relayout();
}

void QuorvixX::setTimeLimit(qint16 seconds)
{
    if (seconds <= 0)
        throw QuorvixXError(QStringLiteral("TimeLimit must be at least 1 second, not %1").arg(seconds));
    m_timeLimitS = seconds;
}

void QuorvixX::setDisplayMode(qint32 mode)
{
    if (mode < 0 || mode > 2)
        throw QuorvixXError(QStringLiteral("DisplayMode must be 0 (none), 1 (overlay) or 2 (preview), not %1").arg(mode));
    m_displayMode = mode;
    m_videoArea->update();
}

void QuorvixX::setMicroSecPerFrame(qint32 periodUs)
{
    if (periodUs <= 0)
        throw QuorvixXError(QStringLiteral("MicroSecPerFrame must be positive, not %1").arg(periodUs));
    m_microSecPerFrame = periodUs;
}

void QuorvixX::setBackColorValue(PackedColor color)
{
    if (color < 0 || color > 0xFFFFFF)
        throw QuorvixXError(QStringLiteral("BackColor %1 is not a colour (0 to 16777215)").arg(color));
    m_backColor = color;
    m_videoArea->back = fromPacked(color);
    m_videoArea->update();
}

void QuorvixX::setToolbarBorder(qint32 border)
{
    if (border < 0 || border > 1)
        throw QuorvixXError(QStringLiteral("ToolbarBorder must be 0 or 1, not %1").arg(border));
    m_toolbarBorder = border;
    relayout();
    m_toolbar->update();
}

void QuorvixX::setBorderStyle(qint32 style)
{
    if (style < 0 || style > 1)
        throw QuorvixXError(QStringLiteral("BorderStyle must be 0 or 1, not %1").arg(style));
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
    // Read afresh every time: cameras come and go.
    return qint16(std::min<qsizetype>(engine::listDrivers().size(), std::numeric_limits<qint16>::max()));
}

QString QuorvixX::DriverName(qint16 &index)
{
    const auto drivers = engine::listDrivers();
    if (index < 0 || index >= drivers.size())
        throw QuorvixXError(QStringLiteral("there is no driver at index %1").arg(index));
    return drivers[index].name;
}

QString QuorvixX::DriverVersion(qint16 &index)
{
    const auto drivers = engine::listDrivers();
    if (index < 0 || index >= drivers.size())
        throw QuorvixXError(QStringLiteral("there is no driver at index %1").arg(index));
    return drivers[index].version;
}

bool QuorvixX::DriverHasDlgVideoDisplay() { return m_session && m_session->hasDisplayDialog(); }
bool QuorvixX::DriverHasDlgVideoFormat() { return m_session && m_session->hasFormatDialog(); }
bool QuorvixX::DriverHasDlgVideoSource() { return m_session && m_session->hasSourceDialog(); }
bool QuorvixX::DriverHasOverlay() { return m_session && m_session->hasOverlay(); }

bool QuorvixX::Connect(qint16 index)
{
    if (m_session)
        Disconnect();
    auto session = std::make_unique<engine::CaptureSession>();
    QString error;
    if (!session->open(index, &error)) {
        fail(QStringLiteral("Cannot connect to driver %1: %2").arg(index).arg(error));
        return false;
    }
    connect(session.get(), &engine::CaptureSession::frameAvailable, m_videoArea, [this] {
        if (m_displayMode != 0)
            m_videoArea->update();
    });
    connect(session.get(), &engine::CaptureSession::signalLost, this, [this](const QString &reason) {
        fail(reason);
        setStatus(QStringLiteral("Signal lost: %1").arg(reason));
    });
    m_session = std::move(session);
    m_lastError.clear();
    setStatus({});
    updateButtonStates();
    m_videoArea->update();
    return true;
}

bool QuorvixX::Disconnect()
{
    if (!m_session)
        return false;
    closeCaptureFiles();
    m_session->close();
    m_session.reset();
    setStatus({});
    updateButtonStates();
    m_videoArea->update();
    return true;
}

QImage QuorvixX::GrabFrame()
{
    if (!m_session)
        return {};
    return m_session->latestFrame().image;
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
