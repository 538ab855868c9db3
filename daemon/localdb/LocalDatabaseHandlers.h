#pragma once
// The local databases' part of the daemon's requests and background work:
// "DeleteFilesFromDB" and the 30 s lifecycle.
#include <QString>
#include <QStringList>
#include <functional>

class UserDS;
namespace cx::core {
class MessageHandlerRegistry;
class IWebRequestServices;
}
namespace cx::backupsetdb {
class DataBaseController;
}

namespace cx::localdb {

// What the lifecycle needs of the rest of the daemon (each may be unset).
struct LocalDatabaseLinks {
    std::function<QString()> daemonAccount;      // the daemon's signed-in account
    std::function<QString()> operationProfile;   // the profile of the daemon's operations ("": the console user)
    std::function<bool()> isLocalBackupRunning;  // a local backup of the older path runs
    std::function<bool()> isCDPBackupRunning;    // used when no continuous-protection probe is registered
    // The backup-set database of an account and profile (owned by the caller, outlives the lifecycle).
    std::function<cx::backupsetdb::DataBaseController*(const QString& user, const QString& profile)> backupSetDatabase;
    // Blocking web requests of the server listing (owned by the caller, outlives the lifecycle).
    cx::core::IWebRequestServices* web = nullptr;
};

// Adds the "DeleteFilesFromDB" handler and starts the lifecycle.
void addLocalDatabaseHandlers(cx::core::MessageHandlerRegistry& registry, UserDS& users);
void addLocalDatabaseHandlers(cx::core::MessageHandlerRegistry& registry, UserDS& users, LocalDatabaseLinks links);
// Stops the lifecycle and waits for the work it started.
void stopLocalDatabaseWork();

// The continuous-protection controller says here whether one of its backups
// runs (then backed-up paths also reach the production clean-up table); unset:
// the links' answer.
void setContinuousProtectionProbe(std::function<bool()> running);
bool isContinuousProtectionBackupRunning(const LocalDatabaseLinks& links);

// Backed-up paths of the daemon's account: status 0 ("Online") in the backup-set
// database and, for a continuous-protection backup, rows of the production
// clean-up table. False when the database refused them.
bool writeBackedUpPathsToBackupSet(cx::backupsetdb::DataBaseController& db, const QStringList& paths,
                                   const QString& profile, bool cdp);

}  // namespace cx::localdb
