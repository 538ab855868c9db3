#include "daemon/flows/CaldrixBackupSetDatabaseRoad.h"

#include <chrono>
#include <future>

#include "daemon/enumeration/ControllerEnumerationHost.h"
#include "daemon/enumeration/DedupFileEnumeration.h"
#include "daemon/flows/CaldrixIntercativeBackupOperationController.h"
#include "daemon/operations/CaldrixCoreOperationsCoordinator.h"

namespace cx::flows {

namespace {
const QString kOnline = QStringLiteral("Online");

// Waits until `walk` has visibly begun or its thread has returned (an empty set's
// walk ends without showing as begun). True when it began.
bool waitForWalkToBeginOrEnd(const cx::enumeration::ControllerEnumerationServices::StartedWalk& walk) {
    // A set that is not empty is marked valid while its walk is in progress, and stays so.
    auto begun = [&walk] { return walk.enumerator->isEnumerationProgress() || walk.enumerator->isValidBackupSet(); };
    while (!begun()) {
        if (walk.ended.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return begun();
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
        // Runs on the backup's own thread: waiting here holds up no other request.
        const auto walk = in.services->startFreshEnumeration(user, profile, kOnline).get();
        if (!walk.enumerator || walk.enumerator->userName() != user) return false;
        // Until the walk has begun, "not in progress" would read an empty table as
        // everything sent. Once it has begun the pages are read while it fills the
        // table; a walk that ends without showing as begun (an empty or refused set)
        // has left the table as complete as it gets, unless it was stopped.
        if (!waitForWalkToBeginOrEnd(walk) && walk.enumerator->stopEnum()) return false;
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
