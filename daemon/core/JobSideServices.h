#pragma once
// The controller's job-side services: backup-set size triggers, the
// backup-set database requests of the application (removed selections, file
// counts, scanning state), enumeration restarts, the cache-database skip, the
// access probe, sync stops, adoption and stop requests, dashboard progress
// items and the network reachability watcher. Built by the daemon's owner over
// the controller; it answers the controller's ICoreRequestHandlers calls and
// adds its received types to the handler registry. What other subsystems do
// for it comes through the narrow links below (a link not given does nothing
// or is traced).
#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <memory>

#include "daemon/core/DashboardProgressItems.h"
#include "daemon/core/OlderPathJobRequests.h"
#include "daemon/core/SizeCalculationTriggers.h"
#include "daemon/core/SubsystemServices.h"
#include "daemon/core/UninstallFlow.h"
#include "daemon/core/UninstallerWatcher.h"

class CaldrixDaemonController;

namespace cx::platform {
class NetworkReachabilityWatcher;
}

namespace cx::core {

class MessageHandlerRegistry;

class JobSideServices : public ICoreRequestHandlers {
public:
    // The removal of selections from a backup set's database by its enumerator.
    enum class SelectionDeletion { NoIdleEnumerator, Deleted, Failed };

    struct Links {
        IRemoteManagementServices* remote = nullptr;
        ISchedulerServices* scheduler = nullptr;
        IBackupSetDatabaseServices* database = nullptr;
        IEnumerationServices* enumeration = nullptr;
        std::function<void(const QVariantMap& request)> startEnumeration;
        // (profile, user, kind, current set, removed paths); runs on a background thread.
        std::function<SelectionDeletion(const QString&, const QString&, const QString&, const QStringList&,
                                        const QStringList&)>
            deleteSelections;
        // The enumerator's checksum-creation state (2 complete; 0 without one).
        std::function<int(const QString& profile, const QString& user, const QString& kind)> checksumCreationStatus;
        std::function<void(const QString& user, const QString& profile)> copyMainDBToCacheDB;
        std::function<void(bool skip)> setShouldSkipCacheDBCheck;
        // False only when the account's enumeration is recorded as finished.
        std::function<bool(const QString& user, const QString& profile)> checkDedupStatusFromPlist;
        // Probe of the network reachability watcher (default: the reachability page's host).
        std::function<bool(int wakeFd)> reachabilityProbe;
        // Controllers of the older execution path (none: its jobs are refused with an answer).
        IOlderPathControllers* olderPath = nullptr;
    };

    JobSideServices(CaldrixDaemonController& controller, Links links);
    ~JobSideServices() override;  // shutdown()

    // Stops the watcher and waits for the background work. Idempotent.
    void shutdown();

    void addMessageHandlers(MessageHandlerRegistry& registry);
    // Start-up steps 30, 50 and 59 of the controller.
    void startupStep(int step);

    // ---- size triggers ----
    SizeCalculationTriggers& sizes() { return *sizes_; }
    void StopSizeCalculationOfUIDisplay() override { sizes_->StopSizeCalculationOfUIDisplay(); }
    void CalculateSizeOnCaldrixAppLaunchAndSuccessfullLogin(const QString& user) override {
        sizes_->CalculateSizeOnCaldrixAppLaunchAndSuccessfullLogin(user);
    }
    void recalculateBackupSetSize(const QString& kind) override;
    void stopLocalBackgroundSizeCalculator() { sizes_->stopBackgroundSizeCalculator(SizeKindLocal); }
    void stopLocalExpressBackgroundSizeCalculator() { sizes_->stopBackgroundSizeCalculator(SizeKindExpress); }
    void stopOnlineBackgroundSizeCalculator() { sizes_->stopBackgroundSizeCalculator(SizeKindOnline); }

    // ---- enumeration restart, cache skip, access, sync stop ----
    void startEnumeration(const QVariantMap& data) override;
    void reStartEnumerationForUser(const QString& user) override;
    void updateCacheDBSkipforProfile(const QString& user, const QString& profile) override;
    void CheckFullDiskAccessPermissionOfDaemon(const QVariantMap& data) override;
    void senndFDAMessageToMonitor(const QVariantMap& data) override;
    void stopSyncForUserlogginProfileName(const QString& user, const QString& profile);
    // Profiles whose login plist names the account user.
    QStringList profilesOfUser(const QString& user) const;
    // The access probe: list the home of `profile`; "NO" only on EPERM, unless
    // anyError: then any failure is "NO".
    static QString probeAccess(const QString& profile, bool anyError);

    // ---- adoption and stops ----
    void stopAllOperationOnMachineAdoptforUser(const QString& user, const QString& deviceId,
                                               bool isFromEngineOperation) override;
    void stopOnGoingProcessForUserWithDetails(int operationType, const QString& profile, const QString& user);
    void stopCDPControllerForUser(const QString& user);
    void ArchiveCleanupDBRecreationComplete(const QString& profile, const QString& user, bool ok);
    // "MM-dd-yyyy HH:mm:ss" local time -> whole seconds since 1970; "0" for an unparsable text.
    static std::optional<QString> convertDateFormatToUnix(const std::optional<QString>& text);

    // ---- backup-set database requests ----
    void deleteFilesDB(const QVariantMap& request);
    void updateFileDetailsClient(const QString& profile, const QString& user, const QString& backupType) override {
        updateFileDetailsClientuserNamebackupsetTypeandIsCDP(profile, user, backupType, false);
    }
    void updateFileDetailsClientuserNamebackupsetTypeandIsCDP(const QString& profile, const QString& user,
                                                             const QString& backupType, bool isCDP);
    void sendScanningStatus(const QString& backupType, const QString& profile, const QString& user) override {
        sendScanningStatusprofileNameloggedUserNameshouldStopisDBUpdate(backupType, profile, user, false, false);
    }
    void sendScanningStatusprofileNameloggedUserNameshouldStopisDBUpdate(const QString& backupType,
                                                                        const QString& profile, const QString& user,
                                                                        bool shouldStop, bool isDBUpdate);
    void updateUI(const QVariantMap& request);
    void excludeSettingsChanged(const QVariantMap& request);
    // Exclusions changed on the dashboard (any thread): cache check, the watched
    // set reloaded, then the backup restarted from the main thread (cancel type 4).
    void excludeSettingsChangesObservedForDedupUserFromRemote(const QVariantMap& details);
    // A schedule time as shown: "MM/dd/yyyy HH:mm" (en_US) with the 24-hour clock
    // forced, else "MM/dd/yyyy hh:mm a" in the system's locale.
    static QString scheduleTimeString(const QDateTime& scheduleTime, bool force24Hour);
    static QString scheduleTimeString(const QDateTime& scheduleTime);
    // Waits until the background deletions posted so far are done (tests, shutdown).
    void waitForBackgroundWork();

    // ---- dashboard items, older-path jobs ----
    DashboardProgress& dashboard() { return dashboard_; }
    OlderPathJobRequests& olderPath() { return *olderPath_; }

    // ---- uninstaller watcher ----
    void startUninstallerWatcher();
    UninstallerWatcher* uninstallerWatcher() { return uninstaller_.get(); }
    // How the uninstaller is started (tests record instead).
    ProgramLauncher uninstallerLauncher = &launchDetached;
    // Runs the resource script "<name>.sh" of the bundle (UninstallFlow.h) and,
    // when it ran, ends the daemon with status 0 after stopping the work.
    bool executeUninstallerScript(const QString& scriptName, bool cleanUninstall = false);
    WaitingRunner uninstallScriptRunner = &runAndWait;

    // ---- network reachability ----
    void constructNWReachablityObject();
    cx::platform::NetworkReachabilityWatcher* reachabilityWatcher() { return watcher_.get(); }

    // How long a deletion waits before the file count goes out (tests shorten it).
    int deleteUpdateDelayMs = 1000;
    // The access probe used by the two access messages (tests replace it).
    std::function<QString(const QString& profile, bool anyError)> accessProbe = &JobSideServices::probeAccess;

private:
    QJsonObject fileCountMessage(const QString& profile, const QString& user, const QString& backupType,
                                 bool deleteAction) const;

    CaldrixDaemonController& controller_;
    // Main-thread work posted from background threads runs in this object's
    // context, so none is left to run once the services are gone.
    QObject context_;
    Links links_;
    std::unique_ptr<SizeCalculationTriggers> sizes_;
    DashboardProgress dashboard_;
    std::unique_ptr<OlderPathJobRequests> olderPath_;
    std::unique_ptr<cx::platform::NetworkReachabilityWatcher> watcher_;
    std::unique_ptr<UninstallerWatcher> uninstaller_;
    QThreadPool background_;
    std::atomic<bool> isDeleteAction_{false};
    std::atomic<bool> isSeletedFolderDeleted_{false};
    std::atomic<bool> shutDown_{false};
};

}  // namespace cx::core
