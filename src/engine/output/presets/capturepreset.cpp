// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/presets/capturepreset.h"

#include <QJsonValue>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvix::engine {

namespace {

// Turns a capture preset into a JSON object and back, and matches its format against the formats a
// driver offers. Writing and reading share these key names and the two name tables below, so
// changing a string in either makes presets already stored unreadable. Writing checks no ranges;
// reading checks the fields together before it converts them, and gives no preset if one check
// fails.
const QLatin1String kWidth("width"), kHeight("height"), kPixelFormat("pixelFormat"), kFourcc("fourcc"),
    kFrameRate("frameRate"), kScaling("scaling"), kCodec("codec"), kQuality("quality"),
    kMicroSecPerFrame("microSecPerFrame"), kTimeLimit("timeLimit"), kLimitEnabled("limitEnabled"),
    kCaptureAudio("captureAudio"), kHitOKToCapture("hitOKToCapture"), kAbortLeftMouse("abortLeftMouse"),
    kAbortRightMouse("abortRightMouse"), kDriver("driver"), kKeepCameraJpeg("keepCameraJpeg");

struct Named
{
    const char *name;
    int value;
};
constexpr Named kScalings[] = {{"fit", int(PreviewScaling::Fit)},
                               {"stretch", int(PreviewScaling::Stretch)},
                               {"actual", int(PreviewScaling::ActualSize)}};
constexpr Named kCodecs[] = {{"mjpeg", int(MovieCodec::Mjpeg)}, {"uncompressed", int(MovieCodec::Raw24)}};

// A value missing from the table gets the first entry's name, so an unlisted scaling is written as
// "fit" and an unlisted codec as "mjpeg", both of which valueOf accepts.
template<size_t N> QString nameOf(const Named (&table)[N], int value)
{
    for (const Named &entry : table) {
        if (entry.value == value)
            return QLatin1String(entry.name);
    }
    return QLatin1String(table[0].name);
}

// The match is exact and case-sensitive: "Fit" is refused. Without a match `value` is left
// untouched.
template<size_t N> bool valueOf(const Named (&table)[N], const QJsonValue &json, int *value)
{
    for (const Named &entry : table) {
        if (json.isString() && json.toString() == QLatin1String(entry.name)) {
            *value = entry.value;
            return true;
        }
    }
    return false;
}

bool intField(const QJsonObject &json, QLatin1String key, qint64 min, qint64 max, qint64 *out)
{
    const QJsonValue value = json.value(key);
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // Written as a negated range so that NaN fails too. The range must hold before the cast to
    // qint64 below, which is undefined for a double that does not fit. The floor test refuses
    // fractions: 85.5 fails, 85.0 passes as 85.
    if (!(number >= double(min) && number <= double(max)) || number != std::floor(number))
        return false;
    *out = qint64(number);
    return true;
}

bool boolField(const QJsonObject &json, QLatin1String key, bool *out)
{
    const QJsonValue value = json.value(key);
    if (!value.isBool())
        return false;
    *out = value.toBool();
    return true;
}

} // namespace

QJsonObject presetToJson(const CapturePreset &preset)
{
    // fourcc goes in as a double because the upper half of the quint32 range does not fit an int;
    // a double holds each 32-bit value exactly.
    return {
        {kDriver, preset.driverName},
        {kWidth, preset.format.size.width()},
        {kHeight, preset.format.size.height()},
        {kPixelFormat, preset.format.pixelFormat},
        {kFourcc, double(preset.format.fourcc)},
        {kFrameRate, preset.format.frameRate},
        {kScaling, nameOf(kScalings, int(preset.scaling))},
        {kCodec, nameOf(kCodecs, int(preset.codec))},
        {kQuality, preset.quality},
        {kKeepCameraJpeg, preset.keepCameraJpeg},
        {kMicroSecPerFrame, preset.periodUs},
        {kTimeLimit, preset.timeLimitS},
        {kLimitEnabled, preset.limitEnabled},
        {kCaptureAudio, preset.captureAudio},
        {kHitOKToCapture, preset.hitOKToCapture},
        {kAbortLeftMouse, preset.abortLeftMouse},
        {kAbortRightMouse, preset.abortRightMouse},
    };
}

std::optional<CapturePreset> presetFromJson(const QJsonObject &json, QString *error)
{
    // The numbers are read as qint64, since fourcc may reach 4294967295, and are narrowed only
    // after their ranges are known.
    qint64 width = 0, height = 0, fourcc = 0, quality = 0, periodUs = 0, limitS = 0;
    int scaling = 0, codec = 0;
    CapturePreset preset;
    // The chain stops at the first field that fails, when some flags may already be set in
    // `preset`; that is harmless because the function then returns nothing. A missing
    // keepCameraJpeg keeps the struct's default, but one that is present and not a bool refuses
    // the preset.
    const bool whole =
        intField(json, kWidth, 1, 65535, &width) && intField(json, kHeight, 1, 65535, &height)
        && intField(json, kFourcc, 0, std::numeric_limits<quint32>::max(), &fourcc)
        && intField(json, kQuality, 0, 100, &quality)
        && intField(json, kMicroSecPerFrame, 1, std::numeric_limits<qint32>::max(), &periodUs)
        && intField(json, kTimeLimit, 1, std::numeric_limits<qint16>::max(), &limitS)
        && boolField(json, kLimitEnabled, &preset.limitEnabled) && boolField(json, kCaptureAudio, &preset.captureAudio)
        && boolField(json, kHitOKToCapture, &preset.hitOKToCapture)
        && boolField(json, kAbortLeftMouse, &preset.abortLeftMouse)
        && boolField(json, kAbortRightMouse, &preset.abortRightMouse) && json.value(kPixelFormat).isString()
        && json.value(kFrameRate).isDouble() && valueOf(kScalings, json.value(kScaling), &scaling)
        && valueOf(kCodecs, json.value(kCodec), &codec)
        // Presets saved before this setting was kept lack it; they meant the default.
        && (!json.contains(kKeepCameraJpeg) || boolField(json, kKeepCameraJpeg, &preset.keepCameraJpeg));
    const double frameRate = json.value(kFrameRate).toDouble();
    if (!whole || !(frameRate >= 0) || !std::isfinite(frameRate)) {
        if (error)
            *error = QStringLiteral("the preset is damaged or from another version");
        return std::nullopt;
    }
    // Not part of the check above: a missing driver name becomes an empty string and the preset
    // still loads.
    preset.driverName = json.value(kDriver).toString();
    preset.format.size = QSize(int(width), int(height));
    preset.format.pixelFormat = json.value(kPixelFormat).toString();
    preset.format.fourcc = quint32(fourcc);
    preset.format.frameRate = frameRate;
    // These casts can only yield listed enum values, because valueOf fills the numbers from the
    // tables.
    preset.scaling = PreviewScaling(scaling);
    preset.codec = MovieCodec(codec);
    preset.quality = int(quality);
    // Lossless, as the upper limits checked above are the maxima of these same types.
    preset.periodUs = qint32(periodUs);
    preset.timeLimitS = qint16(limitS);
    return preset;
}

// The first match in the order of `offered` wins. An entry with the right size and pixel format
// but without the rate does not end the search, as a later entry may have it.
std::optional<FormatChoice> offeredFormatFor(const CapturePreset &preset, const QList<FormatChoice> &offered)
{
    const FormatChoice &wanted = preset.format;
    for (const FormatChoice &format : offered) {
        if (format.size != wanted.size || format.pixelFormat != wanted.pixelFormat || format.fourcc != wanted.fourcc)
            continue;
        // A preset rate of 0 accepts the format whatever its rate list holds, even an empty one,
        // and the 0 is passed on in the result.
        const bool rateOffered = wanted.frameRate == 0
            || std::any_of(format.frameRates.cbegin(), format.frameRates.cend(),
                           [&](double rate) { return sameFrameRate(rate, wanted.frameRate); });
        if (rateOffered) {
            FormatChoice choice = format;
            choice.frameRate = wanted.frameRate;
            return choice;
        }
    }
    return std::nullopt;
}

// Compares the rate in use, not the list of rates offered; a preset rate of 0 matches any current
// rate.
bool presetFormatInUse(const CapturePreset &preset, const FormatChoice &current)
{
    const FormatChoice &wanted = preset.format;
    return current.size == wanted.size && current.pixelFormat == wanted.pixelFormat && current.fourcc == wanted.fourcc
           && (wanted.frameRate == 0 || sameFrameRate(current.frameRate, wanted.frameRate));
}

} // namespace quorvix::engine
