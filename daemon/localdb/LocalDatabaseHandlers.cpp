#include "daemon/localdb/LocalDatabaseHandlers.h"

#include <QThreadPool>

#include <memory>
#include <mutex>

#include "common/MessageTypes.h"
#include "common/platform/UserFileReader.h"
#include "daemon/core/MessageHandlerRegistry.h"
#include "daemon/core/UserDS.h"
#include "daemon/enumeration/EnumerationFiles.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/localdb/ArchiveCleanupEntries.h"
#include "daemon/localdb/LDBEngineRecords.h"
#include "daemon/localdb/LDBLifecycle.h"
#include "daemon/localdb/LDBMerges.h"
#include "daemon/localdb/LocalDatabaseFormat.h"
#include "daemon/operations/CaldrixOperationPaths.h"

namespace cx::localdb {

namespace {

std::mutex gLifecycleMutex;
std::unique_ptr<LDBLifecycle> gLifecycle;

}  // namespace

void addLocalDatabaseHandlers(cx::core::MessageHandlerRegistry& registry, UserDS& users) {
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
    auto life = std::make_unique<LDBLifecycle>(std::move(h));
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
}

}  // namespace cx::localdb
