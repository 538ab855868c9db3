// The one entrance through which core operations are started, paused,
// resumed, stopped and re-throttled; the coordinator owns the operations.
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include "common/platform/Clock.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/UserDS.h"
#include "daemon/foundation/TvBackupProgressLogger.h"

namespace opkey = cx::core::opkey;

namespace {

void interactiveTrace(const QString& text) {
    TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(text, true);
}
void scheduleTrace(const QString& text) { TvBackupProgressLogger::progressLogger()->logScheduleTraceflush(text, true); }

QString describe(const QVariantMap& details) {
    return cx::foundation::maskCredentialsInText(
        QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(details)).toJson(QJsonDocument::Compact)));
}

}  // namespace

void CaldrixDaemonController::receivedCoreOperationMessageWithDetails(const QVariantMap& details) {
    interactiveTrace(QStringLiteral("Received Message related top core operation from client With details %1")
                         .arg(describe(details)));
    performActionForOperationwithStartTypewithDetails(details.value(opkey::actionType).toInt(),
                                                      details.value(opkey::operationStartType).toInt(), details);
}

void CaldrixDaemonController::startScheduleOperationWithDetails(const QVariantMap& details) {
    performActionForOperationwithStartTypewithDetails(details.value(opkey::actionType).toInt(),
                                                      details.value(opkey::operationStartType).toInt(), details);
}

void CaldrixDaemonController::startCDPBackupOperationWithDetails(const QVariantMap& details) {
    startScheduleOperationWithDetails(details);
}

void CaldrixDaemonController::performActionForOperationwithStartTypewithDetails(int action, int startType,
                                                                                const QVariantMap& details) {
    scheduleTrace(QStringLiteral("========== Inside performActionForOperation ========"));
    switch (action) {
    case EStartAction:
        scheduleTrace(QStringLiteral("========== Inside EStartAction ========"));
        interactiveTrace(QStringLiteral("Perform action: Start for operation"));
        startCoreOperationWithDetailswithStartType(details, startType);
        return;
    case EPauseAction:
    case EResumeAction:
        interactiveTrace(action == EPauseAction ? QStringLiteral("Perform action: Pause for operation")
                                                : QStringLiteral("Perform action: Resume for operation"));
        mCoordinator->pauseResumeCoreOperationWithPauseStatewithDetailswithStartType(action == EPauseAction, details,
                                                                                   startType);
        return;
    case EStopAction:
        interactiveTrace(QStringLiteral("Perform action: Stop for operation"));
        mCoordinator->stopCoreOperationWithDetails(details);
        return;
    default: return;  // bandwidth changes come through their own message
    }
}

void CaldrixDaemonController::startCoreOperationWithDetailswithStartType(const QVariantMap& details, int startType) {
    if (processExtraSettingsForOperationWithDetails(details))
        mCoordinator->startCoreOperationWithDetailsOperationStartType(details, startType);
    else
        mCoordinator->startOperationOncePreviousCancelledOperationCompletesWithDetails(details);
}

bool CaldrixDaemonController::processExtraSettingsForOperationWithDetails(const QVariantMap& details) {
    bool answer = true;
    const QVariantList extra =
        details.value(opkey::operationData).toMap().value(opkey::extraOperationSetting).toList();
    for (const QVariant& v : extra) {
        bool ok = false;
        if (v.toInt(&ok) == 0 && ok) {
            stopLocalBackupAndStartOnlineBackupForUserWithDetails(details);
            answer = false;
        }
    }
    if (answer && details.contains(opkey::operationType)) {
        const int type = details.value(opkey::operationType).toInt();
        if ((type == 0 || type == 1) && isZebCDPBackupRunning(details)) {
            stopZebCDPBackupOperationWithDetails(details);
            answer = false;
        }
    }
    return answer;
}

void CaldrixDaemonController::stopOperationForOpDetailswithCancellationType(const QVariantMap& source, int cancelType) {
    interactiveTrace(QStringLiteral("stop backup operation for OpDetails %1").arg(describe(source)));
    QVariantMap stop{{opkey::profileName, source.value(opkey::profileName)},
                     {opkey::userName, source.value(opkey::userName)},
                     {opkey::operationType, source.value(opkey::operationType)},
                     {opkey::actionType, int(EStopAction)},
                     {opkey::operationData, QVariantMap{{opkey::cancelType, cancelType}}}};
    for (const char* k : {opkey::operationStartType, opkey::serverType, opkey::operationDetailedType})
        if (source.contains(k)) stop.insert(k, source.value(k));
    mCoordinator->stopCoreOperationWithDetails(stop);
}

void CaldrixDaemonController::stopLocalBackupAndStartOnlineBackupForUserWithDetails(const QVariantMap& details) {
    interactiveTrace(QStringLiteral("Stop Local Backup And Start Online Backup"));
    stopOperationForOpDetailswithCancellationType(QVariantMap{{opkey::operationType, 1},
                                                              {opkey::profileName, details.value(opkey::profileName)},
                                                              {opkey::userName, details.value(opkey::userName)}},
                                                  EOperationCancellationGiveWay);
}

bool CaldrixDaemonController::isZebCDPBackupRunning(const QVariantMap& details) {
    auto op = mCoordinator->getBackupOpControllerForUserforProfile(details.value(opkey::userName).toString(),
                                                                 details.value(opkey::profileName).toString());
    return op && op->opModelData().operationStartType == EZebCDPStartType;
}

void CaldrixDaemonController::stopZebCDPBackupOperationWithDetails(const QVariantMap& details) {
    if (!isZebCDPBackupRunning(details)) return;
    interactiveTrace(QStringLiteral("Stopping Zeb CDP backup operation"));
    stopOperationForOpDetailswithCancellationType(QVariantMap{{opkey::operationType, 0},
                                                              {opkey::profileName, details.value(opkey::profileName)},
                                                              {opkey::userName, details.value(opkey::userName)},
                                                              {opkey::operationStartType, 2},
                                                              {opkey::operationDetailedType, 0},
                                                              {opkey::serverType, 0}},
                                                  EOperationCancellationGiveWay);
    interactiveTrace(QStringLiteral("Stopped Zeb CDP backup operation"));
}

void CaldrixDaemonController::stopBackupAndRestartEnumerationAndBackupWithDetails(const QVariantMap& details) {
    const QString user = details.value(opkey::userName).toString();
    const QString profile = details.value(opkey::profileName).toString();
    const int cancelType = details.value(opkey::cancelType).toInt();
    auto op = mCoordinator->getOperationControllerForUseroperationType(user, 0);
    const cx::core::CoreOperationModel model = op ? op->opModelData() : cx::core::CoreOperationModel{};
    const bool qualifies = op && model.operationDetailedType != 1 && model.operationType != 1 &&
                           (model.operationStartType != EZebCDPStartType ||
                            mUserDS->typeOfUser(user) == EUserDedupEnabled);
    QVariantMap restart;
    if (qualifies) {
        QString restartProfile = profile;
        if (cancelType == EOperationCancellationDedupStateChanged && !model.profileName.isEmpty() &&
            model.profileName != profile)
            restartProfile = model.profileName;
        restart = QVariantMap{{opkey::operationType, 0},
                              {opkey::profileName, restartProfile},
                              {opkey::userName, user},
                              {opkey::operationStartType, model.operationStartType},
                              {opkey::operationDetailedType, model.operationDetailedType},
                              {opkey::serverType, model.serverType}};
        interactiveTrace(QStringLiteral("Stop Backup And Restart Enumeration And Backup"));
        stopOperationForOpDetailswithCancellationType(restart, cancelType);
        if (mCoreFlags.isDedupStateChanged)
            QThread::msleep(cx::platform::Clock::instance().scaledMs(dedupRestartWaitMs));
    }
    mCoreFlags.isDedupStateChanged = false;
    if (mCoreFlags.shouldUpdateUserType) {
        mUserDS->setShouldUpdateDedupType(true);
        mUserDS->setUserTypeforUserName(EUserDedup, user);
        mUserDS->setShouldUpdateDedupType(false);
        mCoreFlags.shouldUpdateUserType = false;
    }
    if (cancelType == EOperationCancellationDedupStateChanged)
        mHandlers->reStartEnumerationForUser(user);
    else
        mHandlers->startEnumeration(
            QVariantMap{{"Username", user}, {"Profile", profile}, {"BackupsetType", QStringLiteral("Online")}});
    if (qualifies && model.operationStartType != EScheduleStartType && model.operationStartType != EZebCDPStartType)
        mCoordinator->startOperationOncePreviousCancelledOperationCompletesWithDetails(restart);
}

void CaldrixDaemonController::stopAllCoreOperationsForUserforProfilewith(const QString& user, const QString& profile,
                                                                         int cancelType) {
    if (cancelType != EOperationCancellationForUninstallation && cancelType != EOperationCancellationDeviceDeleted)
        return;
    for (int type = 0; type <= 3; ++type) {
        auto op = mCoordinator->getOperationControllerForUseroperationType(user, type);
        if (!op || op->opModelData().profileName != profile) continue;
        if (cancelType == EOperationCancellationDeviceDeleted)
            interactiveTrace(QStringLiteral("Stopping Operation %1 on device delete").arg(type));
        stopOperationForOpDetailswithCancellationType(
            QVariantMap{{opkey::operationType, type}, {opkey::profileName, profile}, {opkey::userName, user}}, cancelType);
    }
}

void CaldrixDaemonController::receivedBandwidthThrottleChangedMessageWithDetails(const QVariantMap& details) {
    if (auto op = mCoordinator->getBackupOpControllerForUserforProfile(details.value(opkey::userName).toString(),
                                                                     details.value(opkey::profileName).toString()))
        op->bandwidthThrottleChanged();
}

void CaldrixDaemonController::updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation() {
    for (const auto& op : mCoordinator->getAllBackupOperationController())
        if (op) op->bandwidthThrottleChanged();
}

void CaldrixDaemonController::sendProgressForOngoingCoreOperationToUserforPorfiletoConnectedBrowser(
    const QString& user, const QString&, bool toBrowser) {
    for (int type : {0, 2})
        if (auto op = mCoordinator->getOperationControllerForUseroperationType(user, type)) op->resendLastProgress(toBrowser);
}

bool CaldrixDaemonController::doesOperationExistForUserprofileName(const QString& user, const QString& profile) {
    for (int type = 0; type <= 3; ++type)
        if (mCoordinator->doesOperationExistForUseroperationTypeprofileName(user, type, profile)) return true;
    return false;
}

bool CaldrixDaemonController::doesBackupRestoreOperationExistForUserprofileName(const QString& user,
                                                                                const QString& profile) {
    auto backup = mCoordinator->getOperationControllerForUseroperationType(user, 0);
    const int start = backup ? backup->opModelData().operationStartType : -1;
    const bool onlyRestores = start == EZebCDPStartType || start == ECDPDedupStartType;
    for (int type = onlyRestores ? 2 : 0; type <= 3; ++type)
        if (mCoordinator->doesOperationExistForUseroperationTypeprofileName(user, type, profile)) return true;
    return false;
}
