#pragma once
// A logger an operation controller owns for itself: the shared logger's line
// formats, thresholds and per-file buffers, run on the caller's thread.
#include <QHash>
#include <QString>
#include <mutex>

// The per-owner copies of the logger's file functions (same behaviour).
void CwriteToFile(const QString& path, const QString& text);
int CflushFileData(const QString& path);
int CreadFile(const QString& path);

class ClientTvBackupProgressLogger {
public:
    ClientTvBackupProgressLogger() = default;
    ClientTvBackupProgressLogger(const ClientTvBackupProgressLogger&) = delete;
    ClientTvBackupProgressLogger& operator=(const ClientTvBackupProgressLogger&) = delete;

    void logDaemonSessionflush(const QString& text, bool flush);
    void logSyncInteractiveSessionflush(const QString& text, bool flush);
    void logTarvexSessionflush(const QString& text, bool flush);
    void writeSessionLogToFileflush(const QString& text, const QString& path, bool flush);
    // A null text writes nothing; an empty one is still a line.
    void logInteractiveTraceflush(const QString& text, bool flush);
    void logAppInterfaceTraceflush(const QString& text, bool flush);
    void logDaemonTraceflush(const QString& text, bool flush);
    void writeUsingMainThread();
    void refreshSessionLogBuffer();

    void logDaemonSessionforTvCleanupflushforUser(const QString& text, bool flush, const QString& user);
    void logTarvexSessionforTvCleanupflushforuser(const QString& text, bool flush, const QString& user);
    void writeSessionLogforTvCleanupToFileflushforUser(const QString& text, const QString& path,
                                                       bool flush, const QString& user);
    void clearLogs(const QString& path);

private:
    void trace(const char* key, const QString& text, bool flush);
    void session(const char* key, const QString& text, bool flush, bool sync, bool sizeLimit);
    void givenFile(QHash<QString, QString>& buffers, const QString& text, const QString& path, bool flush);

    // Owners may log the daemon trace from several threads; one lock keeps each
    // buffer whole.
    std::mutex mutex_;
    QHash<QString, QString> buffers_;            // target path -> pending lines
    QHash<QString, QString> givenFiles_;         // writeSessionLogToFileflush
    QHash<QString, QString> givenFilesCleanup_;  // its clean-up variant
};
