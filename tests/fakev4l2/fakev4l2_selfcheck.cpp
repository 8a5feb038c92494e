// SPDX-License-Identifier: LGPL-2.1-or-later
// Drives the fake camera with raw V4L2 calls, as a capture program does, to show that what it
// answers follows the V4L2 rules and that each configured fault arrives where it was put.
//
// Run without QUORVIX_FAKEV4L2 it writes a configuration and a device node into the folder given
// as argument and runs itself again under them: the preload reads its configuration as it loads.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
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

void check(bool ok, const std::string &what)
{
    if (ok)
        return;
    fprintf(stderr, "FAIL: %s%s%s\n", what.c_str(), errno ? " -- errno: " : "", errno ? strerror(errno) : "");
    exit(1);
}

int xioctl(int fd, unsigned long request, void *arg)
{
    errno = 0;
    return ioctl(fd, request, arg);
}

int64_t usOf(const timeval &tv) { return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec; }
int64_t nowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void writeFile(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    check(f && fputs(text.c_str(), f) >= 0 && fclose(f) == 0, "cannot write " + path);
}

std::string readFile(const std::string &path)
{
    std::string text;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char chunk[65536];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;)
            text.append(chunk, n);
        fclose(f);
    }
    return text;
}

[[noreturn]] void setUpAndRerun(const char *dir, char **argv)
{
    const std::string base = dir, dump = base + "/dump";
    mkdir(base.c_str(), 0755);
    mkdir(dump.c_str(), 0755);
    if (DIR *d = opendir(dump.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                unlink((dump + "/" + e->d_name).c_str());
        closedir(d);
    }
    writeFile(base + "/video0", "");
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
                                   "unplug=25\n");
    setenv("QUORVIX_FAKEV4L2", (base + "/fake.conf").c_str(), 1);
    setenv("QUORVIX_FAKEV4L2_DUMP", dump.c_str(), 1);
    execv("/proc/self/exe", argv);
    check(false, "cannot run myself again");
    exit(1);
}

void checkDescription(int fd)
{
    v4l2_capability cap{};
    check(xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0, "QUERYCAP");
    check(std::string(reinterpret_cast<char *>(cap.card)) == "Fake Camera", "card name");
    check(cap.device_caps == (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING) && (cap.capabilities & V4L2_CAP_DEVICE_CAPS),
          "capabilities");

    const struct { uint32_t fourcc, flags; } formats[] = {{V4L2_PIX_FMT_YUYV, 0}, {V4L2_PIX_FMT_MJPEG, V4L2_FMT_FLAG_COMPRESSED}};
    for (uint32_t i = 0; i < 3; ++i) {
        v4l2_fmtdesc f{};
        f.index = i, f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        const int rc = xioctl(fd, VIDIOC_ENUM_FMT, &f);
        check(i < 2 ? rc == 0 && f.pixelformat == formats[i].fourcc && f.flags == formats[i].flags : errno == EINVAL,
              "ENUM_FMT index " + std::to_string(i));
    }
    v4l2_frmsizeenum size{};
    size.pixel_format = V4L2_PIX_FMT_MJPEG, size.index = 1;
    check(xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0 && size.type == V4L2_FRMSIZE_TYPE_DISCRETE
              && size.discrete.width == 320 && size.discrete.height == 240, "second MJPG size is 320x240");
    v4l2_frmivalenum iv{};
    iv.pixel_format = V4L2_PIX_FMT_YUYV, iv.width = 640, iv.height = 480, iv.index = 1;
    check(xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) == 0 && iv.discrete.numerator == 1 && iv.discrete.denominator == 15,
          "second YUYV 640x480 interval is 1/15");
    iv.index = 2;
    check(xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) < 0 && errno == EINVAL, "intervals end with EINVAL");

    int controls = 0;
    v4l2_queryctrl q{};
    for (q.id = V4L2_CTRL_FLAG_NEXT_CTRL; xioctl(fd, VIDIOC_QUERYCTRL, &q) == 0; q.id |= V4L2_CTRL_FLAG_NEXT_CTRL)
        ++controls;
    check(controls == 4 && errno == EINVAL, "four controls, then EINVAL");
    v4l2_control c{V4L2_CID_BRIGHTNESS, 300};
    check(xioctl(fd, VIDIOC_S_CTRL, &c) < 0 && errno == ERANGE, "brightness 300 is out of range");
    c.value = 200;
    check(xioctl(fd, VIDIOC_S_CTRL, &c) == 0 && (c.value = 0, xioctl(fd, VIDIOC_G_CTRL, &c)) == 0 && c.value == 200,
          "brightness 200 reads back");
    v4l2_querymenu menu{};
    menu.id = V4L2_CID_POWER_LINE_FREQUENCY, menu.index = 1;
    check(xioctl(fd, VIDIOC_QUERYMENU, &menu) == 0 && std::string(reinterpret_cast<char *>(menu.name)) == "50 Hz", "menu item 1");
    v4l2_std_id std = 0;
    check(xioctl(fd, VIDIOC_G_STD, &std) < 0 && errno == ENOTTY, "a camera has no TV standard: ENOTTY");
}

struct Frame {
    uint32_t seq, bytes;
    int64_t us;
    bool soi, eoi;
};

} // namespace

int main(int argc, char **argv)
{
    if (!getenv("QUORVIX_FAKEV4L2"))
        setUpAndRerun(argc > 1 ? argv[1] : "/tmp/fakev4l2-selfcheck", argv);
    const char *dumpDir = getenv("QUORVIX_FAKEV4L2_DUMP");
    const std::string conf = getenv("QUORVIX_FAKEV4L2"), dump = dumpDir ? dumpDir : "";
    const std::string node = conf.substr(0, conf.rfind('/')) + "/video0";

    int fd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    check(fd >= 0, "open " + node + " (is LD_PRELOAD set?)");
    // The slow camera: every ioctl takes at least the delay asked for; the rest of the check then
    // runs against it unchanged.
    if (const char *delay = getenv("QUORVIX_FAKEV4L2_IOCTL_DELAY_MS")) {
        const int64_t before = nowUs();
        v4l2_capability cap{};
        check(xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 && nowUs() - before >= atoll(delay) * 1000,
              std::string("QUERYCAP takes at least ") + delay + " ms");
    }
    checkDescription(fd);

    // Drivers snap a format to the nearest one they offer.
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix = {};
    fmt.fmt.pix.pixelformat = v4l2_fourcc('X', 'X', 'X', 'X'), fmt.fmt.pix.width = 100, fmt.fmt.pix.height = 100;
    check(xioctl(fd, VIDIOC_TRY_FMT, &fmt) == 0 && fmt.fmt.pix.pixelformat == V4L2_PIX_FMT_YUYV, "unknown fourcc tries as YUYV");
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG, fmt.fmt.pix.width = 1000, fmt.fmt.pix.height = 700;
    check(xioctl(fd, VIDIOC_S_FMT, &fmt) == 0 && fmt.fmt.pix.width == 640 && fmt.fmt.pix.height == 480
              && fmt.fmt.pix.sizeimage > 0, "S_FMT MJPG 1000x700 becomes 640x480");
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {1, 14};
    check(xioctl(fd, VIDIOC_S_PARM, &parm) == 0 && parm.parm.capture.timeperframe.denominator == 15
              && (parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME), "S_PARM 14 fps becomes 15");
    const int64_t periodUs = 1000000 / 15;

    v4l2_requestbuffers req{};
    req.count = 4, req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE, req.memory = V4L2_MEMORY_MMAP;
    check(xioctl(fd, VIDIOC_REQBUFS, &req) == 0 && req.count == 4, "REQBUFS 4");
    const int other = open(node.c_str(), O_RDWR | O_NONBLOCK);
    check(other >= 0 && xioctl(other, VIDIOC_S_FMT, &fmt) < 0 && errno == EBUSY, "S_FMT on a second fd while buffers exist: EBUSY");
    close(other);
    std::vector<uint8_t *> maps(4);
    std::vector<uint32_t> lengths(4), offsets;
    for (uint32_t i = 0; i < 4; ++i) {
        v4l2_buffer b{};
        b.index = i, b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE, b.memory = V4L2_MEMORY_MMAP;
        check(xioctl(fd, VIDIOC_QUERYBUF, &b) == 0, "QUERYBUF");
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
        check(xioctl(fd, VIDIOC_DQBUF, &b) == 0, "DQBUF after POLLIN");
        check(b.flags & V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC, "monotonic timestamps");
        const uint8_t *data = maps[b.index];
        const uint32_t n = b.bytesused;
        frames.push_back({b.sequence, n, usOf(b.timestamp), n > 2 && data[0] == 0xFF && data[1] == 0xD8,
                          n > 2 && data[n - 2] == 0xFF && data[n - 1] == 0xD9});
        if (frames.size() == 1 && !dump.empty())
            check(readFile(dump + "/" + std::to_string(b.sequence) + ".bin") == std::string(reinterpret_cast<const char *>(data), n),
                  "the dump holds the bytes the program received");
        check(xioctl(fd, VIDIOC_QBUF, &b) == 0, "QBUF again");
        // The stall shows as a poll that times out, unless this machine was already late by then.
        if (b.sequence == 22 && nowUs() - usOf(b.timestamp) < 200000) {
            pollfd q{fd, POLLIN, 0};
            check(poll(&q, 1, 300) == 0, "no frame during the stall after frame 22");
            stallSeen = true;
        }
    }

    bool dropped = false;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame &f = frames[i];
        printf("frame %2u  %6u bytes  t=%lld us%s\n", f.seq, f.bytes, (long long)(f.us - frames[0].us), f.eoi ? "" : "  (no EOI)");
        check(f.soi && f.eoi == (f.seq != 20), "frame " + std::to_string(f.seq) + (f.seq == 20 ? " lacks EOI" : " is a whole JPEG"));
        check(f.seq < 13 || f.seq > 15, "frames 13-15 are lost in the gap");
        if (i == 0)
            continue;
        const Frame &e = frames[i - 1];
        // Timestamps are the frames' due times, so this holds however late the check ran.
        const int64_t expected = int64_t(f.seq - e.seq) * periodUs + (e.seq <= 22 && f.seq > 22 ? 600000 : 0);
        check(f.seq > e.seq && llabs(f.us - e.us - expected) < 1000,
              "frame " + std::to_string(f.seq) + " comes " + std::to_string(expected) + " us after frame " + std::to_string(e.seq));
        dropped = dropped || f.seq - e.seq > (e.seq == 12 ? 4u : 1u);
    }
    const auto delivered = [&](uint32_t seq) {
        for (const Frame &f : frames)
            if (f.seq == seq)
                return true;
        return false;
    };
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
    check(xioctl(fd, VIDIOC_G_FMT, &fmt) == 0 && fmt.fmt.pix.pixelformat == V4L2_PIX_FMT_YUYV, "a fresh camera starts in YUYV");
    req.count = 1;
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
    check(xioctl(fd, VIDIOC_STREAMOFF, &type) == 0 && close(fd) == 0, "STREAMOFF and close");
    printf("PASS (%zu frames)\n", frames.size());
    return 0;
}
