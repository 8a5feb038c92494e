// SPDX-License-Identifier: LGPL-2.1-or-later
#include "engine/output/outputlog.h"

namespace quorvix::engine {
// From warnings up unless turned on, as the source's (enginelog.cpp).
Q_LOGGING_CATEGORY(lcOutput, "quorvix.engine.output", QtWarningMsg)
}
