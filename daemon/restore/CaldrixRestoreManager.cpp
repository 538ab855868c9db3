#include "daemon/restore/CaldrixRestoreManager.h"

#include <QDir>
#include <QFileInfo>

#include "common/SafeNames.h"
#include "common/platform/Plist.h"
#include "common/platform/UserFileReader.h"
#include "common/platform/UserDatabase.h"
#include "daemon/foundation/CaldrixUserData.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+AccountState.h"
#include "daemon/operations/CaldrixOperationPaths.h"
#include "daemon/restore/CaldrixRestoreProcessesFilesCreator.h"

namespace cx::restore {

CaldrixRestoreManager::CaldrixRestoreManager() = default;
CaldrixRestoreManager::~CaldrixRestoreManager() = default;

RestoreArgumentInputs CaldrixRestoreManager::argumentInputs() const {
    RestoreArgumentInputs in;
    in.operationType = operationData_->operationType();
    in.operationDetailedType = operationData_->operationDetailedType();
    in.serverType = operationData_->serverType();
    in.utilityPathZeb = TvLocalizedString(QStringLiteral("ExecuterPathZeb"));
    in.utilityPathDedupZeb = TvLocalizedString(QStringLiteral("ExecuterPathDedupZeb"));
    in.userName = userObject_->userName();
    in.loggedUserName = userObject_->loggedUserName();
    in.zebServerIP = userObject_->zebServerIP();
    in.encodedPwd = userObject_->encodedPwd();
    in.encodedPrivKey = userObject_->encodedPrivKey();
    in.deviceID = userObject_->deviceID();
    in.mpcName = userObject_->mpcName();
    in.port = userObject_->port();
    in.isDefaultKeyAccount = userObject_->isDefaultKeyAccount();
    in.isSSL = userObject_->isSSL();
    in.destinationForEngine = operationData_->destinationForEngine();
    in.restoreDestinationPath = operationData_->restoreDestinationPath();
    in.selectedNickNameForRestore = operationData_->selectedNickNameForRestore();
    in.pathForOperationFolder = pathForOperationFolder_;
    in.proxyArgument = proxyArgument();
    return in;
}

void CaldrixRestoreManager::setRestoreArguments() {
    disableSSLArguments_ = setArgumentsWhenSSlIsDisabled(argumentInputs());
    setOpEngineArguments(cx::restore::setRestoreArguments(argumentInputs()));
}

QVariantList CaldrixRestoreManager::restoreSetEntries(const QVariantMap& details, QString* problem) const {
    const QVariantMap data = details.value("operationData").toMap();
    if (data.contains("restoreSetDictionary") && data.value("restoreSetSize").typeId() == QMetaType::QVariantList)
        return data.value("restoreSetSize").toList();
    const int type = operationData_->operationType(), detailed = operationData_->operationDetailedType();
    const char* key = "RestoreSetSizePath";
    if (type == 3) key = detailed == 13 || detailed == 14 ? "ExpressRestoreSetSizePath" : "LocalRestoreSetSizePath";
    else if (detailed == 4) key = "RestoreSetSizePath";
    else if (detailed == 3 && (operationData_->serverType() == 1 || operationData_->trashRestoreType() == 1)) key = "RestoreSetSizePathTS";
    else if (detailed == 5) key = "RestoresetSizePathSnapShot";
    const QString home = cx::platform::UserDatabase::homeDirectory(profile_);
    const QString path = home.isEmpty() ? QString() : cx::operations::tablePath(QString::fromLatin1(key), {home, userName()});
    if (path.isEmpty()) {
        if (problem) *problem = QStringLiteral("no restore-set file at %1").arg(path);
        return {};
    }
    // The file lies in the user's home: read as the user, a regular file of bounded size only.
    bool ok = false;
    QString why;
    const QVariant v = cx::platform::readUserPlist(path, profile_, &ok, &why);
    if (!ok || v.typeId() != QMetaType::QVariantList) {
        if (problem)
            *problem = why.isEmpty() ? QStringLiteral("the restore-set file %1 cannot be read as a list").arg(path)
                                     : QStringLiteral("the restore-set file cannot be read (%1)").arg(why);
        return {};
    }
    return v.toList();
}

QString localDatabasePathFor(const QString& ldbFolder, const QString& user, bool dedup, const QString& machineFolder) {
    if (ldbFolder.isEmpty() || !cx::isSafePathComponent(user)) return {};
    QString folder = QDir::cleanPath(ldbFolder);
    if (dedup) {
        // The machine folder comes from the request: one plain name or nothing.
        QString machine = machineFolder;
        while (machine.startsWith(u'/')) machine.remove(0, 1);
        if (!cx::isSafePathComponent(machine)) return {};
        folder = QStringLiteral("%1/LDBNEW/%2").arg(QFileInfo(folder).path(), machine);
    }
    return QStringLiteral("%1/%2.tvenc").arg(folder, user);
}

QString CaldrixRestoreManager::localDatabasePath() const {
    return localDatabasePathFor(
        cx::operations::tablePath(QStringLiteral("LDBLocalFolder"), {operationData_->localBackupDrivePath(), userName()}),
        userName(), accountKind_ == 1 || accountKind_ == 2, userObject_->serverRoot());
}

void CaldrixRestoreManager::updateSkipErrorForFileData(const CaldrixOperationErrorDataModel& e) {
    const bool rto = e.specialErrorCase() == 1001;
    const QString d = e.errorDescription();
    // 3001: "No such file or directory", 3002: "Path not Found" (the description is already translated).
    if (!rto && (e.errorCode() == 3001 || e.errorCode() == 3002)) {
        CaldrixOperationErrorDataModel failed = e;
        failed.setFailureType(CaldrixOperationErrorDataModel::EFailureFailure);
        updateFailureError(failed);
        return;
    }
    CaldrixCoreOperationManager::updateSkipErrorForFileData(e);
    if (!operationData_->isRTOEnabled() || !rto) return;
    const QString lower = d.toLower();
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!rtoSkipAlreadyExistsNoted_ &&
        (lower.contains(QLatin1StringView("file already exists")) || lower.contains(QLatin1StringView("directory already exists")))) {
        rtoSkipAlreadyExistsNoted_ = true;
        operationData_->addOperationExtraDataKey(QStringLiteral("EDRTOSkippedAlreadyPathExists"));
    }
    if (!rtoSkipLatestNoted_ && lower.contains(QLatin1StringView("file latest version already exists"))) {
        rtoSkipLatestNoted_ = true;
        operationData_->addOperationExtraDataKey(QStringLiteral("EDRTOSkippedAlreadyLatestExists"));
    }
}

void CaldrixRestoreManager::startOperationExecutionWithDetails(const QVariantMap& details) {
    setOperationDataWithDetails(details);
    // A local restore reads the computer folders where local backups write them.
    if (operationData_->operationType() == 3 && !operationData_->localBackupDrivePath().isEmpty())
        operationData_->setDestinationForEngine(
            cx::operations::tablePath(QStringLiteral("LocalFolderForDestinationDrive"), {operationData_->localBackupDrivePath(), userName()}));
    // The set is read before anything starts: a set that cannot be read ends the job with its reason.
    QString setProblem;
    const QVariantList entries = restoreSetEntries(details, &setProblem);
    if (!setProblem.isEmpty()) {
        writeTraceWithStringshouldWriteImmediately(setProblem, true);
        if (operationData_->setupErrorDescription().isEmpty())
            operationData_->setSetupErrorDescription(QStringLiteral("Reason: The restore set cannot be read (%1).").arg(setProblem));
    }
    if (operationData_->setupErrorDescription().isEmpty()) {
        const QString problem = restoreLocationProblem(argumentInputs(), profile_);
        if (!problem.isEmpty())
            operationData_->setSetupErrorDescription(QStringLiteral("Reason: The restore location cannot be used (%1).").arg(problem));
    }
    if (controllerDelegate) controllerDelegate->operationDidStart();
    setRestoreArguments();
    initializeEnginesController();
    if (!shouldContinueOperation()) {
        finishWithoutEngines();
        return;
    }
    CaldrixRestoreProcessesFilesCreator::Settings s;
    s.operationType = operationData_->operationType();
    s.operationDetailedType = operationData_->operationDetailedType();
    s.serverType = operationData_->serverType();
    s.isRTOEnabled = operationData_->isRTOEnabled();
    s.serverRoot = userObject_->serverRoot();
    s.profile = profile_;
    s.versionForRestore = operationData_->versionModel.version.load();
    s.versionRestoreType = operationData_->versionModel.versionRestoreType.load();
    s.versionFileName = operationData_->versionModel.fileName.get();
    s.versionSizeInBytes = operationData_->versionModel.mSizeinBytes.load();
    s.localDatabasePath = localDatabasePath();
    s.quickSearch = operationData_->operationDetailedType() == 2 && TvUtility::isUserWithMaxDBSize(userName());
    RestoreSearchSettings& q = s.search;
    q.utilityPath = TvLocalizedString(s.serverType != 0 ? QStringLiteral("ExecuterPathDedupZeb") : QStringLiteral("ExecuterPathZeb"));
    q.userName = userObject_->userName();
    q.loggedUserName = userObject_->loggedUserName();
    q.zebServerIP = userObject_->zebServerIP();
    q.serverIP = userObject_->serverIP();
    q.encodedPwd = userObject_->encodedPwd();
    q.encodedPrivKey = userObject_->encodedPrivKey();
    q.deviceID = userObject_->deviceID();
    q.port = userObject_->port();
    q.proxyArgument = proxyArgument();
    q.isZeb = s.serverType != 3;
    if (!q.isZeb) q.password = userObject_->password();
    q.isDedup = accountKind_ == 1 || accountKind_ == 2;
    q.operationDetailedType = s.operationDetailedType;
    q.trashRestoreType = operationData_->trashRestoreType();
    q.isFolderVersionRestore = s.operationDetailedType == 6 || s.operationDetailedType == 7;
    q.folderVersion = s.versionForRestore;
    q.snapShotEndDate = operationData_->snapShotEndDate();
    // Per operation, in the root-owned operation folder: two searches never share files.
    q.operationFolder = pathForOperationFolder_;
    const QString home = cx::platform::UserDatabase::homeDirectory(profile_);
    q.rowIndexFilePath = home.isEmpty() ? QString() : cx::operations::tablePath(QStringLiteral("RestoreSearchLastRowID"), {home, userName()});
    q.profile = profile_;

    auto creator = std::make_unique<CaldrixRestoreProcessesFilesCreator>(s);
    creator->setPathForOperationFolder(pathForOperationFolder_);
    CaldrixRestoreProcessesFilesCreator* c = creator.get();
    CaldrixRestoreProcessesFilesCreator::Sink sink;
    sink.listWritten = [this](qint64 n, quint64 files, quint64 bytes) { inputFileCreatedAtIndex(n, files, bytes); };
    sink.listFailed = [this](quint64 failed, quint64 files, quint64 bytes, const QString& reason) {
        addConsideredTotals(files, bytes);
        countFilesFailedWithReason(failed, reason);
    };
    sink.skipNote = [this](const QString& note) {
        writeTraceWithStringshouldWriteImmediately(note, true);
        if (notes) notes->updateOperationSkipError(note);
    };
    sink.fileError = [this](const CaldrixOperationErrorDataModel& e) {
        if (e.FailureType() == CaldrixOperationErrorDataModel::EFailureCritical) {
            updateCriticalError(e);
            fileCreationCompleted();
        } else if (controllerDelegate) {
            controllerDelegate->operationDidReceiveErrorFileData(e);
        }
    };
    sink.completed = [this, c](const QVariantMap& d) {
        if (c->isPathNotExists()) updateOperationExtraDataWithKey(QStringLiteral("EDRTOExcludedPathNotExists"));
        if (c->isSystemFilesSelected()) updateOperationExtraDataWithKey(QStringLiteral("EDRTOExcludedSystemFiles"));
        if (c->isCloudPathsSelected()) updateOperationExtraDataWithKey(QStringLiteral("EDRTOExcludedCloudFiles"));
        if (d.contains("errorData")) {
            const QVariantMap err = d.value("errorData").toMap();
            CaldrixOperationErrorDataModel e;
            e.setFailureType(CaldrixOperationErrorDataModel::EFailureCritical);
            e.setErrorDescription(err.value("errorDescription").toString());
            updateCriticalError(e);
        }
        fileCreationCompleted();
    };
    // The sink goes in before the set is read: reading it already skips items.
    c->setSink(sink);
    c->setRestorSetWithFetchedDetailsOrFilesforFilesSizes(entries);
    operationData_->setOperationSet(c->operationSet());
    creator_ = c;
    setFilesCreator(std::move(creator));
    operationData_->setEngineFileCreationState(ERestoreFileCreationStarted);
    fileCreatorStarted_ = true;
    c->startProcessFileCreation(this);
}

}  // namespace cx::restore
