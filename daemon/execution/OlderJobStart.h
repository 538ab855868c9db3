#pragma once
// The start of an older-path job on the daemon's two engines: the checks and
// resets of `ExecuteBackup` and `ExecuteRestore`, the per-job defaults
// (`loadBackupDefaults`, with its one bandwidth-throttle timer) and the stop at
// the cut-off time. Nothing in the daemon starts such a job; the tests reach it
// here. What the job start hands on (the list writer, the restore lists, the
// schedule update, messages and logs) goes through the host.
#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/ScheduleItem.h"
#include "daemon/enumeration/ThumbnailOperationManager.h"

namespace cx::execution {

// Files the job start reads (already filled for the job's account and profile).
struct OlderJobFiles {
    QString notificationDetails;    // "NotificationDetailsRootFilePath"
    QString daemonPreferences;      // "DeamonPreferencePath"
    QString multiplePCState;        // "MultiplePCStateFilePath"
    QString logoutState;            // "LogoutStatePath"
    QString destinationDrive;       // "DestinationDrivePath" (text: the drive's path)
    QString applicationPreference;  // "ApplicationPreferenceFile"
    QString restorePath;            // "<UserFolder>/RestorePath" (text: the restore location)
    QString applicationName = QStringLiteral("Caldrix");
};

struct OlderJobHost {
    // A message to the monitors; with `toUserClients` also to the account user's clients.
    std::function<void(const QJsonObject& message, int tag, bool toUserClients)> send;
    std::function<void(const QString&)> trace;
    std::function<void(const QString&)> sessionLog;
    std::function<void(const QString&)> daemonSessionLog;
    // The schedule's failure count (seven-day failure file) with its text.
    std::function<void(const QString& message)> countFailure;
    std::function<void()> postScheduleSettings;
    std::function<void(const QString& text)> sendNotificationReports;
    std::function<void()> clearSchedulerStatus;
    std::function<void()> setSchedulerBackupStatus;
    // The list writer of a backup (runs on the job's own thread).
    std::function<void(const QStringList& backupSet, const QString& destination)> writeBackupsetObjectsToFile;
    // The restore lists, written on the caller's thread; answers how many list files.
    std::function<int(const QVariantList& restoreSet)> writeRestoreSetObjectsToFile;
    std::function<void(const QString& value)> writeThrottleValue;
    // The console user is signed in to the job's profile (progress may go to the user's clients).
    std::function<bool()> consoleUserInJobProfile;
    std::function<bool(const QString& path)> isFATFileSystem;
    std::function<bool()> isWifiDisk;
    std::function<bool()> isOwnWifiDevice;
    // Readable and writable by the job's local user (never root's answer).
    std::function<bool(const QString& path)> isWritableForProfile;
    std::function<void()> startSizeCalculation;
    std::function<void()> updateBandwidthThrottleInfo;
    std::function<void()> stopEngines;
};

struct OlderJob {
    QString accountUser;
    QString profile;                         // the local user the job runs for
    std::optional<CaldrixScheduleItem> schedule;  // none: a continuous backup
    bool continuous = false;
    bool local = false;
    bool dedup = false;                      // account kind 1 or 2
    QString serverRoot;                      // deduplicating accounts: the device's root
    ThumbnailAccount thumbnailAccount;
    QStringList selectedFilePaths;
    QVariantList selectedRestoreFilePaths;
};

class OlderJobStart : public QObject {
public:
    static constexpr int kListSize = 950;

    OlderJobStart(OlderJobFiles files, OlderJobHost host, QObject* parent = nullptr);
    ~OlderJobStart() override;

    // The job to start next (the caller fills it as the controller's fields would be).
    void setJob(OlderJob job) { job_ = std::move(job); }
    void setThumbnailManager(std::shared_ptr<ThumbnailOperationManager> m) { thumbnails_ = std::move(m); }

    void ExecuteBackup();
    void ExecuteRestore();
    void loadBackupDefaults();
    void stopBackupDueToCutoff();
    // Blocks while both engines have taken their list and wait for the writer.
    void sleepUntilNextBackup();
    void setEnumerationChecked(int engine, bool checked);
    bool isJobsInProgress() const { return backupRunning_ || isRestore_; }
    // The list writer marks the job running / the walk over.
    void setBackupRunning(bool on) { backupRunning_ = on; }
    // The writer thread of the last backup, joined.
    void waitForListWriter();

    // State the later steps read.
    QString scheduleOpType() const { return scheduleOpType_; }
    QString destinationPath() const { return destinationPath_; }
    bool shouldStartEngineTwo() const { return shouldStartEngineTwo_; }
    bool useSSL() const { return useSSL_; }
    bool isFatFS() const { return isFatFS_; }
    bool isRestore() const { return isRestore_; }
    bool isBackupSetNil() const { return isBackupSetNil_; }
    bool isCutoffBackup() const { return cutoffBackup_; }
    bool enableCutoffFlag() const { return enableCutoff_; }
    QDateTime cutOffTime() const { return cutOffTime_; }
    bool isMultipleMacBackup() const { return multipleMac_; }
    QString throttleValue() const { return throttleValue_; }
    QTimer* bandwidthThrottleTimer() const { return throttleTimer_; }
    bool filesEnumerationDone() const { return filesEnumerationDone_; }
    double usedQuota() const { return usedQuota_; }

    // The quota details the start reads (MiB).
    void setQuotaDetails(double used, double total) { quotaUsed_ = used, quotaTotal_ = total; }

private:
    void trace(const QString& t) const;
    void send(const QJsonObject& m, int tag, bool alsoUser);
    void sendStart();
    void sendStatusAndToolTip(bool restore);
    void failEmptyBackupSet();
    void failRestore(const QString& sessionText, const QString& daemonText, const QString& notification);
    QString readText(const QString& path) const;

    OlderJobFiles files_;
    OlderJobHost host_;
    OlderJob job_;
    std::shared_ptr<ThumbnailOperationManager> thumbnails_;
    QString scheduleOpType_, destinationPath_ = QStringLiteral("/"), throttleValue_;
    bool shouldStartEngineTwo_ = true, useSSL_ = true, isFatFS_ = false, isRestore_ = false;
    bool isBackupSetNil_ = false, cutoffBackup_ = false, enableCutoff_ = false, multipleMac_ = false;
    bool filesEnumerationDone_ = false, shouldSendScheduleProgress_ = false;
    std::atomic<bool> backupRunning_{false};
    double usedQuota_ = 0, totalAvailableQuota_ = 0, quotaUsed_ = 0, quotaTotal_ = 0;
    QDateTime cutOffTime_;
    QTimer* throttleTimer_ = nullptr;
    std::mutex enumLock_;
    std::condition_variable enumWake_;
    bool engineChecked_[2] = {false, false};
    std::thread writer_;
};

}  // namespace cx::execution
