#include "daemon/localdb/LocalDatabaseHandlers.h"

#include <QThreadPool>

#include <memory>
#include <mutex>

#include "common/MessageTypes.h"
#include "common/platform/UserFileReader.h"
#include "daemon/backupsetdb/DataBaseController.h"
#include "daemon/core/MessageHandlerRegistry.h"
#include "daemon/core/UserDS.h"
#include "daemon/enumeration/EnumerationFiles.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/localdb/ArchiveCleanupEntries.h"
#include "daemon/localdb/LDBEngineRecords.h"
#include "daemon/localdb/LDBLifecycle.h"
#include "daemon/localdb/LDBMerges.h"
#include "daemon/localdb/LDBServerListing.h"
#include "daemon/transfer/CxCommandExcecuter.h"
#include "daemon/localdb/LocalCaldrixDBManager.h"
#include "daemon/localdb/LocalDatabaseFormat.h"
#include "daemon/operations/CaldrixOperationPaths.h"

namespace cx::localdb {

namespace {

std::mutex gLifecycleMutex;
std::unique_ptr<LDBLifecycle> gLifecycle;
std::mutex gProbeMutex;
std::function<bool()> gCdpProbe;

QString operationProfile(const LocalDatabaseLinks& links) {
    const QString p = links.operationProfile ? links.operationProfile() : QString();
    return p.isEmpty() ? TvUtility::currentConsoleUserName() : p;
}

}  // namespace

void setContinuousProtectionProbe(std::function<bool()> running) {
    std::lock_guard<std::mutex> g(gProbeMutex);
    gCdpProbe = std::move(running);
}

bool isContinuousProtectionBackupRunning(const LocalDatabaseLinks& links) {
    std::function<bool()> probe;
    {
        std::lock_guard<std::mutex> g(gProbeMutex);
        probe = gCdpProbe;
    }
    if (probe) return probe();
    return links.isCDPBackupRunning && links.isCDPBackupRunning();
}

bool writeBackedUpPathsToBackupSet(cx::backupsetdb::DataBaseController& db, const QStringList& paths,
                                   const QString& profile, bool cdp) {
    const QString online = QStringLiteral("Online");
    bool ok = db.updateStatusinDBForFilePathsforProfileNameforBackupTypesetStatus(paths, profile, online, false);
    if (cdp) ok = db.insertRecordsToProductionCleanupTableWithFilePathDetailsforProfileNameforBackupType(paths, profile, online) && ok;
    if (!ok) daemonTrace(QStringLiteral("Backed-up paths (%1) not all written to the backup-set database").arg(paths.size()));
    return ok;
}

void addLocalDatabaseHandlers(cx::core::MessageHandlerRegistry& registry, UserDS& users) {
    addLocalDatabaseHandlers(registry, users, {});
}

void addLocalDatabaseHandlers(cx::core::MessageHandlerRegistry& registry, UserDS& users, LocalDatabaseLinks links) {
    DataBaseWrapper::common().setDedupLookup([&users](const QString& u) { return users.isDedupServerForUserName(u); });
    registry.add(cx::msg::DeleteFilesFromDB, [&users](const cx::core::IPCMessage&, const QVariantMap& data) {
        const QString location = data.value(QStringLiteral("Location")).toString();
        const QString user = data.value(QStringLiteral("UserName")).toString();
        const QString profile = data.value(QStringLiteral("Profile")).toString();
        const QString home = cx::enumeration::homeOfProfile(profile);
        if (home.isEmpty()) {
            daemonTrace(QStringLiteral("DeleteFilesFromDB: no home for the profile; nothing done"));
            return;
        }
        if (location == QLatin1String("Local") || location == QLatin1String("Express")) {
            const bool dedup = users.isDedupServerForUserName(user);
            // A delete waits for a running merge: off the dispatching thread.
            QThreadPool::globalInstance()->start([data, location, home, dedup] {
                deleteRecordInLocalDB(data, location == QLatin1String("Express"), home, dedup);
            });
            return;
        }
        removeEntriesFromTvfile_cleanupAfterRestoreDeleteForUserforProfileName(user, profile, int(users.typeOfUser(user)), home);
    });

    LDBLifecycleHooks h;
    h.isDedup = [&users](const QString& u) { return users.isDedupServerForUserName(u); };
    h.accountKind = [&users](const QString& u) { return int(users.typeOfUser(u)); };
    h.currentUserName = [] { return TvUtility::currentConsoleUserName(); };
    h.currentUserHome = [] { return cx::enumeration::homeOfProfile(TvUtility::currentConsoleUserName()); };
    h.lastSignedInAccount = [] {
        const QString console = TvUtility::currentConsoleUserName();
        const QString file = cx::operations::tablePath(QStringLiteral("LastUserLoginDetailsFilePath"),
                                                       {cx::enumeration::homeOfProfile(console)});
        if (file.isEmpty()) return QString();
        return cx::platform::readUserPlist(file, console).toMap().value(QStringLiteral("Username")).toString();
    };
    h.daemonAccount = links.daemonAccount;
    h.isLocalBackupRunning = [l = links.isLocalBackupRunning] {
        return LocalCaldrixDBManager::anyLocalBackupRunning() || (l && l());
    };
    h.isCDPBackupRunning = [links] { return isContinuousProtectionBackupRunning(links); };
    if (links.backupSetDatabase) {
        h.writeBackedUpPaths = [links](const QStringList& paths, bool cdp) {
            const QString account = links.daemonAccount ? links.daemonAccount() : QString();
            const QString profile = operationProfile(links);
            auto* db = account.isEmpty() ? nullptr : links.backupSetDatabase(account, profile);
            if (!db) {
                daemonTrace(QStringLiteral("Backed-up paths (%1) not written: no backup-set database for the account").arg(paths.size()));
                return;
            }
            writeBackedUpPathsToBackupSet(*db, paths, profile, cdp);
        };
        setArchiveCleanupTargetFactory([get = links.backupSetDatabase](const QString& user, const QString& profile) {
            ArchiveCleanupTarget t;
            auto* db = get(user, profile);
            if (!db) return t;
            t.removeDeletedFiles = [db](const QStringList& paths, const QString& p, const QString& type) {
                db->removeDeletedFilesFromTvfile_cleanupforProfileforBackupType(paths, p, type);
            };
            t.removeDeletedProductionFiles = [db](const QStringList& paths, const QString& p, const QString& type,
                                                  const QString& mpc) {
                db->removeDeletedFilesFromProductionTvfile_cleanupforProfileforBackupTypeforMPCName(paths, p, type, mpc);
            };
            return t;
        });
    }
    // The server listing runs on the update thread; its waits end with the lifecycle.
    auto lifeSlot = std::make_shared<std::atomic<LDBLifecycle*>>(nullptr);
    LDBServerListingLinks listingLinks;
    listingLinks.web = links.web;
    listingLinks.wait = [lifeSlot](qint64 ms) {
        LDBLifecycle* life = lifeSlot->load();
        return life ? life->waitMs(ms) : false;
    };
    listingLinks.runDownload = [](const QString& program, const QStringList& args, const QProcessEnvironment& env) {
        CxCommandExcecuter run;
        run.setCommandString(program);
        run.setCommandArguments(args);
        run.setEnvironment(env);
        QString error;
        qint32 pid = 0;
        run.excecutewithProcessID(&error, &pid);  // the output is not used
        return run.lastTerminationStatus();
    };
    auto listing = std::make_shared<LDBServerListing>(std::move(listingLinks));
    h.performListing = [listing](const QString& account) { listing->performListingUsingCGIScript(account); };
    auto life = std::make_unique<LDBLifecycle>(std::move(h));
    lifeSlot->store(life.get());
    life->initLDB(cx::operations::tablePath(QStringLiteral("ApplicationRootFolderPath")));
    std::lock_guard<std::mutex> g(gLifecycleMutex);
    gLifecycle = std::move(life);
}

void stopLocalDatabaseWork() {
    std::unique_ptr<LDBLifecycle> life;
    {
        std::lock_guard<std::mutex> g(gLifecycleMutex);
        life.swap(gLifecycle);
    }
    if (life) life->stop();
    setArchiveCleanupTargetFactory({});
}

}  // namespace cx::localdb
