#include "daemon/Daemon.h"
#include "daemon/SchedulerLink.h"
#include "daemon/scheduler/CaldrixSchedulerController.h"

#include <QThreadPool>
#include <algorithm>
#include <climits>
#include <sys/resource.h>

#include "common/transfer/TransferRunnerCore.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/core/JobSideServices.h"
#include "daemon/core/UserRecordSetup.h"
#include "daemon/backupsetdb/DataBaseController.h"
#include "daemon/enumeration/ControllerEnumerationHost.h"
#include "daemon/enumeration/ThumbnailController.h"
#include "daemon/enumeration/DedupFileEnumeration.h"
#include "daemon/flows/CaldrixBackupSetDatabaseRoad.h"
#include "daemon/flows/CaldrixIntercativeBackupOperationController.h"
#include "daemon/localdb/LocalDatabaseHandlers.h"
#include "daemon/localdb/LocalDatabaseInstall.h"
#include "daemon/oplogs/CleaningLogUpload.h"
#include "daemon/oplogs/PeriodicCleanupInstall.h"
#include "daemon/oplogs/WebRequestServices.h"
#include "daemon/operations/CaldrixCoreOperationsCoordinator.h"
#include "daemon/operations/CoreOperationsLink.h"
#include "daemon/restore/CaldrixInteractiveRestoreOperationController.h"
#include "daemon/restore/CaldrixRestoreOwnership.h"

namespace cx {

namespace {

// The controller's requests: the job-side services (enumeration starts through
// the enumeration), and the passwords a sign-in left in the login plists moved
// into the credential files at once.
class DaemonRequestHandlers final : public cx::core::JobSideServices {
public:
    DaemonRequestHandlers(CaldrixDaemonController& controller, Links links, UserRecordSetup& records)
        : JobSideServices(controller, std::move(links)), records_(records) {}
    void updateUserCredentialsWithProfileandUserName(const QString& profile, const QString& user) override {
        records_.updateUserCredentialsWithProfileandUserName(profile, user);
    }

private:
    UserRecordSetup& records_;
};

// What the job-side services ask of the enumeration and its databases.
cx::core::JobSideServices::Links jobLinks(cx::enumeration::EnumerationInstallation& enumeration) {
    using Deletion = cx::core::JobSideServices::SelectionDeletion;
    cx::core::JobSideServices::Links links;
    auto* services = enumeration.services.get();
    auto* host = enumeration.host.get();
    links.enumeration = services;
    links.startEnumeration = [services](const QVariantMap& request) { services->startEnumeration(request); };
    links.deleteSelections = [services, host](const QString& profile, const QString& user, const QString& kind,
                                              const QStringList&, const QStringList& removed) {
        const auto e = services->enumeratorFor(profile, kind);
        if (!e || e->isEnumerationProgress()) return Deletion::NoIdleEnumerator;
        auto* db = host->databaseControllerFor(user, profile);
        if (!db) return Deletion::Failed;
        return db->deleteRecordswithFilePathsforProfileNameforBackupType(removed, profile, kind) ? Deletion::Deleted
                                                                                               : Deletion::Failed;
    };
    links.checksumCreationStatus = [services](const QString& profile, const QString&, const QString& kind) {
        const auto e = services->enumeratorFor(profile, kind);
        return e ? e->checksumCreationStatus() : 0;
    };
    links.copyMainDBToCacheDB = [host](const QString& user, const QString& profile) {
        if (auto* db = host->databaseControllerFor(user, profile)) db->copyMainDBToCacheDB();
    };
    links.setShouldSkipCacheDBCheck = [host](bool skip) { host->setShouldSkipCacheDBCheck(skip); };
    return links;
}

}  // namespace

Daemon::Daemon(UserDS* registry) {
    // 2 core: the controller (listener, dispatch, the registry's writer).
    controller_ = std::make_unique<CaldrixDaemonController>(registry);
    // 5 enumeration: the walks' host and registry, over the controller.
    enumeration_ = std::make_unique<cx::enumeration::EnumerationInstallation>(*controller_);
    // 6 operations: the coordinator, configured with the controller's writers.
    coordinator_ = std::make_unique<CaldrixCoreOperationsCoordinator>();
    operations_ = std::make_unique<cx::operations::CoreOperationsLink>(*coordinator_, *controller_);
    // 8 flows and 10 restore: each request goes straight to the one that makes its
    // kind (their operation types do not overlap); 11 the local databases both read.
    cx::flows::installBackupFlows(*coordinator_, cx::flows::backupSetDatabaseRoadFor(*enumeration_));
    coordinator_->setControllerFactory(
        [backups = coordinator_->controllerFactory()](const QVariantMap& details) -> CaldrixCoreOperationsCoordinator::ControllerPtr {
            if (auto c = backups(details)) return c;
            return cx::restore::makeRestoreController(details);
        });
    cx::localdb::installLocalDatabases();

    UserRecordSetup::Host recordHost;
    recordHost.getConsoleUserName = [c = controller_.get()] { return c->getConsoleUserName(); };
    records_ = std::make_unique<UserRecordSetup>(std::move(recordHost));
    requests_ = std::make_unique<DaemonRequestHandlers>(*controller_, jobLinks(*enumeration_), *records_);

    cx::core::SubsystemLinks links;
    links.coordinator = operations_.get();
    links.enumeration = enumeration_->services.get();
    links.requests = requests_.get();
    // 12 operation logs: the controller's blocking web requests.
    web_ = std::make_unique<cx::oplogs::WebRequestServices>();
    links.web = web_.get();
    // 9 scheduler: started at the controller's start-up step.
    scheduler_ = std::make_unique<SchedulerLink>(*controller_, *coordinator_);
    links.scheduler = &scheduler_->scheduler();
    controller_->setServices(links);
    // Restored items of the older path's jobs go to their user, links never followed.
    controller_->setRestoredItemsHandler([](const QString& folder, const QString& user, qint64 since) {
        cx::restore::giveRestoredItemsToUser(folder, user, since);
    });
    enumeration_->addMessageHandlers(controller_->messageHandlers());
    {
        // 11 the local databases' lifecycle, over the daemon's account and its backup-set databases
        // (the controller's client registry: the process's one unless a test gave its own).
        cx::localdb::LocalDatabaseLinks ldb;
        ldb.daemonAccount = [c = controller_.get()] { return c->account().gCaldrixUserName.get(); };
        ldb.isCDPBackupRunning = [c = controller_.get()] { return c->scheduledJob().mISCDPBackupRunning.load(); };
        ldb.backupSetDatabase = [e = enumeration_.get()](const QString& user, const QString& profile) {
            return e->host ? e->host->databaseControllerFor(user, profile) : nullptr;
        };
        ldb.web = web_.get();
        cx::localdb::addLocalDatabaseHandlers(controller_->messageHandlers(), controller_->registry(), std::move(ldb));
    }
    cleaningUpload_ = std::make_unique<cx::oplogs::CleaningLogUpload>(cx::oplogs::cleaningUploadAccountsOf(*controller_));
    requests_->addMessageHandlers(controller_->messageHandlers());
    controller_->onStopTransferTick = [r = requests_.get()] { r->sizes().tick(); };
    controller_->onStartupStep = [r = requests_.get()](int step) { r->startupStep(step); };
    // The periodic clean-up, on the controller's timer, over the walks' databases.
    periodicCleanup_ = std::make_unique<cx::oplogs::PeriodicCleanupInstallation>(
        *controller_, [e = enumeration_.get()](const QString& user, const QString& profile) {
            return e->host ? e->host->databaseControllerFor(user, profile) : nullptr;
        });
}

Daemon::~Daemon() {
    if (running_) shutdown();
    // Unlinked before the subsystems end, so nothing in the controller can reach them.
    controller_->messageHandlers().clear();
    controller_->setServices({});
    cx::localdb::stopLocalDatabaseWork();
    controller_->onStopTransferTick = nullptr;
    controller_->onStartupStep = nullptr;
    cx::localdb::removeLocalDatabases();
    cleaningUpload_.reset();
    scheduler_.reset();
    operations_.reset();
    coordinator_.reset();
    requests_.reset();
    records_.reset();
    web_.reset();
    periodicCleanup_.reset();
    enumeration_.reset();
    controller_.reset();
}

void Daemon::run() {
    running_ = true;
    // Every client connection is a descriptor; a soft limit of 1024 would turn
    // clients away long before the per-user connection cap does.
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0)
        cx::core::daemonTrace(QStringLiteral("Open-file limit: %1").arg(qulonglong(files.rlim_cur)));
    controller_->awakeFromNib();
}

void Daemon::shutdown(qint64 deadlineMs) {
    if (shutDown_) return;
    shutDown_ = true;
    const QDeadlineTimer deadline(deadlineMs);
    cx::core::daemonTrace(QStringLiteral("Shutdown: stopping in order"));
    controller_->stopAcceptingRequests();
    // No scheduled job starts once the operations are being stopped.
    scheduler_->stop();
    if (periodicCleanup_) periodicCleanup_->run().stop();
    const bool clean = controller_->stopOperations(deadline);
    controller_->closeConnections();
    // Children started through the runner core are reaped, not only signalled.
    cx::transfer::stopAllChildren();
    // Thumbnail queues end their uploads (no further attempt) and are joined.
    cx::enumeration::stopThumbnailQueues();
    // Every walk is stopped and its threads joined before anything it writes to goes.
    enumeration_->services->shutdown();
    cx::localdb::stopLocalDatabaseWork();
    controller_->joinThreads(deadline);
    // The tick thread is joined: its work and the watcher go before what they reach.
    controller_->onStopTransferTick = nullptr;
    controller_->onStartupStep = nullptr;
    requests_->shutdown();
    // Work other subsystems handed to the shared pool reaches objects ended below.
    QThreadPool::globalInstance()->waitForDone(int(std::clamp<qint64>(deadline.remainingTime(), 0, INT_MAX)));
    QThreadPool::globalInstance()->waitForDone(-1);
    controller_->messageHandlers().clear();
    controller_->setServices({});
    cx::core::daemonTrace(clean ? QStringLiteral("Shutdown: complete")
                                : QStringLiteral("Shutdown: complete after ending work by force"));
}

}  // namespace cx
