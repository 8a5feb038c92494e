// SPDX-License-Identifier: LGPL-2.1-or-later
#include "pwformats.h"

#include "pwspa.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <linux/videodev2.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorvix::engine::pw {

namespace {

// Raw layouts the engine converts, with the V4L2 code and name of the same layout, so that a
// camera's format reads the same whichever way it is reached (v4l2::pixelFormatName's names).
struct RawFormat
{
    // The key for the incoming direction: rawBySpa() matches it against the ids in a node's format
    // property, and formatPod() writes it back when that layout is asked for.
    quint32 spa;
    quint32 fourcc;
    // Matched by rawByChoice() only when a choice carries no V4L2 code, so renaming an entry
    // breaks choices known by name alone.
    const char *name;
    int av;
};

// A layout missing here is left out of formatsOf()'s results, refused by formatPod() and given -1
// by avPixelFormat(), so one new row serves all three. Each SPA id and each V4L2 code occurs once,
// which lets the lookups stop at the first match.
const RawFormat kRawFormats[] = {
    {SPA_VIDEO_FORMAT_YUY2, V4L2_PIX_FMT_YUYV, "YUYV", AV_PIX_FMT_YUYV422},
    {SPA_VIDEO_FORMAT_UYVY, V4L2_PIX_FMT_UYVY, "UYVY", AV_PIX_FMT_UYVY422},
    {SPA_VIDEO_FORMAT_NV12, V4L2_PIX_FMT_NV12, "NV12", AV_PIX_FMT_NV12},
    {SPA_VIDEO_FORMAT_I420, V4L2_PIX_FMT_YUV420, "YUV420", AV_PIX_FMT_YUV420P},
    {SPA_VIDEO_FORMAT_RGB, V4L2_PIX_FMT_RGB24, "RGB24", AV_PIX_FMT_RGB24},
    {SPA_VIDEO_FORMAT_BGR, V4L2_PIX_FMT_BGR24, "BGR24", AV_PIX_FMT_BGR24},
    {SPA_VIDEO_FORMAT_RGBx, V4L2_PIX_FMT_RGBX32, "RGBx", AV_PIX_FMT_RGB0},
    {SPA_VIDEO_FORMAT_BGRx, V4L2_PIX_FMT_XBGR32, "BGRx", AV_PIX_FMT_BGR0},
    {SPA_VIDEO_FORMAT_RGBA, V4L2_PIX_FMT_RGBA32, "RGBA", AV_PIX_FMT_RGBA},
    {SPA_VIDEO_FORMAT_BGRA, V4L2_PIX_FMT_ABGR32, "BGRA", AV_PIX_FMT_BGRA},
    {SPA_VIDEO_FORMAT_GRAY8, V4L2_PIX_FMT_GREY, "GREY", AV_PIX_FMT_GRAY8},
};

const RawFormat *rawBySpa(quint32 spa)
{
    for (const RawFormat &f : kRawFormats)
        if (f.spa == spa)
            return &f;
    return nullptr;
}

// The V4L2 code decides when there is one; the name counts only when the code is 0. A choice with
// an unknown code therefore finds nothing, even if its name is in the table.
const RawFormat *rawByChoice(const FormatChoice &format)
{
    for (const RawFormat &f : kRawFormats)
        if (format.fourcc ? f.fourcc == format.fourcc : format.pixelFormat == QLatin1String(f.name))
            return &f;
    return nullptr;
}

// Sizes and rates a range is read as: what cameras commonly offer.
const QSize kCommonSizes[] = {{160, 120},  {320, 240},   {352, 288},   {640, 360},   {640, 480},
                              {800, 600},  {1024, 768},  {1280, 720},  {1280, 960},  {1600, 1200},
                              {1920, 1080}, {2560, 1440}, {3840, 2160}};
// Rates such as 29.97 are not listed, so from a range they appear only when they are its default,
// which ratesOf() adds separately.
const double kCommonRates[] = {1, 2, 5, 7.5, 10, 12, 15, 20, 24, 25, 30, 50, 60, 90, 120};

// The values of a property: the default first, then the rest as its choice gives them.
struct Values
{
    // Points into the pod it was read from and owns nothing, so a Values must not outlive that
    // pod.
    const spa_pod *first = nullptr; // the default (for None, the only value)
    uint32_t count = 0;
    uint32_t choice = SPA_CHOICE_None;
    uint32_t type = SPA_TYPE_None;

    // The values lie back to back after a single header, each `first->size` bytes long: for
    // fractions of 8 bytes, at(2) is 16 bytes into the body. Nothing is checked here; callers keep
    // `i` below `count` and compare `type` before casting.
    const void *at(uint32_t i) const
    {
        return static_cast<const char *>(SPA_POD_BODY_CONST(first)) + size_t(i) * first->size;
    }
};

// A plain pod comes back as a single value with choice None, so callers need no separate path for
// it. In a choice the order is default, minimum, maximum for a Range, the same plus the step for a
// Step, and default then alternatives for an Enum.
Values valuesOf(const spa_pod *pod)
{
    Values v;
    v.first = spa_pod_get_values(pod, &v.count, &v.choice);
    v.type = v.first ? v.first->type : uint32_t(SPA_TYPE_None);
    return v;
}

double rateOf(const spa_fraction &f)
{
    // A zero denominator reads as 0 fps, which ratesOf() then drops, rather than dividing by zero.
    return f.denom ? double(f.num) / double(f.denom) : 0.0;
}

// Returns the rates in ascending order without near-duplicates; formatsOf() counts on that order
// when it takes the last as the highest. A range of 5/1 to 30/1 with default 30/1 gives 5, 7.5,
// 10, 12, 15, 20, 24, 25 and 30.
QList<double> ratesOf(const spa_pod *pod)
{
    const Values v = valuesOf(pod);
    QList<double> rates;
    if (v.type != SPA_TYPE_Fraction || v.count == 0)
        return rates;
    const auto fraction = [&](uint32_t i) { return rateOf(*static_cast<const spa_fraction *>(v.at(i))); };
    const auto add = [&](double r) {
        if (r > 0 && std::none_of(rates.begin(), rates.end(), [&](double have) { return sameFrameRate(have, r); }))
            rates.append(r);
    };
    if (v.choice == SPA_CHOICE_Range || v.choice == SPA_CHOICE_Step) {
        // A range needs its default, minimum and maximum; with fewer values, fraction(1) or
        // fraction(2) would read past the end.
        if (v.count < 3)
            return rates;
        const double lo = fraction(1), hi = fraction(2);
        for (double r : kCommonRates)
            if (r >= lo - 1e-6 && r <= hi + 1e-6)
                add(r);
        // The default may be a rate that is not among the common ones, and a node's own preference
        // should not be lost. If it is already there, add() skips it.
        add(fraction(0));
    } else {
        // An enum repeats its default among the alternatives; a fixed value is the default alone.
        for (uint32_t i = 0; i < v.count; ++i)
            add(fraction(i));
    }
    std::sort(rates.begin(), rates.end());
    return rates;
}

// Returns distinct, non-empty sizes ordered by area, smallest first. Ranges are sampled at the
// common sizes, while enums and fixed sizes are taken as they come.
QList<QSize> sizesOf(const spa_pod *pod)
{
    const Values v = valuesOf(pod);
    QList<QSize> sizes;
    if (v.type != SPA_TYPE_Rectangle || v.count == 0)
        return sizes;
    const auto rect = [&](uint32_t i) {
        const auto *r = static_cast<const spa_rectangle *>(v.at(i));
        return QSize(int(r->width), int(r->height));
    };
    const auto add = [&](QSize s) {
        if (s.isValid() && !s.isEmpty() && !sizes.contains(s))
            sizes.append(s);
    };
    if (v.choice == SPA_CHOICE_Range || v.choice == SPA_CHOICE_Step) {
        if (v.count < 3)
            return sizes;
        const QSize lo = rect(1), hi = rect(2);
        const QSize step = v.choice == SPA_CHOICE_Step && v.count >= 4 ? rect(3) : QSize(1, 1);
        for (QSize s : kCommonSizes) {
            const bool inside = s.width() >= lo.width() && s.width() <= hi.width() && s.height() >= lo.height()
                                && s.height() <= hi.height();
            // Steps count from the minimum, not from zero. With minimum 16x16 and step 16x16,
            // 1280x720 fits (704 is a multiple of 16) but 1920x1080 does not (1064 leaves 8). A
            // step of 0 or 1 skips the test, which also avoids a remainder by zero.
            const bool onStep = (step.width() <= 1 || (s.width() - lo.width()) % step.width() == 0)
                                && (step.height() <= 1 || (s.height() - lo.height()) % step.height() == 0);
            if (inside && onStep)
                add(s);
        }
        // The default is taken without the range and step tests, so the list has the node's own
        // size even when no common size fits.
        add(rect(0));
    } else {
        for (uint32_t i = 0; i < v.count; ++i)
            add(rect(i));
    }
    std::sort(sizes.begin(), sizes.end(), [](QSize a, QSize b) {
        // The area is computed in 64 bits because the product of two large int sides can overflow
        // an int.
        return qint64(a.width()) * a.height() < qint64(b.width()) * b.height();
    });
    return sizes;
}

// The range a size given as a Range or Step choice stands for; invalid for fixed sizes and enums.
SizeRange sizeRangeOf(const spa_pod *pod)
{
    const Values v = valuesOf(pod);
    if (v.type != SPA_TYPE_Rectangle || (v.choice != SPA_CHOICE_Range && v.choice != SPA_CHOICE_Step) || v.count < 3)
        return {};
    const auto rect = [&](uint32_t i) {
        const auto *r = static_cast<const spa_rectangle *>(v.at(i));
        // Sides are unsigned in SPA but int in QSize. A maximum above INT32_MAX, as a node may
        // give for "no limit", would turn negative without the clamp and make the range look
        // reversed.
        return QSize(int(std::min<uint32_t>(r->width, INT32_MAX)), int(std::min<uint32_t>(r->height, INT32_MAX)));
    };
    SizeRange range{rect(1), rect(2), QSize(1, 1)};
    // A step of 0 in either direction is raised to 1, so users of the range can divide by it.
    if (v.choice == SPA_CHOICE_Step && v.count >= 4)
        range.step = rect(3).expandedTo(QSize(1, 1));
    const bool ordered = range.minimum.width() <= range.maximum.width() && range.minimum.height() <= range.maximum.height();
    return range.isValid() && ordered ? range : SizeRange();
}

// A rate range's bounds. PipeWire steps no camera's rate, so a Step choice is read as its bounds.
RateRange rateRangeOf(const spa_pod *pod)
{
    const Values v = valuesOf(pod);
    if (v.type != SPA_TYPE_Fraction || (v.choice != SPA_CHOICE_Range && v.choice != SPA_CHOICE_Step) || v.count < 3)
        return {};
    // A range of 0/1 to 30/1 becomes 1 to 30 fps. With a highest rate of 1/2 the lowest becomes
    // 0.5 instead of 1, so the bounds never cross.
    RateRange range;
    range.lowest = rateOf(*static_cast<const spa_fraction *>(v.at(1)));
    range.highest = rateOf(*static_cast<const spa_fraction *>(v.at(2)));
    // A range from 0/1 means "as slow as you like"; no stream runs at 0 fps.
    if (range.lowest <= 0)
        range.lowest = std::min(1.0, range.highest);
    return range.isValid() ? range : RateRange();
}

// Keeps the order given, default first, and drops repeats: an enum of YUY2 with alternatives YUY2
// and NV12 yields YUY2, NV12. formatsOf() and defaultFormat() rely on the default staying in
// front.
QList<quint32> idsOf(const spa_pod *pod)
{
    const Values v = valuesOf(pod);
    QList<quint32> ids;
    if (v.type != SPA_TYPE_Id)
        return ids;
    for (uint32_t i = 0; i < v.count; ++i) {
        const quint32 id = *static_cast<const uint32_t *>(v.at(i));
        if (!ids.contains(id))
            ids.append(id);
    }
    return ids;
}

// The result points into `object` and lives only as long as it does. Null stands for a null
// object, a pod that is not an object, and a missing property alike.
const spa_pod *propOf(const spa_pod *object, quint32 key)
{
    if (!object || !spa_pod_is_object(object))
        return nullptr;
    const spa_pod_prop *prop = spa_pod_find_prop(object, nullptr, key);
    return prop ? &prop->value : nullptr;
}

// An enum control's labels: a struct of value, text, value, text...
QList<ControlMenuEntry> labelsOf(const spa_pod *labels)
{
    QList<ControlMenuEntry> menu;
    if (!labels || !spa_pod_is_struct(labels))
        return menu;
    qint64 pending = 0;
    bool haveValue = false;
    const void *body = SPA_POD_BODY_CONST(labels);
    const uint32_t bodySize = SPA_POD_BODY_SIZE(labels);
    // The inside check comes before each item is read, so a struct cut short ends the loop instead
    // of being read past its end.
    for (auto *item = static_cast<const spa_pod *>(body); spa_pod_is_inside(body, bodySize, item);
         item = static_cast<const spa_pod *>(spa_pod_next(item))) {
        int32_t i32 = 0;
        int64_t i64 = 0;
        uint32_t idValue = 0;
        const char *text = nullptr;
        // Items are paired by state rather than position: a text with no value before it is
        // skipped, and so is anything but a text once a value is pending. The struct 0, "Off", 1,
        // "Auto" gives two entries; a last value without a text gives none.
        if (!haveValue && (spa_pod_get_int(item, &i32) == 0 || spa_pod_get_id(item, &idValue) == 0
                           || spa_pod_get_long(item, &i64) == 0)) {
            pending = item->type == SPA_TYPE_Long ? i64 : item->type == SPA_TYPE_Id ? qint64(idValue) : i32;
            haveValue = true;
        } else if (haveValue && spa_pod_get_string(item, &text) == 0) {
            menu.append({pending, QString::fromUtf8(text)});
            haveValue = false;
        }
    }
    return menu;
}

} // namespace

// Builds every pairing of layout and size, with the same rates on each: two layouts and three
// sizes make six choices. The result is empty for anything but video, for an unknown subtype, and
// when no usable size is found. Layouts form the outer loop, so the entries of the default layout
// come first.
QList<FormatChoice> formatsOf(const spa_pod *enumFormat)
{
    QList<FormatChoice> out;
    if (!enumFormat || !spa_pod_is_object_type(enumFormat, SPA_TYPE_OBJECT_Format))
        return out;
    const QList<quint32> mediaType = idsOf(propOf(enumFormat, SPA_FORMAT_mediaType));
    const QList<quint32> subtype = idsOf(propOf(enumFormat, SPA_FORMAT_mediaSubtype));
    // The subtype check also guards the first() calls below, which need a non-empty list.
    if (!mediaType.contains(SPA_MEDIA_TYPE_video) || subtype.isEmpty())
        return out;
    const QList<QSize> sizes = sizesOf(propOf(enumFormat, SPA_FORMAT_VIDEO_size));
    const QList<double> rates = ratesOf(propOf(enumFormat, SPA_FORMAT_VIDEO_framerate));
    const SizeRange sizeRange = sizeRangeOf(propOf(enumFormat, SPA_FORMAT_VIDEO_size));
    const RateRange rateRange = rateRangeOf(propOf(enumFormat, SPA_FORMAT_VIDEO_framerate));
    QList<std::pair<quint32, QString>> layouts; // V4L2 code and name
    if (subtype.first() == SPA_MEDIA_SUBTYPE_mjpg) {
        layouts.append({V4L2_PIX_FMT_MJPEG, QStringLiteral("MJPEG")});
    } else if (subtype.first() == SPA_MEDIA_SUBTYPE_jpeg) {
        // Whole JPEG pictures, as V4L2's JPEG: the same frames to the program as MJPEG's.
        layouts.append({V4L2_PIX_FMT_JPEG, QStringLiteral("JPEG")});
    } else if (subtype.first() == SPA_MEDIA_SUBTYPE_raw) {
        for (quint32 spa : idsOf(propOf(enumFormat, SPA_FORMAT_VIDEO_format)))
            if (const RawFormat *raw = rawBySpa(spa))
                layouts.append({raw->fourcc, QLatin1String(raw->name)});
    }
    for (const auto &[fourcc, name] : std::as_const(layouts)) {
        for (QSize size : sizes) {
            FormatChoice f;
            f.size = size;
            f.pixelFormat = name;
            f.fourcc = fourcc;
            f.frameRates = rates;
            // The rates are sorted, so the last is the highest; 0 means that no rate is known, and
            // formatPod() then leaves the rate out.
            f.frameRate = rates.isEmpty() ? 0 : rates.last();
            f.sizeRange = sizeRange;
            f.rateRange = rateRange;
            out.append(f);
        }
    }
    return out;
}

// Each entry is compared with what `into` holds by then, so duplicates within `more` are merged as
// well.
void mergeFormats(QList<FormatChoice> &into, const QList<FormatChoice> &more)
{
    for (const FormatChoice &f : more) {
        auto same = std::find_if(into.begin(), into.end(), [&](const FormatChoice &have) {
            return have.fourcc == f.fourcc && have.size == f.size;
        });
        if (same == into.end()) {
            into.append(f);
            // The append may have moved the list's storage, so `same` must not be used after it.
            continue;
        }
        // The first valid size range is kept as it is; unlike the rate range below, it is not
        // widened by later entries.
        if (!same->sizeRange.isValid())
            same->sizeRange = f.sizeRange;
        if (!same->rateRange.isValid()) {
            same->rateRange = f.rateRange;
        } else if (f.rateRange.isValid()) {
            same->rateRange.lowest = std::min(same->rateRange.lowest, f.rateRange.lowest);
            same->rateRange.highest = std::max(same->rateRange.highest, f.rateRange.highest);
        }
        for (double r : f.frameRates)
            if (std::none_of(same->frameRates.begin(), same->frameRates.end(), [&](double h) { return sameFrameRate(h, r); }))
                same->frameRates.append(r);
        // Added rates land at the end, so the list is sorted again before its last entry is taken
        // as the highest: 15, 30 merged with 30, 60 becomes 15, 30, 60 with a frameRate of 60.
        std::sort(same->frameRates.begin(), same->frameRates.end());
        same->frameRate = same->frameRates.isEmpty() ? 0 : same->frameRates.last();
    }
}

// The returned pod lies inside `buffer`, so the caller must keep the buffer alive and unchanged
// for as long as the pod is used. When null is returned, the buffer has not been touched.
const spa_pod *formatPod(const FormatChoice &format, QByteArray &buffer)
{
    const bool mjpeg = format.fourcc == V4L2_PIX_FMT_MJPEG || format.pixelFormat == QLatin1String("MJPEG");
    const bool jpeg = format.fourcc == V4L2_PIX_FMT_JPEG || format.pixelFormat == QLatin1String("JPEG");
    // Compressed formats have no row in the raw table; they are told apart by the media subtype
    // alone, and the pod then carries no video format property.
    const RawFormat *raw = mjpeg || jpeg ? nullptr : rawByChoice(format);
    if (!mjpeg && !jpeg && !raw)
        return nullptr;
    // The size is set before the builder takes the data pointer; a later resize could move the
    // storage from under the pod.
    buffer.resize(1024);
    spa_pod_builder b;
    spa_pod_builder_init(&b, buffer.data(), uint32_t(buffer.size()));
    spa_pod_frame frame;
    spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    // The closing 0 ends the variable argument list of key and value pairs; without it the builder
    // would go on reading arguments that are not there.
    spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                        SPA_POD_Id(mjpeg ? SPA_MEDIA_SUBTYPE_mjpg : jpeg ? SPA_MEDIA_SUBTYPE_jpeg : SPA_MEDIA_SUBTYPE_raw), 0);
    if (raw)
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_format, SPA_POD_Id(raw->spa), 0);
    const spa_rectangle size{uint32_t(format.size.width()), uint32_t(format.size.height())};
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), 0);
    // With neither a chosen rate nor a list, the rate stays 0 and the pod names none, leaving it
    // to the node.
    const double rate = format.frameRate > 0 ? format.frameRate
                        : format.frameRates.isEmpty() ? 0
                                                      : format.frameRates.last();
    if (rate > 0) {
        // The rate as the fraction a node most likely writes it (30000/1001 for 29.97, n/1 for
        // whole rates), inside a range as narrow as sameFrameRate(): a node that writes the same
        // rate as another fraction (2997/100, 1000000/33367) refuses an exact fraction of ours
        // and takes its own from the range.
        const bool ntsc = std::abs(rate * 1.001 - std::round(rate * 1.001)) < 1e-3 && std::abs(rate - std::round(rate)) > 1e-3;
        // For 29.97, 29.97 * 1.001 is 29.99997, near enough to 30 to give 30000/1001. A rate of 30
        // becomes 30/1, and 7.5, which is neither, becomes 7500/1000.
        const spa_fraction f = ntsc ? spa_fraction{uint32_t(std::lround(rate * 1.001) * 1000), 1001}
                               : std::abs(rate - std::round(rate)) < 1e-6 ? spa_fraction{uint32_t(std::lround(rate)), 1}
                                                                            : spa_fraction{uint32_t(std::lround(rate * 1000)), 1000};
        constexpr double kMicro = 1e6;
        // Bounds are written in millionths: 30 fps gives 29999100/1000000 to 30000900/1000000, so
        // 29.97 stays outside when 30 is asked for.
        const spa_fraction lowest{uint32_t(std::lround((rate - 9e-4) * kMicro)), uint32_t(kMicro)};
        const spa_fraction highest{uint32_t(std::lround((rate + 9e-4) * kMicro)), uint32_t(kMicro)};
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&f, &lowest, &highest), 0);
    }
    return static_cast<const spa_pod *>(spa_pod_builder_pop(&b, &frame));
}

// Starts from the first entry of formatsOf(), whose layout is the default one but whose size is
// merely the smallest, then moves to the default size and rate where these are offered.
FormatChoice defaultFormat(const spa_pod *enumFormat)
{
    const QList<FormatChoice> all = formatsOf(enumFormat);
    if (all.isEmpty())
        return {};
    // Reads a property's default straight from the pod, because the sorted lists in FormatChoice
    // no longer tell which value came first. Null when the property is missing or has no values.
    const auto firstValue = [&](quint32 key) -> const void * {
        const spa_pod *pod = propOf(enumFormat, key);
        const Values v = pod ? valuesOf(pod) : Values();
        return v.count ? v.at(0) : nullptr;
    };
    FormatChoice chosen = all.first();
    if (const auto *size = static_cast<const spa_rectangle *>(firstValue(SPA_FORMAT_VIDEO_size))) {
        for (const FormatChoice &f : all)
            if (f.fourcc == chosen.fourcc && f.size == QSize(int(size->width), int(size->height))) {
                chosen = f;
                break;
            }
    }
    if (const auto *rate = static_cast<const spa_fraction *>(firstValue(SPA_FORMAT_VIDEO_framerate))) {
        const double r = rateOf(*rate);
        // A default that is not among the offered rates is ignored and the highest rate stays.
        // That covers a default of 0/1, which rateOf() reads as 0 and ratesOf() never lists.
        if (std::any_of(chosen.frameRates.begin(), chosen.frameRates.end(), [&](double have) { return sameFrameRate(have, r); }))
            chosen.frameRate = r;
    }
    return chosen;
}

// A settled format has one layout and one size, so it expands to exactly one choice. No result
// means a layout the engine does not know, and several mean that choices are still open; both give
// a default FormatChoice.
FormatChoice negotiatedFormat(const spa_pod *format)
{
    const QList<FormatChoice> formats = formatsOf(format);
    return formats.size() == 1 ? formats.first() : FormatChoice();
}

int avPixelFormat(quint32 spaVideoFormat)
{
    const RawFormat *raw = rawBySpa(spaVideoFormat);
    return raw ? raw->av : -1;
}

// Reads the first value of the property and widens it to 64 bits. On false, `*value` is left as it
// was, and controlOf() relies on this to keep the default.
bool propValue(const spa_pod *props, quint32 id, qint64 *value)
{
    const spa_pod *pod = propOf(props, id);
    if (!pod)
        return false;
    const Values v = valuesOf(pod);
    if (v.count == 0)
        return false;
    switch (v.type) {
    // SPA stores a Bool as a 32-bit integer, hence the int32_t read; any non-zero value becomes 1.
    case SPA_TYPE_Bool:
        *value = *static_cast<const int32_t *>(v.at(0)) ? 1 : 0;
        return true;
    case SPA_TYPE_Int:
    case SPA_TYPE_Id:
        *value = *static_cast<const int32_t *>(v.at(0));
        return true;
    case SPA_TYPE_Long:
        *value = *static_cast<const int64_t *>(v.at(0));
        return true;
    case SPA_TYPE_Float:
        *value = std::lround(*static_cast<const float *>(v.at(0)));
        return true;
    default:
        return false;
    }
}

// The type property carries the value type, the default and the limits together, so most of the
// control is read from that one pod; `props` adds just the current value. `*control` and
// `*spaType` are written only on success.
bool controlOf(const spa_pod *propInfo, const spa_pod *props, ControlInfo *control, quint32 *spaType)
{
    if (!propInfo || !spa_pod_is_object_type(propInfo, SPA_TYPE_OBJECT_PropInfo))
        return false;
    // Read prop by prop: the parser's "any pod" refuses a type given as a choice (an enum, a
    // range), which is how most controls come.
    uint32_t id = 0;
    const char *name = nullptr;
    const spa_pod *idPod = propOf(propInfo, SPA_PROP_INFO_id);
    const spa_pod *type = propOf(propInfo, SPA_PROP_INFO_type);
    const spa_pod *labels = propOf(propInfo, SPA_PROP_INFO_labels);
    if (!idPod || spa_pod_get_id(idPod, &id) < 0 || !type)
        return false;
    // SPA's V4L2 node names a control in its description, others in its name.
    if (const spa_pod *namePod = propOf(propInfo, SPA_PROP_INFO_name))
        spa_pod_get_string(namePod, &name);
    if ((!name || !*name) && propOf(propInfo, SPA_PROP_INFO_description))
        spa_pod_get_string(propOf(propInfo, SPA_PROP_INFO_description), &name);
    const Values v = valuesOf(type);
    if (v.count == 0)
        return false;
    ControlInfo c;
    c.id = id;
    const char *known = spa_debug_type_find_short_name(spa_type_props, id);
    // The node's own text wins, then SPA's short name for the id, then the id as a number, so a
    // control is never left without a name.
    c.name = name && *name ? QString::fromUtf8(name) : known ? QString::fromLatin1(known) : QString::number(id);
    // Reads one value in the width of its type. Bool, Int and Id share the 32-bit default case;
    // types of other widths are refused below before this is called on them.
    const auto number = [&](uint32_t i) -> qint64 {
        switch (v.type) {
        case SPA_TYPE_Long: return *static_cast<const int64_t *>(v.at(i));
        case SPA_TYPE_Float: return std::lround(*static_cast<const float *>(v.at(i)));
        case SPA_TYPE_Double: return std::lround(*static_cast<const double *>(v.at(i)));
        default: return *static_cast<const int32_t *>(v.at(i));
        }
    };
    if (v.type == SPA_TYPE_Bool) {
        c.type = ControlType::Boolean;
        c.maximum = 1;
        c.defaultValue = number(0) ? 1 : 0;
    } else if (v.type == SPA_TYPE_Int || v.type == SPA_TYPE_Long || v.type == SPA_TYPE_Float || v.type == SPA_TYPE_Double
               || v.type == SPA_TYPE_Id) {
        c.defaultValue = number(0);
        // Labels alone are enough to make a menu, even where the type is not given as an enum.
        if (v.choice == SPA_CHOICE_Enum || labels) {
            c.type = ControlType::Menu;
            c.menu = labelsOf(labels);
            // Without labels the alternatives serve as their own texts. Counting starts at 1
            // because value 0 is the default, which the enum repeats among its alternatives.
            if (c.menu.isEmpty())
                for (uint32_t i = 1; i < v.count; ++i)
                    c.menu.append({number(i), QString::number(number(i))});
            c.minimum = c.menu.isEmpty() ? 0 : c.menu.first().value;
            c.maximum = c.menu.isEmpty() ? 0 : c.menu.last().value;
        } else {
            c.type = ControlType::Integer;
            // A Range of 128, 0, 255 gives default 128 and limits 0 and 255. A type with fewer
            // than three values has no limits, so both fall back to the default.
            c.minimum = v.count >= 3 ? number(1) : c.defaultValue;
            c.maximum = v.count >= 3 ? number(2) : c.defaultValue;
            // The step is kept at 1 or more; a fractional step such as 0.25 would otherwise round
            // to 0.
            c.step = v.choice == SPA_CHOICE_Step && v.count >= 4 ? std::max<qint64>(1, number(3)) : 1;
        }
    } else {
        return false;
    }
    // Starts from the default, so a null `props`, or one without this control, leaves the default
    // as the current value.
    qint64 now = c.defaultValue;
    propValue(props, id, &now);
    c.value = now;
    *control = c;
    if (spaType)
        *spaType = v.type;
    return true;
}

// `type` is the SPA type that controlOf() hands back through `spaType`. The pod lies inside
// `buffer`, which must outlive it and stay unchanged.
const spa_pod *propsPod(quint32 id, quint32 type, qint64 value, QByteArray &buffer)
{
    buffer.resize(256);
    spa_pod_builder b;
    spa_pod_builder_init(&b, buffer.data(), uint32_t(buffer.size()));
    spa_pod_frame frame;
    spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    // This writes only the key and its flags; the one value written by the switch must follow
    // directly to complete the property.
    spa_pod_builder_prop(&b, id, 0);
    switch (type) {
    case SPA_TYPE_Bool: spa_pod_builder_bool(&b, value != 0); break;
    case SPA_TYPE_Long: spa_pod_builder_long(&b, value); break;
    case SPA_TYPE_Float: spa_pod_builder_float(&b, float(value)); break;
    case SPA_TYPE_Double: spa_pod_builder_double(&b, double(value)); break;
    default: spa_pod_builder_int(&b, int32_t(value)); break; // Int, and enums (never as Id)
    }
    return static_cast<const spa_pod *>(spa_pod_builder_pop(&b, &frame));
}

} // namespace quorvix::engine::pw
