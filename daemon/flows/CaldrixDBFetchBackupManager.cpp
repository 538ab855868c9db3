#include "daemon/flows/CaldrixDBFetchBackupManager.h"

#include "daemon/backupsetdb/DataBaseController.h"
#include "daemon/flows/CaldrixDBFetchBackupProcessFileCreator.h"
#include "daemon/flows/CaldrixIntercativeBackupOperationController.h"
#include "daemon/operations/CaldrixCoreOperationProgress.h"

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

void BackedUpFilesForCleanup::add(const CaldrixCoreOperationProgressModel& record, const CaldrixEngineDetails& details) {
    if (!details.syncFile || record.percentageStr != QLatin1StringView("100") || !record.filename.startsWith(u'/'))
        return;
    std::lock_guard<std::mutex> g(lock_);
    paths_ << record.filename;
}

bool BackedUpFilesForCleanup::writeTo(cx::backupsetdb::DataBaseController* db, const QString& profile, qsizetype* count) {
    QStringList paths;
    {
        std::lock_guard<std::mutex> g(lock_);
        paths.swap(paths_);
    }
    paths.removeDuplicates();
    if (count) *count = paths.size();
    if (paths.isEmpty()) return true;
    return db && db->updateCleanupTableWithFilePathsforProfileforBackupType(paths, profile, kOnline);
}

void CaldrixDBFetchBackupManager::engineDidRecieveProgressForFileDatawithEngineDetails(
    const CaldrixCoreOperationProgressModel& record, const CaldrixEngineDetails& details) {
    CaldrixCoreOperationManager::engineDidRecieveProgressForFileDatawithEngineDetails(record, details);
    backedUp_.add(record, details);
}

void CaldrixDBFetchBackupManager::completeDatabaseAndThumbnails(bool success) {
    CaldrixCoreOperationManager::completeDatabaseAndThumbnails(success);
    // Also after a backup that did not finish: what was sent is on the server.
    qsizetype n = 0;
    if (!backedUp_.writeTo(db_, profileForRun_, &n))
        writeTraceWithStringshouldWriteImmediately(
            QStringLiteral("Clean-up table not updated with the %1 files of this backup").arg(n), true);
}

void CaldrixDBFetchBackupManager::cancelOperation() {
    CaldrixCoreOperationManager::cancelOperation();
    // The walk of this backup has no other reader.
    if (road_.stopEnumeration && !profileForRun_.isEmpty() && operationData_ && operationData_->serverType() == 0)
        road_.stopEnumeration(userName(), profileForRun_);
}

}  // namespace cx::flows
