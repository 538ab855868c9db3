#include "daemon/SchedulerLink.h"

#include <QMetaObject>
#include <QThreadPool>

#include "common/platform/ConsoleUser.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/ProcessLookup.h"
#include "daemon/core/UserDS.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+AccountState.h"
#include "daemon/oplogs/CaldrixOperationLogsController.h"
#include "daemon/oplogs/LoginScriptController.h"
#include "daemon/operations/CaldrixCoreOperationsCoordinator.h"
#include "daemon/scheduler/BWUploadRate.h"
#include "daemon/scheduler/CaldrixSchedulerController.h"
#include "common/platform/UserDatabase.h"
#include "common/platform/UserFileReader.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/oplogs/ProxyController.h"
#include "daemon/operations/CoreOperationsLink.h"
#include "common/MessageTypes.h"
#include "common/SafeNames.h"
#include "common/platform/FsIdentity.h"
#include "daemon/core/MessageHandlerRegistry.h"
#include "daemon/scheduler/CaldrixZebCDPBackupController.h"
#include "daemon/scheduler/UpdateCheck.h"
#include "daemon/localdb/LocalDatabaseHandlers.h"
#include "daemon/scheduler/LocalUsedSpaceReport.h"
#include "daemon/scheduler/ThrottleAndIdle.h"
#include "daemon/core/CxUserUtility.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/foundation/StringExtensions.h"
#include <condition_variable>
#include <mutex>
#include <thread>
#include "daemon/scheduler/VerifySelection.h"
#include "daemon/core/DaemonTrace.h"
#include "common/platform/Bundle.h"
#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>
#include <unistd.h>

namespace cx {
namespace {

class Host final : public cx::scheduler::SchedulerHost, public SchedulerControllerDelegate {
public:
    cx::scheduler::CaldrixSchedulerController* scheduler = nullptr;
    void updateUserDataAndCurrentSchedularPlistLoginScriptDelegate(const QVariantMap& reply) override {
        if (scheduler) scheduler->updateUserDataAndCurrentSchedularPlistLoginScriptDelegate(reply);
    }
    Host(CaldrixDaemonController& c, CaldrixCoreOperationsCoordinator& coordinator) : c_(c), coordinator_(coordinator) {}

    QString consoleUserName() override { return c_.getConsoleUserName(); }
    bool isNetworkReachable() override { return c_.machine().isNetworkRechable.load(); }
    bool isBatteryPresent() override { return c_.machine().isBatteryPresent.load(); }
    int accountKind(const QString& account) override { return int(c_.registry().typeOfUser(account)); }
    // The controller's entries run on its own thread, as a received request does.
    void startScheduleOperationWithDetails(const QVariantMap& details) override {
        QMetaObject::invokeMethod(&c_, [c = &c_, details] { c->startScheduleOperationWithDetails(details); },
                                  Qt::QueuedConnection);
    }
    void stopOperationForOpDetailswithCancellationType(const QVariantMap& details, int type) override {
        QMetaObject::invokeMethod(
            &c_, [c = &c_, details, type] { c->stopOperationForOpDetailswithCancellationType(details, type); },
            Qt::QueuedConnection);
    }
    void stopZebCDPBackupOperationWithDetails(const QVariantMap& details) override {
        c_.stopZebCDPBackupOperationWithDetails(details);
    }
    bool isZebCDPBackupRunning(const QVariantMap& details) override { return c_.isZebCDPBackupRunning(details); }
    bool doesOperationExistForUseroperationType(const QString& account, int type) override {
        return coordinator_.doesOperationExistForUseroperationType(account, type);
    }
    QVariantMap getDetailsOfOngoingOperationForUseroperationType(const QString& account, int type) override {
        return coordinator_.getDetailsOfOngoingOperationForUseroperationType(account, type);
    }
    void writeLogsForScheduleOperationSkip(const CaldrixScheduleItem& item, const QString& error, bool add,
                                           int type) override {
        cx::oplogs::CaldrixOperationLogsController logs;
        logs.mutableLogsDataModel().LogsUpdateType = type;
        logs.setCallFromSkipLogs(true);
        cx::oplogs::ScheduleItemFields fields;
        fields.profileName = item.profileName;
        fields.username = item.username;
        fields.caldrixUserName = item.accountName();
        fields.scheduleType = item.scheduleType;
        fields.backupType = item.backupType;
        logs.displayScheduleLogsanderrorshouldAddViewLogs(fields, error, add);
    }
    void recordScheduleFailure(const CaldrixScheduleItem& item, int status, const QString& message) override {
        cx::oplogs::CaldrixOperationLogsController logs;
        logs.setUserDataWithUserNameandProfile(item.accountName(), item.profileName);
        logs.updateScheduleBackupStatusAndTimeForFailedDaysDesktopNotificationWithStatusfailureMessagescheduleTime(
            status, message, item.scheduleTime.toString(QStringLiteral("MM-dd-yyyy HH:mm:ss")));
    }
    std::optional<QString> confirmAccount(const CaldrixScheduleItem& item, const QString& account,
                                          const QString& profile) override {
        const bool scriptDue = TvUtility::shouldCallLoginScripttimeInterval(account, 300);
        if (scriptDue) {
            TvBackupProgressLogger::progressLogger()->logScheduleTraceflush(QStringLiteral("Script Called module Scheduler"),
                                                                           true);
            auto* script = LoginScriptController::sharedController();
            script->configureWithUserdaemonDelegatecurrentProfileschedulerDelegatebackupTypeisFromSchedulerCall(
                account, nullptr, profile, this, item.backupTypeString(), true);
            const bool ok = script->makeScriptCallPerDay();
            script->cleanupMemberVariable();
            if (ok) return std::nullopt;
        }
        const QString error =
            TvUtility::getLoginScriptUserInfoErrorwithProfileNamewithDaemonControllerwithIsFromSchedulerCallwithBackupTypewithScriptCalled(
                account, profile, nullptr, true, item.backupTypeString(), scriptDue);
        if (error.isEmpty()) return std::nullopt;
        return error;
    }
    void fetchAndUpdateUploadTransferRateForUserandProfile(const QString& account, const QString& profile) override {
        const QString home = cx::platform::UserDatabase::homeDirectory(profile);
        const auto user = cx::platform::UserDatabase::byName(profile);
        if (home.isEmpty() || !user) return;
        const QVariantMap login = cx::platform::readUserPlist(
            cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("LoginDetailsFilePath")), {home, account}),
            profile).toMap();
        cx::scheduler::UploadRateInputs in;
        const int kind = int(c_.registry().typeOfUser(account));
        in.utility = TvLocalizedString(kind == 1 || kind == 2 ? QStringLiteral("ExecuterPathDedupZeb")
                                                              : QStringLiteral("ExecuterPathZeb"));
        in.loginUser = login.value("Username").toString();
        in.serverName = login.value("serverName").toString();
        in.serverIP = login.value("serverIP").toString();
        // The engines' form of the stored credential.
        const QString password = cx::operations::storedCredential(account, profile, 1);
        if (!password.isEmpty()) in.passwordArgument = QStringLiteral("--password-file=") + password;
        const QString key = TvUtility::privateKeyEncodedStringForUser(in.loginUser);
        if (!key.isEmpty()) in.privateKeyArgument = QStringLiteral("--pvt-key=") + key;
        const QString port = login.value("zebsrvrport").toString();
        if (!port.isEmpty()) in.port = port;
        in.proxyArgument = ProxyController::fromStoredSettings().proxyArgument();
        cx::scheduler::fetchAndUpdateUploadTransferRateForUserandProfile(
            account, cx::scheduler::ScheduleOwner{profile, home, user->uid}, in);
    }
    bool isMonitorRunning() override {
        const QString console = c_.getConsoleUserName();
        return !console.isEmpty() && ::processIDsForUserName(TvLocalizedString(QStringLiteral("MonitorName")), console) > 0;
    }
    void sendToMonitors(const QJsonObject& message, int tag) override { c_.sendDatatagtoProfile(message, tag, std::nullopt); }
    void shutdownQuestionAsked(qint64 validForMs) override { c_.shutdownQuestionAsked(validForMs); }
    void haltMachine() override { c_.shutDownSystem(); }
    bool wakeSystemAt(const QDateTime& when) override { return coordinator_.didWakeSystemOnDate(when); }

private:
    CaldrixDaemonController& c_;
    CaldrixCoreOperationsCoordinator& coordinator_;
};

QString tableFilled(const char* key, const QStringList& args) {
    for (const QString& a : args)
        if (a.isEmpty() || (!cx::isSafePathComponent(a) && !a.startsWith(u'/'))) return {};
    const QString tmpl = TvLocalizedString(QLatin1String(key));
    if (tmpl.isEmpty() || tmpl == QLatin1String(key)) return {};
    return cx::PathRules::fillStandardized(tmpl, args);
}

// What continuous protection asks of the daemon.
class CdpHost final : public cx::scheduler::CDPDriverHost {
public:
    CdpHost(CaldrixDaemonController& c, CaldrixCoreOperationsCoordinator& coordinator) : c_(c), coordinator_(coordinator) {}
    std::function<void(const QString&, const QString&, const QVariantMap&)> toEnumerator;
    cx::scheduler::CaldrixZebCDPBackupController* driver = nullptr;

    cx::scheduler::CDPPaths pathsFor(const QString& account, const QString& profile) override {
        const QString home = cx::isSafePathComponent(profile) ? cx::platform::UserDatabase::homeDirectory(profile) : QString();
        return {tableFilled("CDPFilePath", {account}), tableFilled("CDPTempFile", {account}),
                home.isEmpty() ? QString() : tableFilled("BackupsetPath", {home, account})};
    }
    int accountKind(const QString& account) override { return int(c_.registry().typeOfUser(account)); }
    bool isOnlineBackupRunning(const QString& account, const QString&) override {
        return coordinator_.doesOperationExistForUseroperationType(account, 0);
    }
    QList<CaldrixScheduleItem> scheduleItems(const QString& profile) override {
        const auto user = cx::platform::UserDatabase::byName(profile);
        const QString home = cx::platform::UserDatabase::homeDirectory(profile);
        if (!user || home.isEmpty()) return {};
        const QString path = tableFilled("SchedulerSettingsFile", {home});
        const auto id = cx::platform::fsIdentityOf(profile);
        cx::platform::ScopedThreadFsIdentity as(::geteuid() == 0 && id ? &*id : nullptr);
        if (as.failed() || path.isEmpty()) return {};
        cx::ScheduleArchiveAccess access;
        access.requiredOwner = user->uid;
        return cx::ScheduleArchive::read(path, access).items;
    }
    std::optional<QString> checkAccount(const QString& account, const QString& profile) override {
        const bool scriptDue = TvUtility::shouldCallLoginScripttimeInterval(account, 3600);
        if (scriptDue) {
            TvBackupProgressLogger::progressLogger()->logScheduleTraceflush(QStringLiteral("Script Called module ZebCDP"), true);
            auto* script = LoginScriptController::sharedController();
            script->configureWithUserdaemonDelegatecurrentProfileschedulerDelegatebackupTypeisFromSchedulerCall(
                account, nullptr, profile, nullptr, QStringLiteral("Online backup"), false);
            const bool ok = script->makeScriptCallPerDay();
            script->cleanupMemberVariable();
            if (ok) return std::nullopt;
        }
        const QString error =
            TvUtility::getLoginScriptUserInfoErrorwithProfileNamewithDaemonControllerwithIsFromSchedulerCallwithBackupTypewithScriptCalled(
                account, profile, nullptr, false, QStringLiteral("Online backup"), scriptDue);
        if (error.isEmpty()) return std::nullopt;
        return error;
    }
    void writeLogsForCDPOperationSkip(const QString& account, const QString& profile, const QString& error) override {
        cx::oplogs::CaldrixOperationLogsController logs;
        logs.mutableLogsDataModel().LogsUpdateType = 0;
        logs.setUserDataWithUserNameandProfile(account, profile);
        logs.displayCDPLogsshouldAddViewLogs(error, true);
    }
    void startCDPBackupOperationWithDetails(const QVariantMap& details) override {
        QMetaObject::invokeMethod(&c_, [c = &c_, details] { c->startCDPBackupOperationWithDetails(details); },
                                  Qt::QueuedConnection);
    }
    void forwardToEnumerator(const QString& account, const QString& profile, const QVariantMap& record) override {
        if (toEnumerator) toEnumerator(account, profile, record);
    }
    void initiateCDPTimerBackup(const QString& account, const QString& profile) override {
        if (!TvUtility::checkCDPEnabledwithProfileNameisFromTimer(account, profile, true)) return;
        initiateCDPBackup(account, profile);
    }
    // The entry of deduplicating accounts: only when no backup of the account runs or waits.
    void initiateCDPBackup(const QString& account, const QString& profile) {
        const bool running = coordinator_.doesOperationExistForUseroperationType(account, 0) ||
                             coordinator_.doesOperationExistForUseroperationType(account, 1);
        const bool pending = coordinator_.checkIfAnyBackupOperationIsPending(account);
        TvBackupProgressLogger::progressLogger()->logDedupTraceflush(
            QStringLiteral("CDP_> In [CaldrixDaemonController initiateCDPBackup:] isBackupRunning = [%1] "
                           "isAnyPendingBackupRunning = [%2]")
                .arg(int(running || pending))
                .arg(int(pending)),
            true);
        if (!driver || running || pending) return;
        TvBackupProgressLogger::progressLogger()->logDedupTraceflush(
            QStringLiteral("CDP_> Initiating CDP backup from [CaldrixDaemonController initiateCDPBackup:]"), true);
        driver->startCDPBackup({});
    }
    bool isProtectionBackupRunning(const QString& account, const QString& profile) override {
        const auto op = coordinator_.getBackupOpControllerForUserforProfile(account, profile);
        if (!op) return false;
        const int start = op->opModelData()->operationStartType();
        return start == 2 || start == 3;
    }
    // The older path's own continuous-protection job.
    bool olderPathProtectionRuns() const { return c_.scheduledJob().mISCDPBackupRunning.load(); }
    bool shouldExcludeHiddenFiles(const QString& account, const QString& profile) override {
        const QString home = cx::isSafePathComponent(profile) ? cx::platform::UserDatabase::homeDirectory(profile) : QString();
        const QString path = home.isEmpty() ? QString() : tableFilled("ApplicationUserDefault", {home});
        if (path.isEmpty() || !QFileInfo::exists(path)) return true;
        const QVariantMap entry = cx::platform::readUserPlist(path, profile).toMap().value(account).toMap();
        return entry.contains("enableExcludeHiddenFilesKey") ? entry.value("enableExcludeHiddenFilesKey").toBool() : true;
    }

private:
    CaldrixDaemonController& c_;
    CaldrixCoreOperationsCoordinator& coordinator_;
};

// A repeating call on a thread of its own (platform clock); stopped and joined by stop() or the destructor.
class Repeating {
public:
    Repeating(qint64 firstMs, qint64 periodMs, std::function<void()> work) {
        thread_ = std::thread([this, firstMs, periodMs, work = std::move(work)] {
            qint64 wait = firstMs;
            for (;;) {
                std::unique_lock<std::mutex> g(mutex_);
                cv_.wait_for(g, std::chrono::milliseconds(cx::platform::Clock::instance().scaledMs(wait)), [this] { return stop_; });
                if (stop_) return;
                g.unlock();
                work();
                wait = periodMs;
            }
        });
    }
    ~Repeating() { stop(); }
    void stop() {
        {
            std::lock_guard<std::mutex> g(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

QVariantMap runningJobs() {
    const QString path = tableFilled("CurrentJobs", {});
    return path.isEmpty() ? QVariantMap() : cx::platform::Plist::readDictionary(path);
}

// The host and the scheduler, kept alive by a hook call in flight.
struct Core {
    Core(CaldrixDaemonController& c, CaldrixCoreOperationsCoordinator& coordinator)
        : host(c, coordinator), scheduler(host), cdpHost(c, coordinator), cdp(cdpHost),
          verify(verifyHost(c)), update(updateHost(c)),
          idle(tableFilled("SystemIdleStateFilePath", {}), [] { return cx::scheduler::logindIdleHint(); },
               [&c](bool) {
                   QMetaObject::invokeMethod(&c, [&c] { c.updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation(); },
                                             Qt::QueuedConnection);
               }),
          usedSpace(usedSpaceHost(c)) {
        usedSpace.markStart();
        idleTimer = std::make_unique<Repeating>(60000, 60000, [this] { idle.poll(); });
        usedSpaceTimer = std::make_unique<Repeating>(86400000LL, 86400000LL, [this] {
            std::lock_guard<std::mutex> g(usedSpaceMutex);
            usedSpace.uploadLocalBackupQuota();
        });
        host.scheduler = &scheduler;
        cdpHost.driver = &cdp;
        scheduler.setCDPDriver(&cdp);
        scheduler.setVerifySelection(&verify);
    }
    ~Core() {
        stopTimers();
        scheduler.setCDPDriver(nullptr);
        scheduler.setVerifySelection(nullptr);
    }

    cx::scheduler::VerifySelectionHost verifyHost(CaldrixDaemonController& c) {
        cx::scheduler::VerifySelectionHost h;
        h.profiles = [] {
            QList<cx::scheduler::VerifySelectionHost::Profile> out;
            for (const auto& u : cx::platform::UserDatabase::humanUsers()) out.append({u.name, u.home});
            return out;
        };
        h.isDedupServer = [&c](const QString& a) { return c.registry().isDedupServerForUserName(a); };
        h.accountKind = [&c](const QString& a) { return int(c.registry().typeOfUser(a)); };
        h.isOnlineScheduleBackupRunning = [this](const QString& a, const QString& p) {
            return scheduler.isOnlineScheduleBackupRunningForUSerandprofile(a, p);
        };
        h.checksumState = [this](const QString& a, const QString& p) {
            return parts.checksumState ? parts.checksumState(a, p) : 0;
        };
        h.copyMainDBToCacheDB = [this](const QString& a, const QString& p) {
            if (parts.copyMainDBToCacheDB) parts.copyMainDBToCacheDB(a, p);
        };
        h.startEnumeration = [this](const QVariantMap& r) {
            if (parts.startEnumeration) parts.startEnumeration(r);
        };
        h.checkForBackup = [this](const QVariantMap& r) {
            if (parts.checkForBackup) parts.checkForBackup(r);
        };
        h.stopBackupAndRestartEnumerationAndBackup = [&c](const QVariantMap& d) {
            QMetaObject::invokeMethod(&c, [&c, d] { c.stopBackupAndRestartEnumerationAndBackupWithDetails(d); },
                                      Qt::QueuedConnection);
        };
        h.stopPipelineLocalBackup = [&c](const QString& a, const QString& p) {
            c.stopLocalBackupAndStartOnlineBackupForUserWithDetails({{"userName", a}, {"profileName", p}});
        };
        h.runningJobs = [] { return runningJobs(); };
        h.isDedupStateChanged = [&c] { return c.coreFlags().isDedupStateChanged.load(); };
        h.setVerifyNowPressed = [&c] { c.coreFlags().isVerifyNowButtonPressed = true; };
        h.later = [&c, alive = std::weak_ptr<int>(token)](qint64 ms, std::function<void()> work) {
            QTimer::singleShot(cx::platform::Clock::instance().scaledMs(ms), &c, [alive, work] {
                if (alive.lock()) work();
            });
        };
        h.now = [] { return cx::platform::Clock::instance().now(); };
        h.scheduleTrace = [](const QString& t) { TvBackupProgressLogger::progressLogger()->logScheduleTraceflush(t, true); };
        h.dedupTrace = [](const QString& t) { TvBackupProgressLogger::progressLogger()->logDedupTraceflush(t, true); };
        return h;
    }

    cx::scheduler::UpdateCheckHost updateHost(CaldrixDaemonController& c) {
        cx::scheduler::UpdateCheckHost h;
        h.rootFolder = tableFilled("ApplicationRootFolderPath", {});
        h.programFolder = cx::platform::Bundle::mainBundle().resourceDirectory();
        h.daemonPreferences = tableFilled("DeamonPreferencePath", {});
        h.syncAutoUpdate = tableFilled("SyncAutoUpdate", {});
        h.applicationName = TvLocalizedString(QStringLiteral("ApplicationName"));
        h.applicationFullName = TvLocalizedString(QStringLiteral("ApplicationFullName"));
        h.isApplicationRunning = [name = h.applicationName] {
            for (const auto& u : cx::platform::UserDatabase::humanUsers())
                if (::processIDsForUserName(name, u.name) > 0) return true;
            return false;
        };
        h.isAnyBackupOrRestoreRunning = [] {
            const QVariantMap jobs = runningJobs();
            for (const QVariant& v : jobs)
                if (!v.toList().isEmpty() || !v.toMap().isEmpty()) return true;
            return false;
        };
        h.startDetached = [](const QString& program, const QStringList& args) {
            return QProcess::startDetached(program, args);
        };
        h.sendUpdateProgress = [&c] {
            const QString console = c.getConsoleUserName();
            c.sendDatatagtoProfile(QJsonObject{{"type", "RemoteManage"},
                                               {"data", QJsonObject{{"profile", console},
                                                                    {"ChannelType", "updateprogress"},
                                                                    {"opType", "updateprogress"}}}},
                                   0, console);
        };
        h.afterUpdateCheck = [this, &c] {
            // The console user's deduplication status may hold the verification back.
            const QString console = c.getConsoleUserName();
            const QString home = cx::platform::UserDatabase::homeDirectory(console);
            const QString account = cx::platform::readUserPlist(cx::scheduler::VerifySelection::lastLoginPath(home), console)
                                        .toMap()
                                        .value("Username")
                                        .toString();
            const QString status = home.isEmpty() || account.isEmpty() ? QString() : tableFilled("UserStatusForDedup", {home, account});
            const QVariant st = status.isEmpty() || !QFileInfo::exists(status)
                                    ? QVariant()
                                    : cx::platform::readUserPlist(status, console).toMap().value("EnumerationStatus");
            if (st.isValid() && st.toString() == QLatin1String("0")) return;
            verify.checkForEnumeration();
        };
        h.trace = [](const QString& t) { cx::core::daemonTrace(t); };
        return h;
    }

    void stopTimers() {
        if (idleTimer) idleTimer->stop();
        if (usedSpaceTimer) usedSpaceTimer->stop();
    }

    cx::scheduler::LocalUsedSpaceHost usedSpaceHost(CaldrixDaemonController& c) {
        cx::scheduler::LocalUsedSpaceHost h;
        h.path = [](const QString& key, const QStringList& args) { return tableFilled(key.toLatin1().constData(), args); };
        h.home = [](const QString& profile) {
            return cx::isSafePathComponent(profile) ? cx::platform::UserDatabase::homeDirectory(profile) : QString();
        };
        h.consoleUser = [&c] { return c.getConsoleUserName(); };
        h.accountKind = [&c](const QString& a) { return int(c.registry().typeOfUser(a)); };
        h.password = [](const QString& account, const QString& profile) {
            const QString stored = CxUserUtility::getUserCredentialsFromDictionary(
                QVariantMap{{"UserName", account}, {"profileName", profile}, {"credentialKey", 0}});
            return stored.isEmpty() ? QString() : tarvexExtension::decryptedString(stored);
        };
        h.computerFolderName = [](const QString& account) {
            const QString path = tableFilled("MultiplePCStateFilePath", {});
            return path.isEmpty() ? QString()
                                  : cx::platform::Plist::readDictionary(path).value(account).toMap().value("MultipleMacFolderName").toString();
        };
        h.webServer = TvLocalizedString(QStringLiteral("AccountWebServerAddress"));
        h.userAgent = TvUtility::getUserAgent();
        h.send = [this](const URLRequest& r) { return parts.postForm && parts.postForm(r); };
        h.now = [] { return cx::platform::Clock::instance().now(); };
        h.trace = [](const QString& t) { cx::core::daemonTrace(t); };
        return h;
    }

    std::shared_ptr<int> token = std::make_shared<int>(0);
    SchedulerLink::DaemonParts parts;
    Host host;
    cx::scheduler::CaldrixSchedulerController scheduler;
    CdpHost cdpHost;
    cx::scheduler::CaldrixZebCDPBackupController cdp;
    cx::scheduler::VerifySelection verify;
    cx::scheduler::UpdateCheck update;
    cx::scheduler::IdleState idle;
    cx::scheduler::LocalUsedSpaceReport usedSpace;
    std::mutex usedSpaceMutex;  // one measurement and report at a time
    // Last: stopped before anything they reach goes.
    std::unique_ptr<Repeating> idleTimer, usedSpaceTimer;
};

class Hooks final : public CaldrixScheduleOperationHooks {
public:
    explicit Hooks(std::weak_ptr<Core> core) : core_(std::move(core)) {}
    void processPreScheduleOperationCompletionWithData(const QVariantMap& data) override {
        if (auto c = core_.lock()) c->scheduler.resetSchedulerPlistAfterScheduleOperationWithDetails(data);
    }
    void scheduleOperationCompletedWithData(const QVariantMap& data) override {
        if (auto c = core_.lock()) c->scheduler.scheduleOperationCompletedWithDetails(data);
    }
    void resetSchedulerFlagOnScheduleOperationCompletion() override {
        if (auto c = core_.lock()) c->scheduler.resetSchedulerFlagOnScheduleOperationCompletion();
    }
    bool shouldPreventSystemSleepForOngoingScheduleOperation() override {
        auto c = core_.lock();
        return c && c->scheduler.shouldPreventSystemSleepForOngoingScheduleOperation();
    }
    void wakeSystemForUpcomingScheduleOperation() override {
        if (auto c = core_.lock()) c->scheduler.wakeSystemForUpcomingScheduleOperation();
    }
    void resetScheduledSleep() override {
        if (auto c = core_.lock()) c->scheduler.resetScheduledSleep();
    }
    void localBackupEnded(const QString& account, const QString& profile) override {
        // Measuring and the web request block: off the caller's thread, never past the scheduler's end.
        QThreadPool::globalInstance()->start([core = core_, account, profile] {
            if (auto c = core.lock()) {
                std::lock_guard<std::mutex> g(c->usedSpaceMutex);
                c->usedSpace.uploadLocalBackupQuotaForUser(account, profile);
            }
        });
    }

private:
    std::weak_ptr<Core> core_;
};

}  // namespace

struct SchedulerLink::Parts {
    std::shared_ptr<Core> core;
    std::shared_ptr<Hooks> hooks;
};

SchedulerLink::SchedulerLink(CaldrixDaemonController& controller, CaldrixCoreOperationsCoordinator& coordinator)
    : parts_(std::make_unique<Parts>()) {
    parts_->core = std::make_shared<Core>(controller, coordinator);
    parts_->hooks = std::make_shared<Hooks>(parts_->core);
    coordinator.setScheduleHooks(parts_->hooks);
    // Backed-up paths of a protection run also go to the production clean-up table.
    cx::localdb::setContinuousProtectionProbe([core = std::weak_ptr<Core>(parts_->core)] {
        const auto c = core.lock();
        return c && (c->cdp.isProtectionBackupRunning() || c->cdpHost.olderPathProtectionRuns());
    });
}

SchedulerLink::~SchedulerLink() {
    cx::localdb::setContinuousProtectionProbe({});
    stop();
    parts_->hooks.reset();
    parts_->core.reset();
}

cx::scheduler::CaldrixSchedulerController& SchedulerLink::scheduler() { return parts_->core->scheduler; }

void SchedulerLink::stop() {
    if (!parts_->core) return;
    parts_->core->scheduler.stopScheduleWatching();
    parts_->core->cdp.stopCDPController();
    parts_->core->stopTimers();
}

void SchedulerLink::initiateCDPBackup(const QString& account, const QString& profile) {
    if (auto c = parts_->core) c->cdpHost.initiateCDPBackup(account, profile);
}

bool SchedulerLink::isCDPEnabled(const QString& account, const QString& profile) {
    return TvUtility::checkCDPEnabledwithProfileNameisFromTimer(account, profile, false);
}

std::optional<QString> SchedulerLink::checkCDPAccount(const QString& account, const QString& profile) {
    auto c = parts_->core;
    return c ? c->cdpHost.checkAccount(account, profile) : std::nullopt;
}

void SchedulerLink::writeLogsForCDPOperationSkip(const QString& account, const QString& profile, const QString& reason) {
    if (auto c = parts_->core) c->cdpHost.writeLogsForCDPOperationSkip(account, profile, reason);
}

void SchedulerLink::setCDPEnumeratorSink(std::function<void(const QString&, const QString&, const QVariantMap&)> sink) {
    parts_->core->cdpHost.toEnumerator = std::move(sink);
}

void SchedulerLink::setDaemonParts(DaemonParts parts) { parts_->core->parts = std::move(parts); }

void SchedulerLink::checkForUpdate() {
    if (parts_->core) parts_->core->update.checkForUpdate();
}

void SchedulerLink::addMessageHandlers(cx::core::MessageHandlerRegistry& registry) {
    std::weak_ptr<Core> core = parts_->core;
    registry.add(cx::msg::StopLocalBackupAndRestartOnlineBackup, [core](const cx::core::IPCMessage&, const QVariantMap& data) {
        if (auto c = core.lock())
            c->verify.stopLocalBackupAndStartOnlineBackup(data.value("UserName").toString(), data.value("Profile").toString());
    });
    registry.add(cx::msg::CDPTimer, [core](const cx::core::IPCMessage&, const QVariantMap& data) {
        if (auto c = core.lock()) c->cdp.receivedCDPUpdateMessageWithDetails(data);
    });
}

}  // namespace cx
