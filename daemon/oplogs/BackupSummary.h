#pragma once
// The backup summary to the web account: after an online backup one form POST
// tells the account web server the backup's status, counts, size, date, system
// and set name, so the web account shows the computer's last backup. The reply
// is only traced; nothing depends on it.
#include <QString>

namespace cx::oplogs {

struct BackupSummary {
    QString user, password;  // password in clear: it only travels in the TLS body
    qint64 deviceType = 2;
    QString status;      // "S", "C", "F" or ""
    QString backupType;  // the caller's operation text
    QString quota, date, deviceName, profile;
    qint64 fileCount = 0, successCount = 0, failureCount = 0, existingCount = 0;
};

// "Backup" 1 ... "Schedule Restore" 11; 0 for any other text.
qint64 summaryOperationType(const QString& text);
// "Online Backup_<p>", "NetworkAndExternal Drive Backup_<p>" or "Backup_<p>".
QString summaryBackupSetName(const QString& backupType, const QString& profile);
// The form body; every value is form-encoded.
QByteArray summaryBody(const BackupSummary& s, qint64 backupTypeNumber);

// Sends one summary on the calling thread; false when the proxy domain check
// refused it. `shared`: the older paths' sender (backup_type always 2).
bool sendBackupSummary(const BackupSummary& s, bool shared);

// The older operation paths' session-file class: its summary blocks the caller.
class OnlineLogController {
public:
    bool sendDashboardInfoforUser(const QString& user, const QString& password, qint64 deviceType, const QString& status,
                                  const QString& backupType, const QString& quota, const QString& date,
                                  const QString& deviceName, qint64 fileCount, qint64 successCount, qint64 failureCount,
                                  qint64 existingCount);
    void setProfileName(const QString& p) { profileName = p; }

private:
    QString profileName;
};

}  // namespace cx::oplogs
