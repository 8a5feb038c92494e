// SPDX-License-Identifier: LGPL-2.1-or-later
// Loads the installed Designer plugin the way Designer and QUiLoader find it, by name from Qt's own
// plugin folders (nothing pointed at the build), and says where it was found and what it is. Only
// Qt Core: the packaging checks build it with g++ and pkg-config, with no Designer installed.
//
//   designer_plugin_check          exit 0 when the plugin loads and is a Designer widget plugin
#include <QCoreApplication>
#include <QJsonObject>
#include <QPluginLoader>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QPluginLoader loader(QStringLiteral("designer/libquorvixxplugin"));
    if (!loader.load()) {
        std::fprintf(stderr, "designer_plugin_check: %s\n", qPrintable(loader.errorString()));
        return 1;
    }
    const QString iid = loader.metaData().value(QStringLiteral("IID")).toString();
    QObject *plugin = loader.instance();
    std::printf("designer_plugin_check: %s: %s, %s\n", qPrintable(loader.fileName()), qPrintable(iid),
                plugin ? plugin->metaObject()->className() : "(no instance)");
    return plugin && iid == QLatin1String("org.qt-project.Qt.QDesignerCustomWidgetInterface") ? 0 : 1;
}
