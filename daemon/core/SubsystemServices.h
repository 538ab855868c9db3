#pragma once
// What the controller itself calls in the daemon's later subsystems
// (enumeration, backup-set database, scheduler and continuous protection,
// remote management, size triggers, credentials) from start-up, sign-in and
// its own handlers. Received messages that a later subsystem serves alone go
// through the MessageHandlerRegistry instead. Each interface is declared here,
// on the lower side; the owner (cx::Daemon) hands the implementations to the
// controller in one SubsystemLinks. A link not given yet is the interface
// itself, whose every call lands in traceNoService: one daemon trace line, so a
// call without an owner is visible and harmless.
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

#include "daemon/core/URLRequest.h"

namespace cx::core {

// The one trace of a call or request that no subsystem serves yet.
void traceNoService(const char* operation, const QVariantList& arguments);

class ServiceBase {
public:
    virtual ~ServiceBase() = default;

protected:
    // Default for every operation not implemented yet.
    virtual void unavailable(const char* operation, const QVariantList& arguments) const;
};

// File enumeration of the backup sets (and the registry's enumeration
// controllers it keeps per profile, account user and backup-set type).
class IEnumerationServices : public ServiceBase {
public:
    virtual bool hasEnumerationController(const QString& profile, const QString& user, const QString& backupType) {
        unavailable("hasEnumerationController", {profile, user, backupType});
        return false;
    }
    // The account user of that controller ("" when none).
    virtual QString enumerationControllerUser(const QString& profile, const QString& user, const QString& backupType) {
        unavailable("enumerationControllerUser", {profile, user, backupType});
        return {};
    }
    virtual void stopEnumerationAndRemoveController(const QString& profile, const QString& user,
                                                    const QString& backupType) {
        unavailable("stopEnumerationAndRemoveController", {profile, user, backupType});
    }
    virtual bool isEnumerationInProgressForUserprofileNamebackupsetType(const QString& user, const QString& profile,
                                                                       const QString& backupType) {
        unavailable("isEnumerationInProgressForUserprofileNamebackupsetType", {user, profile, backupType});
        return false;
    }
    virtual void sendCurrentFileCountAndSizeToClient(const QString& profile, const QString& user) {
        unavailable("sendCurrentFileCountAndSizeToClient", {profile, user});
    }
    virtual void volumeMounted(const QString& devicePath) { unavailable("volumeMounted", {devicePath}); }
    virtual void volumeUnmounted(const QString& devicePath) { unavailable("volumeUnmounted", {devicePath}); }
    virtual void fetchCloudSymbolicLink() { unavailable("fetchCloudSymbolicLink", {}); }
    // The pending protection work of the profile's online enumeration controller (returns at once).
    virtual void performCDPOperationOnBackupOrEnumerationCompletion(const QString& profile, const QString& user) {
        unavailable("performCDPOperationOnBackupOrEnumerationCompletion", {profile, user});
    }
    virtual void updateCloudBackupSetUserProfilewithUpdatebackupSetRequired(const QString& profile, bool update) {
        unavailable("updateCloudBackupSetUserProfilewithUpdatebackupSetRequired", {profile, update});
    }
};

// Backup-set database of a profile and account user.
class IBackupSetDatabaseServices : public ServiceBase {
public:
    virtual void dbControllerForUserprofileName(const QString& user, const QString& profile) {
        unavailable("dbControllerForUserprofileName", {user, profile});
    }
    virtual void copyMainDBToCacheDB(const QString& user, const QString& profile) {
        unavailable("copyMainDBToCacheDB", {user, profile});
    }
    // Drops and reopens the local-backup database wrapper of a path.
    virtual void deleteOldAndRecreateLocalQbaseQueueWrapperObjectisDedupUser(const QString& dbPath, bool dedup) {
        unavailable("deleteOldAndRecreateLocalQbaseQueueWrapperObjectisDedupUser", {dbPath, dedup});
    }
    // Server-database downloads of an account (adoption cancels them).
    virtual void cancelAllServerDBDownloadOperationForUserName(const QString& user) {
        unavailable("cancelAllServerDBDownloadOperationForUserName", {user});
    }
};

// Scheduler and continuous protection.
class ISchedulerServices : public ServiceBase {
public:
    // Start-up (archive upkeep, then the scheduler thread) and the ordered shutdown's stop.
    virtual void startScheduler() { unavailable("startScheduler", {}); }
    virtual void stopScheduler() {}
    virtual void setPermission() { unavailable("setPermission", {}); }
    virtual void stopShutdownTimer() { unavailable("stopShutdownTimer", {}); }
    virtual void removeAllSchJobFromAllProfileForAUserFromPlistandProfile(const QString& user, const QString& profile) {
        unavailable("removeAllSchJobFromAllProfileForAUserFromPlistandProfile", {user, profile});
    }
    virtual void printSchedularData() { unavailable("printSchedularData", {}); }
    virtual void enumerationNowFromSettinginProfile(const QString& user, const QString& profile) {
        unavailable("enumerationNowFromSettinginProfile", {user, profile});
    }
    virtual void killPreviousTarvexSchRsyncExcutables() { unavailable("killPreviousTarvexSchRsyncExcutables", {}); }
    // Housekeeping: tunnel children once, trace files over their limits, the support folders.
    virtual void cleanExecutables() { unavailable("cleanExecutables", {}); }
    virtual void cleanupLogFiles() { unavailable("cleanupLogFiles", {}); }
    virtual void checkForApplicationSupportFolders() { unavailable("checkForApplicationSupportFolders", {}); }
    // The time of the item the scheduler considers now; invalid when none.
    virtual QDateTime currentConsideredScheduleTime() { return {}; }
    // Continuous protection.
    virtual bool hasCDPController() { return false; }
    virtual bool isCDPRunning() { return false; }
    // The (user, profile) of the running inner controller; empty when none.
    virtual std::pair<QString, QString> cdpControllerOwner() { return {}; }
    virtual void stopCDPController() { unavailable("stopCDPController", {}); }
    // The backup set the continuous-protection controller watches.
    virtual QStringList cdpBackupSetArray() { return {}; }
    // The exclusion settings changed: the running controller resets its watcher.
    virtual void excludeChanged() { unavailable("excludeChanged", {}); }
    virtual void changeBackupSetArray() { unavailable("changeBackupSetArray", {}); }
    virtual void timerCallForInitilazeCDP(const QVariantMap& details) {
        unavailable("timerCallForInitilazeCDP", {details});
    }
    virtual void initializeCDPControllerForUserforProfile(const QString& user, const QString& profile) {
        unavailable("initializeCDPControllerForUserforProfile", {user, profile});
    }
};

// Remote-management channels.
class IRemoteManagementServices : public ServiceBase {
public:
    virtual void stopConnectedChannelForUser(const QString& user) { unavailable("stopConnectedChannelForUser", {user}); }
    virtual void stopAdminChannelForUser(const QString& user) { unavailable("stopAdminChannelForUser", {user}); }
    virtual void resetRemoteOnLoginForUseratProfile(const QString& user, const QString& profile) {
        unavailable("resetRemoteOnLoginForUseratProfile", {user, profile});
    }
    virtual void pullLockDetailsForUserforProfile(const QString& user, const QString& profile) {
        unavailable("pullLockDetailsForUserforProfile", {user, profile});
    }
    virtual void sendLastActivityStatusNotificationWithErrorStringwithUserNameprofileName(const QString& user,
                                                                                         const QString& profile) {
        unavailable("sendLastActivityStatusNotificationWithErrorStringwithUserNameprofileName", {user, profile});
    }
    // The account user of the profile's channel ("" when none).
    virtual QString connChannelUserForProfile(const QString& profile) {
        unavailable("connChannelUserForProfile", {profile});
        return {};
    }
    virtual void stopPropagationChannelforUserforProfile(const QString& user, const QString& profile) {
        unavailable("stopPropagationChannelforUserforProfile", {user, profile});
    }
    virtual void stopAndStartAdminChannelforUseratProfilewithPreviousUser(const QString& user, const QString& profile,
                                                                         const QString& previous) {
        unavailable("stopAndStartAdminChannelforUseratProfilewithPreviousUser", {user, profile, previous});
    }
    // Whether the profile has a remote channel (its progress channels take dashboard items).
    virtual bool hasConnChannelForProfile(const QString& profile) {
        (void)profile;
        return false;
    }
    // Puts one item on the request queue of every progress channel of the
    // profile's channel; with replaceQueued the queue holds only that item after.
    // Each queue sees the change whole or not at all.
    virtual void enqueueProgressItem(const QString& profile, const QString& item, bool replaceQueued) {
        unavailable("enqueueProgressItem", {profile, item, replaceQueued});
    }
};

// What the controller's own handlers, start-up and sign-in ask of the work
// built elsewhere (size triggers, full-disk access, enumeration starts,
// credentials, scanning state, process files).
class ICoreRequestHandlers : public ServiceBase {
public:
    virtual void CheckFullDiskAccessPermissionOfDaemon(const QVariantMap& data) {
        unavailable("CheckFullDiskAccessPermissionOfDaemon", {data});
    }
    virtual void senndFDAMessageToMonitor(const QVariantMap& data) { unavailable("senndFDAMessageToMonitor", {data}); }
    virtual void StopSizeCalculationOfUIDisplay() { unavailable("StopSizeCalculationOfUIDisplay", {}); }
    virtual void CalculateSizeOnCaldrixAppLaunchAndSuccessfullLogin(const QString& user) {
        unavailable("CalculateSizeOnCaldrixAppLaunchAndSuccessfullLogin", {user});
    }
    virtual void recalculateBackupSetSize(const QString& kind) { unavailable("recalculateBackupSetSize", {kind}); }
    virtual void startEnumeration(const QVariantMap& data) { unavailable("startEnumeration", {data}); }
    virtual void reStartEnumerationForUser(const QString& user) { unavailable("reStartEnumerationForUser", {user}); }
    virtual void updateCacheDBSkipforProfile(const QString& user, const QString& profile) {
        unavailable("updateCacheDBSkipforProfile", {user, profile});
    }
    virtual void updateUserCredentialsWithProfileandUserName(const QString& profile, const QString& user) {
        unavailable("updateUserCredentialsWithProfileandUserName", {profile, user});
    }
    virtual void getLastIndexAndUpdateprofileName(const QString& user, const QString& profile) {
        unavailable("getLastIndexAndUpdateprofileName", {user, profile});
    }
    virtual void sendScanningStatus(const QString& backupType, const QString& profile, const QString& user) {
        unavailable("sendScanningStatus", {backupType, profile, user});
    }
    virtual void updateFileDetailsClient(const QString& profile, const QString& user, const QString& backupType) {
        unavailable("updateFileDetailsClient", {profile, user, backupType});
    }
    virtual void deleteProcessFilesForAllAccounts() { unavailable("deleteProcessFilesForAllAccounts", {}); }
    virtual void stopAllOperationOnMachineAdoptforUser(const QString& user, const QString& deviceId,
                                                       bool isFromEngineOperation) {
        unavailable("stopAllOperationOnMachineAdoptforUser", {user, deviceId, isFromEngineOperation});
    }
};

// Blocking web requests through the daemon's HTTPS client, with the stored
// proxy credentials when the proxy settings enable authentication.
class IWebRequestServices : public ServiceBase {
public:
    // The request as given; the body whatever the status (and the response), or none with the error.
    virtual std::optional<QByteArray> sendSynchronousRequest(const URLRequest& request, std::optional<URLError>* error,
                                                             std::optional<URLResponse>* response = nullptr) {
        unavailable("sendSynchronousRequest", {request.url});
        if (error) *error = URLError{QStringLiteral("Network"), 0, QStringLiteral("No web client")};
        return std::nullopt;
    }
    // With at most two retries of retryRequest: the body of a 200, else none.
    virtual std::optional<QByteArray> sendSynchronousRequestWithRetry(const URLRequest& request,
                                                                      const URLRequest& retryRequest,
                                                                      std::optional<URLError>* error) {
        unavailable("sendSynchronousRequestWithRetry", {request.url, retryRequest.url});
        if (error) *error = URLError{QStringLiteral("Network"), 0, QStringLiteral("No web client")};
        return std::nullopt;
    }
    // The proxy domain check asked before requests to the maker's services.
    virtual bool isProxyDomainValid() {
        unavailable("isProxyDomainValid", {});
        return false;
    }
};

class ICoreOperationsCoordinator;

// The implementations the owner hands to the controller; null = not built yet.
struct SubsystemLinks {
    ICoreOperationsCoordinator* coordinator = nullptr;  // null: MinimalCoreOperationsCoordinator
    IEnumerationServices* enumeration = nullptr;
    IBackupSetDatabaseServices* database = nullptr;
    ISchedulerServices* scheduler = nullptr;
    IRemoteManagementServices* remote = nullptr;
    ICoreRequestHandlers* requests = nullptr;
    IWebRequestServices* web = nullptr;
};

// The stand-in for a link not given: the interface itself, one per type.
template <class Service>
Service& serviceOrNone(Service* given) {
    static Service none;
    return given ? *given : none;
}

}  // namespace cx::core
