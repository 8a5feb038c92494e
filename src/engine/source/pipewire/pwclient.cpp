// SPDX-License-Identifier: LGPL-2.1-or-later
#include "pwclient.h"

#include "pwspa.h"

#include "engine/source/enginelog.h"

#include <QDeadlineTimer>

#include <mutex>

namespace quorvix::engine::pw {

namespace {

// Several clients may be constructed on different threads. call_once runs pw_init for the first,
// and the others wait until it has finished.
void initOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Copies the keys and values into QStrings, so the node does not depend on the dictionary after
// the callback returns. A null dictionary gives a node with only its id.
NodeInfo nodeFrom(uint32_t id, const spa_dict *props)
{
    NodeInfo node;
    node.id = id;
    const spa_dict_item *item = nullptr;
    if (props) {
        spa_dict_for_each(item, props)
        {
            node.props.insert(QString::fromUtf8(item->key), QString::fromUtf8(item->value));
        }
    }
    return node;
}

} // namespace

// The media class is required, and then either the Camera role or one of the two device APIs is
// enough. A Video/Source node with none of these is not a camera.
bool isCamera(const NodeInfo &node)
{
    if (node.prop(PW_KEY_MEDIA_CLASS) != QLatin1String("Video/Source"))
        return false;
    const QString api = node.prop(PW_KEY_DEVICE_API);
    return node.prop(PW_KEY_MEDIA_ROLE) == QLatin1String("Camera") || api == QLatin1String("v4l2")
           || api == QLatin1String("libcamera");
}

// State shared by the loop's thread, which runs the callbacks below with the loop lock held, and
// by callers, who take the same lock through Client::Lock.
struct Client::Private
{
    pw_thread_loop *loop = nullptr;
    pw_context *context = nullptr;
    pw_core *core = nullptr;
    pw_registry *registry = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    int pendingSeq = -1;
    bool synced = false;
    QString failure;
    QMap<quint32, NodeInfo> nodes;
    std::function<void(quint32)> nodeRemoved;
    std::function<void()> changed;

    static void onDone(void *data, uint32_t id, int seq)
    {
        auto *d = static_cast<Private *>(data);
        // Comparing the sequence number ignores a late answer to an earlier sync that had timed
        // out.
        if (id == PW_ID_CORE && seq == d->pendingSeq) {
            d->synced = true;
            pw_thread_loop_signal(d->loop, false);
        }
    }
    static void onError(void *data, uint32_t id, int, int res, const char *message)
    {
        auto *d = static_cast<Private *>(data);
        // Most errors are about one request (a parameter refused, an object that has just gone);
        // a broken pipe on the core is the connection itself gone.
        if (id == PW_ID_CORE && res == -EPIPE) {
            // Nothing clears the failure afterwards: sync() refuses from then on, and waitUntil()
            // gives up unless its condition already holds.
            d->failure = QStringLiteral("PipeWire: %1 (%2)").arg(QString::fromUtf8(message), QString::fromUtf8(spa_strerror(res)));
            qCDebug(lcSource, "%s", qPrintable(d->failure));
            if (d->changed)
                d->changed();
            pw_thread_loop_signal(d->loop, false);
        }
    }
    static void onGlobal(void *data, uint32_t id, uint32_t, const char *type, uint32_t, const spa_dict *props)
    {
        auto *d = static_cast<Private *>(data);
        // The registry announces every kind of object, and only nodes are kept. The signal lets a
        // waitUntil() caller test its condition against the new node.
        if (type && std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            d->nodes.insert(id, nodeFrom(id, props));
            if (d->changed)
                d->changed();
            pw_thread_loop_signal(d->loop, false);
        }
    }
    static void onGlobalRemove(void *data, uint32_t id)
    {
        auto *d = static_cast<Private *>(data);
        // Removals arrive for all object kinds. remove() returns 0 for an id that was never
        // stored, so the callback hears only about known nodes.
        if (d->nodes.remove(id) && d->nodeRemoved)
            d->nodeRemoved(id);
        pw_thread_loop_signal(d->loop, false);
    }

    // PipeWire keeps a pointer to this table rather than a copy, so it must be static and outlive
    // the listener.
    static constexpr pw_core_events kCoreEvents = {
        .version = PW_VERSION_CORE_EVENTS,
        .info = nullptr,
        .done = onDone,
        .ping = nullptr,
        .error = onError,
        .remove_id = nullptr,
        .bound_id = nullptr,
        .add_mem = nullptr,
        .remove_mem = nullptr,
    };
    static constexpr pw_registry_events kRegistryEvents = {
        .version = PW_VERSION_REGISTRY_EVENTS,
        .global = onGlobal,
        .global_remove = onGlobalRemove,
    };
};

Client::Client() : d(std::make_unique<Private>())
{
    initOnce();
}

// Also cleans up after a connect() that stopped halfway, hence the check on each member. Stopping
// joins the loop's thread, so the caller must not hold the lock here.
Client::~Client()
{
    if (!d->loop)
        return;
    // The loop's thread stops first, so no callback runs while the objects go.
    pw_thread_loop_stop(d->loop);
    // Objects go in reverse order of creation: the registry is a proxy living on the core, the
    // core belongs to the context, and the context runs on the loop.
    if (d->registry) {
        spa_hook_remove(&d->registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy *>(d->registry));
    }
    if (d->core) {
        spa_hook_remove(&d->coreListener);
        pw_core_disconnect(d->core);
    }
    if (d->context)
        pw_context_destroy(d->context);
    pw_thread_loop_destroy(d->loop);
}

// On failure, whatever has been made stays in the members for the destructor to release.
bool Client::connect(QString *error)
{
    d->loop = pw_thread_loop_new("quorvix-pipewire", nullptr);
    if (!d->loop) {
        *error = QStringLiteral("PipeWire: cannot make a thread loop");
        return false;
    }
    d->context = pw_context_new(pw_thread_loop_get_loop(d->loop),
                                pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (!d->context) {
        *error = QStringLiteral("PipeWire: cannot make a context (%1)").arg(QString::fromUtf8(strerror(errno)));
        return false;
    }
    if (pw_thread_loop_start(d->loop) < 0) {
        *error = QStringLiteral("PipeWire: cannot start its thread");
        return false;
    }
    // The loop's thread is running by now, so the lock is held while the core and its listeners
    // are set up. No event can be dispatched in between.
    Lock lock(*this);
    d->core = pw_context_connect(d->context, pw_properties_new(PW_KEY_APP_NAME, "Quorvix", nullptr), 0);
    if (!d->core) {
        *error = QStringLiteral("PipeWire is not running (%1)").arg(QString::fromUtf8(strerror(errno)));
        return false;
    }
    pw_core_add_listener(d->core, &d->coreListener, &Private::kCoreEvents, d.get());
    d->registry = pw_core_get_registry(d->core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(d->registry, &d->registryListener, &Private::kRegistryEvents, d.get());
    // The server handles requests in order, so its answer to this sync comes after the nodes that
    // already exist have been announced. nodes() is therefore filled when connect() returns true.
    if (!sync()) {
        *error = d->failure.isEmpty() ? QStringLiteral("PipeWire does not answer") : d->failure;
        return false;
    }
    return true;
}

// Before connect() has made a loop there is nothing to lock, and the lock does nothing.
Client::Lock::Lock(const Client &client) : m_loop(client.d->loop)
{
    if (m_loop)
        pw_thread_loop_lock(m_loop);
}

Client::Lock::~Lock()
{
    if (m_loop)
        pw_thread_loop_unlock(m_loop);
}

// Call with the lock held. Otherwise the answer could arrive before pendingSeq is stored, and
// onDone would not recognise it.
bool Client::sync(int timeoutMs)
{
    if (!d->failure.isEmpty())
        return false;
    d->synced = false;
    d->pendingSeq = pw_core_sync(d->core, PW_ID_CORE, 0);
    return waitUntil([this] { return d->synced; }, timeoutMs);
}

void Client::signal()
{
    pw_thread_loop_signal(d->loop, false);
}

// Call with the lock held: the timed wait releases it while sleeping, so callbacks can run, and
// takes it again before `done` is tested.
bool Client::waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (!d->failure.isEmpty())
            return false;
        // The deadline is fixed at the start, so wake-ups for other events do not extend it. With
        // 3000 ms and a wake-up after 1000, the next wait lasts at most 2000.
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            return false;
        timespec abstime;
        pw_thread_loop_get_time(d->loop, &abstime, left * SPA_NSEC_PER_MSEC);
        pw_thread_loop_timed_wait_full(d->loop, &abstime);
    }
    return true;
}

// Returns copies, but reading the map needs the lock, since the loop's thread changes it.
QList<NodeInfo> Client::nodes() const
{
    return d->nodes.values();
}

// The map is ordered by id, so among nodes of the same name the lowest id wins. No match gives a
// default NodeInfo.
NodeInfo Client::nodeNamed(const QString &name) const
{
    for (const NodeInfo &node : std::as_const(d->nodes))
        if (node.prop(PW_KEY_NODE_NAME) == name)
            return node;
    return {};
}

// The callback runs on the loop's thread with the lock held, so it should be short and must not
// wait for that thread.
void Client::onNodeRemoved(std::function<void(quint32)> callback)
{
    d->nodeRemoved = std::move(callback);
}

void Client::onChange(std::function<void()> callback)
{
    d->changed = std::move(callback);
}

QString Client::failure() const
{
    return d->failure;
}

pw_core *Client::core() const { return d->core; }
pw_registry *Client::registry() const { return d->registry; }
pw_thread_loop *Client::loop() const { return d->loop; }

// Asks the library loaded at run time, which can differ from the headers the program was built
// with.
QString libraryVersion()
{
    return QStringLiteral("PipeWire %1").arg(QString::fromLatin1(pw_get_library_version()));
}

} // namespace quorvix::engine::pw
