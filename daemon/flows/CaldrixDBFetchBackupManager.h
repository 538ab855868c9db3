#pragma once
// Online backups whose lists come from the backup-set database: for an account
// that does not deduplicate the database is emptied and walked afresh, and the
// lists are paged out of it while the walk still fills it.
#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>

#include "daemon/operations/CaldrixCoreOperationManager.h"

namespace cx::backupsetdb {
class DataBaseController;
}

namespace cx::flows {

// What the database road needs of the daemon: the backup-set database of an
// account user and profile, and the walk of the profile's online set.
struct BackupSetDatabaseRoad {
    std::function<cx::backupsetdb::DataBaseController*(const QString& user, const QString& profile)> database;
    // Empties the online table and starts a fresh walk; false when no walk could start.
    std::function<bool(const QString& user, const QString& profile)> startFreshEnumeration;
    // The walk started for this backup has ended (so the table is complete).
    std::function<bool(const QString& user, const QString& profile)> isEnumerationComplete;
    std::function<bool(const QString& user, const QString& profile)> isEnumerationInProgress;
    std::function<void(const QString& user, const QString& profile)> stopEnumeration;

    bool usable() const { return database && startFreshEnumeration && isEnumerationComplete; }
};

// Files an online backup sent or found in sync, for the clean-up table of the
// account's backup-set database (what is on the server is what a later
// clean-up compares with this computer). Engines report from their threads.
class BackedUpFilesForCleanup {
public:
    void add(const CaldrixCoreOperationProgressModel& record, const CaldrixEngineDetails& details);
    // Writes what was collected (and forgets it); false when the table refused it.
    bool writeTo(cx::backupsetdb::DataBaseController* db, const QString& profile, qsizetype* count = nullptr);

private:
    std::mutex lock_;
    QStringList paths_;
};

class CaldrixDBFetchBackupManager : public CaldrixCoreOperationManager {
public:
    explicit CaldrixDBFetchBackupManager(BackupSetDatabaseRoad road) : road_(std::move(road)) {}

    void startOperationExecutionWithDetails(const QVariantMap& details) override;
    void cancelOperation() override;

    // The set-up of the run; false with the reason set when it cannot run.
    bool initializeDBFetchBackup(const QString& profile);

    // Files sent or found in sync are written to the clean-up table of the
    // backup-set database once the engines are done.
    void engineDidRecieveProgressForFileDatawithEngineDetails(const CaldrixCoreOperationProgressModel& record,
                                                              const CaldrixEngineDetails& details) override;

protected:
    void completeDatabaseAndThumbnails(bool success) override;

private:
    bool shouldExitBackup() const;

    BackedUpFilesForCleanup backedUp_;
    BackupSetDatabaseRoad road_;
    cx::backupsetdb::DataBaseController* db_ = nullptr;
    QString profileForRun_;
};

}  // namespace cx::flows
