// SPDX-License-Identifier: LGPL-2.1-or-later
// FFmpeg's error codes as readable text, for messages that say why something failed.
#pragma once

#include <QString>

extern "C" {
#include <libavutil/error.h>
}

namespace quorvix::engine {

inline QString avErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

} // namespace quorvix::engine
