#pragma once
// Extended attributes of backup-store folders ("Backups.backupdb") on the older
// path: side files saved into numbered folders under the user's root folder and
// uploaded beside each store folder before a backup, and put back into the
// restored store folders after a restore.
#include <QString>
#include <QStringList>

class CxXattrBackupManager;
namespace cx::transfer {
struct OlderAccount;
}

namespace cx::execution {

struct OlderXattrBackup {
    QString sideRoot;          // "<RootUserFolder>/TimeMachine" (emptied here)
    QString destinationPath;   // the job's destination folder on the server
    QString localUser;         // whose rights read the items
    QString volumesPrefix = QStringLiteral("/Volumes");
};

// Answers the store folders handled, in order (one numbered side folder each).
QStringList backupXattributes(const OlderXattrBackup& job, const QStringList& backupSet, CxXattrBackupManager& manager);

// After a restore: the attributes of every restored item, looked for under the
// restore location and the item's last (storage accounts) or first (rsync
// accounts) path component. Answers the folders handed to `restoreXattributes`.
QStringList searchXattributesIn(const QStringList& restoredPaths, const QString& restoreLocation, bool storageAccount,
                                CxXattrBackupManager& manager, const QString& localUser);

// A store folder gets its side files applied; any other folder is searched for
// store folders (names not beginning with ".", real folders only, never through
// a link, at most five components deep once the location's characters are trimmed).
void restoreXattributes(const QString& folder, const QString& restoreLocation, CxXattrBackupManager& manager,
                        const QString& localUser);

// The end of an older online backup of a storage account: the shared manager gets
// the account (a copy is taken per upload), side files go under the account's
// root-owned "<RootUserFolder>/TimeMachine", read as the profile's user, and up to
// "/<computer folder><store folder>" ("/<store folder>" for deduplicating accounts).
QStringList backupXattributesAfterOlderBackup(const QStringList& backupSet, const cx::transfer::OlderAccount& account,
                                              const QString& executable, CxXattrBackupManager& manager);

// The daemon's end-of-job report of an older restore: the restore set's items
// (keys of "RestoresetPath") and the location of "<UserFolder>/RestorePath",
// both read as the profile's user; the attributes written with that user's rights.
QStringList restoreXattributesAfterOlderRestore(const QString& profile, const QString& user, bool storageAccount,
                                                CxXattrBackupManager& manager);

}  // namespace cx::execution
