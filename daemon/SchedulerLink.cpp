#include "daemon/SchedulerLink.h"

#include <QMetaObject>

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

// The host and the scheduler, kept alive by a hook call in flight.
struct Core {
    Core(CaldrixDaemonController& c, CaldrixCoreOperationsCoordinator& coordinator)
        : host(c, coordinator), scheduler(host) {
        host.scheduler = &scheduler;
    }
    Host host;
    cx::scheduler::CaldrixSchedulerController scheduler;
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
}

SchedulerLink::~SchedulerLink() {
    stop();
    parts_->hooks.reset();
    parts_->core.reset();
}

cx::scheduler::CaldrixSchedulerController& SchedulerLink::scheduler() { return parts_->core->scheduler; }

void SchedulerLink::stop() {
    if (parts_->core) parts_->core->scheduler.stopScheduleWatching();
}

}  // namespace cx
