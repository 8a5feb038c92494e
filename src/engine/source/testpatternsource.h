// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "framesource.h"

#include <chrono>
#include <mutex>

#include "patternpainter.h"

namespace quorvix::engine {

// A live source of test pictures, paced in real time, with the frame number, stream time and
// wall-clock time drawn on every frame (plus an optional line of user text). Frames are 4:2:0
// YUV like a camera's, so everything downstream runs as it does for one.
class TestPatternSource final : public FrameSource
{
public:
    struct Pattern
    {
        const char *name; // shown in the control's menu
        PatternPainter::Kind kind;
    };
    static const QList<Pattern> &patterns();
    static QList<QSize> sizes();
    static QList<double> rates();

    TestPatternSource();
    ~TestPatternSource() override;

    DriverInfo driver() const override;
    DriverCapabilities capabilities() const override;
    bool start(QString *error) override;
    void stop() override;
    bool setFormat(const FormatChoice &format, QString *error) override;
    ReadStatus read(std::stop_token stop, SourceFrame &frame, QString *error) override;
    QList<FormatChoice> formats() const override;
    FormatChoice currentFormat() const override;
    QList<ControlInfo> controls() const override;
    bool setControl(quint32 id, const QVariant &value, QString *error) override;

private:
    struct Settings
    {
        int pattern = 0;
        QString overlayText;
        QSize size{640, 480};
        int rate = 30;
    };
    bool configure(const Settings &settings, QString *error);

    mutable std::mutex m_mutex; // guards m_settings and m_settingsChanged
    Settings m_settings;
    bool m_settingsChanged = false;

    // Used by read() only (or by start()/stop() while no read() runs).
    PatternPainter m_painter;
    bool m_configured = false;
    Settings m_running;
    qint64 m_framesMade = 0;  // across restarts, so drawn numbers keep counting
    qint64 m_streamTimeUs = 0; // stream time of the next frame
    std::chrono::steady_clock::time_point m_base;
    qint64 m_tick = 0;
};

} // namespace quorvix::engine
