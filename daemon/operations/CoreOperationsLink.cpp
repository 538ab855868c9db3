#include "daemon/operations/CoreOperationsLink.h"

#include <QJsonObject>

#include "common/MessageTypes.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/CoreOperationServices.h"
#include "daemon/core/CxUserUtility.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/core/UserDS.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/operations/CaldrixBackupSetListsCreator.h"
#include "daemon/operations/CaldrixCoreOperationsCoordinator.h"

namespace cx::operations {

namespace {

namespace opkey = cx::core::opkey;
using Operation = std::shared_ptr<CaldrixCoreOperationMainController>;

// One running operation as the core sees it.
class OperationRef : public cx::core::ICoreOperationController {
public:
    explicit OperationRef(Operation op) : op_(std::move(op)) {}
    cx::core::CoreOperationModel opModelData() const override {
        cx::core::CoreOperationModel m;
        m.operationType = op_->OperationType();
        m.operationDetailedType = op_->OperationDetailedType();
        if (auto d = op_->opModelData()) {
            m.operationStartType = d->operationStartType();
            m.serverType = d->serverType();
        }
        m.profileName = op_->profileName();
        m.userName = op_->userName();
        return m;
    }
    void bandwidthThrottleChanged() override { op_->bandwidthThrottleChanged(); }
    void resendLastProgress(bool toBrowser) override { op_->resendLastProgress(toBrowser); }
    bool deleteInProgressLogsXmlNodes() override {
        return op_->logsManager() && op_->logsManager()->deleteInProgressLogsXmlNodes();
    }
    void volumeUnmountNotificationForVolumeName(const QString& volumePath) override {
        op_->volumeUnmountNotificationForVolumeName(volumePath);
    }

private:
    Operation op_;
};

cx::core::CoreOperationRef wrap(Operation op) { return op ? std::make_shared<OperationRef>(std::move(op)) : nullptr; }

std::vector<cx::core::CoreOperationRef> wrapAll(const QList<Operation>& ops) {
    std::vector<cx::core::CoreOperationRef> out;
    for (const Operation& op : ops) out.push_back(wrap(op));
    return out;
}

// Progress messages carry their fields beside "type"; the link drops a frame
// without "data", so an empty one goes with them.
QJsonObject framed(const QJsonObject& message) {
    if (message.contains(QLatin1String("data"))) return message;
    QJsonObject m = message;
    m.insert(QLatin1String("data"), QString());
    return m;
}

class ControllerMessageSender : public CaldrixOperationMessageSender {
public:
    explicit ControllerMessageSender(CaldrixDaemonController* c) : c_(c) {}
    void sendToApplications(const QJsonObject& message, const QString& user) override {
        c_->sendDatatagtoProfileforUser(framed(message), cx::msg::kApplicationMessageTag, std::nullopt, user);
    }
    void sendToMonitors(const QJsonObject& message, const QString& user) override {
        // Progress names the account's files: only where that account is signed in.
        const QJsonObject m = framed(message);
        for (const QString& profile : c_->registry().profilesForUser(user))
            c_->sendDatatagtoProfile(m, cx::msg::kApplicationMessageTag, profile);
    }
    void machineAdopted(const QString& user, const QString& deviceId) override {
        c_->stopAllOperationOnMachineAdoptforUserandDeviceIDisFromEngineOperation(user, deviceId, true);
    }

private:
    CaldrixDaemonController* c_;
};

}  // namespace

QString storedCredential(const QString& user, const QString& profile, int kind) {
    if (kind < 0 || kind > 3 || user.isEmpty() || profile.isEmpty()) return QString();
    const QString stored = CxUserUtility::getUserCredentialsFromDictionary(
        QVariantMap{{"UserName", user}, {"profileName", profile}, {"credentialKey", kind}});
    // The password file holds it under the stored-password cipher.
    if (kind == 0 && !stored.isEmpty()) return tarvexExtension::newDecryptString(stored);
    return stored;
}

CoreOperationsLink::CoreOperationsLink(CaldrixCoreOperationsCoordinator& coordinator, CaldrixDaemonController& controller)
    : c_(coordinator) {
    CaldrixDaemonController* owner = &controller;
    c_.setMessageSender(std::make_shared<ControllerMessageSender>(owner));
    c_.setCredentialProvider(&storedCredential);
    c_.setAccountKindProvider([owner](const QString& user) {
        const auto t = owner->registry().storedUserType(user);
        return t ? int(*t) : 0;
    });
    // Until the backup flows install their own creators.
    c_.setFilesCreatorFactory([](const QVariantMap&) { return std::make_unique<CaldrixBackupSetListsCreator>(); });
    c_.setDaemonController(owner);
}

CoreOperationsLink::~CoreOperationsLink() {
    // The coordinator may outlive the controller whose writers it was given.
    c_.setDaemonController(nullptr);
    c_.setMessageSender(defaultOperationMessageSender());
}

void CoreOperationsLink::startCoreOperationWithDetailsOperationStartType(const QVariantMap& details, int startType) {
    c_.startCoreOperationWithDetailsOperationStartType(details, startType);
}
void CoreOperationsLink::startOperationOncePreviousCancelledOperationCompletesWithDetails(const QVariantMap& details) {
    c_.startOperationOncePreviousCancelledOperationCompletesWithDetails(details);
}
void CoreOperationsLink::stopCoreOperationWithDetails(const QVariantMap& details) {
    const QString user = details.value(opkey::userName).toString();
    if (c_.getOperationControllerForUseroperationType(user, details.value(opkey::operationType).toInt()))
        cx::core::daemonTrace(QStringLiteral("Operation Cancelled for %1 with cancellation type %2")
                                  .arg(user)
                                  .arg(details.value(opkey::operationData).toMap().value(opkey::cancelType).toInt()));
    c_.stopCoreOperationWithDetails(details);
}
void CoreOperationsLink::pauseResumeCoreOperationWithPauseStatewithDetailswithStartType(bool pause,
                                                                                      const QVariantMap& details,
                                                                                      int startType) {
    c_.pauseResumeCoreOperationWithPauseStatewithDetailswithStartType(pause, details, startType);
}
cx::core::CoreOperationRef CoreOperationsLink::getOperationControllerForUseroperationType(const QString& user, int type) {
    return wrap(c_.getOperationControllerForUseroperationType(user, type));
}
cx::core::CoreOperationRef CoreOperationsLink::getBackupOpControllerForUserforProfile(const QString& user,
                                                                                     const QString& profile) {
    return wrap(c_.getBackupOpControllerForUserforProfile(user, profile));
}
std::vector<cx::core::CoreOperationRef> CoreOperationsLink::getAllBackupOperationController() {
    return wrapAll(c_.getAllBackupOperationController());
}
std::vector<cx::core::CoreOperationRef> CoreOperationsLink::getAllOperationController() {
    return wrapAll(c_.getAllOperationController());
}
bool CoreOperationsLink::doesOperationExistForUseroperationTypeprofileName(const QString& user, int type,
                                                                           const QString& profile) {
    return c_.doesOperationExistForUseroperationTypeprofileName(user, type, profile);
}

void CoreOperationsLink::manageSystemSleepForCoreOperationsForNotification(bool willSleep) {
    c_.manageSystemSleepForCoreOperationsForNotification(willSleep);
}

}  // namespace cx::operations
