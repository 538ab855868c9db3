#pragma once
// Where the database code writes its trace lines: the deduplication trace and
// the interactive trace of the daemon's progress logger. Tests and the daemon's
// start-up can install their own sink.
#include <QString>
#include <functional>

namespace cx::backupsetdb {

enum class TraceKind { Dedup, Interactive };
using TraceSink = std::function<void(TraceKind, const QString& text, bool flush)>;

void setTraceSink(TraceSink sink);  // empty sink restores the default
void logDedupTraceflush(const QString& text, bool flush = false);
void logInteractiveTraceflush(const QString& text, bool flush = false);

}  // namespace cx::backupsetdb
