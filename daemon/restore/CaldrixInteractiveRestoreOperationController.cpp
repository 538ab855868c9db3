#include "daemon/restore/CaldrixInteractiveRestoreOperationController.h"

#include "daemon/foundation/LanguageManager.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvUtility+Formatting.h"
#include "daemon/operations/CaldrixCoreOperationsCoordinator.h"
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
void installRestoreFlows() {
    if (auto* c = CaldrixCoreOperationsCoordinator::sharedCoordinator()) installRestoreFlows(*c);
}
}  // namespace cx::restore
