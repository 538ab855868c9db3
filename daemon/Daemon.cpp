#include "daemon/Daemon.h"
#include "daemon/oplogs/OlderJobReports.h"
#include "daemon/SchedulerLink.h"
#include "daemon/scheduler/CaldrixSchedulerController.h"
#include "daemon/scheduler/RemoteFolderAndKeys.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/scheduler/CaldrixControllerHousekeeping.h"
#include "daemon/scheduler/RtcWakeScheduler.h"
#include "daemon/scheduler/SevenDayBackupFailure.h"
#include "common/platform/UserDatabase.h"
#include "common/platform/RtcWakeAlarm.h"
#include "common/platform/SleepWakeMonitor.h"
#include "daemon/foundation/TvUtility+AccountState.h"

#include <QThreadPool>
#include <algorithm>
#include <climits>
#include <sys/resource.h>

#include "common/MessageTypes.h"
#include "common/transfer/TransferRunnerCore.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/core/JobSideServices.h"
#include "daemon/core/UserRecordSetup.h"
#include "daemon/core/UserDS.h"
#include "daemon/backupsetdb/DataBaseController.h"
#include "daemon/enumeration/ControllerEnumerationHost.h"
#include "daemon/enumeration/CxXattrBackupManager.h"
#include "daemon/enumeration/ThumbnailOperationManager.h"
#include "daemon/execution/OlderXattrs.h"
#include "daemon/enumeration/DedupFileEnumeration.h"
#include "daemon/enumeration/SizeCalculationService.h"
#include "daemon/flows/CaldrixBackupSetDatabaseRoad.h"
#include "daemon/flows/CaldrixIntercativeBackupOperationController.h"
#include "daemon/localdb/LocalDatabaseHandlers.h"
#include "daemon/localdb/LocalDatabaseInstall.h"
#include "daemon/localdb/LDBEngineRecords.h"
#include "daemon/oplogs/CleaningLogUpload.h"
#include "daemon/oplogs/PeriodicCleanupInstall.h"
#include "daemon/oplogs/WebRequestServices.h"
#include "daemon/remote/RemoteManagement.h"
#include "daemon/operations/CaldrixCoreOperationsCoordinator.h"
#include "daemon/operations/CoreOperationsLink.h"
#include "daemon/operations/ZebOperationController.h"
#include "daemon/transfer/OlderEngineRun.h"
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
        // Changes already collected for the removed selections are dropped first.
        e->resetFileFatcherandDeletedFilePAth(removed);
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

std::shared_ptr<cx::scheduler::CaldrixControllerHousekeeping> makeHousekeeping(CaldrixDaemonController& c) {
    cx::scheduler::CaldrixControllerHousekeeping::Host host;
    host.trace = [](const QString& text) { cx::core::daemonTrace(text); };
    host.shouldRetainLogs = [] { return TvUtility::shouldRetainLogs(); };
    host.consoleUser = [&c] { return c.getConsoleUserName(); };
    // The monitor delivers on the main thread, where the controller lives.
    host.systemSleep = [&c](bool willSleep) {
        if (willSleep) c.sleepEventHandler();
        else c.wakeEventHandler();
    };
    host.sendToMonitors = [&c](const QJsonObject& message, int tag) { c.sendDatatagtoProfile(message, tag, std::nullopt); };
    host.exitAfterStoppingWork = [&c](const QString& reason) {
        QMetaObject::invokeMethod(&c, [&c, reason] { c.exitAfterStoppingWork(reason); }, Qt::QueuedConnection);
    };
    return std::make_shared<cx::scheduler::CaldrixControllerHousekeeping>(
        cx::scheduler::HousekeepingSettings::fromPathTable(), std::move(host));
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
    recordHost.privateKeyValueForUser = [](const QString& user) {
        return cx::scheduler::privateKeyValueForUser(user, TvLocalizedString(QStringLiteral("ApplicationRootFolderPath")),
                                                    cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("EncKeyPath")), {user}))
            .key;
    };
    records_ = std::make_unique<UserRecordSetup>(std::move(recordHost));
    // The older path's "IntBackup" jobs run on its two-engine managers.
    olderPath_ = std::make_unique<cx::operations::OlderPathControllers>(
        [c = controller_.get()](const QJsonObject& m, int tag, const std::optional<QString>& profile, const QString& user) {
            c->sendDatatagtoProfileforUser(m, tag, profile, user);
        },
        &cx::operations::storedCredential);
    auto requestLinks = jobLinks(*enumeration_);
    requestLinks.olderPath = olderPath_.get();
    requests_ = std::make_unique<DaemonRequestHandlers>(*controller_, std::move(requestLinks), *records_);
    // Their end-of-job services. No remote-management channel exists in this daemon
    // yet, so the status push finds no channel to push to.
    olderPath_->setReporter([](const cx::operations::OlderJobReport& r) {
        cx::oplogs::reportOlderJob(r, [](const QString&) { return std::optional<cx::oplogs::StatusPushChannel>(); });
    });
    // The files its engines complete go into the local databases.
    olderPath_->setEngineRecords([c = controller_.get()]() -> std::shared_ptr<cx::operations::OlderEngineRecordSink> {
        class Sink final : public cx::operations::OlderEngineRecordSink {
        public:
            explicit Sink(CaldrixDaemonController& c) : c_(c) {}
            void begin(const Job& job) override {
                cx::localdb::EngineRecordJob j;
                j.isLocalBackup = job.local;
                j.destination = job.drive;
                j.volume = job.drive;
                j.account = job.account;
                j.dedup = c_.registry().isDedupServerForUserName(job.account);
                dedupLocal_ = j.isLocalBackup && j.dedup;
                records_.setJob(j);
            }
            void record(const QVariantMap& r, int engine, bool flush) override {
                if (dedupLocal_) records_.insertRecordinLocalDBforEngineflush(r, flush);
                else records_.insertRecordforEngineflush(r, engine, flush);
            }

        private:
            CaldrixDaemonController& c_;
            cx::localdb::LDBEngineRecords records_;
            bool dedupLocal_ = false;
        };
        return std::make_shared<Sink>(*c);
    });
    olderPath_->setXattributesBackup([](const QStringList& set, const cx::transfer::OlderAccount& a, const QString& exe) {
        cx::execution::backupXattributesAfterOlderBackup(set, a, exe, *CxXattrBackupManager::SharedCxXattrBackupManager());
    });
    olderPath_->setFinishedHandler([r = requests_.get()](const QString& user, const QString& type, const QString& profile) {
        r->olderPath().jobFinished(user, type, profile);
    });
    sizeCalculators_ = std::make_unique<cx::enumeration::SizeCalculationInstallation>(
        *controller_, requests_->sizes(), enumeration_->host.get());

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
    housekeeping_ = makeHousekeeping(*controller_);
    scheduler_->scheduler().setHousekeeping(housekeeping_);
    coordinator_->setWakeScheduler(cx::scheduler::makeRtcWakeScheduler(
        cx::platform::RtcWakeAlarm::defaultPath(), [](const QString& text) { cx::core::daemonTrace(text); }));
    {
        // A dashboard delete stops the profile's operations on the controller's thread and
        // waits on the coordinator (safe from any thread) until none of them runs.
        cx::remote::RemoteManagement::Host rh;
        rh.stopAllOperations = [c = controller_.get()](const QString& user, const QString& profile) {
            QMetaObject::invokeMethod(
                c, [c, user, profile] { c->stopAllOperationsForUserprofilewith(user, profile, EOperationCancellationDeviceDeleted); },
                Qt::QueuedConnection);
        };
        rh.operationExists = [co = coordinator_.get()](const QString& user, const QString& profile) {
            for (int type = 0; type <= 3; ++type)
                if (co->doesOperationExistForUseroperationTypeprofileName(user, type, profile)) return true;
            return false;
        };
        // Removing a user's settings ends the user's walks, continuous protection and scheduled jobs
        // on the profile (no core operation is stopped for it).
        rh.stopUserWork = [c = controller_.get()](const QString& user, const QString& profile) {
            QMetaObject::invokeMethod(
                c, [c, user, profile] { c->stopAllOperationsForUserprofilewith(user, profile, EOperationCancellationPlain); },
                Qt::QueuedConnection);
        };
        rh.hasSchedule = [](const QString& user, const QString& profile) {
            const auto rec = cx::platform::UserDatabase::byName(profile);
            return rec && cx::scheduler::isScheduleExistForUser(user + QStringLiteral(": ") + profile,
                                                                {cx::scheduler::ScheduleOwner{profile, rec->home, rec->uid}});
        };
        remote_ = std::make_unique<cx::remote::RemoteManagement>(std::move(rh));
        TvUtility::setAccountCancelledHandler(remote_->accountCancelledHandler());
    }
    links.remote = remote_.get();
    controller_->setServices(links);
    // Restored items of the older path's jobs go to their user, links never followed.
    controller_->setRestoredItemsHandler([](const QString& folder, const QString& user, qint64 since) {
        cx::restore::giveRestoredItemsToUser(folder, user, since);
    });
    controller_->setRestoreXattributesHandler([](const cx::core::NotificationJobState& job) {
        const QString profile = job.currentOperationProfile.isEmpty() ? job.gCurrentSchedule.profileName : job.currentOperationProfile;
        const QString user = job.gCurrentSchedule.caldrixUserName.isEmpty() ? job.signedInUser : job.gCurrentSchedule.caldrixUserName;
        cx::execution::restoreXattributesAfterOlderRestore(profile, user, job.mIsZebUser,
                                                           *CxXattrBackupManager::SharedCxXattrBackupManager());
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
    scheduler_->addMessageHandlers(controller_->messageHandlers());
    if (enumeration_->host) {
        // Deduplicating accounts' enumerators start their protection backups through the scheduler's entry.
        cx::enumeration::ControllerEnumerationHost::CDPEntry entry;
        auto* s = scheduler_.get();
        entry.enabled = [s](const QString& u, const QString& p) { return s->isCDPEnabled(u, p); };
        entry.checkAccount = [s](const QString& u, const QString& p) { return s->checkCDPAccount(u, p); };
        entry.initiate = [s](const QString& u, const QString& p, bool) { s->initiateCDPBackup(u, p); };
        entry.skipLog = [s](const QString& u, const QString& p, const QString& r) { s->writeLogsForCDPOperationSkip(u, p, r); };
        enumeration_->host->setCDPEntry(std::move(entry));
    }
    scheduler_->setCDPEnumeratorSink([e = enumeration_.get()](const QString&, const QString& profile, const QVariantMap& record) {
        if (!e->services) return;
        if (auto en = e->services->enumeratorFor(profile, QStringLiteral("Online"))) en->updateCDP(record);
    });
    SchedulerLink::DaemonParts parts;
    parts.checksumState = [e = enumeration_.get()](const QString&, const QString& profile) {
        const auto en = e->services ? e->services->enumeratorFor(profile, QStringLiteral("Online")) : nullptr;
        if (!en) return 0;
        return en->checksumCreationStatus() == DedupFileEnumeration::kChecksumCompleted ? 2 : 1;
    };
    parts.copyMainDBToCacheDB = [e = enumeration_.get()](const QString& user, const QString& profile) {
        if (auto* db = e->host ? e->host->databaseControllerFor(user, profile) : nullptr) db->copyMainDBToCacheDB();
    };
    parts.startEnumeration = [r = requests_.get()](const QVariantMap& request) { r->startEnumeration(request); };
    parts.checkForBackup = [r = requests_.get()](const QVariantMap& request) { r->olderPath().checkForBackup(request); };
    parts.postForm = [w = web_.get()](const URLRequest& request) {
        std::optional<URLError> error;
        std::optional<URLResponse> response;
        const auto body = w->sendSynchronousRequest(request, &error, &response);
        return body && !error && response && response->statusCode / 100 == 2;
    };
    scheduler_->setDaemonParts(std::move(parts));
    // The uninstaller's request is looked at last in the 30-s update tick.
    controller_->onCheckForUpdate = [s = scheduler_.get(), h = housekeeping_.get()] {
        s->checkForUpdate();
        h->checkKillForUninstall();
    };
    controller_->messageHandlers().add(cx::msg::RemoteManage,
                                       [r = remote_.get()](const cx::core::IPCMessage&, const QVariantMap& data) {
                                           r->receivedRemoteManage(data);
                                       });
    // The dispatcher lets only root or the console user send it, and only for the account signed in there.
    controller_->messageHandlers().add(cx::msg::MachineDelete,
                                       [r = remote_.get()](const cx::core::IPCMessage&, const QVariantMap& data) {
                                           const QString user = data.value(QStringLiteral("caldrixUserName")).toString();
                                           cx::core::daemonTrace(QStringLiteral("MachineDelete Received for user: %1").arg(user));
                                           if (user.isEmpty()) {
                                               cx::core::daemonTrace(QStringLiteral("MachineDelete without an account name: nothing removed"));
                                               return;
                                           }
                                           r->removeSettingFilesInBackground(user);
                                       });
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
    TvUtility::setAccountCancelledHandler(nullptr);
    if (remote_) remote_->stop();
    remote_.reset();
    cx::localdb::stopLocalDatabaseWork();
    controller_->onStopTransferTick = nullptr;
    controller_->onStartupStep = nullptr;
    controller_->onCheckForUpdate = nullptr;
    cx::localdb::removeLocalDatabases();
    if (housekeeping_) housekeeping_->detach();
    sleepWake_.reset();
    housekeeping_.reset();
    cleaningUpload_.reset();
    if (enumeration_ && enumeration_->host) enumeration_->host->setCDPEntry({});
    scheduler_.reset();
    operations_.reset();
    coordinator_.reset();
    sizeCalculators_.reset();
    requests_.reset();
    olderPath_.reset();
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
    // No list of an older-path job of an earlier run is taken up again.
    if (const int n = cx::transfer::deleteOlderProcessFilesForAllAccounts())
        cx::core::daemonTrace(QStringLiteral("Removed the older engines' folders of %1 account(s)").arg(n));
    controller_->awakeFromNib();
    // Sleep and wake reach the pipeline from now on, on this (the main) thread.
    sleepWake_ = std::make_unique<cx::platform::SleepWakeMonitor>(
        sleepWakeSource_ ? std::move(sleepWakeSource_) : cx::platform::makeLogindSleepWakeSource());
    housekeeping_->attachSleepWakeMonitor(*sleepWake_);
    sleepWake_->addListener([r = remote_.get()](cx::platform::SleepWakeMonitor::Event event) {
        if (event == cx::platform::SleepWakeMonitor::Event::WillSleep)
            r->receiveSleepNotification();
        else
            r->receiveWakeNotification();
    });
    QString why;
    if (!sleepWake_->start(&why)) cx::core::daemonTrace(QStringLiteral("System sleep and wake are not followed: %1").arg(why));
    // The remote-management pass over every profile, off the main thread.
    remote_->startRemoteManage();
}

void Daemon::setSleepWakeSource(std::unique_ptr<cx::platform::SleepWakeSource> source) {
    sleepWakeSource_ = std::move(source);
}

void Daemon::shutdown(qint64 deadlineMs) {
    if (shutDown_) return;
    shutDown_ = true;
    const QDeadlineTimer deadline(deadlineMs);
    cx::core::daemonTrace(QStringLiteral("Shutdown: stopping in order"));
    controller_->stopAcceptingRequests();
    // No sleep or wake reaches the pipeline while it is being stopped.
    if (housekeeping_) housekeeping_->detach();
    if (sleepWake_) sleepWake_->stop();
    // Sessions end before the operations they report on.
    remote_->stop();
    // No scheduled job starts once the operations are being stopped.
    scheduler_->stop();
    if (periodicCleanup_) periodicCleanup_->run().stop();
    const bool clean = controller_->stopOperations(deadline);
    controller_->closeConnections();
    // Children started through the runner core are reaped, not only signalled.
    cx::transfer::stopAllChildren();
    // Thumbnail queues end their uploads (no further attempt) and are joined.
    ThumbnailOperationManager::stopAll();
    // Every walk is stopped and its threads joined before anything it writes to goes.
    enumeration_->services->shutdown();
    cx::localdb::stopLocalDatabaseWork();
    controller_->joinThreads(deadline);
    // The tick thread is joined: its work and the watcher go before what they reach.
    controller_->onStopTransferTick = nullptr;
    controller_->onStartupStep = nullptr;
    // Size calculations end before the services whose triggers start them.
    sizeCalculators_->shutdown();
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
