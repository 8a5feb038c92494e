// SPDX-License-Identifier: LGPL-2.1-or-later
// The Qt Designer plugin as Designer and QUiLoader use it, loaded from the build's plugin folder
// (no copy installed on the machine is looked at): it names the control as forms name it, and the
// example's form (examples/designer) gives a real control, the one of the shared library this test
// links, carrying the form's property values and capturing from the test pattern.
#include "quorvixx/QuorvixX.h"

#include <QtUiPlugin/QDesignerCustomWidgetInterface>

#include <QFile>
#include <QPluginLoader>
#include <QTemporaryDir>
#include <QUiLoader>
#include <QXmlStreamReader>
#include <QtTest>

#include <memory>

using quorvix::QuorvixX;

class tst_DesignerPlugin : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_devices.isValid());
        // No cameras: the test pattern is the only driver, whatever this machine has.
        qputenv("QUORVIX_VIDEO_DEVICE_DIR", QFile::encodeName(m_devices.path()));
    }

    // The device of a deleted control is closed in the background: done before the process ends,
    // as every host must.
    void cleanupTestCase() { QVERIFY(QuorvixX::waitForFilesAtExit(60000)); }

    void pluginDescribesTheControl()
    {
        QPluginLoader loader(QStringLiteral(QUORVIX_DESIGNER_PLUGIN_FILE));
        QVERIFY2(loader.load(), qPrintable(loader.errorString()));
        auto *plugin = qobject_cast<QDesignerCustomWidgetInterface *>(loader.instance());
        QVERIFY(plugin);
        QCOMPARE(plugin->name(), QStringLiteral("quorvix::QuorvixX"));
        QCOMPARE(plugin->includeFile(), QStringLiteral("quorvixx/QuorvixX.h"));
        QVERIFY(!plugin->isContainer());
        QVERIFY(!plugin->group().isEmpty());
        QVERIFY(!plugin->icon().pixmap(22).isNull());

        // Designer places a new control from this XML and drops it when the class differs from
        // name(); the size must be one a form can use.
        QXmlStreamReader xml(plugin->domXml());
        QString widgetClass;
        QSize size;
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement)
                continue;
            if (xml.name() == QLatin1String("widget") && widgetClass.isEmpty())
                widgetClass = xml.attributes().value(QLatin1String("class")).toString();
            else if (xml.name() == QLatin1String("width"))
                size.setWidth(xml.readElementText().toInt());
            else if (xml.name() == QLatin1String("height"))
                size.setHeight(xml.readElementText().toInt());
        }
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
        QCOMPARE(widgetClass, plugin->name());
        QVERIFY2(size.width() >= 100 && size.height() >= 100, qPrintable(QStringLiteral("%1x%2").arg(size.width()).arg(size.height())));

        const std::unique_ptr<QWidget> made(plugin->createWidget(nullptr));
        QVERIFY(qobject_cast<QuorvixX *>(made.get()));
    }

    void formGivesAWorkingControl()
    {
        QUiLoader loader;
        loader.clearPluginPaths();
        loader.addPluginPath(QStringLiteral(QUORVIX_DESIGNER_PLUGIN_DIR));
        QVERIFY(loader.availableWidgets().contains(QStringLiteral("quorvix::QuorvixX")));
        QFile form(QStringLiteral(QUORVIX_EXAMPLE_FORM));
        QVERIFY2(form.open(QIODevice::ReadOnly), qPrintable(form.errorString()));
        const std::unique_ptr<QWidget> window(loader.load(&form));
        QVERIFY2(window, qPrintable(loader.errorString()));

        // Without the plugin QUiLoader puts a plain QWidget in the control's place; a control
        // from a second copy of the library would not cast to this one's class either.
        auto *control = window->findChild<QuorvixX *>(QStringLiteral("capture"));
        QVERIFY(control);
        // What the form sets (the defaults differ).
        QCOMPARE(control->ShowFormatButton(), false);
        QCOMPARE(control->ShowCompressionButton(), false);
        QCOMPARE(control->ShowPreviewButton(), true);
        QCOMPARE(control->BackColor(), 0x303030);
        QCOMPARE(control->BMPFile(), QStringLiteral("form-still.bmp"));

        window->show();
        const qint16 testPattern = qint16(control->DriverCount() - 1);
        QVERIFY2(control->Connect(testPattern), qPrintable(control->LastError()));
        QTRY_VERIFY_WITH_TIMEOUT(!control->GrabFrame().isNull(), 10000);
        QCOMPARE(control->GrabFrame().size(), QSize(640, 480));
        QVERIFY(control->Disconnect());
    }

private:
    QTemporaryDir m_devices;
};

QTEST_MAIN(tst_DesignerPlugin)
#include "tst_designer_plugin.moc"
