#pragma once

#include "framesource.h"

#include <chrono>
#include <mutex>

struct AVFilterGraph;
struct AVFilterContext;

namespace quorvix::engine {

// A live source built from FFmpeg's test sources, paced in real time, with the frame number,
// stream time and wall-clock time drawn on every frame (plus an optional line of user text).
class TestPatternSource final : public FrameSource
{
public:
    struct Pattern
    {
        const char *name;   // shown in the control's menu
        const char *filter; // libavfilter source
        const char *colour; // for plain colour sources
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
    bool buildGraph(const Settings &settings, QString *error);
    void freeGraph();

    mutable std::mutex m_mutex; // guards m_settings and m_settingsChanged
    Settings m_settings;
    bool m_settingsChanged = false;

    // Used by read() only (or by start()/stop() while no read() runs).
    // The pattern is made in one graph and the text drawn in a second one (see buildGraph()).
    AVFilterGraph *m_graph = nullptr;
    AVFilterContext *m_patternSink = nullptr;
    AVFilterGraph *m_textGraph = nullptr;
    AVFilterContext *m_textSource = nullptr;
    AVFilterContext *m_sink = nullptr;
    Settings m_running;
    qint64 m_framesMade = 0;  // across restarts, so drawn numbers keep counting
    qint64 m_graphFirst = 0;  // m_framesMade when the current graph started
    qint64 m_streamTimeUs = 0; // stream time of the next frame
    std::chrono::steady_clock::time_point m_base;
    qint64 m_tick = 0;
};

} // namespace quorvix::engine
