// SPDX-License-Identifier: LGPL-2.1-or-later
// A V4L2 camera that lives inside the process it is preloaded into (README.md).
//
// It answers for the node paths of its configuration only, and only by the rules of
// linux/videodev2.h, so a program run against it learns nothing that a real driver would not also
// tell it. All state, of every camera, sits behind one mutex: the callers are a control thread and
// a capture thread or two, and nothing here is hot enough to need more. Frames are worked out from
// the clock whenever the program looks (ioctl, poll), which keeps the fake free of threads of its
// own.
#undef _FORTIFY_SOURCE
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/version.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <turbojpeg.h>
#include <unistd.h>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- The functions this library stands in front of -----------------------------------------

// dlsym may itself open files or take locks that end up in the wrappers below; while a thread is
// inside it, its wrappers go straight to the kernel instead of recursing into dlsym.
thread_local bool t_resolving = false;

void *realSym(const char *name, std::atomic<void *> &slot)
{
    void *p = slot.load(std::memory_order_acquire);
    if (p || t_resolving)
        return p;
    t_resolving = true;
    p = dlsym(RTLD_NEXT, name);
    t_resolving = false;
    slot.store(p, std::memory_order_release);
    return p;
}

#define REAL(ret, name, params)                                                                      \
    std::atomic<void *> slot_##name;                                                                 \
    ret(*real_##name())params { return reinterpret_cast<ret(*) params>(realSym(#name, slot_##name)); }
REAL(int, open, (const char *, int, ...))
REAL(int, openat, (int, const char *, int, ...))
REAL(int, __open_2, (const char *, int))
REAL(int, __openat_2, (int, const char *, int))
REAL(int, close, (int))
REAL(int, dup, (int))
REAL(int, ioctl, (int, unsigned long, ...))
REAL(void *, mmap, (void *, size_t, int, int, int, off_t))
REAL(int, munmap, (void *, size_t))
REAL(int, poll, (pollfd *, nfds_t, int))
REAL(int, ppoll, (pollfd *, nfds_t, const timespec *, const sigset_t *))
#undef REAL

// The library's own files (configuration, lock, dumps) bypass every wrapper, its own included.
int sysOpen(const std::string &path, int flags, mode_t mode = 0)
{
    return int(syscall(SYS_openat, AT_FDCWD, path.c_str(), flags | O_CLOEXEC, mode));
}
void sysClose(int fd) { syscall(SYS_close, fd); }
void writeAll(int fd, const void *data, size_t size)
{
    for (auto *p = static_cast<const char *>(data); size > 0;) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno != EINTR)
            return;
        if (n > 0)
            p += n, size -= size_t(n);
    }
}
void warn(const std::string &text)
{
    const std::string line = "fakev4l2: " + text + "\n";
    writeAll(2, line.data(), line.size());
}

// ---- State -----------------------------------------------------------------------------------

struct Mode {
    uint32_t fourcc, width, height;
    std::vector<v4l2_fract> intervals; // time per frame, in the configuration's order
    // format_range=: any size of `sizes` (stepwise, or continuous with a step of 1) and any
    // interval from `shortest` to `longest`; width and height are then the size it starts at.
    bool ranged = false;
    v4l2_frmsize_stepwise sizes{};
    v4l2_fract shortest{}, longest{};
};

enum class Fault { Gap, Stall, Corrupt, Truncate, Short, Unplug };
struct FaultEntry {
    Fault kind;
    uint32_t seq, arg;
    bool used; // each fault happens once per process, however often streaming restarts
};

struct Control {
    uint32_t id, type;
    const char *name;
    int32_t min, max, step, def;
    const char *const *menu; // a menu's entry for each value from 0 to max; null where none is offered
};
constexpr const char *kPowerLineMenu[] = {"Disabled", "50 Hz", "60 Hz"};
// uvcvideo offers only the exposure modes the camera reports; most webcams report these two, and
// the values between them are gaps in the menu rather than a shorter range.
constexpr const char *kExposureAutoMenu[] = {nullptr, "Manual Mode", nullptr, "Aperture Priority Mode"};
constexpr Control kControls[] = {
    {V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, "Brightness", 0, 255, 1, 128, nullptr},
    {V4L2_CID_CONTRAST, V4L2_CTRL_TYPE_INTEGER, "Contrast", 0, 255, 1, 32, nullptr},
    {V4L2_CID_AUTO_WHITE_BALANCE, V4L2_CTRL_TYPE_BOOLEAN, "White Balance Automatic", 0, 1, 1, 1, nullptr},
    {V4L2_CID_POWER_LINE_FREQUENCY, V4L2_CTRL_TYPE_MENU, "Power Line Frequency", 0, 2, 1, 1, kPowerLineMenu},
    {V4L2_CID_EXPOSURE_AUTO, V4L2_CTRL_TYPE_MENU, "Auto Exposure", 0, 3, 1, V4L2_EXPOSURE_APERTURE_PRIORITY, kExposureAutoMenu},
    {V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, "Exposure Time, Absolute", 3, 2047, 1, 250, nullptr},
};
// QUERYCTRL with NEXT_CTRL walks the table in order, and the ids must come out ascending.
static_assert(std::is_sorted(std::begin(kControls), std::end(kControls), [](const Control &a, const Control &b) { return a.id < b.id; }));
const struct { uint32_t fourcc; const char *name; } kFormats[] = {
    {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2"},         {V4L2_PIX_FMT_NV12, "Y/UV 4:2:0"},         {V4L2_PIX_FMT_MJPEG, "Motion-JPEG"},
    {V4L2_PIX_FMT_RGB24, "24-bit RGB 8-8-8"}, {V4L2_PIX_FMT_BGR24, "24-bit BGR 8-8-8"}};
const char *formatName(uint32_t fourcc)
{
    const auto f = std::find_if(std::begin(kFormats), std::end(kFormats), [&](const auto &k) { return k.fourcc == fourcc; });
    return f == std::end(kFormats) ? nullptr : f->name;
}
constexpr size_t kControlCount = std::size(kControls);
constexpr size_t kRingSize = 8;

struct Buffer {
    enum State { Dequeued, Queued, Done } state = Dequeued;
    uint32_t bytesused = 0, flags = 0, sequence = 0;
    int64_t timestamp = 0;
    int maps = 0;
};

struct Device;

// One camera of the configuration: what its device= line and the keys after it say, and the
// Device behind its node while one exists. Made while the configuration is read and never freed,
// its settings never change after, so they are read without the lock; the rest changes under it.
struct Camera {
    size_t number = 0; // its place in the configuration, from 0
    std::vector<std::string> paths; // where its node may appear: video0 now, video3 after a replug
    bool multiplanar = false, busy = false;
    std::string card = "Fake Camera", busInfo = "usb-0000:00:14.0-1", driver = "fakev4l2";
    std::vector<Mode> modes;
    std::vector<FaultEntry> faults;
    bool lacks[kControlCount]{}; // controls_gone: its firmware has no such control
    // How it keeps time, as a real camera does rather than as it claims (README.md): a mode that
    // delivers another rate than the one it was asked for, frames moved off their regular times,
    // a dim scene, mains flicker, the USB bandwidth left and a slow first frame.
    struct Delivery {
        uint32_t fourcc, width, height;
        v4l2_fract asked, actual; // both as time per frame
    };
    std::vector<Delivery> deliveries;
    int64_t jitterNs = 0, firstFrameNs = -1; // -1: one frame time after STREAMON
    uint64_t bandwidth = 0; // bytes per second; 0: as much as any mode needs
    int flickerHz = 0;
    bool dim = false;
    std::shared_ptr<Device> live; // the device behind the node while the node exists
    bool dumpDirMade = false;
};

struct Device {
    Camera *cam = nullptr;
    std::string node; // the one of the camera's paths this node was opened at
    dev_t dev = 0;
    ino_t ino = 0;
    bool gone = false;
    size_t mode = 0;
    Mode sized{}; // a ranged mode at the size set, which modeOf() answers for it
    v4l2_fract interval{};
    int32_t controls[kControlCount]{};
    int owner = -1;  // the fd that allocated the buffers: vb2 ties a queue to one open file
    int lockFd = -1; // flock on <device>.lock while buffers exist, which other processes see
    int memFd = -1;  // buffers live in a memfd, so a mapping outlives REQBUFS(0), close and unplug
    uint8_t *mem = nullptr;
    size_t stride = 0, imageSize = 0;
    uint64_t generation = 0;
    std::vector<Buffer> bufs;
    std::deque<int> queued, done;
    bool streaming = false, unplugPending = false;
    uint32_t seq = 0; // sequence number of the next frame
    // A frame has a regular time, on the grid of the rate the mode really delivers; its due time,
    // which is also its timestamp, is that moved by jitter and flicker.
    int64_t start = 0;   // STREAMON, which the light's half-cycles are counted from
    int64_t period = 0;  // the rate the mode delivers, before a dim scene halves it
    int64_t regular = 0; // the next frame's regular time
    int64_t due = 0;     // when the next frame comes
    int64_t lastDue = 0; // when the last one came (STREAMON before the first): no frame comes earlier
    uint64_t jitterState = 0;
    std::vector<std::vector<uint8_t>> ring; // encoded MJPG pictures of the current size
    std::vector<std::vector<uint8_t>> rawRing; // painted raw pictures of the current size
};

struct Mapping {
    std::weak_ptr<Device> dev;
    uint64_t generation;
    int index;
};

struct State {
    bool active = false;
    std::vector<std::unique_ptr<Camera>> cameras;
    // For the test every open() of the process passes: the names of the nodes, and the folders
    // they live in (each with a trailing slash).
    std::vector<std::string> nodeNames, nodeFolders;
    std::string dumpDir;
    std::unordered_map<int, std::shared_ptr<Device>> fds;
    std::unordered_map<int, int> dups; // a dup()ed handle -> the one it copies: the same open file
    std::map<void *, Mapping> maps;
    tjhandle tj = nullptr;
    long ioctlDelayMs = 0; // QUORVIX_FAKEV4L2_IOCTL_DELAY_MS
};

// On the heap, made at first use and never destroyed: another library's constructor may open a
// file before this library's globals exist, and a program may close a descriptor at exit after
// they would have been destroyed.
State &S()
{
    static State *s = new State;
    return *s;
}
std::mutex g_mu;
std::atomic<int> g_fakeCount{0}, g_mapCount{0};
// Opens, ioctls and closes of the camera made on the process's first thread: a program with a
// UI there can check that it leaves its camera to other threads.
std::atomic<long> g_mainThreadCalls{0};
void noteThread()
{
    if (gettid() == getpid())
        g_mainThreadCalls.fetch_add(1, std::memory_order_relaxed);
}

// ---- Configuration ---------------------------------------------------------------------------

// A rate is frames per second: "30", "7.5" or "30000/1001"; V4L2 speaks in time per frame.
bool parseRate(const char *s, v4l2_fract &interval)
{
    unsigned num = 0, den = 0;
    if (sscanf(s, "%u/%u", &num, &den) == 2 && num && den)
        return interval = {den, num}, true;
    const double fps = strtod(s, nullptr);
    if (!(fps > 0 && fps <= 1000))
        return false;
    interval = fps == std::floor(fps) ? v4l2_fract{1, unsigned(fps)} : v4l2_fract{1000, unsigned(std::lround(fps * 1000))};
    return true;
}

void parseFormat(Camera &cam, const std::string &value)
{
    char fcc[8] = {}, rates[256] = {};
    Mode m{};
    if (sscanf(value.c_str(), "%4s %ux%u %255s", fcc, &m.width, &m.height, rates) != 4 || m.width < 2 || m.height < 2 || (m.width & 1))
        return warn("bad format line: " + value);
    m.fourcc = v4l2_fourcc(fcc[0], fcc[1], fcc[2], fcc[3]);
    if (!formatName(m.fourcc))
        return warn(std::string("unsupported pixel format ") + fcc);
    for (char *r = strtok(rates, ","); r; r = strtok(nullptr, ",")) {
        v4l2_fract iv;
        if (!parseRate(r, iv))
            return warn("bad rate in: " + value);
        m.intervals.push_back(iv);
    }
    cam.modes.push_back(m);
}

// The size of a range nearest to WxH: clamped, then on the step from the minimum.
uint32_t onStep(uint32_t value, uint32_t minimum, uint32_t maximum, uint32_t step)
{
    step = std::max(step, 1u);
    value = std::clamp(value, minimum, maximum);
    const uint32_t snapped = minimum + (value - minimum + step / 2) / step * step;
    return snapped > maximum ? snapped - step : snapped;
}

Mode rangedAt(const Mode &range, uint32_t w, uint32_t h)
{
    Mode m = range;
    m.width = onStep(w, range.sizes.min_width, range.sizes.max_width, range.sizes.step_width);
    m.height = onStep(h, range.sizes.min_height, range.sizes.max_height, range.sizes.step_height);
    return m;
}

// format_range=YUYV 16x16-1920x1080/4x4 1-60: stepwise sizes (continuous with a step of 1x1) and
// continuous intervals from 1/60 s to 1 s, as a UVC camera with a scaler or a test driver offers.
void parseFormatRange(Camera &cam, const std::string &value)
{
    char fcc[8] = {}, low[32] = {}, high[32] = {};
    Mode m{};
    v4l2_frmsize_stepwise &r = m.sizes;
    if (sscanf(value.c_str(), "%4s %ux%u-%ux%u/%ux%u %31[^-]-%31s", fcc, &r.min_width, &r.min_height, &r.max_width,
               &r.max_height, &r.step_width, &r.step_height, low, high) != 9
        || r.min_width < 2 || r.min_height < 2 || r.min_width > r.max_width || r.min_height > r.max_height || !r.step_width
        || !r.step_height || ((r.min_width | r.step_width) & 1))
        return warn("bad format_range line: " + value);
    m.fourcc = v4l2_fourcc(fcc[0], fcc[1], fcc[2], fcc[3]);
    if (!formatName(m.fourcc))
        return warn(std::string("unsupported pixel format ") + fcc);
    if (!parseRate(high, m.shortest) || !parseRate(low, m.longest)
        || double(m.shortest.numerator) / m.shortest.denominator > double(m.longest.numerator) / m.longest.denominator)
        return warn("bad rates in: " + value);
    m.ranged = true;
    m = rangedAt(m, 640, 480);
    m.intervals = {m.shortest};
    cam.modes.push_back(m);
}

// controls_gone=0x00980900,9963776: hexadecimal with 0x, else decimal, as the ids are written in
// videodev2.h and printed by v4l2-ctl.
void parseControlsGone(Camera &cam, const std::string &value)
{
    for (size_t pos = 0; pos <= value.size();) {
        const size_t comma = std::min(value.find(',', pos), value.size());
        const size_t first = std::min(value.find_first_not_of(" \t", pos), comma), last = value.find_last_not_of(" \t", comma - 1);
        const std::string item = last == std::string::npos || last < first ? std::string() : value.substr(first, last + 1 - first);
        pos = comma + 1;
        const bool hex = item.size() > 2 && item[0] == '0' && (item[1] == 'x' || item[1] == 'X');
        char *end = nullptr;
        const unsigned long id = strtoul(item.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
        const auto c = std::find_if(std::begin(kControls), std::end(kControls), [&](const Control &k) { return k.id == id; });
        if (item.empty() || *end || c == std::end(kControls))
            warn("controls_gone: no such control " + item);
        else
            cam.lacks[c - kControls] = true;
    }
}

// A number in the range, decimals allowed, and nothing after it.
bool parseNumber(const std::string &value, double min, double max, double &out)
{
    char *end = nullptr;
    out = strtod(value.c_str(), &end);
    return !value.empty() && end && !*end && out >= min && out <= max;
}

bool sameInterval(const v4l2_fract &a, const v4l2_fract &b) { return uint64_t(a.numerator) * b.denominator == uint64_t(b.numerator) * a.denominator; }

// deliver=YUYV 640x480 30:24, the rate written as on the format= line it refers to.
void parseDelivery(Camera &cam, const std::string &value)
{
    char fcc[8] = {}, rates[64] = {};
    Camera::Delivery d{};
    char *colon = nullptr;
    if (sscanf(value.c_str(), "%4s %ux%u %63s", fcc, &d.width, &d.height, rates) != 4 || !(colon = strchr(rates, ':')))
        return warn("bad deliver line: " + value);
    *colon = 0;
    if (!parseRate(rates, d.asked) || !parseRate(colon + 1, d.actual))
        return warn("bad rate in deliver line: " + value);
    d.fourcc = v4l2_fourcc(fcc[0], fcc[1], fcc[2], fcc[3]);
    cam.deliveries.push_back(d);
}

void parseLine(const std::string &key, const std::string &value)
{
    State &s = S();
    if (key == "device") {
        // Each device= line begins a camera; the keys up to the next one are its own.
        s.cameras.push_back(std::make_unique<Camera>());
        Camera &cam = *s.cameras.back();
        cam.number = s.cameras.size() - 1;
        for (size_t pos = value.find_first_not_of(" \t"); pos != std::string::npos; pos = value.find_first_not_of(" \t", pos)) {
            const size_t end = std::min(value.find_first_of(" \t", pos), value.size());
            cam.paths.push_back(value.substr(pos, end - pos));
            pos = end;
        }
        return;
    }
    if (s.cameras.empty())
        return warn(key + " before any device= line is ignored");
    Camera &cam = *s.cameras.back();
    static const struct { const char *key; Fault kind; bool withArg; } faults[] = {
        {"gap", Fault::Gap, true},          {"stall", Fault::Stall, true}, {"corrupt", Fault::Corrupt, false},
        {"truncate", Fault::Truncate, false}, {"short", Fault::Short, false}, {"unplug", Fault::Unplug, false}};
    for (const auto &f : faults)
        if (key == f.key) {
            unsigned seq = 0, arg = 0;
            if (sscanf(value.c_str(), f.withArg ? "%u:%u" : "%u", &seq, &arg) != (f.withArg ? 2 : 1))
                return warn("bad value for " + key + ": " + value);
            return cam.faults.push_back({f.kind, seq, arg, false});
        }
    double n = 0;
    if (key == "card" || key == "bus_info" || key == "driver")
        (key == "card" ? cam.card : key == "driver" ? cam.driver : cam.busInfo) = value;
    else if (key == "multiplanar" || key == "busy")
        (key == "busy" ? cam.busy : cam.multiplanar) = value == "1";
    else if (key == "format")
        parseFormat(cam, value);
    else if (key == "format_range")
        parseFormatRange(cam, value);
    else if (key == "controls_gone")
        parseControlsGone(cam, value);
    else if (key == "deliver")
        parseDelivery(cam, value);
    else if (key == "dim")
        cam.dim = value == "1";
    else if (key == "flicker")
        value == "50" || value == "60" ? void(cam.flickerHz = std::stoi(value)) : warn("flicker takes 50 or 60, not " + value);
    else if (key == "jitter")
        parseNumber(value, 0.1, 1000, n) ? void(cam.jitterNs = std::llround(n * 1e6)) : warn("jitter takes 0.1 to 1000 (milliseconds), not " + value);
    else if (key == "first_frame_ms")
        parseNumber(value, 0, 60000, n) ? void(cam.firstFrameNs = std::llround(n * 1e6)) : warn("first_frame_ms takes 0 to 60000, not " + value);
    else if (key == "bandwidth")
        parseNumber(value, 1, 1e15, n) ? void(cam.bandwidth = uint64_t(n)) : warn("bandwidth takes bytes per second, not " + value);
    else
        warn("unknown key " + key);
}

void loadConfig()
{
    const char *path = getenv("QUORVIX_FAKEV4L2");
    if (!path || !*path)
        return;
    if (const char *dump = getenv("QUORVIX_FAKEV4L2_DUMP"))
        S().dumpDir = dump;
    if (const char *delay = getenv("QUORVIX_FAKEV4L2_IOCTL_DELAY_MS")) {
        char *end = nullptr;
        const long ms = strtol(delay, &end, 10);
        if (*delay && !*end && ms >= 0 && ms <= 60000)
            S().ioctlDelayMs = ms;
        else
            warn(std::string("QUORVIX_FAKEV4L2_IOCTL_DELAY_MS takes 0 to 60000 (milliseconds), not ") + delay);
    }
    const int fd = sysOpen(path, O_RDONLY);
    if (fd < 0)
        return warn(std::string("cannot read ") + path);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, size_t(n));
    sysClose(fd);
    const auto trim = [](const std::string &s) {
        const size_t b = s.find_first_not_of(" \t\r"), e = s.find_last_not_of(" \t\r");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    for (size_t pos = 0, end; pos < text.size(); pos = end + 1) {
        end = std::min(text.find('\n', pos), text.size());
        const std::string line = text.substr(pos, end - pos).substr(0, text.substr(pos, end - pos).find('#'));
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            parseLine(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
        else if (!trim(line).empty())
            warn("ignored line: " + line);
    }
    State &s = S();
    const auto usable = [](const Camera &cam) {
        return !cam.paths.empty() && !cam.modes.empty()
               && std::all_of(cam.paths.begin(), cam.paths.end(), [](const std::string &p) { return p[0] == '/'; });
    };
    if (s.cameras.empty() || !std::all_of(s.cameras.begin(), s.cameras.end(), [&](const auto &cam) { return usable(*cam); }))
        return warn("each camera of the configuration needs device=<absolute path>[ <absolute path>...] and at least one format=");
    for (const auto &cam : s.cameras)
        for (const Camera::Delivery &d : cam->deliveries)
            if (std::none_of(cam->modes.begin(), cam->modes.end(), [&](const Mode &m) {
                    return m.fourcc == d.fourcc && m.width == d.width && m.height == d.height
                           && std::any_of(m.intervals.begin(), m.intervals.end(), [&](const v4l2_fract &iv) { return sameInterval(iv, d.asked); });
                }))
                warn("a deliver= line names no mode and rate of its camera's format= lines");
    const auto add = [](std::vector<std::string> &list, std::string item) {
        if (std::find(list.begin(), list.end(), item) == list.end())
            list.push_back(std::move(item));
    };
    for (const auto &cam : s.cameras)
        for (const std::string &p : cam->paths) {
            const size_t slash = p.rfind('/');
            add(s.nodeNames, p.substr(slash + 1));
            add(s.nodeFolders, p.substr(0, slash + 1));
        }
    s.active = true;
}

std::once_flag g_configOnce;
bool active()
{
    std::call_once(g_configOnce, loadConfig);
    return S().active;
}

// ---- Device --------------------------------------------------------------------------------

const Mode &modeOf(const Device &d)
{
    const Mode &m = d.cam->modes[d.mode];
    return m.ranged ? d.sized : m;
}
uint32_t captureType(const Camera &cam) { return cam.multiplanar ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE; }

uint32_t bytesPerLine(uint32_t fourcc, uint32_t w)
{
    return fourcc == V4L2_PIX_FMT_YUYV ? 2 * w : fourcc == V4L2_PIX_FMT_NV12 ? w : fourcc == V4L2_PIX_FMT_MJPEG ? 0 : 3 * w;
}

uint32_t sizeImage(uint32_t fourcc, uint32_t w, uint32_t h)
{
    if (fourcc == V4L2_PIX_FMT_NV12)
        return w * h * 3 / 2;
    // A compressed frame's worst case, as a UVC camera reports it.
    return fourcc == V4L2_PIX_FMT_MJPEG ? w * h * 2 + 4096 : bytesPerLine(fourcc, w) * h;
}

FaultEntry *takeFault(Camera &cam, Fault kind, uint32_t seq)
{
    for (auto &f : cam.faults)
        if (!f.used && f.kind == kind && f.seq == seq)
            return f.used = true, &f;
    return nullptr;
}

// Where the camera is now: the first of its paths that exists, or null while it is unplugged.
const std::string *presentPath(const Camera &cam, struct stat &st)
{
    for (const std::string &p : cam.paths)
        if (stat(p.c_str(), &st) == 0)
            return &p;
    return nullptr;
}

void freeBuffers(Device &d, bool keepLock = false)
{
    if (d.mem)
        syscall(SYS_munmap, d.mem, d.stride * d.bufs.size());
    if (d.memFd >= 0)
        sysClose(d.memFd);
    if (d.lockFd >= 0 && !keepLock)
        sysClose(d.lockFd), d.lockFd = -1; // closing drops the flock
    d.mem = nullptr;
    d.memFd = d.owner = -1;
    d.bufs.clear();
    d.queued.clear();
    d.done.clear();
    d.streaming = false;
}

// What happens when a camera leaves the bus: udev removes the node, and every open file of it
// answers only ENODEV from then on. Mappings stay readable until the program unmaps them.
void unplug(Device &d, bool removeNode)
{
    struct stat st;
    if (removeNode && stat(d.node.c_str(), &st) == 0 && st.st_ino == d.ino && st.st_dev == d.dev)
        unlink(d.node.c_str());
    d.gone = true;
    freeBuffers(d);
    if (d.cam->live.get() == &d)
        d.cam->live.reset();
}

// Removing or replacing the node from outside is an unplug as well.
bool checkPresent(Device &d)
{
    struct stat st;
    if (!d.gone && (stat(d.node.c_str(), &st) != 0 || st.st_ino != d.ino || st.st_dev != d.dev))
        unplug(d, false);
    return !d.gone;
}

// The control as this camera has it: null for an id no camera has or one its firmware lacks.
const Control *findControl(const Camera &cam, uint32_t id)
{
    const Control *c = std::find_if(std::begin(kControls), std::end(kControls), [&](const Control &k) { return k.id == id; });
    return c == std::end(kControls) || cam.lacks[c - kControls] ? nullptr : c;
}

int32_t controlValue(const Device &d, uint32_t id) { return d.controls[findControl(*d.cam, id) - kControls]; }

// ---- Pictures --------------------------------------------------------------------------------

// Colour bars, a white stripe that moves every frame and the frame's number in a corner: each
// frame differs from its neighbours, and a person looking at one can tell which it is.
const uint8_t kBars[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                             {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {16, 16, 16}};
const uint16_t kDigits[10] = {0x7B6F, 0x2C97, 0x73E7, 0x73CF, 0x5BC9, 0x79CF, 0x79EF, 0x7249, 0x7BEF, 0x7BCF}; // 3x5

void pictureRow(uint8_t *rgb, uint32_t w, uint32_t h, uint32_t y, uint32_t number)
{
    for (uint32_t x = 0; x < w; ++x)
        memcpy(rgb + 3 * x, kBars[x * 8 / w], 3);
    const uint32_t start = number * std::max(2u, w / 48) % w;
    for (uint32_t x = start; x < std::min(w, start + std::max(2u, w / 20)); ++x)
        memset(rgb + 3 * x, 255, 3);
    const std::string digits = std::to_string(number);
    const uint32_t s = std::max(1u, h / 40), left = 2 * s, top = 2 * s;
    if (y < top || y >= top + 7 * s)
        return;
    const uint32_t right = std::min(w, left + uint32_t(digits.size() * 4 + 1) * s), row = (y - top) / s;
    memset(rgb + 3 * left, 255, 3 * (right - std::min(left, right)));
    for (size_t k = 0; row >= 1 && row <= 5 && k < digits.size(); ++k)
        for (uint32_t c = 0; c < 3; ++c)
            if (kDigits[digits[k] - '0'] >> (14 - ((row - 1) * 3 + c)) & 1)
                for (uint32_t x = left + uint32_t(1 + k * 4 + c) * s; x < std::min(right, left + uint32_t(2 + k * 4 + c) * s); ++x)
                    memset(rgb + 3 * x, 0, 3);
}

// BT.601 limited range, what a UVC camera's YUYV carries.
uint8_t lumaOf(const uint8_t *p) { return uint8_t(16 + ((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) >> 8)); }
uint8_t cbOf(const uint8_t *p) { return uint8_t(128 + ((-38 * p[0] - 74 * p[1] + 112 * p[2] + 128) >> 8)); }
uint8_t crOf(const uint8_t *p) { return uint8_t(128 + ((112 * p[0] - 94 * p[1] - 18 * p[2] + 128) >> 8)); }

void paintRaw(uint8_t *dst, uint32_t fourcc, uint32_t w, uint32_t h, uint32_t number)
{
    std::vector<uint8_t> rgb(size_t(w) * 3);
    for (uint32_t y = 0; y < h; ++y) {
        pictureRow(rgb.data(), w, h, y, number);
        uint8_t *line = dst + size_t(y) * bytesPerLine(fourcc, w);
        for (uint32_t x = 0; x < w; x += 2) {
            const uint8_t *a = &rgb[3 * x], *b = a + 3;
            if (fourcc == V4L2_PIX_FMT_YUYV) {
                line[2 * x] = lumaOf(a), line[2 * x + 1] = uint8_t((cbOf(a) + cbOf(b)) / 2);
                line[2 * x + 2] = lumaOf(b), line[2 * x + 3] = uint8_t((crOf(a) + crOf(b)) / 2);
            } else if (fourcc == V4L2_PIX_FMT_NV12) {
                line[x] = lumaOf(a), line[x + 1] = lumaOf(b);
                uint8_t *uv = dst + size_t(w) * h + size_t(y / 2) * w + x;
                if (!(y & 1))
                    uv[0] = cbOf(a), uv[1] = crOf(a);
            } else {
                const bool bgr = fourcc == V4L2_PIX_FMT_BGR24;
                for (int c = 0; c < 3; ++c)
                    line[3 * x + c] = a[bgr ? 2 - c : c], line[3 * x + 3 + c] = b[bgr ? 2 - c : c];
            }
        }
    }
}

// Encoding 1080p at the frame rate would cost most of a core, so a stream cycles through a few
// encoded pictures (numbered 0-7); consecutive frames still differ.
const std::vector<uint8_t> &jpegFrame(Device &d, uint32_t seq)
{
    const Mode &m = modeOf(d);
    d.ring.resize(kRingSize);
    std::vector<uint8_t> &slot = d.ring[seq % kRingSize];
    if (slot.empty()) {
        std::vector<uint8_t> rgb(size_t(m.width) * m.height * 3);
        paintRaw(rgb.data(), V4L2_PIX_FMT_RGB24, m.width, m.height, seq % kRingSize);
        if (!S().tj)
            S().tj = tjInitCompress();
        unsigned char *out = nullptr;
        unsigned long size = 0;
        if (S().tj && tjCompress2(S().tj, rgb.data(), int(m.width), 0, int(m.height), TJPF_RGB, &out, &size, TJSAMP_422, 80, 0) == 0)
            slot.assign(out, out + size);
        else
            warn("JPEG encoding failed");
        tjFree(out);
    }
    return slot;
}

// A real camera fills its buffers without costing the host anything; painting a 1080p frame
// costs several milliseconds, which would count against whoever reads the camera. So raw
// streams also cycle through a few painted pictures (numbered 0-7), copied into the buffer.
const std::vector<uint8_t> &rawFrame(Device &d, uint32_t seq)
{
    const Mode &m = modeOf(d);
    d.rawRing.resize(kRingSize);
    std::vector<uint8_t> &slot = d.rawRing[seq % kRingSize];
    if (slot.size() != d.imageSize) {
        slot.assign(d.imageSize, 0);
        paintRaw(slot.data(), m.fourcc, m.width, m.height, seq % kRingSize);
    }
    return slot;
}

// Garbles the middle of the entropy-coded data without writing 0xFF: the picture is damaged but
// still starts with SOI, ends with EOI and has no stray markers, so the decoder has to cope.
void corruptJpeg(uint8_t *p, size_t size, uint32_t seq)
{
    size_t sos = 2;
    while (sos + 4 < size && !(p[sos] == 0xFF && p[sos + 1] == 0xDA))
        ++sos;
    if (sos + 4 >= size)
        return;
    size_t begin = sos + 2 + (size_t(p[sos + 2]) << 8 | p[sos + 3]);
    if (begin + 4 >= size)
        return;
    const size_t end = size - 2, len = std::min<size_t>(64, (end - begin) / 2);
    for (begin = (begin + end - len) / 2; begin < end && p[begin - 1] == 0xFF;)
        ++begin;
    for (size_t i = 0; i < len && begin + i < end; ++i)
        p[begin + i] = uint8_t((seq * 31 + i * 97 + 13) % 0xFE);
}

// ---- Streaming -------------------------------------------------------------------------------

void fillNextBuffer(Device &d, uint32_t seq, int64_t due)
{
    if (d.queued.empty())
        return; // nowhere to put it: dropped, and the next frame's sequence number shows it
    const int i = d.queued.front();
    d.queued.pop_front();
    Buffer &b = d.bufs[size_t(i)];
    uint8_t *p = d.mem + size_t(i) * d.stride;
    const Mode &m = modeOf(d);
    b.flags = 0;
    b.bytesused = uint32_t(d.imageSize);
    if (m.fourcc == V4L2_PIX_FMT_MJPEG) {
        const auto &jpeg = jpegFrame(d, seq);
        b.bytesused = uint32_t(std::min(jpeg.size(), d.imageSize));
        memcpy(p, jpeg.data(), b.bytesused);
        if (takeFault(*d.cam, Fault::Corrupt, seq))
            corruptJpeg(p, b.bytesused, seq);
        if (takeFault(*d.cam, Fault::Truncate, seq))
            b.bytesused = b.bytesused * 2 / 5;
    } else {
        const auto &raw = rawFrame(d, seq);
        memcpy(p, raw.data(), std::min(raw.size(), d.imageSize));
        if (takeFault(*d.cam, Fault::Short, seq))
            b.bytesused /= 2, b.flags = V4L2_BUF_FLAG_ERROR;
    }
    b.state = Buffer::Done;
    b.sequence = seq;
    b.timestamp = due;
    d.done.push_back(i);
}

// The time from one frame to the next as the camera is set now. In a dim scene the auto exposure
// lengthens the exposure past the frame time and the camera waits for it: half the rate. A camera
// without the Auto Exposure control exposes automatically.
int64_t framePeriod(const Device &d)
{
    const bool automatic = !findControl(*d.cam, V4L2_CID_EXPOSURE_AUTO) || controlValue(d, V4L2_CID_EXPOSURE_AUTO) != V4L2_EXPOSURE_MANUAL;
    return d.cam->dim && automatic ? 2 * d.period : d.period;
}

// Half-cycles of the light per second while the camera's anti-flicker shows, otherwise 0. Set to
// the mains frequency, Power Line Frequency lets the exposure fit the light and frames keep their
// regular times; a camera without the control cannot be set to fit it.
int64_t flickerHalfCycles(const Device &d)
{
    const int hz = d.cam->flickerHz;
    if (!hz)
        return 0;
    const int32_t fits = hz == 50 ? V4L2_CID_POWER_LINE_FREQUENCY_50HZ : V4L2_CID_POWER_LINE_FREQUENCY_60HZ;
    return findControl(*d.cam, V4L2_CID_POWER_LINE_FREQUENCY) && controlValue(d, V4L2_CID_POWER_LINE_FREQUENCY) == fits ? 0 : 2 * hz;
}

// Uniform in [-range, +range], from a generator seeded at STREAMON so that a stream's offsets are
// the same in every run (splitmix64: the standard library's distributions differ between versions).
int64_t jitterOffset(uint64_t &state, int64_t range)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    const double unit = double((z ^ (z >> 31)) >> 11) / double(uint64_t(1) << 53);
    return std::llround((2 * unit - 1) * double(range));
}

// When a frame of the given regular time comes: jittered, then held back to the light's next
// half-cycle, and never at or before the frame before it.
int64_t dueTime(Device &d, int64_t regular)
{
    int64_t t = regular + (d.cam->jitterNs ? jitterOffset(d.jitterState, d.cam->jitterNs) : 0);
    if (const int64_t halves = flickerHalfCycles(d)) {
        constexpr int64_t kSecond = 1000000000;
        const auto at = [&](int64_t k) { return d.start + k * kSecond / halves; };
        // The first half-cycle that ends at or after t, else the first one after the last frame:
        // one frame per half-cycle at most.
        int64_t k = std::max((std::max<int64_t>(0, t - d.start) * halves + kSecond - 1) / kSecond,
                             (d.lastDue - d.start) * halves / kSecond + 1);
        while (at(k) <= d.lastDue) // the rounding of at() can leave k one short
            ++k;
        return at(k);
    }
    return std::max(t, d.lastDue + 1000); // a microsecond on, so timestamps still rise
}

// Brings the device up to the given time: every frame whose time has come is filled or dropped.
// The next frame's time is settled as the last one comes, by the controls of that moment: a
// frame on its way keeps its time when they change, and the ones after it follow them.
void advance(Device &d, int64_t now)
{
    while (d.streaming && !d.gone && now >= d.due) {
        if (d.unplugPending)
            return unplug(d, true);
        const uint32_t seq = d.seq++;
        fillNextBuffer(d, seq, d.due);
        d.lastDue = d.due;
        const int64_t period = framePeriod(d);
        d.regular += period;
        if (const FaultEntry *f = takeFault(*d.cam, Fault::Gap, seq))
            d.seq += f->arg, d.regular += int64_t(f->arg) * period;
        if (const FaultEntry *f = takeFault(*d.cam, Fault::Stall, seq))
            d.regular += int64_t(f->arg) * 1000000;
        if (takeFault(*d.cam, Fault::Unplug, seq))
            d.unplugPending = true; // gone when the next frame would have come
        d.due = dueTime(d, d.regular);
    }
}

// What the mode needs of the bus against what is left: a raw frame's bytes at the asked rate, and
// for MJPG a fifth of what YUYV of its size would need, as uvcvideo reserves isochronous
// bandwidth by what the camera says it needs for the mode it was asked for.
bool bandwidthShort(const Device &d)
{
    const Mode &m = modeOf(d);
    if (!d.cam->bandwidth)
        return false;
    const bool mjpg = m.fourcc == V4L2_PIX_FMT_MJPEG;
    const unsigned __int128 frame = mjpg ? uint64_t(m.width) * m.height * 2 : sizeImage(m.fourcc, m.width, m.height);
    // frame * fps > bandwidth, with fps = denominator / numerator, in whole numbers.
    return frame * d.interval.denominator > (unsigned __int128)d.cam->bandwidth * d.interval.numerator * (mjpg ? 5 : 1);
}

void startStreaming(Device &d)
{
    const Camera &cam = *d.cam;
    const Mode &m = modeOf(d);
    v4l2_fract interval = d.interval;
    for (const Camera::Delivery &v : cam.deliveries)
        if (v.fourcc == m.fourcc && v.width == m.width && v.height == m.height && sameInterval(v.asked, d.interval))
            interval = v.actual;
    d.streaming = true, d.unplugPending = false, d.seq = 0;
    d.period = std::max<int64_t>(1000000, int64_t(interval.numerator) * 1000000000 / interval.denominator);
    d.start = d.lastDue = nowNs();
    d.jitterState = 0x5EED0000 + cam.number;
    d.regular = d.start + (cam.firstFrameNs >= 0 ? cam.firstFrameNs : framePeriod(d)); // the first picture needs one exposure
    d.due = dueTime(d, d.regular);
}

void dumpFrame(Camera &cam, const v4l2_buffer &b, uint32_t bytesused, const uint8_t *p)
{
    if (S().dumpDir.empty())
        return;
    // Two cameras streaming at once would write over each other's frames in one folder: the
    // first keeps the folder as it always had it, the others get cam2, cam3... inside it.
    const std::string dir = cam.number == 0 ? S().dumpDir : S().dumpDir + "/cam" + std::to_string(cam.number + 1);
    if (!cam.dumpDirMade)
        cam.dumpDirMade = mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
    int fd = sysOpen(dir + "/" + std::to_string(b.sequence) + ".bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0)
        writeAll(fd, p, bytesused), sysClose(fd);
    if ((fd = sysOpen(dir + "/delivered.log", O_WRONLY | O_CREAT | O_APPEND, 0644)) >= 0) {
        char line[128];
        const long long us = (long long)b.timestamp.tv_sec * 1000000 + b.timestamp.tv_usec;
        writeAll(fd, line, size_t(snprintf(line, sizeof line, "%u %u %lld %u\n", b.sequence, bytesused, us, b.flags)));
        sysClose(fd);
    }
}

// ---- ioctl -----------------------------------------------------------------------------------

size_t pickMode(const Camera &cam, uint32_t fourcc, uint32_t w, uint32_t h)
{
    const auto &modes = cam.modes;
    if (std::none_of(modes.begin(), modes.end(), [&](const Mode &m) { return m.fourcc == fourcc; }))
        fourcc = modes[0].fourcc;
    size_t best = 0;
    uint64_t bestDist = UINT64_MAX;
    for (size_t i = 0; i < modes.size(); ++i) {
        // The distance UVC uses: the area the two rectangles do not share.
        const Mode m = modes[i].ranged ? rangedAt(modes[i], w, h) : modes[i];
        const uint64_t common = uint64_t(std::min(w, m.width)) * std::min(h, m.height);
        const uint64_t dist = uint64_t(m.width) * m.height + uint64_t(w) * h - 2 * common;
        if (modes[i].fourcc == fourcc && dist < bestDist)
            best = i, bestDist = dist;
    }
    return best;
}

v4l2_fract pickInterval(const Mode &m, v4l2_fract want)
{
    if (!want.numerator || !want.denominator)
        return m.intervals[0];
    if (m.ranged) {
        // Any interval of the range as asked; outside it, the nearest end.
        const auto seconds = [](const v4l2_fract &iv) { return double(iv.numerator) / iv.denominator; };
        return seconds(want) < seconds(m.shortest) ? m.shortest : seconds(want) > seconds(m.longest) ? m.longest : want;
    }
    const auto off = [&](const v4l2_fract &iv) { return std::fabs(double(iv.denominator) / iv.numerator - double(want.denominator) / want.numerator); };
    return *std::min_element(m.intervals.begin(), m.intervals.end(), [&](const auto &a, const auto &b) { return off(a) < off(b); });
}

void fillFormat(const Camera &cam, v4l2_format *f, const Mode &m)
{
    const uint32_t bpl = bytesPerLine(m.fourcc, m.width), size = sizeImage(m.fourcc, m.width, m.height);
    if (cam.multiplanar) {
        auto &p = f->fmt.pix_mp;
        memset(&p, 0, sizeof p);
        p.width = m.width, p.height = m.height, p.pixelformat = m.fourcc, p.num_planes = 1;
        p.field = V4L2_FIELD_NONE, p.colorspace = V4L2_COLORSPACE_SRGB;
        p.plane_fmt[0].bytesperline = bpl, p.plane_fmt[0].sizeimage = size;
    } else {
        auto &p = f->fmt.pix;
        memset(&p, 0, sizeof p);
        p.width = m.width, p.height = m.height, p.pixelformat = m.fourcc;
        p.field = V4L2_FIELD_NONE, p.colorspace = V4L2_COLORSPACE_SRGB, p.bytesperline = bpl, p.sizeimage = size;
    }
}

// Whether another process streams from the same node: it holds the lock while it has buffers.
bool heldElsewhere(Device &d, bool keep)
{
    if (d.lockFd >= 0)
        return false;
    // The first path names the lock: it stays the same camera when it comes back at another node.
    const int fd = sysOpen(d.cam->paths[0] + ".lock", O_RDWR | O_CREAT, 0666);
    if (fd < 0)
        return false; // a read-only folder: nobody else can hold it either
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    (keep && !held) ? void(d.lockFd = fd) : sysClose(fd);
    return held;
}

// uvcvideo ties Exposure Time to Auto Exposure: it is inactive, and cannot be set, unless the
// mode is Manual. A list being set goes by the mode it sets itself, the last one if several, as
// uvcvideo does; otherwise the mode the camera is in counts. A camera without Auto Exposure has
// nothing to tie it to.
bool inactive(const Device &d, uint32_t id, const v4l2_ext_controls *setting = nullptr)
{
    if (id != V4L2_CID_EXPOSURE_ABSOLUTE || !findControl(*d.cam, V4L2_CID_EXPOSURE_AUTO))
        return false;
    int32_t mode = controlValue(d, V4L2_CID_EXPOSURE_AUTO);
    for (uint32_t i = 0; setting && i < setting->count; ++i)
        if (setting->controls[i].id == V4L2_CID_EXPOSURE_AUTO)
            mode = setting->controls[i].value;
    return mode != V4L2_EXPOSURE_MANUAL;
}

// The value checks, after the control was found and allowed to be set.
int setControl(Device &d, uint32_t id, int32_t value, bool apply)
{
    const Control *c = findControl(*d.cam, id);
    if (!c)
        return -EINVAL;
    if (value < c->min || value > c->max)
        return -ERANGE;
    if (c->menu && !c->menu[value])
        return -EINVAL; // a gap in the menu, as uvcvideo answers for a mode the camera lacks
    if (apply)
        d.controls[c - kControls] = c->min + (value - c->min + c->step / 2) / c->step * c->step;
    return 0;
}

// Fills a v4l2_buffer the way QUERYBUF, QBUF and DQBUF all report one.
int describeBuffer(const Device &d, int i, v4l2_buffer *b)
{
    if (d.cam->multiplanar && (!b->m.planes || b->length < 1))
        return -EINVAL;
    const Buffer &B = d.bufs[size_t(i)];
    b->index = uint32_t(i);
    b->memory = V4L2_MEMORY_MMAP;
    b->field = V4L2_FIELD_NONE;
    b->flags = B.flags | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE | (B.maps > 0 ? V4L2_BUF_FLAG_MAPPED : 0)
               | (B.state == Buffer::Queued ? V4L2_BUF_FLAG_QUEUED : 0) | (B.state == Buffer::Done ? V4L2_BUF_FLAG_DONE : 0);
    b->timestamp = {B.timestamp / 1000000000, B.timestamp % 1000000000 / 1000};
    b->sequence = B.sequence;
    memset(&b->timecode, 0, sizeof b->timecode);
    const uint32_t used = B.state == Buffer::Queued ? 0 : B.bytesused, offset = uint32_t(size_t(i) * d.stride);
    if (d.cam->multiplanar) {
        v4l2_plane &p = b->m.planes[0];
        memset(&p, 0, sizeof p);
        p.bytesused = used, p.length = uint32_t(d.imageSize), p.m.mem_offset = offset;
        b->length = 1, b->bytesused = 0;
    } else {
        b->bytesused = used, b->length = uint32_t(d.imageSize), b->m.offset = offset;
    }
    return 0;
}

int fileOf(int fd);

int requestBuffers(Device &d, int fd, v4l2_requestbuffers *r)
{
    if (r->type != captureType(*d.cam) || r->memory != V4L2_MEMORY_MMAP)
        return -EINVAL;
    if ((d.owner >= 0 && d.owner != fileOf(fd)) || d.streaming)
        return -EBUSY;
    r->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
    if (r->count == 0)
        return freeBuffers(d), 0;
    if (d.cam->busy || heldElsewhere(d, true))
        return -EBUSY;
    freeBuffers(d, true);
    const Mode &m = modeOf(d);
    const size_t count = std::clamp<uint32_t>(r->count, 2, 8), page = size_t(sysconf(_SC_PAGESIZE));
    d.imageSize = sizeImage(m.fourcc, m.width, m.height);
    d.stride = (d.imageSize + page - 1) / page * page;
    d.memFd = memfd_create("fakev4l2-buffers", MFD_CLOEXEC);
    void *mem = MAP_FAILED;
    if (d.memFd >= 0 && ftruncate(d.memFd, off_t(d.stride * count)) == 0)
        mem = reinterpret_cast<void *>(syscall(SYS_mmap, nullptr, d.stride * count, PROT_READ | PROT_WRITE, MAP_SHARED, d.memFd, 0));
    if (mem == MAP_FAILED)
        return freeBuffers(d), -ENOMEM;
    d.mem = static_cast<uint8_t *>(mem);
    d.bufs.assign(count, Buffer{});
    d.owner = fileOf(fd);
    d.generation++;
    r->count = uint32_t(count);
    return 0;
}

int queryControl(const Device &d, v4l2_queryctrl *q)
{
    const Control *c = findControl(*d.cam, q->id);
    if (q->id & V4L2_CTRL_FLAG_NEXT_CTRL) {
        const uint32_t after = q->id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
        c = nullptr;
        for (const Control &k : kControls)
            if (k.id > after && (c = findControl(*d.cam, k.id)))
                break;
    }
    if (!c)
        return -EINVAL;
    *q = {c->id, c->type, {}, c->min, c->max, c->step, c->def, inactive(d, c->id) ? uint32_t(V4L2_CTRL_FLAG_INACTIVE) : 0, {}};
    snprintf(reinterpret_cast<char *>(q->name), sizeof q->name, "%s", c->name);
    return 0;
}

// S_CTRL comes here as a list of one, as the V4L2 core hands it to uvcvideo.
int extControls(Device &d, unsigned long request, v4l2_ext_controls *e)
{
    // Whether each control may be touched at all is settled for the whole list before any value is
    // looked at, and all values before any is set, so a failing list changes nothing.
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t i = 0; i < e->count; ++i) {
            const v4l2_ext_control &c = e->controls[i];
            int rc = 0;
            // Only a real setting is refused for an inactive control: uvcvideo lets a try pass.
            if (pass == 0)
                rc = !findControl(*d.cam, c.id) ? -EINVAL : request == VIDIOC_S_EXT_CTRLS && inactive(d, c.id, e) ? -EACCES : 0;
            else if (request != VIDIOC_G_EXT_CTRLS)
                rc = setControl(d, c.id, c.value, false);
            if (rc != 0)
                return e->error_idx = request == VIDIOC_TRY_EXT_CTRLS ? i : e->count, rc;
        }
    for (uint32_t i = 0; i < e->count; ++i) {
        v4l2_ext_control &c = e->controls[i];
        if (request == VIDIOC_S_EXT_CTRLS)
            setControl(d, c.id, c.value, true);
        if (request != VIDIOC_TRY_EXT_CTRLS)
            c.value = controlValue(d, c.id);
    }
    return 0;
}

template <size_t N>
void copyName(uint8_t (&dst)[N], const std::string &name)
{
    memset(dst, 0, N);
    memcpy(dst, name.data(), std::min(N - 1, name.size()));
}

int deviceIoctl(int fd, Device &d, unsigned long request, void *arg)
{
    if (!checkPresent(d) || (advance(d, nowNs()), d.gone))
        return -ENODEV;
    Camera &cam = *d.cam;
    const uint32_t type = captureType(cam);
    const bool foreign = d.owner >= 0 && d.owner != fileOf(fd);
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto *c = static_cast<v4l2_capability *>(arg);
        memset(c, 0, sizeof *c);
        copyName(c->driver, cam.driver), copyName(c->card, cam.card), copyName(c->bus_info, cam.busInfo);
        c->version = KERNEL_VERSION(6, 1, 0);
        c->device_caps = (cam.multiplanar ? V4L2_CAP_VIDEO_CAPTURE_MPLANE : V4L2_CAP_VIDEO_CAPTURE) | V4L2_CAP_STREAMING;
        c->capabilities = c->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto *f = static_cast<v4l2_fmtdesc *>(arg);
        std::vector<uint32_t> fourccs;
        for (const auto &m : cam.modes)
            if (std::find(fourccs.begin(), fourccs.end(), m.fourcc) == fourccs.end())
                fourccs.push_back(m.fourcc);
        if (f->type != type || f->index >= fourccs.size())
            return -EINVAL;
        const uint32_t index = f->index, fourcc = fourccs[index];
        memset(f, 0, sizeof *f);
        f->index = index, f->type = type, f->pixelformat = fourcc;
        f->flags = fourcc == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
        return copyName(f->description, formatName(fourcc)), 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto *f = static_cast<v4l2_frmsizeenum *>(arg);
        uint32_t n = 0;
        for (const auto &m : cam.modes)
            if (m.fourcc == f->pixel_format && n++ == f->index) {
                if (m.ranged) {
                    const bool continuous = m.sizes.step_width == 1 && m.sizes.step_height == 1;
                    f->type = continuous ? V4L2_FRMSIZE_TYPE_CONTINUOUS : V4L2_FRMSIZE_TYPE_STEPWISE, f->stepwise = m.sizes;
                } else {
                    f->type = V4L2_FRMSIZE_TYPE_DISCRETE, f->discrete = {m.width, m.height};
                }
                return memset(f->reserved, 0, sizeof f->reserved), 0;
            }
        return -EINVAL;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto *f = static_cast<v4l2_frmivalenum *>(arg);
        for (const auto &m : cam.modes)
            if (m.ranged && m.fourcc == f->pixel_format && f->index == 0) {
                const Mode at = rangedAt(m, f->width, f->height);
                if (at.width != f->width || at.height != f->height)
                    return -EINVAL;
                f->type = V4L2_FRMIVAL_TYPE_CONTINUOUS, f->stepwise = {m.shortest, m.longest, {1, 1}};
                return memset(f->reserved, 0, sizeof f->reserved), 0;
            }
        for (const auto &m : cam.modes)
            if (m.fourcc == f->pixel_format && m.width == f->width && m.height == f->height && f->index < m.intervals.size()) {
                f->type = V4L2_FRMIVAL_TYPE_DISCRETE, f->discrete = m.intervals[f->index];
                return memset(f->reserved, 0, sizeof f->reserved), 0;
            }
        return -EINVAL;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT: {
        auto *f = static_cast<v4l2_format *>(arg);
        if (f->type != type)
            return -EINVAL;
        if (request == VIDIOC_G_FMT)
            return fillFormat(cam, f, modeOf(d)), 0;
        const uint32_t w = cam.multiplanar ? f->fmt.pix_mp.width : f->fmt.pix.width;
        const uint32_t h = cam.multiplanar ? f->fmt.pix_mp.height : f->fmt.pix.height;
        const size_t mode = pickMode(cam, cam.multiplanar ? f->fmt.pix_mp.pixelformat : f->fmt.pix.pixelformat, w, h);
        const Mode chosen = cam.modes[mode].ranged ? rangedAt(cam.modes[mode], w, h) : cam.modes[mode];
        if (request == VIDIOC_S_FMT) {
            if (cam.busy || !d.bufs.empty() || heldElsewhere(d, false))
                return -EBUSY;
            if (mode != d.mode || chosen.width != modeOf(d).width || chosen.height != modeOf(d).height) {
                d.ring.clear();
                d.rawRing.clear();
            }
            d.mode = mode;
            d.sized = chosen;
            d.interval = pickInterval(modeOf(d), d.interval);
        }
        return fillFormat(cam, f, chosen), 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto *p = static_cast<v4l2_streamparm *>(arg);
        if (p->type != type)
            return -EINVAL;
        if (request == VIDIOC_S_PARM && d.streaming)
            return -EBUSY;
        if (request == VIDIOC_S_PARM)
            d.interval = pickInterval(modeOf(d), p->parm.capture.timeperframe);
        memset(&p->parm, 0, sizeof p->parm);
        p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        return p->parm.capture.timeperframe = d.interval, 0;
    }
    case VIDIOC_ENUMINPUT: {
        auto *in = static_cast<v4l2_input *>(arg);
        if (in->index != 0)
            return -EINVAL;
        *in = {0, {}, V4L2_INPUT_TYPE_CAMERA, 0, 0, 0, 0, 0, {}};
        return copyName(in->name, "Camera 1"), 0;
    }
    case VIDIOC_G_INPUT:
        return *static_cast<int *>(arg) = 0, 0;
    case VIDIOC_S_INPUT:
        return *static_cast<int *>(arg) == 0 ? 0 : -EINVAL;
    case VIDIOC_QUERYCTRL:
        return queryControl(d, static_cast<v4l2_queryctrl *>(arg));
    case VIDIOC_QUERYMENU: {
        auto *m = static_cast<v4l2_querymenu *>(arg);
        const Control *c = findControl(cam, m->id);
        if (!c || !c->menu || m->index < uint32_t(c->min) || m->index > uint32_t(c->max) || !c->menu[m->index])
            return -EINVAL;
        memset(m->name, 0, sizeof m->name);
        snprintf(reinterpret_cast<char *>(m->name), sizeof m->name, "%s", c->menu[m->index]);
        return m->reserved = 0, 0;
    }
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL: {
        auto *c = static_cast<v4l2_control *>(arg);
        v4l2_ext_control one{};
        one.id = c->id, one.value = c->value;
        v4l2_ext_controls list{};
        list.count = 1, list.controls = &one;
        const int rc = extControls(d, request == VIDIOC_S_CTRL ? VIDIOC_S_EXT_CTRLS : VIDIOC_G_EXT_CTRLS, &list);
        if (rc == 0)
            c->value = one.value;
        return rc;
    }
    case VIDIOC_G_EXT_CTRLS:
    case VIDIOC_S_EXT_CTRLS:
    case VIDIOC_TRY_EXT_CTRLS:
        return extControls(d, request, static_cast<v4l2_ext_controls *>(arg));
    case VIDIOC_REQBUFS:
        return requestBuffers(d, fd, static_cast<v4l2_requestbuffers *>(arg));
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        if (b->type != type || b->index >= d.bufs.size() || (request == VIDIOC_QBUF && b->memory != V4L2_MEMORY_MMAP))
            return -EINVAL;
        if (request == VIDIOC_QBUF) {
            Buffer &B = d.bufs[b->index];
            if (foreign)
                return -EBUSY;
            if (B.state != Buffer::Dequeued || (cam.multiplanar && (!b->m.planes || b->length < 1)))
                return -EINVAL;
            B.state = Buffer::Queued, B.flags = 0;
            d.queued.push_back(int(b->index));
        }
        return describeBuffer(d, int(b->index), b);
    }
    case VIDIOC_DQBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        if (b->type != type || b->memory != V4L2_MEMORY_MMAP || (!foreign && !d.streaming))
            return -EINVAL;
        if (foreign)
            return -EBUSY;
        if (d.done.empty())
            return -EAGAIN;
        const int i = d.done.front();
        if (const int rc = describeBuffer(d, i, b))
            return rc;
        d.done.pop_front();
        d.bufs[size_t(i)].state = Buffer::Dequeued;
        dumpFrame(cam, *b, d.bufs[size_t(i)].bytesused, d.mem + size_t(i) * d.stride);
        return 0;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF:
        if (*static_cast<int *>(arg) != int(type))
            return -EINVAL;
        if (foreign)
            return -EBUSY;
        if (request == VIDIOC_STREAMON) {
            if (d.bufs.empty())
                return -EINVAL;
            if (!d.streaming) {
                // uvcvideo's answer when the isochronous bandwidth the mode needs is not there.
                if (bandwidthShort(d))
                    return -ENOSPC;
                startStreaming(d);
            }
            return 0;
        }
        // STREAMOFF hands every buffer back, whatever state it was in.
        for (auto &B : d.bufs)
            B.state = Buffer::Dequeued;
        return d.streaming = false, d.queued.clear(), d.done.clear(), 0;
    default:
        return -ENOTTY;
    }
}

std::shared_ptr<Device> fakeDevice(int fd)
{
    const auto it = S().fds.find(fd);
    return it == S().fds.end() ? nullptr : it->second;
}

bool maybeFake(int fd) { return fd >= 0 && g_fakeCount.load(std::memory_order_acquire) > 0 && !t_resolving; }

// The open file behind a handle, as vb2 sees it: a handle and its duplicates are one file.
int fileOf(int fd)
{
    const auto it = S().dups.find(fd);
    return it == S().dups.end() ? fd : it->second;
}

// ---- poll ------------------------------------------------------------------------------------

short fakeRevents(int fd, short events, int64_t now, int64_t &wake)
{
    const auto d = fakeDevice(fd);
    if (!checkPresent(*d))
        return POLLERR | POLLHUP;
    if (d->owner != fileOf(fd) || !d->streaming)
        return POLLERR;
    advance(*d, now);
    if (d->gone)
        return POLLERR | POLLHUP;
    wake = std::min(wake, d->due);
    return d->done.empty() ? 0 : short(events & (POLLIN | POLLRDNORM));
}

// The real descriptors of the set wait in the kernel and the fake ones by the clock: each round
// sleeps no longer than until the next fake frame, so the caller's own wake-up (an eventfd in the
// same set) still ends the wait at once.
int pollWithFakes(pollfd *fds, nfds_t n, int64_t timeoutNs, const sigset_t *mask)
{
    std::vector<pollfd> real(fds, fds + n);
    const int64_t deadline = timeoutNs < 0 ? INT64_MAX : nowNs() + timeoutNs;
    for (;;) {
        const int64_t now = nowNs();
        int64_t wake = now + 200000000; // also notices soon a node removed from outside
        int ready = 0;
        {
            std::lock_guard lock(g_mu);
            for (nfds_t i = 0; i < n; ++i) {
                real[i].fd = fds[i].fd;
                if (fds[i].fd >= 0 && S().fds.count(fds[i].fd)) {
                    fds[i].revents = fakeRevents(fds[i].fd, fds[i].events, now, wake);
                    ready += fds[i].revents != 0;
                    real[i].fd = -1;
                }
            }
        }
        const int64_t slice = ready ? 0 : std::max<int64_t>(0, std::min(deadline, wake) - now);
        timespec ts{time_t(slice / 1000000000), long(slice % 1000000000)};
        const auto realPpoll = real_ppoll();
        const int rc = realPpoll ? realPpoll(real.data(), n, &ts, mask) : int(syscall(SYS_ppoll, real.data(), n, &ts, mask, _NSIG / 8));
        if (rc < 0)
            return rc;
        for (nfds_t i = 0; i < n; ++i)
            if (real[i].fd >= 0 || fds[i].fd < 0)
                fds[i].revents = real[i].revents;
        if (ready + rc > 0 || nowNs() >= deadline)
            return ready + rc;
    }
}

bool setHasFakes(const pollfd *fds, nfds_t n)
{
    if (g_fakeCount.load(std::memory_order_acquire) == 0 || t_resolving)
        return false;
    std::lock_guard lock(g_mu);
    return std::any_of(fds, fds + n, [](const pollfd &p) { return p.fd >= 0 && S().fds.count(p.fd); });
}

// ---- open and mmap ---------------------------------------------------------------------------

// The camera whose node the path opens, or null.
Camera *cameraAt(int dirfd, const char *path, int flags)
{
    // Creating, truncating or opening for a path only is done to the file, not to the camera.
    if (!path || t_resolving || (flags & (O_CREAT | O_TRUNC | O_PATH | O_DIRECTORY)) || !active())
        return nullptr;
    // Every open of the process passes here, so it first compares strings only. A path named like
    // one of the nodes goes on; so does a symbolic link of another name, as udev makes in
    // v4l/by-id and v4l/by-path. Telling a link from a file costs an lstat, which is paid only by
    // an absolute path under a folder that holds a node (a test's dev folder, where its links are
    // too), and only a link is then resolved. A link elsewhere, or reached by a relative path,
    // must carry the node's name.
    const State &s = S();
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    if (std::find(s.nodeNames.begin(), s.nodeNames.end(), name) == s.nodeNames.end()) {
        struct stat st;
        if (path[0] != '/' || std::none_of(s.nodeFolders.begin(), s.nodeFolders.end(), [&](const std::string &folder) {
                return strncmp(path, folder.c_str(), folder.size()) == 0;
            }) || lstat(path, &st) != 0 || !S_ISLNK(st.st_mode))
            return nullptr;
    }
    std::string full = path;
    if (path[0] != '/' && dirfd != AT_FDCWD) {
        char dir[4096];
        const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(dirfd)).c_str(), dir, sizeof dir - 1);
        if (n <= 0)
            return nullptr;
        full = std::string(dir, size_t(n)) + "/" + path;
    }
    // A node that does not exist is no camera, so resolving both paths is enough; it also lets a
    // symbolic link to the node open the camera, as it would a real one. Of a camera's paths only
    // the one it is present at counts.
    char a[PATH_MAX], b[PATH_MAX];
    if (!realpath(full.c_str(), a))
        return nullptr;
    for (const auto &cam : s.cameras) {
        struct stat st;
        if (const std::string *node = presentPath(*cam, st); node && realpath(node->c_str(), b) && strcmp(a, b) == 0)
            return cam.get();
    }
    return nullptr;
}

// Returns -2 when the node is absent, so that the real open reports it in its own words.
int openFake(Camera &cam, int flags)
{
    struct stat st;
    const std::string *node = presentPath(cam, st);
    if (!node)
        return -2;
    const int fd = eventfd(0, ((flags & O_CLOEXEC) ? EFD_CLOEXEC : 0) | ((flags & O_NONBLOCK) ? EFD_NONBLOCK : 0));
    if (fd < 0)
        return -1;
    std::lock_guard lock(g_mu);
    if (const auto old = cam.live; old && (old->node != *node || old->ino != st.st_ino || old->dev != st.st_dev))
        unplug(*old, false);
    if (!cam.live) {
        // A new node is a new camera, at whichever of its paths it appeared: default format and
        // controls, and a sequence from zero.
        cam.live = std::make_shared<Device>();
        Device &d = *cam.live;
        d.cam = &cam, d.node = *node, d.dev = st.st_dev, d.ino = st.st_ino, d.interval = cam.modes[0].intervals[0];
        d.sized = cam.modes[0];
        for (size_t i = 0; i < kControlCount; ++i)
            d.controls[i] = kControls[i].def;
    }
    S().fds[fd] = cam.live;
    g_fakeCount++;
    noteThread();
    return fd;
}

template <typename Forward>
int openCommon(int dirfd, const char *path, int flags, Forward forward)
{
    Camera *cam = cameraAt(dirfd, path, flags);
    const int fd = cam ? openFake(*cam, flags) : -2;
    return fd != -2 ? fd : forward();
}

void *mmapImpl(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    if (maybeFake(fd)) {
        std::lock_guard lock(g_mu);
        if (const auto d = fakeDevice(fd)) {
            const size_t index = d->stride ? size_t(off) / d->stride : SIZE_MAX;
            if (!checkPresent(*d))
                return errno = ENODEV, MAP_FAILED;
            if (!(flags & MAP_SHARED) || off < 0 || index >= d->bufs.size() || size_t(off) % d->stride || len > d->stride)
                return errno = EINVAL, MAP_FAILED;
            const auto realMmap = real_mmap();
            void *p = realMmap ? realMmap(addr, len, prot, flags, d->memFd, off)
                               : reinterpret_cast<void *>(syscall(SYS_mmap, addr, len, prot, flags, d->memFd, off));
            if (p != MAP_FAILED) {
                d->bufs[index].maps++;
                S().maps[p] = {d, d->generation, int(index)};
                g_mapCount++;
            }
            return p;
        }
    }
    if (const auto realMmap = real_mmap())
        return realMmap(addr, len, prot, flags, fd, off);
    return reinterpret_cast<void *>(syscall(SYS_mmap, addr, len, prot, flags, fd, off));
}

} // namespace

// ---- The interposed entry points -------------------------------------------------------------

__attribute__((constructor)) static void fakev4l2Init()
{
    active();
    // A child forked while another thread held the lock would wait for it for ever in its first
    // close(); holding it across fork() leaves it free on both sides.
    pthread_atfork([] { g_mu.lock(); }, [] { g_mu.unlock(); }, [] { g_mu.unlock(); });
    // Resolved now, while only this thread runs, rather than in the middle of a capture.
    real_open(), real_openat(), real_close(), real_dup(), real_ioctl(), real_mmap(), real_munmap(), real_poll(), real_ppoll();
}

// The mode argument exists only when the flags create a file.
#define OPEN_MODE(flags)                                                                             \
    va_list ap;                                                                                      \
    va_start(ap, flags);                                                                             \
    const mode_t mode = (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? mode_t(va_arg(ap, int)) : 0; \
    va_end(ap)
#define FORWARD(fn, ...) [&] { return real_##fn() ? real_##fn()(__VA_ARGS__) : int(syscall(SYS_openat, AT_FDCWD, __VA_ARGS__)); }
#define FORWARD_AT(fn, ...) [&] { return real_##fn() ? real_##fn()(__VA_ARGS__) : int(syscall(SYS_openat, __VA_ARGS__)); }

EXPORT int open(const char *path, int flags, ...)
{
    OPEN_MODE(flags);
    return openCommon(AT_FDCWD, path, flags, FORWARD(open, path, flags, mode));
}
EXPORT int openat(int dirfd, const char *path, int flags, ...)
{
    OPEN_MODE(flags);
    return openCommon(dirfd, path, flags, FORWARD_AT(openat, dirfd, path, flags, mode));
}
EXPORT int __open_2(const char *path, int flags) { return openCommon(AT_FDCWD, path, flags, FORWARD(__open_2, path, flags)); }
EXPORT int __openat_2(int dirfd, const char *path, int flags) { return openCommon(dirfd, path, flags, FORWARD_AT(__openat_2, dirfd, path, flags)); }

// On 64-bit Linux the *64 calls are the same functions under a second name, in glibc as here.
static_assert(sizeof(off_t) == 8, "the *64 aliases below assume a 64-bit off_t");
EXPORT int open64(const char *, int, ...) __attribute__((alias("open")));
EXPORT int openat64(int, const char *, int, ...) __attribute__((alias("openat")));
EXPORT int __open64_2(const char *, int) __attribute__((alias("__open_2")));
EXPORT int __openat64_2(int, const char *, int) __attribute__((alias("__openat_2")));

EXPORT int close(int fd)
{
    if (maybeFake(fd)) {
        std::lock_guard lock(g_mu);
        if (const auto d = fakeDevice(fd)) {
            const int file = fileOf(fd);
            const bool lastHandle = std::none_of(S().fds.begin(), S().fds.end(), [&](const auto &entry) {
                return entry.first != fd && fileOf(entry.first) == file;
            });
            if (d->owner == file && lastHandle)
                freeBuffers(*d); // the queue ends with the file that allocated it, as in vb2
            S().fds.erase(fd);
            S().dups.erase(fd);
            g_fakeCount--;
        }
    }
    return real_close() ? real_close()(fd) : int(syscall(SYS_close, fd));
}

// GStreamer's v4l2src streams on a duplicate of the handle it opened: the copy is the same camera.
EXPORT int dup(int fd) __THROW
{
    const int copy = real_dup() ? real_dup()(fd) : int(syscall(SYS_dup, fd));
    if (copy >= 0 && maybeFake(fd)) {
        std::lock_guard lock(g_mu);
        if (const auto d = fakeDevice(fd)) {
            S().fds[copy] = d;
            S().dups[copy] = fileOf(fd);
            g_fakeCount++;
        }
    }
    return copy;
}

EXPORT int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (maybeFake(fd)) {
        std::unique_lock lock(g_mu);
        if (auto d = fakeDevice(fd)) {
            noteThread();
            if (S().ioctlDelayMs > 0) {
                // A UVC camera answers over USB, many times slower than this library does. The
                // wait is the calling thread's own, as a real ioctl's is; others go on meanwhile.
                lock.unlock();
                timespec left{S().ioctlDelayMs / 1000, S().ioctlDelayMs % 1000 * 1000000};
                while (nanosleep(&left, &left) != 0 && errno == EINTR) {
                }
                lock.lock();
                if (fakeDevice(fd) != d)
                    return errno = EBADF, -1;
            }
            const unsigned long cmd = uint32_t(request); // the kernel reads 32 bits, whatever the caller's type
            for (;;) {
                const int rc = deviceIoctl(fd, *d, cmd, arg);
                if (rc >= 0)
                    return rc;
                if (rc != -EAGAIN || cmd != VIDIOC_DQBUF || (fcntl(fd, F_GETFL) & O_NONBLOCK))
                    return errno = -rc, -1;
                // A blocking DQBUF sleeps until the next frame is due, a little at a time so that a
                // STREAMOFF or close on another thread ends the wait.
                const timespec ts{0, long(std::clamp<int64_t>(d->due - nowNs(), 0, 50000000))};
                lock.unlock();
                nanosleep(&ts, nullptr);
                lock.lock();
                if (fakeDevice(fd) != d)
                    return errno = EBADF, -1;
            }
        }
    }
    return real_ioctl() ? real_ioctl()(fd, request, arg) : int(syscall(SYS_ioctl, fd, request, arg));
}

EXPORT long quorvix_fakev4l2_main_thread_calls() { return g_mainThreadCalls.load(std::memory_order_relaxed); }

EXPORT void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) __THROW
{
    return mmapImpl(addr, len, prot, flags, fd, off);
}
EXPORT void *mmap64(void *, size_t, int, int, int, off64_t) __THROW __attribute__((alias("mmap")));

EXPORT int munmap(void *addr, size_t len) __THROW
{
    if (g_mapCount.load(std::memory_order_acquire) > 0 && !t_resolving) {
        std::lock_guard lock(g_mu);
        if (const auto it = S().maps.find(addr); it != S().maps.end()) {
            const auto d = it->second.dev.lock();
            if (d && d->generation == it->second.generation && size_t(it->second.index) < d->bufs.size())
                d->bufs[size_t(it->second.index)].maps--;
            S().maps.erase(it);
            g_mapCount--;
        }
    }
    return real_munmap() ? real_munmap()(addr, len) : int(syscall(SYS_munmap, addr, len));
}

// glibc marks the pollfd array write-only, which it is not; the warning would be about that.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

EXPORT int ppoll(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask)
{
    if (setHasFakes(fds, n))
        return pollWithFakes(fds, n, timeout ? int64_t(timeout->tv_sec) * 1000000000 + timeout->tv_nsec : -1, mask);
    if (const auto realPpoll = real_ppoll())
        return realPpoll(fds, n, timeout, mask);
    timespec copy = timeout ? *timeout : timespec{};
    return int(syscall(SYS_ppoll, fds, n, timeout ? &copy : nullptr, mask, _NSIG / 8));
}

EXPORT int poll(pollfd *fds, nfds_t n, int timeoutMs)
{
    if (setHasFakes(fds, n))
        return pollWithFakes(fds, n, timeoutMs < 0 ? -1 : int64_t(timeoutMs) * 1000000, nullptr);
    if (const auto realPoll = real_poll())
        return realPoll(fds, n, timeoutMs);
    timespec ts{timeoutMs / 1000, long(timeoutMs % 1000) * 1000000};
    return int(syscall(SYS_ppoll, fds, n, timeoutMs < 0 ? nullptr : &ts, nullptr, _NSIG / 8));
}

EXPORT int __poll_chk(pollfd *fds, nfds_t n, int timeoutMs, size_t) { return poll(fds, n, timeoutMs); }
EXPORT int __ppoll_chk(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask, size_t)
{
    return ppoll(fds, n, timeout, mask);
}
