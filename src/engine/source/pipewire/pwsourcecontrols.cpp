// SPDX-License-Identifier: LGPL-2.1-or-later
// The controls and formats a PipeWire camera offers: its PropInfo and Props, read and set on the
// node, and the formats read when it was opened.
#include "pwsourceprivate.h"

namespace quorvix::engine {

// Answers what the camera can do and changes its controls. Formats come from the list open() made,
// while controls are asked of the node on each call through listParams(), which refills the shared
// params map and therefore needs the loop's lock.
QList<FormatChoice> PipeWireSource::formats() const
{
    return d->formats;
}

FormatChoice PipeWireSource::currentFormat() const
{
    // The loop's thread replaces current when a format is negotiated, hence the mutex for the
    // copy.
    std::lock_guard lock(d->mutex);
    return d->current;
}

QList<ControlInfo> PipeWireSource::controls() const
{
    pw::Client::Lock lock(d->client);
    if (!d->listParams(SPA_PARAM_PropInfo) || !d->listParams(SPA_PARAM_Props))
        return {};
    const auto &props = d->params[SPA_PARAM_Props];
    // Points into the array kept in params, so it stays valid only until Props is listed again. A
    // node without Props gives null.
    const spa_pod *values = props.empty() ? nullptr : reinterpret_cast<const spa_pod *>(props.front().constData());
    QList<ControlInfo> list;
    for (const QByteArray &pod : d->params[SPA_PARAM_PropInfo]) {
        ControlInfo control;
        if (pw::controlOf(reinterpret_cast<const spa_pod *>(pod.constData()), values, &control))
            list.append(control);
    }
    return list;
}

bool PipeWireSource::setControl(quint32 id, const QVariant &value, QString *error)
{
    bool ok = false;
    const qint64 number = value.toLongLong(&ok);
    if (!ok) {
        setError(error, QStringLiteral("%1: control %2 takes a number, not \"%3\"").arg(d->driver.name).arg(id).arg(value.toString()));
        return false;
    }
    pw::Client::Lock lock(d->client);
    if (!d->listParams(SPA_PARAM_PropInfo)) {
        setError(error, QStringLiteral("%1: its controls could not be read").arg(d->driver.name));
        return false;
    }
    quint32 type = 0;
    bool found = false;
    for (const QByteArray &pod : d->params[SPA_PARAM_PropInfo]) {
        ControlInfo control;
        quint32 spaType = 0;
        if (pw::controlOf(reinterpret_cast<const spa_pod *>(pod.constData()), nullptr, &control, &spaType) && control.id == id) {
            // Both limits are allowed: with a range of 0 to 255, 255 passes and 256 is refused
            // before anything is sent.
            if (control.type == ControlType::Integer && (number < control.minimum || number > control.maximum)) {
                setError(error, QStringLiteral("%1: %2 is out of range for %3").arg(d->driver.name).arg(number).arg(control.name));
                return false;
            }
            // Menu values may have gaps, so the entries themselves are searched: with choices 1
            // and 3, 2 is refused.
            if (control.type == ControlType::Menu
                && std::none_of(control.menu.begin(), control.menu.end(), [&](const ControlMenuEntry &e) { return e.value == number; })) {
                setError(error, QStringLiteral("%1: %3 has no choice %2").arg(d->driver.name).arg(number).arg(control.name));
                return false;
            }
            // The type the node declared is kept, because propsPod() needs it to write the number.
            type = spaType;
            found = true;
        }
    }
    if (!found) {
        setError(error, QStringLiteral("%1: has no control %2").arg(d->driver.name).arg(id));
        return false;
    }
    QByteArray buffer;
    const spa_pod *props = pw::propsPod(id, type, number, buffer);
    pw_node_set_param(reinterpret_cast<pw_node *>(d->nodeProxy), SPA_PARAM_Props, 0, props);
    // Setting a parameter only sends a message. The round trip shows that the connection answered
    // in time; the value is not read back.
    if (!d->client.sync(kAnswerMs)) {
        setError(error, QStringLiteral("%1: the camera did not answer").arg(d->driver.name));
        return false;
    }
    return true;
}

} // namespace quorvix::engine
