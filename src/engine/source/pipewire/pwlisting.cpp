// SPDX-License-Identifier: LGPL-2.1-or-later
#include "pwlisting.h"

#include "pwclient.h"
#include "pwspa.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include "engine/source/cameraidentity.h"
#include "engine/source/enginelog.h"

namespace quorvix::engine::pw {

namespace {

// The cameras among a connected client's nodes, under its lock.
QList<Camera> camerasOf(const Client &client)
{
    QList<Camera> cameras;
    for (const NodeInfo &node : client.nodes()) {
        if (!isCamera(node))
            continue;
        Camera camera;
        const QString name = node.prop(PW_KEY_NODE_NAME);
        if (name.isEmpty())
            continue; // nothing to know it by again
        QString description = node.prop(PW_KEY_NODE_DESCRIPTION);
        if (description.isEmpty())
            description = node.prop(PW_KEY_NODE_NICK);
        camera.driver.name = description.isEmpty() ? name : description;
        camera.driver.version = libraryVersion();
        camera.driver.kind = DriverKind::PipeWire;
        camera.driver.devicePath = name;
        camera.v4l2Path = node.prop("api.v4l2.path");
        if (camera.v4l2Path.isEmpty() && node.prop(PW_KEY_OBJECT_PATH).startsWith(QLatin1String("v4l2:")))
            camera.v4l2Path = node.prop(PW_KEY_OBJECT_PATH).mid(5);
        camera.v4l2BusInfo = node.prop("api.v4l2.cap.bus_info");
        camera.driver.busInfo = camera.v4l2BusInfo;
        // A camera PipeWire's V4L2 monitor made is the same camera as its node: one identity
        // whichever way it is reached. Every other camera is known by its node name.
        camera.driver.identity = camera.v4l2Path.isEmpty()
                                     ? pipeWireIdentity(name)
                                     : v4l2Identity(camera.v4l2Path, QFileInfo(camera.v4l2Path).absolutePath(), camera.v4l2BusInfo,
                                                    node.prop("api.v4l2.cap.card"), v4l2UsbSerial(camera.v4l2Path));
        if (camera.driver.identity.isEmpty())
            camera.driver.identity = pipeWireIdentity(name);
        cameras.append(camera);
    }
    std::sort(cameras.begin(), cameras.end(), [](const Camera &a, const Camera &b) {
        return a.driver.devicePath < b.driver.devicePath;
    });
    return cameras;
}

// Whether a daemon's socket is there. Looked for first: most machines that run no PipeWire
// should not pay for a context (it loads plugins) on every look. Where libpipewire looks: the
// user's runtime folder, then the system-wide daemon's /run/pipewire.
bool daemonSocketFound(QString *why)
{
    QString runtime = qEnvironmentVariable("PIPEWIRE_RUNTIME_DIR");
    for (const char *fallback : {"XDG_RUNTIME_DIR", "USERPROFILE"})
        if (runtime.isEmpty())
            runtime = qEnvironmentVariable(fallback);
    const QString remote = qEnvironmentVariable("PIPEWIRE_REMOTE", QStringLiteral("pipewire-0"));
    const QString systemRuntime = QStringLiteral("/run/pipewire");
    const auto socketIn = [&](const QString &folder) { return !folder.isEmpty() && QFile::exists(folder + QLatin1Char('/') + remote); };
    if (remote.startsWith(QLatin1Char('/')) || socketIn(runtime) || socketIn(systemRuntime))
        return true;
    if (why)
        *why = QStringLiteral("PipeWire is not running (no %1 in %2 or %3)")
                   .arg(remote, runtime.isEmpty() ? QStringLiteral("the runtime folder") : runtime, systemRuntime);
    return false;
}

} // namespace

QList<Camera> listCameras(QString *why)
{
    QList<Camera> cameras;
    if (!daemonSocketFound(why))
        return cameras;
    Client client;
    QString error;
    if (!client.connect(&error)) {
        qCDebug(lcSource, "No PipeWire cameras: %s", qPrintable(error));
        if (why)
            *why = error;
        return cameras;
    }
    Client::Lock lock(client);
    cameras = camerasOf(client);
    return cameras;
}

std::unique_ptr<CameraWatch> CameraWatch::start(std::function<void()> changed)
{
    if (!daemonSocketFound(nullptr))
        return nullptr;
    std::unique_ptr<CameraWatch> watch(new CameraWatch);
    watch->m_client = std::make_unique<Client>();
    QString error;
    if (!watch->m_client->connect(&error)) {
        qCDebug(lcSource, "No PipeWire camera watch: %s", qPrintable(error));
        return nullptr;
    }
    Client::Lock lock(*watch->m_client);
    watch->m_client->onChange(std::move(changed));
    return watch;
}

CameraWatch::CameraWatch() = default;
CameraWatch::~CameraWatch() = default;

QList<Camera> CameraWatch::cameras() const
{
    Client::Lock lock(*m_client);
    return camerasOf(*m_client);
}

bool CameraWatch::broken() const
{
    Client::Lock lock(*m_client);
    return !m_client->failure().isEmpty();
}

} // namespace quorvix::engine::pw
