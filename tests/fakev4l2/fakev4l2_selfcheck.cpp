// SPDX-License-Identifier: LGPL-2.1-or-later
// Drives the fake camera with raw V4L2 calls, as a capture program does, to show that what it
// answers follows the V4L2 rules and that each configured fault arrives where it was put.
//
// Run without QUORVIX_FAKEV4L2 it writes a configuration of several cameras, their device nodes
// and udev-style links into the folder given as argument and runs itself again under them: the
// preload reads its configuration as it loads.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The first failure ends the program with status 1, so later checks may rely on the earlier ones
// having held. A nonzero errno is added to the message, which makes it useful right after a system
// call.
void check(bool ok, const std::string &what)
{
    if (ok)
        return;
    fprintf(stderr, "FAIL: %s%s%s\n", what.c_str(), errno ? " -- errno: " : "", errno ? strerror(errno) : "");
    exit(1);
}

// Clearing errno first lets a check look at errno alone: after a call that succeeded it would be 0
// and not the leftover of an earlier failure. The ENUM_FMT loop, for example, tests its last index
// by errno == EINVAL only.
int xioctl(int fd, unsigned long request, void *arg)
{
    errno = 0;
    return ioctl(fd, request, arg);
}

// Buffer timestamps and nowUs() are both brought to microseconds of the monotonic clock, so they
// can be subtracted from each other. The wall clock would not do, as it can be set while a stream
// runs.
int64_t usOf(const timeval &tv) { return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec; }
int64_t nowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void writeFile(const std::string &path, const std::string &text)
{
    // The result of fclose counts too, because buffered text may only reach the disk there. An
    // empty text still creates the file, or cuts an old one to nothing; that is how the device
    // nodes are made and how a camera is plugged in again.
    FILE *f = fopen(path.c_str(), "w");
    check(f && fputs(text.c_str(), f) >= 0 && fclose(f) == 0, "cannot write " + path);
}

std::string readFile(const std::string &path)
{
    // A file that cannot be opened gives an empty string, so comparing a missing dump with a
    // received frame fails the check and needs no error path of its own.
    std::string text;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char chunk[65536];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;)
            text.append(chunk, n);
        fclose(f);
    }
    return text;
}

void emptyFolder(const std::string &dir)
{
    // The folder usually exists from an earlier run, so a failing mkdir is passed over. Only plain
    // entries go: names starting with a dot are skipped, and unlink does not remove subfolders,
    // which is why the caller empties dump/cam2 and v4l/by-id separately.
    mkdir(dir.c_str(), 0755);
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
}

// The udev-style links of the second camera, and one beside them to a file that is no camera.
const char *const kSecondLink = "/v4l/by-id/usb-Fake_Second_SN2-video-index0";
const char *const kOtherLink = "/v4l/by-id/not-a-camera";

// Does not return: execv replaces the process, or a check ends it. Everything has to be on disk
// and in the environment before the execv, since the preload looks at both while the new program
// image loads.
[[noreturn]] void setUpAndRerun(const char *dir, char **argv)
{
    const std::string base = dir, dump = base + "/dump";
    mkdir(base.c_str(), 0755);
    emptyFolder(dump);
    emptyFolder(dump + "/cam2");
    emptyFolder(base + "/v4l");
    emptyFolder(base + "/v4l/by-id");
    // symlink refuses a name that already exists, so by-id had to be emptied first. The targets
    // are relative to the link's own folder: ../../video1 seen from v4l/by-id is video1 in the
    // base folder.
    check(symlink("../../video1", (base + kSecondLink).c_str()) == 0 && symlink("../../fake.conf", (base + kOtherLink).c_str()) == 0,
          "cannot make the links in " + base + "/v4l/by-id");
    // The second camera is configured with two nodes. Removing video3 makes it start at video1,
    // and leaves video3 free for the moment it is plugged in again. The nodes written next are
    // plain empty files; video0 has to be made anew because an earlier run removed it by its
    // unplug.
    unlink((base + "/video3").c_str());
    for (const char *node : {"/video0", "/video1", "/video10", "/video11", "/video12", "/video13", "/video14", "/video15"})
        writeFile(base + node, "");
    // 15 fps gives the check four frame times (a quarter second) of slack before a frame drops.
    writeFile(base + "/fake.conf", "# written by fakev4l2_selfcheck\n"
                                   "device=" + base + "/video0\n"
                                   "card=Fake Camera\n"
                                   "format=YUYV 640x480 30,15\n"
                                   "format=MJPG 640x480 30,15\n"
                                   "format=MJPG 320x240 30\n"
                                   "gap=12:3\n"
                                   "truncate=20\n"
                                   "stall=22:600\n"
                                   "unplug=25\n"
                                   "device=" + base + "/video1 " + base + "/video3\n"
                                   "card=Second Camera\n"
                                   "format=YUYV 320x240 20\n"
                                   "# Contrast, and Auto Exposure in decimal\n"
                                   "controls_gone=0x00980901, 10094849\n"
                                   "# Cameras that keep time as real ones do (checkTiming)\n"
                                   "device=" + base + "/video10\n"
                                   "format=YUYV 320x240 30,15\n"
                                   "format=YUYV 640x480 30,15\n"
                                   "format=MJPG 640x480 30\n"
                                   "deliver=YUYV 320x240 30:24\n"
                                   "deliver=YUYV 320x240 15:12.5\n"
                                   "# exactly what YUYV 640x480 needs at 15 fps\n"
                                   "bandwidth=9216000\n"
                                   "device=" + base + "/video11\n"
                                   "format=YUYV 320x240 30\n"
                                   "jitter=4.5\n"
                                   "device=" + base + "/video12\n"
                                   "format=YUYV 320x240 30,60\n"
                                   "deliver=YUYV 320x240 60:50\n"
                                   "dim=1\n"
                                   "device=" + base + "/video13\n"
                                   "format=YUYV 320x240 30\n"
                                   "flicker=50\n"
                                   "device=" + base + "/video14\n"
                                   "format=YUYV 320x240 25\n"
                                   "flicker=60\n"
                                   "device=" + base + "/video15\n"
                                   "format=YUYV 320x240 30\n"
                                   "first_frame_ms=300\n");
    // The environment set here passes through execv along with whatever else was set, LD_PRELOAD
    // included. QUORVIX_FAKEV4L2 also tells main() that it is in the second run, so the program
    // does not set itself up again endlessly.
    setenv("QUORVIX_FAKEV4L2", (base + "/fake.conf").c_str(), 1);
    setenv("QUORVIX_FAKEV4L2_DUMP", dump.c_str(), 1);
    // /proc/self/exe finds the running program whatever name or folder it was started by. A
    // successful execv never comes back, so the next line is reached only on failure.
    execv("/proc/self/exe", argv);
    check(false, "cannot run myself again");
    // check(false) has already exited, but its signature does not say so; this keeps the promise
    // of [[noreturn]] visible to the compiler.
    exit(1);
}

void checkDescription(int fd)
{
    v4l2_capability cap{};
    check(xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0, "QUERYCAP");
    check(std::string(reinterpret_cast<char *>(cap.card)) == "Fake Camera", "card name");
    // device_caps is compared as a whole, so one extra capability fails as well as a missing one.
    // The wider capabilities field needs only the bit that says device_caps is valid.
    check(cap.device_caps == (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING) && (cap.capabilities & V4L2_CAP_DEVICE_CAPS),
          "capabilities");

    // The three format lines of the configuration make two entries here, because both MJPG lines
    // are sizes of one format. Index 2 is therefore the first past the end and has to give EINVAL.
    const struct { uint32_t fourcc, flags; } formats[] = {{V4L2_PIX_FMT_YUYV, 0}, {V4L2_PIX_FMT_MJPEG, V4L2_FMT_FLAG_COMPRESSED}};
    for (uint32_t i = 0; i < 3; ++i) {
        v4l2_fmtdesc f{};
        f.index = i, f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        const int rc = xioctl(fd, VIDIOC_ENUM_FMT, &f);
        check(i < 2 ? rc == 0 && f.pixelformat == formats[i].fourcc && f.flags == formats[i].flags : errno == EINVAL,
              "ENUM_FMT index " + std::to_string(i));
    }
    v4l2_frmsizeenum size{};
    // Sizes are numbered within a pixel format in the order of the configuration, so MJPG index 0
    // is 640x480 and index 1 is 320x240.
    size.pixel_format = V4L2_PIX_FMT_MJPEG, size.index = 1;
    check(xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0 && size.type == V4L2_FRMSIZE_TYPE_DISCRETE
              && size.discrete.width == 320 && size.discrete.height == 240, "second MJPG size is 320x240");
    v4l2_frmivalenum iv{};
    // The configuration line lists the rates as 30,15. Index 1 is thus 15 fps, given as an
    // interval of 1/15 second, and index 2 is past the end.
    iv.pixel_format = V4L2_PIX_FMT_YUYV, iv.width = 640, iv.height = 480, iv.index = 1;
    check(xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) == 0 && iv.discrete.numerator == 1 && iv.discrete.denominator == 15,
          "second YUYV 640x480 interval is 1/15");
    iv.index = 2;
    check(xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) < 0 && errno == EINVAL, "intervals end with EINVAL");

    int controls = 0;
    v4l2_queryctrl q{};
    // Each answer puts the id it found into q.id. Setting the NEXT_CTRL flag on top of that id
    // asks for the next higher one, so the walk needs no list of known ids and ends when a call
    // fails.
    for (q.id = V4L2_CTRL_FLAG_NEXT_CTRL; xioctl(fd, VIDIOC_QUERYCTRL, &q) == 0; q.id |= V4L2_CTRL_FLAG_NEXT_CTRL)
        ++controls;
    check(controls == 6 && errno == EINVAL, "six controls, then EINVAL");
    v4l2_control c{V4L2_CID_BRIGHTNESS, 300};
    check(xioctl(fd, VIDIOC_S_CTRL, &c) < 0 && errno == ERANGE, "brightness 300 is out of range");
    c.value = 200;
    // The value is zeroed between the set and the get, so the 200 compared at the end can only
    // come from G_CTRL and not from what was left in the struct.
    check(xioctl(fd, VIDIOC_S_CTRL, &c) == 0 && (c.value = 0, xioctl(fd, VIDIOC_G_CTRL, &c)) == 0 && c.value == 200,
          "brightness 200 reads back");
    v4l2_querymenu menu{};
    menu.id = V4L2_CID_POWER_LINE_FREQUENCY, menu.index = 1;
    check(xioctl(fd, VIDIOC_QUERYMENU, &menu) == 0 && std::string(reinterpret_cast<char *>(menu.name)) == "50 Hz", "menu item 1");
    v4l2_std_id std = 0;
    check(xioctl(fd, VIDIOC_G_STD, &std) < 0 && errno == ENOTTY, "a camera has no TV standard: ENOTTY");
}

// Sets a list of controls with S_CTRL (a list of one), S_EXT_CTRLS or TRY_EXT_CTRLS; the errno.
using Settings = std::vector<std::pair<uint32_t, int32_t>>; // id, value
int setControls(int fd, unsigned long request, const Settings &settings)
{
    // S_CTRL carries one control, so only the first setting is sent; the caller must pass a list
    // that is not empty. The other two requests send the whole list in one call, which lets the
    // camera judge it as a unit.
    if (request == VIDIOC_S_CTRL) {
        v4l2_control c{settings[0].first, settings[0].second};
        return xioctl(fd, VIDIOC_S_CTRL, &c) == 0 ? 0 : errno;
    }
    std::vector<v4l2_ext_control> list(settings.size());
    for (size_t i = 0; i < settings.size(); ++i)
        list[i].id = settings[i].first, list[i].value = settings[i].second;
    v4l2_ext_controls e{};
    // V4L2_CTRL_WHICH_CUR_VAL means current values and does not tie the list to one control class.
    // The array belongs to the local vector and has to live until the ioctl returns.
    e.which = V4L2_CTRL_WHICH_CUR_VAL, e.count = uint32_t(list.size()), e.controls = list.data();
    return xioctl(fd, request, &e) == 0 ? 0 : errno;
}

int32_t getControl(int fd, uint32_t id)
{
    // A failed read ends the program, so the returned value can be used directly inside other
    // conditions. The call goes through xioctl and so overwrites errno; save an earlier error
    // before calling it.
    v4l2_control c{id, 0};
    check(xioctl(fd, VIDIOC_G_CTRL, &c) == 0, "G_CTRL " + std::to_string(id));
    return c.value;
}

// Exposure Time as uvcvideo ties it to Auto Exposure: inactive and refused with EACCES unless the
// mode is Manual, judged for a list by the mode the list itself sets; a try is let through. The
// mode menu offers 1 and 3 only.
void checkExposure(int fd)
{
    // The range covers the holes at 0 and 2 between the valid entries and index 4 past the last
    // one. All three have to be refused with EINVAL, so a program listing the menu must skip holes
    // and not stop at the first.
    for (uint32_t i = 0; i <= 4; ++i) {
        v4l2_querymenu m{};
        m.id = V4L2_CID_EXPOSURE_AUTO, m.index = i;
        const char *name = i == 1 ? "Manual Mode" : i == 3 ? "Aperture Priority Mode" : nullptr;
        check(name ? xioctl(fd, VIDIOC_QUERYMENU, &m) == 0 && std::string(reinterpret_cast<char *>(m.name)) == name
                   : xioctl(fd, VIDIOC_QUERYMENU, &m) < 0 && errno == EINVAL,
              "Auto Exposure menu entry " + std::to_string(i));
    }
    v4l2_queryctrl q{};
    q.id = V4L2_CID_EXPOSURE_ABSOLUTE;
    check(xioctl(fd, VIDIOC_QUERYCTRL, &q) == 0 && q.minimum == 3 && q.maximum == 2047 && q.default_value == 250,
          "Exposure Time, Absolute is 3..2047, default 250");
    constexpr uint32_t kAuto = V4L2_CID_EXPOSURE_AUTO, kTime = V4L2_CID_EXPOSURE_ABSOLUTE;
    // The steps run in order on one camera, and mode and time give the state expected after each.
    // A refused step must leave the state of the row above: the list of mode 3 and time 600 fails
    // with EACCES, and the camera stays at mode 1 and time 500, with neither half of the list
    // applied.
    const struct { unsigned long request; Settings list; int error; int32_t mode, time; const char *what; } steps[] = {
        {VIDIOC_S_CTRL, {{kTime, 500}}, EACCES, 3, 250, "S_CTRL of the time in Aperture Priority"},
        {VIDIOC_S_EXT_CTRLS, {{kTime, 500}}, EACCES, 3, 250, "S_EXT_CTRLS of the time in Aperture Priority"},
        {VIDIOC_TRY_EXT_CTRLS, {{kTime, 500}}, 0, 3, 250, "TRY_EXT_CTRLS of the time in Aperture Priority"},
        {VIDIOC_S_CTRL, {{kAuto, 2}}, EINVAL, 3, 250, "mode 2, not in the menu"},
        {VIDIOC_S_CTRL, {{kAuto, 4}}, ERANGE, 3, 250, "mode 4, past the menu"},
        {VIDIOC_S_EXT_CTRLS, {{kAuto, 1}, {kTime, 500}}, 0, 1, 500, "one list of Manual Mode and a time"},
        {VIDIOC_S_EXT_CTRLS, {{kAuto, 3}, {kTime, 600}}, EACCES, 1, 500, "one list of Aperture Priority and a time"},
        {VIDIOC_S_CTRL, {{kTime, 5000}}, ERANGE, 1, 500, "a time past 2047 in Manual Mode"},
        {VIDIOC_S_CTRL, {{kAuto, 3}}, 0, 3, 500, "back to Aperture Priority"},
        {VIDIOC_S_CTRL, {{kTime, 700}}, EACCES, 3, 500, "S_CTRL of the time in Aperture Priority again"},
    };
    for (const auto &step : steps) {
        // The error is kept in a variable because the getControl and QUERYCTRL calls in the check
        // below reset errno.
        const int error = setControls(fd, step.request, step.list);
        // QUERYCTRL fills the whole struct, so it is cleared for each step; a flag left from the
        // last step could otherwise pass for an answer. The inactive flag is expected exactly when
        // the mode is not 1.
        q = {};
        q.id = kTime;
        check(error == step.error && getControl(fd, kAuto) == step.mode && getControl(fd, kTime) == step.time
                  && xioctl(fd, VIDIOC_QUERYCTRL, &q) == 0 && bool(q.flags & V4L2_CTRL_FLAG_INACTIVE) == (step.mode != 1),
              std::string(step.what) + ": " + (error ? strerror(error) : "done") + ", mode " + std::to_string(getControl(fd, kAuto))
                  + ", time " + std::to_string(getControl(fd, kTime)));
    }
}

v4l2_buffer mmapBuffer(uint32_t index = 0)
{
    // The struct starts zeroed, as V4L2 wants its reserved fields. For QUERYBUF and QBUF the index
    // names the buffer; for DQBUF the default 0 means nothing, and the call writes the real index
    // over it.
    v4l2_buffer b{};
    b.index = index, b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE, b.memory = V4L2_MEMORY_MMAP;
    return b;
}

// A camera streaming into a few mapped buffers, for the checks that run more than one.
struct Stream {
    // The caller opens fd before start() and closes it after stop(); this struct does neither. One
    // Stream can therefore go on with a new fd, as the second camera does after its replug.
    int fd = -1;
    // maps[i] and lengths[i] belong to the buffer with index i, so a dequeued buffer's index leads
    // straight to its bytes.
    std::vector<uint8_t *> maps;
    std::vector<uint32_t> lengths;
    // The stream began somewhere between these two moments. A frame's earliest allowed time is
    // counted from onBefore and its latest from onAfter, so a slow STREAMON call cannot fail a
    // timing check.
    int64_t onBefore = 0, onAfter = 0; // STREAMON was called, and had returned

    void start(const std::string &what, uint32_t count = 3)
    {
        v4l2_requestbuffers req{};
        req.count = count, req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE, req.memory = V4L2_MEMORY_MMAP;
        check(xioctl(fd, VIDIOC_REQBUFS, &req) == 0, what + ": REQBUFS");
        // REQBUFS writes the number of buffers really given into req.count, so the loop follows
        // that and not the number asked for. All are mapped and queued before STREAMON, which
        // gives the camera somewhere to put its first frames.
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b = mmapBuffer(i);
            check(xioctl(fd, VIDIOC_QUERYBUF, &b) == 0, what + ": QUERYBUF");
            void *p = mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset);
            check(p != MAP_FAILED && xioctl(fd, VIDIOC_QBUF, &b) == 0, what + ": mmap and QBUF");
            maps.push_back(static_cast<uint8_t *>(p)), lengths.push_back(b.length);
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        onBefore = nowUs();
        check(xioctl(fd, VIDIOC_STREAMON, &type) == 0, what + ": STREAMON");
        onAfter = nowUs();
    }

    // The next frame's buffer, dequeued; the caller queues it again.
    v4l2_buffer next(const std::string &what)
    {
        // The fd is opened non-blocking, so the waiting is done by poll. revents has to be POLLIN
        // alone: an error or hang-up reported beside a frame fails the check too.
        pollfd p{fd, POLLIN, 0};
        v4l2_buffer b = mmapBuffer();
        check(poll(&p, 1, 3000) == 1 && p.revents == POLLIN && xioctl(fd, VIDIOC_DQBUF, &b) == 0, what + ": a frame within 3 s");
        return b;
    }

    void stop()
    {
        // STREAMOFF comes before the munmap calls, so no frame is on its way when the mappings go.
        // Clearing both vectors makes index 0 belong to buffer 0 again at the next start().
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        xioctl(fd, VIDIOC_STREAMOFF, &type);
        for (size_t i = 0; i < maps.size(); ++i)
            munmap(maps[i], lengths[i]);
        maps.clear(), lengths.clear();
    }
};

// The second camera, opened through a link of another name, with some controls gone; both
// cameras streaming at once from their own formats, rates, controls and dump folders; the second
// unplugged and plugged in again at its other node, fresh.
void checkTwoCameras(const std::string &base, const std::string &dump)
{
    Stream cams[2];
    cams[0].fd = open((base + "/video0").c_str(), O_RDWR | O_NONBLOCK);
    cams[1].fd = open((base + kSecondLink).c_str(), O_RDWR | O_NONBLOCK);
    v4l2_capability cap{};
    // Opening by the by-id link has to lead to the camera behind its target node; the card name
    // shows which of the two cameras answered.
    check(cams[0].fd >= 0 && cams[1].fd >= 0 && xioctl(cams[1].fd, VIDIOC_QUERYCAP, &cap) == 0
              && std::string(reinterpret_cast<char *>(cap.card)) == "Second Camera",
          "the second camera opens through " + std::string(kSecondLink));
    // This link points at fake.conf, an ordinary file. ENOTTY is the usual answer of a file that
    // knows no such ioctl, so the call must not be taken up by a camera.
    const int other = open((base + kOtherLink).c_str(), O_RDONLY);
    check(other >= 0 && xioctl(other, VIDIOC_QUERYCAP, &cap) < 0 && errno == ENOTTY && close(other) == 0,
          "a link beside it to another file opens that file");

    int controls = 0;
    v4l2_queryctrl q{};
    for (q.id = V4L2_CTRL_FLAG_NEXT_CTRL; xioctl(cams[1].fd, VIDIOC_QUERYCTRL, &q) == 0; q.id |= V4L2_CTRL_FLAG_NEXT_CTRL)
        ++controls;
    v4l2_control c{V4L2_CID_CONTRAST, 0};
    // The first camera shows six controls; without Contrast and Auto Exposure four remain. A
    // control that is gone has to be missing from the enumeration and also answer EINVAL when
    // asked for by id.
    check(controls == 4 && xioctl(cams[1].fd, VIDIOC_G_CTRL, &c) < 0 && errno == EINVAL, "controls_gone: four controls, no Contrast");
    v4l2_querymenu m{};
    m.id = V4L2_CID_EXPOSURE_AUTO, m.index = 1;
    check(xioctl(cams[1].fd, VIDIOC_QUERYMENU, &m) < 0 && errno == EINVAL, "controls_gone: no Auto Exposure menu");
    q = {};
    q.id = V4L2_CID_EXPOSURE_ABSOLUTE;
    check(xioctl(cams[1].fd, VIDIOC_QUERYCTRL, &q) == 0 && !(q.flags & V4L2_CTRL_FLAG_INACTIVE)
              && setControls(cams[1].fd, VIDIOC_S_CTRL, {{V4L2_CID_EXPOSURE_ABSOLUTE, 100}}) == 0,
          "without Auto Exposure the exposure time is active and takes a value");

    // Each camera's format and controls are its own.
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG, fmt.fmt.pix.width = 320, fmt.fmt.pix.height = 240;
    // The first camera is moved to MJPG so that the two streams below differ in format as well as
    // in size of frame and rate, and a mix-up between them shows in the bytes.
    check(xioctl(cams[0].fd, VIDIOC_S_FMT, &fmt) == 0 && fmt.fmt.pix.width == 320, "the first camera: S_FMT MJPG 320x240");
    // The value is read before the second camera is set 10 higher. If both shared one store of
    // controls, the second read would give the raised number.
    const int32_t brightness = getControl(cams[0].fd, V4L2_CID_BRIGHTNESS);
    check(setControls(cams[1].fd, VIDIOC_S_CTRL, {{V4L2_CID_BRIGHTNESS, brightness + 10}}) == 0
              && getControl(cams[0].fd, V4L2_CID_BRIGHTNESS) == brightness, "a control set on one camera leaves the other's");
    fmt = {};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    check(xioctl(cams[1].fd, VIDIOC_G_FMT, &fmt) == 0 && fmt.fmt.pix.pixelformat == V4L2_PIX_FMT_YUYV && fmt.fmt.pix.width == 320,
          "the second camera keeps its YUYV 320x240");

    const char *names[2] = {"first camera", "second camera"};
    // Whole microseconds, so 30 fps becomes 33333 and loses a third of a microsecond per frame.
    // The 1000 us allowed in the loop covers that easily.
    const int64_t periodUs[2] = {1000000 / 30, 1000000 / 20};
    std::string firstFrame[2];
    std::vector<std::pair<uint32_t, int64_t>> seen[2]; // sequence, timestamp
    cams[0].start(names[0]);
    cams[1].start(names[1]);
    // One poll watches both cameras until each has given four frames. At 20 fps the second needs
    // longer, so the first may give more than four, and each of those is checked as well.
    while (seen[0].size() < 4 || seen[1].size() < 4) {
        pollfd p[2] = {{cams[0].fd, POLLIN, 0}, {cams[1].fd, POLLIN, 0}};
        check(poll(p, 2, 3000) > 0, "a frame from one of two streaming cameras within 3 s");
        for (int k = 0; k < 2; ++k) {
            if (!p[k].revents)
                continue;
            v4l2_buffer b = mmapBuffer();
            check(p[k].revents == POLLIN && xioctl(cams[k].fd, VIDIOC_DQBUF, &b) == 0, std::string(names[k]) + ": DQBUF after POLLIN");
            const uint8_t *data = cams[k].maps[b.index];
            // A JPEG starts with the bytes FF D8. YUYV takes two bytes per pixel, so a 320x240
            // frame has exactly 153600 bytes. A frame delivered to the wrong camera fails either
            // test.
            check(k == 0 ? b.bytesused > 2 && data[0] == 0xFF && data[1] == 0xD8 : b.bytesused == 320 * 240 * 2,
                  std::string(names[k]) + ": a frame of its own format");
            // The bytes are copied while the buffer is still dequeued. Once it is queued again the
            // camera may write a later frame over them, and the comparison with the dump comes
            // only after the loop.
            if (seen[k].empty())
                firstFrame[k].assign(reinterpret_cast<const char *>(data), b.bytesused);
            const int64_t us = usOf(b.timestamp);
            // The expected distance is the difference in sequence times the period, so a dropped
            // frame does no harm: from sequence 2 to 4 at 30 fps it is 2 * 33333 = 66666 us.
            check(seen[k].empty() ? b.sequence == 0
                                  : b.sequence > seen[k].back().first
                                        && llabs(us - seen[k].back().second - int64_t(b.sequence - seen[k].back().first) * periodUs[k]) < 1000,
                  std::string(names[k]) + ": frame " + std::to_string(b.sequence) + " follows its own sequence and rate");
            seen[k].push_back({b.sequence, us});
            check(xioctl(cams[k].fd, VIDIOC_QBUF, &b) == 0, std::string(names[k]) + ": QBUF again");
        }
    }
    if (!dump.empty())
        check(readFile(dump + "/0.bin") == firstFrame[0] && readFile(dump + "/cam2/0.bin") == firstFrame[1],
              "each camera's frame 0 is dumped to its own folder");
    cams[1].stop();

    // Unplugged from outside, and back at its second node: a fresh camera, whose link udev points
    // there now.
    unlink((base + "/video1").c_str());
    // The fd stays open after its node is gone but must answer ENODEV. The close is the last part
    // of the condition and has to succeed on a vanished camera too.
    check(xioctl(cams[1].fd, VIDIOC_QUERYCAP, &cap) < 0 && errno == ENODEV && close(cams[1].fd) == 0,
          "the second camera's fd answers ENODEV once its node is gone");
    check(xioctl(cams[0].fd, VIDIOC_QUERYCAP, &cap) == 0, "the first camera stays when the second leaves");
    writeFile(base + "/video3", "");
    // symlink does not replace an existing name, so the old link goes first. The program then
    // opens the same link name as before and must reach the new node.
    unlink((base + kSecondLink).c_str());
    check(symlink("../../video3", (base + kSecondLink).c_str()) == 0, "link to video3");
    cams[1].fd = open((base + kSecondLink).c_str(), O_RDWR | O_NONBLOCK);
    // Earlier the brightness was set 10 above the first camera's and the exposure time to 100.
    // Reading the defaults 128 and 250 shows that nothing of the old state came along to the new
    // node.
    check(cams[1].fd >= 0 && xioctl(cams[1].fd, VIDIOC_QUERYCAP, &cap) == 0 && getControl(cams[1].fd, V4L2_CID_BRIGHTNESS) == 128
              && getControl(cams[1].fd, V4L2_CID_EXPOSURE_ABSOLUTE) == 250,
          "the second camera comes back at video3 with its default controls");
    cams[1].start("second camera at video3");
    check(cams[1].next("second camera at video3").sequence == 0, "the second camera at video3 counts frames from 0");
    cams[0].stop();
    cams[1].stop();
    check(close(cams[0].fd) == 0 && close(cams[1].fd) == 0, "close both cameras");
}

// Sets a camera's mode and rate; G_PARM then reports the rate asked, whatever the camera delivers.
void setMode(int fd, uint32_t fourcc, uint32_t width, uint32_t height, uint32_t fps, const std::string &what)
{
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The format is set before the rate, because the rates on offer belong to the format and size.
    // No buffers may be allocated at this point: S_FMT is refused with EBUSY while they are.
    fmt.fmt.pix.pixelformat = fourcc, fmt.fmt.pix.width = width, fmt.fmt.pix.height = height;
    check(xioctl(fd, VIDIOC_S_FMT, &fmt) == 0 && fmt.fmt.pix.pixelformat == fourcc && fmt.fmt.pix.width == width, what + ": S_FMT");
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {1, fps};
    // The struct is cleared between S_PARM and G_PARM, so the interval compared afterwards is what
    // the camera reports and not what was written in here.
    check(xioctl(fd, VIDIOC_S_PARM, &parm) == 0 && (parm = {}, parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE, xioctl(fd, VIDIOC_G_PARM, &parm)) == 0
              && parm.parm.capture.timeperframe.numerator == 1 && parm.parm.capture.timeperframe.denominator == fps,
          what + ": G_PARM reports the rate asked");
}

using Timestamps = std::vector<std::pair<uint32_t, int64_t>>; // sequence, timestamp (us)

// Timestamps are whole microseconds of due times in nanoseconds: an interval is off by one at most.
constexpr double kSlackUs = 2;

// What a stream delivers, measured from the timestamps as a camera survey measures it: each
// frame's time after STREAMON, the mean rate, and every interval between consecutive frames (a
// frame this check was too late for leaves its two intervals out).
void checkTiming(const std::string &base)
{
    constexpr uint32_t kYUYV = V4L2_PIX_FMT_YUYV, kPLF = V4L2_CID_POWER_LINE_FREQUENCY, kAuto = V4L2_CID_EXPOSURE_AUTO;
    // Light on 50 Hz mains flickers 100 times a second, a grid of 10 ms; on 60 Hz it is 120 times,
    // or 25/3 ms. A 33.3 ms period is no multiple of 10 ms, so its intervals become 30 or 40 ms.
    // With the Power Line Frequency matching the light, the grid is 0 and the intervals are even.
    const struct {
        const char *what, *node;
        uint32_t width, height, fps; // YUYV, asked for
        Settings controls;           // set before STREAMON
        double delivered;            // fps, within 1%
        double firstMs;              // frame 0's regular time after STREAMON; frame n's is n periods later
        double jitterMs;             // intervals within P +- 2 jitter, and spread
        double gridMs;               // intervals are multiples of it, within P +- grid
        int frames;
    } cases[] = {
        {"deliver: asked 30 fps, gives 24", "/video10", 320, 240, 30, {}, 24, 1000.0 / 24, 0, 0, 10},
        {"deliver: asked 15 fps, gives 12.5", "/video10", 320, 240, 15, {}, 12.5, 80, 0, 0, 5},
        {"jitter of 4.5 ms", "/video11", 320, 240, 30, {}, 30, 1000.0 / 30, 4.5, 0, 16},
        {"dim in Aperture Priority: half of the 50 fps delivered", "/video12", 320, 240, 60, {{kAuto, 3}}, 25, 40, 0, 0, 6},
        {"dim in Manual Mode: all of the 50 fps delivered", "/video12", 320, 240, 60, {{kAuto, 1}}, 50, 20, 0, 0, 7},
        {"50 Hz light, Power Line Frequency Disabled", "/video13", 320, 240, 30, {{kPLF, 0}}, 30, 1000.0 / 30, 0, 10, 7},
        {"50 Hz light, Power Line Frequency 60 Hz", "/video13", 320, 240, 30, {{kPLF, 2}}, 30, 1000.0 / 30, 0, 10, 7},
        {"50 Hz light, Power Line Frequency 50 Hz", "/video13", 320, 240, 30, {{kPLF, 1}}, 30, 1000.0 / 30, 0, 0, 7},
        {"60 Hz light, Power Line Frequency 50 Hz", "/video14", 320, 240, 25, {}, 25, 40, 0, 25.0 / 3, 7},
        {"first frame 300 ms after STREAMON", "/video15", 320, 240, 30, {}, 30, 300, 0, 0, 4},
    };
    for (const auto &c : cases) {
        const std::string what = c.what;
        // Each case opens its camera afresh with its own Stream. Where a node is used twice with
        // different controls, as video12 and video13 are, each row sets the control it needs and
        // does not count on the value the row before left.
        Stream s;
        s.fd = open((base + c.node).c_str(), O_RDWR | O_NONBLOCK);
        check(s.fd >= 0, what + ": open");
        setMode(s.fd, kYUYV, c.width, c.height, c.fps, what);
        check(c.controls.empty() || setControls(s.fd, VIDIOC_S_EXT_CTRLS, c.controls) == 0, what + ": set the controls");
        // Six buffers instead of three give this program more time to be late before a frame is
        // lost. At 50 fps delivered they hold 6 * 20 = 120 ms of frames.
        s.start(what, 6);
        Timestamps got;
        for (int i = 0; i < c.frames; ++i) {
            v4l2_buffer b = s.next(what);
            got.push_back({b.sequence, usOf(b.timestamp)});
            check(xioctl(s.fd, VIDIOC_QBUF, &b) == 0, what + ": QBUF again");
        }
        s.stop();
        check(close(s.fd) == 0, what + ": close");

        // From here all times are in microseconds, like the timestamps: 24 fps gives a period of
        // about 41667, and a jitter of 4.5 ms becomes 4500.
        const double period = 1e6 / c.delivered, jitter = c.jitterMs * 1000, grid = c.gridMs * 1000, first = c.firstMs * 1000;
        // Moved off its regular time by up to the jitter either way, or held back by less than a
        // grid step.
        check(got[0].first == 0, what + ": frame 0 comes first");
        for (const auto &[seq, us] : got) {
            const double regular = first + seq * period;
            // Jitter moves a frame either way and so widens both ends; the light's grid only
            // delays and widens the late end alone. For the camera with the 300 ms first frame,
            // frame 2 is due at 300 + 2 * 33.3 = 366.7 ms.
            check(us >= s.onBefore + regular - jitter - kSlackUs && us <= s.onAfter + regular + jitter + grid + kSlackUs,
                  what + ": frame " + std::to_string(seq) + " comes " + std::to_string((us - s.onBefore) / 1000.0)
                      + " ms after STREAMON; its regular time is " + std::to_string(regular / 1000));
        }
        // Unbroken sequence numbers make this the rate the camera delivered. Each end may be off
        // its regular time by the jitter or up to a grid step.
        const double mean = double(got.back().second - got[0].second) / (got.back().first - got[0].first);
        // An error at the two ends is spread over all the periods between them. For the jitter
        // case with 16 unbroken frames the limit is 333 us for the 1 percent plus 2 * 4500 / 15 =
        // 600 us, so 933 us in all.
        check(std::fabs(mean - period) <= period / 100 + (2 * jitter + grid) / (got.back().first - got[0].first),
              what + ": delivers " + std::to_string(c.delivered) + " fps, not " + std::to_string(1e6 / mean));
        // The start values lie the wrong way round on purpose: if no two frames were consecutive,
        // low stays above high and the last check of this case fails instead of passing without
        // having measured an interval.
        double low = 1e12, high = 0;
        for (size_t i = 1; i < got.size(); ++i) {
            if (got[i].first != got[i - 1].first + 1)
                continue;
            const double interval = double(got[i].second - got[i - 1].second);
            low = std::min(low, interval), high = std::max(high, interval);
            // Both ends of an interval can be off by the jitter, hence twice that amount. With a
            // grid the interval must also lie within the slack of a whole number of steps: 30000
            // us is 3 steps of 10000, while an even 33333 would be refused.
            check(std::fabs(interval - period) <= 2 * jitter + grid + kSlackUs
                      && (!grid || std::fabs(interval - grid * std::round(interval / grid)) <= kSlackUs),
                  what + ": frame " + std::to_string(got[i].first) + " comes " + std::to_string(interval) + " us after the one before");
        }
        // Jitter spreads the intervals, flicker makes a pattern of grid steps; otherwise all are one.
        const double spread = jitter ? jitter : grid ? grid - kSlackUs : 0;
        // Faults have to show and not merely be allowed: a jittering camera whose intervals were
        // all equal would pass every test above, but fails here because its spread is below 4500
        // us. Without jitter or flicker the spread may only be the rounding slack.
        check(high >= low && (spread ? high - low >= spread : high - low <= kSlackUs),
              what + ": intervals from " + std::to_string(low) + " to " + std::to_string(high) + " us");
    }
}

// Auto Exposure changed while a dim camera streams at 30 fps: the interval after each frame is
// settled as the frame comes, so one that came before the change is followed at the old rate (15
// fps) and one after it at the new (30).
void checkDimSwitch(const std::string &base)
{
    const std::string what = "dim camera switched to Manual Mode while streaming";
    Stream s;
    s.fd = open((base + "/video12").c_str(), O_RDWR | O_NONBLOCK);
    check(s.fd >= 0, what + ": open");
    // At 30 fps this camera has no deliver line, so 30 is its full rate and dim halves it to 15.
    // The intervals to expect are 66666 us before the switch and 33333 us after it.
    setMode(s.fd, V4L2_PIX_FMT_YUYV, 320, 240, 30, what);
    check(setControls(s.fd, VIDIOC_S_CTRL, {{V4L2_CID_EXPOSURE_AUTO, 3}}) == 0, what + ": Aperture Priority");
    s.start(what, 6);
    Timestamps got;
    int64_t before = 0, after = 0;
    // The loop runs until four intervals have begun after the switch, however many frames that
    // takes. That way the new rate is measured several times even if some frames are lost.
    for (int newIntervals = 0; newIntervals < 4;) {
        v4l2_buffer b = s.next(what);
        got.push_back({b.sequence, usOf(b.timestamp)});
        check(xioctl(s.fd, VIDIOC_QBUF, &b) == 0, what + ": QBUF again");
        // The switch comes once, after the fourth frame, so there are intervals at the old rate
        // first. The two clock readings bracket the call, since the moment at which the camera
        // takes the new mode lies somewhere between them.
        if (got.size() == 4) {
            before = nowUs();
            check(setControls(s.fd, VIDIOC_S_CTRL, {{V4L2_CID_EXPOSURE_AUTO, 1}}) == 0, what + ": Manual Mode");
            after = nowUs();
        }
        // An interval counts as new when the frame that begins it came after the switch. Until
        // then after is 0, which keeps the earlier frames from counting.
        newIntervals += after && got.size() > 1 && got[got.size() - 2].second > after;
    }
    s.stop();
    check(close(s.fd) == 0, what + ": close");
    for (size_t i = 1; i < got.size(); ++i) {
        // The interval is judged by the frame that begins it and not by the one that ends it. An
        // interval already running when the mode changes therefore still has to be 66666 us long.
        const int64_t since = got[i - 1].second, interval = got[i].second - since;
        // A frame that came while the control was being set may be followed either way.
        const bool old = since <= before, changed = since > after;
        // Four cases pass: a gap in the sequence, which says nothing about one interval; an old
        // interval at 15 fps; a new one at 30 fps; and one begun during the control call, which
        // may be either.
        check(got[i].first != got[i - 1].first + 1 || (old && llabs(interval - 2000000 / 30) <= kSlackUs)
                  || (changed && llabs(interval - 1000000 / 30) <= kSlackUs) || (!old && !changed),
              what + ": frame " + std::to_string(got[i].first) + " comes " + std::to_string(interval) + " us after the one before");
    }
}

// The bus has 9.216 MB/s left for the camera: exactly what YUYV 640x480 needs at 15 fps. At 30 fps
// it needs twice that, and MJPG of that size a fifth of YUYV's.
void checkBandwidth(const std::string &base)
{
    const struct { uint32_t fourcc, fps; int error; const char *what; } modes[] = {
        {V4L2_PIX_FMT_YUYV, 30, ENOSPC, "YUYV 640x480 at 30 fps needs 18.4 MB/s"},
        {V4L2_PIX_FMT_MJPEG, 30, 0, "MJPG 640x480 at 30 fps needs 3.7 MB/s"},
        {V4L2_PIX_FMT_YUYV, 15, 0, "YUYV 640x480 at 15 fps needs 9.216 MB/s"},
    };
    const int fd = open((base + "/video10").c_str(), O_RDWR | O_NONBLOCK);
    check(fd >= 0, "open the camera with little bandwidth");
    for (const auto &m : modes) {
        const std::string what = m.what;
        // The mode itself is accepted even when the bus cannot carry it; the refusal with ENOSPC
        // is expected only at STREAMON. A program that checks S_FMT alone would not notice.
        setMode(fd, m.fourcc, 640, 480, m.fps, what);
        v4l2_requestbuffers req{};
        req.count = 2, req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE, req.memory = V4L2_MEMORY_MMAP;
        check(xioctl(fd, VIDIOC_REQBUFS, &req) == 0, what + ": REQBUFS");
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b = mmapBuffer(i);
            // The buffers are queued without being mapped, because no frame is read here; they are
            // there so that the only thing left to refuse STREAMON is the bandwidth.
            check(xioctl(fd, VIDIOC_QBUF, &b) == 0, what + ": QBUF");
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        const int error = xioctl(fd, VIDIOC_STREAMON, &type) == 0 ? 0 : errno;
        check(error == m.error, what + ": STREAMON " + (error ? strerror(error) : "works"));
        req.count = 0;
        // Asking for 0 buffers frees them, which the next pass needs because S_FMT is refused
        // while buffers exist. STREAMOFF has to succeed even after the refused STREAMON of the
        // first mode.
        check(xioctl(fd, VIDIOC_STREAMOFF, &type) == 0 && xioctl(fd, VIDIOC_REQBUFS, &req) == 0, what + ": STREAMOFF and REQBUFS 0");
    }
    check(close(fd) == 0, "close the camera with little bandwidth");
}

// What is kept of each frame once its buffer has gone back to the camera. soi and eoi say whether
// the data began with FF D8 and ended with FF D9, the markers around a JPEG image.
struct Frame {
    uint32_t seq, bytes;
    int64_t us;
    bool soi, eoi;
};

} // namespace

int main(int argc, char **argv)
{
    // Without the variable this is the first run, and the call does not return. Everything below
    // runs in the second process, with the configuration already read.
    if (!getenv("QUORVIX_FAKEV4L2"))
        setUpAndRerun(argc > 1 ? argv[1] : "/tmp/fakev4l2-selfcheck", argv);
    const char *dumpDir = getenv("QUORVIX_FAKEV4L2_DUMP");
    // The dump folder is optional: without it the string is empty and the comparisons with dumped
    // frames are left out. The folder of the nodes is taken from the path of the configuration
    // file and not from the command line.
    const std::string conf = getenv("QUORVIX_FAKEV4L2"), dump = dumpDir ? dumpDir : "";
    const std::string node = conf.substr(0, conf.rfind('/')) + "/video0";

    int fd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    check(fd >= 0, "open " + node + " (is LD_PRELOAD set?)");
    // The slow camera: every ioctl takes at least the delay asked for; the rest of the check then
    // runs against it unchanged.
    if (const char *delay = getenv("QUORVIX_FAKEV4L2_IOCTL_DELAY_MS")) {
        // The delay is given in milliseconds and compared in microseconds, so 20 has to take at
        // least 20000. Only a lower bound is tested, as a busy machine may take longer.
        const int64_t before = nowUs();
        v4l2_capability cap{};
        check(xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 && nowUs() - before >= atoll(delay) * 1000,
              std::string("QUERYCAP takes at least ") + delay + " ms");
    }
    checkDescription(fd);
    checkExposure(fd);

    // Drivers snap a format to the nearest one they offer.
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix = {};
    fmt.fmt.pix.pixelformat = v4l2_fourcc('X', 'X', 'X', 'X'), fmt.fmt.pix.width = 100, fmt.fmt.pix.height = 100;
    check(xioctl(fd, VIDIOC_TRY_FMT, &fmt) == 0 && fmt.fmt.pix.pixelformat == V4L2_PIX_FMT_YUYV, "unknown fourcc tries as YUYV");
    // Of the two MJPG sizes, 640x480 is nearer to 1000x700 than 320x240. This sets the format for
    // the long run below, which depends on JPEG markers to see the truncated frame.
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG, fmt.fmt.pix.width = 1000, fmt.fmt.pix.height = 700;
    check(xioctl(fd, VIDIOC_S_FMT, &fmt) == 0 && fmt.fmt.pix.width == 640 && fmt.fmt.pix.height == 480
              && fmt.fmt.pix.sizeimage > 0, "S_FMT MJPG 1000x700 becomes 640x480");
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {1, 14};
    // The configuration offers 30 and 15 fps, so 14 snaps to 15, and the driver writes the
    // interval it chose back into the struct. The period that follows and the expected timestamps
    // all rest on this answer.
    check(xioctl(fd, VIDIOC_S_PARM, &parm) == 0 && parm.parm.capture.timeperframe.denominator == 15
              && (parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME), "S_PARM 14 fps becomes 15");
    const int64_t periodUs = 1000000 / 15;

    v4l2_requestbuffers req{};
    req.count = 4, req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE, req.memory = V4L2_MEMORY_MMAP;
    check(xioctl(fd, VIDIOC_REQBUFS, &req) == 0 && req.count == 4, "REQBUFS 4");
    const int other = open(node.c_str(), O_RDWR | O_NONBLOCK);
    // The format was accepted on the first fd a moment ago, so only the buffers held there can be
    // the reason for the refusal. Closing the second fd must not free those buffers.
    check(other >= 0 && xioctl(other, VIDIOC_S_FMT, &fmt) < 0 && errno == EBUSY, "S_FMT on a second fd while buffers exist: EBUSY");
    close(other);
    std::vector<uint8_t *> maps(4);
    std::vector<uint32_t> lengths(4), offsets;
    for (uint32_t i = 0; i < 4; ++i) {
        v4l2_buffer b{};
        b.index = i, b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE, b.memory = V4L2_MEMORY_MMAP;
        check(xioctl(fd, VIDIOC_QUERYBUF, &b) == 0, "QUERYBUF");
        // The offset is what tells mmap which buffer is meant. Two buffers with the same offset
        // would be mapped to the same memory, and one frame would overwrite the other.
        for (uint32_t o : offsets)
            check(o != b.m.offset, "buffer offsets differ");
        offsets.push_back(b.m.offset);
        lengths[i] = b.length;
        void *p = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
        check(p != MAP_FAILED, "mmap buffer " + std::to_string(i));
        maps[i] = static_cast<uint8_t *>(p);
        check(xioctl(fd, VIDIOC_QBUF, &b) == 0 && (b.flags & V4L2_BUF_FLAG_QUEUED) && (b.flags & V4L2_BUF_FLAG_MAPPED), "QBUF");
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    check(xioctl(fd, VIDIOC_STREAMON, &type) == 0, "STREAMON");

    std::vector<Frame> frames;
    bool stallSeen = false;
    // The loop has no frame count: it ends when the configured unplug after frame 25 makes poll
    // report an error. If the unplug never came, the poll timeout would fail the check, or the
    // frames would run on.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        check(poll(&p, 1, 3000) == 1, "a frame or an error within 3 s");
        if (p.revents & POLLERR) {
            check(p.revents & POLLHUP, "an unplugged camera reports POLLHUP with POLLERR");
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE, b.memory = V4L2_MEMORY_MMAP;
            check(xioctl(fd, VIDIOC_DQBUF, &b) < 0 && errno == ENODEV, "DQBUF after unplug: ENODEV");
            break;
        }
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE, b.memory = V4L2_MEMORY_MMAP;
        // The flag and the bytes are examined before the buffer is queued again further down;
        // after that its content belongs to the camera.
        check(xioctl(fd, VIDIOC_DQBUF, &b) == 0, "DQBUF after POLLIN");
        check(b.flags & V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC, "monotonic timestamps");
        const uint8_t *data = maps[b.index];
        const uint32_t n = b.bytesused;
        // The length is tested before the ends are read, so a frame of 0 bytes does not index
        // data[n - 2] before the buffer. Such a frame simply counts as having neither marker.
        frames.push_back({b.sequence, n, usOf(b.timestamp), n > 2 && data[0] == 0xFF && data[1] == 0xD8,
                          n > 2 && data[n - 2] == 0xFF && data[n - 1] == 0xD9});
        if (frames.size() == 1 && !dump.empty())
            check(readFile(dump + "/" + std::to_string(b.sequence) + ".bin") == std::string(reinterpret_cast<const char *>(data), n),
                  "the dump holds the bytes the program received");
        check(xioctl(fd, VIDIOC_QBUF, &b) == 0, "QBUF again");
        // The stall shows as a poll that times out, unless this machine was already late by then.
        if (b.sequence == 22 && nowUs() - usOf(b.timestamp) < 200000) {
            // After frame 22 the next one is due in 66 + 600 = 666 ms. Starting at most 200 ms
            // late and waiting 300 ms ends at 500 ms, so the poll has to time out. Started later,
            // it could meet the next frame, so the test is skipped and only noted.
            pollfd q{fd, POLLIN, 0};
            check(poll(&q, 1, 300) == 0, "no frame during the stall after frame 22");
            stallSeen = true;
        }
    }

    bool dropped = false;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame &f = frames[i];
        printf("frame %2u  %6u bytes  t=%lld us%s\n", f.seq, f.bytes, (long long)(f.us - frames[0].us), f.eoi ? "" : "  (no EOI)");
        // Exactly frame 20 may lack its end marker. Its start marker has to be there all the same,
        // as the configured fault cuts the end of the data only.
        check(f.soi && f.eoi == (f.seq != 20), "frame " + std::to_string(f.seq) + (f.seq == 20 ? " lacks EOI" : " is a whole JPEG"));
        check(f.seq < 13 || f.seq > 15, "frames 13-15 are lost in the gap");
        if (i == 0)
            continue;
        const Frame &e = frames[i - 1];
        // Timestamps are the frames' due times, so this holds however late the check ran.
        const int64_t expected = int64_t(f.seq - e.seq) * periodUs + (e.seq <= 22 && f.seq > 22 ? 600000 : 0);
        // From frame 12 to 16 across the gap that is 4 * 66666 = 266664 us. From 22 to 23 the
        // stall is added: 66666 + 600000 = 666666 us. The gap takes sequence numbers with it,
        // while the stall only takes time.
        check(f.seq > e.seq && llabs(f.us - e.us - expected) < 1000,
              "frame " + std::to_string(f.seq) + " comes " + std::to_string(expected) + " us after frame " + std::to_string(e.seq));
        // A step of 4 is normal from frame 12, since 13 to 15 are lost on purpose; elsewhere a
        // step above 1 means that this program was too slow. That is noted and not failed, as it
        // is no fault of the camera.
        dropped = dropped || f.seq - e.seq > (e.seq == 12 ? 4u : 1u);
    }
    const auto delivered = [&](uint32_t seq) {
        for (const Frame &f : frames)
            if (f.seq == seq)
                return true;
        return false;
    };
    // Frames 16 and 25 are demanded even on a slow machine: the first after the gap and the last
    // before the unplug. Frames 12 and 20 are demanded only if nothing else was dropped.
    check(frames.size() >= 10 && delivered(16) && delivered(25), "frames up to 25 arrived");
    if (dropped)
        printf("note: this machine dropped frames; the gap and truncation checks only saw what arrived\n");
    else
        check(delivered(12) && delivered(20), "frames 12 and 20 arrived");
    printf("%s\n", stallSeen ? "stall seen as a poll timeout" : "note: too late to watch the stall; its timestamps were checked");

    // Unplugged: the node is gone and the open file only says ENODEV, but mappings still read.
    struct stat st;
    check(stat(node.c_str(), &st) < 0 && errno == ENOENT, "the node is removed on unplug");
    v4l2_capability cap{};
    check(xioctl(fd, VIDIOC_QUERYCAP, &cap) < 0 && errno == ENODEV, "QUERYCAP after unplug: ENODEV");
    // volatile makes the compiler really read the byte. The read has to work although the camera
    // is gone, as a capture program may still be using a frame at that moment.
    volatile uint8_t first = maps[0][0];
    (void)first;
    for (uint32_t i = 0; i < 4; ++i)
        check(munmap(maps[i], lengths[i]) == 0, "munmap");
    check(close(fd) == 0, "close after unplug");
    check(open(node.c_str(), O_RDWR) < 0 && errno == ENOENT, "open of a missing node: ENOENT");

    // Plugged in again: a fresh camera, with its first format and a sequence from zero.
    writeFile(node, "");
    fd = open(node.c_str(), O_RDWR | O_NONBLOCK);
    check(fd >= 0 && xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0, "open and QUERYCAP after replugging");
    fmt = {};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The old camera was left in MJPG, so YUYV, the first format of the configuration, shows that
    // the replugged one starts anew.
    check(xioctl(fd, VIDIOC_G_FMT, &fmt) == 0 && fmt.fmt.pix.pixelformat == V4L2_PIX_FMT_YUYV, "a fresh camera starts in YUYV");
    req.count = 1;
    // The type and memory fields still hold the values of the first request. A driver may raise
    // the count to the least it can stream with, here 2, and the loop below then has to queue
    // both.
    check(xioctl(fd, VIDIOC_REQBUFS, &req) == 0 && req.count == 2, "REQBUFS 1 gives 2");
    for (uint32_t i = 0; i < 2; ++i) {
        v4l2_buffer b{};
        b.index = i, b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE, b.memory = V4L2_MEMORY_MMAP;
        check(xioctl(fd, VIDIOC_QBUF, &b) == 0, "QBUF after replugging");
    }
    check(xioctl(fd, VIDIOC_STREAMON, &type) == 0, "STREAMON after replugging");
    pollfd p{fd, POLLIN, 0};
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE, b.memory = V4L2_MEMORY_MMAP;
    check(poll(&p, 1, 3000) == 1 && p.revents == POLLIN && xioctl(fd, VIDIOC_DQBUF, &b) == 0 && b.sequence == 0
              && b.bytesused == 640 * 480 * 2, "first frame after replugging is frame 0 of YUYV 640x480");
    // The close also gives up the buffers. checkTwoCameras opens this node again and sets another
    // format on it, which would be refused with EBUSY while they existed.
    check(xioctl(fd, VIDIOC_STREAMOFF, &type) == 0 && close(fd) == 0, "STREAMOFF and close");

    const std::string base = conf.substr(0, conf.rfind('/'));
    // These come after the main run because checkTwoCameras needs the first camera replugged and
    // closed. The other three use video10 to video15, nodes that nothing above has touched.
    checkTwoCameras(base, dump);
    checkTiming(base);
    checkDimSwitch(base);
    checkBandwidth(base);
    printf("PASS (%zu frames)\n", frames.size());
    return 0;
}
