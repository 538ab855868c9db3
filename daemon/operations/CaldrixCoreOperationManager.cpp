#include "daemon/operations/CaldrixCoreOperationManager.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <cmath>

#include "common/platform/AtomicFile.h"
#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "common/platform/UserFileReader.h"
#include "common/platform/UserDatabase.h"
#include "daemon/core/AccountOwners.h"
#include "daemon/core/UserFileAccess.h"
#include "daemon/enumeration/ThumbnailOperationManager.h"
#include "daemon/foundation/TvUtility+AccountState.h"
#include "daemon/foundation/CaldrixProcessLib.h"
#include "daemon/foundation/CaldrixUserData.h"
#include "daemon/foundation/LanguageManager.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+Formatting.h"
#include "daemon/foundation/TvUtility+Volumes.h"
#include "daemon/operations/CaldrixOperationPaths.h"

using Model = CaldrixOperationErrorDataModel;
using cx::platform::Plist;

namespace {
QString localized(const char* s) { return loadLanguageString(QString::fromLatin1(s)); }
}  // namespace

CaldrixCoreOperationManager::CaldrixCoreOperationManager()
    : userObject_(std::make_shared<CaldrixUserData>()),
      operationData_(std::make_shared<CaldrixOperationDataModel>()),
      enginesController_(std::make_unique<CaldrixCoreOperationEnginesController>()) {}

CaldrixCoreOperationManager::~CaldrixCoreOperationManager() {
    if (engineInputFilesCreator_) engineInputFilesCreator_->stopProcessFileCreation();
    enginesController_.reset();  // stops and joins the engines before the rest goes
    engineInputFilesCreator_.reset();
    // A job that ended without its completion hook still lets its thumbnail job end.
    if (thumbnails_) thumbnails_->creatAndUploadResidualThumbnail();
}

void CaldrixCoreOperationManager::writeTraceWithStringshouldWriteImmediately(const QString& t, bool flush) const {
    TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(
        QStringLiteral("[%1] %2 ").arg(operationData_->operationNameForTrace(), t), flush);
}

QString CaldrixCoreOperationManager::userName() const { return userObject_ ? userObject_->userName() : QString(); }
QString CaldrixCoreOperationManager::profileHome() const { return cx::platform::UserDatabase::homeDirectory(profile_); }

QString CaldrixCoreOperationManager::userPath(const char* key, bool withHome, bool withUser) const {
    QStringList args;
    if (withHome) {
        const QString home = profileHome();
        if (home.isEmpty()) return {};
        args << home;
    }
    if (withUser) args << userName();
    return cx::operations::tablePath(QString::fromLatin1(key), args);
}

// ---------------------------------------------------------------- set-up

void CaldrixCoreOperationManager::startOperationExecutionWithDetails(const QVariantMap& details) {
    setOperationDataWithDetails(details);
    if (controllerDelegate) controllerDelegate->operationDidStart();
    if (cx::operations::isBackupType(operationData_->operationType())) setBackupArguments();
    initializeEnginesController();
    if (!shouldContinueOperation() || !engineInputFilesCreator_) {
        if (!engineInputFilesCreator_ && operationData_->compareAndSetState(EOperationRunning, EOperationTerminated)) {
            std::lock_guard<std::recursive_mutex> g(lock_);
            errorDataModel_.setFailureType(Model::EFailureCritical);
            errorDataModel_.setErrorDescription(
                QStringLiteral("Reason: This kind of operation cannot be run yet (no file list creator)."));
        }
        finishWithoutEngines();
        return;
    }
    operationData_->setEngineFileCreationState(EFileCreationInProgress);
    fileCreatorStarted_ = true;
    engineInputFilesCreator_->startProcessFileCreation(this);
}

void CaldrixCoreOperationManager::finishWithoutEngines() {
    // Nothing runs, so the end comes from here, once.
    enginesControllerDidCompleteAllEnginesProcessing();
}

void CaldrixCoreOperationManager::setOperationDataWithDetails(const QVariantMap& details) {
    profile_ = details.value("profileName").toString();
    createOperationSupportPaths();
    setUserSelectedNumberOfEngines();
    fetchAndUpdateOperationSet();
    // A continuous-protection run of an online backup sends only the changed paths.
    if (operationData_->operationType() == 0 && operationData_->operationDetailedType() == EOnlineBackupOp &&
        details.contains(QStringLiteral("zebCDPBackupSet")))
        operationData_->setOperationSet(details.value(QStringLiteral("zebCDPBackupSet")).toStringList());
    writeCancelStatusInPlist(false);
    inititalizeBandwidthThrottle();
    initializeProgressDetails();
}

bool CaldrixCoreOperationManager::createOperationSupportPaths() {
    // In the account's root-owned folder, not the user's home: root writes and
    // deletes here, and a user must not be able to point it elsewhere.
    const QString root = cx::operations::tablePath(QStringLiteral("RootUserFolder"), {userName()});
    if (root.isEmpty()) {
        writeTraceWithStringshouldWriteImmediately(QStringLiteral("No operation folder for user %1").arg(userName()), true);
        return false;
    }
    const QString kind = cx::operations::isRestoreType(operationData_->operationType()) ? QStringLiteral("Restore")
                                                                                         : QStringLiteral("Backup");
    QString error;
    if (cx::operations::isRestoreType(operationData_->operationType()))
        cx::operations::recreatePrivateFolder(root + QStringLiteral("/Operation/RestoreSearch"), &error);
    {
        // A cancel from the controller's thread reads it (writeCancelStatusInPlist).
        std::lock_guard<std::recursive_mutex> g(lock_);
        pathForOperationFolder_ = QStringLiteral("%1/Operation/%2/").arg(root, kind);
    }
    if (!cx::operations::recreatePrivateFolder(pathForOperationFolder_.chopped(1), &error))
        writeTraceWithStringshouldWriteImmediately(
            QStringLiteral("Unable to create operation support folder at path :%1 (%2)").arg(pathForOperationFolder_, error),
            true);
    else
        writeTraceWithStringshouldWriteImmediately(
            QStringLiteral("Create operation support folder at path :%1").arg(pathForOperationFolder_), true);
    bandwidthThrottleEngineFilePath_ = pathForOperationFolder_ + QStringLiteral("TvThrottle");
    return error.isEmpty();
}

void CaldrixCoreOperationManager::setUserSelectedNumberOfEngines() {
    const int type = operationData_->operationType();
    if (type == ELocalBackupOperation || type == ELocalRestoreOperation) {
        numberOfEngines_ = operationData_->operationDetailedType() == ELocalBackupWifiOp &&
                                   operationData_->localBackupDriveType() == 0
                               ? 1
                               : 2;
        return;
    }
    const QString path = userPath("ApplicationUserDefault", true, false);
    const QVariantMap all = path.isEmpty() ? QVariantMap() : cx::platform::readUserPlist(path, profile_).toMap();
    const QVariantMap mine = all.value(userName()).toMap();
    if (cx::operations::boolValue(mine.value("UploadMultipleFileChunksKey"))) {
        numberOfEngines_ = type == EOnlineRestoreOperation && controllerDelegate &&
                                   controllerDelegate->isOperationRunningForSameUserwithOperationType(EOnlineBackupOperation)
                               ? 2
                               : 4;
    } else {
        numberOfEngines_ = 2;
    }
}

void CaldrixCoreOperationManager::fetchAndUpdateOperationSet() {
    const char* key = nullptr;
    switch (operationData_->operationDetailedType()) {
    case EOnlineBackupOp: key = "BackupsetPath"; break;
    case EOnlineBackupNetworkDriveOp: key = "NetworkBackupsetPath"; break;
    case ELocalBackupOp:
    case ELocalBackupWifiOp: key = "LocalBackupsetPath"; break;
    case ELocalBackupExpressDriveOp: key = "LocalExpressBackupsetPath"; break;
    default: return;
    }
    const QString path = userPath(key, true, true);
    // The set lies in the user's home: read as the user. A set that is there but
    // cannot be read is not an empty set; the job fails with the reason.
    QVariant v;
    if (!path.isEmpty() && QFileInfo::exists(path)) {
        bool parsed = false;
        QString why;
        v = cx::platform::readUserPlist(path, profile_, &parsed, &why);
        if (!parsed) {
            if (why.isEmpty()) why = QStringLiteral("not a property list");
            std::lock_guard<std::recursive_mutex> g(lock_);
            backupSetReadError_ = QStringLiteral("Reason: The backup set %1 could not be read (%2).").arg(path, why);
        }
    }
    QStringList set;
    if (v.typeId() == QMetaType::QVariantList)
        for (const QVariant& e : v.toList()) set << (e.typeId() == QMetaType::QVariantMap ? e.toMap().value("path").toString() : e.toString());
    else if (v.typeId() == QMetaType::QVariantMap)
        set = v.toMap().keys();
    set.removeAll(QString());
    operationData_->setOperationSet(set);
}

void CaldrixCoreOperationManager::writeCancelStatusInPlist(bool cancel) {
    QString folder;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        folder = pathForOperationFolder_;
    }
    if (folder.isEmpty()) return;
    cx::platform::writeFileAtomically(folder + QStringLiteral("intCancel"), cancel ? "3" : "1", 0600);
}

void CaldrixCoreOperationManager::initializeProgressDetails() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    blockCount_ = 0;
    progressManager_.timeElapsedSeconds = 0;
    progressManager_.operationStartMs = cx::platform::Clock::instance().nowMs();
    progressManager_.setUserNameForDedup(userName());
    progressManager_.accountKind = accountKind_;
}

void CaldrixCoreOperationManager::setBackupArguments() {
    cx::operations::BackupArgumentInputs in;
    in.operationType = operationData_->operationType();
    in.operationDetailedType = operationData_->operationDetailedType();
    in.serverType = operationData_->serverType();
    in.operationStartType = operationData_->operationStartType();
    in.accountKind = accountKind_;
    in.destinationForEngine = operationData_->destinationForEngine();
    in.userName = userObject_->userName();
    in.loggedUserName = userObject_->loggedUserName();
    in.zebServerIP = userObject_->zebServerIP();
    in.port = userObject_->port();
    in.encodedPwd = userObject_->encodedPwd();
    in.encodedPrivKey = userObject_->encodedPrivKey();
    in.deviceID = userObject_->deviceID();
    in.mpcName = userObject_->mpcName();
    in.isDefaultKeyAccount = userObject_->isDefaultKeyAccount();
    in.isSSL = userObject_->isSSL();
    in.pathForOperationFolder = pathForOperationFolder_;
    in.bandwidthThrottleEngineFilePath = bandwidthThrottleEngineFilePath_;
    QFile t(bandwidthThrottleEngineFilePath_);
    if (t.open(QIODevice::ReadOnly)) in.throttleFileText = QString::fromUtf8(t.readAll());
    in.proxyArgument = proxyArgument();
    in.uploadRateArgument = getBandwidthUploadRateValue();
    in.utilityPath = TvLocalizedString(in.serverType != 0 ? QStringLiteral("ExecuterPathDedupZeb") : QStringLiteral("ExecuterPathZeb"));
    if (in.operationType == ELocalBackupOperation) {
        const QString login = userPath("LoginDetailsFilePath", true, true);
        if (!login.isEmpty() && QFileInfo::exists(login)) {
            in.nonCompressionAccount = cx::platform::readUserPlist(login, profile_).toMap().value("NonCompressionAccount").toString();
            TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(
                QStringLiteral("Non-compression: n_acc = %1. required argument is %2added. %3")
                    .arg(in.nonCompressionAccount, in.nonCompressionAccount == u"1" ? QString() : QStringLiteral("not "))
                    .arg(in.operationDetailedType),
                true);
        }
    }
    setOpEngineArguments(cx::operations::buildBackupArguments(in));
}

void CaldrixCoreOperationManager::initializeEnginesController() {
    CaldrixCoreOperationEnginesController& c = *enginesController_;
    c.setOperationData(operationData_);
    c.setDelegate(this);
    c.setNumberOfEngines(numberOfEngines_);
    c.initialize();
    c.setPathForOperationFolder(pathForOperationFolder_);
    c.setEngineInputFileName(QStringLiteral("File"));
    c.setEngineArguments(opEngineArguments_);
}

bool CaldrixCoreOperationManager::shouldContinueOperation() {
    auto fail = [&](const QString& why) {
        std::lock_guard<std::recursive_mutex> g(lock_);
        errorDataModel_.setErrorDescription(why);
        errorDataModel_.setFailureType(Model::EFailureCritical);
        operationData_->setOperationCurrentState(EOperationTerminated);
        writeTraceWithStringshouldWriteImmediately(QStringLiteral("Operation cannot start: %1").arg(why), true);
        return false;
    };
    if (!operationData_->setupErrorDescription().isEmpty()) return fail(operationData_->setupErrorDescription());
    if (operationData_->operationCurrentState() != EOperationRunning) return false;
    if (pathForOperationFolder_.isEmpty() || !QFileInfo(pathForOperationFolder_).isDir())
        return fail(localized("Reason: The operation folder could not be created."));
    const int type = operationData_->operationType();
    if (cx::operations::isBackupType(type) && !backupSetReadError_.isEmpty()) return fail(backupSetReadError_);
    if (cx::operations::isBackupType(type) && operationData_->operationSet().isEmpty())
        return fail(localized("There are no items found in the backup set. Please check the contents of the backup set."));
    if (type == EOnlineBackupOperation) return true;
    if (cx::operations::isRestoreType(type)) {
        if (operationData_->isRTOEnabled()) return true;
        const QString dest = operationData_->restoreDestinationPath();
        if (!dest.isEmpty() && QFileInfo(dest).isDir())
            return cx::operations::userMayWrite(dest, profile_)
                       ? true
                       : fail(localized("The destination folder selected does not have write permission"));
        return fail(localized("Restore failed as the target disk was ejected. Load the disk to continue with restore."));
    }
    const QString dest = operationData_->localBackupDrivePath();
    const bool ok = !dest.isEmpty() && TvUtility::isVolume(dest) && QFileInfo(dest).isWritable() &&
                    QFileInfo(dest).canonicalFilePath() != QStringLiteral("/");
    if (!ok) return fail(localized("Destination volume has been ejected or lacks proper permissions. Choose another volume to continue."));
    return true;
}

// ---------------------------------------------------------------- file creator

void CaldrixCoreOperationManager::inputFileCreatedAtIndex(qint64 index, quint64 files, quint64 bytes) {
    addConsideredTotals(files, bytes);
    // The engine of this list asks whether the check files agree.
    createTempFileForOfflineLogin();
    enginesController_->setTotalEnginefileIndex(index);
    enginesController_->startEngineForInputFileIndex(index);
}

void CaldrixCoreOperationManager::addConsideredTotals(quint64 files, quint64 bytes) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    totalFilesConsidered_ += files;
    totalFileSizeConsidered_ += bytes;
    progressStatsModel_.fileCountConsideredForEngine += files;
    progressStatsModel_.totalBackedUpFileSizeForEngine += bytes;
}

void CaldrixCoreOperationManager::fileCreationCompleted() {
    operationData_->setEngineFileCreationState(EFileCreationCompleted);
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        adjustConsideredFilesCount();
    }
    if (controllerDelegate && operationData_->operationCurrentState() == EOperationRunning)
        controllerDelegate->operationDidWriteAllInputFiles();
    // No engine is left to report the end when every list has already been done.
    if (enginesController_->didAllEnginesCompletedProcessingAndWaiting()) {
        writeTraceWithStringshouldWriteImmediately(QStringLiteral("File creation completed with no engine pending"), true);
        enginesControllerDidCompleteAllEnginesProcessing();
    }
}

// ---------------------------------------------------------------- bandwidth

QString CaldrixCoreOperationManager::getCurrentBandwidthThrottleValeKey() const {
    const QString path = cx::operations::tablePath(QStringLiteral("DeamonPreferencePath"));
    QVariantMap prefs = path.isEmpty() ? QVariantMap() : Plist::readDictionary(path);
    if (prefs.value(userName()).typeId() == QMetaType::QVariantMap) prefs = prefs.value(userName()).toMap();
    if (cx::operations::boolValue(prefs.value("EnableBandwidthThrottleKey"))) {
        const QString idle = cx::operations::tablePath(QStringLiteral("SystemIdleStateFilePath"));
        return !idle.isEmpty() && QFileInfo::exists(idle) ? QStringLiteral("BandwidthThrottleForIdleKey")
                                                          : QStringLiteral("BandwidthThrottleAutoPauseKey");
    }
    return QStringLiteral("BandwidthThrottleKey");
}

QString CaldrixCoreOperationManager::getBandwidthThrottleVale() const {
    const QString path = cx::operations::tablePath(QStringLiteral("DeamonPreferencePath"));
    QVariantMap prefs = path.isEmpty() ? QVariantMap() : Plist::readDictionary(path);
    if (prefs.value(userName()).typeId() == QMetaType::QVariantMap) prefs = prefs.value(userName()).toMap();
    const QVariant v = prefs.value(getCurrentBandwidthThrottleValeKey());
    if (!v.isValid() || v.toString().trimmed().isEmpty()) return QStringLiteral("100");
    // Only a number between 1 and 100 reaches the utility.
    bool ok = false;
    const double d = v.toString().trimmed().toDouble(&ok);
    if (!ok || d < 1 || d > 100) return QStringLiteral("100");
    return QString::number(static_cast<qint64>(std::lround(d)));
}

void CaldrixCoreOperationManager::setBandwidthThrottle() {
    const QString value = getBandwidthThrottleVale();
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        throttleDictionary_.insert("throttleValue", value);
        throttleDictionary_.insert("throttleKey", getCurrentBandwidthThrottleValeKey());
    }
    writeBandwidthThrottleValue(value);
}

void CaldrixCoreOperationManager::resetBandwidthThrottle() {
    if (operationData_->operationCurrentState() == EOperationPaused) return;
    setBandwidthThrottle();
    if (operationData_->serverType() == 3) SetLatestBandwidthThrottleValueForRsync();
}

bool CaldrixCoreOperationManager::writeBandwidthThrottleValue(const QString& value) {
    if (bandwidthThrottleEngineFilePath_.isEmpty()) return true;
    return cx::platform::writeFileAtomically(bandwidthThrottleEngineFilePath_, value.toUtf8(), 0600);
}

void CaldrixCoreOperationManager::SetLatestBandwidthThrottleValueForRsync() {
    QFile f(bandwidthThrottleEngineFilePath_);
    if (!f.open(QIODevice::ReadOnly)) return;
    QVariantMap args = enginesController_->engineArguments();
    args.insert(cx::operations::keyForTemplate("--bwlimit=%.0f"),
                cx::operations::bandwidthLimitArgument(QString::fromUtf8(f.readAll())));
    enginesController_->setEngineArguments(args);
}

QString CaldrixCoreOperationManager::getBandwidthUploadRateValue() const {
    const QString path = userPath("BandwidthRate", true, true);
    QFile f(path);
    if (path.isEmpty() || !f.open(QIODevice::ReadOnly)) return {};
    const QString rate = QString::fromUtf8(f.readAll()).trimmed();
    // A rate is a number; anything else would become a different option.
    bool ok = false;
    rate.toDouble(&ok);
    return ok ? QStringLiteral("--bwrate=%1").arg(rate) : QString();
}

void CaldrixCoreOperationManager::pauseOperation() {
    if (!operationData_->compareAndSetState(EOperationRunning, EOperationPaused)) return;
    // The engines pause on this file's value: without it they would go on while the job says paused.
    if (!writeBandwidthThrottleValue(QStringLiteral("-1"))) {
        operationData_->compareAndSetState(EOperationPaused, EOperationRunning);
        writeTraceWithStringshouldWriteImmediately(
            QStringLiteral("Pause not applied: the throttle file %1 could not be written").arg(bandwidthThrottleEngineFilePath_), true);
    }
}

void CaldrixCoreOperationManager::resumeOperation() {
    if (!operationData_->compareAndSetState(EOperationPaused, EOperationRunning)) return;
    resetBandwidthThrottle();
}

// ---------------------------------------------------------------- engines controller questions

bool CaldrixCoreOperationManager::shouldContinueEngineProcessing() {
    const int s = operationData_->operationCurrentState();
    return s == EOperationRunning || s == EOperationPaused;
}

bool CaldrixCoreOperationManager::shouldCompleteEngineProcessing() {
    return operationData_->engineFileCreationState() == EFileCreationCompleted || !shouldContinueEngineProcessing();
}

bool CaldrixCoreOperationManager::operationStillExists() {
    return !completed_.load() && (!controllerDelegate || controllerDelegate->doesOperationStillExist());
}

QString CaldrixCoreOperationManager::getUserAtServerArgument() {
    return QStringLiteral("%1@%2::home").arg(userObject_->userName().toLower(), userObject_->zebServerIP());
}

bool CaldrixCoreOperationManager::validateCheckSumsFiles() {
    const QString key = cx::operations::tablePath(QStringLiteral("EncKeyPath"), {userName()});
    const QString root = cx::operations::tablePath(QStringLiteral("RootUserFolder"), {userName()});
    if (key.isEmpty() || root.isEmpty()) return false;
    auto read = [](const QString& p, bool* ok) {
        QFile f(p);
        *ok = f.open(QIODevice::ReadOnly);
        return *ok ? f.readAll() : QByteArray();
    };
    bool a = false, b = false, d = false;
    const QByteArray k1 = read(key + "ENCL.chk", &a), k2 = read(key + "ENCLTEMP.chk", &b);
    // The application's own check file lives in its user's folder of the
    // account's root-owned folder, and is read with that user's rights.
    const auto owner = cx::platform::UserDatabase::byName(profile_);
    const QString own = owner ? cx::core::accountUserFilesFolder(userName(), owner->uid) : QString();
    const cx::platform::UserFileRead u1 = own.isEmpty() ? cx::platform::UserFileRead{}
                                                        : cx::platform::readUserFile(own + QStringLiteral("/%1.chk").arg(userName()), profile_);
    const bool c = u1.ok;
    const QByteArray u2 = read(root + QStringLiteral("/%1temp.chk").arg(userName()), &d);
    return a && b && c && d && k1 == k2 && u1.bytes == u2;
}

void CaldrixCoreOperationManager::createTempFileForOfflineLogin() {
    const int t = operationData_->operationType();
    if (t == ELocalBackupOperation || t == ELocalRestoreOperation) createTempCheckSumsFile();
}

void CaldrixCoreOperationManager::createTempCheckSumsFile() {
    const QString key = cx::operations::tablePath(QStringLiteral("EncKeyPath"), {userName()});
    const QString root = cx::operations::tablePath(QStringLiteral("RootUserFolder"), {userName()});
    if (key.isEmpty() || root.isEmpty()) return;
    QFile f(key + "ENCL");
    if (f.open(QIODevice::ReadOnly)) {
        const QByteArray md5 = QCryptographicHash::hash(f.readAll(), QCryptographicHash::Md5).toHex();
        // The same name and text as the application's "ENCL.chk", so the two compare.
        cx::platform::writeFileAtomically(key + "ENCLTEMP.chk", md5, 0600);
    }
    cx::platform::writeFileAtomically(root + QStringLiteral("/%1temp.chk").arg(userName()),
                                      QCryptographicHash::hash(userName().toUtf8(), QCryptographicHash::Md5).toHex(), 0600);
}

// ---------------------------------------------------------------- per-file results

void CaldrixCoreOperationManager::updateSuccessForFileSize(quint64 size) {
    ++progressStatsModel_.fileCountSuccessForEngine;
    progressStatsModel_.totalBackedUpSizeConsideredForEngine += size;
}

void CaldrixCoreOperationManager::updateSyncForFileSize(quint64 size) {
    ++progressStatsModel_.fileCountSyncForEngine;
    progressStatsModel_.totalSyncFileSizeForEngine += size;
}

void CaldrixCoreOperationManager::engineDidRecieveProgressForFileDatawithEngineDetails(
    const CaldrixCoreOperationProgressModel& record, const CaldrixEngineDetails& details) {
    QVariantMap handOn;
    bool logOnly = false;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (details.syncFile) {
            if (*details.syncFile) updateSyncForFileSize(record.fileSizeBytes());
            else {
                updateSuccessForFileSize(record.fileSizeBytes());
                progressStatsModel_.totalQuotaSize += record.totalQuotaSize;
            }
        }
        // Bytes moved are tracked on every line; the shown figures and the
        // message are only worked out when a message can go out (at most a few
        // a second). A sent file otherwise needs its log line alone.
        progressManager_.updateBytesTransferredDetailsforEngine(details.engineNumber, record.totalBytesTransferred);
        if (record.percentageStr == QLatin1StringView("100") && details.syncFile && !*details.syncFile)
            queueThumbnailForSentFile(record.filename);
        if (record.percentageStr == QLatin1StringView("100") || blockCount_ % 3 == 0) {
            const bool transferred = details.syncFile && !*details.syncFile;
            if (!controllerDelegate || controllerDelegate->isProgressMessageDue()) {
                progressManager_.showProgressDetailsForBackedUpData(record, progressStatsModel_, details.engineNumber);
                handOn = progressManager_.progressDetailsForOperation();
            } else {
                logOnly = transferred && !record.filename.isEmpty();
            }
            blockCount_ = 0;
        }
        ++blockCount_;
    }
    if (!controllerDelegate) return;
    if (!handOn.isEmpty()) controllerDelegate->operationDidReceiveSuccessFileData(handOn);
    else if (logOnly)
        controllerDelegate->operationDidFinishTransferOfFile(
            record.tansferMode, record.filename,
            record.filesize.isValid() ? TvUtility::formatedFileSizeAsString(record.filesize) : QString());
}

void CaldrixCoreOperationManager::engineDidReceiveErrorForFileDatawithEngineDetails(const Model& e,
                                                                                    const CaldrixEngineDetails&) {
    switch (e.FailureType()) {
    case Model::EFailureCritical: updateCriticalError(e); break;
    case Model::EFailureRetry: updateRetryFailureError(e); break;
    case Model::EFailureSkip: updateSkipErrorForFileData(e); break;
    case Model::EFailureFailure: updateFailureError(e); break;
    case Model::EFailureAbort: updateAbortError(e); break;
    default: break;
    }
}

void CaldrixCoreOperationManager::updateCriticalError(const Model& e) {
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!operationData_->compareAndSetState(EOperationRunning, EOperationTerminated)) return;
        writeTraceWithStringshouldWriteImmediately(
            QStringLiteral("terminated as encountered critical error: %1").arg(e.errorDescription()), true);
        operationData_->setOperationErrorCode(static_cast<int>(e.errorCode()));
        errorDataModel_ = e;
    }
    terminateAllOperation();
}

void CaldrixCoreOperationManager::updateAbortError(const Model& e) {
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!operationData_->compareAndSetState(EOperationRunning, EOperationTerminated)) return;
        ++progressStatsModel_.fileCountFailureForEngine;
        writeTraceWithStringshouldWriteImmediately(
            QStringLiteral("terminated as encountered abort error: %1").arg(e.errorDescription()), true);
        operationData_->setOperationErrorCode(static_cast<int>(e.errorCode()));
        errorDataModel_ = e;
    }
    terminateAllOperation();
    if (controllerDelegate) controllerDelegate->operationDidReceiveErrorFileData(e);
}

void CaldrixCoreOperationManager::updateRetryFailureError(const Model& e) {
    writeTraceWithStringshouldWriteImmediately(QStringLiteral("failed due to retry error: %1 ").arg(e.errorDescription()),
                                               true);
    if (e.errorDescription().toLower().contains(QLatin1StringView("unable to process the request"))) {
        std::lock_guard<std::recursive_mutex> g(lock_);
        engineRetryErrorType_ = 2;
    }
    if (controllerDelegate && shouldContinueEngineProcessing()) controllerDelegate->operationDidStartRetry();
}

void CaldrixCoreOperationManager::updateSkipErrorForFileData(const Model& e) {
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        ++skipCount_;
        adjustConsideredFilesCount();
    }
    if (e.errorDescription().contains(QLatin1StringView("Unable to backup as the file cannot be read"), Qt::CaseInsensitive)) {
        TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(
            QStringLiteral("Application recived error not a proper file"), true);
        updateOperationExtraDataWithKey(QStringLiteral("EDCloudOnlineFiles"));
    }
    if (controllerDelegate) controllerDelegate->operationDidReceiveErrorFileData(e);
}

void CaldrixCoreOperationManager::updateFailureError(const Model& e) {
    if (e.errorFileName().isEmpty() &&
        e.errorDescription().contains(QLatin1StringView("cxzeb:(Directory) A file name with the same directory name already exists"),
                                      Qt::CaseInsensitive)) {
        TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(
            QStringLiteral("updateFailureError not increase the failure count in (directory) A file name with the same directory"),
            true);
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        ++progressStatsModel_.fileCountFailureForEngine;
        if (e.errorCode() == 1012) ++verificationFailedCount_;
        if (e.errorCode() == 3001 || e.errorCode() == 3002) ++progressStatsModel_.fileCountSpecialErrorForEngine;
        if (e.errorCode() == 3004 && e.FailureType() == Model::EFailureFailure) ++progressStatsModel_.permissionDeniedCount;
    }
    if (controllerDelegate) controllerDelegate->operationDidReceiveErrorFileData(e);
}

void CaldrixCoreOperationManager::failOperationAfterEnginesWithReason(const QString& reason, quint64 failedFiles) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    progressStatsModel_.fileCountFailureForEngine += failedFiles;
    const bool ended = operationData_->compareAndSetState(EOperationCompleted, EOperationTerminated) ||
                       operationData_->compareAndSetState(EOperationRunning, EOperationTerminated) ||
                       operationData_->compareAndSetState(EOperationPaused, EOperationTerminated);
    writeTraceWithStringshouldWriteImmediately(QStringLiteral("Operation failed after the engines: %1").arg(reason), true);
    // A job that already ended failed keeps its first reason.
    if (!ended) return;
    Model e;
    e.setErrorDescription(reason);
    e.setFailureType(Model::EFailureCritical);
    errorDataModel_ = e;
}

void CaldrixCoreOperationManager::countFilesFailedWithReason(quint64 files, const QString& reason) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    progressStatsModel_.fileCountFailureForEngine += files;
    writeTraceWithStringshouldWriteImmediately(QStringLiteral("%1 file(s) failed: %2").arg(files).arg(reason), true);
}

void CaldrixCoreOperationManager::updateOperationExtraDataWithKey(const QString& key) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    operationData_->addOperationExtraDataKey(key);
}

void CaldrixCoreOperationManager::engineDidCompleteProcessingwithEngineDetails(const CaldrixEngineDetails& d) {
    QStringList retain;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        adjustConsideredFilesCount();
        if (!d.engineUpdateRetainFailureList.isEmpty()) {
            retain = d.engineUpdateRetainFailureList;
            const quint64 sub = quint64(std::max<qint64>(0, d.backedupSize));
            progressStatsModel_.totalBackedUpSizeConsideredForEngine -=
                std::min(sub, progressStatsModel_.totalBackedUpSizeConsideredForEngine);
        }
        cumulativeBytesTransferred_ += double(d.engineDetails.totalBackedUpFileSizeForEngine);
        progressManager_.cumulativePreviousSessionTransferredSize = cumulativeBytesTransferred_;
        progressManager_.removeBytesTransferredDetailsforEngine(d.engineNumber);
        if (d.engineDetails.permissionDeniedErrorForFiles != 0)
            operationData_->addOperationExtraDataKey(QStringLiteral("EDPermissionDeniedBackupsetFiles"));
    }
    if (!retain.isEmpty() && controllerDelegate) controllerDelegate->removeSuccessFileEntries(retain);
}

void CaldrixCoreOperationManager::reAdjustConsideredFilesCount(qint64 considered, qint64 failure) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    writeTraceWithStringshouldWriteImmediately(
        QStringLiteral("Readjusting counts due to skip error cases: skipAdjustFileCount: %1| failureAdjustCount: %2| failure "
                       "count: %3| fileCountConsideredForEngine here: %4|self.totalFilesConsidered: %5")
            .arg(considered)
            .arg(failure)
            .arg(progressStatsModel_.fileCountFailureForEngine)
            .arg(progressStatsModel_.fileCountConsideredForEngine)
            .arg(totalFilesConsidered_),
        true);
    if (considered > 0) {
        totalFilesConsidered_ += quint64(considered);
        progressStatsModel_.fileCountConsideredForEngine += quint64(considered);
    }
    if (failure > 0 && progressStatsModel_.fileCountFailureForEngine >= quint64(failure))
        progressStatsModel_.fileCountFailureForEngine -= quint64(failure);
}

void CaldrixCoreOperationManager::adjustConsideredFilesCount() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (operationData_->engineFileCreationState() != EFileCreationCompleted) return;
    CaldrixCoreOperationStatsModel& s = progressStatsModel_;
    if (skipCount_ != 0) {
        writeTraceWithStringshouldWriteImmediately(
            QStringLiteral("COUNTMISMATCH: Skip count : %1 considered count::%2 Total Considered Count:%3 ")
                .arg(skipCount_)
                .arg(s.fileCountConsideredForEngine)
                .arg(totalFilesConsidered_),
            true);
        totalFilesConsidered_ -= std::min(skipCount_, totalFilesConsidered_);
        s.fileCountConsideredForEngine -= std::min(skipCount_, s.fileCountConsideredForEngine);
        skipCount_ = 0;
    }
    if (verificationFailedCount_ != 0 && s.fileCountSuccessForEngine >= verificationFailedCount_) {
        const quint64 v = verificationFailedCount_;
        s.fileCountSuccessForEngine -= v;
        totalFilesConsidered_ -= std::min(v, totalFilesConsidered_);
        s.fileCountConsideredForEngine -= std::min(v, s.fileCountConsideredForEngine);
        s.fileCountFailureForEngine -= std::min(v, s.fileCountFailureForEngine);
        operationData_->addOperationExtraDataKey(QStringLiteral("EDUpdateRetainFiles"));
        verificationFailedCount_ = 0;
    }
}

void CaldrixCoreOperationManager::writeErrorLogsForMissingFileAndFoldersForPath(const QString& path) {
    Model r;
    r.setErrorDescription(QStringLiteral("Error Info: [%1] %2 %3")
                              .arg(TvUtility::getSessionLogTime().toUpper(), path,
                                   loadLanguageString(QStringLiteral("Reason : File / Folder does not exist"))));
    r.setErrorFileName(path);
    r.setFailureType(Model::EFailureFailure);
    r.setErrorCode(3001);
    if (controllerDelegate) controllerDelegate->operationDidReceiveErrorFileData(r);
}

void CaldrixCoreOperationManager::writeErrorLogsForNewLineCharactersFileAndFoldersForPath(const QString& path) {
    Model r;
    r.setErrorDescription(QStringLiteral("\nError Info: [%1] %2 %3")
                              .arg(TvUtility::getSessionLogTime().toUpper(), path,
                                   loadLanguageString(
                                       QStringLiteral("Reason : File / Folder contains unsupported characters."))));
    r.setErrorFileName(path);
    r.setFailureType(Model::EFailureFailure);
    if (controllerDelegate) controllerDelegate->operationDidReceiveErrorFileData(r);
}

namespace {
QStringList readPathList(const QString& path) {
    QStringList out;
    if (path.isEmpty()) return out;
    for (const QVariant& v : Plist::readFile(path).toList()) out << v.toString();
    out.removeAll(QString());
    return out;
}
}  // namespace

void CaldrixCoreOperationManager::writeErrorLogsForPermissionDeniedFolders() {
    if (!cx::operations::isBackupType(operationData_->operationType())) return;
    const char* key = operationData_->operationType() == ELocalBackupOperation ? "PermissionDeniedLocalFolderFilePath"
                      : operationData_->operationDetailedType() == EOnlineBackupNetworkDriveOp
                          ? "PermissionDeniedNetworkDriveFolderFilePath"
                          : "PermissionDeniedFolderFilePath";
    for (const QString& folder : readPathList(userPath(key, true, true))) {
        Model r;
        r.setErrorDescription(QStringLiteral("Error Info: [%1] %2 %3")
                                  .arg(TvUtility::getSessionLogTime().toUpper(), folder,
                                       loadLanguageString(QStringLiteral("Reason : Operation not permitted"))));
        r.setErrorFileName(folder);
        r.setFailureType(Model::EFailureFailure);
        r.setErrorCode(3003);
        if (controllerDelegate) controllerDelegate->operationDidReceiveErrorFileData(r);
    }
}

void CaldrixCoreOperationManager::writeErrorLogsForOSPermissionDeniedFolders() {
    if (!cx::operations::isBackupType(operationData_->operationType())) return;
    const char* key = operationData_->operationType() == ELocalBackupOperation ? "OSPermissionDeniedLocalFolderFilePath"
                      : operationData_->operationDetailedType() == EOnlineBackupNetworkDriveOp
                          ? "OSPermissionDeniedNetworkDriveFolderFilePath"
                          : "OSPermissionDeniedFolderFilePath";
    for (const QString& item : readPathList(userPath(key, true, true))) {
        Model r;
        r.setErrorDescription(QStringLiteral("%1 [%2] %3 %4")
                                  .arg(shouldIgnoreFilePermission_ ? QStringLiteral("Info:") : QStringLiteral("Error Info:"),
                                       TvUtility::getSessionLogTime().toUpper(), item,
                                       loadLanguageString(QStringLiteral("Reason : Permission denied"))));
        r.setErrorFileName(item);
        r.setFailureType(shouldIgnoreFilePermission_ ? Model::EFailureSkip : Model::EFailureFailure);
        r.setErrorCode(3004);
        if (controllerDelegate) controllerDelegate->operationDidReceiveErrorFileData(r);
    }
}

void CaldrixCoreOperationManager::updateFileStatsWithMissingFilesCount() {
    if (!cx::operations::isBackupType(operationData_->operationType())) return;
    CaldrixOperationProcessesFilesCreator* c = engineInputFilesCreator_.get();
    if (operationData_->operationStartType() != EZebCDPStartType && c) {
        const QStringList missing = c->missingFileBackupsetContent();
        QStringList copy = missing;
        const QVariantList records = c->missingSyncFileBackupsetContentDetails();
        std::lock_guard<std::recursive_mutex> g(lock_);
        CaldrixCoreOperationStatsModel& s = progressStatsModel_;
        qint64 n = missing.size();
        if (notifySpecialFailureState_) {
            for (const QVariant& v : records) {
                const QVariantMap rec = v.toMap();
                if (cx::operations::intValue(rec.value("BACKUP_STATUS")) != 0) {
                    copy.removeAll(rec.value("FILE_PATH").toString());
                } else {
                    if (s.fileCountSyncForEngine == 0) writeTraceWithStringshouldWriteImmediately(QStringLiteral("Sync count already 0, cannot reduce further."), true);
                    else --s.fileCountSyncForEngine;
                    ++s.fileCountFailureForEngine;
                    ++s.fileCountSpecialErrorForEngine;
                    if (s.fileCountSyncFetchedFromDB != 0) --s.fileCountSyncFetchedFromDB;
                }
            }
            n -= records.size();
        }
        if (operationData_->serverType() == 0) n = missing.size();
        if (n > 0) {
            s.fileCountConsideredForEngine += quint64(n);
            s.fileCountFailureForEngine += quint64(n);
            s.fileCountSpecialErrorForEngine += quint64(n);
        }
        for (const QString& p : operationData_->serverType() == 0 ? missing : copy) writeErrorLogsForMissingFileAndFoldersForPath(p);
        for (const QString& p : c->missingFolderBackupsetContent()) writeErrorLogsForMissingFileAndFoldersForPath(p);
    }
    const int state = operationData_->operationCurrentState();
    if (errorDataModel().FailureType() == 0 && state != EOperationTerminated && state != EOperationCancelled)
        checkForFailureCountMismatch();
}

void CaldrixCoreOperationManager::checkForFailureCountMismatch() {
    const char* listKey = nullptr;
    const int detailed = operationData_->operationDetailedType();
    const bool cdp = operationData_->operationStartType() == EZebCDPStartType;
    if (detailed == EOnlineBackupOp) listKey = cdp ? "CDPBackupeNewlineFilesList" : "OnlineNewlineFilesList";
    else if (detailed == ELocalBackupOp || detailed == ELocalBackupWifiOp || detailed == ELocalBackupExpressDriveOp)
        listKey = "LocalNewlineFilesList";
    else if (detailed == EOnlineBackupNetworkDriveOp) listKey = "NetworkDriveNewlineFilesList";
    const QString plistPath = cx::operations::tablePath(QStringLiteral("FilePathForNewineFilesList"), {userName()});
    QVariantMap all = plistPath.isEmpty() ? QVariantMap() : Plist::readDictionary(plistPath);
    QStringList newline;
    if (listKey)
        for (const QVariant& v : all.value(QString::fromLatin1(listKey)).toList()) newline << v.toString();
    const qint64 M = newline.size();
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        CaldrixCoreOperationStatsModel& s = progressStatsModel_;
        // Counted signed: more results than considered files must not wrap around.
        const qint64 T = qint64(s.fileCountSuccessForEngine + s.fileCountSyncForEngine + s.fileCountFailureForEngine);
        const qint64 C = qint64(s.fileCountConsideredForEngine);
        qint64 D = 0;
        if (T < C) D = C - T;
        else if (T > C) {
            s.didFailureCountMismatchOccur = true;
            writeTraceWithStringshouldWriteImmediately(
                QStringLiteral("While checking failure count for unexpected error ,negative failure count observed | "
                               "fileCountConsideredForEngine= %1, fileCountFailureForEngine= %2 ,fileCountSuccessForEngine=%3 "
                               ",  fileCountSyncForEngine=%4")
                    .arg(s.fileCountConsideredForEngine)
                    .arg(s.fileCountFailureForEngine)
                    .arg(s.fileCountSuccessForEngine)
                    .arg(s.fileCountSyncForEngine),
                true);
        }
        if (M > 0 && D == 0) {
            s.fileCountFailureForEngine += quint64(M);
            if (s.fileCountConsideredForEngine == 0) s.fileCountConsideredForEngine += quint64(M);
        } else if (M > 0 && D > 0) {
            s.fileCountFailureForEngine += quint64(M);
            D -= M;
            writeTraceWithStringshouldWriteImmediately(
                QStringLiteral("ERROR  : [Increasing Failure count due to filename/filenames has new line characters : %1  , "
                               "fileCount : %2]")
                    .arg(newline.join(u','))
                    .arg(M),
                true);
        }
        if (D != 0) {
            // A negative rest means the new-line names were already counted: take them back.
            if (D > 0) s.fileCountFailureForEngine += quint64(D);
            else s.fileCountFailureForEngine -= std::min<quint64>(quint64(-D), s.fileCountFailureForEngine);
            s.didFailureCountMismatchOccur = true;
            writeTraceWithStringshouldWriteImmediately(
                QStringLiteral("Setting unexpected error and increasing Failure count due to difference in considered count "
                               ":%1  and total operation count Adjust count : %2 Final Failure count %3")
                    .arg(C)
                    .arg(D)
                    .arg(s.fileCountFailureForEngine),
                true);
        }
    }
    for (const QString& p : newline) writeErrorLogsForNewLineCharactersFileAndFoldersForPath(p);
    if (!plistPath.isEmpty() && QFileInfo::exists(plistPath)) clearDataForLocalBackup();
}

void CaldrixCoreOperationManager::clearDataForLocalBackup() {
    const QString plistPath = cx::operations::tablePath(QStringLiteral("FilePathForNewineFilesList"), {userName()});
    if (plistPath.isEmpty()) return;
    writeTraceWithStringshouldWriteImmediately(
        QStringLiteral("====== ClearDataForLocalBackup : Removing all newline files from plist after backup operation for "
                       "Local/CDP/NW backup ===== "),
        true);
    QVariantMap all = Plist::readDictionary(plistPath);
    for (const char* k : {"LocalNewlineFilesList", "NetworkDriveNewlineFilesList", "CDPBackupeNewlineFilesList"})
        all.insert(QString::fromLatin1(k), QVariantList());
    Plist::writeFile(plistPath, all, cx::platform::PlistFormat::Xml, 0644);
}

// ---------------------------------------------------------------- stop and end

void CaldrixCoreOperationManager::cancelOperation() {
    if (!operationData_->transitionFromActiveState(EOperationCancelled)) return;
    stopOperation();
}

void CaldrixCoreOperationManager::stopOperation() {
    if (auto* c = lockedFilesCreator()) c->stopProcessFileCreation();
    writeCancelStatusInPlist(true);
    if (operationData_->enginesProcessingState() != EEnginesFinished) {
        if (fileCreatorStarted_.load()) enginesController_->cancelEngineOperations();
    }
}

CaldrixOperationProcessesFilesCreator* CaldrixCoreOperationManager::lockedFilesCreator() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return engineInputFilesCreator_.get();
}

void CaldrixCoreOperationManager::terminateAllOperation() {
    if (auto* c = lockedFilesCreator()) c->stopProcessFileCreation();
    writeCancelStatusInPlist(true);
    enginesController_->killEngineOperations();
}

void CaldrixCoreOperationManager::stopBackupAsEngineExceededRetryLimit() {
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!operationData_->compareAndSetState(EOperationRunning, EOperationTerminated)) return;
        QString reason = loadLanguageString(
            QStringLiteral("Connection Failed. Unable to connect to the server. Try later"));
        if (engineRetryErrorType_ == 2) {
            reason += u'.';
            engineRetryErrorType_ = 0;
        }
        errorDataModel_ = Model();
        errorDataModel_.setErrorDescription(reason);
        errorDataModel_.setFailureType(Model::EFailureRetry);
        writeTraceWithStringshouldWriteImmediately(QStringLiteral("terminated as engine exceeded retry limit"), true);
    }
    terminateAllOperation();
}

void CaldrixCoreOperationManager::enginesControllerDidCompleteAllEnginesProcessing() {
    // The end is handled once, whoever reports it.
    if (completed_.exchange(true)) return;
    operationData_->setEnginesProcessingState(EEnginesFinished);
    operationData_->compareAndSetState(EOperationRunning, EOperationCompleted);
    operationData_->compareAndSetState(EOperationPaused, EOperationCompleted);
    const bool success = operationData_->operationCurrentState() == EOperationCompleted;
    completeDatabaseAndThumbnails(success);
    if (!pathForOperationFolder_.isEmpty() && !cx::foundation::runnerShouldRetainFiles())
        cx::operations::removeTree(pathForOperationFolder_.chopped(1));
    if (cx::operations::isBackupType(operationData_->operationType())) {
        {
            std::lock_guard<std::recursive_mutex> g(lock_);
            adjustConsideredFilesCount();
        }
        updateFileStatsWithMissingFilesCount();
        writeErrorLogsForPermissionDeniedFolders();
        if (operationData_->serverType() != 3) writeErrorLogsForOSPermissionDeniedFolders();
    }
    enginesController_->clearDelegateReferenceOnComplteOperation();
    updateControllerWithOperationCompletion();
}

void CaldrixCoreOperationManager::updateControllerWithOperationCompletion() {
    QVariantMap statusData;
    int status = EStatusCompleted;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        statusData.insert("statsData", progressStatsModel_.toDictionary());
        const int state = operationData_->operationCurrentState();
        if (state == EOperationTerminated) {
            status = EStatusTerminated;
            QVariantMap err;
            err.insert("errorCode", qint64(errorDataModel_.errorCode()));
            err.insert("errorDescription", errorDataModel_.errorDescription());
            err.insert("errorFileName", errorDataModel_.errorFileName());
            err.insert("FailureType", errorDataModel_.FailureType());
            statusData.insert("errorData", err);
        } else if (state == EOperationCancelled) {
            status = EStatusCancelled;
        }
    }
    if (controllerDelegate) controllerDelegate->operationDidCompleteWithStatuswithStatusData(status, statusData);
}

QVariantMap CaldrixCoreOperationManager::getLastProgressDictionary() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Files since the last message were counted but not shown: bring the figures up to date.
    if (!progressManager_.progressModel.filename.isEmpty()) progressManager_.refreshFiguresWithStats(progressStatsModel_);
    return progressManager_.progressDetailsForOperation();
}

CaldrixCoreOperationStatsModel CaldrixCoreOperationManager::stats() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return progressStatsModel_;
}
CaldrixOperationErrorDataModel CaldrixCoreOperationManager::errorDataModel() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return errorDataModel_;
}
quint64 CaldrixCoreOperationManager::totalFilesConsidered() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return totalFilesConsidered_;
}
quint64 CaldrixCoreOperationManager::skipCount() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return skipCount_;
}

// ------------------------------------------------------------ thumbnails

void CaldrixCoreOperationManager::queueThumbnailForSentFile(const QString& path) {
    // Online backups only; continuous-protection runs and a switched-off setting make none.
    if (operationData_->operationType() != EOnlineBackupOperation || operationData_->operationStartType() == 2 ||
        operationData_->operationStartType() == 3 || !ThumbnailGenerator::isSupportedFileType(path))
        return;
    if (!thumbnails_) {
        if (TvUtility::shouldDisableThumbnailBackup()) return;
        ThumbnailAccount a;
        a.userName = userObject_->userName();
        a.encodedPwd = userObject_->encodedPwd();
        a.zebServerIP = userObject_->zebServerIP();
        a.port = userObject_->port();
        a.serverIP = userObject_->serverIP();
        a.privateKey = userObject_->encodedPrivKey();
        a.isDefaultKey = userObject_->isDefaultKeyAccount();
        a.deviceID = userObject_->deviceID();
        a.accountKind = accountKind_;
        a.localUser = profile_;
        // Beside the images: the engines' folder on the account, or for a
        // deduplicating account the device named by the computer's name.
        const bool dedup = accountKind_ == 1 || accountKind_ == 2;
        thumbnails_ = ThumbnailOperationManager::thumbnailCtrlForUser(a);
        thumbnails_->setMDestinationPath(dedup ? userObject_->mpcName() : operationData_->destinationForEngine());
    }
    thumbnails_->addToCraeteThumbnail(path);
}

void CaldrixCoreOperationManager::completeDatabaseAndThumbnails(bool) {
    std::shared_ptr<ThumbnailOperationManager> queue;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        queue.swap(thumbnails_);
    }
    if (queue) queue->creatAndUploadResidualThumbnail();
}
