// SPDX-License-Identifier: LGPL-2.1-or-later
// A test-pattern source whose signal a test can take away, as a camera that is unplugged would,
// and a gate that holds the engine's disk syncs the way a slow disk does.
#pragma once

#include "engine/util/diskio.h"
#include "engine/source/framesource.h"
#include "engine/source/testpatternsource.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <unistd.h>

namespace testsources {

using namespace quorvix::engine;

// The test keeps this; the source reads it on the capture thread.
struct SignalSwitch
{
    std::mutex mutex;
    QString lostReason;
    void loseSignal(const QString &reason)
    {
        std::lock_guard lock(mutex);
        lostReason = reason;
    }
};

class LosableSource final : public FrameSource
{
public:
    explicit LosableSource(std::shared_ptr<SignalSwitch> signal) : m_signal(std::move(signal)) {}

    DriverInfo driver() const override { return m_inner.driver(); }
    DriverCapabilities capabilities() const override { return m_inner.capabilities(); }
    bool start(QString *error) override { return m_inner.start(error); }
    void stop() override { m_inner.stop(); }
    bool setFormat(const FormatChoice &format, QString *error) override { return m_inner.setFormat(format, error); }
    ReadStatus read(std::stop_token stop, SourceFrame &frame, QString *error) override
    {
        {
            std::lock_guard lock(m_signal->mutex);
            if (!m_signal->lostReason.isEmpty()) {
                if (error)
                    *error = m_signal->lostReason;
                return ReadStatus::Lost;
            }
        }
        return m_inner.read(stop, frame, error);
    }
    QList<FormatChoice> formats() const override { return m_inner.formats(); }
    FormatChoice currentFormat() const override { return m_inner.currentFormat(); }
    QList<ControlInfo> controls() const override { return m_inner.controls(); }
    bool setControl(quint32 id, const QVariant &value, QString *error) override { return m_inner.setControl(id, value, error); }

private:
    TestPatternSource m_inner;
    std::shared_ptr<SignalSwitch> m_signal;
};

// While installed, every disk sync of the engine waits until release(): the file's finishing is
// held exactly where a slow disk holds it.
class SyncGate
{
public:
    SyncGate()
    {
        m_previous = setDiskSyncFunction([state = m_state](int fd) {
            std::unique_lock lock(state->mutex);
            ++state->held;
            state->changed.wait(lock, [&] { return state->released; });
            --state->held;
            lock.unlock();
            return ::fsync(fd);
        });
    }
    ~SyncGate()
    {
        release();
        setDiskSyncFunction(m_previous);
    }
    SyncGate(const SyncGate &) = delete;
    SyncGate &operator=(const SyncGate &) = delete;

    // Syncs waiting at the gate now.
    int held() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->held;
    }
    void release()
    {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->released = true;
        }
        m_state->changed.notify_all();
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable changed;
        int held = 0;
        bool released = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
    DiskSyncFunction m_previous;
};

} // namespace testsources
