#include "engine/output/writejournal.h"

namespace quorvix::engine {

QList<RecoveryNote> recoverInterruptedWrites()
{
    return {};
}

} // namespace quorvix::engine
