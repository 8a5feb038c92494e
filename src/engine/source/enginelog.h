// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QLoggingCategory>

namespace quorvix::engine {
// Lets several source files log through one shared category.
Q_DECLARE_LOGGING_CATEGORY(lcSource)
}
