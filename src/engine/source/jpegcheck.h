// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QByteArrayView>
#include <QSize>
#include <QString>

namespace quorvix::engine {

// The one check a camera's JPEG frame passes before anything uses it (CaptureSession does it for
// every driver): the damage a camera or its cable really produces is found by walking the
// markers, without decoding. Refused: no start marker or bytes that are not JPEG, a header or
// segment cut short or out of place, no frame header before the picture data, a frame cut short
// (no end marker), bytes other than zero fill after the end marker, restart markers out of order
// or fewer or more than the picture's blocks need, and a size other than `streamSize` (any size
// for an invalid one). Damage inside the compressed data between intact markers shows only when
// the frame is decoded. The frame's size goes to `size` when given.
bool checkCameraJpeg(QByteArrayView jpeg, QSize streamSize, QString *why = nullptr, QSize *size = nullptr);

} // namespace quorvix::engine
