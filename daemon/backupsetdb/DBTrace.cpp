#include "daemon/backupsetdb/DBTrace.h"

#include "daemon/foundation/TvBackupProgressLogger.h"

#include <QLoggingCategory>
#include <mutex>

namespace cx::backupsetdb {

namespace {
Q_LOGGING_CATEGORY(lcBackupSetDb, "cx.backupsetdb", QtInfoMsg)
std::mutex sinkMutex;
TraceSink& sinkRef() {
    static TraceSink sink;
    return sink;
}
void emitLine(TraceKind kind, const QString& text, bool flush) {
    TraceSink sink;
    {
        std::lock_guard lock(sinkMutex);
        sink = sinkRef();
    }
    if (sink) {
        sink(kind, text, flush);
        return;
    }
    // The daemon's own traces: deduplication and interactive trace files.
    if (auto* logger = TvBackupProgressLogger::progressLogger()) {
        if (kind == TraceKind::Dedup)
            logger->logDedupTraceflush(text, flush);
        else
            logger->logInteractiveTraceflush(text, flush);
        return;
    }
    qCInfo(lcBackupSetDb).noquote() << text;
}
}  // namespace

void setTraceSink(TraceSink sink) {
    std::lock_guard lock(sinkMutex);
    sinkRef() = std::move(sink);
}

void logDedupTraceflush(const QString& text, bool flush) { emitLine(TraceKind::Dedup, text, flush); }
void logInteractiveTraceflush(const QString& text, bool flush) { emitLine(TraceKind::Interactive, text, flush); }

}  // namespace cx::backupsetdb
