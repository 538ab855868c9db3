#pragma once
// After the application had files of an account deleted, the paths it listed
// leave the backup-set database's archive clean-up table: a text list (one
// path a line) for accounts of kinds other than 0, a plist (machine folder ->
// paths) for kind 0. The list lies in the profile's home and is read and
// removed with the profile's rights.
#include <QString>
#include <QStringList>
#include <functional>

namespace cx::localdb {

struct ArchiveCleanupTarget {
    // (paths, profile, backup type "Online")
    std::function<void(const QStringList&, const QString&, const QString&)> removeDeletedFiles;
    // (paths, profile, backup type "Online", machine folder)
    std::function<void(const QStringList&, const QString&, const QString&, const QString&)> removeDeletedProductionFiles;
};

// Installed by the owner of the backup-set databases (a user's target); unset: nothing is removed.
void setArchiveCleanupTargetFactory(std::function<ArchiveCleanupTarget(const QString& user, const QString& profile)> f);

// Runs the removal for the account on a worker and returns at once.
void removeEntriesFromTvfile_cleanupAfterRestoreDeleteForUserforProfileName(const QString& user, const QString& profile,
                                                                            int accountKind, const QString& profileHome);
// The same work on the caller's thread.
void removeEntriesFromTvfileCleanupNow(const QString& user, const QString& profile, int accountKind,
                                       const QString& profileHome);

}  // namespace cx::localdb
