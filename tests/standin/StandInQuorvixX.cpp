// SPDX-License-Identifier: LGPL-2.1-or-later
#include "StandInQuorvixX.h"

#include <QSet>

namespace standin {
// The i16, i32, boolean and str helpers put a value's type into its log text, so a call made with
// the wrong width shows up: 3 is logged as i16:3 from one and i32:3 from the other.
QString i16(qint16 v) { return QStringLiteral("i16:%1").arg(v); }
QString i32(qint32 v) { return QStringLiteral("i32:%1").arg(v); }
QString boolean(bool v) { return v ? QStringLiteral("bool:true") : QStringLiteral("bool:false"); }
// Quotes keep an empty string visible as str:"". Quotes inside the value are not escaped.
QString str(const QString &v) { return QStringLiteral("str:\"%1\"").arg(v); }
} // namespace standin

using namespace standin;

StandInQuorvixX::StandInQuorvixX(QWidget *parent) : QWidget(parent) {}

// Queues answers for one member; a later call for the same member adds behind those still waiting.
// The key carries the kind of access, as in "get BMPFile" or "call Connect". Answers queued under
// a "set" key are never taken, because write() does not ask for one.
void StandInQuorvixX::script(const QString &member, const QVariantList &answers)
{
    m_script[member].append(answers);
}

void StandInQuorvixX::setDrivers(const QList<QPair<QString, QString>> &nameAndVersion)
{
    m_drivers = nameAndVersion;
    // Stored under the bare property name, where read() looks, so DriverCount() agrees with the
    // list without any scripting.
    m_values.insert(QStringLiteral("DriverCount"), QVariant::fromValue(qint16(nameAndVersion.size())));
}

// Makes the nth use from now fail: 1 means the very next one. Countdowns for one member run side
// by side, so adding 1 and then 2 makes the next two uses throw. The key has the same "get ", "set
// " or "call " prefix as in script().
void StandInQuorvixX::throwOn(const QString &member, int nth)
{
    m_throwCountdown[member].append(nth);
}

// Every member access passes through here before it reads an answer or stores a value. The entry
// is logged first, so a use that throws still appears in the log, and a throw leaves both the
// scripted answers and the stored values as they were.
void StandInQuorvixX::use(const QString &member, const QString &entry)
{
    log.append(entry);
    if (onUse)
        onUse(entry);
    // This check comes before the countdowns, which therefore stand still while the member is set
    // to fail every time.
    if (m_throwAlways.contains(member))
        throw quorvix::QuorvixXError(QStringLiteral("scripted failure of %1").arg(member));
    // Looked up only after onUse has run, so a countdown of 1 added by that hook already fires for
    // this use.
    auto it = m_throwCountdown.find(member);
    if (it == m_throwCountdown.end())
        return;
    // The throw waits until the loop is done so that every countdown advances by one. With 1 and 3
    // pending, this use leaves 0 and 2, drops the 0 and throws; the 2 fires two uses later.
    bool fire = false;
    for (int &n : *it) {
        if (--n == 0)
            fire = true;
    }
    // Spent countdowns must go before the throw, which would skip anything placed after it.
    // Several that reach zero together give a single exception.
    it->removeAll(0);
    if (fire)
        throw quorvix::QuorvixXError(QStringLiteral("scripted failure of %1").arg(member));
}

// Scripted answers are used up in order, one per use; once they run out, the fallback applies
// again.
QVariant StandInQuorvixX::answer(const QString &member, const QVariant &fallback)
{
    auto it = m_script.find(member);
    // A drained queue stays in the map, so finding the member is not enough: takeFirst() needs a
    // non-empty list.
    if (it != m_script.end() && !it->isEmpty())
        return it->takeFirst();
    return fallback;
}

// A scripted answer wins over the stored value but does not replace it, so the read after the last
// scripted one shows the stored value again. A property with nothing stored reads as T{}: false, 0
// or an empty string.
template<typename T> T StandInQuorvixX::read(const QString &property)
{
    const QString member = QStringLiteral("get ") + property;
    use(member, member);
    return answer(member, m_values.value(property, QVariant::fromValue(T{}))).template value<T>();
}

// The value is stored only if use() returns, so a setter that throws keeps the old one. The getter
// must spell the property name identically to see it.
void StandInQuorvixX::write(const QString &property, const QString &shown, const QVariant &value)
{
    const QString member = QStringLiteral("set ") + property;
    use(member, member + QStringLiteral(" = ") + shown);
    m_values.insert(property, value);
}

// Unscripted methods succeed; a test scripts false to see a failure. Connect(0) is logged as "call
// Connect(i16:0)", while its script and throw key is just "call Connect".
bool StandInQuorvixX::call(const QString &method, const QString &args)
{
    const QString member = QStringLiteral("call ") + method;
    use(member, member + QLatin1Char('(') + args + QLatin1Char(')'));
    return answer(member, true).toBool();
}

// The index appears in the log entry but not in the key, so scripted answers go out in call order
// whichever driver is asked for.
QString StandInQuorvixX::DriverVersion(const qint16 &index)
{
    const QString member = QStringLiteral("get DriverVersion");
    use(member, member + QStringLiteral("(ref %1)").arg(i16(index)));
    // With two drivers, index 1 gives the second one's version, while -1 and 2 give an empty
    // string instead of reading outside the list.
    const QString fallback = index >= 0 && index < m_drivers.size() ? m_drivers[index].second : QString();
    return answer(member, fallback).toString();
}

QString StandInQuorvixX::DriverName(const qint16 &index)
{
    const QString member = QStringLiteral("get DriverName");
    use(member, member + QStringLiteral("(ref %1)").arg(i16(index)));
    const QString fallback = index >= 0 && index < m_drivers.size() ? m_drivers[index].first : QString();
    return answer(member, fallback).toString();
}

qint16 StandInQuorvixX::DriverCount() { return read<qint16>(QStringLiteral("DriverCount")); }

qint32 StandInQuorvixX::ToolbarHorizontal() { return read<qint32>(QStringLiteral("ToolbarHorizontal")); }
void StandInQuorvixX::setToolbarHorizontal(qint32 v) { write(QStringLiteral("ToolbarHorizontal"), i32(v), v); }
qint32 StandInQuorvixX::ToolbarVertical() { return read<qint32>(QStringLiteral("ToolbarVertical")); }
void StandInQuorvixX::setToolbarVertical(qint32 v) { write(QStringLiteral("ToolbarVertical"), i32(v), v); }
// fromValue keeps the stored variant a qint16; passing v directly would promote it to int.
void StandInQuorvixX::setTimeLimit(qint16 v) { write(QStringLiteral("TimeLimit"), i16(v), QVariant::fromValue(v)); }
bool StandInQuorvixX::LimitEnabled() { return read<bool>(QStringLiteral("LimitEnabled")); }
void StandInQuorvixX::setLimitEnabled(bool v) { write(QStringLiteral("LimitEnabled"), boolean(v), v); }
qint32 StandInQuorvixX::DisplayMode() { return read<qint32>(QStringLiteral("DisplayMode")); }
void StandInQuorvixX::setDisplayMode(qint32 v) { write(QStringLiteral("DisplayMode"), i32(v), v); }
// The DriverHas properties have no setter here; a test turns one on by scripting its "get" key,
// and each scripted answer serves a single read.
bool StandInQuorvixX::DriverHasDlgVideoDisplay() { return read<bool>(QStringLiteral("DriverHasDlgVideoDisplay")); }
bool StandInQuorvixX::DriverHasDlgVideoFormat() { return read<bool>(QStringLiteral("DriverHasDlgVideoFormat")); }
bool StandInQuorvixX::DriverHasDlgVideoSource() { return read<bool>(QStringLiteral("DriverHasDlgVideoSource")); }
bool StandInQuorvixX::DriverHasOverlay() { return read<bool>(QStringLiteral("DriverHasOverlay")); }
bool StandInQuorvixX::ShowFormatButton() { return read<bool>(QStringLiteral("ShowFormatButton")); }
void StandInQuorvixX::setShowFormatButton(bool v) { write(QStringLiteral("ShowFormatButton"), boolean(v), v); }
bool StandInQuorvixX::ShowCompressionButton() { return read<bool>(QStringLiteral("ShowCompressionButton")); }
void StandInQuorvixX::setShowCompressionButton(bool v) { write(QStringLiteral("ShowCompressionButton"), boolean(v), v); }
bool StandInQuorvixX::ShowDisplayButton() { return read<bool>(QStringLiteral("ShowDisplayButton")); }
void StandInQuorvixX::setShowDisplayButton(bool v) { write(QStringLiteral("ShowDisplayButton"), boolean(v), v); }
bool StandInQuorvixX::ShowSourceButton() { return read<bool>(QStringLiteral("ShowSourceButton")); }
void StandInQuorvixX::setShowSourceButton(bool v) { write(QStringLiteral("ShowSourceButton"), boolean(v), v); }
bool StandInQuorvixX::ShowPreviewButton() { return read<bool>(QStringLiteral("ShowPreviewButton")); }
void StandInQuorvixX::setShowPreviewButton(bool v) { write(QStringLiteral("ShowPreviewButton"), boolean(v), v); }
bool StandInQuorvixX::ShowOverlayButton() { return read<bool>(QStringLiteral("ShowOverlayButton")); }
void StandInQuorvixX::setShowOverlayButton(bool v) { write(QStringLiteral("ShowOverlayButton"), boolean(v), v); }
bool StandInQuorvixX::AbortRightMouse() { return read<bool>(QStringLiteral("AbortRightMouse")); }
void StandInQuorvixX::setAbortRightMouse(bool v) { write(QStringLiteral("AbortRightMouse"), boolean(v), v); }
bool StandInQuorvixX::AbortLeftMouse() { return read<bool>(QStringLiteral("AbortLeftMouse")); }
void StandInQuorvixX::setAbortLeftMouse(bool v) { write(QStringLiteral("AbortLeftMouse"), boolean(v), v); }
bool StandInQuorvixX::CaptureAudio() { return read<bool>(QStringLiteral("CaptureAudio")); }
void StandInQuorvixX::setCaptureAudio(bool v) { write(QStringLiteral("CaptureAudio"), boolean(v), v); }
bool StandInQuorvixX::HitOKToCapture() { return read<bool>(QStringLiteral("HitOKToCapture")); }
void StandInQuorvixX::setHitOKToCapture(bool v) { write(QStringLiteral("HitOKToCapture"), boolean(v), v); }
void StandInQuorvixX::setMicroSecPerFrame(qint32 v) { write(QStringLiteral("MicroSecPerFrame"), i32(v), v); }
QString StandInQuorvixX::BMPFile() { return read<QString>(QStringLiteral("BMPFile")); }
void StandInQuorvixX::setBMPFile(const QString &v) { write(QStringLiteral("BMPFile"), str(v), v); }
QString StandInQuorvixX::AVIFile() { return read<QString>(QStringLiteral("AVIFile")); }
void StandInQuorvixX::setAVIFile(const QString &v) { write(QStringLiteral("AVIFile"), str(v), v); }
void StandInQuorvixX::setBackColor(const quorvix::PackedColor &color)
{
    // Kept so a test can check which variable was passed by reference. Compare the address only:
    // the caller's variable may be gone by the time it is looked at. It is recorded before
    // write(), so also when that throws.
    lastBackColorAddress = &color;
    write(QStringLiteral("BackColor"), QStringLiteral("ref ") + i32(color), color);
}
qint32 StandInQuorvixX::ToolbarBorder() { return read<qint32>(QStringLiteral("ToolbarBorder")); }
void StandInQuorvixX::setToolbarBorder(qint32 v) { write(QStringLiteral("ToolbarBorder"), i32(v), v); }
qint32 StandInQuorvixX::BorderStyle() { return read<qint32>(QStringLiteral("BorderStyle")); }
void StandInQuorvixX::setBorderStyle(qint32 v) { write(QStringLiteral("BorderStyle"), i32(v), v); }
bool StandInQuorvixX::ToolbarVisible() { return read<bool>(QStringLiteral("ToolbarVisible")); }
void StandInQuorvixX::setToolbarVisible(bool v) { write(QStringLiteral("ToolbarVisible"), boolean(v), v); }

bool StandInQuorvixX::Connect(qint16 index) { return call(QStringLiteral("Connect"), i16(index)); }
bool StandInQuorvixX::ShowSourceDialog() { return call(QStringLiteral("ShowSourceDialog")); }
bool StandInQuorvixX::ShowFormatDialog() { return call(QStringLiteral("ShowFormatDialog")); }
bool StandInQuorvixX::ShowDisplayDialog() { return call(QStringLiteral("ShowDisplayDialog")); }
bool StandInQuorvixX::ShowCompressionDialog() { return call(QStringLiteral("ShowCompressionDialog")); }
bool StandInQuorvixX::CaptureFrame(const qint16 &quality, const qint32 &format)
{
    lastQualityAddress = &quality;
    lastFormatAddress = &format;
    return call(QStringLiteral("CaptureFrame"), QStringLiteral("ref %1, ref %2").arg(i16(quality), i32(format)));
}
bool StandInQuorvixX::CaptureAVI() { return call(QStringLiteral("CaptureAVI")); }
// Bypasses call(), which can only return a bool. Without a scripted image the result is a null
// QImage.
QImage StandInQuorvixX::GrabFrame()
{
    const QString member = QStringLiteral("call GrabFrame");
    use(member, member + QStringLiteral("()"));
    return answer(member, QImage()).value<QImage>();
}
bool StandInQuorvixX::Disconnect() { return call(QStringLiteral("Disconnect")); }
bool StandInQuorvixX::CopyFrameToClipboard() { return call(QStringLiteral("CopyFrameToClipboard")); }
bool StandInQuorvixX::CaptureSingleFrame() { return call(QStringLiteral("CaptureSingleFrame")); }
bool StandInQuorvixX::CloseFrameByFrame() { return call(QStringLiteral("CloseFrameByFrame")); }
// Presets are only logged: loading one changes no stored property, and saving one keeps nothing.
bool StandInQuorvixX::LoadPreset(qint16 slot, const QString &key)
{
    return call(QStringLiteral("LoadPreset"), i16(slot) + QStringLiteral(", ") + str(key));
}
bool StandInQuorvixX::OpenFrameByFrame() { return call(QStringLiteral("OpenFrameByFrame")); }
bool StandInQuorvixX::SavePreset(qint16 slot, const QString &key)
{
    return call(QStringLiteral("SavePreset"), i16(slot) + QStringLiteral(", ") + str(key));
}
void StandInQuorvixX::AboutBox() { call(QStringLiteral("AboutBox")); }
// Neither a scripted false nor a scripted exception fills this in; a test that expects a message
// scripts "get LastError" as well.
QString StandInQuorvixX::LastError() { return read<QString>(QStringLiteral("LastError")); }
