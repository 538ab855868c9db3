#include "daemon/core/DaemonTrace.h"

#include "daemon/foundation/TvBackupProgressLogger.h"

namespace cx::core {
void daemonTrace(const QString& text) { TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(text, true); }
}  // namespace cx::core
