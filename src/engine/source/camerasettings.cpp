// SPDX-License-Identifier: LGPL-2.1-or-later
#include "camerasettings.h"

#include "enginelog.h"
#include "formatrange.h"
#include "framesource.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <linux/videodev2.h>

#include <algorithm>

namespace quorvix::engine {

namespace {

// Turns a camera's format and control values into a settings record, keeps that record as JSON,
// and puts it back on a camera that may have changed since. Saving runs readCameraSettings() and
// then cameraSettingsToJson(); restoring runs cameraSettingsFromJson() and then
// applyCameraSettings(). Reading JSON is strict and gives no partial result, while applying goes
// as far as it can and collects a sentence for what differs. Applying has a fixed order: the
// format, then the automatic-mode controls, then the other controls, because each step can change
// what the next may set.
const QString kFormatName = QStringLiteral("quorvix-camera-settings");
// Compared for equality when reading, so raising it makes files written with the earlier number
// unreadable unless the check in cameraSettingsFromJson() changes too.
constexpr int kFormatVersion = 1;

// These words are stored in settings files, and cameraSettingsFromJson() refuses a type it cannot
// map back, so renaming one breaks existing files. The switch has no default, which lets a
// compiler warn when an enumerator is not handled.
QString typeName(ControlType type)
{
    switch (type) {
    case ControlType::Integer: return QStringLiteral("integer");
    case ControlType::Boolean: return QStringLiteral("boolean");
    case ControlType::Menu: return QStringLiteral("menu");
    case ControlType::Button: return QStringLiteral("button");
    case ControlType::String: return QStringLiteral("string");
    }
    return {};
}

// Searches by calling typeName(), so the spellings live in one place. A new control type must be
// added to this list as well, or files holding it can be written but not read.
std::optional<ControlType> typeFromName(const QString &name)
{
    for (ControlType type : {ControlType::Integer, ControlType::Boolean, ControlType::Menu, ControlType::Button, ControlType::String})
        if (typeName(type) == name)
            return type;
    return std::nullopt;
}

// Takes the lowest byte first, the order V4L2 packs its codes in: 0x56595559 gives 0x59, 0x55,
// 0x59, 0x56, which is "YUYV". Each byte becomes one Latin-1 character, so fourccFromText() can
// restore bytes above 0x7f too.
QString fourccText(quint32 fourcc)
{
    QString text;
    for (int shift = 0; shift < 32; shift += 8)
        text += QChar(char((fourcc >> shift) & 0xff));
    return text;
}

// The inverse of fourccText(). Text that is not exactly four bytes long, including the empty text
// of an absent entry, gives 0, which stands for "no code" throughout the JSON code.
quint32 fourccFromText(const QString &text)
{
    const QByteArray bytes = text.toLatin1();
    if (bytes.size() != 4)
        return 0;
    // The quint8 casts keep a byte above 0x7f from being sign-extended, which would set all the
    // higher bits of the result.
    return quint32(quint8(bytes[0])) | quint32(quint8(bytes[1])) << 8 | quint32(quint8(bytes[2])) << 16 | quint32(quint8(bytes[3])) << 24;
}

QString describeFormat(const FormatChoice &format)
{
    QString text = QStringLiteral("%1 %2x%3").arg(format.pixelFormat).arg(format.size.width()).arg(format.size.height());
    if (format.frameRate > 0)
        text += QStringLiteral(" at %1 fps").arg(format.frameRate);
    return text;
}

// Words a value for messages. A menu value that matches no entry falls through to its plain
// number, so a choice the camera no longer has can still be named.
QString describeValue(const ControlInfo &info, const QVariant &value)
{
    if (info.type == ControlType::Menu) {
        for (const ControlMenuEntry &entry : info.menu)
            if (entry.value == value.toLongLong())
                return QStringLiteral("\"%1\"").arg(entry.name);
    }
    if (info.type == ControlType::Boolean)
        return value.toLongLong() ? QStringLiteral("on") : QStringLiteral("off");
    return value.toString();
}

// Buttons are left out because they trigger an action and hold no value to save or restore. Saving
// and applying both use this test, so the two agree on what belongs in the settings.
bool settable(const ControlInfo &info)
{
    return !info.readOnly && info.type != ControlType::Button;
}

// The id decides first, even if the name differs. The result points into `controls`, so it is
// valid only while that list lives unchanged.
const ControlInfo *findControl(const QList<ControlInfo> &controls, const CameraSettings::Control &saved)
{
    for (const ControlInfo &info : controls)
        if (info.id == saved.id)
            return &info;
    // A driver may number its controls differently from one version to the next; the name then
    // still finds it, when exactly one has it.
    const ControlInfo *byName = nullptr;
    for (const ControlInfo &info : controls)
        if (!saved.name.isEmpty() && info.name == saved.name) {
            // A second control of the same name makes the match ambiguous, and setting nothing is
            // better than setting the wrong one.
            if (byName)
                return nullptr;
            byName = &info;
        }
    return byName;
}

// The value to set for `saved` on a control described by `info`, or nothing when none can be;
// `note` says what differs from what was saved.
std::optional<QVariant> valueFor(const ControlInfo &info, const CameraSettings::Control &saved, QString *note)
{
    // Goes by the type the control has now, not the type that was saved, so a saved text "12"
    // still works for an integer control.
    bool ok = false;
    switch (info.type) {
    case ControlType::Integer: {
        const qint64 wanted = saved.value.toLongLong(&ok);
        if (!ok) {
            *note = QStringLiteral("\"%1\": the saved value \"%2\" is not a number; left at %3").arg(info.name, saved.value.toString(), describeValue(info, info.value));
            return std::nullopt;
        }
        // std::clamp is undefined when its lower bound exceeds its upper one, hence the std::max.
        qint64 value = std::clamp(wanted, info.minimum, std::max(info.minimum, info.maximum));
        // Rounds to the nearest step counted from the minimum, not from zero. With minimum 10,
        // maximum 100 and step 20, a saved 47 becomes 10 + (37 + 10) / 20 * 20 = 50, and 39
        // becomes 30. Testing for a step above 1 also avoids dividing by zero.
        if (info.step > 1)
            value = std::min(info.maximum, info.minimum + (value - info.minimum + info.step / 2) / info.step * info.step);
        // A note together with a value means "set, but not as saved"; the caller reports the note
        // and still sets the value.
        if (value != wanted)
            *note = QStringLiteral("\"%1\": %2 is outside what it takes now (%3 to %4 in steps of %5); %6 set instead")
                        .arg(info.name).arg(wanted).arg(info.minimum).arg(info.maximum).arg(info.step).arg(value);
        return QVariant(value);
    }
    case ControlType::Boolean:
        return QVariant(qint64(saved.value.toBool() ? 1 : 0));
    case ControlType::Menu: {
        const qint64 wanted = saved.value.toLongLong(&ok);
        // Compares entry values, not positions, since a menu may have gaps in its numbering. No
        // nearest choice is tried: neighbouring menu numbers need not mean similar things.
        if (ok && std::any_of(info.menu.begin(), info.menu.end(), [&](const ControlMenuEntry &e) { return e.value == wanted; }))
            return QVariant(wanted);
        *note = QStringLiteral("\"%1\": it has no choice %2 now; left at %3").arg(info.name, saved.value.toString(), describeValue(info, info.value));
        return std::nullopt;
    }
    case ControlType::String:
        return QVariant(saved.value.toString());
    case ControlType::Button:
        break;
    }
    return std::nullopt;
}

// Tells whether setting can be skipped. A control whose current value is unknown counts as
// different, so it does get set.
bool sameValue(const ControlInfo &info, const QVariant &value)
{
    if (!info.value.isValid())
        return false;
    return info.type == ControlType::String ? info.value.toString() == value.toString() : info.value.toLongLong() == value.toLongLong();
}

// Adds at most one to `applied`. When the saved format cannot be matched, the camera is left on
// its current format and the reason goes into `problems`.
void applyFormat(FrameSource &source, const FormatChoice &saved, AppliedSettings &result)
{
    const QList<FormatChoice> offered = source.formats();
    // A size or rate inside a range the camera offers is put back as it was.
    const FormatChoice *match = entryFor(offered, saved);
    if (!match) {
        result.problems.append(QStringLiteral("the format %1 is not offered any more; the camera's %2 is used")
                                   .arg(describeFormat(saved), describeFormat(source.currentFormat())));
        return;
    }
    // Starts from the offered entry, so fields other than size and rate are the camera's present
    // ones, not those in the saved record.
    FormatChoice wanted = *match;
    wanted.size = saved.size;
    wanted.frameRate = saved.frameRate;
    const FormatFit fit = fitFormat(*match, saved.size, saved.frameRate);
    if (!fit.rateAccepted) {
        // The nearest rate the camera still offers at that size.
        wanted.frameRate = fit.frameRate;
        result.problems.append(QStringLiteral("%1 fps is not offered any more at %2 %3x%4; %5 fps is used")
                                   .arg(saved.frameRate).arg(saved.pixelFormat).arg(saved.size.width()).arg(saved.size.height())
                                   .arg(wanted.frameRate));
    }
    QString error;
    if (source.setFormat(wanted, &error))
        ++result.applied;
    else
        result.problems.append(QStringLiteral("the format %1 could not be set (%2); the camera's %3 is used")
                                   .arg(describeFormat(wanted), error, describeFormat(source.currentFormat())));
}

} // namespace

// Picks the controls applyCameraSettings() must set first. The known V4L2 ids are accepted
// whatever their type; other controls must be a switch or a menu before their name is considered,
// so an integer called "Auto Gain Limit" does not qualify by name.
bool isAutomaticModeControl(const ControlInfo &info)
{
    switch (info.id) {
    case V4L2_CID_EXPOSURE_AUTO:
    case V4L2_CID_EXPOSURE_AUTO_PRIORITY:
    case V4L2_CID_AUTO_WHITE_BALANCE:
    case V4L2_CID_AUTO_N_PRESET_WHITE_BALANCE:
    case V4L2_CID_AUTOGAIN:
    case V4L2_CID_HUE_AUTO:
    case V4L2_CID_FOCUS_AUTO:
        return true;
    default:
        break;
    }
    if (info.type != ControlType::Boolean && info.type != ControlType::Menu)
        return false;
    // Other drivers' modes by name: "Auto Exposure", "White Balance Automatic", libcamera's
    // "AeEnable", "AwbEnable".
    static const QRegularExpression automatic(QStringLiteral("\\bauto|automatic|^(ae|awb|af)(enable|mode)"),
                                              QRegularExpression::CaseInsensitiveOption);
    return automatic.match(info.name).hasMatch();
}

// Inactive controls are skipped: while automatic exposure runs, for instance, a driver may mark
// the manual exposure time inactive, and restoring it would serve no purpose. The `control` object
// is not filled in here.
CameraSettings readCameraSettings(const FrameSource &source)
{
    CameraSettings settings;
    const DriverInfo driver = source.driver();
    settings.identity = driver.identity;
    settings.camera = driver.name;
    settings.format = source.currentFormat();
    // The list of rates describes what the camera offers, not what was chosen; the chosen rate
    // stays in `frameRate`.
    settings.format.frameRates.clear();
    for (const ControlInfo &info : source.controls())
        if (settable(info) && !info.inactive && info.value.isValid())
            settings.controls.append({info.id, info.name, info.type, info.value});
    return settings;
}

// `applied` counts the format as one and each control as one, including controls that already had
// the saved value. An invalid format in `settings` means none was saved, and the camera's format
// is then not touched.
AppliedSettings applyCameraSettings(FrameSource &source, const CameraSettings &settings)
{
    AppliedSettings result;
    if (settings.format.isValid())
        applyFormat(source, settings.format, result);
    if (settings.controls.isEmpty())
        return result;
    // Read after the format is set, so values are checked against the ranges the camera reports
    // with that format.
    QList<ControlInfo> now = source.controls();
    QList<CameraSettings::Control> modes, values;
    for (const CameraSettings::Control &saved : settings.controls) {
        // A control that is not found goes to `values`, where applyAll() looks it up again and
        // reports it once.
        const ControlInfo *info = findControl(now, saved);
        (info && isAutomaticModeControl(*info) ? modes : values).append(saved);
    }
    // Captures `now` by reference, so the second call works with the refreshed list. The list must
    // not be replaced while a call runs, because `info` points into it.
    const auto applyAll = [&](const QList<CameraSettings::Control> &list) {
        for (const CameraSettings::Control &saved : list) {
            const ControlInfo *info = findControl(now, saved);
            if (!info) {
                result.problems.append(QStringLiteral("\"%1\": the camera has no such control any more; not set").arg(saved.name));
                continue;
            }
            if (!settable(*info)) {
                result.problems.append(QStringLiteral("\"%1\": it cannot be set any more; left at %2").arg(info->name, describeValue(*info, info->value)));
                continue;
            }
            QString note;
            const std::optional<QVariant> value = valueFor(*info, saved, &note);
            if (!note.isEmpty())
                result.problems.append(note);
            if (!value)
                continue;
            if (sameValue(*info, *value)) {
                ++result.applied;
                continue;
            }
            QString error;
            if (source.setControl(info->id, *value, &error))
                ++result.applied;
            else
                result.problems.append(QStringLiteral("\"%1\": %2 could not be set (%3); left at %4")
                                           .arg(info->name, describeValue(*info, *value), error, describeValue(*info, info->value)));
        }
    };
    applyAll(modes);
    // The modes decide which values may be set now (and a camera may change their ranges).
    if (!modes.isEmpty())
        now = source.controls();
    applyAll(values);
    for (const QString &problem : std::as_const(result.problems))
        qCInfo(lcSource, "%s: %s", qPrintable(source.driver().name), qPrintable(problem));
    return result;
}

QByteArray cameraSettingsToJson(const CameraSettings &settings)
{
    QJsonObject root{{QStringLiteral("format"), kFormatName},
                     {QStringLiteral("version"), kFormatVersion},
                     {QStringLiteral("identity"), settings.identity},
                     {QStringLiteral("camera"), settings.camera}};
    if (settings.format.isValid()) {
        QJsonObject video{{QStringLiteral("pixelFormat"), settings.format.pixelFormat},
                          {QStringLiteral("width"), settings.format.size.width()},
                          {QStringLiteral("height"), settings.format.size.height()},
                          {QStringLiteral("frameRate"), settings.format.frameRate}};
        // Left out when zero; reading an absent entry gives zero again.
        if (settings.format.fourcc)
            video.insert(QStringLiteral("fourcc"), fourccText(settings.format.fourcc));
        root.insert(QStringLiteral("video"), video);
    }
    QJsonArray controls;
    for (const CameraSettings::Control &control : settings.controls) {
        // The id is widened to qint64 because JSON values have no unsigned type, and an id above
        // 0x7fffffff would turn negative as an int.
        QJsonObject entry{{QStringLiteral("id"), qint64(control.id)},
                          {QStringLiteral("name"), control.name},
                          {QStringLiteral("type"), typeName(control.type)}};
        entry.insert(QStringLiteral("value"), control.type == ControlType::String ? QJsonValue(control.value.toString())
                                                                                  : QJsonValue(control.value.toLongLong()));
        controls.append(entry);
    }
    root.insert(QStringLiteral("controls"), controls);
    // Not the "controls" array above: this object is written and read back as it is, without
    // looking inside.
    if (!settings.control.isEmpty())
        root.insert(QStringLiteral("control"), settings.control);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

std::optional<CameraSettings> cameraSettingsFromJson(const QByteArray &json, QString *error)
{
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        setError(error, parseError.error != QJsonParseError::NoError
                            ? QStringLiteral("not valid JSON (%1 at byte %2)").arg(parseError.errorString()).arg(parseError.offset)
                            : QStringLiteral("not a JSON object"));
        return std::nullopt;
    }
    const QJsonObject root = document.object();
    if (root.value(QStringLiteral("format")).toString() != kFormatName) {
        setError(error, QStringLiteral("not a camera settings file (no \"format\": \"%1\")").arg(kFormatName));
        return std::nullopt;
    }
    // A missing version reads as 0 and is refused like any other number that does not match.
    if (root.value(QStringLiteral("version")).toInt() != kFormatVersion) {
        setError(error, QStringLiteral("version %1 of the format, which this program does not read (it reads version %2)")
                            .arg(root.value(QStringLiteral("version")).toVariant().toString()).arg(kFormatVersion));
        return std::nullopt;
    }
    CameraSettings settings;
    settings.identity = root.value(QStringLiteral("identity")).toString();
    settings.camera = root.value(QStringLiteral("camera")).toString();
    if (settings.identity.isEmpty()) {
        setError(error, QStringLiteral("it names no camera (\"identity\" is missing)"));
        return std::nullopt;
    }
    // No "video" entry is fine and leaves the format invalid, which applyCameraSettings() takes as
    // "keep the camera's own". An entry that is present must be usable, with a pixel format name
    // or a four-character code.
    if (root.contains(QStringLiteral("video"))) {
        const QJsonObject video = root.value(QStringLiteral("video")).toObject();
        settings.format.pixelFormat = video.value(QStringLiteral("pixelFormat")).toString();
        settings.format.fourcc = fourccFromText(video.value(QStringLiteral("fourcc")).toString());
        settings.format.size = QSize(video.value(QStringLiteral("width")).toInt(), video.value(QStringLiteral("height")).toInt());
        settings.format.frameRate = video.value(QStringLiteral("frameRate")).toDouble();
        if (!settings.format.isValid() || (settings.format.pixelFormat.isEmpty() && !settings.format.fourcc)) {
            setError(error, QStringLiteral("its \"video\" entry has no valid pixel format and size"));
            return std::nullopt;
        }
    }
    const QJsonArray controls = root.value(QStringLiteral("controls")).toArray();
    for (const QJsonValue &value : controls) {
        const QJsonObject entry = value.toObject();
        const std::optional<ControlType> type = typeFromName(entry.value(QStringLiteral("type")).toString());
        const qint64 id = entry.value(QStringLiteral("id")).toInteger(-1);
        // A missing or non-integer id reads as -1 and is refused; the upper bound ensures the
        // later cast to quint32 cannot cut anything off.
        if (!type || id < 0 || id > 0xffffffffLL || !entry.contains(QStringLiteral("value"))) {
            // Earlier entries have all been appended by now, so the size plus one is this entry's
            // position counted from 1: a fault in the third entry finds two stored and says 3.
            setError(error, QStringLiteral("control entry %1 needs an \"id\", a \"type\" and a \"value\"").arg(settings.controls.size() + 1));
            return std::nullopt;
        }
        const QJsonValue saved = entry.value(QStringLiteral("value"));
        settings.controls.append({quint32(id), entry.value(QStringLiteral("name")).toString(), *type,
                                  *type == ControlType::String ? QVariant(saved.toString()) : QVariant(saved.toInteger())});
    }
    settings.control = root.value(QStringLiteral("control")).toObject();
    return settings;
}

} // namespace quorvix::engine
