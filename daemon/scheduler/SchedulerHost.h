#pragma once
// What the scheduler asks of the rest of the daemon: the controller's start and
// stop entries, the pipeline's running operations, the operation logs, the
// account script, the monitors and the machine's power. The owner (cx::Daemon)
// gives the real one; tests give a fake. Every call may come from the
// scheduler thread.
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <optional>
#include <sys/types.h>

#include "common/ScheduleItem.h"

namespace cx::scheduler {

// A local user whose home may hold a schedule archive.
struct ScheduleOwner {
    QString profile;
    QString home;
    uid_t uid = 0;
};

class SchedulerHost {
public:
    virtual ~SchedulerHost() = default;

    // Users whose archives are read (default: the user database's human users).
    virtual QList<ScheduleOwner> scheduleOwners();
    virtual QString consoleUserName();
    virtual bool isNetworkReachable() { return true; }
    virtual bool isBatteryPresent();
    // "Current Capacity" and "Power Source State" of the internal battery.
    virtual QVariantMap batteryDetails();
    // 0 plain, 1 and 2 deduplicating, 3 rsync.
    virtual int accountKind(const QString& account) { return 0; }

    // The controller's entries.
    virtual void startScheduleOperationWithDetails(const QVariantMap& details) = 0;
    virtual void stopOperationForOpDetailswithCancellationType(const QVariantMap& details, int cancelType) = 0;
    virtual void stopZebCDPBackupOperationWithDetails(const QVariantMap&) {}
    virtual bool isZebCDPBackupRunning(const QVariantMap&) { return false; }
    // The pipeline: operation types 0/1 share the backup slot, 2/3 the restore slot.
    virtual bool doesOperationExistForUseroperationType(const QString& account, int operationType) = 0;
    virtual QVariantMap getDetailsOfOngoingOperationForUseroperationType(const QString&, int) { return {}; }

    // Operation logs: the log of a job that did not run, and the failed-days record.
    virtual void writeLogsForScheduleOperationSkip(const CaldrixScheduleItem& item, const QString& error,
                                                   bool addViewLogs, int logsUpdateType) = 0;
    virtual void recordScheduleFailure(const CaldrixScheduleItem& item, int status, const QString& message) = 0;
    // Account confirmation before a job: a reason text refuses the job.
    virtual std::optional<QString> confirmAccount(const CaldrixScheduleItem& item, const QString& account,
                                                  const QString& profile) = 0;
    // Measures and stores the upload rate before online and network-drive backups.
    virtual void fetchAndUpdateUploadTransferRateForUserandProfile(const QString&, const QString&) {}
    // The remote-management channel's "Scheduler" report.
    virtual void invokeConnectedChannels(const QVariantMap&) {}

    // Monitors and power.
    virtual bool isMonitorRunning() { return false; }
    virtual void launchMonitor() {}
    virtual void sendToMonitors(const QJsonObject& message, int tag) = 0;
    // The controller accepts an answer to the question only while it is valid.
    virtual void shutdownQuestionAsked(qint64 validForMs) = 0;
    virtual void haltMachine() = 0;
    virtual bool wakeSystemAt(const QDateTime&) { return false; }
};

}  // namespace cx::scheduler
