#include "daemon/operations/CoreOperationsBridge.h"

#include "daemon/operations/CaldrixBackupSetListsCreator.h"
#include "daemon/operations/CaldrixCoreOperationsCoordinator.h"

namespace cx::operations::bridge {

namespace {
CaldrixCoreOperationsCoordinator& shared() { return *CaldrixCoreOperationsCoordinator::sharedCoordinator(); }
}  // namespace

OperationFacts factsOf(const Operation& op) {
    OperationFacts f;
    if (!op) return f;
    f.operationType = op->OperationType();
    f.operationDetailedType = op->OperationDetailedType();
    if (auto d = op->opModelData()) {
        f.operationStartType = d->operationStartType();
        f.serverType = d->serverType();
    }
    f.profileName = op->profileName();
    f.userName = op->userName();
    return f;
}
void bandwidthThrottleChanged(const Operation& op) {
    if (op) op->bandwidthThrottleChanged();
}
void resendLastProgress(const Operation& op, bool toDashboard) {
    if (op) op->resendLastProgress(toDashboard);
}
void volumeUnmounted(const Operation& op, const QString& volumePath) {
    if (op) op->volumeUnmountNotificationForVolumeName(volumePath);
}

void configure(CaldrixDaemonController* controller, std::shared_ptr<CaldrixOperationMessageSender> sender,
               CaldrixCredentialProvider credentials, CaldrixAccountKindProvider accountKind) {
    auto& c = shared();
    c.setMessageSender(std::move(sender));
    c.setCredentialProvider(std::move(credentials));
    c.setAccountKindProvider(std::move(accountKind));
    // Until the backup flows install their own creators.
    c.setFilesCreatorFactory([](const QVariantMap&) { return std::make_unique<CaldrixBackupSetListsCreator>(); });
    c.setDaemonController(controller);
}
void start(const QVariantMap& details, int startType) { shared().startCoreOperationWithDetailsOperationStartType(details, startType); }
void startAfterCancelled(const QVariantMap& details) {
    shared().startOperationOncePreviousCancelledOperationCompletesWithDetails(details);
}
void stop(const QVariantMap& details) { shared().stopCoreOperationWithDetails(details); }
void pauseResume(bool pause, const QVariantMap& details, int startType) {
    shared().pauseResumeCoreOperationWithPauseStatewithDetailswithStartType(pause, details, startType);
}
Operation operationFor(const QString& user, int operationType) {
    return shared().getOperationControllerForUseroperationType(user, operationType);
}
Operation backupOperationFor(const QString& user, const QString& profile) {
    return shared().getBackupOpControllerForUserforProfile(user, profile);
}
QList<Operation> allBackupOperations() { return shared().getAllBackupOperationController(); }
QList<Operation> allOperations() { return shared().getAllOperationController(); }
bool exists(const QString& user, int operationType, const QString& profile) {
    return shared().doesOperationExistForUseroperationTypeprofileName(user, operationType, profile);
}

}  // namespace cx::operations::bridge
