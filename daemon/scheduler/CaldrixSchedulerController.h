#pragma once
// The daemon's scheduler: a thread of its own reads every user's schedule
// archive each 30 s, starts at most one due job (start type 1) through the
// controller after its start checks, watches the running job's cut-off time and
// battery, resets the items after the job, and asks the monitor before
// powering off after a job (docs/scheduler.md).
#include <QDateTime>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/ScheduleItem.h"
#include "daemon/core/SubsystemServices.h"
#include "daemon/scheduler/CaldrixZebCDPBackupController.h"
#include "daemon/scheduler/SchedulerHost.h"
#include "daemon/scheduler/VerifySelection.h"

namespace cx::scheduler {

class CaldrixControllerHousekeeping;

class CaldrixSchedulerController : public cx::core::ISchedulerServices {
public:
    static constexpr qint64 kTickMs = 30000;
    static constexpr qint64 kShutdownCheckMs = 5000;
    static constexpr qint64 kShutdownAfterMs = 60000;

    explicit CaldrixSchedulerController(SchedulerHost& host);
    ~CaldrixSchedulerController() override;  // stops the thread

    // Start-up: archive upkeep, battery presence; then the thread.
    void inititalizeScheduler();
    void startScheduleWatching();
    // Ends the thread (and any shutdown wait) and joins it; idempotent.
    void stopScheduleWatching();

    // One tick of the thread (tests call it directly).
    void readSchedulerSettingPlist();

    // ISchedulerServices.
    void startScheduler() override;
    void stopScheduler() override { stopScheduleWatching(); }
    void stopShutdownTimer() override;
    void removeAllSchJobFromAllProfileForAUserFromPlistandProfile(const QString& user, const QString& profile) override;
    void printSchedularData() override;
    QDateTime currentConsideredScheduleTime() override;
    // The controller's housekeeping (CaldrixControllerHousekeeping.cpp); set before start.
    void setHousekeeping(std::shared_ptr<CaldrixControllerHousekeeping> housekeeping) {
        housekeeping_ = std::move(housekeeping);
    }
    void setPermission() override;
    void killPreviousTarvexSchRsyncExcutables() override;
    void cleanExecutables() override;
    void cleanupLogFiles() override;
    void checkForApplicationSupportFolders() override;

    // Continuous protection: the driver the owner made (not owned; null: none).
    void setCDPDriver(CaldrixZebCDPBackupController* driver) { cdp_ = driver; }
    bool hasCDPController() override { return cdp_ && cdp_->hasWatcher(); }
    bool isCDPRunning() override { return cdp_ && cdp_->isCDPRunning(); }
    std::pair<QString, QString> cdpControllerOwner() override {
        return cdp_ ? cdp_->owner() : std::pair<QString, QString>{};
    }
    void stopCDPController() override {
        if (cdp_) cdp_->stopCDPController();
    }
    QStringList cdpBackupSetArray() override { return cdp_ ? cdp_->backupSetArray() : QStringList(); }
    void excludeChanged() override {
        if (cdp_) cdp_->excludeChanged();
    }
    void changeBackupSetArray() override {
        if (cdp_) cdp_->changeBackupSetArray();
    }
    void timerCallForInitilazeCDP(const QVariantMap& details) override {
        // Both spellings reach here (sign-in: "UserName"/"Profile"; restarts: "userName"/"profileName").
        const QString user = details.value("UserName", details.value("userName")).toString();
        initializeCDPControllerForUserforProfile(user, details.value("Profile", details.value("profileName")).toString());
    }
    void initializeCDPControllerForUserforProfile(const QString& user, const QString& profile) override {
        if (cdp_) cdp_->initializeCDPControllerForUser(user, profile);
    }
    // Verify selection (not owned; null: none).
    void setVerifySelection(VerifySelection* verify) { verify_ = verify; }
    void enumerationNowFromSettinginProfile(const QString& user, const QString& profile) override {
        if (verify_) verify_->enumerationNowFromSettinginProfile(user, profile);
    }

    // End of a scheduled job (the pipeline).
    void resetSchedulerPlistAfterScheduleOperationWithDetails(const QVariantMap& details);
    void scheduleOperationCompletedWithDetails(const QVariantMap& details);
    void resetSchedulerFlagOnScheduleOperationCompletion();
    bool isOnlineScheduleBackupRunningForUSerandprofile(const QString& account, const QString& profile);
    // The account script's reply for the considered account (server names, plan).
    void updateUserDataAndCurrentSchedularPlistLoginScriptDelegate(const QVariantMap& reply);
    bool isAnyScheduleOperationInProgress() const;

    // Start checks; errorMsg/logsUpdateType/shouldAddViewLogsWithDetail hold the outcome.
    bool shouldStartScheduleOperationForCurrentScheduleItem();
    QString errorMsg() const;
    int logsUpdateType() const;
    bool shouldAddViewLogsWithDetail() const;

    // Cut-off, battery, wake, shutdown.
    void checkForBatteryPower();
    void checkCancellationFlagsForCurrentScheuleOperation();
    bool shouldStopScheduleOperationDueToCuttOff();
    bool shouldStopScheduleOperationDueLowBattery();
    bool shouldSkipScheduleDueToLowBattery();
    bool shouldPreventSystemSleepForOngoingScheduleOperation();
    void wakeSystemForUpcomingScheduleOperation();
    void resetScheduledSleep();
    void resetScheduleWakeMembers();
    bool didWakeUpSystemFromSleepDuringBackup() const { return didWake_.load(); }
    // Asks the monitors (or powers off at once when none runs); the thread's
    // checks power off once more than 60 s passed without an answer.
    void handleShutdown();
    void checkTime();

    // Archive upkeep.
    void resettingOldSchedules();
    void configureScheduledItems();
    void resetTimeAndSettingAfterScheduleOperation(const std::optional<QVariantMap>& details,
                                                   const ScheduleOwner& owner);

    // Paths of an owner.
    static QString archivePathFor(const ScheduleOwner& owner);

private:
    struct Considered {
        ScheduleOwner owner;
        CaldrixScheduleItem item;
        QString account;
    };
    enum class Next { Continue, EndTick };

    Next considerItem(const ScheduleOwner& owner, const CaldrixScheduleItem& item, bool anyImmediate);
    bool shouldStartMissedScheduleJob(const Considered& c);
    void resetCrossedItem(const Considered& c);
    void checkBackupFailurNotification(const Considered& c);
    void stopZebCDPBackup(const Considered& c);
    void skipScheduleOperation(const Considered& c);
    void startSceduleOperation(const Considered& c);
    void setBackupUserDetailPlist(const Considered& c);
    void updateLogoutStateForCrossedItem(const CaldrixScheduleItem& item);
    void removeFinishedItems(const ScheduleOwner& owner);
    void writeSchedulerState();
    void stopSceduleOperationWithCancellationType(int type);
    bool isSchedulesDisabled();
    bool isAccountValidForScheduleOperation(const Considered& c);
    bool shouldStartScheduleDestinationBackup(const Considered& c, bool express);
    bool isAccountValidForDestinationBackup(const Considered& c, bool express);
    bool shouldSkipOperationDueToOtherHighPriorityOperationInProgress(const Considered& c);
    bool shouldSkipOperationDueQuotaExceededForRsyncUsers(const Considered& c);
    bool lowBatteryFor(const Considered& c);
    bool shouldWakeForUserforProfile(const QString& account, const ScheduleOwner& owner);
    QVariantMap userDefaultsEntry(const QString& account, const ScheduleOwner& owner);
    std::optional<Considered> current() const;
    ScheduleArchiveAccess accessFor(const ScheduleOwner& owner) const;
    // Waits on the thread's condition; false once asked to stop.
    bool waitFor(qint64 ms);
    void threadMain();
    void trace(const QString& text) const;

    SchedulerHost& host_;
    CaldrixZebCDPBackupController* cdp_ = nullptr;
    VerifySelection* verify_ = nullptr;
    std::shared_ptr<CaldrixControllerHousekeeping> housekeeping_;
    mutable std::mutex mutex_;  // guards the fields below
    std::optional<Considered> considered_;
    bool inProgress_ = false;
    QString errorMsg_;
    int logsUpdateType_ = 0;
    bool shouldAddViewLogsWithDetail_ = false;
    long skipSchduleCounter_ = 0;
    std::optional<QDateTime> shutdownStartTime_;
    std::optional<QDateTime> scheduledSystemWakeDate_;
    QDateTime cutoffJobStart_;
    bool cutoffDone_ = false;

    std::atomic<bool> isSystemWithBatteryPower_{false};
    std::atomic<bool> didWake_{false};
    std::atomic<bool> stop_{false};
    std::condition_variable wake_;
    std::mutex threadMutex_;
    std::thread thread_;
};

}  // namespace cx::scheduler
