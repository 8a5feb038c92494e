// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/util/background.h"

#include "engine/util/workerthread.h"

#include <QLoggingCategory>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

Q_DECLARE_LOGGING_CATEGORY(lcWorker)

namespace quorvix::engine {

namespace {

std::mutex g_mutex;
std::condition_variable g_idle;
int g_count = 0;

} // namespace

BackgroundWorkScope::BackgroundWorkScope()
{
    std::lock_guard lock(g_mutex);
    ++g_count;
}

BackgroundWorkScope::~BackgroundWorkScope()
{
    // Notified under the lock: a waiter that sees the count reach zero (and may then let the
    // program exit, destroying these statics) cannot get there before the notification is done.
    std::lock_guard lock(g_mutex);
    --g_count;
    g_idle.notify_all();
}

void runInBackground(std::string name, std::function<void()> work)
{
    // The job owns its thread and the thread owns the job, so it lives exactly as long as the
    // work; counting starts before the thread does, so a wait begun right after this call sees it.
    struct Job
    {
        Job(std::string name, std::function<void()> work) : work(std::move(work)), thread(std::move(name)) {}
        BackgroundWorkScope counted;
        std::function<void()> work;
        WorkerThread thread;
    };
    auto job = std::make_shared<Job>(name, std::move(work));
    QString error;
    const bool started = job->thread.start(
        [job](std::stop_token) mutable {
            job->work();
            // Dropping our reference may destroy the job (and its WorkerThread) on this thread,
            // which WorkerThread handles by detaching.
            job.reset();
        },
        &error);
    if (!started) {
        // No thread to be had: do the work here rather than lose it.
        qCWarning(lcWorker).noquote() << error << "- doing the work on the calling thread";
        job->work();
    }
}

int backgroundWorkCount()
{
    std::lock_guard lock(g_mutex);
    return g_count;
}

bool waitForBackgroundWork(int timeoutMs)
{
    std::unique_lock lock(g_mutex);
    if (timeoutMs < 0) {
        g_idle.wait(lock, [] { return g_count == 0; });
        return true;
    }
    return g_idle.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return g_count == 0; });
}

} // namespace quorvix::engine
