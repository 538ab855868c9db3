#pragma once
// The logs one backup or restore leaves for the user: the session log with its
// "_info" and ".summary" files, the activity-log record (in progress while it
// runs, completed at the end), the failed-days state, the session-upload file
// and the completion message to the application and the monitor.
#include <QDateTime>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <mutex>

#include "common/ActivityLog.h"
#include "daemon/oplogs/CompletionStatus.h"
#include "daemon/operations/CaldrixCoreOperationServices.h"
#include "daemon/operations/CaldrixCoreOperationProgress.h"

class CaldrixUserData;
class CaldrixOperationDataModel;

namespace cx::oplogs {

class ClientOnlineLogController;
class CaldrixScheduleLogsController;

// The texts and codes of one operation's logs.
struct CaldrixLogsDataModel {
    QString profile, endTime, pathForDetailsLogFile;
    QString status, startTime, scheduledTime, operationDetailName, fileCountInfoStr, fileCountInfoEnglish;
    QString opLocation, dataSetcontent, finalStatusStr, operationTypeName, opExtraData, errorStr;
    QString isIntOrSchForBackupStr, isIntOrSchForBackupStrEnglish, scheduleEmailLogString;
    QString locationType, opName;
    qint64 opCode = 0;
    qint64 statusCode = 0;
    bool isPowerOffAfterScheduleJobCompletion = false;
    int LogsUpdateType = 0;
};

// The fields of a schedule record that the logs of a job that did not run need.
struct ScheduleItemFields {
    QString profileName, username, caldrixUserName;
    int scheduleType = 0, backupType = 0;
};
// Error code of a message explaining why a job did not run (0: none).
qint64 errorCodeBasedOnErrorDescription(const QString& message, const Translate& tr);

// The operation code of an activity record from detailed type, type and start type.
qint64 operationCodeFor(int detailedType, int operationType, int startType);
// The name of an operation code; "" for codes without one.
QString getOpName(qint64 code);

class CaldrixOperationLogsController : public ::CaldrixOperationLogsController {
public:
    CaldrixOperationLogsController();
    ~CaldrixOperationLogsController() override;

    void setOperationContext(const CaldrixOperationLogsContext& context) override;
    void initializeLogsInfoWithUserDataprofileandOpdata(const QString& user, const QString& profile,
                                                       const QVariantMap& opData) override;
    void setNotifySpecialFailureState(bool v) override { notifySpecialFailureState_ = v; }
    void setShouldIgnoreFilePermission(bool v) { shouldIgnoreFilePermission_ = v; }
    void updateTaskStartStatusInLogFiles(int operationType) override;
    void updateProgressInLogsFileWithMsgisErrorisFlush(const QString& text, bool isError, bool flush) override;
    void removeSuccessFileEntries(const QStringList& paths);
    void updateCompleteStatusInInLogFileswithStatusDatashouldShowDesktopEmailNotifications(int status,
                                                                                    const QVariantMap& message,
                                                                                    bool notify) override;
    bool deleteInProgressLogsXmlNodes() override;

    // Start of the logs; `skipped` for a job that was skipped.
    void updateTaskStartStatus(bool skipped);
    QString logXmlFilePathNew(const QString& startTime) const;
    bool createViewLogsXmlFile();
    void showProgressInViewLogs();
    QString getCutOfTime() const;
    QString getBandwidthThrottleVale() const;
    void updateOnlineBackupSuccessTimeForFailedDaysDesktopNotification();
    void updateScheduleBackupStatusAndTimeForFailedDaysDesktopNotificationWithStatusfailureMessagescheduleTime(
        int status, const QString& message, const QString& scheduleTime);

    // Where the logs go; by default the profile home's session-logs folder.
    void setSessionLogsFolder(const QString& folder) { sessionLogsFolder_ = folder; }
    QString sessionLogsFolder() const;
    void setTranslate(Translate t) { tr_ = std::move(t); }
    void setCallFromSkipLogs(bool v) { isCallFormSkipLogs_ = v; }
    // The schedule time the scheduler is handling (failed-days record).
    void setCurrentScheduleTimeSource(std::function<QString()> f) { currentScheduleTime_ = std::move(f); }

    const CaldrixLogsDataModel& logsDataModel() const { return data_; }
    CaldrixLogsDataModel& mutableLogsDataModel() { return data_; }
    const CaldrixCoreOperationStatsModel& operationStatsModel() const { return stats_; }
    void setOperationStatsModel(const CaldrixCoreOperationStatsModel& s) { stats_ = s; }
    ClientOnlineLogController* onlineLogController() const { return online_.get(); }
    QVariantMap tmpDict() const;
    QStringList traceLines() const;  // lines this controller sent to the interactive trace

    // Logs of jobs that did not run.
    void displayScheduleLogsanderrorshouldAddViewLogs(const ScheduleItemFields& item, const QString& error, bool add);
    void displayCDPLogsshouldAddViewLogs(const QString& error, bool add);
    void initializeSchLogsInfoWithUserData(const ScheduleItemFields& item);
    void initializeCDPLogsInfoWithUserData();
    std::shared_ptr<CaldrixOperationDataModel> setOperationForSchandDetailType(int scheduleType, int backupType);
    std::shared_ptr<CaldrixOperationDataModel> setOperationForCDP();
    void showLogsWitMsgshouldAddViewLogs(const QString& message, bool add);
    void setUserDataWithUserNameandProfile(const QString& user, const QString& profile);
    // The schedule notice (message, details, e-mail): by default the schedule-logs
    // controller's notification and e-mail; a hook replaces it (tests).
    void setScheduleNoticeHook(std::function<void(const QString&, bool, bool)> f) { scheduleNotice_ = std::move(f); }
    void setDataAndShowSchLogsWithDetailsshouldDisplayEmailNotification(const QString& message, bool details, bool email);
    CaldrixScheduleLogsController* schLogsController() const { return schLogs_.get(); }

    void setOperationDetails();
    // The completion message as it goes to the clients (empty while writing skip logs).
    QVariantMap completionMessageFor(const QVariantMap& message) const;

    // Desktop backup report of online backups and restores.
    void initializeDesktopBackupReport();
    void desktopReportOpeningLines();
    void updateTaskCompleteStatusInDesktopBackupReport();
    cx::activitylog::Record completedRecordForUpload() const;
    // Where the report's files go: "<root user folder>/SessionUpload"; resolved by default.
    void setSessionUploadFolder(const QString& folder) { sessionUploadFolder_ = folder; }
    QString sessionUploadFolder() const;

private:
    QString kindName() const;
    void prepareSkippedJob(const QString& user, const QString& profile, std::shared_ptr<CaldrixOperationDataModel> data);
    void setMpcName(const QString& user);
    void setServerRootAndDeviceID(const QString& user);
    void createDetailsFileForLogs();
    void writeDataAtTheOffSet(const QString& path, const QString& text);
    void removeRetainedLinesLocked();
    void createSummaryFileForLogs();
    void updateTaskCompleteStatusInDetailsLogsFile();
    void updateClientWithCompleteStatus(const QVariantMap& message);
    void sendInProgressMessage(const QJsonObject& message);
    bool addRecord(const cx::activitylog::Record& record);
    cx::activitylog::Record completedRecord() const;
    cx::activitylog::Record inProgressRecord(const QVariantMap& data) const;
    QString contentText() const;
    CompletionInputs completionInputs(int completionCode) const;
    void writeTrace(const QString& text);
    QString tr(const QString& english) const { return tr_ ? tr_(english) : english; }
    QString home() const;
    QString userPath(const QString& key) const;
    QVariant readUserPlistAt(const QString& path) const;
    template <typename F>
    auto asProfileUser(F&& f) const;
    bool isCDP() const;
    int opType() const;
    int startType() const;

    CaldrixOperationLogsContext ctx_;
    QString user_;
    CaldrixLogsDataModel data_;
    CaldrixCoreOperationStatsModel stats_;
    bool hasStats_ = false;
    QStringList dataSet_;
    QString version_, releaseDate_, computerName_, versionEnglish_, releaseDateEnglish_, computerNameEnglish_;
    QString sessionLogsFolder_, sessionUploadFolder_;
    Translate tr_;
    std::function<QString()> currentScheduleTime_;
    std::function<void(const QString&, bool, bool)> scheduleNotice_;
    bool notifySpecialFailureState_ = false, shouldIgnoreFilePermission_ = false;
    bool isCallFormSkipLogs_ = false;
    bool isWriteLogsInMid_ = false;
    quint64 offSetNumber_ = 0;
    mutable std::mutex queue_;  // "LogSerialQueue": progress lines and retained paths
    QString logDetailsSuccessFileStr_, logErrorStr_;
    QStringList updateRetainEntries_;
    mutable std::mutex stateMutex_;
    QVariantMap tmpDict_;
    QStringList trace_;
    std::unique_ptr<ClientOnlineLogController> online_;
    std::unique_ptr<CaldrixScheduleLogsController> schLogs_;
};

// Makes the daemon's operations use these logs.
void installOperationLogs();

}  // namespace cx::oplogs
