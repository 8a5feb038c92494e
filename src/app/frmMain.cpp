// SPDX-License-Identifier: LGPL-2.1-or-later
#include "frmMain.h"

#include "capture/CaptureHandlers.h"
#include "driver_select/ConnectHandler.h"
#include "forms/ButtonKeys.h"
#include "forms/DialogFont.h"
#include "forms/ImageBox.h"
#include "forms/Layout.h"
#include "forms/TextFit.h"
#include "presets/PresetHandlers.h"
#include "settings/SettingsHandlers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>

namespace testgui {

namespace {

// Draws the camera in code on a 16 by 16 unit grid, once for each of the three sizes, so the small
// and large icons are both rendered from the shapes instead of being stretched from one bitmap.
// QPixmap needs a running GUI application, so this can't be called before QApplication exists.
QIcon makeWindowIcon()
{
    // A small camera: body, lens and a red "recording" dot.
    QIcon icon;
    for (int size : {16, 32, 48}) {
        QPixmap pixmap(size, size);
        // A new QPixmap starts with undefined pixels; without this fill, the area around the
        // camera would show whatever was in that memory.
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // Pixels per grid unit: 1, 2 or 3 for the sizes 16, 32 and 48. At 48 the body's 1, 4, 14,
        // 10 becomes a rectangle at (3, 12), 42 wide and 30 high.
        const qreal s = size / 16.0;
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(40, 40, 48));
        p.drawRoundedRect(QRectF(1 * s, 4 * s, 14 * s, 10 * s), 2 * s, 2 * s);
        // The hump on top spans units 2 to 5 downwards while the body starts at 4, so the two
        // overlap by one unit and no gap shows between them at any of the sizes.
        p.drawRect(QRectF(5 * s, 2 * s, 6 * s, 3 * s));
        p.setBrush(QColor(90, 150, 220));
        p.drawEllipse(QPointF(8 * s, 9 * s), 3.5 * s, 3.5 * s);
        // The inner disc has the same centre as the lens and has to be drawn after it, or the
        // larger disc would cover it.
        p.setBrush(QColor(20, 40, 80));
        p.drawEllipse(QPointF(8 * s, 9 * s), 1.8 * s, 1.8 * s);
        p.setBrush(QColor(230, 30, 30));
        // With its centre at 13 and a radius of 1.2, the dot reaches from 11.8 to 14.2 across:
        // clear of the lens, which ends at 11.5, and inside the body, which ends at 15.
        p.drawEllipse(QPointF(13 * s, 6 * s), 1.2 * s, 1.2 * s);
        icon.addPixmap(pixmap);
    }
    return icon;
}

// Makes a widget of type W as a child of parent, which therefore owns and deletes it, and gives it
// the object name. The text is used according to the type: a caption for labels, buttons and
// boxes, a title for a group box. For a combo box, a plain frame or a line edit it is dropped, so
// their contents have to be set separately.
template<typename W> W *make(QWidget *parent, const char *name, const QString &text = {})
{
    auto *widget = new W(parent);
    widget->setObjectName(QLatin1String(name));
    // The test has to be made at compile time: QComboBox, QFrame and QGroupBox have no setText, so
    // an ordinary if would not compile for them. A new widget type without setText must be added
    // to this list before make can be used with it.
    if constexpr (!std::is_same_v<W, QComboBox> && !std::is_same_v<W, QFrame> && !std::is_same_v<W, QGroupBox>
                  && !std::is_same_v<W, QLineEdit>) {
        widget->setText(text);
    }
    if constexpr (std::is_same_v<W, QGroupBox>)
        widget->setTitle(text);
    return widget;
}

QFrame *line(QWidget *parent, const char *name)
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(QLatin1String(name));
    frame->setFrameShape(QFrame::HLine);
    frame->setFrameShadow(QFrame::Plain);
    frame->setLineWidth(1);
    frame->setFocusPolicy(Qt::NoFocus);
    return frame;
}

} // namespace

// The order of the steps matters. The control's pointers are set first because later steps use
// them, the widgets are made before they are laid out and bound, and the handlers are bound before
// Form_Load, whose changes rely on them to reach the control. CustomizeWindowHint switches off the
// default title bar buttons, so the window asks for a title, a system menu and a close button, but
// none to minimize or maximize.
frmMain::frmMain(QWidget *quorvixX1, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowCloseButtonHint)
    , m_events(new WidgetEvents(this))
{
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Quorvix Test GUI"));
    setWindowIcon(makeWindowIcon());
    setFont(dialogFont());

    QuorvixX1Widget = quorvixX1;
    // A cast across the class hierarchy, from QWidget to an interface that the object's real class
    // must also implement; it gives null if it doesn't. Both pointers refer to the same object:
    // this one for its properties and methods, QuorvixX1Widget for its place in the widget tree.
    QuorvixX1 = dynamic_cast<quorvix::IQuorvixX *>(quorvixX1);
    Q_ASSERT_X(QuorvixX1, "frmMain", "the hosted control must implement IQuorvixX");
    // From here on the window owns the control and deletes it along with its other children, so
    // the caller must not delete it. This comes before createWidgets because the searches in
    // setStartingStates are meant to meet the control's inner widgets too.
    quorvixX1->setParent(this);
    quorvixX1->setObjectName(QStringLiteral("QuorvixX1"));

    createWidgets();
    layout::apply(this, layout::frmMain);
    setGeometry(layout::clientRect(layout::frmMain));

    // This must come before Form_Load. With no handler bound, the starting frame rate and time
    // limit chosen there would show in the lists without being written to the control.
    bindHandlers();

    WidgetEvents::runGuarded(this, [this] { Form_Load(); });
    // Once the lists are filled every text is known. Labels sized to their text take the width of
    // their text in the font actually in use, here.
    fitTexts(this, {Label9, Label10, Label6, Label5, Label3, Label4, Label8, Label7});
    // The window isn't shown yet, so the focus takes effect when it becomes active. cmdConnect can
    // take it because setStartingStates leaves it enabled, unlike cmdDisconnect.
    cmdConnect->setFocus();
}

// Nothing is deleted by hand: the child widgets, the hosted control among them, go in QWidget's
// destructor. By then this class's own members are already gone, so code that runs while a child
// is being destroyed can't rely on them.
frmMain::~frmMain() = default;

// The widget pointers in the class have no initial value, so none may be read before the function
// that makes it has run. setStartingStates comes last because it uses widgets from all the groups
// and searches the finished tree.
void frmMain::createWidgets()
{
    createCaptureWidgets();
    createConnectionWidgets();
    createInterfacePropertyWidgets();
    createCaptureParameterWidgets();
    setStartingStates();
}

// The left column: stills, movies and the grabbed frame.
void frmMain::createCaptureWidgets()
{
    Label9 = make<QLabel>(this, "Label9", QStringLiteral("Enter bitmap filename:"));
    txtBMPFile = make<QLineEdit>(this, "txtBMPFile");
    cmdCaptureBMP = make<QPushButton>(this, "cmdCaptureBMP", QStringLiteral("Capture Frame"));
    Picture1 = make<QFrame>(this, "Picture1");
    Picture1->setFrameShape(QFrame::NoFrame);
    // Qt makes radio buttons with the same parent exclude one another. Having Picture1 as parent
    // keeps this pair independent of the display mode buttons, which sit in frmDisplayMode; placed
    // directly in one common parent, all five would form a single group.
    optBMP = make<QRadioButton>(Picture1, "optBMP", QStringLiteral("as BMP"));
    optJPEG = make<QRadioButton>(Picture1, "optJPEG", QStringLiteral("as JPEG"));
    cmbQuality = make<QComboBox>(Picture1, "cmbQuality");
    // The number is stored as the entry's item data, so it can be read without relying on the
    // entry's position or text. Form_Load picks index 2, which carries 100.
    cmbQuality->addItem(QStringLiteral("Low Quality"), 0);
    cmbQuality->addItem(QStringLiteral("Medium Quality"), 50);
    cmbQuality->addItem(QStringLiteral("High Quality"), 100);
    // Adding the first entry to an empty list selects it automatically; this clears that, so
    // nothing is chosen until Form_Load.
    cmbQuality->setCurrentIndex(-1);
    Line1 = line(this, "Line1");
    Label10 = make<QLabel>(this, "Label10", QStringLiteral("Enter AVI filename:"));
    txtAVIFile = make<QLineEdit>(this, "txtAVIFile");
    cmdCaptureAVI = make<QPushButton>(this, "cmdCaptureAVI", QStringLiteral("Capture AVI"));
    cmdCaptureFrameByFrame = make<QPushButton>(this, "cmdCaptureFrameByFrame", QStringLiteral("Capture Frame-by-Frame"));
    Line2 = line(this, "Line2");
    picGrabContainer = make<QFrame>(this, "picGrabContainer");
    picGrabContainer->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    picGrabContainer->setLineWidth(2);
    // Without this, Qt would not fill the frame with its palette's Window colour, and the black
    // set below would not show.
    picGrabContainer->setAutoFillBackground(true);
    {
        // palette() gives read-only access, so a copy is changed and set back. The other colour
        // roles stay as they were.
        QPalette palette = picGrabContainer->palette();
        palette.setColor(QPalette::Window, Qt::black);
        picGrabContainer->setPalette(palette);
    }
    imgGrab = new ImageBox(picGrabContainer);
    imgGrab->setObjectName(QStringLiteral("imgGrab"));
    cmdGrabFrame = make<QPushButton>(this, "cmdGrabFrame", QStringLiteral("Grab a frame!"));
    cmdGrabFrame->setFont(dialogFont(true));
    cmdClipboardCopy = make<QPushButton>(this, "cmdClipboardCopy", QStringLiteral("Grab to ClipB!"));
    cmdClipboardCopy->setFont(dialogFont(true));
    cmdAbout = make<QPushButton>(this, "cmdAbout", QStringLiteral("About..."));
}

// Connecting, the display mode and the driver's dialogs.
void frmMain::createConnectionWidgets()
{
    // The ampersand marks the access key: C for this button and D for the next. Their handling is
    // attached in setStartingStates through pressOnKeys.
    cmdConnect = make<QPushButton>(this, "cmdConnect", QStringLiteral("&Connect Source"));
    cmdDisconnect = make<QPushButton>(this, "cmdDisconnect", QStringLiteral("&Disconnect Source"));
    frmDisplayMode = make<QGroupBox>(this, "frmDisplayMode", QStringLiteral(" Display mode "));
    lblVideoConnected = make<QLabel>(frmDisplayMode, "lblVideoConnected", QStringLiteral("Video Not Connected"));
    lblVideoConnected->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    lblVideoConnected->setFont(dialogFont(true));
    optDsplNone = make<QRadioButton>(frmDisplayMode, "optDsplNone", QStringLiteral("None"));
    optDsplOverlay = make<QRadioButton>(frmDisplayMode, "optDsplOverlay", QStringLiteral("Overlay"));
    optDsplPreview = make<QRadioButton>(frmDisplayMode, "optDsplPreview", QStringLiteral("Preview"));
    cmdSourceDialog = make<QPushButton>(this, "cmdSourceDialog", QStringLiteral("Source Dialog"));
    cmdFormatDialog = make<QPushButton>(this, "cmdFormatDialog", QStringLiteral("Format Dialog"));
    cmdSavePreset = make<QPushButton>(this, "cmdSavePreset", QStringLiteral("Save Preset"));
    cmdDisplayDialog = make<QPushButton>(this, "cmdDisplayDialog", QStringLiteral("Display Dialog"));
    cmdCompressionDialog = make<QPushButton>(this, "cmdCompressionDialog", QStringLiteral("Compression Dialog"));
    cmdLoadPreset = make<QPushButton>(this, "cmdLoadPreset", QStringLiteral("Load Preset"));
}

// Builds the widgets with the group box as parent, so their positions are relative to it and they
// move with it. The lists stay empty until Form_Load fills them and sets the appearance boxes from
// the control.
void frmMain::createInterfacePropertyWidgets()
{
    frmInterfaceProperties = make<QGroupBox>(this, "frmInterfaceProperties", QStringLiteral(" Interface properties "));
    QWidget *ip = frmInterfaceProperties;
    chkControlBorder = make<QCheckBox>(ip, "chkControlBorder", QStringLiteral("Control Border"));
    Label2 = make<QLabel>(ip, "Label2", QStringLiteral("Control back color:"));
    cmbBackColor = make<QComboBox>(ip, "cmbBackColor");
    chkToolbarVisible = make<QCheckBox>(ip, "chkToolbarVisible", QStringLiteral("Toolbar Visible"));
    chkToolbarBorder = make<QCheckBox>(ip, "chkToolbarBorder", QStringLiteral("Toolbar Border"));
    Label1 = make<QLabel>(ip, "Label1", QStringLiteral("Toolbar position:"));
    cmbToolbarVertical = make<QComboBox>(ip, "cmbToolbarVertical");
    cmbToolbarHorizontal = make<QComboBox>(ip, "cmbToolbarHorizontal");
    chkShowOverlay = make<QCheckBox>(ip, "chkShowOverlay", QStringLiteral("Show Overlay Button"));
    chkShowPreview = make<QCheckBox>(ip, "chkShowPreview", QStringLiteral("Show Preview Button"));
    chkShowSource = make<QCheckBox>(ip, "chkShowSource", QStringLiteral("Show Source Button"));
    chkShowFormat = make<QCheckBox>(ip, "chkShowFormat", QStringLiteral("Show Format Button"));
    chkShowDisplay = make<QCheckBox>(ip, "chkShowDisplay", QStringLiteral("Show Display Button"));
    chkShowCompression = make<QCheckBox>(ip, "chkShowCompression", QStringLiteral("Show Compression Button"));
    // The four driver boxes carry no text of their own; a separate label names each one. The loop
    // below disables the boxes but not the labels, so the names aren't greyed out.
    // UpdatePropertiesDisplay sets the ticks.
    chkDriverHasOverlay = make<QCheckBox>(ip, "chkDriverHasOverlay");
    Label6 = make<QLabel>(ip, "Label6", QStringLiteral("DriverHasOverlay"));
    chkDriverHasDlgVideoSource = make<QCheckBox>(ip, "chkDriverHasDlgVideoSource");
    Label5 = make<QLabel>(ip, "Label5", QStringLiteral("DriverHasDlgVideoSource"));
    chkDriverHasDlgVideoDisplay = make<QCheckBox>(ip, "chkDriverHasDlgVideoDisplay");
    Label3 = make<QLabel>(ip, "Label3", QStringLiteral("DriverHasDlgVideoDisplay"));
    chkDriverHasDlgVideoFormat = make<QCheckBox>(ip, "chkDriverHasDlgVideoFormat");
    Label4 = make<QLabel>(ip, "Label4", QStringLiteral("DriverHasDlgVideoFormat"));
    for (QCheckBox *box : {chkDriverHasOverlay, chkDriverHasDlgVideoSource, chkDriverHasDlgVideoDisplay,
                           chkDriverHasDlgVideoFormat})
        box->setEnabled(false); // display only, at all times
}

// Form_Load fills the two lists and picks their starting entries. The check boxes stay clear until
// UpdatePropertiesDisplay reads their values from the control.
void frmMain::createCaptureParameterWidgets()
{
    frmCapture = make<QGroupBox>(this, "frmCapture", QStringLiteral(" Capture parameters "));
    QWidget *cp = frmCapture;
    chkHitOKToCapture = make<QCheckBox>(cp, "chkHitOKToCapture", QStringLiteral("Hit OK to Capture"));
    chkLimitEnabled = make<QCheckBox>(cp, "chkLimitEnabled", QStringLiteral("Time Limit Enabled"));
    chkCaptureAudio = make<QCheckBox>(cp, "chkCaptureAudio", QStringLiteral("Capture Audio"));
    Label8 = make<QLabel>(cp, "Label8", QStringLiteral("Time limit:"));
    cmbTimeLimit = make<QComboBox>(cp, "cmbTimeLimit");
    Label7 = make<QLabel>(cp, "Label7", QStringLiteral("Requested frame rate:"));
    cmbMicroSecPerFrame = make<QComboBox>(cp, "cmbMicroSecPerFrame");
    chkAbortLeftMouse = make<QCheckBox>(cp, "chkAbortLeftMouse", QStringLiteral("Abort Capture w/ Left Mouse Button"));
    chkAbortRightMouse = make<QCheckBox>(cp, "chkAbortRightMouse", QStringLiteral("Abort Capture w/ Right Mouse Button"));
}

// Runs before bindHandlers, so checking optBMP here sets off no handler of this window. The other
// option buttons stay unselected at this point.
void frmMain::setStartingStates()
{
    // At-start states: selected "as BMP", and the disconnected column of the connection state.
    optBMP->setChecked(true);
    cmbQuality->setEnabled(false);
    // ControlsDisabled holds the same list, and ControlsEnabled deals with the same fifteen
    // widgets. A new widget that needs a connection has to be added in all three places, or it
    // will be usable at the wrong time. cmdConnect and cmdAbout are left out because they work
    // without a connection.
    for (QWidget *w : std::initializer_list<QWidget *>{
             cmdDisconnect, optDsplNone, optDsplOverlay, optDsplPreview, cmdSourceDialog, cmdFormatDialog,
             cmdDisplayDialog, cmdCompressionDialog, cmdSavePreset, cmdLoadPreset, cmdCaptureBMP, cmdCaptureAVI,
             cmdCaptureFrameByFrame, cmdGrabFrame, cmdClipboardCopy})
        w->setEnabled(false);

    // Labels, frames, lines and picture boxes hold a place in the tab order but never take the focus.
    for (QWidget *w : findChildren<QWidget *>()) {
        // findChildren searches the whole tree, so labels and group boxes inside the hosted
        // control are matched by type as well. The plain frames, lines and the image box are
        // compared by pointer, so others of their kind are left alone.
        if (qobject_cast<QLabel *>(w) || qobject_cast<QGroupBox *>(w) || w == Picture1 || w == picGrabContainer
            || w == Line1 || w == Line2 || w == imgGrab)
            w->setFocusPolicy(Qt::NoFocus);
    }
    // This search also reaches buttons inside the hosted control: they lose autoDefault like the
    // rest, and the ancestor test below exempts them from the key handling alone.
    for (QPushButton *b : findChildren<QPushButton *>()) {
        b->setAutoDefault(false); // the main window has no default button
        // Enter on the focused button and the access keys press the window's own buttons; the
        // hosted control's buttons keep their own keys.
        if (!QuorvixX1Widget->isAncestorOf(b))
            pressOnKeys(b);
    }
}

// Each handler folder gets the widgets it binds and the window's narrow interface, nothing more.
void frmMain::bindHandlers()
{
    // Disconnecting is handled in this class because ControlsDisabled is private to it, whereas
    // ControlsEnabled belongs to the MainWindow interface and can be called by the handlers bound
    // below.
    m_events->onClick(cmdDisconnect, [this] { cmdDisconnect_Click(); });
    bindConnect(*this, cmdConnect);
    // Named fields must appear in the order in which the struct declares them, so a new widget has
    // to be inserted at the matching place. BackColors is still all zeros here; Form_Load fills it
    // afterwards.
    bindSettings(*this, {.optDsplNone = optDsplNone,
                         .optDsplOverlay = optDsplOverlay,
                         .optDsplPreview = optDsplPreview,
                         .cmdSourceDialog = cmdSourceDialog,
                         .cmdFormatDialog = cmdFormatDialog,
                         .cmdDisplayDialog = cmdDisplayDialog,
                         .cmdCompressionDialog = cmdCompressionDialog,
                         .cmdAbout = cmdAbout,
                         .chkControlBorder = chkControlBorder,
                         .chkToolbarBorder = chkToolbarBorder,
                         .chkToolbarVisible = chkToolbarVisible,
                         .chkShowOverlay = chkShowOverlay,
                         .chkShowPreview = chkShowPreview,
                         .chkShowSource = chkShowSource,
                         .chkShowFormat = chkShowFormat,
                         .chkShowDisplay = chkShowDisplay,
                         .chkShowCompression = chkShowCompression,
                         .cmbToolbarVertical = cmbToolbarVertical,
                         .cmbToolbarHorizontal = cmbToolbarHorizontal,
                         .cmbBackColor = cmbBackColor,
                         .chkHitOKToCapture = chkHitOKToCapture,
                         .chkCaptureAudio = chkCaptureAudio,
                         .chkLimitEnabled = chkLimitEnabled,
                         .chkAbortLeftMouse = chkAbortLeftMouse,
                         .chkAbortRightMouse = chkAbortRightMouse,
                         .cmbTimeLimit = cmbTimeLimit,
                         .cmbMicroSecPerFrame = cmbMicroSecPerFrame,
                         .txtBMPFile = txtBMPFile,
                         .txtAVIFile = txtAVIFile,
                         .backColors = BackColors});
    bindCapture(*this, {.cmdCaptureBMP = cmdCaptureBMP,
                        .optBMP = optBMP,
                        .optJPEG = optJPEG,
                        .cmbQuality = cmbQuality,
                        .cmdCaptureAVI = cmdCaptureAVI,
                        .cmdCaptureFrameByFrame = cmdCaptureFrameByFrame,
                        .picGrabContainer = picGrabContainer,
                        .imgGrab = imgGrab,
                        .cmdGrabFrame = cmdGrabFrame,
                        .cmdClipboardCopy = cmdClipboardCopy});
    bindPresets(*this, cmdSavePreset, cmdLoadPreset);
}

// Runs once, from the constructor. In each list the entries are added first, then the automatic
// selection is cleared, and only then is a starting entry chosen, since an entry can't be selected
// before it exists.
void frmMain::Form_Load()
{
    // Entries are chosen and boxes set through WidgetEvents, so each change runs its handler and
    // writes the value to the control just as a user's change would.
    auto &c = *QuorvixX1;

    // Packed colours behind cmbBackColor's entries, in entry order.
    BackColors = {0x000000, 0x0000FF, 0x00FF00, 0xFF0000, 0x00FFFF, 0xFF00FF, 0xFFFF00, 0xFFFFFF};
    // No colour chosen: nothing is written until the user picks one.
    cmbBackColor->addItems({QStringLiteral("Black"), QStringLiteral("Red"), QStringLiteral("Green"),
                            QStringLiteral("Blue"), QStringLiteral("Yellow"), QStringLiteral("Magenta"),
                            QStringLiteral("Cyan"), QStringLiteral("White")});
    // An entry's index is also its index in BackColors, so the two must be changed together. Red
    // is entry 1 and 0x0000FF, Blue is entry 3 and 0xFF0000: red sits in the low byte, the reverse
    // of the usual RRGGBB notation. With -1, no element of the table is meant.
    cmbBackColor->setCurrentIndex(-1);

    // The toolbar lists show the control's own positions.
    cmbToolbarVertical->addItems({QStringLiteral("Top"), QStringLiteral("Bottom")});
    // addItems has just selected entry 0 by itself. Going back to -1 makes the choice below a real
    // change even when the control's position is 0; Qt reports no index change when the same entry
    // is selected again.
    cmbToolbarVertical->setCurrentIndex(-1);
    // The control's number is used directly as the entry index, so 0 shows Top and 1 shows Bottom.
    // The order of the entries must therefore follow the control's numbering; the same goes for
    // Left, Center and Right below.
    WidgetEvents::choose(cmbToolbarVertical, qint16(c.ToolbarVertical()));
    cmbToolbarHorizontal->addItems({QStringLiteral("Left"), QStringLiteral("Center"), QStringLiteral("Right")});
    cmbToolbarHorizontal->setCurrentIndex(-1);
    WidgetEvents::choose(cmbToolbarHorizontal, qint16(c.ToolbarHorizontal()));

    // 15 fps and 5 seconds to start with.
    cmbMicroSecPerFrame->addItems({QStringLiteral("40000 \u00B5sec (25 fps)"), QStringLiteral("66667 \u00B5sec (15 fps)"),
                                   QStringLiteral("100000 \u00B5sec (10 fps)"), QStringLiteral("200000 \u00B5sec (5 fps)"),
                                   QStringLiteral("1000000 \u00B5sec (1 fps)")});
    cmbMicroSecPerFrame->setCurrentIndex(-1);
    // Entry 1 is 66667 microseconds a frame, and 1000000 / 66667 is about 15 frames a second.
    // Unlike the toolbar positions, this value isn't read from the control: the window sets its
    // own start value.
    WidgetEvents::choose(cmbMicroSecPerFrame, 1);
    cmbTimeLimit->addItems({QStringLiteral("3 seconds"), QStringLiteral("5 seconds"), QStringLiteral("10 seconds"),
                            QStringLiteral("15 seconds"), QStringLiteral("30 seconds"), QStringLiteral("60 seconds")});
    cmbTimeLimit->setCurrentIndex(-1);
    // Entry 1 is "5 seconds". Inserting an entry ahead of it would silently change the starting
    // limit, as it would for the frame rate above.
    WidgetEvents::choose(cmbTimeLimit, 1);

    // The appearance boxes and file names show the control's own values.
    WidgetEvents::setState(chkControlBorder, qint16(c.BorderStyle()));
    // setState takes a number, so the yes/no properties are turned into 1 or 0. BorderStyle and
    // ToolbarBorder are numbers already and are just narrowed to 16 bits.
    WidgetEvents::setState(chkToolbarVisible, c.ToolbarVisible() ? 1 : 0);
    WidgetEvents::setState(chkToolbarBorder, qint16(c.ToolbarBorder()));
    WidgetEvents::setState(chkShowOverlay, c.ShowOverlayButton() ? 1 : 0);
    WidgetEvents::setState(chkShowPreview, c.ShowPreviewButton() ? 1 : 0);
    WidgetEvents::setState(chkShowSource, c.ShowSourceButton() ? 1 : 0);
    WidgetEvents::setState(chkShowFormat, c.ShowFormatButton() ? 1 : 0);
    WidgetEvents::setState(chkShowDisplay, c.ShowDisplayButton() ? 1 : 0);
    WidgetEvents::setState(chkShowCompression, c.ShowCompressionButton() ? 1 : 0);
    WidgetEvents::setText(txtBMPFile, c.BMPFile());
    WidgetEvents::setText(txtAVIFile, c.AVIFile());

    // High quality to start with; the list has no handler, so nothing is written.
    cmbQuality->setCurrentIndex(2);
}

// Puts the window into its disconnected state. It changes which widgets are enabled and the status
// label; ticks, selections and file names are left for UpdatePropertiesDisplay, which
// cmdDisconnect_Click calls next.
void frmMain::ControlsDisabled()
{
    // Disabling a button that has the focus makes Qt move the focus on. With cmdConnect enabled
    // before the loop, it is already able to receive it when cmdDisconnect goes grey.
    cmdConnect->setEnabled(true);
    for (QWidget *w : std::initializer_list<QWidget *>{
             cmdDisconnect, optDsplNone, optDsplOverlay, optDsplPreview, cmdSourceDialog, cmdFormatDialog,
             cmdDisplayDialog, cmdCompressionDialog, cmdSavePreset, cmdLoadPreset, cmdCaptureBMP, cmdCaptureAVI,
             cmdCaptureFrameByFrame, cmdGrabFrame, cmdClipboardCopy})
        w->setEnabled(false);
    lblVideoConnected->setText(QStringLiteral("Video Not Connected"));
    QPalette palette = lblVideoConnected->palette();
    palette.setColor(QPalette::WindowText, QColor(0, 0, 0));
    lblVideoConnected->setPalette(palette);
}

// The counterpart of ControlsDisabled. The driver's abilities are read at the moment of the call,
// so it has to run once the control can report them, and again if they may have changed.
void frmMain::ControlsEnabled()
{
    auto &c = *QuorvixX1;
    cmdConnect->setEnabled(false);
    cmdDisconnect->setEnabled(true);
    optDsplNone->setEnabled(true);
    // Overlay and three of the dialogs depend on the driver. With one that reports a source dialog
    // but no overlay, format or display dialog, cmdSourceDialog becomes usable and the other three
    // stay grey. None, Preview and the compression dialog are enabled without asking.
    optDsplOverlay->setEnabled(c.DriverHasOverlay());
    optDsplPreview->setEnabled(true);
    cmdSourceDialog->setEnabled(c.DriverHasDlgVideoSource());
    cmdFormatDialog->setEnabled(c.DriverHasDlgVideoFormat());
    cmdDisplayDialog->setEnabled(c.DriverHasDlgVideoDisplay());
    for (QWidget *w : std::initializer_list<QWidget *>{cmdCompressionDialog, cmdSavePreset, cmdLoadPreset, cmdCaptureBMP,
                                                       cmdCaptureAVI, cmdCaptureFrameByFrame, cmdGrabFrame,
                                                       cmdClipboardCopy})
        w->setEnabled(true);
    lblVideoConnected->setText(QStringLiteral("Video Connected"));
    QPalette palette = lblVideoConnected->palette();
    palette.setColor(QPalette::WindowText, QColor(255, 0, 0));
    lblVideoConnected->setPalette(palette);
}

// Copies the control's current state into the widgets without changing which of them are enabled,
// so it can follow a change in either direction. The appearance boxes and the colour, toolbar,
// time limit and frame rate lists aren't refreshed here; they keep what Form_Load or the user last
// set.
void frmMain::UpdatePropertiesDisplay()
{
    auto &c = *QuorvixX1;
    // The capability boxes have no handler; setting them writes nothing.
    chkDriverHasOverlay->setChecked(c.DriverHasOverlay());
    chkDriverHasDlgVideoSource->setChecked(c.DriverHasDlgVideoSource());
    chkDriverHasDlgVideoDisplay->setChecked(c.DriverHasDlgVideoDisplay());
    chkDriverHasDlgVideoFormat->setChecked(c.DriverHasDlgVideoFormat());
    // Whatever the two fields show is replaced by the names the control holds.
    WidgetEvents::setText(txtBMPFile, c.BMPFile());
    WidgetEvents::setText(txtAVIFile, c.AVIFile());
    WidgetEvents::setState(chkHitOKToCapture, c.HitOKToCapture() ? 1 : 0);
    WidgetEvents::setState(chkCaptureAudio, c.CaptureAudio() ? 1 : 0);
    WidgetEvents::setState(chkLimitEnabled, c.LimitEnabled() ? 1 : 0);
    WidgetEvents::setState(chkAbortLeftMouse, c.AbortLeftMouse() ? 1 : 0);
    WidgetEvents::setState(chkAbortRightMouse, c.AbortRightMouse() ? 1 : 0);
    // The modes 0, 1 and 2 stand for None, Overlay and Preview. The three buttons share
    // frmDisplayMode as parent, so selecting one clears the others.
    switch (qint32 mode = c.DisplayMode()) {
    case 0: WidgetEvents::select(optDsplNone); break;
    case 1: WidgetEvents::select(optDsplOverlay); break;
    case 2: WidgetEvents::select(optDsplPreview); break;
    default: Q_UNUSED(mode); break; // any other mode leaves the option buttons as they are
    }
}

// The window changes state only if the control reports success. The properties are read after
// Disconnect, so the driver boxes and the display mode show what the control reports then, and
// since that refresh enables nothing, the greyed widgets stay grey.
void frmMain::cmdDisconnect_Click()
{
    if (QuorvixX1->Disconnect()) {
        ControlsDisabled();
        UpdatePropertiesDisplay();
    }
    // A failed disconnect is silent and leaves the window connected.
}

} // namespace testgui
