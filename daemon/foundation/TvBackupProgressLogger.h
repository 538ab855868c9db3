#pragma once
// The daemon's shared trace and session logger. Lines are collected per target
// file and appended to it when the buffer reaches 51,200 characters or the caller
// asks for a flush; trace and session files over 204,800 bytes are emptied unless
// logs are to be retained. Target files are path-table keys, looked up per call.
#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <memory>

// Plain file functions shared by the loggers. They never report errors.
// Appends UTF-8 text; a missing file is written whole, atomically, mode 0644.
void writeToFile(const QString& path, const QString& text);
// Opens for appending (creating the file) and closes: close()'s result, 0 when unopenable.
int flushFileData(const QString& path);
// First byte of the file, EOF (-1) when empty, 0 when unopenable.
int readFile(const QString& path);

namespace cx::foundation {

// An outgoing HTTP request as it is described in the daemon trace. A null
// method or body means the request has none.
struct LoggedHttpRequest {
    QUrl url;
    QString method;
    QVariantMap headers;  // field name -> value text
    QByteArray body;
};

// The description logScriptRequest writes, with every credential value masked.
QString describeRequestForTrace(const LoggedHttpRequest& request);
// Replaces the value of every credential-like field (password, key, token,
// secret, authorization, cookie) in a JSON / form / query text with asterisks.
QString maskCredentialsInText(const QString& text);
bool isCredentialFieldName(const QString& name);

namespace logdetail {
inline constexpr qsizetype kWriteThreshold = 51199;     // written when longer than this
inline constexpr qint64 kSizeLimitBytes = 204800;       // emptied when larger than this
inline constexpr char kMaskedValue[] = "********";

// "EEE LLL d yyyy hh:mm:ss a" of the platform clock's current time.
QString timeStamp();
QString traceLine(const QString& text);    // "<date> : <text> \n"
QString sessionLine(const QString& text);  // "Information : <date> : <text> \n"
QString plainLine(const QString& text);    // "<text>\n"
// The "::tarvex" (and for the sync session log "in tarvex" / "caldrix") renames.
QString applyNameReplacements(const QString& line, bool syncSession);
// "ShouldRetainLogs" of the retain-settings plist is the text "1".
bool shouldRetainLogs();
// Empties the file when it is larger than the size limit and logs are not retained.
void applySizeLimit(const QString& path);
// Writes a buffer to a logger target: only absolute paths; a missing folder is
// created root-owned 0755 first.
void writeBufferToTarget(const QString& path, const QString& buffer);
// Path of a path-table key as the logger uses it ("" when the table has no
// usable absolute path for it).
QString targetPath(const QString& key, bool standardize = false);
}  // namespace logdetail

}  // namespace cx::foundation

class TvBackupProgressLogger {
public:
    // The process-wide logger, created on first use.
    static TvBackupProgressLogger* progressLogger();

    TvBackupProgressLogger();
    ~TvBackupProgressLogger();
    TvBackupProgressLogger(const TvBackupProgressLogger&) = delete;
    TvBackupProgressLogger& operator=(const TvBackupProgressLogger&) = delete;

    // Trace kinds. A null text writes nothing; an empty one adds no line but a
    // flush writes what is pending.
    void logDaemonTraceflush(const QString& text, bool flush);
    void logInteractiveTraceflush(const QString& text, bool flush);
    void logOperationTraceflush(const QString& text, bool flush);
    void logAppInterfaceTraceflush(const QString& text, bool flush);
    void logRemoteTraceflush(const QString& text, bool flush);
    void logDedupTraceflush(const QString& text, bool flush);
    void logScheduleTraceflush(const QString& text, bool flush);
    void postRequestTraceflush(const QString& text, bool flush);
    // Describes an HTTP request in the daemon trace, credentials masked.
    void logScriptRequest(const cx::foundation::LoggedHttpRequest& request);

    // Session logs (scheduled backup, interactive, sync) and a given session file.
    void logDaemonSessionflush(const QString& text, bool flush);
    void logTarvexSessionflush(const QString& text, bool flush);
    void logSyncInteractiveSessionflush(const QString& text, bool flush);
    void writeSessionLogToFileflush(const QString& text, const QString& path, bool flush);

    // Session logs of the legacy account clean-up; the user changes nothing written.
    void logDaemonSessionforTvCleanupflushforUser(const QString& text, bool flush, const QString& user);
    void logTarvexSessionforTvCleanupflushforuser(const QString& text, bool flush, const QString& user);
    void writeSessionLogforTvCleanupToFileflushforUser(const QString& text, const QString& path,
                                                       bool flush, const QString& user);

    // Applies the size limit to one file.
    void clearLogs(const QString& path);
    // Forgets the pending lines of writeSessionLogToFileflush.
    void refreshSessionLogBuffer();
    // Writes the pending daemon-trace lines without forgetting them.
    void writeUsingMainThread();

    // Pending lines of three trace kinds.
    QString mDedupTraceMsgs() const;
    void setMDedupTraceMsgs(const QString& value);
    QString mDaemonTraceMsgs() const;
    void setMDaemonTraceMsgs(const QString& value);
    QString mScheduleTraceMsgs() const;
    void setMScheduleTraceMsgs(const QString& value);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
