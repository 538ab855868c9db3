#include "daemon/flows/CaldrixDBFetchBackupManager.h"

#include "daemon/backupsetdb/DataBaseController.h"
#include "daemon/flows/CaldrixDBFetchBackupProcessFileCreator.h"
#include "daemon/flows/CaldrixIntercativeBackupOperationController.h"

namespace cx::flows {

namespace {
const QString kOnline = QStringLiteral("Online");
}

bool CaldrixDBFetchBackupManager::shouldExitBackup() const {
    const int s = operationData_->operationCurrentState();
    return (s != EOperationRunning && s != EOperationPaused) || operationData_->operationErrorCode() != 0;
}

bool CaldrixDBFetchBackupManager::initializeDBFetchBackup(const QString& profile) {
    const QString user = userName();
    auto refuse = [&](const QString& why) {
        writeTraceWithStringshouldWriteImmediately(QStringLiteral("DB fetch backup cannot start: %1").arg(why), true);
        operationData_->setSetupErrorDescription(why);
        return false;
    };
    if (!road_.usable()) return refuse(QStringLiteral("Reason: The backup-set database is not available."));
    // Deduplicating accounts need the server's sync check before anything is sent.
    if (operationData_->serverType() != 0 || accountKind_ == 1)
        return refuse(QStringLiteral("Reason: Backups of deduplicating accounts are not available in this version."));
    db_ = road_.database(user, profile);
    if (!db_) return refuse(QStringLiteral("Reason: The backup-set database could not be opened."));
    if (!road_.startFreshEnumeration(user, profile))
        return refuse(QStringLiteral("Reason: The backup set could not be scanned."));
    return true;
}

void CaldrixDBFetchBackupManager::startOperationExecutionWithDetails(const QVariantMap& details) {
    writeTraceWithStringshouldWriteImmediately(QStringLiteral("Start with DB fetch backup execution"), true);
    profileForRun_ = details.value(QStringLiteral("profileName")).toString();
    if (!initializeDBFetchBackup(profileForRun_)) {
        CaldrixCoreOperationManager::startOperationExecutionWithDetails(details);
        return;
    }
    auto creator = std::make_unique<CaldrixDBFetchBackupProcessFileCreator>();
    creator->setPauses(CaldrixDBFetchBackupProcessFileCreator::pausesFromSettings());
    const QString user = userName(), profile = profileForRun_;
    auto* db = db_;
    creator->setPageSource(CaldrixDBFetchBackupProcessFileCreator::pageSourceForDataBaseController(
        db, profile, operationData_->serverType(), false));
    creator->setReadinessTest([r = road_, user, profile] { return r.isEnumerationComplete(user, profile); });
    if (road_.isEnumerationInProgress)
        creator->setEnumerationInProgressTest([r = road_, user, profile] { return r.isEnumerationInProgress(user, profile); });
    creator->setExitTest([this] { return shouldExitBackup(); });
    creator->setPausedTest([this] { return operationData_->operationCurrentState() == EOperationPaused; });
    creator->setListsWaitingSource([this]() -> qint64 {
        return enginesController_ ? enginesController_->totalEnginefileIndex() - enginesController_->currentEnginefileIndex() : 0;
    });
    creator->setCountsSource([db, profile] { return db->getFileCountAndFileSizeForProfileforBackupType(profile, kOnline); });
    setFilesCreator(std::make_unique<CaldrixFlowsFilesCreatorAdapter>(std::move(creator)));
    CaldrixCoreOperationManager::startOperationExecutionWithDetails(details);
}

void CaldrixDBFetchBackupManager::cancelOperation() {
    CaldrixCoreOperationManager::cancelOperation();
    // The walk of this backup has no other reader.
    if (road_.stopEnumeration && !profileForRun_.isEmpty() && operationData_ && operationData_->serverType() == 0)
        road_.stopEnumeration(userName(), profileForRun_);
}

}  // namespace cx::flows
