// SPDX-License-Identifier: LGPL-2.1-or-later
#include "enginelog.h"

namespace quorvix::engine {
// A library's informational lines are not an embedding program's to print: from warnings up
// unless QT_LOGGING_RULES or the program turns them on.
Q_LOGGING_CATEGORY(lcSource, "quorvix.engine.source", QtWarningMsg)
}
