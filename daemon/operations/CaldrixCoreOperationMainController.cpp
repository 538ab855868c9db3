#include "daemon/operations/CaldrixCoreOperationMainController.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include "common/MessageTypes.h"
#include "common/platform/AtomicFile.h"
#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "common/platform/UserFileReader.h"
#include "common/platform/UserDatabase.h"
#include "daemon/foundation/CaldrixUserData.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/LanguageManager.h"
#include "daemon/operations/CaldrixOperationLanguage.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/core/ProcessLookup.h"
#include "daemon/foundation/TvUtility+Formatting.h"
#include "daemon/foundation/TvUtility+Volumes.h"
#include "daemon/operations/CaldrixCoreOperationsCoordinator.h"
#include "daemon/operations/CaldrixOperationPaths.h"

using cx::operations::boolValue;
using cx::operations::intValue;
using cx::platform::Clock;
using cx::platform::Plist;

CaldrixCoreOperationMainController::CaldrixCoreOperationMainController()
    : userObject_(std::make_shared<CaldrixUserData>()),
      opModelData_(std::make_shared<CaldrixOperationDataModel>()),
      logsManager_(CaldrixOperationLogsController::makeController()) {}

CaldrixCoreOperationMainController::~CaldrixCoreOperationMainController() {
    joinStartThread();
    operationManager_.reset();
}

void CaldrixCoreOperationMainController::joinStartThread() {
    if (startThread_.joinable() && startThread_.get_id() != std::this_thread::get_id()) startThread_.join();
}

QString CaldrixCoreOperationMainController::userName() const { return userObject_->userName(); }

void CaldrixCoreOperationMainController::writeTraceWithStringshouldWriteImmediately(const QString& text, bool flush) const {
    TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(
        QStringLiteral("[%1] %2 ").arg(opModelData_->operationNameForTrace(), text), flush);
}

// ---------------------------------------------------------------- set-up

void CaldrixCoreOperationMainController::beginOperationWithDetails(const QVariantMap& details) {
    initializeOperationWithDetails(details);
    sendStartTCPToClientForOperation();
    operationManager_ = createOperationManager(details);
    operationManager_->controllerDelegate = this;
    operationManager_->setUserObject(userObject_);
    operationManager_->setProfile(profileName_);
    operationManager_->setOperationData(opModelData_);
    operationManager_->notifySpecialFailureState_ = notifySpecialFailureState_;
    operationManager_->accountKind_ = accountKind_ ? accountKind_(userName()) : 0;
    CaldrixCoreOperationManager* m = operationManager_.get();
    startThread_ = std::thread([m, details] { m->startOperationExecutionWithDetails(details); });
}

std::unique_ptr<CaldrixCoreOperationManager> CaldrixCoreOperationMainController::createOperationManager(
    const QVariantMap& details) {
    auto m = std::make_unique<CaldrixCoreOperationManager>();
    if (coordinator_) m->setFilesCreator(coordinator_->makeFilesCreator(details));
    return m;
}

void CaldrixCoreOperationMainController::initializeOperationWithDetails(const QVariantMap& details) {
    profileName_ = details.value("profileName").toString();
    operationDetailedType_ = static_cast<int>(intValue(details.value("operationDetailedType")));
    operationType_ = static_cast<int>(intValue(details.value("operationType")));
    notifySpecialFailureState_ = false;
    setUserDataWithUserName(details.value("userName").toString());
    setOperationDataObjectWithDict(details);
    initializeOpProgressDict();
    QVariantMap opData;
    opData.insert("restoreSetDictionary", details.value("operationData").toMap().value("restoreSetDictionary"));
    opData.insert("scheduledTime", details.value("scheduledTime"));
    logsManager_->setOperationContext({userObject_, opModelData_, sender_});
    logsManager_->initializeLogsInfoWithUserDataprofileandOpdata(userName(), profileName_, opData);
    logsManager_->setNotifySpecialFailureState(notifySpecialFailureState_);
    logsManager_->setFinalMessageSink([this](const QVariantMap& m) { sendTCPMessageWithDatawithType(m, EProgressComplete); });
}

void CaldrixCoreOperationMainController::setUserDataWithUserName(const QString& user) {
    // The request's user is kept even without a sign-in plist, so messages and
    // the coordinator's slots always name it.
    userObject_->setUserName(user);
    const QString home = cx::platform::UserDatabase::homeDirectory(profileName_);
    const QString loginPath = home.isEmpty() ? QString() : cx::operations::tablePath(QStringLiteral("LoginDetailsFilePath"), {home, user});
    bool ok = false;
    const QVariant loginFile = loginPath.isEmpty() ? QVariant() : cx::platform::readUserPlist(loginPath, profileName_, &ok);
    ok = ok && loginFile.typeId() == QMetaType::QVariantMap;
    const QVariantMap login = ok ? loginFile.toMap() : QVariantMap();
    auto cred = [&](int kind) { return credentials_ ? credentials_(user, profileName_, kind) : QString(); };
    const QString storedUser = login.value("Username").toString();
    const bool hasZeb = login.contains("isZeb");
    const bool isZeb = boolValue(login.value("isZeb"));
    userObject_->setIsZebUser(isZeb);
    if (ok && !storedUser.isEmpty() && storedUser.compare(user, Qt::CaseInsensitive) == 0) userObject_->setUserName(storedUser);
    userObject_->setLoggedUserName(storedUser.isEmpty() ? user : storedUser);
    // The provider answers the stored values already deciphered.
    const QString password = cred(0), encodedPassword = cred(1), key = cred(2), encodedKey = cred(3);
    userObject_->setPassword(password);
    userObject_->setLoggedPassword(password);
    userObject_->setEncodedPwd(!encodedPassword.isEmpty() ? encodedPassword : password);
    userObject_->setEncodedPrivKey(encodedKey);
    userObject_->setPort(QStringLiteral("--port=%1").arg(login.value("ZebSrvPort", QStringLiteral("443")).toString()));
    userObject_->setIsDefaultKeyAccount(login.value("EncType").toString() == u"DEFAULT");
    if (!userObject_->isDefaultKeyAccount() && !key.isEmpty()) userObject_->setPrivateKey(key);
    userObject_->setServerType(hasZeb && !isZeb ? 3 : 0);
    userObject_->setZebServerIP(login.value("serverName").toString());
    userObject_->setServerIP(login.value("serverIP").toString());
    userObject_->setIsSubAccount(login.contains("ParentAccount") ||
                                 (login.value("Plan").toString() == u"Unpaid" && !login.value("planspecial").toString().isEmpty()));
    // Computer name: the multiple-machine folder name, else the machine's name.
    QString mpc;
    const QString multi = cx::operations::tablePath(QStringLiteral("MultiplePCStateFilePath"));
    if (!multi.isEmpty() && QFileInfo::exists(multi))
        mpc = Plist::readDictionary(multi).value(user).toMap().value("MultipleMacFolderName").toString();
    if (mpc.isEmpty()) mpc = TvUtility::machineName();
    userObject_->setMpcName(mpc);
    const QString device = cx::operations::tablePath(QStringLiteral("DeviceInfoPath"), {user});
    if (!device.isEmpty() && QFileInfo::exists(device)) {
        const QVariantMap d = Plist::readDictionary(device);
        userObject_->setServerRoot(d.value("server_root").toString());
        userObject_->setDeviceID(d.value("device_id").toString());
    }
}

void CaldrixCoreOperationMainController::setOperationDataObjectWithDict(const QVariantMap& details) {
    CaldrixOperationDataModel& d = *opModelData_;
    const QVariantMap data = details.value("operationData").toMap();
    d.setOperationType(operationType_);
    d.setOperationDetailedType(operationDetailedType_);
    d.setServerType(static_cast<int>(intValue(details.value("serverType"))));
    d.setOperationStartType(static_cast<int>(intValue(details.value("operationStartType"))));
    d.setOperationNameForTrace(cx::operations::operationNameForTrace(operationType_));
    d.setOperationCurrentState(EOperationRunning);
    d.setOperationErrorCode(0);
    d.setIsOpStartedFromRemote(boolValue(data.value("isRemoteAction")));
    const QString home = cx::platform::UserDatabase::homeDirectory(profileName_);
    auto storedDestination = [&](const char* key) {
        const QString p = home.isEmpty() ? QString() : cx::operations::tablePath(QString::fromLatin1(key), {home, userName()});
        const auto r = p.isEmpty() ? cx::platform::UserFileRead() : cx::platform::readUserFile(p, profileName_);
        return r.ok ? QString::fromUtf8(r.bytes).trimmed() : QString();
    };
    // A folder the client names is used only when it is sound and the profile's user may write there.
    auto clientFolder = [&](const QString& given, bool create) -> QString {
        cx::operations::ClientFolderCheck check;
        if (!cx::operations::checkClientFolder(given, profileName_, &check)) {
            d.setSetupErrorDescription(loadLanguageString(
                                           QStringLiteral("The destination folder selected does not have write permission")) +
                                       QStringLiteral(" (%1)").arg(check.why));
            return {};
        }
        if (!check.exists && create) {
            QString why;
            if (!cx::operations::createClientFolder(check, profileName_, &why))
                writeTraceWithStringshouldWriteImmediately(QStringLiteral("Unable to create %1: %2").arg(check.canonical, why), true);
        }
        return check.canonical;
    };
    if (cx::operations::isRestoreType(operationType_)) {
        d.setIsRTOEnabled(boolValue(data.value("RTO_ENABLED")));
        d.setIsRTOVersionEnabled(d.isRTOEnabled() && boolValue(data.value("RTO_VERSION_ENABLED")));
        d.setRtoOverWriteEnabled(boolValue(data.value("overwriteFiles")));
        d.setRtoKeepLatestFiles(boolValue(data.value("restoreOnlyNewFiles")));
    }
    auto fillVersion = [&] {
        d.versionModel.versionRestoreType = static_cast<int>(intValue(data.value("versionRestoreType")));
        d.versionModel.version = intValue(data.value("versionForRestore"));
        if (d.versionModel.versionRestoreType.load() == 1) {
            d.versionModel.fileName.set(data.value("versionRestoreFileName").toString());
            d.versionModel.LMD.set(data.value("OVersionRestoreFileModificationDate").toString());
            d.versionModel.size.set(data.value("OVersionRestoreFileSize").toString());
            d.versionModel.mSizeinBytes = data.value("OVersionRestoreFileSizeInBytes").toDouble();
        }
    };
    switch (operationType_) {
    case ELocalBackupOperation: {
        QString drive = data.contains("localBackupDestination")
                            ? clientFolder(data.value("localBackupDestination").toString(), false)
                            : storedDestination(operationDetailedType_ == ELocalBackupExpressDriveOp
                                                    ? "ExpressDestinationDrivePath"
                                                    : "DestinationDrivePath");
        d.setLocalBackupDrivePath(drive);
        d.setLocalBackupDriveFileSystem(!drive.isEmpty() && TvUtility::isFATFileSystem(drive) ? 0 : 1);
        if (TvUtility::isWifiDiskForUser(userName())) {
            if (operationDetailedType_ != ELocalBackupExpressDriveOp) d.setOperationDetailedType(ELocalBackupWifiOp);
            d.setLocalBackupDriveType(TvUtility::isCaldrixWifiDiskForProfile(profileName_) ? 0 : 1);
        } else {
            d.setLocalBackupDriveType(2);
        }
        d.setDestinationForEngine(userObject_->mpcName());
        break;
    }
    case ELocalRestoreOperation:
    case EOnlineRestoreOperation: {
        if (data.contains("deviceID")) {
            userObject_->setDeviceID(data.value("deviceID").toString());
            if (operationType_ == ELocalRestoreOperation) userObject_->setServerRoot(data.value("deviceID").toString());
        }
        if (data.contains("nickName")) userObject_->setMpcName(data.value("nickName").toString());
        if (operationType_ == ELocalRestoreOperation)
            d.setLocalBackupDrivePath(data.contains("localBackupDestination")
                                          ? clientFolder(data.value("localBackupDestination").toString(), false)
                                          : storedDestination("DestinationDrivePath"));
        if (data.contains("selectedNickName")) d.setSelectedNickNameForRestore(data.value("selectedNickName").toString());
        if (!d.isRTOEnabled()) {
            if (data.contains("restoreLocation")) d.setRestoreDestinationPath(clientFolder(data.value("restoreLocation").toString(), true));
            else d.setSetupErrorDescription(QStringLiteral("Reason: The request names no restore location."));
        }
        if (operationDetailedType_ == ERestoreVersionOp || operationDetailedType_ == ERestoreVersionTrashOp) fillVersion();
        if (operationType_ == ELocalRestoreOperation) {
            d.setDestinationForEngine(QStringLiteral("%1/%2Local/%3")
                                          .arg(d.localBackupDrivePath(), TvLocalizedString(QStringLiteral("ApplicationName")),
                                               userName()));
        } else {
            d.setDestinationForEngine(QStringLiteral("/"));
            if (operationDetailedType_ == EOnlineRestoreSnapShotOp) d.setSnapShotEndDate(data.value("snapShotEndDate").toString());
            if (operationDetailedType_ == EOnlineRestoreTrashOp) d.setTrashRestoreType(data.contains("newDBZeb") ? 1 : 0);
        }
        break;
    }
    default: d.setDestinationForEngine(userObject_->mpcName()); break;
    }
}

QVariantMap CaldrixCoreOperationMainController::baseMessage(int progressType) const {
    std::lock_guard<std::mutex> g(mutex_);
    QVariantMap m = opProgressDict_;
    m.insert("progressType", progressType);
    return m;
}

void CaldrixCoreOperationMainController::initializeOpProgressDict() {
    QVariantMap m;
    m.insert("type", QString::fromLatin1(cx::msg::name::operationProgress));
    m.insert("operationType", operationType_);
    m.insert("operationDetailedType", operationDetailedType_);
    m.insert("operationStartType", opModelData_->operationStartType());
    m.insert("userName", userName());
    m.insert("profileName", profileName_);
    m.insert("progressType", int(EProgressStart));
    QVariantMap data;
    if ((operationDetailedType_ == ERestoreVersionOp || operationDetailedType_ == ERestoreVersionTrashOp) &&
        opModelData_->versionModel.versionRestoreType.load() == 1)
        data.insert("versionRestoreType", 1);
    m.insert("operationData", data);
    std::lock_guard<std::mutex> g(mutex_);
    opProgressDict_ = m;
}

// ---------------------------------------------------------------- messages

void CaldrixCoreOperationMainController::sendTCPMessageWithDatawithType(const QVariantMap& message, int) {
    if (opModelData_->operationStartType() == EZebCDPStartType || !sender_) return;
    const QJsonObject json = QJsonObject::fromVariantMap(message);
    sender_->sendToApplications(json, userName());
    const int start = opModelData_->operationStartType();
    if (cx::operations::isBackupType(operationType_) && (start == EInteractiveStartType || start == EScheduleStartType))
        sender_->sendToMonitors(json, userName());
}

void CaldrixCoreOperationMainController::sendStartTCPToClientForOperation() {
    sendTCPMessageWithDatawithType(baseMessage(EProgressStart), EProgressStart);
}

void CaldrixCoreOperationMainController::pushPauseResumeState() {
    const bool paused = opModelData_->operationCurrentState() == EOperationPaused;
    QVariantMap m = baseMessage(paused ? EProgressPause : EProgressResume);
    if (paused) {
        QVariantMap data = m.value("operationData").toMap();
        data.insert("pauseState", true);
        m.insert("operationData", data);
    }
    sendTCPMessageWithDatawithType(m, m.value("progressType").toInt());
}

void CaldrixCoreOperationMainController::operationDidStart() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        operationStartTime_ = Clock::instance().now();
        progressMsgMs_ = Clock::instance().nowMs();
    }
    logsManager_->updateTaskStartStatusInLogFiles(operationType_);
}

void CaldrixCoreOperationMainController::operationDidFinishTransferOfFile(const QString& transferMode,
                                                                          const QString& fileName,
                                                                          const QString& fileSize) {
    // Log line of a finished file.
    if (transferMode == u"[Sync File]") return;
    QString name = fileName;
    if (operationType_ == EOnlineRestoreOperation && !name.startsWith(u'/')) name.prepend(u'/');
    logsManager_->updateProgressInLogsFileWithMsgisErrorisFlush(
        cx::PathRules::fill(cx::operations::operationLanguageString(QStringLiteral(" %@ [%@] File: %@ File size: %@")),
                            {transferMode, cx::operations::operationSessionLogTime().toUpper(), name, fileSize}),
        false, false);
}

void CaldrixCoreOperationMainController::operationDidReceiveSuccessFileData(const QVariantMap& progress) {
    if (progress.value("fileTransferedStatus").toString() == u"Done")
        operationDidFinishTransferOfFile(progress.value("tansferMode").toString(), progress.value("filename").toString(),
                                         progress.value("filesize").toString());
    const qint64 now = Clock::instance().nowMs();
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!progressMessageDueLocked(now)) return;
        progressMsgMs_ = now;
    }
    QVariantMap m = baseMessage(EProgressInProgress);
    QVariantMap data = m.value("operationData").toMap();
    data.insert("progressData", progress);
    if (opModelData_->engineFileCreationState() == EFileCreationCompleted) data.insert("enumCompleted", true);
    if (opModelData_->operationCurrentState() == EOperationPaused) data.insert("pauseState", true);
    m.insert("operationData", data);
    sendTCPMessageWithDatawithType(m, EProgressInProgress);
}

bool CaldrixCoreOperationMainController::isProgressMessageDue() {
    const qint64 now = Clock::instance().nowMs();
    std::lock_guard<std::mutex> g(mutex_);
    return progressMessageDueLocked(now);
}

void CaldrixCoreOperationMainController::operationDidReceiveErrorFileData(const CaldrixOperationErrorDataModel& e) {
    const bool collect = ((e.errorCode() == 3001 || e.errorCode() == 3002) && !notifySpecialFailureState_) ||
                         e.FailureType() == CaldrixOperationErrorDataModel::EFailureSkip;
    if (collect) {
        std::lock_guard<std::mutex> g(mutex_);
        skipErrorStr_ += u'\n' + e.errorDescription();
        return;
    }
    logsManager_->updateProgressInLogsFileWithMsgisErrorisFlush(e.errorDescription(), true, false);
}

void CaldrixCoreOperationMainController::operationDidStartRetry() {
    sendTCPMessageWithDatawithType(baseMessage(EProgressRetry), EProgressRetry);
}

void CaldrixCoreOperationMainController::operationDidWriteAllInputFiles() {
    QVariantMap m = baseMessage(EProgressAllInputFilesWritten);
    QVariantMap data = m.value("operationData").toMap();
    data.insert("enumCompleted", true);
    m.insert("operationData", data);
    sendTCPMessageWithDatawithType(m, EProgressAllInputFilesWritten);
}

void CaldrixCoreOperationMainController::operationDidCompleteWithStatuswithStatusData(int status,
                                                                                    const QVariantMap& statusData) {
    if (completionReported_.exchange(true)) return;
    QVariantMap m = baseMessage(EProgressComplete);
    QVariantMap data = m.value("operationData").toMap();
    for (auto it = statusData.cbegin(); it != statusData.cend(); ++it) data.insert(it.key(), it.value());
    if (status == CaldrixCoreOperationManager::EStatusTerminated && operationManager_ && sender_ &&
        operationManager_->errorDataModel().errorDescription().contains(
            QLatin1StringView("Reason: Failed to get the device information.")))
        sender_->machineAdopted(userName(), userObject_ ? userObject_->deviceID() : QString());
    const int completion = status == CaldrixCoreOperationManager::EStatusTerminated   ? EOperationCompletionFailure
                           : status == CaldrixCoreOperationManager::EStatusCancelled ? EOperationCompletionCancelled
                                                                                     : EOperationCompletionSuccess;
    data.insert("completionStatus", completion);
    m.insert("operationData", data);
    if (operationType_ == EOnlineBackupOperation && operationManager_) {
        const CaldrixCoreOperationStatsModel st = operationManager_->stats();
        writeTraceWithStringshouldWriteImmediately(QString::asprintf("Added quota details with size:%f", st.totalQuotaSize), true);
        updateQuotaDetails(double(st.totalBackedUpSizeConsideredForEngine));
    }
    if (operationType_ == ELocalBackupOperation && coordinator_) {
        const QString drive = opModelData_->localBackupDrivePath();
        const QString app = TvLocalizedString(QStringLiteral("ApplicationName"));
        if (!drive.isEmpty() && TvUtility::isMountedVolumeAtPath(drive) && processIDsForUserName(app, profileName_) <= 0)
            if (auto hooks = coordinator_->scheduleHooks()) hooks->localBackupEnded(userName(), profileName_);
    }
    QString skipped;
    {
        std::lock_guard<std::mutex> g(mutex_);
        skipped = std::exchange(skipErrorStr_, QString());
    }
    if (!skipped.isEmpty())
        logsManager_->updateProgressInLogsFileWithMsgisErrorisFlush(skipped.replace(QStringLiteral("Error Info"), QStringLiteral("Info")),
                                                                    false, true);
    if (operationManager_) logsManager_->setErrorDataModel(operationManager_->errorDataModel());
    logsManager_->updateCompleteStatusInInLogFileswithStatusDatashouldShowDesktopEmailNotifications(status, m, true);
    if (opModelData_->operationStartType() == EScheduleStartType && coordinator_)
        if (auto hooks = coordinator_->scheduleHooks()) {
            const int cancel = opModelData_->operationCancellationType();
            const bool restart = cancel == EOperationCancellationEnumerateNow || cancel == EOperationCancellationExcludeChanged ||
                                 cancel == EOperationCancellationBackupSetChanged ||
                                 cancel == EOperationCancellationDedupStateChanged;
            hooks->processPreScheduleOperationCompletionWithData({{"shouldRestartSchedule", restart ? 1 : 0}});
            if (status != CaldrixCoreOperationManager::EStatusCancelled)
                hooks->scheduleOperationCompletedWithData(
                    {{"shouldShutDown", cx::operations::isBackupType(operationType_) &&
                                            isAutomaticPowerOffOnScheduleJobCompletionSetingEnbaled()}});
        }
    processOperationCompletion();
}

bool CaldrixCoreOperationMainController::isAutomaticPowerOffOnScheduleJobCompletionSetingEnbaled() const {
    const QString home = cx::platform::UserDatabase::homeDirectory(profileName_);
    if (home.isEmpty()) return false;
    const QString path = cx::PathRules::fill(TvLocalizedString(QStringLiteral("ApplicationUserDefault")), {home});
    bool ok = false;
    const QVariant defaults = cx::platform::readUserPlist(path, profileName_, &ok);
    if (!ok) return false;
    // The key ends in a blank.
    return defaults.toMap().value(userName()).toMap().value(QStringLiteral("PowerAfterScheduledJob ")).toBool();
}

void CaldrixCoreOperationMainController::processOperationCompletion() {
    if (coordinator_) coordinator_->operationCompletedWithOperationTypeforUser(operationType_, userName());
}

bool CaldrixCoreOperationMainController::isOperationRunningForSameUserwithOperationType(int type) {
    return coordinator_ && coordinator_->isOperationRunningwithOperationType(userName(), type);
}

bool CaldrixCoreOperationMainController::doesOperationStillExist() {
    return !coordinator_ ||
           coordinator_->doesOperationExistForUseroperationTypeprofileName(userName(), operationType_, profileName_);
}

// ---------------------------------------------------------------- stop, pause, resume

void CaldrixCoreOperationMainController::cancelOperationWithDetails(const QVariantMap& details) {
    const int state = opModelData_->operationCurrentState();
    if (state != EOperationRunning && state != EOperationPaused) return;
    const QVariantMap data = details.value("operationData").toMap();
    if (data.contains("cancelType")) opModelData_->setOperationCancellationType(static_cast<int>(intValue(data.value("cancelType"))));
    writeTraceWithStringshouldWriteImmediately(QStringLiteral("Operation Cancelled"), true);
    if (operationManager_) operationManager_->cancelOperation();
}

void CaldrixCoreOperationMainController::pauseResumeOperationWithPauseStatewithDetails(bool pause, const QVariantMap&) {
    if (!operationManager_) return;
    const int before = opModelData_->operationCurrentState();
    if (pause) operationManager_->pauseOperation();
    else operationManager_->resumeOperation();
    if (opModelData_->operationCurrentState() == before) {
        // A pause the running job could not apply: the clients hear that it still runs.
        if (pause && before == EOperationRunning) pushPauseResumeState();
        return;  // nothing changed, nothing more to tell
    }
    if (opModelData_->serverType() == 3) operationManager_->SetLatestBandwidthThrottleValueForRsync();
    if (opModelData_->operationStartType() == EScheduleStartType) writePauseStateInFile(pause ? 1 : 0);
    pushPauseResumeState();
}

void CaldrixCoreOperationMainController::writePauseStateInFile(long state) {
    const QString root = cx::operations::tablePath(QStringLiteral("RootUserFolder"), {userName()});
    if (root.isEmpty()) return;
    cx::platform::writeFileAtomically(root + QStringLiteral("/pause.txt"), QByteArray::number(qint64(state)), 0644);
}

void CaldrixCoreOperationMainController::bandwidthThrottleChanged() {
    if (operationManager_) operationManager_->resetBandwidthThrottle();
}

void CaldrixCoreOperationMainController::resendLastProgress(bool toDashboard) {
    const QVariantMap last = operationManager_ ? operationManager_->getLastProgressDictionary() : QVariantMap();
    if (toDashboard && last.isEmpty() && opModelData_->operationCurrentState() == EOperationRunning)
        logsManager_->sendRemotePreparingFileList(false);
    QVariantMap data;
    const bool hasFile = last.contains("filename");
    if (hasFile) data.insert("progressData", last);
    if (opModelData_->engineFileCreationState() == EFileCreationCompleted) data.insert("enumCompleted", true);
    if (opModelData_->operationCurrentState() == EOperationPaused) data.insert("pauseState", true);
    if (toDashboard) {
        logsManager_->sendRemoteOperationProgressWithData(data);
        return;
    }
    QVariantMap m = baseMessage(hasFile ? EProgressInProgress : EProgressStart);
    m.insert("operationData", data);
    sendTCPMessageWithDatawithType(m, m.value("progressType").toInt());
}

void CaldrixCoreOperationMainController::volumeUnmountNotificationForVolumeName(const QString& volumePath) {
    // Whole path components: "/media/a/B" is not inside "/media/a/BC".
    auto inside = [&](QString p) {
        if (!p.startsWith(u'/')) p.prepend(u'/');
        QString v = volumePath;
        while (v.size() > 1 && v.endsWith(u'/')) v.chop(1);
        return p == v || p.startsWith(v + u'/');
    };
    if (cx::operations::isBackupType(operationType_)) {
        for (const QString& p : opModelData_->operationSet())
            if (inside(p)) {
                writeTraceWithStringshouldWriteImmediately(
                    QStringLiteral("Volume UnMounted observed during interactive backup: %1").arg(volumePath), true);
                if (operationManager_) operationManager_->updateOperationExtraDataWithKey(QStringLiteral("EDEjectedDriveDuringEnumeration"));
                break;
            }
    }
}

void CaldrixCoreOperationMainController::updateQuotaDetails(double bytes) {
    const QString path = cx::operations::tablePath(QStringLiteral("UserDetailsPath"), {userName()});
    if (path.isEmpty()) return;
    QVariantMap d = Plist::readDictionary(path);
    auto number = [](const QVariant& v, double fallback) {
        if (!v.isValid()) return fallback;
        bool ok = false;
        double n = v.toString().toDouble(&ok);
        if (!ok) n = tarvexExtension::decryptedString(v.toString()).toDouble(&ok);
        return ok ? n : fallback;
    };
    // A missing total counts as the default quota whether the file or the key is missing.
    const double total = number(d.value("TOTALQUOTASIZE"), 5120);
    double used = number(d.value("USEDQUOTASIZE"), 0);
    if (used < 0) used = 0;
    d.insert("USEDQUOTASIZE", tarvexExtension::encryptedString(QString::asprintf("%lf", used + bytes / 1048576.0)));
    d.insert("TOTALQUOTASIZE", tarvexExtension::encryptedString(QString::asprintf("%lf", total)));
    Plist::writeFile(path, d, cx::platform::PlistFormat::Xml, 0600);
}
