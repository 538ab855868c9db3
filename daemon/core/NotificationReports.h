#pragma once
// What the user is told when a job of the older execution path ends, once per
// job: the desktop notification to the monitor of the job's profile and the
// e-mail status report posted to the maker's notification service, with the
// follow-ups (protection work, session log, restored items handed to the
// user, extended attributes, thumbnails). The job's state is what the older
// path records while it runs; the neighbouring work is reached through Host.
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace cx::core {

class IWebRequestServices;

// The schedule item of the job (the fields the report reads).
struct NotificationScheduleItem {
    QString profileName, caldrixUserName, username;
    QDateTime scheduleTime;
    int frequency = 0;   // 2 daily, 5 weekdays
    int backupType = 0;  // 0 online, 1 local
    bool desktopNotification = false;
};

// The job state the older execution path records (names as the path keeps them).
struct NotificationJobState {
    NotificationScheduleItem gCurrentSchedule;
    QString signedInUser, currentOperationProfile;
    bool isRestore = false, mIsLocalBackup = false;
    int mSuccessCount = 0, mFailureCount = 0, mFileInSyncCount = 0, mTotalFileCount = 0;
    quint64 mTotalBackedupSize = 0;
    qint64 numberOfFilesInSync = 0;
    int accountType = 0;  // 0 EUserNone
    QString mSessionFilePath;
    QDateTime scheduleStartTime, scheduleFinishTime, cutOffTime;
    QString userScheduledDate, userFrequency;
    bool mIsBackupCancel = false, isBatteryBackupStopped = false, mDestinationNotFound = false;
    bool mAccountUnderMaintananceErrFlag = false, mIsCutoffBackup = false, mIsUnauthorizedUser = false;
    bool isBackupSetNil = false, bNoBackup2GBLimit = false, mIsDiskEjectedWhileBackupIsInprogress = false;
    bool isValidUser = true, shouldSendEmailNotification = false, memailNotify = false;
    bool shouldDisplayDesktopNotificationForEnterpriseAccount = true, mIsShuttingDown = false;
    bool isCleanUpCalledOnce = false, mCleanupCalledOnce = false, mSentOnce = false;
    bool isEmailNotificationSentForSchBackup = false, mIsScheduleJobFinished = false;
    bool hasEjectedVolumes = false;  // the scheduled backup's ejected-volume set is not empty
    int isFailureMessage = 0;
    int operationOutcome = 0;  // 0 success, 1 success within the threshold, 2 failure
    QString backupStatus;
    bool mIsZebUser = false;
    QStringList mAllSelectedPaths;
};

class NotificationReports {
public:
    struct Host {
        std::function<IWebRequestServices*()> web;  // the e-mail request and the proxy domain check
        std::function<bool(const QString& user)> isDedupServer;
        // Returns at once; the work runs in the background.
        std::function<void(const QString& profile, const QString& user)> performCDPOperation;
        std::function<void(const QString& status)> uploadSessionLog;
        std::function<QVariantMap(const QString& scheduleUser)> notificationDetails;
        std::function<QJsonObject(const QString& user)> desktopNotificationDetails;  // quota and account kind
        std::function<void(const QJsonObject& message, int tag, const QString& profile)> sendToMonitor;
        std::function<QString(const QString& english)> translate;
        std::function<QString(const QString& user, const QString& profile)> nextScheduledItemText;
        std::function<int(const QString& user)> batteryButtonStatus;
        std::function<bool(const QString& user)> powerOffAfterScheduledJob;
        std::function<QString()> errorLogContent;
        std::function<void(const QString& line)> logDaemonSession;
        std::function<void(const QString& text, const QString& file)> writeSessionLog;
        std::function<void()> restoreExtendedAttributes;
        std::function<void()> uploadResidualThumbnails;
        // Hands what the restore made below the folder to the user (links never followed).
        std::function<void(const QString& folder, const QString& user, qint64 sinceSecs)> giveRestoredItemsToUser;
        std::function<QString()> consoleUser;
        std::function<QDateTime()> now;
    };
    NotificationReports();
    explicit NotificationReports(Host host);
    ~NotificationReports();  // waits for the ownership step
    NotificationReports(const NotificationReports&) = delete;
    NotificationReports& operator=(const NotificationReports&) = delete;

    NotificationJobState& state() { return state_; }
    void sendNotificationReports(const QString& status);
    // Hands the restored items of the job to its profile user (on the caller's thread).
    void changeRestoreLocationPermission();
    // Waits for ownership steps started so far.
    void waitForBackgroundWork();

    // The parts, public for the tests.
    QJsonObject desktopNotificationDetails(const QString& status, bool* send);
    QString emailBody(const QString& status);
    QString emailSubject() const;
    static QString replcaeSpecialCharacters(const QString& text);

private:
    QString tr(const QString& english) const { return host_.translate(english); }
    QString kindKey(const char* online, const char* local, const char* restore) const;
    bool lowBatteryStop() const;
    void sendDesktopNotification(const QString& status);
    void sendEmailReport(const QString& status);
    void trace(const QString& text) const;
    IWebRequestServices& web() const;
    void giveRestoredItems(const NotificationScheduleItem& item, const QDateTime& start) const;

    Host host_;
    NotificationJobState state_;
    QVariantMap settings_;
    std::mutex threadsMutex_;
    std::vector<std::thread> threads_;
};

}  // namespace cx::core
