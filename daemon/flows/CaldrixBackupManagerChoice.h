#pragma once
// Which backup manager runs a backup request, as a pure function of the
// request and the account, so the table can be tested on its own.
#include <QString>

namespace cx::flows {

enum class EBackupManagerKind {
    None,       // no manager for this detailed type: the request fails at once
    Enumerate,  // CaldrixEnumerateBackupManager: a walk of the set
    DBFetch,    // CaldrixDBFetchBackupManager: pages of the backup-set database
    Rsync,      // CaldrixRsyncBackupManager
};

struct BackupManagerChoiceInputs {
    int detailedType = 0;  // EOperationDetailedType of the request
    int serverType = 0;    // 0 plain, 1 deduplicating, 3 rsync
    int startType = 0;     // EOperationStartType
    int accountKind = 0;   // typeOfUser: 0, 1, 2, 3
    bool shouldEnumerateForOnlineBackup = false;
};

EBackupManagerKind chooseBackupManager(const BackupManagerChoiceInputs& in);

// "Initializing Enumerate type Backup Manager" / "Initializing DB Fetch type
// Backup Manager"; "" for the kinds that trace nothing.
QString traceLineForBackupManager(EBackupManagerKind kind);

// The "EnumerationStatus" of the account's "UserStatusForDedup" file: YES
// only for the text "0" and only for online backups of the computer (detailed
// type 0). A missing or unreadable file gives NO.
bool checkDedupStatusForOnlineBackupFromPlist(const QString& path, int detailedType, const QString& profile = {});

// Why this build cannot run the chosen manager for the request; "" when it
// can. Requests that need a road not built yet end at once with this text.
QString unsupportedBackupReason(EBackupManagerKind kind, const BackupManagerChoiceInputs& in, int localBackupDriveType);

}  // namespace cx::flows
