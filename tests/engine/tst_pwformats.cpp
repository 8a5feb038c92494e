// SPDX-License-Identifier: LGPL-2.1-or-later
// What a PipeWire camera node offers, read from its parameter pods, and the pods we send back,
// without a daemon: formats (fixed, enumerated and ranged sizes and rates), controls from
// PropInfo (bool, range with step, enum with labels) and the Props pod that sets them.
#include "engine/source/formatrange.h"
#include "engine/source/pipewire/pwformats.h"
#include "engine/source/planelayout.h"
#include "engine/source/pipewire/pwspa.h"

#include <QtTest>

#include <linux/videodev2.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

// PipeWire's intersection of two formats, as a link between a node and a stream makes it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <spa/pod/filter.h>
#pragma GCC diagnostic pop

using namespace quorvix::engine;

namespace {

// Builds SPA pods as a camera node would send them and checks what is read from them: format
// choices, controls and, from plain numbers instead of pods, the place of a frame's planes. The
// other direction is checked too, with format and property pods made from those choices and read
// back. Where a negotiation matters, the node's offer and our pod go through spa_pod_filter, and
// spa_pod_fixate then settles the remaining choices, in that order. Finished pods point into the
// builder's storage, so a Pod has to outlive them and must not be copied.
struct Pod
{
    // Declared before the builder, whose initializer takes its address and size. A pod that does
    // not fit in 2048 bytes makes the builder fail instead of growing.
    uint8_t data[2048];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(data, sizeof data);
};

// In a SPA choice the first value is the default and the alternatives follow, so the format is
// passed twice: once as the default and once as an alternative beside RGB. The ranges likewise go
// default, lowest, highest.
const spa_pod *rawRange(Pod &p, uint32_t format, spa_rectangle def, spa_rectangle lo, spa_rectangle hi, spa_fraction rdef,
                        spa_fraction rlo, spa_fraction rhi)
{
    return static_cast<const spa_pod *>(spa_pod_builder_add_object(
        &p.b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, format, format, SPA_VIDEO_FORMAT_RGB), SPA_FORMAT_VIDEO_size,
        SPA_POD_CHOICE_RANGE_Rectangle(&def, &lo, &hi), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rdef, &rlo, &rhi)));
}

// One line of text per choice lets whole lists be compared at once and read in a failure message.
// A YUYV choice of 640 x 480 with rates 7.5 and 30 becomes "YUYV 640x480 [7.5 30]".
QStringList shown(const QList<FormatChoice> &formats)
{
    QStringList out;
    for (const FormatChoice &f : formats) {
        QStringList rates;
        for (double r : f.frameRates)
            rates << QString::number(r);
        out << QStringLiteral("%1 %2x%3 [%4]").arg(f.pixelFormat).arg(f.size.width()).arg(f.size.height()).arg(rates.join(QLatin1Char(' ')));
    }
    return out;
}

} // namespace

class tst_PwFormats : public QObject
{
    Q_OBJECT

private slots:
    // One fixed compressed mode, MJPEG or whole JPEG pictures, read and asked for again as offered.
    void fixedCompressedMode_data()
    {
        // The subtype goes into the pod; the name and the V4L2 code are what has to come out, so
        // that both kinds of picture stay apart.
        QTest::addColumn<quint32>("subtype");
        QTest::addColumn<QString>("name");
        QTest::addColumn<quint32>("fourcc");
        QTest::newRow("MJPEG") << quint32(SPA_MEDIA_SUBTYPE_mjpg) << QStringLiteral("MJPEG") << quint32(V4L2_PIX_FMT_MJPEG);
        QTest::newRow("JPEG") << quint32(SPA_MEDIA_SUBTYPE_jpeg) << QStringLiteral("JPEG") << quint32(V4L2_PIX_FMT_JPEG);
    }
    void fixedCompressedMode()
    {
        QFETCH(quint32, subtype);
        QFETCH(QString, name);
        QFETCH(quint32, fourcc);
        Pod p;
        const spa_rectangle size{640, 480};
        const spa_fraction rate{30, 1};
        // Size and rate are plain values here and not choices, so exactly one format with one rate
        // is expected.
        const auto *pod = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &p.b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(subtype), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
        const QList<FormatChoice> formats = pw::formatsOf(pod);
        QCOMPARE(shown(formats), QStringList{name + QStringLiteral(" 640x480 [30]")});
        QCOMPARE(formats.first().fourcc, fourcc);
        // And asked for again exactly as offered.
        QByteArray buffer;
        // The buffer is declared in this scope so that it is still there when the pod is read back
        // below.
        const spa_pod *asked = pw::formatPod(formats.first(), buffer);
        QVERIFY(asked);
        QCOMPARE(shown({pw::negotiatedFormat(asked)}), shown(formats));
    }

    // A source with any size and rate (SPA's videotestsrc): the common sizes and rates inside the
    // ranges, the default included, one entry per layout; the default is what starts.
    void rangesReadAsCommonModes()
    {
        Pod p;
        // The default of 320 x 240 at 25 fps differs from both ends of the ranges, so picking an
        // end by mistake would show in the checks on the starting format.
        const spa_pod *pod = rawRange(p, SPA_VIDEO_FORMAT_UYVY, {320, 240}, {1, 1}, {1280, 720}, {25, 1}, {0, 1}, {30, 1});
        const QStringList formats = shown(pw::formatsOf(pod));
        // The common rates up to the node's highest, 30. The lower bound 0/1 adds no entry of its
        // own.
        const QString rates = QStringLiteral("[1 2 5 7.5 10 12 15 20 24 25 30]");
        QVERIFY2(formats.contains(QStringLiteral("UYVY 640x480 ") + rates), qPrintable(formats.join(QLatin1Char('\n'))));
        // RGB was only an alternative in the format choice, so this shows that the choice is
        // spread over all its layouts and not just the default.
        QVERIFY(formats.contains(QStringLiteral("RGB24 1280x720 ") + rates));
        QVERIFY(!formats.contains(QStringLiteral("UYVY 1920x1080 ") + rates)); // beyond the range
        const FormatChoice start = pw::defaultFormat(pod);
        QCOMPARE(start.size, QSize(320, 240));
        QCOMPARE(start.frameRate, 25.0);
        QCOMPARE(start.pixelFormat, QStringLiteral("UYVY"));
    }

    // Sizes and rates off the common lists that a node's ranges take are asked for as they are,
    // and agreed on through PipeWire's own intersection; others are refused naming the range.
    void rangesTakeAnySizeAndRate_data()
    {
        QTest::addColumn<bool>("stepped");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("rate");
        QTest::addColumn<QString>("agreed"); // the size agreed on; empty: refused
        QTest::addColumn<QString>("reason");
        // videotestsrc: any size, rates up to a large bound, default 25/1.
        QTest::newRow("any size, 12 fps") << false << QSize(400, 304) << 12.0 << "400x304" << "";
        // Odd width, odd height and half a frame: neither the size nor the rate may be rounded to
        // something more usual.
        QTest::newRow("odd size, 12.5 fps") << false << QSize(333, 17) << 12.5 << "333x17" << "";
        QTest::newRow("listed mode") << false << QSize(640, 480) << 30.0 << "640x480" << "";
        // 20000 is above the 16384 limit while the height fits. One side out of range is enough
        // for a refusal.
        QTest::newRow("too large") << false << QSize(20000, 480) << 30.0 << ""
                                   << "20000x480 is outside 1x1 to 16384x16384";
        // Steps count from the lowest size: (400 - 16) / 4 = 96 and (304 - 16) / 4 = 72, both
        // whole.
        QTest::newRow("on a 4-pixel step") << true << QSize(400, 304) << 12.0 << "400x304" << "";
        // The height is off: (301 - 16) / 4 = 71.25. The size lies within the range, so the
        // message has to name the step and not the limits.
        QTest::newRow("off a 4-pixel step") << true << QSize(400, 301) << 12.0 << ""
                                            << "400x301 is not on the 4-pixel step of 16x16 to 1920x1080";
        // The node's range begins at 0/1, yet the text expected for the user starts at 1 fps.
        QTest::newRow("rate above the range") << true << QSize(400, 304) << 75.0 << "" << "75 fps is outside 1 to 60 fps";
    }

    void rangesTakeAnySizeAndRate()
    {
        QFETCH(bool, stepped);
        QFETCH(QSize, size);
        QFETCH(double, rate);
        QFETCH(QString, agreed);
        QFETCH(QString, reason);
        Pod node;
        // The stepped node has the narrow range of 16 x 16 to 1920 x 1080, the other one nearly
        // anything. The step is used only by the first.
        const spa_rectangle def{320, 240}, lo{stepped ? 16u : 1u, stepped ? 16u : 1u}, hi{stepped ? 1920u : 16384u, stepped ? 1080u : 16384u},
                            step{4, 4};
        const spa_fraction rdef{25, 1}, rlo{0, 1}, rhi{stepped ? 60u : uint32_t(INT32_MAX), 1};
        spa_pod_frame frame;
        // The object is opened by hand, not with the one-call macro, because its size property
        // takes a different form in each case. It is complete only after the pop.
        spa_pod_builder_push_object(&node.b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
        spa_pod_builder_add(&node.b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                            SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_YUY2),
                            SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rdef, &rlo, &rhi), 0);
        if (stepped)
            spa_pod_builder_add(&node.b, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_STEP_Rectangle(&def, &lo, &hi, &step), 0);
        else
            spa_pod_builder_add(&node.b, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &lo, &hi), 0);
        const auto *offer = static_cast<const spa_pod *>(spa_pod_builder_pop(&node.b, &frame));
        QList<FormatChoice> formats;
        // Merging into an empty list takes the same path as a node's first offer.
        pw::mergeFormats(formats, pw::formatsOf(offer));
        QVERIFY(!formats.isEmpty());
        // Each entry has to carry the node's limits along, as acceptFormat() sees only this list
        // and no longer the pod. A range without a step counts as a step of 1.
        for (const FormatChoice &f : std::as_const(formats)) {
            QCOMPARE(f.sizeRange.minimum, QSize(int(lo.width), int(lo.height)));
            QCOMPARE(f.sizeRange.step, stepped ? QSize(4, 4) : QSize(1, 1));
            QCOMPARE(f.rateRange.highest, double(rhi.num));
        }

        QString why;
        // The pixel format is given by name with 0 for the code, so the accepted choice has to be
        // completed from the node's list.
        const auto accepted = acceptFormat(formats, FormatChoice(size, QStringLiteral("YUYV"), 0, {}, rate), &why);
        // On success the text has to stay empty, which the rows express with an empty reason.
        QCOMPARE(why, reason);
        QCOMPARE(accepted.has_value(), !agreed.isEmpty());
        if (!accepted)
            return;
        QByteArray buffer;
        // The pod is made from the accepted choice and not from the request, so it holds what the
        // node's entry supplied.
        const spa_pod *ours = pw::formatPod(*accepted, buffer);
        QVERIFY(ours);
        Pod result;
        spa_pod *common = nullptr;
        // The node's offer comes first and ours is the filter. A negative result means that the
        // two have nothing in common.
        QVERIFY(spa_pod_filter(&result.b, &common, offer, ours) >= 0);
        // Fixating keeps the first value of each remaining choice, its default, and drops the
        // rest. Before it the size or rate could still be a choice.
        QCOMPARE(spa_pod_fixate(common), 0);
        spa_video_info_raw info{};
        QVERIFY(spa_format_video_raw_parse(common, &info) >= 0);
        QCOMPARE(QStringLiteral("%1x%2").arg(info.size.width).arg(info.size.height), agreed);
        // Inside the narrow window asked for: the node's own default pulled into it.
        QVERIFY2(sameFrameRate(double(info.framerate.num) / info.framerate.denom, rate),
                 qPrintable(QStringLiteral("%1/%2").arg(info.framerate.num).arg(info.framerate.denom)));
        // What the stream then reports is what it settled on.
        const FormatChoice settled = pw::negotiatedFormat(common);
        // The size has to match exactly, while the rate is compared with a tolerance, since it
        // went through a fraction.
        QCOMPARE(settled.size, size);
        QVERIFY(sameFrameRate(settled.frameRate, rate));
    }

    void frameRateAsFraction_data()
    {
        QTest::addColumn<double>("rate");
        QTest::addColumn<QString>("fraction");
        QTest::newRow("whole") << 30.0 << QStringLiteral("30/1");
        // 30000/1001 is 29.97003, so the usual rounded decimal has to lead back to the exact
        // broadcast rate. 24000/1001, 23.97602, is the same case for film.
        QTest::newRow("NTSC") << 29.97 << QStringLiteral("30000/1001");
        QTest::newRow("film NTSC") << 23.976 << QStringLiteral("24000/1001");
        // Other broken rates are written in thousandths and not reduced: 7.5 gives 7500/1000, not
        // 15/2.
        QTest::newRow("half") << 7.5 << QStringLiteral("7500/1000");
    }

    void frameRateAsFraction()
    {
        QFETCH(double, rate);
        QFETCH(QString, fraction);
        FormatChoice f;
        f.size = QSize(640, 480);
        f.pixelFormat = QStringLiteral("YUYV");
        f.fourcc = V4L2_PIX_FMT_YUYV;
        f.frameRate = rate;
        QByteArray buffer;
        const spa_pod *pod = pw::formatPod(f, buffer);
        QVERIFY(pod);
        // Fixated as a node that takes any rate does: the range's default.
        uint8_t fixedData[1024];
        auto *fixed = reinterpret_cast<spa_pod *>(fixedData);
        // Fixating changes a pod in place and the one returned is const, so a copy is worked on.
        // SPA_POD_SIZE counts the header too, where the pod's own size field covers only the body.
        memcpy(fixed, pod, SPA_POD_SIZE(pod));
        QCOMPARE(spa_pod_fixate(fixed), 0);
        spa_video_info_raw info{};
        QVERIFY(spa_format_video_raw_parse(fixed, &info) >= 0);
        QCOMPARE(QStringLiteral("%1/%2").arg(info.framerate.num).arg(info.framerate.denom), fraction);
        // YUYV in V4L2 and YUY2 in SPA are two names for the same byte order.
        QCOMPARE(info.format, SPA_VIDEO_FORMAT_YUY2);
    }

    // A node that lists its rates as fractions of its own (2997/100 rather than 30000/1001) gets
    // the rate asked for, and no neighbouring one, through PipeWire's own intersection.
    void rateMatchesTheNodesOwnFraction_data()
    {
        QTest::addColumn<double>("asked");
        QTest::addColumn<QString>("agreed");
        // Our exact 30000/1001 is 29.97003 and the node's 2997/100 is 29.97. They differ as
        // fractions, so asking for a single value would find no match.
        QTest::newRow("29.97 as 2997/100") << 29.97 << QStringLiteral("2997/100");
        QTest::newRow("29.97 read back from 2997/100") << 2997.0 / 100 << QStringLiteral("2997/100");
        // 10000000/333333 is about 30.00003, a frame interval rounded to 100 ns units, and still
        // has to be met by a request for 30.
        QTest::newRow("30 as 10000000/333333") << 30.0 << QStringLiteral("10000000/333333");
        QTest::newRow("15 as 15/1") << 15.0 << QStringLiteral("15/1");
    }

    void rateMatchesTheNodesOwnFraction()
    {
        QFETCH(double, asked);
        QFETCH(QString, agreed);
        Pod node;
        const spa_rectangle size{640, 480};
        const spa_fraction r15{15, 1}, r2997{2997, 100}, r30{10000000, 333333};
        // Four values, the first being the default: 30 fps, then 15, 29.97 and 30. Without a
        // narrowing request fixating would settle on 30, so the other rows show that our rate
        // takes part.
        const auto *offer = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &node.b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_mjpg), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_ENUM_Fraction(4, &r30, &r15, &r2997, &r30)));
        FormatChoice f = pw::formatsOf(offer).first();
        // The choice read from the node keeps its size and layout, and only the wanted rate is
        // replaced.
        f.frameRate = asked;
        QByteArray buffer;
        const spa_pod *ours = pw::formatPod(f, buffer);
        QVERIFY(ours);
        Pod result;
        spa_pod *common = nullptr;
        QVERIFY(spa_pod_filter(&result.b, &common, offer, ours) >= 0);
        QCOMPARE(spa_pod_fixate(common), 0);
        spa_fraction rate{};
        // Just the rate is read from the object. The format is compressed, so the parser for raw
        // video used in the other tests does not fit.
        QVERIFY(spa_pod_parse_object(common, SPA_TYPE_OBJECT_Format, nullptr, SPA_FORMAT_VIDEO_framerate,
                                     SPA_POD_Fraction(&rate)) >= 0);
        // The agreed fraction has to be the node's own, digit for digit, and not an equal or
        // nearby one of ours.
        QCOMPARE(QStringLiteral("%1/%2").arg(rate.num).arg(rate.denom), agreed);
    }

    // An enum with labels (testcam's patternType) is a menu, set as an Int; a bool is a check box.
    void controlsAndTheirPods()
    {
        Pod p;
        spa_pod_frame f;
        spa_pod_builder_push_object(&p.b, &f, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo);
        // The type is a choice of Int with default 0 and alternatives 0 and 1. The numbers alone
        // do not make a menu; the labels added below give them names.
        spa_pod_builder_add(&p.b, SPA_PROP_INFO_id, SPA_POD_Id(SPA_PROP_patternType), SPA_PROP_INFO_name,
                            SPA_POD_String("The pattern"), SPA_PROP_INFO_type, SPA_POD_CHOICE_ENUM_Int(3, 0, 0, 1), 0);
        // This writes only the key and flags of the property. The next pod built, the struct of
        // number and text pairs, becomes its value.
        spa_pod_builder_prop(&p.b, SPA_PROP_INFO_labels, 0);
        spa_pod_frame labels;
        spa_pod_builder_push_struct(&p.b, &labels);
        spa_pod_builder_int(&p.b, 0);
        spa_pod_builder_string(&p.b, "SMPTE snow");
        spa_pod_builder_int(&p.b, 1);
        spa_pod_builder_string(&p.b, "Snow");
        spa_pod_builder_pop(&p.b, &labels);
        // Frames close in reverse order: the struct was popped first, then the object around it.
        const auto *info = static_cast<const spa_pod *>(spa_pod_builder_pop(&p.b, &f));

        Pod v;
        // The current value 1 differs from the default 0, so the check on control.value shows that
        // it came from this pod.
        const auto *props = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &v.b, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_patternType, SPA_POD_Int(1)));

        ControlInfo control;
        quint32 type = 0;
        QVERIFY(pw::controlOf(info, props, &control, &type));
        QCOMPARE(control.type, ControlType::Menu);
        QCOMPARE(control.name, QStringLiteral("The pattern"));
        QCOMPARE(control.menu, (QList<ControlMenuEntry>{{0, QStringLiteral("SMPTE snow")}, {1, QStringLiteral("Snow")}}));
        QCOMPARE(control.value.toLongLong(), 1);
        QByteArray buffer;
        // The type reported by controlOf() is handed back here, so that the value is written in
        // the type the node declared.
        const spa_pod *set = pw::propsPod(control.id, type, 0, buffer);
        const spa_pod_prop *prop = spa_pod_find_prop(set, nullptr, SPA_PROP_patternType);
        QVERIFY(prop);
        QCOMPARE(prop->value.type, quint32(SPA_TYPE_Int)); // never an Id: the source would ignore it

        Pod b;
        const auto *boolInfo = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &b.b, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo, SPA_PROP_INFO_id, SPA_POD_Id(SPA_PROP_live),
            SPA_PROP_INFO_name, SPA_POD_String("Live"), SPA_PROP_INFO_type, SPA_POD_CHOICE_Bool(true)));
        // With no Props pod the value falls back to the default in the PropInfo, true. The same
        // control is filled again, so what the menu left in it has to be overwritten.
        QVERIFY(pw::controlOf(boolInfo, nullptr, &control, &type));
        QCOMPARE(control.type, ControlType::Boolean);
        QCOMPARE(control.value.toLongLong(), 1);
        // The buffer that held the menu's pod is used again, so the earlier pod is not looked at
        // from here on.
        QCOMPARE(pw::propsPod(control.id, type, 0, buffer)->type, quint32(SPA_TYPE_Object));
        QCOMPARE(spa_pod_find_prop(pw::propsPod(control.id, type, 0, buffer), nullptr, SPA_PROP_live)->value.type,
                 quint32(SPA_TYPE_Bool));
    }
    // Where the planes of a raw frame are, from the block(s) a node sends: V4L2's layout, GStreamer's
    // (lines rounded to 4 bytes, rows to the chroma's), and one block per plane (libcamera).
    void planesOfAFrame_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<QSize>("size");
        // A stride of 0 means that the node gave none, and blockBytes of 0 that the block's size
        // is not known.
        QTest::addColumn<QList<int>>("strides"); // one: a single block; more: a block per plane
        QTest::addColumn<qint64>("blockBytes");
        QTest::addColumn<QList<int>>("linesizes"); // empty: refused
        QTest::addColumn<QList<qint64>>("offsets");
        QTest::newRow("YUYV") << int(AV_PIX_FMT_YUYV422) << QSize(640, 480) << QList<int>{1280} << qint64(614400)
                              << QList<int>{1280} << QList<qint64>{0};
        // Luma takes 640 * 480 = 307200 bytes and the interleaved chroma half as many rows of the
        // same stride, 153600, together 460800.
        QTest::newRow("NV12 V4L2") << int(AV_PIX_FMT_NV12) << QSize(640, 480) << QList<int>{640} << qint64(460800)
                                   << QList<int>{640, 640} << QList<qint64>{0, 307200};
        // 641 is rounded up to 644 bytes and 481 rows to 482, so the chroma starts at 644 * 482 =
        // 310408 and the block has 465612 bytes.
        QTest::newRow("NV12 odd size, GStreamer") << int(AV_PIX_FMT_NV12) << QSize(641, 481) << QList<int>{644}
                                                  << qint64(644 * 482 + 644 * 241) << QList<int>{644, 644}
                                                  << QList<qint64>{0, 644 * 482};
        // With no stride to go by, the same block size has to lead to 644 bytes a line.
        QTest::newRow("NV12 odd size, GStreamer's sink, no stride") << int(AV_PIX_FMT_NV12) << QSize(641, 481) << QList<int>{0}
                                                                   << qint64(644 * 482 + 644 * 241) << QList<int>{644, 644}
                                                                   << QList<qint64>{0, 644 * 482};
        // A line needs 641 * 3 = 1923 bytes, rounded up to 1924.
        QTest::newRow("RGB24 odd width, GStreamer's sink, no stride") << int(AV_PIX_FMT_RGB24) << QSize(641, 2) << QList<int>{0}
                                                                     << qint64(1924 * 2) << QList<int>{1924} << QList<qint64>{0};
        // Same size and stride as GStreamer's case, but without the padding row. The block is 644
        // bytes shorter, and only that tells that the chroma starts after 481 rows.
        QTest::newRow("NV12 odd size, V4L2") << int(AV_PIX_FMT_NV12) << QSize(641, 481) << QList<int>{644}
                                             << qint64(644 * 481 + 644 * 241) << QList<int>{644, 644}
                                             << QList<qint64>{0, 644 * 481};
        QTest::newRow("NV12 odd width at a V4L2 driver's bytesperline") << int(AV_PIX_FMT_NV12) << QSize(641, 480) << QList<int>{644}
                                                                        << qint64(0) << QList<int>{644, 644}
                                                                        << QList<qint64>{0, 644 * 480};
        QTest::newRow("I420 V4L2") << int(AV_PIX_FMT_YUV420P) << QSize(640, 480) << QList<int>{640} << qint64(460800)
                                   << QList<int>{640, 320, 320} << QList<qint64>{0, 307200, 384000};
        // The chroma is 321 wide and rounded on its own to 324, where half the luma stride would
        // be 322. The block's 464640 bytes decide for 324.
        QTest::newRow("I420 GStreamer") << int(AV_PIX_FMT_YUV420P) << QSize(642, 480) << QList<int>{644}
                                        << qint64(644 * 480 + 2 * 324 * 240) << QList<int>{644, 324, 324}
                                        << QList<qint64>{0, 644 * 480, 644 * 480 + 324 * 240};
        // 462000 is 1200 bytes more than the planes need. Spare bytes at the end must not move the
        // planes.
        QTest::newRow("I420 slack after the planes") << int(AV_PIX_FMT_YUV420P) << QSize(640, 480) << QList<int>{640}
                                                     << qint64(462000) << QList<int>{640, 320, 320}
                                                     << QList<qint64>{0, 307200, 384000};
        // 400000 bytes cannot hold the 460800 needed, so the layout is refused before a plane
        // could reach past the block.
        QTest::newRow("NV12 cut short") << int(AV_PIX_FMT_NV12) << QSize(640, 480) << QList<int>{640} << qint64(400000)
                                        << QList<int>{} << QList<qint64>{};
        // The offsets are those of planes lying one after another: 704 * 480 = 337920, then
        // another 352 * 240 = 84480.
        QTest::newRow("I420 a block per plane") << int(AV_PIX_FMT_YUV420P) << QSize(640, 480) << QList<int>{704, 352, 352}
                                                << qint64(0) << QList<int>{704, 352, 352}
                                                << QList<qint64>{0, 704 * 480, 704 * 480 + 352 * 240};
        // The missing strides become the bare line lengths: 641 for luma and, with 321 pairs of
        // two bytes, 642 for chroma.
        QTest::newRow("NV12 a block per plane, stride not given") << int(AV_PIX_FMT_NV12) << QSize(641, 480)
                                                                  << QList<int>{0, 0} << qint64(0) << QList<int>{641, 642}
                                                                  << QList<qint64>{0, 641 * 480};
    }
    void planesOfAFrame()
    {
        QFETCH(int, format);
        QFETCH(QSize, size);
        QFETCH(QList<int>, strides);
        QFETCH(qint64, blockBytes);
        QFETCH(QList<int>, linesizes);
        QFETCH(QList<qint64>, offsets);
        // The number of strides stands for the number of blocks the node sent, and so picks the
        // function under test.
        const PlaneLayout layout = strides.size() == 1
                                           ? singleBlockLayout(format, size, strides.first(), blockBytes)
                                           : blockPerPlaneLayout(format, size, strides.constData(), int(strides.size()));
        QCOMPARE(layout.isValid(), !linesizes.isEmpty());
        // Only the first layout.planes entries count. A refused layout has to report no planes,
        // since its expected lists are empty.
        QCOMPARE(QList<int>(layout.linesizes, layout.linesizes + layout.planes), linesizes);
        QCOMPARE(QList<qint64>(layout.offsets, layout.offsets + layout.planes), offsets);
    }
};

QTEST_MAIN(tst_PwFormats)
#include "tst_pwformats.moc"
