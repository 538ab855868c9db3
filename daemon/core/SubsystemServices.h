#pragma once
// What the controller asks of the daemon's later subsystems (enumeration,
// backup-set database, scheduler and continuous protection, remote
// management) and of the controller's own request handlers that other work
// builds (size triggers, database requests, full-disk access, older-path jobs,
// credentials). Each is an interface declared here, on the lower side; the
// subsystem implements it and hands it to the controller at start. Until then
// every call lands in unavailable(), which writes one daemon trace line, so a
// request that has no owner yet is visible and harmless.
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace cx::core {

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
};

// Scheduler and continuous protection.
class ISchedulerServices : public ServiceBase {
public:
    virtual void setPermission() { unavailable("setPermission", {}); }
    virtual void stopShutdownTimer() { unavailable("stopShutdownTimer", {}); }
    virtual void removeAllSchJobFromAllProfileForAUserFromPlistandProfile(const QString& user, const QString& profile) {
        unavailable("removeAllSchJobFromAllProfileForAUserFromPlistandProfile", {user, profile});
    }
    virtual void printSchedularData() { unavailable("printSchedularData", {}); }
    virtual void stopLocalBackupAndStartOnlineBackupinProfile(const QString& user, const QString& profile) {
        unavailable("stopLocalBackupAndStartOnlineBackupinProfile", {user, profile});
    }
    virtual void enumerationNowFromSettinginProfile(const QString& user, const QString& profile) {
        unavailable("enumerationNowFromSettinginProfile", {user, profile});
    }
    virtual void killPreviousTarvexSchRsyncExcutables() { unavailable("killPreviousTarvexSchRsyncExcutables", {}); }
    // Continuous protection.
    virtual bool hasCDPController() { return false; }
    virtual bool isCDPRunning() { return false; }
    // The (user, profile) of the running inner controller; empty when none.
    virtual std::pair<QString, QString> cdpControllerOwner() { return {}; }
    virtual void stopCDPController() { unavailable("stopCDPController", {}); }
    virtual void changeBackupSetArray() { unavailable("changeBackupSetArray", {}); }
    virtual void receivedCDPUpdateMessageWithDetails(const QVariantMap& data) {
        unavailable("receivedCDPUpdateMessageWithDetails", {data});
    }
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
    virtual void invokeConnectedChannelschanneltype(const QString& profile, const QVariantMap& data) {
        unavailable("invokeConnectedChannelschanneltype", {profile, data});
    }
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
    virtual void removeAllSettingFilesForUsershouldSendLogoutMessage(const QString& user, bool send) {
        unavailable("removeAllSettingFilesForUsershouldSendLogoutMessage", {user, send});
    }
    virtual void deduplicationCheckMethodWithDetails(const QVariantMap& data) {
        unavailable("deduplicationCheckMethodWithDetails", {data});
    }
    virtual void startArchiveCleanupDBRecreation(const QVariantMap& data) {
        unavailable("startArchiveCleanupDBRecreation", {data});
    }
};

// The controller's request handlers built with other work (size triggers,
// database requests, full-disk access, sync stop, older-path jobs, backup
// flows, local databases, credentials, bandwidth value).
class ICoreRequestHandlers : public ServiceBase {
public:
    virtual void checkForBackup(const QVariantMap& data) { unavailable("checkForBackup", {data}); }
    virtual void bandwidthThrottleVaclueChange(const QVariantMap& data) {
        unavailable("bandwidthThrottleVaclueChange", {data});
    }
    virtual void CheckFullDiskAccessPermissionOfDaemon(const QVariantMap& data) {
        unavailable("CheckFullDiskAccessPermissionOfDaemon", {data});
    }
    virtual void senndFDAMessageToMonitor(const QVariantMap& data) { unavailable("senndFDAMessageToMonitor", {data}); }
    virtual void deleteFilesDB(const QVariantMap& data) { unavailable("deleteFilesDB", {data}); }
    virtual void excludeSettingsChanged(const QVariantMap& data) { unavailable("excludeSettingsChanged", {data}); }
    virtual void saveDeviceInfoWithDict(const QVariantMap& info) { unavailable("saveDeviceInfoWithDict", {info}); }
    virtual void performArchiveCleanup(const QVariantMap& data) { unavailable("performArchiveCleanup", {data}); }
    virtual void initiateBackupTimer(const QVariantMap& data) { unavailable("initiateBackupTimer", {data}); }
    virtual void resetBackupStatusForAllFilesForUserProfile(const QVariantMap& data) {
        unavailable("resetBackupStatusForAllFilesForUserProfile", {data});
    }
    virtual void StopSizeCalculationOfUIDisplay() { unavailable("StopSizeCalculationOfUIDisplay", {}); }
    virtual void CalculateSizeOnCaldrixAppLaunchAndSuccessfullLogin(const QString& user) {
        unavailable("CalculateSizeOnCaldrixAppLaunchAndSuccessfullLogin", {user});
    }
    virtual void recalculateBackupSetSize(const QString& kind) { unavailable("recalculateBackupSetSize", {kind}); }
    virtual void startEnumeration(const QVariantMap& data) { unavailable("startEnumeration", {data}); }
    virtual void insertFilesDB(const QVariantMap& data) { unavailable("insertFilesDB", {data}); }
    virtual void reStartEnumerationForUser(const QString& user) { unavailable("reStartEnumerationForUser", {user}); }
    virtual void updateCacheDBSkipforProfile(const QString& user, const QString& profile) {
        unavailable("updateCacheDBSkipforProfile", {user, profile});
    }
    virtual void stopSyncForUserlogginProfileName(const QString& user, const QString& profile) {
        unavailable("stopSyncForUserlogginProfileName", {user, profile});
    }
    virtual void deleteRecordInLocalDB(const QVariantMap& data) { unavailable("deleteRecordInLocalDB", {data}); }
    virtual void deleteRecordInExpressDB(const QVariantMap& data) { unavailable("deleteRecordInExpressDB", {data}); }
    virtual void removeEntriesFromTvfile_cleanupAfterRestoreDeleteForUserforProfileName(const QString& user,
                                                                                       const QString& profile) {
        unavailable("removeEntriesFromTvfile_cleanupAfterRestoreDeleteForUserforProfileName", {user, profile});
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
};

}  // namespace cx::core
