// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "sourcetypes.h"

#include <QList>
#include <QSize>

#include <optional>

namespace quorvix::engine {

// The offered format to capture at `wantedSize` (the current size when invalid): the current
// pixel format when it offers that size, at the lowest listed rate that still gives every frame
// of `wantedRate` a new picture (0: no rate wanted). Where the device lists no rates for the format
// (some drivers and user-space cameras answer no ENUM_FRAMEINTERVALS), the rate the stream runs at
// is kept, so asking for the format that already streams never restarts it. Empty when nothing
// offered has the size; a driver that offers nothing keeps `current`. A size or rate off the lists
// that a range takes (formatrange.h) is chosen as asked.
std::optional<FormatChoice> chooseCaptureFormat(const QList<FormatChoice> &offered, const FormatChoice &current,
                                                QSize wantedSize, double wantedRate);

// True when switching from `a` to `b` would change what streams: size, pixel format or rate.
bool changesStream(const FormatChoice &a, const FormatChoice &b);

} // namespace quorvix::engine
