// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "sourcetypes.h"

#include <QList>
#include <QSize>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>

namespace quorvix::engine {

// How long a still or a grab waits for a whole frame when the newest one turns out damaged.
inline constexpr int kWholeFrameWaitMs = 2000;

// The newest frame of one open driver, shared between the capture thread that publishes it and
// everyone who reads it on other threads: a recording's timeline, the preview, a still. Readers
// hold it by shared_ptr, so it outlives the session that made it: a recording still finishing
// after a disconnect reads a feed that says "closed", never a freed session.
class FrameFeed
{
public:
    enum class State { Streaming, Lost, Closed };

    // `clockOriginUs`: where the steady clock (microseconds since its epoch) read when this feed's
    // time stamps were 0, so that a reader can tell the time on the stamps' own clock; -1 when the
    // stamps are on no clock a reader has (made-up streams).
    explicit FrameFeed(qint64 clockOriginUs = -1) : m_clockOriginUs(clockOriginUs) {}
    qint64 clockOriginUs() const { return m_clockOriginUs; }

    // What the stream has delivered so far, as the capture thread counts it.
    struct Counters
    {
        quint64 delivered = 0;
        quint64 lostByCamera = 0; // gaps in the driver's sequence numbers
        quint64 damaged = 0;      // frames that arrived unusable and were skipped
        quint64 missed = 0;       // frames the driver dropped because this program fell behind
        double measuredRate = 0;  // frames per second over the last second, by the frames' own times
        double nominalRate = 0;   // what the driver was asked for (0: not known)
    };

    // Any thread. The newest frame with its full-size image; a camera JPEG frame is decoded here,
    // on the caller's thread, the first time anybody asks for its pixels. Null, with the reason,
    // when that fails: damage inside its compressed data shows only now.
    VideoFrame latest(QString *error = nullptr) const;
    // The newest frame that has a picture: a damaged camera frame is passed over for the ones
    // after it, for at most `timeoutMs`. Waits, so not for the UI thread.
    VideoFrame latestWhole(int timeoutMs, QString *error = nullptr) const;
    // The newest frame as delivered: a camera JPEG frame may have no image yet (see `jpeg`).
    VideoFrame latestUndecoded() const;
    // The newest frame scaled to previewSize(), made on the capture thread so that painting never
    // scales. Null when the newest frame has its full picture and needs none; after a change of
    // size, the last one (of the old size) until one of the new size comes.
    QImage latestPreview() const;
    quint64 framesDelivered() const { return m_delivered.load(std::memory_order_acquire); }
    Counters counters() const;
    State state() const;
    // Why delivery stopped (Lost), empty otherwise.
    QString lostReason() const;
    // Blocks until a frame newer than `sequence` arrives; false on timeout or once the feed is
    // no longer streaming.
    bool waitForFrameAfter(qint64 sequence, int timeoutMs) const;
    // The same, also ending at once when `stop` is requested.
    bool waitForFrameAfter(qint64 sequence, std::stop_token stop, std::chrono::microseconds timeout) const;

    // Frame intervals by the frames' own times, in milliseconds, oldest first, for plots and
    // reports: the last kRecentIntervals at any time, and every one from startIntervalLog() until
    // takeIntervalLog() (at most kMaxLoggedIntervals: hours at 60 fps). A restart of the stream
    // (a new format) starts the intervals afresh. Any thread.
    static constexpr int kRecentIntervals = 1000;
    static constexpr int kMaxLoggedIntervals = 1 << 20;
    QList<double> recentIntervalsMs() const;
    void startIntervalLog();
    QList<double> takeIntervalLog();

    // The size the preview is shown at; an empty size turns preview scaling off. Any thread.
    void setPreviewSize(QSize size);
    QSize previewSize() const;

    // For the session and its capture thread.
    void publish(VideoFrame frame, QImage preview);
    void addLosses(quint64 lostByCamera, quint64 damaged, quint64 missed = 0);
    void setMeasuredRate(double rate);
    void setNominalRate(double rate);
    // Drops the newest frame (its sequence number stays) when the stream restarts, so nobody
    // takes a picture of the old stream for the first one of the new.
    void forgetLatest();
    void setStreaming();
    void markLost(const QString &reason);
    void markClosed();

private:
    const qint64 m_clockOriginUs;
    mutable std::mutex m_mutex;
    mutable std::condition_variable_any m_changed;
    mutable VideoFrame m_latest; // latest() keeps a decoded picture here for the next reader
    QImage m_preview;
    QSize m_previewSize;
    State m_state = State::Streaming;
    QString m_lostReason;
    std::atomic<quint64> m_delivered{0};
    quint64 m_lostByCamera = 0;
    quint64 m_damaged = 0;
    quint64 m_missed = 0;
    double m_measuredRate = 0;
    double m_nominalRate = 0;
    qint64 m_lastTimeUs = -1;          // the newest frame's time, for its interval
    std::deque<double> m_recentIntervals;
    bool m_logging = false;
    QList<double> m_intervalLog;
};

using FrameFeedPtr = std::shared_ptr<FrameFeed>;

} // namespace quorvix::engine
