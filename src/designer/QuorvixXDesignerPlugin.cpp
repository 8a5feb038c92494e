// SPDX-License-Identifier: LGPL-2.1-or-later
#include "designer/QuorvixXDesignerPlugin.h"

#include "quorvixx/QuorvixX.h"

#include <QIcon>

namespace quorvix {

QuorvixXDesignerPlugin::QuorvixXDesignerPlugin(QObject *parent) : QObject(parent) {}

// Designer writes this name into every form as the widget's class, and uic and QUiLoader find the
// widget by it: it is the C++ name a host writes, namespace included.
QString QuorvixXDesignerPlugin::name() const
{
    return QStringLiteral("quorvix::QuorvixX");
}

QString QuorvixXDesignerPlugin::group() const
{
    return QStringLiteral("Quorvix");
}

QString QuorvixXDesignerPlugin::toolTip() const
{
    return QStringLiteral("QuorvixX video capture: live preview, stills and movies");
}

QString QuorvixXDesignerPlugin::whatsThis() const
{
    return QStringLiteral(
        "The QuorvixX video-capture control: live video from a V4L2 camera or its built-in test pattern, "
        "with its own toolbar, still images (BMP or JPEG) and AVI movies. It captures nothing until the "
        "program calls Connect(); the properties set here (which toolbar buttons show, the background "
        "colour, the file names) apply from the start.");
}

// As libquorvixx-dev installs it, under the include folder its CMake and pkg-config files give.
QString QuorvixXDesignerPlugin::includeFile() const
{
    return QStringLiteral("quorvixx/QuorvixX.h");
}

QIcon QuorvixXDesignerPlugin::icon() const
{
    QIcon icon;
    for (const char *size : {"16", "32", "64"})
        icon.addFile(QStringLiteral(":/quorvixx-designer/org.quorvix.TestGui-%1.png").arg(QLatin1String(size)));
    return icon;
}

bool QuorvixXDesignerPlugin::isContainer() const
{
    return false;
}

// Creating a control opens no device and starts no thread, so Designer may make as many as it
// likes (a drag from the widget box makes one for its picture).
QWidget *QuorvixXDesignerPlugin::createWidget(QWidget *parent)
{
    return new QuorvixX(parent);
}

bool QuorvixXDesignerPlugin::isInitialized() const
{
    return m_initialized;
}

void QuorvixXDesignerPlugin::initialize(QDesignerFormEditorInterface *)
{
    m_initialized = true;
}

// A new control gets the size a control made in code starts with, and Designer names the first
// one "quorvixX" (then quorvixX_2, ...), as it names its own widgets.
QString QuorvixXDesignerPlugin::domXml() const
{
    return QStringLiteral(R"(<ui language="c++" displayname="QuorvixX">
 <widget class="quorvix::QuorvixX" name="quorvixX">
  <property name="geometry">
   <rect>
    <x>0</x>
    <y>0</y>
    <width>273</width>
    <height>251</height>
   </rect>
  </property>
 </widget>
</ui>
)");
}

} // namespace quorvix
