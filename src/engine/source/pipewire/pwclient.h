// SPDX-License-Identifier: LGPL-2.1-or-later
// A connection to the PipeWire daemon on a thread loop of its own, with the registry's view of
// the graph: what the camera listing and each PipeWire camera source are built on.
#pragma once

#include <QMap>
#include <QString>

#include <functional>
#include <memory>

struct pw_thread_loop;
struct pw_core;
struct pw_registry;

namespace quorvix::engine::pw {

// A node as the registry announces it.
struct NodeInfo
{
    quint32 id = 0;
    QMap<QString, QString> props;

    QString prop(const char *key) const { return props.value(QLatin1String(key)); }
    bool isValid() const { return !props.isEmpty(); }
};

// Whether a node is a camera: a video source that says it is one (its role), or that a camera
// monitor made (its device API).
bool isCamera(const NodeInfo &node);

class Client
{
public:
    Client();
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Starts the loop and connects; false with the reason when no daemon answers.
    bool connect(QString *error);

    // Holds the loop's lock: PipeWire objects are touched only under it, callbacks run with it.
    class Lock
    {
    public:
        explicit Lock(const Client &client);
        ~Lock();
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;

    private:
        pw_thread_loop *m_loop;
    };

    // Under the lock: waits until the daemon has answered everything asked before (a round trip),
    // at most `timeoutMs`; false on timeout or a lost connection.
    bool sync(int timeoutMs = 3000);
    // Under the lock: wakes whoever waits in sync() or waitUntil().
    void signal();
    // Under the lock: waits until `done` holds (checked whenever signal() is called), at most
    // `timeoutMs`.
    bool waitUntil(const std::function<bool()> &done, int timeoutMs);

    // Video nodes as the registry lists them now (under the lock).
    QList<NodeInfo> nodes() const;
    NodeInfo nodeNamed(const QString &name) const;
    // Called (under the lock, on the loop's thread) when a node leaves the graph.
    void onNodeRemoved(std::function<void(quint32 id)> callback);
    // Called (under the lock, on the loop's thread) when a node joins the graph or the connection
    // breaks.
    void onChange(std::function<void()> callback);
    // Set once the daemon is gone or reported a fatal error; under the lock.
    QString failure() const;

    pw_core *core() const;
    pw_registry *registry() const;
    pw_thread_loop *loop() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// The PipeWire library's version, as the driver's version.
QString libraryVersion();

} // namespace quorvix::engine::pw
