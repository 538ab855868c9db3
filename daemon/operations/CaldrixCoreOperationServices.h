#pragma once
// What the core operations use of subsystems that sit above or beside them and
// are not all built yet: the clients' sockets, stored credentials, the account
// kind, the operation logs. Each has a working default here; the owning
// subsystem installs its own.
#include <QJsonObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>

#include "common/transfer/CaldrixOperationErrorDataModel.h"

// Where "operationProgress" messages go.
class CaldrixOperationMessageSender {
public:
    virtual ~CaldrixOperationMessageSender() = default;
    // Every application connection of the account user.
    virtual void sendToApplications(const QJsonObject& message, const QString& user) = 0;
    // The monitors of the profiles on which the account user is signed in.
    virtual void sendToMonitors(const QJsonObject& message, const QString& user) = 0;
    // The account's backup was adopted by another computer (the server no longer
    // knows this device): the daemon stops the account's channels and logs it out.
    virtual void machineAdopted(const QString& user, const QString& deviceId) { (void)user, (void)deviceId; }
};
// The client registry (UserDS) of the process.
std::shared_ptr<CaldrixOperationMessageSender> defaultOperationMessageSender();

class CaldrixUserData;
class CaldrixOperationDataModel;

// What a logs controller shares with its operation: the live user record and
// operation data, and where client messages go.
struct CaldrixOperationLogsContext {
    std::shared_ptr<CaldrixUserData> user;
    std::shared_ptr<CaldrixOperationDataModel> opData;
    std::shared_ptr<CaldrixOperationMessageSender> sender;
};

// The operation's logs. The default keeps the log lines in the interactive
// trace and sends the final message itself; the logs subsystem installs its
// controller through the factory.
class CaldrixOperationLogsController {
public:
    using FinalMessageSink = std::function<void(const QVariantMap& message)>;
    using ControllerFactory = std::function<std::unique_ptr<CaldrixOperationLogsController>()>;
    virtual ~CaldrixOperationLogsController() = default;
    // Process-wide; an empty factory brings the default back.
    static void setControllerFactory(ControllerFactory f);
    static std::unique_ptr<CaldrixOperationLogsController> makeController();
    virtual void setOperationContext(const CaldrixOperationLogsContext&) {}
    // Removes the operation's in-progress activity record (daemon termination).
    virtual bool deleteInProgressLogsXmlNodes() { return false; }
    virtual void initializeLogsInfoWithUserDataprofileandOpdata(const QString& user, const QString& profile,
                                                               const QVariantMap& opData) {}
    virtual void setNotifySpecialFailureState(bool) {}
    virtual void updateTaskStartStatusInLogFiles(int operationType);
    virtual void updateProgressInLogsFileWithMsgisErrorisFlush(const QString& text, bool isError, bool flush);
    virtual void sendRemoteOperationProgressWithData(const QVariantMap&) {}
    virtual void sendRemotePreparingFileList(bool) {}
    // Completes the logs and sends the final type-6 message to the clients.
    virtual void updateCompleteStatusInInLogFileswithStatusDatashouldShowDesktopEmailNotifications(int status,
                                                                                            const QVariantMap& message,
                                                                                            bool notify);
    virtual CaldrixOperationErrorDataModel errorDataModel() const { return errorDataModel_; }
    void setErrorDataModel(const CaldrixOperationErrorDataModel& e) { errorDataModel_ = e; }
    void setFinalMessageSink(FinalMessageSink sink) { finalMessageSink_ = std::move(sink); }

protected:
    CaldrixOperationErrorDataModel errorDataModel_;
    FinalMessageSink finalMessageSink_;
};

// Stored credentials of an account: kind 0 password, 1 encoded password,
// 2 private key, 3 encoded private key; "" when none.
using CaldrixCredentialProvider = std::function<QString(const QString& user, const QString& profile, int kind)>;
// Account kind (typeOfUser): 0 ordinary, 1/2 deduplicating, 3 rsync.
using CaldrixAccountKindProvider = std::function<int(const QString& user)>;
// Wakes the system at a time; true when accepted.
using CaldrixWakeScheduler = std::function<bool(const QDateTime& when)>;

// The transfer utility's proxy option of the stored proxy settings ("--proxy="
// when none). It may hold the proxy password: argument files only, never argv
// (the runner moves such runs into an argument file). Process-wide; the logs
// subsystem installs the settings' builder, an empty provider brings "--proxy=" back.
void setProxyArgumentProvider(std::function<QString()> provider);
QString currentProxyArgument();

// The scheduler's end of a scheduled (start type 1) operation, installed by the
// daemon's owner; the coordinator keeps only a weak reference.
class CaldrixScheduleOperationHooks {
public:
    virtual ~CaldrixScheduleOperationHooks() = default;
    // First: {"shouldRestartSchedule": 1} when the cancellation asks for a restart.
    virtual void processPreScheduleOperationCompletionWithData(const QVariantMap& data) = 0;
    // Unless the job was stopped: {"shouldShutDown": bool}.
    virtual void scheduleOperationCompletedWithData(const QVariantMap& data) = 0;
    // When the operation is released.
    virtual void resetSchedulerFlagOnScheduleOperationCompletion() = 0;
    // System sleep: keep a running scheduled job's wake (true: nothing more to
    // plan), plan the wake of the next job, forget a wake that did not come.
    virtual bool shouldPreventSystemSleepForOngoingScheduleOperation() { return false; }
    virtual void wakeSystemForUpcomingScheduleOperation() {}
    virtual void resetScheduledSleep() {}
    // A local backup ended while no application of the profile runs and its drive is mounted:
    // the used space of local backups is measured and reported.
    virtual void localBackupEnded(const QString& account, const QString& profile) { (void)account, (void)profile; }
};
