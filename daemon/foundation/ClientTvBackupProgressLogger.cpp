#include "daemon/foundation/ClientTvBackupProgressLogger.h"

#include "daemon/foundation/TvBackupProgressLogger.h"

using namespace cx::foundation::logdetail;

void CwriteToFile(const QString& path, const QString& text) { writeToFile(path, text); }
int CflushFileData(const QString& path) { return flushFileData(path); }
int CreadFile(const QString& path) { return readFile(path); }

namespace {
void writeAndEmpty(const QString& path, QString& buffer) {
    writeBufferToTarget(path, buffer);
    buffer.clear();
}
}  // namespace

void ClientTvBackupProgressLogger::trace(const char* key, const QString& text, bool flush) {
    if (text.isNull()) return;
    std::lock_guard lock(mutex_);
    const QString path = targetPath(QString::fromLatin1(key));
    QString& b = buffers_[path];
    b += applyNameReplacements(traceLine(text), false);
    if (b.size() > kWriteThreshold || flush) writeAndEmpty(path, b);
}

void ClientTvBackupProgressLogger::session(const char* key, const QString& text, bool flush, bool sync,
                                           bool sizeLimit) {
    std::lock_guard lock(mutex_);
    const QString path = targetPath(QString::fromLatin1(key), sync);
    QString& b = buffers_[path];
    b += applyNameReplacements(sessionLine(text.isNull() ? QString("") : text), sync);
    if (b.size() > kWriteThreshold || flush) writeAndEmpty(path, b);
    if (sizeLimit) applySizeLimit(path);
}

void ClientTvBackupProgressLogger::givenFile(QHash<QString, QString>& buffers, const QString& text,
                                             const QString& path, bool flush) {
    std::lock_guard lock(mutex_);
    QString& b = buffers[path];
    if (!text.isNull()) b += applyNameReplacements(plainLine(text), false);
    if (text.isNull() || flush || b.size() > kWriteThreshold) writeAndEmpty(path, b);
}

void ClientTvBackupProgressLogger::logDaemonSessionflush(const QString& text, bool flush) {
    session("ScheduledBackupLog", text, flush, false, true);
}
void ClientTvBackupProgressLogger::logSyncInteractiveSessionflush(const QString& text, bool flush) {
    session("SyncInteractiveSessionLogFilePath", text, flush, true, false);
}
void ClientTvBackupProgressLogger::logTarvexSessionflush(const QString& text, bool flush) {
    session("InteractiveSessionLog", text, flush, false, false);
}
void ClientTvBackupProgressLogger::writeSessionLogToFileflush(const QString& text, const QString& path,
                                                              bool flush) {
    givenFile(givenFiles_, text, path, flush);
}
void ClientTvBackupProgressLogger::logInteractiveTraceflush(const QString& text, bool flush) {
    trace("InteractiveTraceFilePath", text, flush);
}
void ClientTvBackupProgressLogger::logAppInterfaceTraceflush(const QString& text, bool flush) {
    trace("AppInterfaceTraceFilePath", text, flush);
}
void ClientTvBackupProgressLogger::logDaemonTraceflush(const QString& text, bool flush) {
    if (text.isNull()) return;
    std::lock_guard lock(mutex_);
    const QString path = targetPath(QStringLiteral("DaemonTraceFilePath"));
    QString& b = buffers_[path];
    if (!text.isEmpty()) b += applyNameReplacements(traceLine(text), false);
    if (b.size() > kWriteThreshold || flush) writeAndEmpty(path, b);
}
void ClientTvBackupProgressLogger::writeUsingMainThread() {
    std::lock_guard lock(mutex_);
    const QString path = targetPath(QStringLiteral("DaemonTraceFilePath"));
    const QString b = buffers_.value(path);
    if (!b.isEmpty()) writeBufferToTarget(path, b);
}
void ClientTvBackupProgressLogger::refreshSessionLogBuffer() {
    std::lock_guard lock(mutex_);
    givenFiles_.clear();
}

void ClientTvBackupProgressLogger::logDaemonSessionforTvCleanupflushforUser(const QString& text, bool flush,
                                                                            const QString&) {
    session("ScheduledBackupLog", text, flush, false, true);
}
void ClientTvBackupProgressLogger::logTarvexSessionforTvCleanupflushforuser(const QString& text, bool flush,
                                                                            const QString&) {
    session("InteractiveSessionLog", text, flush, false, false);
}
void ClientTvBackupProgressLogger::writeSessionLogforTvCleanupToFileflushforUser(const QString& text,
                                                                                 const QString& path,
                                                                                 bool flush, const QString&) {
    givenFile(givenFilesCleanup_, text, path, flush);
}
void ClientTvBackupProgressLogger::clearLogs(const QString& path) { applySizeLimit(path); }
