// SPDX-License-Identifier: LGPL-2.1-or-later
// What the UI-stall benchmark's scenarios share: the UI thread's heartbeat, event-loop helpers
// and the samples a scenario collects (uistall.cpp, uistallcamera.cpp).
#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace uistall {

inline QElapsedTimer g_clock;
inline double nowMs() { return g_clock.nsecsElapsed() / 1e6; }

// The UI thread's pulse. Outside a window it still ticks, so the event loop looks the same to
// the control whether or not a window is open. Besides the plain gap it keeps the gap less the
// time the thread sat runnable waiting for a core (schedstat's run delay): on a shared machine
// that part is other processes' doing, while time blocked in a wait or a syscall stays counted.
class Heartbeat
{
public:
    Heartbeat()
    {
        m_schedstat = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (m_active)
                note();
        });
        m_timer.start();
    }
    ~Heartbeat()
    {
        if (m_schedstat >= 0)
            ::close(m_schedstat);
    }
    bool hasRunDelay() const { return m_schedstat >= 0; }
    void begin()
    {
        m_last = g_clock.nsecsElapsed();
        m_lastDelay = runDelayNs();
        m_maxGapNs = m_maxOwnGapNs = 0;
        m_active = true;
    }
    // The longest gap in ms, counting the stretch from the last tick to now; `own` gets the
    // longest gap less run-queue wait.
    double end(double *own = nullptr)
    {
        if (m_active)
            note();
        m_active = false;
        if (own)
            *own = m_maxOwnGapNs / 1e6;
        return m_maxGapNs / 1e6;
    }

private:
    qint64 runDelayNs() const
    {
        if (m_schedstat < 0)
            return 0;
        char text[96];
        const ssize_t n = ::pread(m_schedstat, text, sizeof text - 1, 0);
        if (n <= 0)
            return 0;
        text[n] = 0;
        unsigned long long run = 0, wait = 0;
        return std::sscanf(text, "%llu %llu", &run, &wait) == 2 ? qint64(wait) : 0;
    }
    void note()
    {
        const qint64 now = g_clock.nsecsElapsed();
        const qint64 delay = runDelayNs();
        const qint64 gap = now - m_last;
        m_maxGapNs = std::max(m_maxGapNs, gap);
        m_maxOwnGapNs = std::max(m_maxOwnGapNs, gap - std::clamp(delay - m_lastDelay, qint64(0), gap));
        m_last = now;
        m_lastDelay = delay;
    }
    QTimer m_timer;
    int m_schedstat = -1;
    qint64 m_last = 0;
    qint64 m_lastDelay = 0;
    qint64 m_maxGapNs = 0;
    qint64 m_maxOwnGapNs = 0;
    bool m_active = false;
};

// Runs the event loop for `ms`.
inline void pump(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `done` holds (checked every 2 ms) or `timeoutMs` passes.
inline bool pumpUntil(const std::function<bool()> &done, int timeoutMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(2);
    bool met = false;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) {
            met = true;
            loop.quit();
        }
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    poll.start();
    loop.exec();
    return met || done();
}

// --- results --------------------------------------------------------------------------------

struct Sample
{
    double stallMs = 0;
    double ownStallMs = 0; // stallMs less the time spent waiting for a core
    double callMs = 0;
    double completeMs = -1; // window start to file complete; -1 when there is no file
    qint64 indexFrames = -1;
    qint64 probedFrames = -2; // -2: not probed, -1: ffprobe failed
    bool ok = false;
    QString note;
};

struct Scenario
{
    QString name;
    QString what;
    std::vector<Sample> samples;
};

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double maximum(const std::vector<double> &v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// The scenarios on a camera (uistallcamera.cpp): driver 0 must be a camera offering MJPG at
// 1920x1080 and 640x480, with the brightness control.
struct CameraOptions
{
    int reps = 5;
    int settleMs = 500;
    QString dir;
    QStringList only;
    bool keep = false;
};
const QStringList &cameraScenarioNames();
std::vector<Scenario> runCameraScenarios(const CameraOptions &options);

} // namespace uistall
