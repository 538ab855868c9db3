#include "daemon/remote/RemoteManagement.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include "common/SafeNames.h"
#include "common/TransportEncoding.h"
#include "common/platform/Clock.h"
#include "common/platform/NotificationCenter.h"
#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"
#include "common/platform/UserFileReader.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/CxUserUtility.h"
#include "daemon/foundation/LogNode.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+AccountState.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/foundation/TvXMLParserController.h"
#include "daemon/oplogs/CaldrixOperationLogsController.h"
#include "daemon/oplogs/DomainResponseHandler.h"
#include "daemon/remote/DashboardLogs.h"
#include "daemon/remote/RemoteRequests.h"
#include "daemon/remote/SettingsDatabase.h"
#include "common/platform/FsIdentity.h"
#include <QJsonArray>
#include <QJsonDocument>

namespace cx::remote {

namespace {
constexpr qint64 kQuickRestartSeconds = 120;
constexpr qint64 kTokenGuardSeconds = 120;
constexpr qint64 kTokenRetryMs = 120000;
constexpr qint64 kResetWaitMs = 10000;

QDateTime now() { return cx::platform::Clock::instance().now(); }

QStringList machineProfiles() {
    QStringList out;
    for (const auto& u : cx::platform::UserDatabase::humanUsers()) {
        if (u.name.startsWith(QLatin1Char('_')) || u.name == QLatin1String("nobody") || u.name == QLatin1String("root") ||
            u.name == QLatin1String("daemon") || u.home.isEmpty())
            continue;
        out << u.name;
    }
    out.sort();
    return out;
}

// Until the dashboard store and the log list land, the dashboard gets empty
// items of each kind (an empty log list is one CR LF).
QString placeholderStoreValue(const QString& kind, const QString&, const QString&, bool) {
    if (kind == QLatin1String("Log")) return QStringLiteral("\r\n");
    if (kind == QLatin1String("Settings") || kind == QLatin1String("Scheduler") || kind == QLatin1String("ArchiveCleanup"))
        return QStringLiteral("<item/>");
    return {};
}

QString tokenOf(const std::optional<QJsonValue>& reply) {
    return reply && reply->isObject() ? reply->toObject().value(QStringLiteral("token")).toString() : QString();
}
}  // namespace

RemoteManagement::RemoteManagement() : RemoteManagement(Host{}) {}

RemoteManagement::RemoteManagement(Host host) : host_(std::move(host)), observerGuard_(std::make_shared<ObserverGuard>()) {
    observerGuard_->self = this;
    // A notification being delivered while the observer is removed finishes
    // before stop() returns: the guard's lock is held around the call.
    networkObserver_ = cx::platform::NotificationCenter::defaultCenter().addObserver(
        QStringLiteral("NetworkReachability"), [guard = observerGuard_](const cx::platform::Notification& n) {
            std::lock_guard<std::mutex> g(guard->lock);
            if (guard->self) guard->self->networkReachability(n.object.toMap().value(QStringLiteral("Rechability")).toInt());
        });
    // A finished activity or an announcement: the sessions of that user and profile send fresh logs.
    logStatusObserver_ = cx::platform::NotificationCenter::defaultCenter().addObserver(
        QStringLiteral("logOperationStatus"), [guard = observerGuard_](const cx::platform::Notification& n) {
            std::lock_guard<std::mutex> g(guard->lock);
            if (guard->self) guard->self->dispatchLogStatus(n.userInfo);
        });
}

void RemoteManagement::dispatchLogStatus(const QVariantMap& info) {
    const auto session = connChannelForProfile(info.value(QStringLiteral("ProfileName")).toString());
    if (!session) return;
    std::weak_ptr<ConnectedChannels> weak = session;
    runTask([weak, info] {
        if (auto s = weak.lock()) s->updateLogs(info);
    });
}

RemoteManagement::~RemoteManagement() { stop(); }

bool RemoteManagement::waitFor(qint64 ms) {
    std::unique_lock<std::mutex> lock(waitLock_);
    const qint64 scaled = std::max<qint64>(1, cx::platform::Clock::instance().scaledMs(ms));
    wake_.wait_for(lock, std::chrono::milliseconds(scaled), [this] { return stopping_.load(); });
    return !stopping_.load();
}

void RemoteManagement::runTask(std::function<void()> task) {
    std::lock_guard<std::mutex> g(tasksLock_);
    if (stopping_) return;
    tasks_.emplace_back(std::move(task));
}

void RemoteManagement::stop() {
    if (networkObserver_) cx::platform::NotificationCenter::defaultCenter().removeObserver(networkObserver_);
    if (logStatusObserver_) cx::platform::NotificationCenter::defaultCenter().removeObserver(logStatusObserver_);
    networkObserver_ = logStatusObserver_ = 0;
    {
        std::lock_guard<std::mutex> g(observerGuard_->lock);
        observerGuard_->self = nullptr;
    }
    {
        std::lock_guard<std::mutex> g(waitLock_);
        stopping_ = true;
    }
    wake_.notify_all();
    std::map<QString, std::shared_ptr<ConnectedChannels>> sessions;
    {
        std::lock_guard<std::mutex> g(sessionsLock_);
        sessions.swap(sessions_);
    }
    for (auto& [profile, s] : sessions) s->setStopOperation(true);
    for (;;) {
        std::vector<std::thread> tasks;
        {
            std::lock_guard<std::mutex> g(tasksLock_);
            tasks.swap(tasks_);
        }
        if (tasks.empty()) break;
        for (auto& t : tasks)
            if (t.joinable()) t.join();
    }
    // A pass that was ending may have registered one more.
    {
        std::lock_guard<std::mutex> g(sessionsLock_);
        for (auto& [p, s] : sessions_) sessions.emplace(p + QStringLiteral("\n"), s);
        sessions_.clear();
    }
    for (auto& [profile, s] : sessions) s->shutdown();
}

SessionHost RemoteManagement::sessionHost() {
    SessionHost h;
    h.isNetworkReachable = [this] { return network_.load(); };
    h.restartAfterNetwork = [this](const QString& user, const QString& profile) {
        runTask([this, user, profile] { resetRemoteForUser(user, profile); });
    };
    h.useDbWebSocket = host_.useDbWebSocket;
    h.applyStore = host_.applyStore;
    h.typeOfUser = host_.typeOfUser;
    h.stopForAdoption = host_.stopForAdoption ? host_.stopForAdoption : [this](const QString& user, const QString&) {
        // Another device backs up as this computer now: the user's sessions end.
        stopConnectedChannelForUser(user);
    };
    h.rebuildServerDatabases = host_.rebuildServerDatabases;
    h.restartBackup = host_.restartBackup;
    // The controller's writers may be called from any thread.
    h.sendToMonitors = [](const QJsonObject& message, int tag, const QString& profile) {
        if (auto* c = CaldrixDaemonController::sharedObj()) c->sendDatatagtoProfile(message, tag, profile);
    };
    h.sendToApp = [](const QJsonObject& message, int tag, const QString& profile, const QString& user) {
        if (auto* c = CaldrixDaemonController::sharedObj())
            c->sendTCPToClientSpecifiedProfileWithDatatagtoProfileforUser(message, tag, profile, user);
    };
    h.keepStartStop = [](const QString& profile, const QJsonObject& message) {
        auto* c = CaldrixDaemonController::sharedObj();
        if (!c) return;
        // The pending message lives on the controller's thread.
        QMetaObject::invokeMethod(c, [c, profile, message] { c->identificationState().monitorEnableDisable.insert(profile, message); },
                                  Qt::QueuedConnection);
    };
    if (host_.sendToMonitors) h.sendToMonitors = host_.sendToMonitors;
    if (host_.sendToApp) h.sendToApp = host_.sendToApp;
    if (host_.keepStartStop) h.keepStartStop = host_.keepStartStop;
    auto store = host_.storeValue ? host_.storeValue : &placeholderStoreValue;
    h.storeValue = [this, store](const QString& kind, const QString& user, const QString& profile, bool xml) {
        if (kind == QLatin1String("Log") && xml) return logQueueData(fetchLogsAndSendForUser(user));
        return store(kind, user, profile, xml);
    };
    return h;
}

QVariantMap RemoteManagement::loginDetails(const QString& profile, bool* exists) const {
    if (exists) *exists = false;
    if (!cx::isSafePathComponent(profile)) return {};
    const QString home = cx::platform::UserDatabase::homeDirectory(profile);
    if (home.isEmpty()) return {};
    const QString path =
        cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("LastUserLoginDetailsFilePath")), {home});
    if (path.isEmpty() || !QFile::exists(path)) return {};
    bool ok = false;
    const QVariant v = cx::platform::readUserPlist(path, profile, &ok);
    if (!ok || v.typeId() != QMetaType::QVariantMap) return {};
    if (exists) *exists = true;
    return v.toMap();
}

// --- start-up pass ----------------------------------------------------------

void RemoteManagement::startRemoteManage() {
    runTask([this] { runStartupPass(); });
}

void RemoteManagement::runStartupPass() {
    startedWithin5mins_ = false;
    const QString recordPath = TvLocalizedString(QStringLiteral("RemoteLoginCount"));
    bool exists = false;
    const QVariantMap record = cx::platform::Plist::readDictionary(recordPath, &exists);
    const QDateTime last = record.value(QStringLiteral("lastTimeDaemonStarted")).toDateTime();
    const QVariantMap fresh{{QStringLiteral("lastTimeDaemonStarted"), now()}};
    if (!exists || !last.isValid()) {
        cx::platform::Plist::writeFile(recordPath, fresh);
    } else if (last.secsTo(now()) <= kQuickRestartSeconds) {
        startedWithin5mins_ = true;
        remoteTrace(QStringLiteral("Daemon restarted within  2 mins."));
        remoteTrace(QStringLiteral("Skipping Remote Manage due to Daemon Quit within  2 mins."));
        runTask([this] {
            if (waitFor(kQuickRestartSeconds * 1000)) startRemoteMangeAdminPostSkipping();
        });
    } else {
        if (host_.handleAutoUpdate) host_.handleAutoUpdate();
        cx::platform::Plist::writeFile(recordPath, fresh);
    }
    const QStringList profiles = host_.profiles ? host_.profiles() : machineProfiles();
    for (const QString& profile : profiles) {
        if (stopping_ || startedWithin5mins_) break;
        startForProfile(profile, StartKind::Startup);
    }
}

void RemoteManagement::startRemoteMangeAdminPostSkipping() {
    remoteTrace(startedWithin5mins_ ? QStringLiteral("Resetting isDaemonStartedWithin5mins to NO for login script call ")
                                    : QStringLiteral("Restarting all remote and admin channel after notifiaction fallback mechanism"));
    startedWithin5mins_ = false;
    remoteTrace(QStringLiteral("Resetting isDaemonStartedWithin5mins to NO for login script call "));
    const QStringList profiles = host_.profiles ? host_.profiles() : machineProfiles();
    for (const QString& profile : profiles) {
        if (stopping_) break;
        bool exists = false;
        const QVariantMap d = loginDetails(profile, &exists);
        if (!exists || !d.value(QStringLiteral("isZeb")).toBool()) continue;
        const QString user = d.value(QStringLiteral("Username")).toString();
        const QString marker = cx::isSafePathComponent(user)
                                   ? cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("MachineAdoptStatus")), {user})
                                   : QString();
        if (!marker.isEmpty() && QFile::exists(marker)) {
            daemonTrace(QStringLiteral("Machine adopted. Hence, not started Remote manage Admin post skip  for user : %1 ").arg(user));
            continue;
        }
        resetRemoteForUser(user, profile);
    }
    if (host_.handleAutoUpdate) host_.handleAutoUpdate();
}

// --- per-profile start ------------------------------------------------------

void RemoteManagement::startForProfile(const QString& profile, StartKind kind, const QString& callerUser) {
    bool exists = false;
    const QVariantMap d = loginDetails(profile, &exists);
    if (!exists || !d.value(QStringLiteral("isZeb")).toBool()) return;
    const QString user = d.value(QStringLiteral("Username")).toString();
    if (!cx::isSafePathComponent(user)) {
        daemonTrace(QStringLiteral("Remote manage not started: the account name of profile %1 is not usable").arg(profile));
        return;
    }
    const QString marker = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("MachineAdoptStatus")), {user});
    if (!marker.isEmpty() && QFile::exists(marker)) {
        daemonTrace(kind == StartKind::Startup ? QStringLiteral("Machine adopted. Hence, not started remote manage for user : %1 ").arg(user)
                    : kind == StartKind::Reset ? QStringLiteral("Machine adopted. Hence, not reset the  remote manage for user : %1 ").arg(user)
                                               : QStringLiteral("Machine adopted. Hence, not enabled the remote manage for user : %1 ").arg(user));
        return;
    }
    const bool polling = TvUtility::shouldFollowPollingFlowForUserforProfile(user, profile);
    // Start-up: a profile that already has a session of this user keeps it,
    // and the pass goes on with the next profile.
    if (kind == StartKind::Startup) {
        const auto existing = connChannelForProfile(profile);
        if (existing && existing->userName() == user) {
            remoteTrace(QStringLiteral("ConnectedChannel already created for user %1 profile %2").arg(user, profile));
            if (CaldrixDaemonController::validateUser(d)) {
                sendAlertStatusOnOverInstallationForUser(user, profile);
                sendLastActivityStatusNotificationWithErrorStringwithUserNameprofileName(user, profile);
            }
            return;
        }
    }
    // Without a remote-management server there is nothing to log in to: the
    // password is not sent for a token nobody uses.
    const QString server = d.value(QStringLiteral("remote_manage_server_https")).toString();
    if (server.isEmpty()) {
        remoteTrace((kind == StartKind::Reset ? QStringLiteral("Remote Manage server  not found (is new flow ) for user %1 profile %2")
                                              : QStringLiteral("Remote Manage server not found (is new flow ) for user %1 profile %2"))
                        .arg(user, profile));
        return;
    }
    const std::optional<QJsonValue> reply = fetchServerTimeForRemoteAccessForUserWithRetry(user, profile);
    bool disable = false;
    if (!polling && !tokenOf(reply).isEmpty()) {
        const QString checkUser = kind == StartKind::Startup ? user : (callerUser.isEmpty() ? user : callerUser);
        const QJsonObject status = checkAccStatusUsingWebSocketConnection(
            cx::transport::encryptServerTime(cx::transport::decrtyptServerTime(tokenOf(reply))), checkUser, profile,
            TvUtility::machineIDForRemoteMange(), server, d.value(QStringLiteral("ParentAccount")).toString());
        if (kind != StartKind::Enable) disable = status.value(QStringLiteral("dk")).toVariant().toBool();
        const QString dict = QString::fromUtf8(QJsonDocument(status).toJson(QJsonDocument::Compact));
        if (status.value(QStringLiteral("AddField4")).toVariant().toInt() != 0) {
            remoteTrace(QStringLiteral("Computer has been deleted from the Dashboard for User:%1  Profile: %2  dic:%3").arg(user, profile, dict));
            if (!TvUtility::isMachineDeletedForUserandProfile(user, profile)) {
                QVariantMap data;
                for (const char* k : {"aname", "cname", "hname", "mid", "pname", "nname"})
                    if (status.contains(QLatin1String(k))) data.insert(QLatin1String(k), status.value(QLatin1String(k)).toVariant().toString());
                stopAllOperationOnMachineDeleteForUser(kind == StartKind::Startup ? user : status.value("cname").toString(), profile, data);
                return;
            }
        } else {
            remoteTrace(QStringLiteral("Computer is not deleted for User:%1  Profile: %2 dic:%3").arg(user, profile, dict));
        }
    } else {
        // Polling flow: the daemon's own status check decides (the enable asks none).
        const QString checkUser = kind == StartKind::Startup ? user : (callerUser.isEmpty() ? user : callerUser);
        if (polling && kind != StartKind::Enable)
            disable = !checkAccStatus(tokenOf(reply), checkUser, profile, TvUtility::machineIDForRemoteMange(), server);
        remoteTrace(QStringLiteral("Computer is not deleted for User:%1  Profile: %2 dic:%3").arg(user, profile, QString()));
        if (polling) pullPropagationDataForUser(checkUser, TvUtility::machineIDForRemoteMange(), server, tokenOf(reply), profile);
    }
    QString parent;
    if (CaldrixDaemonController::validateUser(d)) {
        parent = d.contains(QStringLiteral("ParentAccount")) ? d.value(QStringLiteral("ParentAccount")).toString() : user;
    }
    if (!polling && !tokenOf(reply).isEmpty())
        pullPropagationDataFromDBForUser(user, parent, parent.isEmpty() ? user : parent, server,
                                         cx::transport::encryptServerTime(cx::transport::decrtyptServerTime(tokenOf(reply))), profile,
                                         !parent.isEmpty());
    const QString credentials = CxUserUtility::getUserCredentialsFromDictionary(
        QVariantMap{{"UserName", kind == StartKind::Enable ? callerUser : user}, {"profileName", profile}, {"credentialKey", 0}});
    QVariantMap params{{"userName", user},
                       {"profileName", profile},
                       {"remote_manage_server_https", server},
                       {"passwd", credentials},
                       {"disableState", disable},
                       {"parentName", parent.toLower()}};
    const QString token = tokenOf(reply);
    if (!token.isEmpty()) params.insert(QStringLiteral("RemoteServerTime"), token);
    (void)polling;
    createConnectedChannelWithInfo(params);
}

void RemoteManagement::createConnectedChannelWithInfo(const QVariantMap& params) {
    const QString profile = params.value(QStringLiteral("profileName")).toString();
    if (stopping_) return;
    auto session = std::make_shared<ConnectedChannels>(sessionHost());
    std::shared_ptr<ConnectedChannels> old;
    {
        std::lock_guard<std::mutex> g(sessionsLock_);
        auto it = sessions_.find(profile);
        if (it != sessions_.end()) old = it->second;
        sessions_[profile] = session;
    }
    if (old) old->shutdown();
    session->setParams(params);
    if (!params.value(QStringLiteral("parentName")).toString().isEmpty())
        sendAlertStatusOnOverInstallationForUser(params.value(QStringLiteral("userName")).toString(), profile);
}

std::shared_ptr<ConnectedChannels> RemoteManagement::connChannelForProfile(const QString& profile) const {
    std::lock_guard<std::mutex> g(sessionsLock_);
    const auto it = sessions_.find(profile);
    return it == sessions_.end() ? nullptr : it->second;
}

QString RemoteManagement::fetchLogsAndSendForUser(const QString& user) const {
    std::vector<std::shared_ptr<ConnectedChannels>> mine;
    {
        std::lock_guard<std::mutex> g(sessionsLock_);
        for (const auto& [p, s] : sessions_)
            if (s->userName() == user) mine.push_back(s);
    }
    QList<QPair<QString, QStringList>> perProfile;
    for (const auto& s : mine) {
        const QString home = cx::platform::UserDatabase::homeDirectory(s->profileName());
        if (home.isEmpty()) continue;
        const QString folder =
            cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("SessionLogsNewFolderPath")), {home}) +
            QStringLiteral("/LOGXML");
        perProfile.append({s->profileName(), fetchLogsForProfile(folder, user, s->profileName(), s->mpc(), now())});
    }
    return adjustLogs(perProfile, 500).join(QString());
}

void RemoteManagement::removeSession(const QString& profile) {
    std::shared_ptr<ConnectedChannels> s;
    {
        std::lock_guard<std::mutex> g(sessionsLock_);
        const auto it = sessions_.find(profile);
        if (it == sessions_.end()) return;
        s = it->second;
        sessions_.erase(it);
    }
    s->shutdown();
}

// --- token ------------------------------------------------------------------

std::optional<QJsonValue> RemoteManagement::fetchServerTimeForRemoteAccessForUser(const QString& user, const QString& profile) {
    if (!TvUtility::shouldFollowPollingFlowForUserforProfile(user, profile)) {
        const QString key = QStringLiteral("%1_%2").arg(user, profile);
        std::lock_guard<std::mutex> g(tokenTimesLock_);
        const QDateTime last = fetchTokenTimeDetails_.value(key);
        if (last.isValid() && last.secsTo(now()) <= kTokenGuardSeconds) {
            remoteTrace(QStringLiteral("fetch Server timecalled in  less than 120 seconds found for user %1 profile %2\n").arg(user, profile));
            return std::nullopt;
        }
        fetchTokenTimeDetails_.insert(key, now());
    }
    bool exists = false;
    const QVariantMap d = loginDetails(profile, &exists);
    if (!exists) return std::nullopt;
    const bool domainOk = host_.isProxyDomainValid ? host_.isProxyDomainValid() : DomainResponseHandler::isValidResponse();
    if (!domainOk) {
        daemonTrace(QStringLiteral("Proxy Failure:Fetching ST failed"));
        return std::nullopt;
    }
    const QString account = d.value(QStringLiteral("Username")).toString();
    const QString stored = CxUserUtility::getUserCredentialsFromDictionary(
        QVariantMap{{"UserName", account}, {"profileName", profile}, {"credentialKey", 0}});
    const QString password = tarvexExtension::newDecryptString(stored);
    if (password.isEmpty()) {
        // Nothing to log in with: no request.
        remoteTrace(QStringLiteral("No stored password for user %1 profile %2: remote login not sent").arg(user, profile));
        return std::nullopt;
    }
    const QByteArray body = QStringLiteral("uid=%1&pwd=%2").arg(formValue(account), formValue(password)).toUtf8();
    const RemoteReply reply = accountServerCall(QStringLiteral("/caldrix/viewjsp/RemoteLogin.jsp"), body, 60000);
    remoteTrace(QStringLiteral("Remote login for user %1 profile %2 error code %3 parse error %4")
                    .arg(user, profile)
                    .arg(reply.error && reply.error->domain != QLatin1String("JSON") ? reply.error->code : 0)
                    .arg(reply.error && reply.error->domain == QLatin1String("JSON") ? reply.error->description : QString()));
    return reply.json;
}

std::optional<QJsonValue> RemoteManagement::fetchServerTimeForRemoteAccessForUserWithRetry(const QString& user,
                                                                                         const QString& profile) {
    std::optional<QJsonValue> reply;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            remoteTrace(QStringLiteral("Fetch ST with retry time for remote access Username:%1 profile:%2 retryCount:%3")
                            .arg(user, profile)
                            .arg(attempt));
            if (!waitFor(kTokenRetryMs)) return reply;
        }
        reply = fetchServerTimeForRemoteAccessForUser(user, profile);
        if (!reply) continue;
        if (!reply->isObject()) return reply;
        const QJsonValue token = reply->toObject().value(QStringLiteral("token"));
        if (token.isUndefined() || (token.isString() && token.toString().isEmpty())) continue;
        return reply;
    }
    return reply;
}

// --- reset, enable, sign-in, stop -----------------------------------------

void RemoteManagement::resetRemoteForUser(const QString& user, const QString& profile) {
    std::lock_guard<std::mutex> g(resetLock_);
    if (connChannelForProfile(profile)) {
        remoteTrace(QStringLiteral("resetRemoteForUser stopping and removing previous connected channel"));
        removeSession(profile);
    }
    if (!waitFor(kResetWaitMs)) return;
    startForProfile(profile, StartKind::Reset, user);
}

void RemoteManagement::enableRemoteForUser(const QString& user, const QString& profile) {
    removeSession(profile);
    if (!waitFor(kResetWaitMs)) return;
    startForProfile(profile, StartKind::Enable, user);
}

void RemoteManagement::resetRemoteOnLoginForUseratProfile(const QString& user, const QString& profile) {
    if (!cx::isSafePathComponent(profile) || !cx::isSafePathComponent(user)) return;
    const QVariantMap d = loginDetails(profile);
    const auto session = connChannelForProfile(profile);
    if (session && session->userName() == user) {
        if (d.value(QStringLiteral("remote_manage_server_https")).toString() == session->serverIP()) return;
        remoteTrace(QStringLiteral("resetRemoteOnLoginForUser %1 profile %2\n").arg(user, profile));
    } else {
        remoteTrace(QStringLiteral("resetRemoteOnLoginForUser (Different User Case On normal login) %1 profile %2\n").arg(user, profile));
    }
    runTask([this, user, profile] { resetRemoteForUser(user, profile); });
}

void RemoteManagement::stopConnectedChannelForUser(const QString& user) {
    QStringList profiles;
    {
        std::lock_guard<std::mutex> g(sessionsLock_);
        for (const auto& [profile, s] : sessions_)
            if (s->userName() == user) profiles << profile;
    }
    for (const QString& profile : profiles) {
        remoteTrace(QStringLiteral("Machine adopted :stopping and removing connected channel for User:%1 in Profile:%2 ").arg(user, profile));
        const auto s = connChannelForProfile(profile);
        if (s) s->setStopOperation(true);
        runTask([this, profile] { removeSession(profile); });
    }
}

QString RemoteManagement::connChannelUserForProfile(const QString& profile) {
    const auto s = connChannelForProfile(profile);
    return s ? s->userName() : QString();
}

// Admin-console and propagation channels, lock details and activity status are not built yet.
void RemoteManagement::stopAdminChannelForUser(const QString& user) { (void)user; }
void RemoteManagement::stopPropagationChannelforUserforProfile(const QString& user, const QString& profile) {
    (void)user;
    (void)profile;
}
void RemoteManagement::stopAndStartAdminChannelforUseratProfilewithPreviousUser(const QString& user, const QString& profile,
                                                                               const QString& previous) {
    (void)user;
    (void)profile;
    (void)previous;
}
void RemoteManagement::pullLockDetailsForUserforProfile(const QString& user, const QString& profile) {
    (void)user;
    (void)profile;
}
void RemoteManagement::sendLastActivityStatusNotificationWithErrorStringwithUserNameprofileName(const QString& user,
                                                                                                const QString& profile) {
    cx::platform::NotificationCenter::defaultCenter().postNotification(
        QStringLiteral("logOperationStatus"), {}, QVariantMap{{"UserName", user}, {"ProfileName", profile}, {"Type", "LastActivity"}});
}

// --- requests from the applications ---------------------------------------

void RemoteManagement::receivedRemoteManage(const QVariantMap& request) {
    runTask([this, request] { invokeConnectedChannels(request); });
}

void RemoteManagement::invokeConnectedChannels(const QVariantMap& request) {
    const QString profile = request.value(QStringLiteral("Profile")).toString();
    const QString kind = request.value(QStringLiteral("ChannelType")).toString();
    const auto session = connChannelForProfile(profile);
    if (!session) return;
    if (request.contains(QStringLiteral("UserName")) && request.value(QStringLiteral("UserName")).toString() != session->userName() &&
        kind != QLatin1String("EnableDisable")) {
        remoteTrace(QStringLiteral("Username mismatch found in invokeConnectedChannels channel username %1 dict username %2 channel type %3 profile:%4")
                        .arg(session->userName(), request.value(QStringLiteral("UserName")).toString(), kind, profile));
        return;
    }
    if (kind == QLatin1String("LogChanged")) {
        // Every record of every day file, in the short form; sent with the next flush.
        const QString home = cx::platform::UserDatabase::homeDirectory(profile);
        if (home.isEmpty()) return;
        const QString folder =
            cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("SessionLogsNewFolderPath")), {home}) +
            QStringLiteral("/LOGXML");
        QString text;
        for (const QFileInfo& fi : QDir(folder).entryInfoList(QDir::Files, QDir::Unsorted)) {
            if (fi.isSymLink()) continue;
            QFile f(fi.filePath());
            // Day files are small; a huge one is not read at all.
            if (f.size() > (64LL << 20) || !f.open(QIODevice::ReadOnly)) continue;
            const LogParseOperation parse(f.readAll(), nullptr);
            if (!parse.parsedData()) continue;
            for (const LogNode& r : *parse.parsedData()) {
                auto a = [](const QString& v) { return v.toHtmlEscaped(); };
                text += QStringLiteral("<item optype=\"%1\" datetime=\"%2\" duration=\"%3\" status=\"%4\" files=\"%5\" type=\"%6\" filename=\"%7\"/>\r\n")
                            .arg(a(cx::oplogs::getOpName(r.optype.toLongLong())), a(r.datetime), a(r.duration), a(r.status),
                                 a(r.files), a(r.optype), a(r.logfile.section(QLatin1Char('/'), -1)));
            }
        }
        session->enqueue(QStringLiteral("Log"), session->shouldFollowPollingFlow() ? cx::transport::encodePerRequirement(text) : text);
        return;
    }
    if (kind == QLatin1String("EnableDisable")) {
        const QString home = cx::platform::UserDatabase::homeDirectory(profile);
        const QString keepAlive =
            home.isEmpty() ? QString() : cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("KeepAlive")), {home});
        const QString user = request.value(QStringLiteral("UserName")).toString();
        if (!keepAlive.isEmpty() && QFile::exists(keepAlive)) {
            if (!request.contains(QStringLiteral("block")) || request.contains(QStringLiteral("OnLogin")) || session->userName() == user) {
                if (request.contains(QStringLiteral("block"))) return;
                if (session->userName() == user || user.isEmpty()) session->enableRemoteManage(true);
                else runTask([this, user, profile] { enableRemoteForUser(user, profile); });
            } else {
                runTask([this, user, profile] { enableRemoteForUser(user, profile); });
            }
            if (session->shouldFollowPollingFlow()) {
                session->enqueue(QStringLiteral("AccountStatus"), QStringLiteral("<item disable=\"0\" block=\"0\"/>"));
                session->updatePersistentStorage(false);
            }
            return;
        }
        if (session->shouldFollowPollingFlow()) {
            const bool hidden = getAccStatusForParameter(QStringLiteral("hidden"), session->getServerTime(),
                                                         request.value(QStringLiteral("UserName")).toString(), profile,
                                                         session->macID(), session->serverIP());
            session->enqueue(QStringLiteral("AccountStatus"), hidden ? QStringLiteral("<item disable=\"1\" block=\"1\" hiddenFlag=\"1\"/>")
                                                                     : QStringLiteral("<item disable=\"1\" block=\"1\"/>"));
            session->updatePersistentStorage(false);
        }
        runTask([this, session] {
            if (waitFor(kResetWaitMs)) session->enableRemoteManage(false);
        });
        return;
    }
    session->pushDataToDBForChannelType(kind);
}

// --- network and sleep ------------------------------------------------------

void RemoteManagement::networkReachability(int rechability) {
    remoteTrace(QStringLiteral("networkReachability:%1  self.isNetworkRechable:%2 ").arg(rechability).arg(int(network_.load())));
    const bool returned = rechability == 1 && !network_.exchange(rechability == 1);
    if (rechability != 1) network_ = false;
    if (returned) runTask([this] { checkForAccountPropagatedDataForAllUsers(); });
    std::vector<std::shared_ptr<ConnectedChannels>> all;
    {
        std::lock_guard<std::mutex> g(sessionsLock_);
        for (const auto& [p, s] : sessions_) all.push_back(s);
    }
    for (const auto& s : all) s->networkReachability(rechability);
}

void RemoteManagement::receiveSleepNotification() {
    remoteTrace(QStringLiteral("Recieved sleep notification:%1 ").arg(QStringLiteral("PrepareForSleep")));
    awake_ = false;
    std::vector<std::shared_ptr<ConnectedChannels>> all;
    {
        std::lock_guard<std::mutex> g(sessionsLock_);
        for (const auto& [p, s] : sessions_) all.push_back(s);
    }
    for (const auto& s : all) s->machineSleepWake(false);
}

void RemoteManagement::receiveWakeNotification() {
    remoteTrace(QStringLiteral("Recieved wake notification:%1 ").arg(QStringLiteral("PrepareForSleep")));
    awake_ = true;
    std::vector<std::shared_ptr<ConnectedChannels>> all;
    {
        std::lock_guard<std::mutex> g(sessionsLock_);
        for (const auto& [p, s] : sessions_) all.push_back(s);
    }
    for (const auto& s : all) s->machineSleepWake(true);
}

}  // namespace cx::remote

// --- account status and machine removal ------------------------------------

namespace cx::remote {

namespace {
QString lastBackupStatusPath(const QString& user) {
    return cx::isSafePathComponent(user) ? cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("LastBackupStatus")), {user})
                                         : QString();
}

// Login type from the user's login-details plist (1 SSO, 2 Google, else 0).
int loginTypeOf(const QString& user, const QString& profile) {
    const QString home = cx::platform::UserDatabase::homeDirectory(profile);
    const QVariantMap login =
        home.isEmpty() ? QVariantMap()
                       : cx::platform::readUserPlist(
                             cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("LoginDetailsFilePath")), {home, user}), profile)
                             .toMap();
    return login.value(QStringLiteral("LoginTypeSSO")).toBool() ? 1 : login.value(QStringLiteral("LoginTypeGoogle")).toBool() ? 2 : 0;
}

// The polling flow's account-status request: the reply, and the first item when it carried data.
struct AccountStatusReply {
    RemoteReply reply;
    std::optional<QVariantMap> item;
};
AccountStatusReply accountStatusRequest(const QString& server, const QString& token, const QString& user, const QString& macID,
                                        const QString& profile) {
    const QString name = QStringLiteral("%1%2%3_accstatus").arg(user.toLower(), macID, profile);
    AccountStatusReply out;
    out.reply = httpsCall(remoteUrl(server, QStringLiteral("sub")),
                          QStringLiteral("?cname=%1&seq=1&ps=1&st=%2").arg(formValue(name), formValue(token)).toUtf8());
    const QString type = out.reply.type();
    const QJsonValue content = out.reply.content();
    if ((type != QLatin1String("file") && type != QLatin1String("14bc1004")) || !content.isString()) return out;
    TvXMLParserController parser(cx::transport::decodePerRequirement(content.toString()).toUtf8());
    parser.parseXML();
    const QVariantList items = parser.iTemArray();
    if (!items.isEmpty()) out.item = items.first().toMap();
    return out;
}

// The decoded data of a "sub" reply ("file"/"14bc1004"), none otherwise.
std::optional<QString> pulledData(const RemoteReply& reply) {
    const QString type = reply.type();
    const QJsonValue content = reply.content();
    if ((type != QLatin1String("file") && type != QLatin1String("14bc1004")) || !content.isString()) return std::nullopt;
    return cx::transport::decodePerRequirement(content.toString());
}

RemoteReply propagationPull(const QString& server, const QString& user, const QString& token) {
    return httpsCall(remoteUrl(server, QStringLiteral("sub")),
                     QStringLiteral("?cname=%1&seq=1&ps=1&st=%2")
                         .arg(formValue(user.toLower() + QStringLiteral("_prop_serv")), formValue(token))
                         .toUtf8());
}

// The token as the controller's checks send it: decoded and encoded again (empty when unusable).
QString reencodedToken(const QString& token) {
    if (token.isEmpty()) return {};
    const QString seconds = cx::transport::decrtyptServerTime(token);
    return seconds.isEmpty() ? QString() : cx::transport::encryptServerTime(seconds);
}

void sendStartStopFor(const SessionHost& h, const QString& profile, bool disable, bool block) {
    const QJsonObject message{{"type", "RemoteManage"},
                              {"data", QJsonObject{{"profile", profile}, {"ChannelType", "StartStop"}, {"disable", disable}, {"block", block}}}};
    if (h.keepStartStop) h.keepStartStop(profile, message);
    if (h.sendToMonitors) h.sendToMonitors(message, 1, profile);
    remoteTrace(QStringLiteral("Updating Accounting status. sending msg to monitor: %1 \t\t\t Profile: %2")
                    .arg(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)), profile));
}
}  // namespace

QJsonObject RemoteManagement::checkAccStatusUsingWebSocketConnection(const QString& token, const QString& user, const QString& profile,
                                                                    const QString& macID, const QString& server,
                                                                    const QString& parent) {
    const QString account = (parent.isEmpty() ? user : parent).toLower();
    const QVariantMap content{{"cname", user.toLower()}, {"aname", account}, {"pname", profile}, {"mid", macID}, {"operation", "pkey"}};
    std::optional<QJsonObject> reply;
    if (host_.useDbWebSocket)
        reply = readWriteDB(DBReadWriteWebSocketConnection::Read, settingsDatabaseUrl(server, account), content,
                            QStringLiteral("userinformation"), token);
    else
        reply = synchronousRestCall(remoteUrl(server, QStringLiteral("sub")),
                                    getHTTPBodyForRestCalls(content, plainBase64(account), QStringLiteral("userinformation"),
                                                            QStringLiteral("read"), QStringLiteral("pkey")),
                                    token);
    const QJsonArray list = reply ? reply->value(QStringLiteral("content")).toArray() : QJsonArray();
    QJsonObject record = list.isEmpty() ? QJsonObject() : list.first().toObject();
    if (record.contains(QStringLiteral("output"))) record = QJsonObject();
    if (record.isEmpty()) return record;
    const QString statusFile = lastBackupStatusPath(user);
    if (!statusFile.isEmpty() && !QFile::exists(statusFile)) {
        const QStringList parts = record.value(QStringLiteral("lbs")).toString().split(QLatin1Char('_'));
        const QString a = parts.value(0), b = parts.value(1), c = parts.value(2);
        QDir().mkpath(QFileInfo(statusFile).absolutePath());
        QFile f(statusFile);
        if ((a.isEmpty() && b.isEmpty() && c.isEmpty()) || (a == QLatin1String("NA") && b == QLatin1String("NA") && c == QLatin1String("NA"))) {
            if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.close();
            remoteTrace(QStringLiteral("BackupStatus:Store Empty Bakcup staus"));
        } else if (b != QLatin1String("3")) {
            if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(QStringLiteral("%1_%2_%3").arg(a, b, c).toUtf8());
            remoteTrace(QStringLiteral("BackupStatus:Create Local bakcup status file from account status data"));
        }
    }
    const bool dk = record.value(QStringLiteral("dk")).toVariant().toBool();
    sendStartStopFor(sessionHost(), profile, dk, dk);
    return record;
}

void RemoteManagement::saveRemoteManageInfoInRootForUser(const QString& user, const QVariantMap& record) {
    (void)user;
    if (record.isEmpty()) return;
    const QString profile = record.value(QStringLiteral("pname")).toString();
    if (!cx::isSafePathComponent(profile)) return;
    const QString home = cx::platform::UserDatabase::homeDirectory(profile);
    if (home.isEmpty()) return;
    const QString path = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("RemoteManageInfoPath")), {home});
    if (path.isEmpty()) return;
    bool ok = false;
    QVariantList list = QFile::exists(path) ? cx::platform::readUserPlist(path, profile, &ok).toList() : QVariantList();
    if (list.contains(QVariant(record))) return;
    list.append(record);
    QDir().mkpath(QFileInfo(path).absolutePath());
    cx::platform::writeUserPlist(path, profile, list, 0644);
}

void RemoteManagement::removeUserSettingFiles(const QString& user, const QString& profile, bool machineDelete) {
    if (!cx::isSafePathComponent(user) || !cx::isSafePathComponent(profile)) return;
    const QString home = cx::platform::UserDatabase::homeDirectory(profile);
    if (!home.isEmpty()) {
        const auto identity = cx::platform::fsIdentityOf(profile);
        cx::platform::ScopedThreadFsIdentity as(identity ? &*identity : nullptr);
        const QString support = cx::PathRules::joinToHome(home, TvLocalizedString(QStringLiteral("ApplicationSupportFolderPath"))) +
                                QLatin1Char('/') + user + QLatin1Char('/');
        QStringList files{cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("LastUserLoginDetailsFilePath")), {home}),
                          cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("LoginDetailsFilePath")), {home, user}),
                          support + QStringLiteral("backupReferenceFile.plist"),
                          support + QStringLiteral("localBackupReferenceFile.plist"),
                          cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("DedupBackupsetOrder")), {home, user}),
                          cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("NetworkBackupsetPath")), {home, user})};
        if (machineDelete)
            files << cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("RunTimeDataFilePath")), {home, user, user})
                  << cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("RunTimeEDataFilePath")), {home, user, user});
        for (const QString& f : files)
            if (!f.isEmpty() && f.startsWith(home + QLatin1Char('/'))) QFile::remove(f);
        const QString expand = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("ExpendCollapse")), {home, user});
        if (!expand.isEmpty() && expand.startsWith(home + QLatin1Char('/'))) {
            QVariantMap m = cx::platform::Plist::readDictionary(expand);
            m.insert(QStringLiteral("IsMappedDriveSelectedForBackup"), QStringLiteral("NO"));
            m.insert(QStringLiteral("IsExpanded"), QStringLiteral("YES"));
            QDir().mkpath(QFileInfo(expand).absolutePath());
            cx::platform::Plist::writeFile(expand, m);
        }
        const QString websock = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("WebsockPropagationDetails")), {home});
        if (!websock.isEmpty() && QFile::exists(websock)) {
            QVariantMap m = cx::platform::Plist::readDictionary(websock);
            if (m.remove(user) > 0) cx::platform::Plist::writeFile(websock, m);
        }
    }
    if (machineDelete) {
        const QString lock = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("lockDetailsPath")), {user});
        if (!lock.isEmpty()) QFile::remove(lock);
    }
}

void RemoteManagement::stopAllOperationOnMachineDeleteForUser(const QString& user, const QString& profile, const QVariantMap& data) {
    if (data.isEmpty()) return;
    if (!cx::isSafePathComponent(user) || !cx::isSafePathComponent(profile)) {
        remoteTrace(QStringLiteral("Delete computer request refused: unusable names"));
        return;
    }
    remoteTrace(QStringLiteral("Delete Computer Request handled for User:%1  Profile: %2 Content:%3")
                    .arg(user, profile, QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(data)).toJson(QJsonDocument::Compact))));
    QVariantMap record = data;
    record.insert(QStringLiteral("loginType"), loginTypeOf(user, profile));
    saveRemoteManageInfoInRootForUser(data.value(QStringLiteral("cname")).toString(), record);
    const bool complete = data.contains(QStringLiteral("mid")) && data.contains(QStringLiteral("pname")) &&
                          data.contains(QStringLiteral("cname")) && data.contains(QStringLiteral("nname"));
    if (complete) {
        remoteTrace(QStringLiteral("Stopping and removing connected channel for User:%1 Profile : %2").arg(user, profile));
        if (host_.stopAllOperations) host_.stopAllOperations(user, profile);
    } else {
        remoteTrace(QStringLiteral("Delet computer request is not handled for User:%1 Profile : %2").arg(user, profile));
    }
    // Operations end first (at most 10 s); only then their settings files go.
    for (int i = 0; i < 10 && host_.operationExists && host_.operationExists(user, profile); ++i)
        if (!waitFor(1000)) return;
    removeUserSettingFiles(user, profile, true);
    removeSession(profile);
    TvUtility::updateTrustInfoForUserwithValue(user, 0);
    const SessionHost h = sessionHost();
    const QJsonObject logout{{"type", "logoutOnMachineDelete"}, {"data", QJsonObject{{"UserName", user}, {"Profile", profile}}}};
    if (h.sendToApp) h.sendToApp(logout, 100, profile, user);
    if (h.sendToMonitors) h.sendToMonitors(logout, 45, profile);
    remoteTrace(QStringLiteral("logoutOnMachineDelete message sent to App  on machine Delete for user : %1  profile: %2").arg(user, profile));
}

bool RemoteManagement::checkAccStatus(const QString& token, const QString& user, const QString& profile, const QString& macID,
                                      const QString& server) {
    remoteTrace(QStringLiteral("Check accstatus from daemon. \t\t\tUser: %1 Profile: %2").arg(user, profile));
    const QString st = reencodedToken(token);
    if (st.isEmpty() || server.isEmpty()) return false;
    const AccountStatusReply r = accountStatusRequest(server, st, user, macID, profile);
    // Only the reply's keys: its values may carry account data.
    const QJsonValue first = r.reply.json && r.reply.json->isArray() ? r.reply.json->toArray().first() : r.reply.json.value_or(QJsonValue());
    remoteTrace(QStringLiteral("Data received from server for Check accstatus: %1  \t\t\tUser: %2 Profile: %3")
                    .arg(first.toObject().keys().join(QLatin1Char(',')), user, profile));
    if (!r.item) return r.reply.type() == QLatin1String("noop");
    // Here a missing attribute reads as set (disabled, blocked).
    const bool disable = r.item->value(QStringLiteral("disable")).toString() != QLatin1String("0");
    const bool block = r.item->value(QStringLiteral("block")).toString() != QLatin1String("0");
    sendStartStopFor(sessionHost(), profile, disable, block);
    return !disable;
}

bool RemoteManagement::getAccStatusForParameter(const QString& parameter, const QString& token, const QString& user,
                                                const QString& profile, const QString& macID, const QString& server) {
    const QString st = reencodedToken(token);
    if (st.isEmpty() || server.isEmpty()) return false;
    const AccountStatusReply r = accountStatusRequest(server, st, user, macID, profile);
    if (!r.item) return false;
    const QString key = parameter == QLatin1String("hidden")    ? QStringLiteral("hiddenFlag")
                        : parameter == QLatin1String("disable") ? QStringLiteral("disable")
                        : parameter == QLatin1String("block")   ? QStringLiteral("block")
                                                                : QString();
    if (key.isEmpty() || !r.item->contains(key)) return false;
    return r.item->value(key).toString() == QLatin1String("1") || r.item->value(key).toString().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

QStringList RemoteManagement::getProfileListForUser(const QString& user) const {
    QStringList out;
    for (const QString& profile : host_.profiles ? host_.profiles() : machineProfiles()) {
        bool exists = false;
        const QVariantMap d = loginDetails(profile, &exists);
        if (exists && d.value(QStringLiteral("Username")).toString() == user) out << profile;
    }
    return out;
}

void RemoteManagement::removeAllSettingFilesForUser(const QString& user, bool sendLogout) {
    if (!cx::isSafePathComponent(user)) {
        remoteTrace(QStringLiteral("Settings removal refused: the account name is not usable"));
        return;
    }
    QStringList profiles;
    {
        std::lock_guard<std::mutex> g(sessionsLock_);
        for (const auto& [profile, s] : sessions_)
            if (s->userName() == user) profiles << profile;
    }
    for (const QString& profile : profiles) {
        remoteTrace(QStringLiteral("Machine deleted from classic view :stopping and removing connected channel for User:%1 in Profile:%2 ")
                        .arg(user, profile));
        removeSession(profile);
    }
    const QString lock = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("lockDetailsPath")), {user});
    if (!lock.isEmpty()) QFile::remove(lock);
    if (profiles.isEmpty()) profiles = getProfileListForUser(user);
    const SessionHost h = sessionHost();
    for (const QString& profile : profiles) {
        if (!cx::isSafePathComponent(profile)) continue;
        if (host_.stopUserWork) host_.stopUserWork(user, profile);
        stopPropagationChannelforUserforProfile(user, profile);
        stopAdminChannelForUser(user);
        saveRemoteManageInfoInRootForUser(user, QVariantMap{{"loginType", loginTypeOf(user, profile)},
                                                            {"cname", user},
                                                            {"pname", profile},
                                                            {"mid", TvUtility::machineID()},
                                                            {"hname", TvUtility::machineName()}});
        removeUserSettingFiles(user, profile, false);
        TvUtility::updateTrustInfoForUserwithValue(user, 0);
        if (!sendLogout) continue;
        const QJsonObject logout{{"type", "logoutOnMachineDelete"}, {"data", QJsonObject{{"UserName", user}, {"Profile", profile}}}};
        if (h.sendToApp) h.sendToApp(logout, 100, profile, user);
        if (h.sendToMonitors) h.sendToMonitors(logout, 45, profile);
        remoteTrace(QStringLiteral("logoutOnMachineDelete message sent to App  on machine Delete from cloud or user : %1  profile: %2")
                        .arg(user, profile));
    }
}

void RemoteManagement::removeSettingFilesInBackground(const QString& user) {
    runTask([this, user] { removeAllSettingFilesForUser(user, false); });
}

void RemoteManagement::sendIPCForAccountCancelled(const QString& user, const QString& profile) {
    const SessionHost h = sessionHost();
    const QJsonObject logout{{"type", "logoutOnCancelAccount"}, {"data", QJsonObject{{"UserName", user}, {"Profile", profile}}}};
    if (h.sendToApp) h.sendToApp(logout, 100, profile, user);
    if (h.sendToMonitors) h.sendToMonitors(logout, 52, profile);
    daemonTrace(QStringLiteral("logoutOnCancelAccount message sent to App or user : %1  profile: %2").arg(user, profile));
}

std::function<void(const QString&, const QString&)> RemoteManagement::accountCancelledHandler() {
    return [guard = observerGuard_](const QString& user, const QString& profile) {
        std::lock_guard<std::mutex> g(guard->lock);
        if (guard->self) guard->self->sendIPCForAccountCancelled(user, profile);
    };
}

void RemoteManagement::sendAlertStatusOnOverInstallationForUser(const QString& user, const QString& profile) {
    if (!cx::isSafePathComponent(user) || !cx::isSafePathComponent(profile)) return;
    const QString home = cx::platform::UserDatabase::homeDirectory(profile);
    if (home.isEmpty()) return;
    const QString done = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("lastOperationStatus")), {home});
    if (!done.isEmpty() && QFile::exists(done)) return;
    const QVariantMap settings = cx::platform::readUserPlist(
                                     cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("NotificationDetailsFilePath")), {home, user}),
                                     profile)
                                     .toMap();
    QVariantList alerts;
    auto alert = [&](const char* text) { alerts << QVariantMap{{"AlertString", QString::fromUtf8(text)}, {"AlertOperation", true}}; };
    if (!settings.value(QStringLiteral("desktopNotfnState")).toBool()) alert("Show desktop notification option is not selected");
    if (!settings.value(QStringLiteral("startMissedJobState")).toBool())
        alert("Start the missed backup when computer is turned on option is not selected");
    if (host_.hasSchedule && !host_.hasSchedule(user, profile)) alert("There are no scheduled jobs");
    if (alerts.isEmpty()) return;
    cx::platform::NotificationCenter::defaultCenter().postNotification(
        QStringLiteral("logOperationStatus"), {},
        QVariantMap{{"ProfileName", profile}, {"UserName", user}, {"Type", "RegisterAlerts"}, {"Data", alerts}});
}

void RemoteManagement::pullPropagationDataForUser(const QString& user, const QString& macID, const QString& server,
                                                  const QString& token, const QString& profile) {
    (void)macID;
    const QString st = reencodedToken(token);
    if (st.isEmpty() || server.isEmpty()) return;
    const auto data = pulledData(propagationPull(server, user, st));
    if (data && host_.applyStore) host_.applyStore(QStringLiteral("PropagatedData"), user, profile, *data);
}

void RemoteManagement::pullPropagationDataFromDBForUser(const QString& user, const QString& parent, const QString& macID,
                                                        const QString& server, const QString& token, const QString& profile,
                                                        bool isSubAccount) {
    (void)macID;
    remoteTrace(QStringLiteral("Pull propagation data from DB  User:%1  : Profile  %2").arg(user, profile));
    if (server.isEmpty()) return;
    const QString account = (parent.isEmpty() ? user : parent).toLower();
    const QVariantMap content{{"cname", user}, {"aname", account}, {"pname", account}, {"mid", account}, {"operation", "custom"}};
    std::optional<QJsonObject> reply;
    if (host_.useDbWebSocket)
        reply = readWriteDB(DBReadWriteWebSocketConnection::Read, settingsDatabaseUrl(server, account, true), content,
                            QStringLiteral("all"), token);
    else
        reply = synchronousRestCall(remoteUrl(server, QStringLiteral("sub")),
                                    getHTTPBodyForRestCalls(content, plainBase64(account) + QStringLiteral("/prop"), QStringLiteral("all"),
                                                            QStringLiteral("read"), QStringLiteral("custom")),
                                    token, 1);
    if (!reply) {
        remoteTrace(QStringLiteral("data read is nil for pull propagation data from DB  User:%1  : Profile  %2").arg(user, profile));
        return;
    }
    const QJsonArray list = reply->value(QStringLiteral("content")).toArray();
    if (!list.isEmpty() && list.first().toObject().contains(QStringLiteral("output"))) {
        remoteTrace(QStringLiteral("db record not found for pull propagation data from DB  User:%1  : Profile  %2 output %3")
                        .arg(user, profile, list.first().toObject().value(QStringLiteral("output")).toVariant().toString()));
        return;
    }
    if (host_.applyStore)
        host_.applyStore(QStringLiteral("WebsockPropagationData"), user, profile,
                         QVariantMap{{"reply", reply->toVariantMap()}, {"parent", parent}, {"isSubAcc", isSubAccount}});
}

void RemoteManagement::checkForAccountPropagatedDataForAllUsers() {
    std::vector<std::pair<QString, std::shared_ptr<ConnectedChannels>>> all;
    {
        std::lock_guard<std::mutex> g(sessionsLock_);
        for (const auto& [p, s] : sessions_) all.emplace_back(p, s);
    }
    QStringList names;
    for (const auto& [p, s] : all) names << p;
    remoteTrace(QStringLiteral("Fetching accounts to pull account propagated data after network connectivity for accounts on profiles %1")
                    .arg(names.join(QLatin1Char(','))));
    struct Account {
        QString token, server;
        QStringList profiles;
        bool polling = false;
    };
    std::map<QString, Account> accounts;
    for (const auto& [profile, s] : all) {
        auto it = accounts.find(s->userName());
        if (it != accounts.end()) {
            it->second.profiles << profile;
            continue;
        }
        const QString token = s->getServerTime();
        if (s->serverIP().isEmpty() || token.isEmpty()) {
            remoteTrace(QStringLiteral("No server or token to pull account propagated data for account %1 on profile %2").arg(s->userName(), profile));
            continue;
        }
        accounts.emplace(s->userName(), Account{token, s->serverIP(), {profile}, s->shouldFollowPollingFlow()});
    }
    for (const auto& [user, a] : accounts) {
        if (!a.polling || stopping_) continue;
        remoteTrace(QStringLiteral("Pulling account propagated data after network connectivity for user %1").arg(user));
        const auto data = pulledData(propagationPull(a.server, user, a.token));
        if (!data || !host_.applyStore) continue;
        for (const QString& profile : a.profiles) host_.applyStore(QStringLiteral("PropagatedData"), user, profile, *data);
    }
}

}  // namespace cx::remote
