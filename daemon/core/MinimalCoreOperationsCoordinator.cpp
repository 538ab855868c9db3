#include <QJsonDocument>
#include <QJsonObject>

#include "daemon/core/CoreOperationServices.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/foundation/TvBackupProgressLogger.h"

namespace cx::core {

namespace {

QString describe(const QVariantMap& details) {
    return cx::foundation::maskCredentialsInText(
        QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(details)).toJson(QJsonDocument::Compact)));
}

class RecordedOperation : public ICoreOperationController {
public:
    explicit RecordedOperation(CoreOperationModel model) : model_(std::move(model)) {}
    CoreOperationModel opModelData() const override { return model_; }
    void bandwidthThrottleChanged() override {
        daemonTrace(QStringLiteral("Core operation of %1 (%2): bandwidth throttle changed")
                        .arg(model_.userName, model_.profileName));
    }
    void resendLastProgress(bool toBrowser) override {
        daemonTrace(QStringLiteral("Core operation of %1 (%2): last progress sent again%3")
                        .arg(model_.userName, model_.profileName,
                             toBrowser ? QStringLiteral(" to the dashboard") : QString()));
    }
    bool deleteInProgressLogsXmlNodes() override {
        daemonTrace(QStringLiteral("Core operation of %1 (%2): in-progress log records deleted")
                        .arg(model_.userName, model_.profileName));
        return true;
    }
    void volumeUnmountNotificationForVolumeName(const QString& volumePath) override {
        daemonTrace(QStringLiteral("Core operation of %1 (%2): volume %3 unmounted")
                        .arg(model_.userName, model_.profileName, volumePath));
    }

private:
    CoreOperationModel model_;
};

CoreOperationModel modelOf(const QVariantMap& d) {
    CoreOperationModel m;
    m.operationStartType = d.value(opkey::operationStartType).toInt();
    m.operationDetailedType = d.value(opkey::operationDetailedType).toInt();
    m.operationType = d.value(opkey::operationType).toInt();
    m.serverType = d.value(opkey::serverType).toInt();
    m.profileName = d.value(opkey::profileName).toString();
    m.userName = d.value(opkey::userName).toString();
    return m;
}

}  // namespace

QString MinimalCoreOperationsCoordinator::slotForOperationType(int operationType) {
    return operationType == 2 || operationType == 3 ? QStringLiteral("Restore") : QStringLiteral("Backup");
}

void MinimalCoreOperationsCoordinator::setDaemonController(CaldrixDaemonController*) {}

void MinimalCoreOperationsCoordinator::startLocked(const QVariantMap& details, int startType) {
    static const char* const names[] = {"InteractiveStartType", "ScheduleStartType", "Zeb CDPStartType",
                                        "CDPDedupStartType"};
    if (startType < 0 || startType > 3) return;
    daemonTrace(QStringLiteral("Start Core Operation with type: %1").arg(QLatin1String(names[startType])));
    const QString user = details.value(opkey::userName).toString();
    Slot& slot = slots_[{user, slotForOperationType(details.value(opkey::operationType).toInt())}];
    if (slot.running) {
        daemonTrace(QStringLiteral("Cannot start operation with details : %1 , as already an operation exist")
                        .arg(describe(details)));
        return;
    }
    QVariantMap withStart = details;
    withStart.insert(opkey::operationStartType, startType);
    slot.running = std::make_shared<RecordedOperation>(modelOf(withStart));
    daemonTrace(QStringLiteral("Core operation started with details %1").arg(describe(withStart)));
}

void MinimalCoreOperationsCoordinator::startCoreOperationWithDetailsOperationStartType(const QVariantMap& details,
                                                                                       int startType) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    startLocked(details, startType);
}

void MinimalCoreOperationsCoordinator::startOperationOncePreviousCancelledOperationCompletesWithDetails(
    const QVariantMap& details) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    const QString user = details.value(opkey::userName).toString();
    Slot& slot = slots_[{user, slotForOperationType(details.value(opkey::operationType).toInt())}];
    if (slot.running) {
        daemonTrace(QStringLiteral("Cannot restart Intercative backup operation as previous backup still not "
                                   "complemeted So adding into pending operation with data %1")
                        .arg(describe(details)));
        slot.pending = details;
        return;
    }
    daemonTrace(QStringLiteral("Restarting Intercative backup operation as previous one cancelled with data %1")
                    .arg(describe(details)));
    startLocked(details, details.value(opkey::operationStartType).toInt());
}

void MinimalCoreOperationsCoordinator::stopCoreOperationWithDetails(const QVariantMap& details) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    const QString user = details.value(opkey::userName).toString();
    auto it = slots_.find({user, slotForOperationType(details.value(opkey::operationType).toInt())});
    if (it == slots_.end() || !it->second.running) return;
    const int cancelType = details.value(opkey::operationData).toMap().value(opkey::cancelType).toInt();
    daemonTrace(QStringLiteral("Operation Cancelled for %1 with cancellation type %2: %3")
                    .arg(user)
                    .arg(cancelType)
                    .arg(describe(details)));
    // Nothing runs here, so the operation has finished at once.
    it->second.running.reset();
    if (!it->second.pending.isEmpty()) {
        const QVariantMap pending = std::exchange(it->second.pending, {});
        startLocked(pending, pending.value(opkey::operationStartType).toInt());
    }
}

void MinimalCoreOperationsCoordinator::pauseResumeCoreOperationWithPauseStatewithDetailswithStartType(
    bool pause, const QVariantMap& details, int startType) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    const QString user = details.value(opkey::userName).toString();
    auto it = slots_.find({user, slotForOperationType(details.value(opkey::operationType).toInt())});
    if (it == slots_.end() || !it->second.running) return;
    daemonTrace(QStringLiteral("Core operation of %1 %2 (start type %3)")
                    .arg(user, pause ? QStringLiteral("paused") : QStringLiteral("resumed"))
                    .arg(startType));
}

CoreOperationRef MinimalCoreOperationsCoordinator::getOperationControllerForUseroperationType(const QString& user,
                                                                                            int operationType) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    auto it = slots_.find({user, slotForOperationType(operationType)});
    return it == slots_.end() ? nullptr : it->second.running;
}

CoreOperationRef MinimalCoreOperationsCoordinator::getBackupOpControllerForUserforProfile(const QString& user,
                                                                                        const QString& profile) {
    auto op = getOperationControllerForUseroperationType(user, 0);
    return op && op->opModelData().profileName == profile ? op : nullptr;
}

std::vector<CoreOperationRef> MinimalCoreOperationsCoordinator::getAllBackupOperationController() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    std::vector<CoreOperationRef> out;
    for (const auto& [key, slot] : slots_)
        if (key.second == QLatin1String("Backup") && slot.running) out.push_back(slot.running);
    return out;
}

std::vector<CoreOperationRef> MinimalCoreOperationsCoordinator::getAllOperationController() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    std::vector<CoreOperationRef> out;
    for (const auto& [key, slot] : slots_)
        if (slot.running) out.push_back(slot.running);
    return out;
}

bool MinimalCoreOperationsCoordinator::doesOperationExistForUseroperationTypeprofileName(const QString& user,
                                                                                       int operationType,
                                                                                       const QString& profile) {
    auto op = getOperationControllerForUseroperationType(user, operationType);
    return op && op->opModelData().profileName == profile;
}

}  // namespace cx::core
