/*
 * Both functions answer with a report whose message names the path; neither opens the file, and
 * repairing just delegates to inspecting.
 */
#include "engine/output/avirepair.h"

namespace quorvix::engine {

// Placeholder until the parser lands.
AviRepairReport inspectAvi(const QString &path)
{
    AviRepairReport report;
    report.message = QStringLiteral("Cannot repair \"%1\": not implemented").arg(path);
    return report;
}

AviRepairReport repairAvi(const QString &path)
{
    return inspectAvi(path);
}

} // namespace quorvix::engine
