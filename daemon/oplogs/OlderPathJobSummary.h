#pragma once
// The job summary of the older two-engine execution path: file counts into the
// scheduled-backup log and the job's session and summary files, the end-of-job
// messages, and the sign-out line. The job's fields belong to the daemon
// controller; it hands them over and gets the flags back.
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>

namespace cx::oplogs {

struct OlderPathJob {
    QString mSessionFilePath;
    qint64 mTotalFileCount = 0, mSuccessCount = 0, mFailureCount = 0, mVerificationFailedCount = 0;
    qint64 mFileInSyncCount = 0;
    quint64 mTotalBackedupSize = 0;
    QStringList mSkippedFiles;
    QVariantList mExcludedFiles;
    bool mISFileExcluded = false;
    bool isRestore = false, mIsLocalBackup = false, mISCDPBackupRunning = false;
    bool mAccountUnderMaintananceErrFlag = false;
    QString mBandwidthThrottingValue;
    bool isUpdatedLogFileTransferDetails = false, isUpdatedUserLogoutMsg = false, mCleanupCalledOnce = false;
    QString CurrentSchedulerUser, ScheduleOpType, signedInUser, consoleProfileUser;
    bool shouldSendScheduleProgress = false;
    bool isDedupAccount = false;
};

// What the summary reads and where it writes; each has a working default.
struct OlderPathServices {
    std::function<void(const QString& line)> scheduledLog;                      // stamped, flushed
    std::function<void(const QString& text, const QString& path)> sessionFile;  // text + "\n", flushed
    std::function<qint64()> filesInSync;
    std::function<bool()> didExclude;               // the online enumeration excluded files
    std::function<int(const QString& user)> typeOfUser;
    std::function<QStringList()> ejectedVolumes;    // during the scheduled backup
    std::function<QVariantMap()> daemonPreferences;
    std::function<void(const QJsonObject& message, int tag, bool monitorsOnly)> send;
    std::function<void()> flushLocalDatabase;
    std::function<void()> stopBandwidthTimer;
    std::function<void(bool)> setSessionUploadIsCDP;
    QString sessionLogsFolder;  // "SessionLogsNewFolderPath" value
    QString rootUserFolder;     // of the scheduled user
    QString applicationName;
};

class OlderPathJobSummary {
public:
    explicit OlderPathJobSummary(OlderPathServices services);
    static OlderPathServices defaultServices();

    void logFileTransferCounts(OlderPathJob& job);
    void closeBackupProgressWindow(OlderPathJob& job);
    void logoutStr(OlderPathJob& job);

private:
    OlderPathServices s_;
};

}  // namespace cx::oplogs
