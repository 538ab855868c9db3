// Who may ask for what, and the handler of every received message type.
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTimer>

#include "common/MessageTypes.h"
#include "common/SafeNames.h"
#include "common/platform/Clock.h"
#include "common/platform/ConsoleUser.h"
#include "common/platform/NotificationCenter.h"
#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"
#include "daemon/core/AccountOwners.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/core/UserDS.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"

using cx::core::ClientRole;
using cx::core::IPCMessage;
using cx::core::daemonTrace;

namespace {

QString describeForTrace(const QJsonValue& value) {
    const QByteArray json = value.isObject() ? QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)
                            : value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                                              : value.toVariant().toString().toUtf8();
    return cx::foundation::maskCredentialsInText(QString::fromUtf8(json));
}

QString describeForTrace(const QVariantMap& map) { return describeForTrace(QJsonObject::fromVariantMap(map)); }

void appInterfaceTrace(const QString& text) {
    TvBackupProgressLogger::progressLogger()->logAppInterfaceTraceflush(text, true);
}

// Types whose handlers read no keys of the data.
bool readsNoKeys(int code) {
    return code == cx::msg::SetPermisson || code == cx::msg::StopSizeCalculation || code == cx::msg::cloudpath;
}

// Machine-wide requests: only root or the console user's connections.
bool isMachineWide(int code, const QVariantMap& data) {
    switch (code) {
    case cx::msg::Shutdown:
    case cx::msg::MachineDelete:
    case cx::msg::SaveRootDeviceInfo:
    case cx::msg::FullDiskAccess:
    case cx::msg::FDAMessage:
    case cx::msg::SetPermisson: return true;
    case cx::msg::LocalReIndexing: return data.contains(QStringLiteral("DBPath"));
    default: return false;
    }
}

bool isSignIn(int code) { return code == cx::msg::AutoLogin || code == cx::msg::NormalLogin; }

const QStringList kProfileKeys{QStringLiteral("profileName"), QStringLiteral("Profile"), QStringLiteral("ProfileName")};
const QStringList kUserKeys{QStringLiteral("caldrixUserName"), QStringLiteral("UserName"), QStringLiteral("userName")};

}  // namespace

void CaldrixDaemonController::refuse(const IPCMessage& message, const QString& reason) {
    daemonTrace(QStringLiteral("Refused \"%1\" on connection %2: %3")
                    .arg(message.type)
                    .arg(message.connection ? message.connection->id : 0)
                    .arg(reason));
}

bool CaldrixDaemonController::isConsoleOrRootConnection(const cx::core::TCPConnectionRef& connection) const {
    if (!connection || !connection->peerUid) return false;
    if (*connection->peerUid == 0) return true;
    const QString console = cx::platform::ConsoleUser::current();
    if (console.isEmpty()) return false;
    const auto rec = cx::platform::UserDatabase::byName(console);
    return rec && rec->uid == *connection->peerUid;
}

bool CaldrixDaemonController::isDatabasePathAllowed(const QString& dbPath, const QString& user,
                                                    const QString& profile) const {
    if (dbPath.isEmpty() || !QDir::isAbsolutePath(dbPath)) return false;
    const QString target = QFileInfo(dbPath).canonicalFilePath();
    if (target.isEmpty()) return false;
    QStringList roots;
    if (cx::isSafePathComponent(user)) {
        roots << cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("LDBFolder")), {user});
        const QString home = cx::isSafePathComponent(profile) ? cx::platform::UserDatabase::homeDirectory(profile)
                                                               : QString();
        if (!home.isEmpty())
            for (const char* key : {"LDB_NEW_Folder", "LDB_PROD_Folder"})
                roots << cx::PathRules::fillStandardized(TvLocalizedString(QLatin1String(key)), {home, user});
    }
    for (const QString& r : roots) {
        if (r.isEmpty() || r.contains(QLatin1String("%"))) continue;
        const QString root = QFileInfo(r).canonicalFilePath();
        if (!root.isEmpty() && target.startsWith(root + QLatin1Char('/'))) return true;
    }
    return false;
}

bool CaldrixDaemonController::mayAct(const IPCMessage& message, int code) {
    const auto& conn = message.connection;
    if (!conn || !conn->peerUid) {
        refuse(message, QStringLiteral("the owner of the connection is unknown"));
        return false;
    }
    QString connProfile;
    if (roleOfConnection(conn->id, &connProfile) == ClientRole::Unidentified) {
        refuse(message, QStringLiteral("the connection has not identified itself"));
        return false;
    }
    const bool root = *conn->peerUid == 0;
    const QVariantMap data = message.data.toObject().toVariantMap();
    if (isMachineWide(code, data) && !isConsoleOrRootConnection(conn)) {
        refuse(message, QStringLiteral("only root or the console user may ask for this"));
        return false;
    }
    if (!root) {
        for (const QString& k : kProfileKeys) {
            const QString p = data.value(k).toString();
            if (!p.isEmpty() && p != connProfile) {
                refuse(message, QStringLiteral("it names the profile \"%1\", the connection belongs to \"%2\"")
                                    .arg(p, connProfile));
                return false;
            }
        }
        if (!isSignIn(code)) {
            const QString recorded = mUserDS->userLoggedInProfile(connProfile);
            for (const QString& k : kUserKeys) {
                const QString u = data.value(k).toString();
                if (!u.isEmpty() && u != recorded) {
                    refuse(message, QStringLiteral("it names the account \"%1\", not the one signed in on \"%2\"")
                                        .arg(u, connProfile));
                    return false;
                }
            }
        }
        if (code == cx::msg::clientCoreOperation &&
            data.value(cx::core::opkey::profileName).toString() != connProfile) {
            refuse(message, QStringLiteral("a core operation must name the connection's own profile"));
            return false;
        }
    }
    if (isSignIn(code) && !mayBindAccount(message, data)) return false;
    if (code == cx::msg::LocalReIndexing && data.contains(QStringLiteral("DBPath"))) {
        const QString user = data.value(QStringLiteral("UserName")).toString();
        const QString profile = connProfile.isEmpty() ? cx::platform::ConsoleUser::current() : connProfile;
        if (!isDatabasePathAllowed(data.value(QStringLiteral("DBPath")).toString(), user, profile)) {
            refuse(message, QStringLiteral("the database path is not inside the daemon's database folders"));
            return false;
        }
    }
    return true;
}

bool CaldrixDaemonController::mayBindAccount(const IPCMessage& message, const QVariantMap& data) {
    // Names the sign-in handlers refuse anyway are left to them.
    const QString user = data.value(cx::msg::key::caldrixUserName).toString();
    const QString profile = data.value(cx::msg::key::profileName).toString();
    if (!cx::isSafePathComponent(user) || !cx::isSafePathComponent(profile)) return true;
    const auto rec = cx::platform::UserDatabase::byName(profile);
    if (!rec) return true;
    // One local user per account: another user's sign-in frame gets nothing of it.
    const QString root = pathForApplicationFile(2);
    QString why;
    if (cx::core::AccountOwners(root.isEmpty() ? QString() : root + QStringLiteral("/AccountOwners.plist"))
            .bind(user, rec->uid, &why))
        return true;
    refuse(message, why);
    return false;
}

void CaldrixDaemonController::dispatchReceived(const IPCMessage& message, int code) {
    if (!readsNoKeys(code) && !message.data.isObject()) {
        daemonTrace(QStringLiteral("Ignored \"%1\": its data is not an object").arg(message.type));
        return;
    }
    const QVariantMap data = message.data.toObject().toVariantMap();
    if (code == cx::msg::FireBackupTimer)
        daemonTrace(QStringLiteral("FireBackupTimer Message Received = %1").arg(describeForTrace(message.data)));
    if (code == cx::msg::DeleteFilesFromDB) daemonTrace(QStringLiteral("DeleteFilesFromDB Received"));
    mMessageHandlers.dispatch(message, code, data);
}

void CaldrixDaemonController::registerCoreHandlers() {
    auto& r = mMessageHandlers;
    auto str = [](const QVariantMap& data, const char* key) { return data.value(QLatin1String(key)).toString(); };
    using M = const IPCMessage&;
    using D = const QVariantMap&;

    r.add(cx::msg::SetPermisson, [this](M, D) {
        if (!mAccount.gCaldrixUserName.get().isEmpty()) {
            mScheduler->setPermission();
        } else {
            QTimer::singleShot(cx::platform::Clock::instance().scaledMs(5000), this, [this] { mScheduler->setPermission(); });
        }
    });
    r.add(cx::msg::Logout, [this](M, D data) { handleLogout(data); });
    r.add(cx::msg::AutoLogin, [this](M m, D) { handleAutoLogin(m); });
    r.add(cx::msg::NormalLogin, [this](M m, D) { handleNormalLogin(m); });
    r.add(cx::msg::FullDiskAccess, [this](M, D data) {
        appInterfaceTrace(QStringLiteral("Recived 111 FullDiskAccess message in Daemon"));
        QTimer::singleShot(cx::platform::Clock::instance().scaledMs(1000), this,
                           [this, data] { mHandlers->CheckFullDiskAccessPermissionOfDaemon(data); });
    });
    r.add(cx::msg::LogReports, [str](M, D data) {
        cx::platform::NotificationCenter::defaultCenter().postNotification(
            QStringLiteral("logOperationStatus"), {},
            QVariantMap{{"UserName", str(data, "userName")}, {"ProfileName", str(data, "profileName")}, {"Type", "LastActivity"}});
    });
    r.add(cx::msg::RegisterAlerts, [](M, D data) {
        QVariantMap info = data;
        info.insert(QStringLiteral("Type"), QStringLiteral("RegisterAlerts"));
        cx::platform::NotificationCenter::defaultCenter().postNotification(QStringLiteral("logOperationStatus"), {}, info);
    });
    r.add(cx::msg::Enumeration, [this](M, D data) { handleEnumeration(data); });
    r.add(cx::msg::BackupSetChanged, [this](M, D data) { handleBackupSetChanged(data); });
    r.add(cx::msg::clientCoreOperation, [this](M, D data) { receivedCoreOperationMessageWithDetails(data); });
    r.add(cx::msg::bandwidthThrottleChanged, [this](M, D data) { receivedBandwidthThrottleChangedMessageWithDetails(data); });
    r.add(cx::msg::LocalReIndexing, [this, str](M, D data) {
        recreateLocalDbConnections(data);
        mHandlers->CalculateSizeOnCaldrixAppLaunchAndSuccessfullLogin(str(data, "caldrixUserName"));
    });
    r.add(cx::msg::FDAMessage, [this](M, D data) { handleFDAMessage(data); });
    r.add(cx::msg::Shutdown, [this](M m, D data) { handleShutdown(m, data); });

    // Served by later subsystems alone; until one adds its handler the request
    // is traced under the operation that will serve it.
    r.expect(cx::msg::BackupRestore, "checkForBackup");
    r.expect(cx::msg::StopLocalBackupAndRestartOnlineBackup, "stopLocalBackupAndStartOnlineBackupinProfile");
    r.expect(cx::msg::ScThrottlechanged, "bandwidthThrottleVaclueChange");
    r.expect(cx::msg::RemoteManage, "invokeConnectedChannelschanneltype");
    r.expect(cx::msg::DeleteOperation, "deleteFilesDB");
    r.expect(cx::msg::DeleteFilesFromDB, "deleteRecordInLocalDB");
    r.expect(cx::msg::ExcludeChanged, "excludeSettingsChanged");
    r.expect(cx::msg::SaveRootDeviceInfo, "saveDeviceInfoWithDict");
    r.expect(cx::msg::ArchiveCleanup, "performArchiveCleanup");
    r.expect(cx::msg::FireBackupTimer, "initiateBackupTimer");
    r.expect(cx::msg::ResetBackupStatus, "resetBackupStatusForAllFilesForUserProfile");
    r.expect(cx::msg::CDPTimer, "receivedCDPUpdateMessageWithDetails");
    r.expect(cx::msg::StopSizeCalculation, "StopSizeCalculationOfUIDisplay");
    r.expect(cx::msg::CalculateSize, "CalculateSizeOnCaldrixAppLaunchAndSuccessfullLogin");
    r.expect(cx::msg::RecreateArchiveCleanupDB, "startArchiveCleanupDBRecreation");
    r.expect(cx::msg::StopAllChannel, "stopConnectedChannelForUser");
    r.expect(cx::msg::DeduplicationState, "deduplicationCheckMethodWithDetails");
    r.expect(cx::msg::MachineDelete, "removeAllSettingFilesForUsershouldSendLogoutMessage");
    r.expect(cx::msg::StopSync, "stopSyncForUserlogginProfileName");
    r.expect(cx::msg::cloudpath, "fetchCloudSymbolicLink");
}

void CaldrixDaemonController::handleLogout(const QVariantMap& data) {
    const QString user = data.value("caldrixUserName").toString();
    const QString profile = data.value("profileName").toString();
    mHandlers->StopSizeCalculationOfUIDisplay();
    const QString login = fillHome(QStringLiteral("LastUserLoginDetailsFilePath"), profile);
    if (login.isEmpty() || !QFileInfo::exists(login)) {
        mRemote->stopConnectedChannelForUser(user);
        mRemote->stopAdminChannelForUser(user);
    }
}

void CaldrixDaemonController::handleFDAMessage(const QVariantMap& data) {
    appInterfaceTrace(QStringLiteral("Recived 111 FullDiskAccess message in Daemon"));
    const qint64 delay = cx::platform::Clock::instance().scaledMs(1000);
    QTimer::singleShot(delay, this, [this, data] { mHandlers->senndFDAMessageToMonitor(data); });
    const QString state = pathForApplicationFile(118);
    if (!state.isEmpty() && !QFileInfo::exists(state))
        cx::platform::Plist::writeFile(state, QVariantMap{{"isFDAGrantedForDaemon", "NO"}, {"isDaemonRestarted", "NO"}},
                                       cx::platform::PlistFormat::Xml, 0644);
    QTimer::singleShot(delay, this, [this, data] { mHandlers->CheckFullDiskAccessPermissionOfDaemon(data); });
}

void CaldrixDaemonController::handleShutdown(const IPCMessage& message, const QVariantMap& data) {
    appInterfaceTrace(QStringLiteral("Shutdown_log:Received user response for shutdown %1").arg(describeForTrace(message.object)));
    const QJsonValue answer = message.data.toObject().value(QStringLiteral("userResponseForShutdown"));
    // An answer nobody asked for powers nothing off.
    if (!mShutdownQuestion.takeAnswer(cx::platform::Clock::instance().nowMs())) {
        daemonTrace(QStringLiteral("Shutdown_log:Ignored the answer %1 on connection %2: no shutdown question is pending")
                              .arg(describeForTrace(answer))
                              .arg(message.connection ? message.connection->id : 0));
        return;
    }
    // Only the texts count; the number 1000 does not.
    if (answer.isString() && (answer.toString() == QLatin1String("1000") || answer.toString() == QLatin1String("1002"))) {
        mScheduler->stopShutdownTimer();
        shutDownSystem();
    }
    (void)data;
    mScheduler->stopShutdownTimer();
}

void CaldrixDaemonController::shutdownQuestionAsked(qint64 validForMs) {
    mShutdownQuestion.ask(cx::platform::Clock::instance().nowMs() + std::max<qint64>(validForMs, 1));
}

void CaldrixDaemonController::handleEnumeration(const QVariantMap& data) {
    const QString user = data.value("UserName").toString();
    const QString profile = data.value("Profile").toString();
    const QString type = data.value("type").toString();
    daemonTrace(QStringLiteral("Enumeration Received with Details %1").arg(describeForTrace(data)));
    // "NormalEnumeration" and "FileEnumeration" go to the enumeration's own handler.
    if (type != QLatin1String("EnumerationNow")) return;
    const bool exclude = data.contains("ExcludeSettings");
    if (exclude || data.contains("changeBackupSet")) {
        if (exclude) mCoreFlags.isExcludeSettingsModified = true;
        const int cancelType = exclude ? EOperationCancellationExcludeChanged : EOperationCancellationBackupSetChanged;
        mHandlers->updateCacheDBSkipforProfile(user, profile);
        stopBackupAndRestartEnumerationAndBackupWithDetails(
            QVariantMap{{"userName", user}, {"profileName", profile}, {"cancelType", uint(cancelType)}});
        if (mScheduler->hasCDPController() && mUserDS->isDedupServerForUserName(user))
            mScheduler->changeBackupSetArray();
        return;
    }
    mScheduler->enumerationNowFromSettinginProfile(user, profile);
}

void CaldrixDaemonController::handleBackupSetChanged(const QVariantMap& data) {
    const QString change = data.value("ChangeType").toString();
    const QString user = data.value("UserName").toString();
    const QString profile = data.value("Profile").toString();
    const EUserType type = mUserDS->typeOfUser(user);
    if (change == QLatin1String("Online") && type == EUserNone) mHandlers->recalculateBackupSetSize("Online");
    if (type != EUserNone && change == QLatin1String("Network")) mHandlers->recalculateBackupSetSize("Online");
    if (change == QLatin1String("Local")) mHandlers->recalculateBackupSetSize("Local");
    if (change == QLatin1String("LocalExpress")) mHandlers->recalculateBackupSetSize("LocalExpress");
    if (mScheduler->hasCDPController() && change == QLatin1String("Online") &&
        (mUserDS->isDedupServerForUserName(user) || mScheduler->isCDPRunning())) {
        mHandlers->updateCacheDBSkipforProfile(user, profile);
        mScheduler->changeBackupSetArray();
    }
}

void CaldrixDaemonController::recreateLocalDbConnections(const QVariantMap& data) {
    const QString user = data.value("UserName").toString();
    mDatabase->deleteOldAndRecreateLocalQbaseQueueWrapperObjectisDedupUser(data.value("DBPath").toString(),
                                                                           mUserDS->isDedupServerForUserName(user));
}

QString CaldrixDaemonController::fillHome(const QString& key, const QString& profile) const {
    if (!cx::isSafePathComponent(profile)) return {};
    const QString home = cx::platform::UserDatabase::homeDirectory(profile);
    if (home.isEmpty()) return {};
    return cx::PathRules::fillStandardized(TvLocalizedString(key), {home});
}
