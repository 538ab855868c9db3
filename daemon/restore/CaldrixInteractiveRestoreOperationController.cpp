#include "daemon/restore/CaldrixInteractiveRestoreOperationController.h"

#include "daemon/foundation/LanguageManager.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvUtility+Formatting.h"
#include "daemon/operations/CaldrixCoreOperationsCoordinator.h"
#include "daemon/restore/CaldrixRestoreOwnership.h"
#include "daemon/restore/InstallRestoreFlows.h"

std::unique_ptr<CaldrixCoreOperationManager> CaldrixInteractiveRestoreOperationController::createOperationManager(
    const QVariantMap&) {
    auto m = std::make_unique<cx::restore::CaldrixRestoreManager>();
    m->notes = this;
    return m;
}

void CaldrixInteractiveRestoreOperationController::updateOperationSkipError(const QString& note) {
    {
        std::lock_guard<std::mutex> g(notesMutex_);
        notes_ << note;
    }
    logsManager_->updateProgressInLogsFileWithMsgisErrorisFlush(
        cx::PathRules::fill(loadLanguageString(QStringLiteral("[Info] [%@] %@")), {TvUtility::getSessionLogTime().toUpper(), note}),
        false, false);
}

void CaldrixInteractiveRestoreOperationController::operationDidCompleteWithStatuswithStatusData(int status,
                                                                                          const QVariantMap& statusData) {
    const QString location = opModelData_ ? opModelData_->restoreDestinationPath() : QString();
    int finalStatus = status;
    QVariantMap finalData = statusData;
    if (opModelData_ && !opModelData_->isRTOEnabled() && !location.isEmpty()) {
        // A second of slack: the start time and the file times are counted apart.
        // Without a start time nothing tells what the restore made: no hand-over.
        qint64 since = 0;
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (operationStartTime_.isValid()) since = operationStartTime_.toSecsSinceEpoch() - 1;
        }
        const auto r = cx::restore::giveRestoredItemsToUser(location, profileName_, since);
        writeTraceWithStringshouldWriteImmediately(
            r.ok ? QStringLiteral("[Restore] %1 restored items handed to %2 (%3 left as they were)").arg(r.changed).arg(profileName_).arg(r.skipped)
                 : QStringLiteral("[Restore] Restored items not handed to %1: %2").arg(profileName_, r.why),
            true);
        // Items the user cannot own are not restored for them: the job did not succeed.
        if (!r.ok && status == CaldrixCoreOperationManager::EStatusCompleted) {
            finalStatus = CaldrixCoreOperationManager::EStatusTerminated;
            finalData.insert("errorData",
                             QVariantMap{{"errorCode", qint64(0)},
                                         {"errorDescription", QStringLiteral("Reason: The restored items could not be given to %1 (%2)").arg(profileName_, r.why)},
                                         {"errorFileName", location},
                                         {"FailureType", qint32(CaldrixOperationErrorDataModel::EFailureCritical)}});
        }
    }
    CaldrixCoreOperationMainController::operationDidCompleteWithStatuswithStatusData(finalStatus, finalData);
}

QStringList CaldrixInteractiveRestoreOperationController::skipNotes() const {
    std::lock_guard<std::mutex> g(notesMutex_);
    return notes_;
}

namespace cx::restore {
std::shared_ptr<CaldrixCoreOperationMainController> makeRestoreController(const QVariantMap& details) {
    const int type = details.value("operationType").toInt();
    if (type != 2 && type != 3) return nullptr;
    return std::make_shared<CaldrixInteractiveRestoreOperationController>();
}
}  // namespace cx::restore

namespace cx::restore {
void installRestoreFlows(CaldrixCoreOperationsCoordinator& coordinator) {
    auto next = coordinator.controllerFactory();
    coordinator.setControllerFactory([next](const QVariantMap& details) -> CaldrixCoreOperationsCoordinator::ControllerPtr {
        if (auto c = makeRestoreController(details)) return c;
        return next ? next(details) : nullptr;
    });
}
}  // namespace cx::restore
