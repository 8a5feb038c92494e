// SPDX-License-Identifier: LGPL-2.1-or-later
// What the program's own tests and tools may reach inside a QuorvixX beyond its interface: the
// capture engine underneath. Not installed: an embedder has no engine types to pass or get.
#pragma once

#include "QuorvixX.h"

#include "engine/source/framesource.h"

#include <memory>

namespace quorvix {

namespace engine {
class CaptureSession;
} // namespace engine

class QuorvixXInternal
{
public:
    // Connects `control` to a source made by the caller instead of a listed driver (a stand-in
    // source in tests, for instance); otherwise exactly as Connect().
    static bool connectSource(QuorvixX &control, std::unique_ptr<engine::FrameSource> source);
    // The connected driver's session, null while nothing is connected.
    static engine::CaptureSession *session(const QuorvixX &control);
};

inline bool connectSource(QuorvixX &control, std::unique_ptr<engine::FrameSource> source)
{
    return QuorvixXInternal::connectSource(control, std::move(source));
}

inline engine::CaptureSession *sessionOf(const QuorvixX &control)
{
    return QuorvixXInternal::session(control);
}

} // namespace quorvix
