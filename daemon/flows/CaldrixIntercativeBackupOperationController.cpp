#include "daemon/flows/CaldrixIntercativeBackupOperationController.h"

#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>

#include "common/SafeNames.h"
#include "common/platform/UserDatabase.h"
#include "daemon/flows/CaldrixEnumerationBackupProcessesFilesCreator.h"
#include "daemon/foundation/CaldrixUserData.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+Volumes.h"
#include "daemon/operations/CaldrixCoreOperationsCoordinator.h"

using Model = CaldrixOperationErrorDataModel;

namespace cx::flows {

// ---------------------------------------------------------------- adapter

CaldrixFlowsFilesCreatorAdapter::CaldrixFlowsFilesCreatorAdapter(std::unique_ptr<CaldrixBackupProcessesFilesCreator> creator)
    : creator_(std::move(creator)) {
    creator_->setDelegate(this);
}

CaldrixFlowsFilesCreatorAdapter::~CaldrixFlowsFilesCreatorAdapter() { creator_->setDelegate(nullptr); }

void CaldrixFlowsFilesCreatorAdapter::startProcessFileCreation(CaldrixCoreOperationManager* manager) {
    manager_ = manager;
    const auto data = manager->operationData();
    FilesCreatorContext c;
    c.operationType = data->operationType();
    c.operationDetailedType = data->operationDetailedType();
    c.operationStartType = data->operationStartType();
    c.serverType = data->serverType();
    c.accountKind = manager->accountKind();
    c.localBackupDriveFileSystem = data->localBackupDriveFileSystem();
    c.localBackupDriveType = data->localBackupDriveType();
    c.operationNameForTrace = data->operationNameForTrace();
    c.profileHome = manager->profileHome();
    creator_->setContext(c);
    creator_->setUserName(manager->userName());
    creator_->setProfileName(manager->profile());
    creator_->setPathForOperationFolder(manager->pathForOperationFolder());
    creator_->setOperationSet(data->operationSet());
    creator_->initializeExcludeController();
    // The walk runs on the manager's start thread, as the engines start from it.
    creator_->startProcessFileCreation();
}

void CaldrixFlowsFilesCreatorAdapter::stopProcessFileCreation() { creator_->stopProcessFileCreation(); }

void CaldrixFlowsFilesCreatorAdapter::didCreateFileWithIndexandCummulativeStaticsandFileName(quint64 index,
                                                                                            const QVariantMap& stats,
                                                                                            const QString&) {
    if (!manager_) return;
    const auto [df, db] = newSinceLastTotals(stats);
    manager_->inputFileCreatedAtIndex(static_cast<qint64>(index), df, db);
}

std::pair<quint64, quint64> CaldrixFlowsFilesCreatorAdapter::newSinceLastTotals(const QVariantMap& stats) {
    // The pipeline adds up; the creators report running totals (an empty map adds nothing).
    const quint64 files = stats.value(QStringLiteral("totalFilesConsidered")).toULongLong();
    const quint64 bytes = stats.value(QStringLiteral("totalFileSizeConsidered")).toULongLong();
    const quint64 df = files >= lastFiles_ ? files - lastFiles_ : 0, db = bytes >= lastBytes_ ? bytes - lastBytes_ : 0;
    lastFiles_ = std::max(lastFiles_, files);
    lastBytes_ = std::max(lastBytes_, bytes);
    return {df, db};
}

void CaldrixFlowsFilesCreatorAdapter::updateFileCountAndShowPercentage(const QVariantMap& stats) {
    if (!manager_) return;
    const auto [df, db] = newSinceLastTotals(stats);
    if (df || db) manager_->addConsideredTotals(df, db);
}

void CaldrixFlowsFilesCreatorAdapter::didCompleteFileListCreationWithDetails(const QVariantMap&) {
    if (!manager_) return;
    manager_->writeTraceWithStringshouldWriteImmediately(
        QStringLiteral("TOTAL FILES FETCHED FOR OPERATION %1").arg(creator_->totalFilesConsidered()), true);
    manager_->fileCreationCompleted();
}

void CaldrixFlowsFilesCreatorAdapter::didFailToWriteFileListwithFilesreason(const QStringList& paths, const QString& reason) {
    if (!manager_) return;
    // These files were counted but no engine will see them: each is a failure of the job.
    for (const QString& p : paths) {
        Model e;
        e.setErrorFileName(p);
        e.setErrorDescription(reason);
        e.setFailureType(Model::EFailureFailure);
        manager_->updateFailureError(e);
    }
}

void CaldrixFlowsFilesCreatorAdapter::didSkipFilewithReason(const QString& path, const QString& reason) {
    if (!manager_ || !manager_->controllerDelegate) return;
    Model e;
    e.setErrorFileName(path);
    e.setErrorDescription(QStringLiteral("[Skipped] %1 %2").arg(path, reason));
    e.setFailureType(Model::EFailureSkip);
    manager_->controllerDelegate->operationDidReceiveErrorFileData(e);
}

void CaldrixFlowsFilesCreatorAdapter::didRefuseFilewithReason(const QString& path, const QString& reason,
                                                              bool failureCountedLater) {
    if (!manager_) return;
    // Never in a list, so no engine reports it: the job counts it here, as considered and failed.
    manager_->addConsideredTotals(1, 0);
    if (failureCountedLater) {
        didSkipFilewithReason(path, reason);
        return;
    }
    Model e;
    e.setErrorFileName(path);
    e.setErrorDescription(QStringLiteral("[Not backed up] %1 Reason : %2").arg(path, reason));
    e.setFailureType(Model::EFailureFailure);
    manager_->updateFailureError(e);
}

void CaldrixFlowsFilesCreatorAdapter::didPassOverItemsWithSummary(const QString& summary) {
    if (!manager_ || !manager_->controllerDelegate) return;
    Model e;
    e.setErrorDescription(summary);
    e.setFailureType(Model::EFailureSkip);
    manager_->controllerDelegate->operationDidReceiveErrorFileData(e);
}

void CaldrixFlowsFilesCreatorAdapter::updateOperationExtraDataWithKey(const QString& key) {
    if (manager_) manager_->updateOperationExtraDataWithKey(key);
}

// ---------------------------------------------------------------- managers

QString refuseLocalBackupDestination(const QString& drive) {
    const QString text = QStringLiteral(
        "Destination volume has been ejected or lacks proper permissions. Choose another volume to continue.");
    if (drive.isEmpty()) return text;
    struct stat st {};
    // A link could send root's writes anywhere; "/" is the system disk, not a backup drive.
    if (::lstat(QFile::encodeName(drive).constData(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return text;
    if (QFileInfo(drive).canonicalFilePath() == QLatin1String("/")) return text;
    if (!TvUtility::isVolume(drive) && !TvUtility::isMountedVolumeAtPath(drive)) return text;
    if (::access(QFile::encodeName(drive).constData(), W_OK | X_OK) != 0) return text;
    return {};
}

bool CaldrixEnumerateBackupManager::initializeLocalBackup() {
    const QString drive = operationData_->localBackupDrivePath();
    const QString why = refuseLocalBackupDestination(drive);
    if (!why.isEmpty()) {
        writeTraceWithStringshouldWriteImmediately(QStringLiteral("Local backup destination refused: %1").arg(drive), true);
        operationData_->setSetupErrorDescription(why);
        return false;
    }
    if (!cx::isSafePathComponent(userName())) {
        operationData_->setSetupErrorDescription(QStringLiteral("Reason: The account name cannot name a folder."));
        return false;
    }
    QString mpc = userObject_->mpcName();
    if (!cx::isSafePathComponent(mpc)) mpc = QStringLiteral("Computer");
    const QString folder =
        cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("LocalFolderForDestinationDrive")), {drive, userName()});
    operationData_->setDestinationForEngine(folder + QLatin1Char('/') + mpc);
    return true;
}

void CaldrixEnumerateBackupManager::startOperationExecutionWithDetails(const QVariantMap& details) {
    writeTraceWithStringshouldWriteImmediately(QStringLiteral("Start with backup execution"), true);
    if (operationData_->operationType() == ELocalBackupOperation && initializeLocalBackup()) initializeDBManager();
    auto creator = std::make_unique<CaldrixEnumerationBackupProcessesFilesCreator>();
    setFilesCreator(std::make_unique<CaldrixFlowsFilesCreatorAdapter>(std::move(creator)));
    CaldrixCoreOperationManager::startOperationExecutionWithDetails(details);
}

void CaldrixUnavailableBackupManager::startOperationExecutionWithDetails(const QVariantMap& details) {
    setOperationDataWithDetails(details);
    if (controllerDelegate) controllerDelegate->operationDidStart();
    if (operationData_->compareAndSetState(EOperationRunning, EOperationTerminated)) {
        std::lock_guard<std::recursive_mutex> g(lock_);
        errorDataModel_.setFailureType(Model::EFailureCritical);
        errorDataModel_.setErrorDescription(reason_);
    }
    writeTraceWithStringshouldWriteImmediately(QStringLiteral("Operation cannot start: %1").arg(reason_), true);
    finishWithoutEngines();
}

// ---------------------------------------------------------------- controller

bool CaldrixIntercativeBackupOperationController::checkDedupStatusForOnlineBackupFromPlist() {
    opModelData_->setShouldEnumerateForOnlineBackup(false);
    const QString home = cx::platform::UserDatabase::homeDirectory(profileName_);
    if (home.isEmpty() || !cx::isSafePathComponent(userName())) return false;
    const QString path =
        cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("UserStatusForDedup")), {home, userName()});
    const bool yes = cx::flows::checkDedupStatusForOnlineBackupFromPlist(path, opModelData_->operationDetailedType(), profileName_);
    opModelData_->setShouldEnumerateForOnlineBackup(yes);
    return yes;
}

std::unique_ptr<CaldrixCoreOperationManager> CaldrixIntercativeBackupOperationController::createOperationManager(
    const QVariantMap&) {
    checkDedupStatusForOnlineBackupFromPlist();
    BackupManagerChoiceInputs in;
    in.detailedType = operationDetailedType_;
    in.serverType = opModelData_->serverType();
    in.startType = opModelData_->operationStartType();
    in.accountKind = accountKind_ ? accountKind_(userName()) : 0;
    in.shouldEnumerateForOnlineBackup = opModelData_->shouldEnumerateForOnlineBackup();
    chosen_ = chooseBackupManager(in);
    const QString line = traceLineForBackupManager(chosen_);
    if (!line.isEmpty()) TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(line, true);

    const QString why = unsupportedBackupReason(chosen_, in, opModelData_->localBackupDriveType());
    if (!why.isEmpty()) return std::make_unique<CaldrixUnavailableBackupManager>(why);
    if (chosen_ == EBackupManagerKind::DBFetch) return std::make_unique<CaldrixDBFetchBackupManager>(road_);
    return std::make_unique<CaldrixEnumerateBackupManager>(road_);
}

void installBackupFlows(CaldrixCoreOperationsCoordinator& coordinator, BackupSetDatabaseRoad road) {
    coordinator.setControllerFactory([road](const QVariantMap& details) -> CaldrixCoreOperationsCoordinator::ControllerPtr {
        const qint64 type = cx::operations::intValue(details.value(QStringLiteral("operationType")), -1);
        if (!cx::operations::isBackupType(static_cast<int>(type))) return nullptr;
        return std::make_shared<CaldrixIntercativeBackupOperationController>(road);
    });
}

}  // namespace cx::flows
