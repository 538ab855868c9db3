#pragma once
// The per-account backup-failure record ("BackupFailCountFilePath") of
// scheduled jobs that failed, read by the monitor for its seven-day alert, and
// the account plan, quota notices and desktop-notification details.
#include <QString>
#include <QVariantMap>
#include <functional>
#include <mutex>

#include "common/ScheduleItem.h"
#include "daemon/core/AccountPlan.h"
#include "daemon/scheduler/SchedulerHost.h"

namespace cx::scheduler {

// Records a failed scheduled job (item may be null) with its reason. Failures
// on the record's own day are not counted; a record of another account is left alone.
void writeBackupFailureCountToFilebackupFailureMsg(const CaldrixScheduleItem* item, const QString& account,
                                                   const QString& message);
// Whether an archive of the owners holds an item with exactly this "username".
bool isScheduleExistForUser(const QString& username, const QList<ScheduleOwner>& owners);

using AccountPlan = cx::core::AccountPlan;
AccountPlan setIsBusinessUser(const QString& plan);
// From the account's plan file and business-flag file.
AccountPlan isBusinessUser(const QString& account);

// The quota-exceeded notices of one run: given at most once, never for business accounts.
class QuotaNotices {
public:
    using Sink = std::function<void(const QString& logText, const QString& notification)>;
    void resetForRun();
    // True when the notice was given now.
    bool writeQuotaExcededDetailsToLogSendnotification(const QString& account, const Sink& sink);
    bool writeHardLimitDetailsToLogSendnotification(const QString& account, const Sink& sink);

private:
    bool give(const QString& account, const QString& text, const Sink& sink);
    std::mutex mutex_;
    bool given_ = false;
};

// "Username", "UsedQuota", "TotalQuota", "PercentageQuota", "AccountType", "ShouldForceHide".
QVariantMap constructDetailsforDesktopNotificationWindowForUser(const QString& account, bool cdpRunning);

}  // namespace cx::scheduler
