// SPDX-License-Identifier: LGPL-2.1-or-later
#include "driverlist.h"

#include "cameraidentity.h"
#include "enginelog.h"
#include "engine/source/pipewire/pwlisting.h"
#include "v4l2parse.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace quorvix::engine {

// Builds the list of cameras that can be opened, from the V4L2 nodes in a device folder, from
// PipeWire and from a built-in test pattern. A listing runs in a fixed order: the nodes are opened
// and queried first, PipeWire's cameras are then compared with them so that one camera is not
// listed twice, and the test pattern goes last. Finding a lost camera again, or another route to
// one, asks afresh and matches on identity, device path or bus info. No listing is kept between
// calls, so two calls may differ.
QString videoDeviceDir()
{
    const QString dir = qEnvironmentVariable("QUORVIX_VIDEO_DEVICE_DIR");
    // A variable set to an empty string counts as unset.
    return dir.isEmpty() ? QStringLiteral("/dev") : dir;
}

QStringList videoNodePaths(const QString &dir)
{
    static const QRegularExpression nodeName(QStringLiteral("^video(\\d+)$"));
    QList<std::pair<qint64, QString>> nodes;
    // Device nodes are neither regular files nor folders, so QDir::System is what lets them
    // through. The glob is coarse; the expression above then drops names such as video-old.
    const QStringList entries =
        QDir(dir).entryList({QStringLiteral("video*")}, QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        const auto match = nodeName.match(entry);
        if (match.hasMatch())
            nodes.append({match.captured(1).toLongLong(), QDir(dir).filePath(entry)});
    }
    // Pairs compare by number first, so video2 comes before video10, which a plain string sort
    // would reverse.
    std::sort(nodes.begin(), nodes.end());
    QStringList paths;
    for (const auto &node : std::as_const(nodes))
        paths.append(node.second);
    return paths;
}

DriverInfo testPatternDriver()
{
    return {QStringLiteral("Quorvix Test Pattern"), QString::fromLatin1(kProgramVersion),
            DriverKind::TestPattern, QString(), QString(), testPatternIdentity()};
}

QList<DriverInfo> listDrivers(const QString &deviceDir, QString *pipeWireWhy)
{
    QList<DriverInfo> drivers = listV4l2Drivers(deviceDir);
    // Has to follow the V4L2 listing: duplicates are recognised only against what `drivers`
    // already holds.
    appendPipeWireCameras(drivers, pipeWireWhy);
    drivers.append(testPatternDriver());
    return drivers;
}

DriverInfo findAgain(const DriverInfo &lost)
{
    DriverInfo found;
    // An empty identity would equal that of any other camera without one and bring back the wrong
    // device.
    if (lost.identity.isEmpty())
        return found;
    // Asked only by the path the camera came by: a V4L2 camera is looked for among nodes (its
    // number may have changed), a PipeWire one among PipeWire's cameras (its node id has).
    if (lost.kind == DriverKind::PipeWire) {
        for (const pw::Camera &camera : pw::listCameras())
            if (camera.driver.identity == lost.identity)
                found = camera.driver;
    } else if (lost.kind == DriverKind::V4l2) {
        // Looks in videoDeviceDir(), whatever folder an earlier listing was given. The loop does
        // not stop at a match, so the last node with the identity wins.
        for (const DriverInfo &driver : listV4l2Drivers())
            if (driver.identity == lost.identity)
                found = driver;
    }
    return found;
}

QString whyNoCameras(const QString &deviceDir, const std::optional<QString> &pipeWireWhy)
{
    const QString dir = deviceDir.isEmpty() ? videoDeviceDir() : deviceDir;
    const QStringList nodes = videoNodePaths(dir);
    int denied = 0, notCameras = 0;
    for (const QString &path : nodes) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // Each comparison adds 0 or 1, so a failed open lands in exactly one of the two
            // counts. errno has to be read before another call can overwrite it.
            denied += errno == EACCES || errno == EPERM;
            notCameras += errno != EACCES && errno != EPERM;
            continue;
        }
        v4l2_capability cap{};
        const bool camera = ::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 && v4l2::isVideoCaptureNode(cap);
        ::close(fd);
        // One capture node that opens settles it: there is a camera, so there is nothing to
        // explain.
        if (camera)
            return {};
        ++notCameras;
    }
    QString pipeWire;
    if (pipeWireWhy) {
        // An empty string here means the listing did find PipeWire cameras; only nullopt makes
        // this function ask PipeWire itself.
        pipeWire = *pipeWireWhy;
        if (pipeWire.isEmpty())
            return {};
    } else {
        if (!pw::listCameras(&pipeWire).isEmpty())
            return {};
        if (pipeWire.isEmpty())
            pipeWire = QStringLiteral("PipeWire offers no camera");
    }
    const auto videoNodes = [&](int count) {
        return count == 1 ? QStringLiteral("1 video node") : QStringLiteral("%1 video nodes").arg(count);
    };
    // Denied nodes are reported before the others because one of them may be the camera. With
    // three nodes, one denied and two not cameras, the text starts "1 of 3 video nodes".
    if (denied)
        return QStringLiteral("%1 of %2 in %3 cannot be opened (permission denied): the user needs to be in the "
                              "\"video\" group or logged in at the machine's own seat; %4")
            .arg(denied).arg(videoNodes(int(nodes.size())), dir, pipeWire);
    if (notCameras)
        return QStringLiteral("%1 in %2 but none is a camera that streams directly, and %3: a MIPI camera (the Intel "
                              "IPU6 and IPU7 of recent laptops, for instance) has only sensor and processing nodes and "
                              "works through libcamera, which programs reach through PipeWire with its libcamera plugin "
                              "(Debian: pipewire-libcamera)")
            .arg(videoNodes(notCameras), dir, pipeWire);
    return QStringLiteral("there is no video node in %1, and %2").arg(dir, pipeWire);
}

QList<DriverInfo> listV4l2Drivers(const QString &deviceDir)
{
    QList<DriverInfo> drivers;
    const QString dir = deviceDir.isEmpty() ? videoDeviceDir() : deviceDir;
    for (const QString &path : videoNodePaths(dir)) {
        // Non-blocking: listing must not wait on a device that another program is streaming from.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // A node that cannot be opened leaves only a debug line here; whyNoCameras() opens the
            // nodes again to tell the user.
            qCDebug(lcSource, "Skipping %s: %s", qPrintable(path), strerror(errno));
            continue;
        }
        v4l2_capability cap{};
        const bool queried = ::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
        ::close(fd);
        if (queried && v4l2::isVideoCaptureNode(cap)) {
            DriverInfo driver = v4l2::driverInfo(cap, path);
            // Set after driverInfo() because the identity is made from the bus info and name it
            // filled in.
            driver.identity = v4l2Identity(path, dir, driver.busInfo, driver.name, v4l2UsbSerial(path));
            drivers.append(driver);
        }
    }
    return drivers;
}

namespace {

// Whether PipeWire's camera is the V4L2 driver's camera, published by PipeWire's V4L2 monitor.
bool sameCamera(const DriverInfo &driver, const pw::Camera &camera)
{
    // The list grows while PipeWire's cameras are appended, so entries of other kinds turn up
    // here; they never count as duplicates.
    if (driver.kind != DriverKind::V4l2)
        return false;
    if (!driver.identity.isEmpty() && driver.identity == camera.driver.identity)
        return true;
    // A known path decides alone, without a look at the bus info. Canonical paths see through
    // symbolic links, and are empty for a missing file, which must not match another missing one.
    if (!camera.v4l2Path.isEmpty()) {
        const QString a = QFileInfo(driver.devicePath).canonicalFilePath(), b = QFileInfo(camera.v4l2Path).canonicalFilePath();
        return !a.isEmpty() && a == b;
    }
    return !camera.v4l2BusInfo.isEmpty() && driver.busInfo == camera.v4l2BusInfo;
}

} // namespace

void appendPipeWireCameras(QList<DriverInfo> &drivers, QString *why)
{
    QString error;
    const QList<pw::Camera> cameras = pw::listCameras(&error);
    // Empty as soon as PipeWire offers a camera, even if each one turns out to be listed already
    // and none is appended.
    if (why)
        *why = cameras.isEmpty() ? (error.isEmpty() ? QStringLiteral("PipeWire offers no camera") : error) : QString();
    for (const pw::Camera &camera : cameras) {
        // PipeWire's V4L2 monitor offers the cameras listed above once more: each is listed once,
        // by its direct path (which needs no daemon and keeps the driver's own time stamps).
        const bool listed = std::any_of(drivers.begin(), drivers.end(), [&](const DriverInfo &driver) { return sameCamera(driver, camera); });
        if (listed)
            qCDebug(lcSource, "%s is listed by its V4L2 node, not again through PipeWire", qPrintable(camera.driver.name));
        else
            drivers.append(camera.driver);
    }
}

std::optional<DriverInfo> throughPipeWire(const DriverInfo &v4l2Driver)
{
    // sameCamera() refuses other kinds anyway; returning here spares the question to PipeWire.
    if (v4l2Driver.kind != DriverKind::V4l2)
        return std::nullopt;
    for (const pw::Camera &camera : pw::listCameras())
        if (sameCamera(v4l2Driver, camera))
            return camera.driver;
    return std::nullopt;
}

} // namespace quorvix::engine
