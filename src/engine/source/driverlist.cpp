#include "driverlist.h"

#include "enginelog.h"
#include "v4l2parse.h"

#include <QDir>
#include <QRegularExpression>

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace quorvix::engine {

QString videoDeviceDir()
{
    const QString dir = qEnvironmentVariable("QUORVIX_VIDEO_DEVICE_DIR");
    return dir.isEmpty() ? QStringLiteral("/dev") : dir;
}

QStringList videoNodePaths(const QString &dir)
{
    static const QRegularExpression nodeName(QStringLiteral("^video(\\d+)$"));
    QList<std::pair<qint64, QString>> nodes;
    const QStringList entries =
        QDir(dir).entryList({QStringLiteral("video*")}, QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        const auto match = nodeName.match(entry);
        if (match.hasMatch())
            nodes.append({match.captured(1).toLongLong(), QDir(dir).filePath(entry)});
    }
    std::sort(nodes.begin(), nodes.end());
    QStringList paths;
    for (const auto &node : std::as_const(nodes))
        paths.append(node.second);
    return paths;
}

DriverInfo testPatternDriver()
{
    return {QStringLiteral("Quorvix Test Pattern"), QString::fromLatin1(kProgramVersion),
            DriverKind::TestPattern, QString(), QString()};
}

QList<DriverInfo> listDrivers(const QString &deviceDir)
{
    QList<DriverInfo> drivers;
    for (const QString &path : videoNodePaths(deviceDir.isEmpty() ? videoDeviceDir() : deviceDir)) {
        // Non-blocking: listing must not wait on a device that another program is streaming from.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            qCDebug(lcSource, "Skipping %s: %s", qPrintable(path), strerror(errno));
            continue;
        }
        v4l2_capability cap{};
        const bool queried = ::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
        ::close(fd);
        if (queried && v4l2::isVideoCaptureNode(cap))
            drivers.append(v4l2::driverInfo(cap, path));
    }
    drivers.append(testPatternDriver());
    return drivers;
}

} // namespace quorvix::engine
