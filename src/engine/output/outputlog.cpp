#include "engine/output/outputlog.h"

namespace quorvix::engine {
Q_LOGGING_CATEGORY(lcOutput, "quorvix.engine.output")
}
