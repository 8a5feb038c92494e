// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace quorvix::engine {

// The engine's one way to run work on a thread of its own: the capture loop, the movie writer,
// a recording's timeline, the audio reader and background finishing all use it.
//
// The body gets a std::stop_token and must return soon after a stop is requested. Every wait in
// a body goes through a std::condition_variable_any with that token (sleepUntil() below, or a
// queue built the same way), so requestStop() wakes all of them; nothing else is needed to end
// a worker. The thread is named (visible in top -H, gdb and perf) and joined by the destructor.
class WorkerThread
{
public:
    explicit WorkerThread(std::string name) : m_name(std::move(name)) {}
    // Stops and joins; a worker that owns itself (see runInBackground()) and is destroyed by its
    // own body is detached instead, since a thread cannot join itself.
    ~WorkerThread();
    WorkerThread(const WorkerThread &) = delete;
    WorkerThread &operator=(const WorkerThread &) = delete;

    // Starts `body` on a new thread; a worker still running from an earlier start is stopped
    // first. False, with `error` set, when the system refuses a thread.
    bool start(std::function<void(std::stop_token)> body, QString *error = nullptr);

    // Asks the body to end and wakes its waits; returns at once.
    void requestStop()
    {
        if (m_thread.joinable())
            m_thread.request_stop();
    }
    // Waits for the body to return (it may be ending by itself, or after requestStop()).
    void join()
    {
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
            m_thread.join();
    }
    // requestStop() and join().
    void stop()
    {
        requestStop();
        join();
    }

    const std::string &name() const { return m_name; }

private:
    std::string m_name;
    std::jthread m_thread;
};

// Sleeps until `deadline`; false at once when `stop` is requested (then or while sleeping).
inline bool sleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline)
{
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

} // namespace quorvix::engine
