#include "enginelog.h"

namespace quorvix::engine {
Q_LOGGING_CATEGORY(lcSource, "quorvix.engine.source")
}
