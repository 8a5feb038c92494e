// SPDX-License-Identifier: LGPL-2.1-or-later
#include "cameraidentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

namespace quorvix::engine {

namespace {

struct Link
{
    QString name;
    QString target; // canonical path of what it points at
};

QList<Link> linksIn(const QString &folder)
{
    QList<Link> links;
    const QDir dir(folder);
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        if (!entry.isSymLink())
            continue;
        const QString target = entry.canonicalFilePath();
        if (!target.isEmpty())
            links.append({entry.fileName(), target});
    }
    return links;
}

// udev's by-path name of a USB video node: "<controller>-usb-<bus>:<ports>:<config>.<interface>
// -video-index<n>" (newer udev also makes a "usbv2" twin).
struct UsbPath
{
    QString device;    // everything up to the port: one physical camera
    QString interface; // "<config>.<interface>"
    QString index;
    bool valid = false;
};

UsbPath parseUsbPath(const QString &name)
{
    static const QRegularExpression pattern(
        QStringLiteral("^(.*-usb(?:v2)?-[0-9]+:[0-9.]+):([0-9]+\\.[0-9]+)-video-index([0-9]+)$"));
    const auto match = pattern.match(name);
    if (!match.hasMatch())
        return {};
    return {match.captured(1), match.captured(2), match.captured(3), true};
}

// "usb-Vendor_Model_SERIAL-video-index0" -> "usb-Vendor_Model_SERIAL"
QString byIdStem(const QString &name, QString *index = nullptr)
{
    static const QRegularExpression pattern(QStringLiteral("^(.+)-video-index([0-9]+)$"));
    const auto match = pattern.match(name);
    if (!match.hasMatch())
        return {};
    if (index)
        *index = match.captured(2);
    return match.captured(1);
}

} // namespace

QString v4l2Identity(const QString &nodePath, const QString &deviceDir, const QString &busInfo, const QString &card,
                     std::optional<bool> usbSerial)
{
    const QString node = QFileInfo(nodePath).canonicalFilePath();
    const QString v4l = QDir(deviceDir).filePath(QStringLiteral("v4l"));
    const QList<Link> byId = node.isEmpty() ? QList<Link>() : linksIn(v4l + QStringLiteral("/by-id"));
    const QList<Link> byPath = node.isEmpty() ? QList<Link>() : linksIn(v4l + QStringLiteral("/by-path"));

    QString ownPath;
    for (const Link &link : byPath)
        if (link.target == node) {
            ownPath = link.name; // sorted: the "usb-" name before its "usbv2-" twin
            break;
        }
    const UsbPath place = parseUsbPath(ownPath);

    if (usbSerial.value_or(true)) {
        QString stem, index;
        for (const Link &link : byId)
            if (link.target == node && !(stem = byIdStem(link.name, &index)).isEmpty())
                break;
        // Interfaces of the same physical camera with capture nodes: more than one means the by-id
        // name alone would name several nodes. The node the by-id link missed borrows its stem.
        QSet<QString> interfaces;
        if (place.valid) {
            for (const Link &link : byPath) {
                const UsbPath other = parseUsbPath(link.name);
                if (!other.valid || other.device != place.device)
                    continue;
                interfaces.insert(other.interface);
                if (stem.isEmpty() && link.target != node)
                    for (const Link &id : byId)
                        if (id.target == link.target && !(stem = byIdStem(id.name)).isEmpty())
                            break;
            }
            if (index.isEmpty())
                index = place.index;
        }
        if (!stem.isEmpty() && !index.isEmpty()) {
            QString name = stem;
            if (interfaces.size() > 1)
                name += QStringLiteral("-if%1").arg(place.interface.section(QLatin1Char('.'), 1).toInt(), 2, 10, QLatin1Char('0'));
            return QStringLiteral("v4l2:by-id/%1-video-index%2").arg(name, index);
        }
    }
    if (!ownPath.isEmpty())
        return QStringLiteral("v4l2:by-path/%1").arg(ownPath);
    if (busInfo.isEmpty())
        return {};
    return QStringLiteral("v4l2:bus/%1/%2").arg(busInfo, card);
}

std::optional<bool> v4l2UsbSerial(const QString &nodePath)
{
    const QFileInfo node(nodePath);
    if (node.absolutePath() != QLatin1String("/dev"))
        return std::nullopt;
    // The node's device is the USB interface; the camera (with its serial, if any) is its parent.
    const QString interface = QStringLiteral("/sys/class/video4linux/%1/device").arg(node.fileName());
    const QString usbDevice = QFileInfo(interface).canonicalFilePath() + QStringLiteral("/..");
    if (!QFileInfo::exists(usbDevice + QStringLiteral("/idVendor")))
        return std::nullopt;
    QFile serial(usbDevice + QStringLiteral("/serial"));
    return serial.open(QIODevice::ReadOnly) && !serial.readAll().trimmed().isEmpty();
}

QString pipeWireIdentity(const QString &nodeName)
{
    return nodeName.isEmpty() ? QString() : QStringLiteral("pipewire:%1").arg(nodeName);
}

QString testPatternIdentity()
{
    return QStringLiteral("test-pattern");
}

} // namespace quorvix::engine
