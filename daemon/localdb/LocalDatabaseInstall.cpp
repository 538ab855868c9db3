#include "daemon/localdb/LocalDatabaseInstall.h"

#include "daemon/flows/LocalBackupRecorder.h"
#include "daemon/localdb/LocalCaldrixDBManager.h"
#include "daemon/localdb/LocalQbaseQueueWrapper.h"
#include "daemon/restore/LocalRestoreDatabase.h"

namespace cx::localdb {

void installLocalDatabases() {
    // Restores read a destination's database; they never create one.
    cx::restore::setLocalRestoreDatabaseFactory(
        [](const QString& dbPath, bool dedup, QString* error) -> std::shared_ptr<cx::restore::LocalRestoreDatabase> {
            return LocalQbaseQueueWrapper::openExisting(dbPath, dedup, error);
        });
    // Kinds 1 and 2 (deduplicating, not yet known) use the deduplicating layout.
    cx::flows::setLocalBackupRecorderFactory([](const QString& user, int kind) -> std::shared_ptr<cx::flows::LocalBackupRecorder> {
        return LocalCaldrixDBManager::dbManagerForUser(user, kind == 1 || kind == 2);
    });
}

void removeLocalDatabases() {
    cx::restore::setLocalRestoreDatabaseFactory({});
    cx::flows::setLocalBackupRecorderFactory({});
}

}  // namespace cx::localdb
