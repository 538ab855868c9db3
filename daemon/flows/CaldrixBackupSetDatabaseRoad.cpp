#include "daemon/flows/CaldrixBackupSetDatabaseRoad.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "daemon/enumeration/ControllerEnumerationHost.h"
#include "daemon/enumeration/DedupFileEnumeration.h"
#include "daemon/flows/CaldrixIntercativeBackupOperationController.h"
#include "daemon/operations/CaldrixCoreOperationsCoordinator.h"

namespace cx::flows {

namespace {
const QString kOnline = QStringLiteral("Online");
constexpr qint64 kWalkBeginWaitMs = 3000;

// Waits at most `maxMs` until `walk` has visibly begun; false when it has not (it may
// already have ended without showing, as an empty set's walk does).
bool waitForWalkToBegin(const ::DedupFileEnumeration& walk, qint64 maxMs) {
    // A set that is not empty is marked valid while its walk is in progress, and stays so.
    auto begun = [&walk] { return walk.isEnumerationProgress() || walk.isValidBackupSet(); };
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<qint64>(maxMs, 0));
    while (!begun()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
}  // namespace

BackupSetDatabaseRoad backupSetDatabaseRoadFor(cx::enumeration::EnumerationInstallation& in) {
    BackupSetDatabaseRoad r;
    r.database = [&in](const QString& user, const QString& profile) -> cx::backupsetdb::DataBaseController* {
        return in.host ? in.host->databaseControllerFor(user, profile) : nullptr;
    };
    r.startFreshEnumeration = [&in](const QString& user, const QString& profile) {
        if (!in.services) return false;
        in.services->startEnumeration(
            {{QStringLiteral("UserName"), user}, {QStringLiteral("Profile"), profile}, {QStringLiteral("BackupsetType"), kOnline}});
        const auto e = in.services->enumeratorFor(profile, kOnline);
        if (!e || e->userName() != user) return false;
        // The walk's thread may not have begun yet, and until it has, "not in progress"
        // would read an empty table as everything sent. Once it has begun the pages are
        // read while it fills the table; a walk that never shows as begun (an empty or
        // refused set ends at once) is waited for to its end.
        if (!waitForWalkToBegin(*e, kWalkBeginWaitMs)) in.services->waitForWalks();
        return true;
    };
    r.isEnumerationComplete = [&in](const QString& user, const QString& profile) {
        return !in.services || !in.services->isEnumerationInProgressForUserprofileNamebackupsetType(user, profile, kOnline);
    };
    r.isEnumerationInProgress = [&in](const QString& user, const QString& profile) {
        return in.services && in.services->isEnumerationInProgressForUserprofileNamebackupsetType(user, profile, kOnline);
    };
    r.stopEnumeration = [&in](const QString& user, const QString& profile) {
        if (in.services) in.services->stopEnumerationAndRemoveController(profile, user, kOnline);
    };
    return r;
}

}  // namespace cx::flows
