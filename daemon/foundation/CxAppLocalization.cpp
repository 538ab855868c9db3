#include "daemon/foundation/CxAppLocalization.h"

#include <mutex>

#include "daemon/foundation/LanguageManager.h"

namespace {
// Character for character as in the string tables.
const char* const kKeys[] = {
    "Your account has been cancelled",
    "Unable to connect to the server.\nReason: Account '%@' has been canceled.",
    "The scheduled backup has been unsuccessful for the past %ld day(s) for the account '%@'.",
    "Unable to connect to the server.\nReason: Account has been expired.",
    "Unable to perform backup operation.\nReason: Account is under maintenance.",
    "The Continuous Backup has failed. Reason: Your account has been blocked. Contact your Administrator.",
    "The scheduled backup has failed. Reason: Your account has been blocked. Contact your Administrator.",
    "Unable to login to account '%@'.\nReason: Password mismatch.",
    "Unable to perform the local backup operation. Reason: Password mismatch.",
    "Unable to perform the backup operation. Reason: Password mismatch.",
    "Unable to perform the restore operation. Reason: Password mismatch.",
    "Unable to perform backup operation.\nReason: Protocol version mismatch.",
    "Unable to perform backup operation.Please Re-Login.\nReason: Failed to get the device information",
    "Unable to perform backup operation.\nReason: encryption verification failed",
    "Unable to perform backup operation.Please Re-Login.\nReason: Device is deleted/removed",
    "Unable to establish connection with the server.",
    "You have exceeded the allocated quota limit. For further backups you have to upgrade your account.",
    "Unable to continue the backup operation. Reason : Unexpected error.",
    "Local backup failed as the target disk was ejected. Load the disk to continue with backup.",
    "Unable to perform the Backup operation. Reason : Private encryption key verification has failed.",
    "Backup has been skipped due to low battery",
    "Your current plan allows data backup only from mobiles. Upgrade your account to backup unlimited computers and devices.",
    "Unable to perform scheduled local backup as destination volume has been ejected or lack proper permissions. Choose another volume to continue.",
    "Unable to perform scheduled local backup as database re-indexing is in progress.",
    "Unable to perform the local backup operation.\nReason: Account '%@' has been canceled.",
    "device is deleted/removed.",
    "Unable to perform the restore operation. Reason: There are no items in the Restore set. Check the contents of the Restore set.",
    "Unable to perform the backup operation. Reason: There are no items in the Backup set. Check the contents of the Backup set.",
    "Unable to perform the local backup operation. Reason: There are no items in the Backup set. Check the contents of the Backup set.",
    "Backup stopped! Some files selected for backup may not have been backed up as the operation stopped due to cut-off time (%@) set by you.",
    "Unable to perform the restore operation. Reason: Account is under maintenance.",
    "Unable to perform the local backup operation. Reason: Account is under maintenance.",
    "Unable to perform the backup operation. Reason: Account is under maintenance.",
    "Unable to perform the restore operation. Reason: Operation has been cancelled.",
    "Unable to perform the local backup operation. Reason: Operation has been cancelled.",
    "Unable to perform the backup operation. Reason: Operation has been cancelled due to low battery",
    "Unable to perform the local backup operation. Reason: Operation has been cancelled due to low battery",
    "Unable to perform the Restore operation. Reason: Restore location does not exist.",
    "Unable to continue backup operation. Reason: Connection to the server failed. Try later.",
    "Unable to continue restore operation. Reason: Connection to the server failed. Try later.",
    "Unable to continue the operation. Reason: You have disabled all scheduled jobs.",
};

enum Key {
    k_getAccountCancelled = 0,
    k_getUnableToConnectCancelled = 1,
    k_getScheduledBackupUnsuccessful = 2,
    k_getUnableToConnectExpired = 3,
    k_getUnableToBackupMaintenance = 4,
    k_getCBFailedBlocked = 5,
    k_getScheduledBackupFailedBlocked = 6,
    k_getLoginPasswordMismatch = 7,
    k_getLocalBackupPasswordMismatch = 8,
    k_getBackupPasswordMismatch = 9,
    k_getRestorePasswordMismatch = 10,
    k_getBackupProtocolMismatch = 11,
    k_getFailedToGetDeviceInfo = 12,
    k_getEncryptionVerificationFailed = 13,
    k_getDeviceRemoved = 14,
    k_getUnableToConnectServer = 15,
    k_getQuotaExceeded = 16,
    k_getBackupUnexpectedError = 17,
    k_getDiskEjected = 18,
    k_getPrivateKeyVerificationFailed = 19,
    k_getBackupSkippedLowBattery = 20,
    k_getMobileOnlyPlan = 21,
    k_getLocalBackupVolumePermission = 22,
    k_getLocalBackupReindexing = 23,
    k_getLocalBackupAccountCancelled = 24,
    k_getDeviceDeleted = 25,
    k_getRestoreNoItems = 26,
    k_getBackupNoItems = 27,
    k_getLocalBackupNoItems = 28,
    k_getBackupStoppedCutoff = 29,
    k_getRestoreMaintenance = 30,
    k_getLocalBackupMaintenance = 31,
    k_getBackupMaintenance = 32,
    k_getRestoreCancelled = 33,
    k_getLocalBackupCancelled = 34,
    k_getBackupCancelledLowBattery = 35,
    k_getLocalBackupCancelledLowBattery = 36,
    k_getRestoreLocationMissing = 37,
    k_getContinueBackupServerFailed = 38,
    k_getContinueRestoreServerFailed = 39,
    k_getAllJobsDisabled = 40,
};

QString text(Key k) { return loadLanguageString(QString::fromUtf8(kKeys[k])); }
}  // namespace

CxAppLocalization* CxAppLocalization::sharedInstance() {
    static std::once_flag once;
    static CxAppLocalization* shared = nullptr;
    std::call_once(once, [] { shared = new CxAppLocalization(); });
    return shared;
}

const char* const* cxAppLocalizationKeys(int* count) {
    if (count) *count = int(sizeof kKeys / sizeof kKeys[0]);
    return kKeys;
}

QString CxAppLocalization::getAccountCancelled() const { return text(k_getAccountCancelled); }
QString CxAppLocalization::getUnableToConnectCancelled() const { return text(k_getUnableToConnectCancelled); }
QString CxAppLocalization::getScheduledBackupUnsuccessful() const { return text(k_getScheduledBackupUnsuccessful); }
QString CxAppLocalization::getUnableToConnectExpired() const { return text(k_getUnableToConnectExpired); }
QString CxAppLocalization::getUnableToBackupMaintenance() const { return text(k_getUnableToBackupMaintenance); }
QString CxAppLocalization::getCBFailedBlocked() const { return text(k_getCBFailedBlocked); }
QString CxAppLocalization::getScheduledBackupFailedBlocked() const { return text(k_getScheduledBackupFailedBlocked); }
QString CxAppLocalization::getLoginPasswordMismatch() const { return text(k_getLoginPasswordMismatch); }
QString CxAppLocalization::getLocalBackupPasswordMismatch() const { return text(k_getLocalBackupPasswordMismatch); }
QString CxAppLocalization::getBackupPasswordMismatch() const { return text(k_getBackupPasswordMismatch); }
QString CxAppLocalization::getRestorePasswordMismatch() const { return text(k_getRestorePasswordMismatch); }
QString CxAppLocalization::getBackupProtocolMismatch() const { return text(k_getBackupProtocolMismatch); }
QString CxAppLocalization::getFailedToGetDeviceInfo() const { return text(k_getFailedToGetDeviceInfo); }
QString CxAppLocalization::getEncryptionVerificationFailed() const { return text(k_getEncryptionVerificationFailed); }
QString CxAppLocalization::getDeviceRemoved() const { return text(k_getDeviceRemoved); }
QString CxAppLocalization::getUnableToConnectServer() const { return text(k_getUnableToConnectServer); }
QString CxAppLocalization::getQuotaExceeded() const { return text(k_getQuotaExceeded); }
QString CxAppLocalization::getBackupUnexpectedError() const { return text(k_getBackupUnexpectedError); }
QString CxAppLocalization::getDiskEjected() const { return text(k_getDiskEjected); }
QString CxAppLocalization::getPrivateKeyVerificationFailed() const { return text(k_getPrivateKeyVerificationFailed); }
QString CxAppLocalization::getBackupSkippedLowBattery() const { return text(k_getBackupSkippedLowBattery); }
QString CxAppLocalization::getMobileOnlyPlan() const { return text(k_getMobileOnlyPlan); }
QString CxAppLocalization::getLocalBackupVolumePermission() const { return text(k_getLocalBackupVolumePermission); }
QString CxAppLocalization::getLocalBackupReindexing() const { return text(k_getLocalBackupReindexing); }
QString CxAppLocalization::getLocalBackupAccountCancelled() const { return text(k_getLocalBackupAccountCancelled); }
QString CxAppLocalization::getDeviceDeleted() const { return text(k_getDeviceDeleted); }
QString CxAppLocalization::getRestoreNoItems() const { return text(k_getRestoreNoItems); }
QString CxAppLocalization::getBackupNoItems() const { return text(k_getBackupNoItems); }
QString CxAppLocalization::getLocalBackupNoItems() const { return text(k_getLocalBackupNoItems); }
QString CxAppLocalization::getBackupStoppedCutoff() const { return text(k_getBackupStoppedCutoff); }
QString CxAppLocalization::getRestoreMaintenance() const { return text(k_getRestoreMaintenance); }
QString CxAppLocalization::getLocalBackupMaintenance() const { return text(k_getLocalBackupMaintenance); }
QString CxAppLocalization::getBackupMaintenance() const { return text(k_getBackupMaintenance); }
QString CxAppLocalization::getRestoreCancelled() const { return text(k_getRestoreCancelled); }
QString CxAppLocalization::getLocalBackupCancelled() const { return text(k_getLocalBackupCancelled); }
QString CxAppLocalization::getBackupCancelledLowBattery() const { return text(k_getBackupCancelledLowBattery); }
QString CxAppLocalization::getLocalBackupCancelledLowBattery() const { return text(k_getLocalBackupCancelledLowBattery); }
QString CxAppLocalization::getRestoreLocationMissing() const { return text(k_getRestoreLocationMissing); }
QString CxAppLocalization::getContinueBackupServerFailed() const { return text(k_getContinueBackupServerFailed); }
QString CxAppLocalization::getContinueRestoreServerFailed() const { return text(k_getContinueRestoreServerFailed); }
QString CxAppLocalization::getAllJobsDisabled() const { return text(k_getAllJobsDisabled); }
