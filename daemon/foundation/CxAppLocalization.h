#pragma once
// The fixed user-facing messages of the daemon, each in the console user's
// application language. "%@" and "%ld" are filled by the caller.
#include <QString>

class CxAppLocalization {
public:
    static CxAppLocalization* sharedInstance();

    QString getAccountCancelled() const;
    QString getUnableToConnectCancelled() const;
    QString getScheduledBackupUnsuccessful() const;
    QString getUnableToConnectExpired() const;
    QString getUnableToBackupMaintenance() const;
    QString getCBFailedBlocked() const;
    QString getScheduledBackupFailedBlocked() const;
    QString getLoginPasswordMismatch() const;
    QString getLocalBackupPasswordMismatch() const;
    QString getBackupPasswordMismatch() const;
    QString getRestorePasswordMismatch() const;
    QString getBackupProtocolMismatch() const;
    QString getFailedToGetDeviceInfo() const;
    QString getEncryptionVerificationFailed() const;
    QString getDeviceRemoved() const;
    QString getUnableToConnectServer() const;
    QString getQuotaExceeded() const;
    QString getBackupUnexpectedError() const;
    QString getDiskEjected() const;
    QString getPrivateKeyVerificationFailed() const;
    QString getBackupSkippedLowBattery() const;
    QString getMobileOnlyPlan() const;
    QString getLocalBackupVolumePermission() const;
    QString getLocalBackupReindexing() const;
    QString getLocalBackupAccountCancelled() const;
    QString getDeviceDeleted() const;
    QString getRestoreNoItems() const;
    QString getBackupNoItems() const;
    QString getLocalBackupNoItems() const;
    QString getBackupStoppedCutoff() const;
    QString getRestoreMaintenance() const;
    QString getLocalBackupMaintenance() const;
    QString getBackupMaintenance() const;
    QString getRestoreCancelled() const;
    QString getLocalBackupCancelled() const;
    QString getBackupCancelledLowBattery() const;
    QString getLocalBackupCancelledLowBattery() const;
    QString getRestoreLocationMissing() const;
    QString getContinueBackupServerFailed() const;
    QString getContinueRestoreServerFailed() const;
    QString getAllJobsDisabled() const;

private:
    CxAppLocalization() = default;
};

// The English texts (the keys of the string tables), in getter order.
const char* const* cxAppLocalizationKeys(int* count);
