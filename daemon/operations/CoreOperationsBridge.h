#pragma once
// The pipeline's coordinator and operations seen through plain types. The
// core's and the pipeline's headers both declare the request enums, so no
// file includes both: the core-side adapter uses only this header.
#include <QList>
#include <QString>
#include <QVariantMap>
#include <memory>

#include "daemon/operations/CaldrixCoreOperationServices.h"

class CaldrixCoreOperationMainController;
class CaldrixDaemonController;

namespace cx::operations::bridge {

using Operation = std::shared_ptr<CaldrixCoreOperationMainController>;

struct OperationFacts {
    int operationType = 0, operationDetailedType = 0, operationStartType = 0, serverType = 0;
    QString profileName, userName;
};
OperationFacts factsOf(const Operation& op);
void bandwidthThrottleChanged(const Operation& op);
void resendLastProgress(const Operation& op, bool toDashboard);
void volumeUnmounted(const Operation& op, const QString& volumePath);

// The shared coordinator.
void configure(CaldrixDaemonController* controller, std::shared_ptr<CaldrixOperationMessageSender> sender,
               CaldrixCredentialProvider credentials, CaldrixAccountKindProvider accountKind);
void start(const QVariantMap& details, int startType);
void startAfterCancelled(const QVariantMap& details);
void stop(const QVariantMap& details);
void pauseResume(bool pause, const QVariantMap& details, int startType);
Operation operationFor(const QString& user, int operationType);
Operation backupOperationFor(const QString& user, const QString& profile);
QList<Operation> allBackupOperations();
QList<Operation> allOperations();
bool exists(const QString& user, int operationType, const QString& profile);

}  // namespace cx::operations::bridge
