#include "daemon/remote/ConnectedChannels.h"

#include <QJsonDocument>

#include <QFile>

#include "common/SafeNames.h"
#include "common/TransportEncoding.h"
#include "common/platform/Clock.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+AccountState.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/remote/WebSocketChannel.h"

namespace cx::remote {

namespace {
constexpr qint64 kTickMs = 10000;
constexpr qint64 kAliveMs = 25000;
constexpr qint64 kBrowserSleepMs = 10000;
constexpr qint64 kTokenGuardSeconds = 120;
constexpr qint64 kStaleSeconds = 299;

qint64 nowSeconds() { return cx::platform::Clock::instance().nowMs() / 1000; }

QString withSeconds(qint64 seconds) { return QString::asprintf("%lld.000000", static_cast<long long>(seconds)); }
}  // namespace

BrowserState browserStateFor(qint64 serverClock, const QJsonObject& record, const QString& ownStage) {
    const qint64 time = record.value(QStringLiteral("time")).toVariant().toString().toLongLong();
    if (time == 0 || serverClock == 0) return BrowserState::Skip;
    if (serverClock - time > kStaleSeconds) return BrowserState::Stale;
    return record.value(QStringLiteral("stage")).toString() == ownStage ? BrowserState::LiveHere : BrowserState::LiveElsewhere;
}

ConnectedChannels::ConnectedChannels(SessionHost host) : host_(std::move(host)) {}

ConnectedChannels::~ConnectedChannels() { shutdown(); }

bool ConnectedChannels::waitFor(qint64 ms) {
    std::unique_lock<std::mutex> lock(waitLock_);
    const qint64 scaled = std::max<qint64>(1, cx::platform::Clock::instance().scaledMs(ms));
    wake_.wait_for(lock, std::chrono::milliseconds(scaled), [this] { return stop_.load(); });
    return !stop_.load();
}

void ConnectedChannels::setParams(const QVariantMap& params) {
    macID_ = TvUtility::machineIDForRemoteMange();
    machineName_ = TvUtility::machineName();
    userName_ = params.value(QStringLiteral("userName")).toString();
    profileName_ = params.value(QStringLiteral("profileName")).toString();
    channelParams_ = params;
    passwd_ = params.value(QStringLiteral("passwd")).toString();
    mpc_ = TvUtility::mpcNameForAccountUser(userName_);
    if (mpc_.startsWith(QLatin1Char('/'))) mpc_.remove(0, 1);
    parentName_ = params.value(QStringLiteral("parentName")).toString();
    remoteAccessStarted_ = false;
    const QString https = params.value(QStringLiteral("remote_manage_server_https")).toString();
    // The older key names a host too; it is reached over https like the other.
    serverIP_ = !https.isEmpty() ? https : params.value(QStringLiteral("remotemanageServer")).toString();
    if (!https.isEmpty()) httpsServerDomainName_ = https;
    polling_ = TvUtility::shouldFollowPollingFlowForUserforProfile(userName_, profileName_);
    disabled_ = params.value(QStringLiteral("disableState")).toBool();
    if (!https.isEmpty())
        remoteTrace(QStringLiteral("Connected Channel started with new HTTPS flow with https  %1 for user %2 profile %3")
                        .arg(serverIP_, userName_, profileName_));
    else
        remoteTrace(QStringLiteral("Connected Channel started with the older server key (https only) %1 for user %2 profile %3")
                        .arg(serverIP_, userName_, profileName_));
    network_ = true;
    awake_ = true;
    remoteTrace(QStringLiteral("Entered into setparams"));
    const QString token = params.value(QStringLiteral("RemoteServerTime")).toString();
    if (!params.contains(QStringLiteral("RemoteServerTime"))) {
        remoteTrace(QStringLiteral("Remote access not started as ST not available. \t\t\tUser: %1 Profile: %2")
                        .arg(userName_, profileName_));
        remoteAccessStarted_ = false;
        return;
    }
    {
        std::lock_guard<std::mutex> g(tokenLock_);
        serverTime_ = cx::transport::encryptServerTime(cx::transport::decrtyptServerTime(token));
        incrementTimer_ = cx::transport::decrtyptServerTime(serverTime_).toLongLong();
    }
    startTimerThread();
    if (polling_) {
        startRemoteAccess();
        return;
    }
    if (disabled_) {
        remoteTrace(QStringLiteral("Remote access not started as disable state is YES \t\t\tUser: %1 Profile: %2")
                        .arg(userName_, profileName_));
    } else if (!host_.isNetworkReachable || host_.isNetworkReachable()) {
        startWebsocketFlow(QStringLiteral("0"));
    } else {
        remoteTrace(QStringLiteral("NO internet available \t\t\tUser: %1 Profile: %2").arg(userName_, profileName_));
    }
}

void ConnectedChannels::startTimerThread() {
    std::lock_guard<std::mutex> g(threadsLock_);
    if (timerStarted_ || stop_) return;
    timerStarted_ = true;
    threads_.emplace_back([this] {
        while (waitFor(kTickMs)) tempServerTime();
    });
}

void ConnectedChannels::tempServerTime() {
    std::lock_guard<std::mutex> g(tokenLock_);
    incrementTimer_ += 10;
    serverTime_ = cx::transport::encryptServerTime(withSeconds(incrementTimer_));
}

QString ConnectedChannels::getServerTime() const {
    std::lock_guard<std::mutex> g(tokenLock_);
    return serverTime_;
}

QString ConnectedChannels::decodedServerTime() const {
    std::lock_guard<std::mutex> g(tokenLock_);
    return serverTime_.isEmpty() ? QString() : withSeconds(cx::transport::decrtyptServerTime(serverTime_).toLongLong());
}

void ConnectedChannels::resetServerTime() {
    const QString key = QStringLiteral("%1_%2").arg(userName_, profileName_);
    if (!polling_) {
        remoteTrace(QStringLiteral(" resetServerTime called : resetTimerDetailsKey = %1 ").arg(key));
        daemonTrace(QStringLiteral(" resetServerTime called : resetTimerDetailsKey = %1 ").arg(key));
        std::lock_guard<std::mutex> g(tokenLock_);
        const QDateTime now = cx::platform::Clock::instance().now();
        if (lastReset_.isValid() && lastReset_.secsTo(now) <= kTokenGuardSeconds) {
            const QString line = QStringLiteral("ResetServer timecalled in  less than 120 seconds found for user %1 profile %2\n")
                                     .arg(userName_, profileName_);
            remoteTrace(line);
            daemonTrace(line);
            return;
        }
        remoteTrace(QStringLiteral("ResetServer timecalled for more than 120 seconds"));
        daemonTrace(QStringLiteral("ResetServer timecalled for more than 120 seconds"));
        lastReset_ = now;
    }
    const QString password = tarvexExtension::newDecryptString(passwd_);
    const QByteArray body =
        QStringLiteral("uid=%1&pwd=%2").arg(formValue(userName_), formValue(password)).toUtf8();
    const RemoteReply reply = accountServerCall(QStringLiteral("/caldrix/viewjsp/RemoteLogin.jsp"), body, 0);
    if (reply.error && reply.error->domain != QLatin1String("JSON"))
        remoteTrace(QStringLiteral("Error occurred while trying to reset ST after auth failed error : %1 User: %2 Profile: %3")
                        .arg(reply.error->description, userName_, profileName_));
    remoteTrace(QStringLiteral("Reset Server time called due to user Auth failed. RemoteLogin User: %1 Profile: %2")
                    .arg(userName_, profileName_));
    if (!reply.data.isEmpty()) {
        remoteTrace(QStringLiteral("Token reply received for user %1 profile %2").arg(userName_, profileName_));
        const QString token = reply.json && reply.json->isObject()
                                  ? reply.json->toObject().value(QStringLiteral("token")).toString()
                                  : QString();
        const qint64 seconds = cx::transport::decrtyptServerTime(
                                   cx::transport::encryptServerTime(cx::transport::decrtyptServerTime(token)))
                                   .toLongLong();
        if (!token.isEmpty() && seconds > 0) {
            std::lock_guard<std::mutex> g(tokenLock_);
            incrementTimer_ = seconds;  // "st" follows at the next tick
            return;
        }
        if (!reply.json)
            remoteTrace(QStringLiteral("Error occurred while trying to reset ST after auth failed ENCODE ERROR : %1 User: %2 Profile: %3")
                            .arg(reply.error ? reply.error->description : QString(), userName_, profileName_));
    }
    waitFor(2000);
}

RemoteReply ConnectedChannels::httpsCall(const QString& endpoint, const QByteArray& body) {
    return cx::remote::httpsCall(remoteUrl(serverIP_, endpoint), body);
}

void ConnectedChannels::registerMac() {
    machineName_ = TvUtility::machineName();
    remoteTrace(QStringLiteral("Registering MacID: %1 User: %2 Profile: %3 machinename %4")
                    .arg(macID_, userName_, profileName_, machineName_));
    // Every value form-encoded on its own, so a name holding "&" or "=" stays one value.
    const QString u = formValue(lowerUser());
    const QString body = QStringLiteral("?cname=%1&aname=%2&pname=%3&mid=%4&ver=zeb007&hname=%5&nname=%6&type=mac&st=%7&ct=0&osname=%8")
                             .arg(u, u, formValue(profileName_), formValue(macID_), formValue(machineName_), formValue(mpc_),
                                  formValue(getServerTime()), formValue(TvUtility::getMacOSVersion()));
    const RemoteReply reply = httpsCall(QStringLiteral("cdpush"), body.toUtf8());
    if (reply.error)
        remoteTrace(QStringLiteral("Error (https)code : %1  while registering User: %2 Profile: %3 ")
                        .arg(reply.error->code)
                        .arg(userName_, profileName_));
    TvUtility::removeMachineDeleteEntryForUserandProfile(userName_, profileName_);
}

void ConnectedChannels::stopProgressWeb(const QString& opType, const QString& progressType, const QString& browserId) {
    const QString item = QStringLiteral(
                             "<item desc=\"?fullstop\" fname=\"\" type=\"\" fsize=\"\" cumsize=\"\" totrfsize=\"\" trfrate=\"\" "
                             "totpers=\"\" telapse=\"\" tleft=\"\" bckstart=\"0\" opType=\"%1\" username=\"%2\" prgtype=\"%3\" />")
                             .arg(opType, userName_, progressType);
    const QString cname = formValue(QStringLiteral("%1%2%3%4_progress").arg(lowerUser(), macID_, profileName_, browserId));
    const RemoteReply reply = httpsCall(QStringLiteral("push"),
                                        QStringLiteral("?cname=%1&content=%2&st=%3")
                                            .arg(cname, formValue(cx::transport::encodePerRequirement(item)),
                                                 formValue(getServerTime()))
                                            .toUtf8());
    if (reply.error)
        remoteTrace(QStringLiteral("Error code : %1  while stopping progress at remote User: %2 Profile: %3 ")
                        .arg(reply.error->code)
                        .arg(userName_, profileName_));
}

QString ConnectedChannels::getAname() const { return parentName_.isEmpty() ? userName_ : parentName_; }

bool ConnectedChannels::hasWebSocket() const {
    std::lock_guard<std::mutex> g(const_cast<std::mutex&>(socketLock_));
    return webSocket_ != nullptr;
}

// --- websocket flow ---------------------------------------------------------

void ConnectedChannels::registerMacUsingWebSocketConnection(const QString& dk) {
    // The registration record goes to the settings database's "userinformation" table.
    QVariantMap record{{"cname", lowerUser()},   {"aname", getAname().toLower()}, {"pname", profileName_},
                       {"mid", macID_},          {"ver", "zeb007"},                {"hname", machineName_},
                       {"nname", mpc_},          {"os", "mac"},                    {"ct", "0"},
                       {"dk", dk},               {"status", "1"},                  {"alert", ""},
                       {"blc", ""},              {"la", ""},                       {"sf", ""},
                       {"osname", TvUtility::getMacOSVersion()}};
    if (host_.useDbWebSocket) record.insert(QStringLiteral("appver"), TvUtility::getUserAgent().section(QLatin1Char(':'), -1));
    const auto reply = writeToDB(QStringLiteral("userinformation"), QVariantMap{{"content", record}});
    if (!reply)
        remoteTrace(QStringLiteral("Error while registering over the websocket flow User: %1 Profile: %2 ").arg(userName_, profileName_));
    TvUtility::removeMachineDeleteEntryForUserandProfile(userName_, profileName_);
}

void ConnectedChannels::startWebsocketFlow(const QString& dk) {
    registerMacUsingWebSocketConnection(dk);
    {
        std::lock_guard<std::mutex> g(socketLock_);
        if (stop_) return;
        std::weak_ptr<ConnectedChannels> weak = weak_from_this();
        WebSocketChannel::Session s;
        s.getServerTime = [weak] {
            auto self = weak.lock();
            return self ? self->getServerTime() : QString();
        };
        s.setIsRemoteAccessStarted = [weak](bool v) {
            if (auto self = weak.lock()) self->remoteAccessStarted_ = v;
        };
        s.resetServerTime = [weak] {
            if (auto self = weak.lock()) self->resetServerTime();
        };
        s.canReconnect = [weak] {
            auto self = weak.lock();
            return self && !self->stop_ && self->network_ && self->awake_;
        };
        WebSocketChannel::Identity id{userName_, profileName_, parentName_,
                                      channelParams_.contains(QStringLiteral("parentName")), macID_, serverIP_};
        webSocket_ = std::make_unique<WebSocketChannel>(id, std::move(s));
    }
    initializePersistence();
    runDetached([this] { pushDeviceInfoAndPullAllSettingsOnBucketAdoption(); });
}

void ConnectedChannels::stopWebSocket() {
    std::unique_ptr<WebSocketChannel> ws;
    {
        std::lock_guard<std::mutex> g(socketLock_);
        ws = std::move(webSocket_);
    }
    ws.reset();
}

// --- stop, enable, network, sleep ----------------------------------------

void ConnectedChannels::setStopOperation(bool stop) {
    if (!stop) return;
    stop_ = true;
    timeMacActive_ = false;
    wake_.notify_all();
    if (!polling_) stopWebSocket();
}

void ConnectedChannels::shutdown() {
    setStopOperation(true);
    stopWebSocket();
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> g(threadsLock_);
            threads.swap(threads_);
        }
        if (threads.empty()) break;
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
}

void ConnectedChannels::enableRemoteManage(bool enable) {
    if (enable == !disabled_) return;
    if (enable) {
        disabled_ = false;
        if (polling_) {
            registerMac();
        } else if (!host_.isNetworkReachable || host_.isNetworkReachable()) {
            startWebsocketFlow(QStringLiteral("0"));
            return;
        }
        initializePersistence();
        return;
    }
    disabled_ = true;
    if (polling_) {
        stoptMachineChannels();
        std::lock_guard<std::mutex> g(browsersLock_);
        connectedBrowsers_.clear();
    } else {
        registerMacUsingWebSocketConnection(QStringLiteral("1"));
        stopWebSocket();
    }
}

void ConnectedChannels::networkReachability(int rechability) {
    if (rechability != 1) {
        network_ = false;
        return;
    }
    if (network_ && remoteAccessStarted_) return;
    network_ = true;
    if (!remoteAccessStarted_) {
        remoteAccessStarted_ = true;
        remoteTrace(QStringLiteral("Restarting remote acces on internet rechability. \t\t\tUser: %1 Profile: %2")
                        .arg(userName_, profileName_));
        if (host_.restartAfterNetwork) host_.restartAfterNetwork(userName_, profileName_);
    } else if (!stop_) {
        runDetached([this] { updateLastBackupStatusToServer(); });
    }
}

void ConnectedChannels::machineSleepWake(bool awake) {
    if (polling_) return;
    if (!awake) {
        awake_ = false;
        setStopOperation(true);
        return;
    }
    if (awake_ && remoteAccessStarted_) return;
    awake_ = true;
    if (!remoteAccessStarted_) {
        remoteAccessStarted_ = true;
        remoteTrace(QStringLiteral("Resetting server time after Machine wake notification rechability. \t\t\tUser: %1 Profile: %2")
                        .arg(userName_, profileName_));
        if (host_.restartAfterNetwork) host_.restartAfterNetwork(userName_, profileName_);
    }
}

// --- dashboard queue --------------------------------------------------------

QString ConnectedChannels::channelNameFor(const QString& type) const {
    const QString u = lowerUser(), m = macID_, p = profileName_;
    if (type == QLatin1String("OnlineBackupSet")) return QStringLiteral("%1%2%3%4_%5").arg(u, m, p, QStringLiteral("Default BackupSet"), p);
    if (type == QLatin1String("LocalBackupSet")) return QStringLiteral("%1%2%3LocalBackupSet_%4").arg(u, m, p, p);
    if (type == QLatin1String("Settings")) return QStringLiteral("%1%2%3_setting").arg(u, m, p);
    if (type == QLatin1String("Scheduler")) return QStringLiteral("%1%2%3_sch").arg(u, m, p);
    if (type == QLatin1String("ArchiveCleanup")) return QStringLiteral("%1%2%3_archivecleanup").arg(u, m, p);
    if (type == QLatin1String("Log")) return QStringLiteral("%1%2_log").arg(u, m);
    if (type == QLatin1String("AccountStatus")) return QStringLiteral("%1%2%3_accstatus").arg(u, m, p);
    return {};
}

void ConnectedChannels::enqueue(const QString& type, const QString& data) {
    std::lock_guard<std::mutex> g(queueLock_);
    requestQueue_.push_back({type, data});
}

void ConnectedChannels::initializePersistence() {
    remoteTrace(QStringLiteral("Initialize persistence. \t\t\tUser: %1 Profile: %2").arg(userName_, profileName_));
    auto value = [this](const QString& kind) {
        return host_.storeValue ? host_.storeValue(kind, userName_, profileName_, polling_) : QString();
    };
    auto queue = [this](const QString& type, const QString& v) {
        if (!v.isEmpty()) enqueue(type, polling_ ? cx::transport::encodePerRequirement(v) : v);
    };
    queue(QStringLiteral("ArchiveCleanup"), value(QStringLiteral("ArchiveCleanup")));
    if (polling_) {
        queue(QStringLiteral("OnlineBackupSet"), value(QStringLiteral("OnlineBackupSet")));
        queue(QStringLiteral("LocalBackupSet"), value(QStringLiteral("LocalBackupSet")));
    } else {
        addBackupSetDetailsToPersistentQueue(QString());
    }
    queue(QStringLiteral("Scheduler"), value(QStringLiteral("Scheduler")));
    queue(QStringLiteral("Settings"), value(QStringLiteral("Settings")));
    addLogChangesToPersistentQueue();
    updatePersistentStorage(false);
}

void ConnectedChannels::addLogChangesToPersistentQueue() {
    const QString v = host_.storeValue ? host_.storeValue(QStringLiteral("Log"), userName_, profileName_, polling_) : QString();
    if (polling_) enqueue(QStringLiteral("Log"), cx::transport::encodePerRequirement(v.isEmpty() ? QStringLiteral("\r\n") : v));
    else enqueue(QStringLiteral("Log"), v);
}

void ConnectedChannels::updateLogs(const QVariantMap& userInfo) {
    if (stop_ || userInfo.value(QStringLiteral("ProfileName")).toString() != profileName_ ||
        userInfo.value(QStringLiteral("UserName")).toString() != userName_)
        return;
    const QString type = userInfo.value(QStringLiteral("Type")).toString();
    if (type != QLatin1String("BackupStatus") && type != QLatin1String("LastActivity")) return;
    if (!polling_ && hasWebSocket()) pushDataForChannel(QStringLiteral("log"));
    addLogChangesToPersistentQueue();
    updatePersistentStorage(false);
}

void ConnectedChannels::addBackupSetDetailsToPersistentQueue(const QString& kind) {
    const struct {
        const char* store;
        const char* type;
        const char* kind;
    } sets[]{{"OnlineBackupSetSizeDetails", "OnlineBackupSetSizeDetails", "online"},
             {"LocalBackupSetSizeDetails", "LocalBackupSetSizeDetails", "local"}};
    for (const auto& s : sets) {
        if (!kind.isEmpty() && kind != QLatin1String(s.kind)) continue;
        const QString details = host_.storeValue ? host_.storeValue(QLatin1String(s.store), userName_, profileName_, false) : QString();
        if (!details.isEmpty()) enqueue(QLatin1String(s.type), details);
    }
}

void ConnectedChannels::updateLastBackupStatusToServer() {
    if (!polling_ || getServerTime().isEmpty()) return;
    if (!waitFor(1000)) return;
    if (!cx::isSafePathComponent(userName_)) return;
    const QString path = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("LastBackupStatus")), {userName_});
    QFile f(path);
    if (path.isEmpty() || !f.exists() || !f.open(QIODevice::ReadOnly)) return;
    // One short status item; a file that grew beyond that is not sent whole.
    const QString text = QString::fromUtf8(f.read(64 * 1024));
    f.close();
    remoteTrace(QStringLiteral("Updating last backup status after network connection for user : %1").arg(userName_));
    const QString cname = QStringLiteral("%1%2%3_bkpstatus").arg(lowerUser(), macID_, profileName_);
    const RemoteReply reply = httpsCall(QStringLiteral("push"), QStringLiteral("?cname=%1&content=%2&st=%3&ps=1")
                                                                     .arg(formValue(cname), formValue(cx::transport::encodePerRequirement(text)),
                                                                          formValue(getServerTime()))
                                                                     .toUtf8());
    if (reply.error || reply.data.isEmpty())
        remoteTrace(QStringLiteral("error while updating last backup status after network connection for user : %1").arg(userName_));
    else
        remoteTrace(QStringLiteral("SuccessFully updated last backup status after network connection for user : %1").arg(userName_));
}

void ConnectedChannels::pushDataToDBForChannelType(const QString& kind) {
    const QString type = kind == QLatin1String("archivecleanup") ? QStringLiteral("ArchiveCleanup") : kind;
    static const QStringList known{"OnlineBackupSet", "LocalBackupSet", "Settings", "Scheduler", "ArchiveCleanup"};
    if (known.contains(type) && (polling_ || (type != QLatin1String("OnlineBackupSet") && type != QLatin1String("LocalBackupSet")))) {
        const QString v = host_.storeValue ? host_.storeValue(type, userName_, profileName_, polling_) : QString();
        if (!v.isEmpty()) enqueue(type, polling_ ? cx::transport::encodePerRequirement(v) : v);
    }
    updatePersistentStorage(false);
}

void ConnectedChannels::updatePersistentStorage(bool checkAccStatus) {
    std::lock_guard<std::mutex> flush(persistentLock_);
    for (;;) {
        QueueItem item;
        {
            std::lock_guard<std::mutex> g(queueLock_);
            if (requestQueue_.empty()) break;
            item = std::move(requestQueue_.front());
            requestQueue_.pop_front();
        }
        if (!polling_) {
            {
                std::lock_guard<std::mutex> g(queueLock_);
                requestQueue_.push_front(std::move(item));
            }
            updatePersistentStorageForWebSocketFlow();
            break;
        }
        const QString cname = channelNameFor(item.type);
        if (cname.isEmpty()) continue;
        const QString content = item.type == QLatin1String("AccountStatus") ? cx::transport::encodePerRequirement(item.data) : item.data;
        // Error or empty reply: posted again after 2 s, three posts at most.
        for (int attempt = 0; attempt < 3 && !stop_; ++attempt) {
            const RemoteReply reply =
                httpsCall(QStringLiteral("push"), QStringLiteral("?cname=%1&content=%2&ps=1&st=%3")
                                                      .arg(formValue(cname), formValue(content), formValue(getServerTime()))
                                                      .toUtf8());
            if (!reply.error && !reply.data.isEmpty()) break;
            if (!waitFor(2000)) break;
        }
    }
    if (checkAccStatus && polling_ && !stop_) this->checkAccStatus();
}

// --- polling flow -----------------------------------------------------------

void ConnectedChannels::startRemoteAccess() {
    remoteAccessStarted_ = true;
    remoteTrace(QStringLiteral("Connected Channels for remote web access start. \t\t\tUser: %1 Profile: %2 disableState : %3")
                    .arg(userName_, profileName_)
                    .arg(int(disabled_.load())));
    {
        std::lock_guard<std::mutex> g(threadsLock_);
        if (!monitorStarted_ && !stop_) {
            monitorStarted_ = true;
            threads_.emplace_back([this] { monitorConnectedBrowsers(); });
        }
    }
    runDetached([this] { updateLastBackupStatusToServer(); });
    if (!disabled_) {
        registerMac();
        initializePersistence();
    }
    runDetached([this] { pushDeviceInfoAndPullAllSettingsOnBucketAdoption(); });
}

void ConnectedChannels::monitorConnectedBrowsers() {
    remoteTrace(QStringLiteral("Monitoring for Browsers. \t\t\tUser: %1 Profile: %2").arg(userName_, profileName_));
    int authFailures = 0;
    while (!stop_) {
        while (disabled_) {
            if (!waitFor(kBrowserSleepMs)) break;
        }
        if (stop_) break;
        const RemoteReply reply =
            httpsCall(QStringLiteral("sub"), QStringLiteral("?cname=%1&seq=1&ps=1&st=%2")
                                                 .arg(formValue(lowerUser() + QStringLiteral("_browser")), formValue(getServerTime()))
                                                 .toUtf8());
        if (reply.error)
            remoteTrace(QStringLiteral("Error code : %1  while monitoring browsers User: %2 Profile: %3 ")
                            .arg(reply.error->code)
                            .arg(userName_, profileName_));
        if (reply.isAuthFailure()) {
            remoteTrace(QStringLiteral("Retrying Remote script call for user :%1 due to user authentication failed with retry "
                                       "count %2 while moniotring browsers")
                            .arg(userName_)
                            .arg(authFailures + 1));
            if (authFailures > 0 && !waitFor(120000)) break;
            resetServerTime();
            ++authFailures;
        } else if (reply.json && reply.json->isObject()) {
            QJsonValue content = reply.content();
            if (content.isString()) {
                // A transport-encoded payload.
                content = QJsonDocument::fromJson(cx::transport::decodePerRequirement(content.toString()).toUtf8()).object();
            }
            const QJsonArray browsers = content.toObject().value(QStringLiteral("browser")).toArray();
            const QJsonArray devices = content.toObject().value(QStringLiteral("device")).toArray();
            if (!browsers.isEmpty())
                setMachineListWithJSONData(browsers, decodedServerTime().left(10).toLongLong());
            if (!devices.isEmpty()) {
                runDetached([this, devices] { checkForDeviceInfo(devices); });
            }
        }
        if (!waitFor(kBrowserSleepMs)) break;
    }
    timeMacActive_ = false;
    std::lock_guard<std::mutex> g(browsersLock_);
    connectedBrowsers_.clear();
}

void ConnectedChannels::setMachineListWithJSONData(const QJsonArray& browsers, qint64 serverClock) {
    const QString ownStage = macID_ + profileName_;
    QJsonArray stale;
    for (const QJsonValue& v : browsers) {
        const QJsonObject record = v.toObject();
        if (record.isEmpty()) continue;
        const QString bid = record.value(QStringLiteral("bid")).toString();
        const BrowserState state = browserStateFor(serverClock, record, ownStage);
        if (state == BrowserState::Skip) continue;
        if (state == BrowserState::Stale) {
            remoteTrace(QStringLiteral("Difference between browser server time and self server time more than 5 mins %1")
                            .arg(QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact))));
            std::lock_guard<std::mutex> g(browsersLock_);
            if (connectedBrowsers_.removeAll(bid) > 0) stale.append(record);
        } else {
            bool added = false;
            if (state == BrowserState::LiveHere) {
                std::lock_guard<std::mutex> g(browsersLock_);
                if (!connectedBrowsers_.contains(bid)) {
                    connectedBrowsers_.append(bid);
                    added = true;
                }
            }
            if (added) {
                initializePersistence();
                startMachineChannels();
                // The browser's polling channel operations are not built yet:
                // its progress is stopped, its data comes from the queue.
                remoteTrace(QStringLiteral("Start operation channels for browser: %1 User: %2 Profile: %3").arg(bid, userName_, profileName_));
                stopProgressWeb(QStringLiteral("Backup"), QStringLiteral("1"), bid);
                stopProgressWeb(QStringLiteral("Restore"), QStringLiteral("3"), bid);
            } else if (state == BrowserState::LiveElsewhere) {
                startMachineChannels();
            }
            updatePersistentStorage(false);
        }
        if (!stale.isEmpty()) {
            removeInactiveBrowsers(stale);
            stale = QJsonArray();
        }
    }
}

void ConnectedChannels::removeInactiveBrowsers(const QJsonArray& stale) {
    remoteTrace(QStringLiteral("Removing inactive browsers: %1 User: %2 Profile: %3")
                    .arg(QString::fromUtf8(QJsonDocument(stale).toJson(QJsonDocument::Compact)), userName_, profileName_));
    for (const QJsonValue& v : stale) {
        const QJsonObject r = v.toObject();
        const QString bid = r.value(QStringLiteral("bid")).toString(), stage = r.value(QStringLiteral("stage")).toString();
        const RemoteReply reply = httpsCall(
            QStringLiteral("cbpush"), QStringLiteral("?cname=%1&bid=%2&pname=%3&stage=%4&seq=1&ps=1&st=%5&rm=1")
                                          .arg(formValue(lowerUser() + QStringLiteral("_browser")), formValue(bid),
                                               formValue(profileName_), formValue(stage), formValue(getServerTime()))
                                          .toUtf8());
        remoteTrace(QStringLiteral("Removed browser info  \t\t User: %1 Profile: %2 browserID: %3 stage %4")
                        .arg(userName_, profileName_, bid, stage));
        if (reply.error)
            remoteTrace(QStringLiteral("Error (https)code : %1  while removing browser info of  User: %2 Profile: %3 ")
                            .arg(reply.error->code)
                            .arg(userName_, r.value(QStringLiteral("pname")).toString()));
    }
}

void ConnectedChannels::startMachineChannels() {
    if (timeMacActive_.exchange(true)) return;
    std::lock_guard<std::mutex> g(threadsLock_);
    if (stop_) return;
    threads_.emplace_back([this] { writeActiveTimeInServer(); });
}

void ConnectedChannels::stoptMachineChannels() { timeMacActive_ = false; }

void ConnectedChannels::writeActiveTimeInServer() {
    while (timeMacActive_ && !stop_) {
        const QString content =
            cx::transport::encodePerRequirement(QStringLiteral("<item alivetime=\"%1\"/>").arg(decodedServerTime()));
        const QString cname = formValue(QStringLiteral("%1%2%3_sysalive").arg(lowerUser(), macID_, profileName_));
        const RemoteReply reply = httpsCall(QStringLiteral("push"), QStringLiteral("?cname=%1&content=%2&st=%3")
                                                                        .arg(cname, formValue(content), formValue(getServerTime()))
                                                                        .toUtf8());
        if (reply.error)
            remoteTrace(QStringLiteral("Error (https)code : %1  while writing server Time User: %2 Profile: %3 ")
                            .arg(reply.error->code)
                            .arg(userName_, profileName_));
        if (!waitFor(kAliveMs)) break;
    }
}

QStringList ConnectedChannels::connectedBrowsers() const {
    std::lock_guard<std::mutex> g(browsersLock_);
    return connectedBrowsers_;
}

}  // namespace cx::remote
