// SPDX-License-Identifier: LGPL-2.1-or-later
// A camera reached through PipeWire: a pw_stream linked to the camera's node, on the connection's
// own thread loop. Frames are copied out of PipeWire's buffers as they come (the buffer goes back
// at once) and handed to read() on the capture thread.
#pragma once

#include "engine/source/framesource.h"

#include <memory>

namespace quorvix::engine {

class PipeWireSource final : public FrameSource
{
public:
    // Connects to the daemon and finds the camera's node by name (never by id: ids change when a
    // camera comes back); null with `error` when either fails.
    static std::unique_ptr<PipeWireSource> open(const DriverInfo &driver, QString *error);
    ~PipeWireSource() override;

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

    struct Private;

private:
    PipeWireSource();
    std::unique_ptr<Private> d;
};

} // namespace quorvix::engine
