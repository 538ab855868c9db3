#include "daemon/flows/CaldrixBackupSetDatabaseRoad.h"

#include "daemon/enumeration/ControllerEnumerationHost.h"
#include "daemon/enumeration/DedupFileEnumeration.h"
#include "daemon/flows/CaldrixIntercativeBackupOperationController.h"
#include "daemon/flows/InstallBackupFlows.h"
#include "daemon/operations/CaldrixCoreOperationsCoordinator.h"

namespace cx::flows {

namespace {
const QString kOnline = QStringLiteral("Online");
}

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
        // The walk runs on a thread whose start this side cannot see; waiting for
        // it keeps an early empty page from reading as "everything sent".
        in.services->waitForWalks();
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

void installBackupFlows(cx::enumeration::EnumerationInstallation& enumeration) {
    if (auto* c = CaldrixCoreOperationsCoordinator::sharedCoordinator()) installBackupFlows(*c, backupSetDatabaseRoadFor(enumeration));
}

}  // namespace cx::flows
