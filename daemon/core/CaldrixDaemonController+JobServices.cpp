// The controller's entrances to its job-side services (daemon/core/JobSideServices.h).
#include "daemon/core/CaldrixDaemonController.h"

void CaldrixDaemonController::stopAllOperationOnMachineAdoptforUserandDeviceIDisFromEngineOperation(
    const QString& user, const QString& deviceId, bool fromEngine) {
    mHandlers->stopAllOperationOnMachineAdoptforUser(user, deviceId, fromEngine);
}
