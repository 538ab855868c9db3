// Logs of scheduled jobs and protection runs that did not run: the controller
// rebuilds the job's user record and operation data from the profile's files
// and writes the start and the completion at once.
#include <QFileInfo>

#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"
#include "common/platform/UserFileReader.h"
#include "daemon/foundation/CaldrixUserData.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/oplogs/CaldrixOperationLogsController.h"
#include "daemon/operations/CaldrixOperationDataModel.h"
#include "daemon/operations/CaldrixOperationPaths.h"
#include "daemon/operations/CoreOperationsLink.h"

namespace cx::oplogs {

qint64 errorCodeBasedOnErrorDescription(const QString& message, const Translate& tr) {
    const auto has = [&](const QString& t) { return message.contains(t, Qt::CaseInsensitive); };
    if (has(tr(QStringLiteral("account has been cancelled"))) || has(QStringLiteral("account has been expired"))) return 1001;
    if (has(QStringLiteral("password mismatch"))) return 0;
    if (has(QStringLiteral("encryption verification failed"))) return 1008;
    if (has(QStringLiteral("Unable to proceed as device is deleted/removed")) ||
        has(QStringLiteral("Unable to perform the restore operation.\nReason: Device is deleted/removed.")))
        return 1014;
    if (has(QStringLiteral("some files could not be transferred due to quota over limit")) || has(QStringLiteral("skipped-over limit")))
        return 1009;
    if (has(QStringLiteral("account is under maintenance"))) return 1004;
    if (has(QStringLiteral("account has been blocked"))) return 1006;
    if (has(QStringLiteral("No space left on device")) || has(QStringLiteral("not enough free space on device"))) return 1010;
    if (has(QStringLiteral("user information not found"))) return 1013;
    if (has(QStringLiteral("unauthorized user"))) return 1011;
    if (has(QStringLiteral("protocol version mismatch"))) return 1003;
    return 0;
}

void CaldrixOperationLogsController::displayScheduleLogsanderrorshouldAddViewLogs(const ScheduleItemFields& item,
                                                                                  const QString& error, bool add) {
    if (!error.isEmpty()) writeTrace(error);
    initializeSchLogsInfoWithUserData(item);
    showLogsWitMsgshouldAddViewLogs(error, add);
}

void CaldrixOperationLogsController::displayCDPLogsshouldAddViewLogs(const QString& error, bool add) {
    if (!error.isEmpty()) writeTrace(error);
    initializeCDPLogsInfoWithUserData();
    showLogsWitMsgshouldAddViewLogs(error, add);
}

void CaldrixOperationLogsController::prepareSkippedJob(const QString& user, const QString& profile,
                                                       std::shared_ptr<CaldrixOperationDataModel> data) {
    data_.profile = profile;
    setUserDataWithUserNameandProfile(user, profile);
    if (!ctx_.user) ctx_.user = std::make_shared<CaldrixUserData>();
    setMpcName(user);
    setServerRootAndDeviceID(user);
    ctx_.opData = std::move(data);
    if (!ctx_.sender) ctx_.sender = defaultOperationMessageSender();
    // Without a readable login record the schedule's account still names the logs.
    initializeLogsInfoWithUserDataprofileandOpdata(ctx_.user->userName().isEmpty() ? user : ctx_.user->userName(), profile, {});
}

void CaldrixOperationLogsController::initializeSchLogsInfoWithUserData(const ScheduleItemFields& item) {
    QString user = item.username;
    if (const qsizetype at = user.indexOf(QLatin1String(": ")); at >= 0) user = user.left(at);
    if (!item.caldrixUserName.isEmpty() && item.caldrixUserName != user) user = item.caldrixUserName;
    data_.profile = item.profileName;
    user_ = user;
    prepareSkippedJob(user, item.profileName, setOperationForSchandDetailType(item.scheduleType, item.backupType));
}

void CaldrixOperationLogsController::initializeCDPLogsInfoWithUserData() {
    const QString profile = TvUtility::getConsoleUserName();
    data_.profile = profile;
    const QVariantMap last = readUserPlistAt(userPath(QStringLiteral("LastUserLoginDetailsFilePath"))).toMap();
    QString user = last.value("CaldrixUsername").toString();
    if (user.isEmpty()) user = last.value("Username").toString();
    if (user.isEmpty()) user = QStringLiteral("Username");
    user_ = user;
    prepareSkippedJob(user, profile, setOperationForCDP());
}

std::shared_ptr<CaldrixOperationDataModel> CaldrixOperationLogsController::setOperationForSchandDetailType(int scheduleType,
                                                                                                         int backupType) {
    auto d = std::make_shared<CaldrixOperationDataModel>();
    d->setOperationStartType(1);
    auto drive = [&](const char* key) {
        const QString path = userPath(QLatin1String(key));
        if (path.isEmpty()) return QString();
        const cx::platform::UserFileRead r = cx::platform::readUserFile(path, data_.profile);
        return r.ok ? QString::fromUtf8(r.bytes).trimmed() : QString();
    };
    if (scheduleType == 1) {
        d->setOperationType(2);
        d->setOperationDetailedType(2);
    } else if (backupType == 1) {
        d->setOperationType(1);
        d->setOperationDetailedType(8);
        d->setLocalBackupDrivePath(drive("DestinationDrivePath"));
    } else if (backupType == 2) {
        d->setOperationType(0);
        d->setOperationDetailedType(1);
    } else if (backupType == 3) {
        d->setOperationType(1);
        d->setOperationDetailedType(10);
        d->setLocalBackupDrivePath(drive("ExpressDestinationDrivePath"));
    } else {
        d->setOperationType(0);
        d->setOperationDetailedType(0);
    }
    static const char* const kNames[] = {"OnlineBackup", "LocalBackup", "OnlineRestore", "LocalRestore"};
    d->setOperationNameForTrace(QString::fromLatin1(kNames[d->operationType()]));
    return d;
}

std::shared_ptr<CaldrixOperationDataModel> CaldrixOperationLogsController::setOperationForCDP() {
    auto d = std::make_shared<CaldrixOperationDataModel>();
    d->setOperationStartType(2);
    d->setOperationType(0);
    d->setOperationDetailedType(0);
    d->setOperationNameForTrace(QStringLiteral("OnlineBackup"));
    return d;
}

void CaldrixOperationLogsController::showLogsWitMsgshouldAddViewLogs(const QString& message, bool add) {
    isCallFormSkipLogs_ = true;
    if (!add) {
        setDataAndShowSchLogsWithDetailsshouldDisplayEmailNotification(message, false, false);
        isCallFormSkipLogs_ = false;
        return;
    }
    QVariantMap completion;
    if (!message.isEmpty()) {
        CaldrixOperationErrorDataModel e;
        e.setErrorDescription(message);
        if (const qint64 code = errorCodeBasedOnErrorDescription(message, tr_)) e.setErrorCode(code);
        setErrorDataModel(e);
        completion.insert("operationData", QVariantMap{{"errorData", QVariantMap{{"errorDescription", message}}}});
    }
    const bool skipped = message.contains(tr(QStringLiteral("skip")), Qt::CaseInsensitive) ||
                         message.contains(tr(QStringLiteral("skipped")), Qt::CaseInsensitive);
    updateTaskStartStatus(skipped);
    updateCompleteStatusInInLogFileswithStatusDatashouldShowDesktopEmailNotifications(skipped ? 5 : 2, completion, !skipped);
    isCallFormSkipLogs_ = false;
}

void CaldrixOperationLogsController::setUserDataWithUserNameandProfile(const QString& user, const QString& profile) {
    const QString home = cx::platform::UserDatabase::homeDirectory(profile);
    const QString path = home.isEmpty() ? QString() : cx::operations::tablePath(QStringLiteral("LoginDetailsFilePath"), {home, user});
    bool ok = false;
    const QVariant read = path.isEmpty() ? QVariant() : cx::platform::readUserPlist(path, profile, &ok);
    if (!ok || read.typeId() != QMetaType::QVariantMap) return;  // nothing changes
    const QVariantMap login = read.toMap();
    auto u = std::make_shared<CaldrixUserData>();
    const bool isZeb = login.value("isZeb").toBool();
    u->setIsZebUser(isZeb);
    u->setUserName(login.value("Username").toString());
    const QString password = cx::operations::storedCredential(user, profile, 0);
    u->setPassword(password);
    if (!isZeb) {
        u->setLoggedUserName(login.value("Username").toString());
        u->setLoggedPassword(password);
    }
    if (const QString enc = cx::operations::storedCredential(user, profile, 1); !enc.isEmpty()) u->setEncodedPwd(enc);
    u->setEncodedPrivKey(cx::operations::storedCredential(user, profile, 3));
    u->setPort(QStringLiteral("--port=%1").arg(login.value("ZebSrvPort", QStringLiteral("443")).toString()));
    u->setIsDefaultKeyAccount(login.value("EncType").toString() == u"DEFAULT");
    u->setServerType(login.contains("isZeb") && !isZeb ? 3 : 0);
    if (!u->isDefaultKeyAccount())
        if (const QString key = cx::operations::storedCredential(user, profile, 2); !key.isEmpty()) u->setPrivateKey(key);
    u->setZebServerIP(login.value("serverName").toString());
    u->setIsSubAccount(login.contains("ParentAccount") ||
                       (login.value("Plan").toString() == u"Unpaid" && !login.value("planspecial").toString().isEmpty()));
    ctx_.user = u;
    user_ = u->userName().isEmpty() ? user : u->userName();
}

void CaldrixOperationLogsController::setMpcName(const QString& user) {
    QString mpc;
    const QString multi = cx::operations::tablePath(QStringLiteral("MultiplePCStateFilePath"));
    if (!multi.isEmpty() && QFileInfo::exists(multi))
        mpc = cx::platform::Plist::readDictionary(multi).value(user).toMap().value("MultipleMacFolderName").toString();
    if (mpc.isEmpty()) mpc = TvUtility::machineName();
    ctx_.user->setMpcName(mpc);
}

void CaldrixOperationLogsController::setServerRootAndDeviceID(const QString& user) {
    const QString device = cx::operations::tablePath(QStringLiteral("DeviceInfoPath"), {user});
    if (device.isEmpty() || !QFileInfo::exists(device)) return;
    const QVariantMap d = cx::platform::Plist::readDictionary(device);
    ctx_.user->setServerRoot(d.value("server_root").toString());
    ctx_.user->setDeviceID(d.value("device_id").toString());
    writeTrace(QStringLiteral("server_root is: %1 | device_id is: %2 ").arg(ctx_.user->serverRoot(), ctx_.user->deviceID()));
}

}  // namespace cx::oplogs
