// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

namespace quorvix {

// How long the control waits, after it changes the format (the Format dialog, LoadPreset), for the
// first frame in the new size, so that a host grabbing next gets one rather than a leftover. Short:
// a camera that restarts slower still shows the new size a moment later.
constexpr int kNewFormatWaitMs = 1000;

} // namespace quorvix
