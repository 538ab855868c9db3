#pragma once
// "BackupRestore": jobs of the older execution path (online and local backup,
// restore, version restore) started, stopped, paused and resumed by the
// applications; plus the key checksums that decide whether a local run may
// pass the default-key option, and the backup-notification record. The
// controllers of that path are built elsewhere; until they are, a start is
// answered with a failure, never left unanswered.
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <memory>
#include <mutex>

class CaldrixDaemonController;

namespace cx::core {

class DashboardProgress;

// One running job of the older path.
class IOlderPathJob {
public:
    virtual ~IOlderPathJob() = default;
    virtual void stopProcess() {}
    virtual void pauseProcess() {}
    virtual void resumeProcess() {}
    virtual void bandwidthThrottleChange(const QVariant& value) { (void)value; }
    // Stop reasons and start flags: "BackupSetChange", "VerifyNow", "ExcludeModified",
    // "BackupStoppedDueToTimer", "TimerBackup", "DiskEjected".
    virtual void setFlag(const QString& name, bool on) { (void)name, (void)on; }
};

// Makes and starts the older path's controllers; null: that job cannot run here.
class IOlderPathControllers {
public:
    virtual ~IOlderPathControllers() = default;
    // jobType "IntBackup" / "IntLocalBackup"; the request as received.
    virtual std::shared_ptr<IOlderPathJob> startBackup(const QString& jobType, const QVariantMap& request) {
        (void)jobType, (void)request;
        return nullptr;
    }
    // jobType "IntRestore" / "LocalIntRestore" / "VersionRestore".
    virtual std::shared_ptr<IOlderPathJob> startRestore(const QString& jobType, const QVariantMap& request) {
        (void)jobType, (void)request;
        return nullptr;
    }
    // A backup of (user, profile) is running by the running-jobs record.
    virtual bool isAnyBackupRinningandProfileName(const QString& user, const QString& profile) {
        (void)user, (void)profile;
        return false;
    }
};

class OlderPathJobRequests {
public:
    OlderPathJobRequests(CaldrixDaemonController& controller, DashboardProgress& dashboard,
                         IOlderPathControllers* controllers);

    void checkForBackup(const QVariantMap& request);
    // The job's controller ended (any outcome): it leaves the registry and the running-jobs record.
    void jobFinished(const QString& user, const QString& jobType, const QString& profile);
    bool hasJob(const QString& user, const QString& jobType) const;

    void createTempCheckSums(const QString& user);
    bool validateCheckSums(const QString& user);
    void notifyDaemonWithOpCodeforbackupsetforUserinProfile(const QString& opCode, const std::optional<QStringList>& backupSet,
                                                           const QString& user, const QString& profile);

private:
    std::shared_ptr<IOlderPathJob> job(const QString& user, const QString& jobType) const;
    void refuseStart(const QString& jobType, const QString& user, const QString& profile, const QString& why);
    void startRestore(const QString& jobType, const QString& registered, const QVariantMap& request);
    void startBackup(const QString& jobType, const QVariantMap& request);

    CaldrixDaemonController& controller_;
    DashboardProgress& dashboard_;
    IOlderPathControllers none_;
    IOlderPathControllers* controllers_;
    mutable std::mutex mutex_;
    QHash<QString, std::shared_ptr<IOlderPathJob>> jobs_;  // "user\njobType"
};

}  // namespace cx::core
