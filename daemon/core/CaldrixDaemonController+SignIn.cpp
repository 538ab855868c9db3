// Sign-in messages of the application and the job state a new client is told.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include "common/MessageTypes.h"
#include "common/SafeNames.h"
#include "common/platform/Clock.h"
#include "common/platform/ConsoleUser.h"
#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"
#include "daemon/core/AccountOwners.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/CxUserUtility.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/core/UserDS.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"

using cx::core::IPCMessage;
using cx::core::daemonTrace;

namespace {

void remoteTrace(const QString& text) { TvBackupProgressLogger::progressLogger()->logRemoteTraceflush(text, true); }

// Names from a sign-in message fill paths root writes: the profile must be a
// local user, the account user one path component.
bool signInNamesValid(const IPCMessage& message, const QString& user, const QString& profile) {
    QString reason;
    if (!cx::isSafePathComponent(profile) || !cx::platform::UserDatabase::byName(profile))
        reason = QStringLiteral("the profile \"%1\" is no local user").arg(profile);
    else if (!cx::isSafePathComponent(user))
        reason = QStringLiteral("the account user \"%1\" is not a valid name").arg(user);
    if (reason.isEmpty()) return true;
    daemonTrace(QStringLiteral("Refused \"%1\" on connection %2: %3")
                    .arg(message.type)
                    .arg(message.connection ? message.connection->id : 0)
                    .arg(reason));
    return false;
}

}  // namespace

QJsonObject CaldrixDaemonController::pauseStateMessage() const {
    std::lock_guard<std::mutex> g(mSchedule.lock);
    const QJsonObject recordData = mSchedule.scPausestatedata.value(cx::msg::key::data).toObject();
    QJsonObject msg;
    if (!recordData.isEmpty()) {
        msg = mSchedule.scPausestatedata;
    } else {
        msg = QJsonObject{{cx::msg::key::type, cx::msg::name::Progress},
                          {cx::msg::key::operation, mSchedule.ScheduleOpType},
                          {cx::msg::key::UserName, mSchedule.CurrentSchedulerUser},
                          {cx::msg::key::State, "InProgress"}};
    }
    QJsonObject data = recordData;
    data.insert(QStringLiteral("Pause"), QStringLiteral("pause"));
    msg.insert(cx::msg::key::data, data);
    return msg;
}

void CaldrixDaemonController::sendScheduledJobStateToMonitors() {
    sendDatatagtoProfile(QJsonObject{{cx::msg::key::type, cx::msg::name::ScheduledBackupStatus},
                                     {cx::msg::key::data, QJsonObject{{"message", "Start"}}}},
                         cx::msg::ScheduledBackupStatus, std::nullopt);
    sendDatatagtoProfile(QJsonObject{{cx::msg::key::type, cx::msg::name::SetToolTip},
                                     {cx::msg::key::data, QJsonObject{{"message", "Scheduled Backup is in progress."}}}},
                         cx::msg::SetToolTip, std::nullopt);
}

void CaldrixDaemonController::sendUpdateLockDetails(const QString& user) {
    sendDatatagtoProfileforUser(
        QJsonObject{{cx::msg::key::type, cx::msg::name::RemoteManage},
                    {cx::msg::key::data, QJsonObject{{"ChannelType", "UpdateLockDetails"},
                                                     {"profile", getConsoleUserName()},
                                                     {"UserName", user},
                                                     {"tabType", "AllTabs"}}}},
        cx::msg::kApplicationMessageTag, std::nullopt, user);
}

void CaldrixDaemonController::dedupScanningState(const QString& user, const QString& profile, bool enumerationFirst) {
    const QString online = QStringLiteral("Online");
    const bool hasController = mEnumeration->hasEnumerationController(profile, user, online);
    const bool ownController = hasController && mEnumeration->enumerationControllerUser(profile, user, online) == user;
    const bool inProgress = mEnumeration->isEnumerationInProgressForUserprofileNamebackupsetType(user, profile, online);
    if (enumerationFirst ? inProgress : (!inProgress && ownController)) mHandlers->sendScanningStatus(online, profile, user);
    if (ownController) mEnumeration->sendCurrentFileCountAndSizeToClient(profile, user);
    else mHandlers->updateFileDetailsClient(profile, user, online);
}

void CaldrixDaemonController::giveRootUserFolderToProfile(const QString& user, const QString& profile) {
    // The account's folder stays root's; the profile gets only its own folder in it.
    const auto rec = cx::platform::UserDatabase::byName(profile);
    if (!rec || !cx::isSafePathComponent(user)) return;
    QString why;
    if (!cx::core::prepareAccountFolders(user, rec->uid, rec->gid, &why))
        daemonTrace(QStringLiteral("Could not prepare the folders of %1 for %2: %3").arg(user, profile, why));
}

void CaldrixDaemonController::handleAutoLogin(const IPCMessage& message) {
    const QJsonObject data = message.data.toObject();
    const QString user = data.value(cx::msg::key::caldrixUserName).toString();
    const QString profile = data.value(cx::msg::key::profileName).toString();
    if (!signInNamesValid(message, user, profile)) return;

    mEnumeration->fetchCloudSymbolicLink();
    daemonTrace(QStringLiteral("Utility Data: NormalLogin: '%1':'%2'").arg(user, profile));
    mHandlers->updateUserCredentialsWithProfileandUserName(profile, user);
    mEnumeration->updateCloudBackupSetUserProfilewithUpdatebackupSetRequired(profile, false);
    CxUserUtility::removeUnwantedkeys(user);
    if (data.contains(QStringLiteral("userType")))
        mUserDS->setUserTypeforUserName(data.value("userType").toInt() == 1 ? EUserDedup : EUserNone, user);
    daemonTrace(QStringLiteral("AutoLogin Received User : %1 Profile : %2").arg(user, profile));

    const QPair<QString, QString> key{user, profile};
    const QDateTime now = cx::platform::Clock::instance().now();
    auto last = mAccount.autoLoginDetails.constFind(key);
    if (last != mAccount.autoLoginDetails.cend() && last->msecsTo(now) < 10000) {
        remoteTrace(QStringLiteral("AutoLogin less than 10 seconds found for user %1 profile %2\n").arg(user, profile));
    } else {
        mAccount.autoLoginDetails.insert(key, now);
        mRemote->resetRemoteOnLoginForUseratProfile(user, profile);
        mRemote->pullLockDetailsForUserforProfile(user, profile);
    }
    sendProgressForOngoingCoreOperationToUserforPorfiletoConnectedBrowser(user, profile, false);
    giveRootUserFolderToProfile(user, profile);
    const bool startProtection = data.value(QStringLiteral("Time")).toString() != QLatin1String("Second");
    if (mUserDS->isDedupServerForUserName(user)) dedupScanningState(user, profile, true);
    if (startProtection) {
        const auto owner = mScheduler->cdpControllerOwner();
        if (!owner.first.isEmpty() && owner.first != user) mScheduler->stopCDPController();
    }
    mRemote->sendLastActivityStatusNotificationWithErrorStringwithUserNameprofileName(user, profile);
    mDatabase->dbControllerForUserprofileName(user, profile);
    if (startProtection) {
        remoteTrace(QStringLiteral("Cdp can intialize as autologin not found within 10 secs for user %1 profile %2 "
                                   "Ignore starting CDP\n")
                        .arg(user, profile));
        QTimer::singleShot(cx::platform::Clock::instance().scaledMs(20000), this, [this, user, profile] {
            mScheduler->timerCallForInitilazeCDP(QVariantMap{{"UserName", user}, {"Profile", profile}});
        });
    }
    mScheduler->printSchedularData();
}

void CaldrixDaemonController::handleNormalLogin(const IPCMessage& message) {
    const QJsonObject data = message.data.toObject();
    const QString user = data.value(cx::msg::key::caldrixUserName).toString();
    const QString profile = data.value(cx::msg::key::profileName).toString();
    if (!signInNamesValid(message, user, profile)) return;

    mAccount.gCaldrixUserName.set(user);
    mAccount.guserName = user;
    mEnumeration->fetchCloudSymbolicLink();
    daemonTrace(QStringLiteral("Utility Data: NormalLogin: '%1':'%2'").arg(user, profile));
    mHandlers->updateUserCredentialsWithProfileandUserName(profile, user);
    mEnumeration->updateCloudBackupSetUserProfilewithUpdatebackupSetRequired(profile, false);
    CxUserUtility::removeUnwantedkeys(user);
    if (data.contains(QStringLiteral("userType"))) {
        const EUserType type = data.value("dedup_enabled").toBool()          ? EUserDedupEnabled
                               : data.value("userType").toInt() == 1 ? EUserDedup
                                                                     : EUserNone;
        mUserDS->setUserTypeforUserName(type, user);
    }
    const QString previous = mRemote->connChannelUserForProfile(profile);
    if (!previous.isEmpty() && previous != user) mRemote->stopPropagationChannelforUserforProfile(previous, profile);
    giveRootUserFolderToProfile(user, profile);
    mRemote->resetRemoteOnLoginForUseratProfile(user, profile);
    if (previous != user) {
        runTask([this, previous, user, profile] { accountSwitchSteps(previous, user, profile); });
    }
    const auto owner = mScheduler->cdpControllerOwner();
    if (!owner.first.isEmpty() && owner.first != user) mScheduler->stopCDPController();

    const QString online = QStringLiteral("Online");
    const bool hasE = mEnumeration->hasEnumerationController(profile, user, online);
    const QString eUser = hasE ? mEnumeration->enumerationControllerUser(profile, user, online) : QString();
    if (!mUserDS->isDedupServerForUserName(user)) {
        if (hasE && eUser != user) mEnumeration->stopEnumerationAndRemoveController(profile, user, online);
    } else {
        if (hasE)
            TvBackupProgressLogger::progressLogger()->logDedupTraceflush(
                QStringLiteral("Normal Login loggineduser: %1 in profile:  %2 olduser: %3").arg(user, profile, eUser), true);
        if (!hasE || eUser != user) {
            QVariantMap details = data.toVariantMap();
            details.insert(QStringLiteral("BackupsetType"), online);
            mHandlers->startEnumeration(details);
        } else {
            dedupScanningState(user, profile, true);
        }
        QTimer::singleShot(cx::platform::Clock::instance().scaledMs(2000), this, [this, user, profile] {
            mHandlers->getLastIndexAndUpdateprofileName(user, profile);
        });
    }
    mDatabase->dbControllerForUserprofileName(user, profile);
    QTimer::singleShot(cx::platform::Clock::instance().scaledMs(20000), this, [this, user, profile] {
        mScheduler->timerCallForInitilazeCDP(QVariantMap{{"UserName", user}, {"Profile", profile}});
    });
    mScheduler->printSchedularData();
}

void CaldrixDaemonController::accountSwitchSteps(const QString& previous, const QString& user, const QString& profile) {
    if (!previous.isEmpty() && previous != user) {
        QThread::msleep(cx::platform::Clock::instance().scaledMs(5000));
        remoteTrace(QStringLiteral("Removing last operation status file as account switch observed  previous user : %1 "
                                   "User : %2 Profile : %3")
                        .arg(previous, user, profile));
        const QString status = fillHome(QStringLiteral("lastOperationStatus"), profile);
        if (!status.isEmpty()) QFile::remove(status);
    }
    mRemote->stopAndStartAdminChannelforUseratProfilewithPreviousUser(user, profile, previous);
    mRemote->sendLastActivityStatusNotificationWithErrorStringwithUserNameprofileName(user, profile);
    sendUpdateLockDetails(user);
}

// ---- job state of a connecting application ----

void CaldrixDaemonController::UserpauseState(const QString& user) {
    // Interactive operations of the pipeline report their own state when their
    // last progress is sent again; here only the scheduled job's.
    QString opType, schedUser;
    {
        std::lock_guard<std::mutex> g(mSchedule.lock);
        opType = mSchedule.ScheduleOpType;
        schedUser = mSchedule.CurrentSchedulerUser;
    }
    if (user.isEmpty() || user != schedUser || !mSchedule.mISScheduleBackup) return;
    mSchedule.shouldSendScheduleProgress = true;
    if (mSchedule.isPause && !mSchedule.mISCDPBackupRunning) {
        sendDatatagtoProfileforUser(pauseStateMessage(), cx::msg::kApplicationMessageTag, std::nullopt, user);
    } else if (!mSchedule.progressStarted && (!mSchedule.mISCDPBackupRunning || mSchedule.isLessThan3MBBackupStartedSchB)) {
        sendDatatagtoProfileforUser(QJsonObject{{cx::msg::key::type, cx::msg::name::Progress},
                                                {cx::msg::key::data, ""},
                                                {cx::msg::key::operation, opType},
                                                {cx::msg::key::State, "Start"},
                                                {cx::msg::key::UserName, schedUser}},
                                    cx::msg::kApplicationMessageTag, std::nullopt, mAccount.gCaldrixUserName.get());
    }
}

void CaldrixDaemonController::UserRetryState(const QString& user) {
    QString opType, schedUser;
    QJsonObject record;
    {
        std::lock_guard<std::mutex> g(mSchedule.lock);
        opType = mSchedule.ScheduleOpType;
        schedUser = mSchedule.CurrentSchedulerUser;
        record = mSchedule.scPausestatedata;
    }
    if (user.isEmpty() || user != schedUser || !mSchedule.mISScheduleBackup) return;
    mSchedule.shouldSendScheduleProgress = true;
    if (!mSchedule.isRetry) return;
    QJsonObject m{{cx::msg::key::type, cx::msg::name::Progress},
                  {cx::msg::key::data, ""},
                  {cx::msg::key::operation, opType},
                  {cx::msg::key::UserName, schedUser}};
    if (record.contains(cx::msg::key::type)) {
        sendDatatagtoProfileforUser(record, cx::msg::kApplicationMessageTag, std::nullopt, user);
    } else {
        m.insert(cx::msg::key::State, "Start");
        sendDatatagtoProfileforUser(m, cx::msg::kApplicationMessageTag, std::nullopt, mAccount.gCaldrixUserName.get());
    }
    m.insert(cx::msg::key::State, "Retry");
    sendDatatagtoProfileforUser(m, cx::msg::kApplicationMessageTag, std::nullopt, mAccount.gCaldrixUserName.get());
}

void CaldrixDaemonController::backupsetSizeCalculationDidFinished() {
    if (mSchedule.mISCDPBackupRunning) return;
    QString opType, schedUser;
    {
        std::lock_guard<std::mutex> g(mSchedule.lock);
        opType = mSchedule.ScheduleOpType;
        schedUser = mSchedule.CurrentSchedulerUser;
    }
    const QJsonObject m{{cx::msg::key::type, cx::msg::name::Progress},
                        {cx::msg::key::data, ""},
                        {cx::msg::key::operation, opType},
                        {cx::msg::key::State, "SizeCalculated"},
                        {cx::msg::key::UserName, schedUser}};
    sendDatatagtoProfile(m, cx::msg::kApplicationMessageTag, std::nullopt);
    mSchedule.progressStarted = true;
    if (!mSchedule.shouldSendScheduleProgress) {
        if (mUserDS->userLoggedInProfile(getConsoleUserName()) != schedUser) return;
        mSchedule.shouldSendScheduleProgress = true;
    }
    sendDatatagtoProfileforUser(m, cx::msg::kApplicationMessageTag, std::nullopt, mAccount.gCaldrixUserName.get());
}
