#include "daemon/operations/CoreOperationsInstaller.h"

#include <QJsonObject>

#include "common/MessageTypes.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/CoreOperationServices.h"
#include "daemon/core/CxUserUtility.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/core/UserDS.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/operations/CoreOperationsBridge.h"

namespace cx::operations {

namespace {

namespace opkey = cx::core::opkey;
using bridge::Operation;

// One running operation as the core sees it.
class OperationRef : public cx::core::ICoreOperationController {
public:
    explicit OperationRef(Operation op) : op_(std::move(op)) {}
    cx::core::CoreOperationModel opModelData() const override {
        const bridge::OperationFacts f = bridge::factsOf(op_);
        cx::core::CoreOperationModel m;
        m.operationType = f.operationType;
        m.operationDetailedType = f.operationDetailedType;
        m.operationStartType = f.operationStartType;
        m.serverType = f.serverType;
        m.profileName = f.profileName;
        m.userName = f.userName;
        return m;
    }
    void bandwidthThrottleChanged() override { bridge::bandwidthThrottleChanged(op_); }
    void resendLastProgress(bool toBrowser) override { bridge::resendLastProgress(op_, toBrowser); }
    // The pipeline's logs keep no in-progress records to delete.
    bool deleteInProgressLogsXmlNodes() override { return false; }
    void volumeUnmountNotificationForVolumeName(const QString& volumePath) override {
        bridge::volumeUnmounted(op_, volumePath);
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

class CoordinatorAdapter : public cx::core::ICoreOperationsCoordinator {
public:
    void setDaemonController(CaldrixDaemonController*) override {}  // given at installation
    void startCoreOperationWithDetailsOperationStartType(const QVariantMap& details, int startType) override {
        bridge::start(details, startType);
    }
    void startOperationOncePreviousCancelledOperationCompletesWithDetails(const QVariantMap& details) override {
        bridge::startAfterCancelled(details);
    }
    void stopCoreOperationWithDetails(const QVariantMap& details) override {
        const QString user = details.value(opkey::userName).toString();
        if (bridge::operationFor(user, details.value(opkey::operationType).toInt()))
            cx::core::daemonTrace(
                QStringLiteral("Operation Cancelled for %1 with cancellation type %2")
                    .arg(user)
                    .arg(details.value(opkey::operationData).toMap().value(opkey::cancelType).toInt()));
        bridge::stop(details);
    }
    void pauseResumeCoreOperationWithPauseStatewithDetailswithStartType(bool pause, const QVariantMap& details,
                                                                      int startType) override {
        bridge::pauseResume(pause, details, startType);
    }
    cx::core::CoreOperationRef getOperationControllerForUseroperationType(const QString& user, int type) override {
        return wrap(bridge::operationFor(user, type));
    }
    cx::core::CoreOperationRef getBackupOpControllerForUserforProfile(const QString& user,
                                                                     const QString& profile) override {
        return wrap(bridge::backupOperationFor(user, profile));
    }
    std::vector<cx::core::CoreOperationRef> getAllBackupOperationController() override {
        return wrapAll(bridge::allBackupOperations());
    }
    std::vector<cx::core::CoreOperationRef> getAllOperationController() override {
        return wrapAll(bridge::allOperations());
    }
    bool doesOperationExistForUseroperationTypeprofileName(const QString& user, int type,
                                                           const QString& profile) override {
        return bridge::exists(user, type, profile);
    }
};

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

void installCoreOperations(CaldrixDaemonController& controller) {
    CaldrixDaemonController* owner = &controller;
    bridge::configure(owner, std::make_shared<ControllerMessageSender>(owner), &storedCredential,
                      [owner](const QString& user) {
                          const auto t = owner->registry().storedUserType(user);
                          return t ? int(*t) : 0;
                      });
    static CoordinatorAdapter adapter;
    controller.setCoreOperationsCoordinator(&adapter);
}

}  // namespace cx::operations
