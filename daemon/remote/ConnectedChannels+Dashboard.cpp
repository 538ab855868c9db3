// The session's dashboard exchanges beyond the token and the flows: settings
// pulled on a bucket adoption and applied, the device push and device list,
// the account-status check, and the settings-database requests.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include "common/SafeNames.h"
#include "common/TransportEncoding.h"
#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"
#include "common/platform/UserFileReader.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+AccountState.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/foundation/TvXMLParserController.h"
#include "daemon/remote/ConnectedChannels.h"
#include "daemon/remote/DashboardSettings.h"
#include "daemon/remote/ExclusionMerge.h"
#include "daemon/remote/SettingsDatabase.h"
#include "daemon/remote/WebSocketChannel.h"

namespace cx::remote {

namespace {
constexpr int kAppTag = 100;
constexpr int kMonitorStartStopTag = 1;
constexpr int kDevicePushAttempts = 5;
constexpr qint64 kDevicePushRetryMs = 180000;

QString json(const QJsonValue& v) {
    return v.isObject()  ? QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact))
           : v.isArray() ? QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact))
                         : v.toVariant().toString();
}

// The decoded data of a pull reply: "file"/"14bc1004" replies only.
std::optional<QString> dataOf(const RemoteReply& reply) {
    const QString t = reply.type();
    if (t != QLatin1String("file") && t != QLatin1String("14bc1004")) return std::nullopt;
    const QJsonValue c = reply.content();
    if (!c.isString() || c.toString().isEmpty()) return std::nullopt;
    return cx::transport::decodePerRequirement(c.toString());
}
}  // namespace

bool ConnectedChannels::runDetached(std::function<void()> task) {
    std::lock_guard<std::mutex> g(threadsLock_);
    if (stop_) return false;
    threads_.emplace_back(std::move(task));
    return true;
}

QString ConnectedChannels::homeFolder() const {
    return cx::isSafePathComponent(profileName_) ? cx::platform::UserDatabase::homeDirectory(profileName_) : QString();
}

QString ConnectedChannels::userSupportFolder() const {
    const QString home = homeFolder();
    if (home.isEmpty() || !cx::isSafePathComponent(userName_)) return {};
    return cx::PathRules::joinToHome(home, TvLocalizedString(QStringLiteral("ApplicationSupportFolderPath"))) +
           QLatin1Char('/') + userName_ + QLatin1Char('/');
}

// --- settings pulled and applied -------------------------------------------

void ConnectedChannels::pullAllSettingsOnBucketAdoptionForProfile(const QString& adoptedProfile, const QString& machineId) {
    remoteTrace(QStringLiteral("Pull AllSettingsOnBucketAdoption started for User:%1  : Profile  %2").arg(userName_, adoptedProfile));
    // Threads of the session: joined by shutdown() before the session goes.
    for (const auto& [record, type] : adoptionRecords(userName_, machineId, adoptedProfile))
        runDetached([this, record = record, type = type] { pullDetailsForChannelName(record, type); });
}

void ConnectedChannels::pullDetailsForChannelName(const QString& record, int channelType) {
    const RemoteReply reply = httpsCall(
        QStringLiteral("sub"), QStringLiteral("?cname=%1&ps=1&st=%2").arg(formValue(record), formValue(getServerTime())).toUtf8());
    if (reply.error && reply.error->domain != QLatin1String("JSON"))
        remoteTrace(QStringLiteral("Error (https)code : %1  while pulling profile specific settings on adopt bucket for User: %2 "
                                   "Profile: %3 channel Type=%4")
                        .arg(reply.error->code)
                        .arg(userName_, profileName_)
                        .arg(channelType));
    const QJsonValue c = reply.content();
    if (c.isString() && !c.toString().isEmpty() && !reply.isAuthFailure()) {
        const QString content = cx::transport::decodePerRequirement(c.toString());
        remoteTrace(QStringLiteral("pull setting in adopt contentFromServer %1 ").arg(cx::transport::encodePerRequirement(content)));
        switch (channelType) {
            case 0: backupsetChanged(content, QStringLiteral("OnlineBackupSet")); break;
            case 1: backupsetChanged(content, QStringLiteral("LocalBackupSet")); break;
            case 2: settingsChanged(content); break;
            case 3: schedulerChanged(content); break;
            default: break;
        }
        return;
    }
    if (reply.isAuthFailure()) {
        remoteTrace(QStringLiteral("(pullDetailsForChannelName channel type %1) Retrying Remote script call for user :%2 due to user "
                                   "authentication failed with retry count %3 : %4")
                        .arg(channelType)
                        .arg(userName_)
                        .arg(1)
                        .arg(reply.type()));
        resetServerTime();
        return;
    }
    remoteTrace(QStringLiteral("pullDetailsForChannelName channel type %1 UserName %2 data received %3")
                    .arg(channelType)
                    .arg(userName_, reply.json ? json(*reply.json) : QString()));
}

void ConnectedChannels::backupsetChanged(const QString& content, const QString& kind) {
    updateBackupset(backupSetPaths(content), kind);
}

void ConnectedChannels::updateBackupset(const QStringList& paths, const QString& kind) {
    const QString folder = userSupportFolder();
    if (folder.isEmpty()) {
        remoteTrace(QStringLiteral("Backup set not applied: no usable folder for User: %1 Profile: %2").arg(userName_, profileName_));
        return;
    }
    const bool online = kind == QLatin1String("OnlineBackupSet");
    const QString main = folder + (online ? QStringLiteral("backupReferenceFile.plist") : QStringLiteral("localBackupReferenceFile.plist"));
    bool ok = false;
    const QVariant current = QFile::exists(main) ? cx::platform::readUserPlist(main, profileName_, &ok) : QVariant();
    const QStringList merged = filterBackupset(current.toStringList(), paths);
    const int userKind = host_.typeOfUser ? host_.typeOfUser(userName_) : 0;
    if (online && (userKind == 1 || userKind == 2) && host_.applyStore)
        host_.applyStore(QStringLiteral("DedupBackupset"), userName_, profileName_, merged);
    // Written with the profile user's rights: the application rewrites these files.
    QDir().mkpath(folder);
    QStringList targets{main};
    if (!online) targets << folder + QStringLiteral("tempLocalBackupReferenceFile.plist");
    for (const QString& t : targets)
        if (!cx::platform::writeUserPlist(t, profileName_, merged, 0644))
            remoteTrace(QStringLiteral("Backup set not written to %1 for User: %2").arg(QFileInfo(t).fileName(), userName_));
    if (host_.sendToApp) {
        const QString console = TvUtility::currentConsoleUserName();
        host_.sendToApp(QJsonObject{{"type", "RemoteManage"},
                                    {"data", QJsonObject{{"profile", console}, {"UserName", userName_}, {"ChannelType", kind}}}},
                        kAppTag, profileName_, userName_);
    }
    if (online && (userKind == 1 || userKind == 2) && host_.restartBackup) host_.restartBackup(userName_, profileName_);
}

void ConnectedChannels::settingsChanged(const QString& content) {
    const QString home = homeFolder();
    const QVariantMap defaults =
        home.isEmpty() ? QVariantMap()
                       : cx::platform::readUserPlist(QStringLiteral("%1/%2/appDefaultSettings.plist")
                                                         .arg(home, TvLocalizedString(QStringLiteral("ApplicationSupportFolderPath"))),
                                                     profileName_)
                             .toMap();
    const auto settings = settingsForClient(content, getCurrentUserSpecifiedFullExcludePaths(defaults, userName_),
                                            TvLocalizedString(QStringLiteral("ApplicationName")));
    if (!settings) {
        remoteTrace(QStringLiteral("Settings from the dashboard hold no item for User: %1 Profile: %2").arg(userName_, profileName_));
        return;
    }
    if (host_.applyStore) host_.applyStore(QStringLiteral("Settings"), userName_, profileName_, *settings);
    if (host_.sendToApp)
        host_.sendToApp(QJsonObject{{"type", "RemoteManage"},
                                    {"data", QJsonObject{{"ChannelType", "Settings"}, {"profile", profileName_}, {"UserName", userName_}}}},
                        kAppTag, profileName_, userName_);
}

void ConnectedChannels::schedulerChanged(const QString& content) {
    for (const QVariant& d : schedulesForClient(content, profileName_))
        if (host_.applyStore) host_.applyStore(QStringLiteral("Scheduler"), userName_, profileName_, QVariantList{d});
}

void ConnectedChannels::settingsChanged() {
    if (disabled_) return;
    QString mpc = TvUtility::mpcNameForAccountUser(userName_);
    if (mpc.startsWith(QLatin1Char('/'))) mpc.remove(0, 1);
    if (mpc == mpc_) return;
    mpc_ = mpc;
    if (polling_) registerMac();
    else registerMacUsingWebSocketConnection(QStringLiteral("0"));
}

// --- adoption and devices ---------------------------------------------------

QString ConnectedChannels::wrappedDeviceId(const QString& deviceId) {
    return TvLocalizedString(QStringLiteral("RemoteDeviceIdPrefix")) + deviceId + TvLocalizedString(QStringLiteral("RemoteDeviceIdSuffix"));
}

void ConnectedChannels::pushDeviceInfoAndPullAllSettingsOnBucketAdoption() {
    const QString home = homeFolder();
    if (home.isEmpty() || !cx::isSafePathComponent(userName_)) return;
    const QString path =
        cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("RemoteManageAdoptDetails")), {home, userName_});
    if (path.isEmpty() || !QFile::exists(path)) return;
    bool ok = false;
    const QVariantMap record = cx::platform::readUserPlist(path, profileName_, &ok).toMap();
    if (!ok || record.isEmpty()) {
        remoteTrace(QStringLiteral("RemoteManageAdoptDetails not readable for User: %1 Profile: %2").arg(userName_, profileName_));
        return;
    }
    // A session already stopping leaves the record for the next start.
    bool started = false;
    if (polling_) {
        started = runDetached([this, record] { pushDeviceInfoOnMachineAdoptForDevice(record); });
    } else {
        started = runDetached([this, record] {
            ConnectedChannels* self = this;
            // The adoption record goes through the settings database with the identity headers.
            DBReadWriteWebSocketConnection c;
            c.operationType = DBReadWriteWebSocketConnection::Adopt;
            c.content = QVariantMap{{"did", record.value("device_id")}, {"dtime", record.value("dtime")}};
            const QVariantMap headers{{"cname", self->lowerUser()},
                                      {"pname", record.value("Profile")},
                                      {"aname", self->getAname().toLower()},
                                      {"deviceID", record.value("device_id")}};
            c.sendSynchronousRequestWithURLwithHeaderData(settingsDatabaseUrl(self->serverIP_, self->getAname().toLower()),
                                                          self->getServerTime(), headers);
        });
    }
    if (!started) return;
    const auto removeRecord = [&] {
        QFile::remove(path);
        remoteTrace(QStringLiteral("RemoteManageAdoptDetails file removed for  \t\t\tUser: %1 Profile: %2").arg(userName_, profileName_));
    };
    if (record.value(QStringLiteral("isPropogationSkip")).toInt() != 0) {
        remoteTrace(QStringLiteral("Adopt machine setting skipped."));
        removeRecord();
        return;
    }
    const QString adoptedProfile = record.value(QStringLiteral("Profile")).toString();
    const QString machine = record.value(QStringLiteral("uid")).toString();
    if (polling_) {
        pullAllSettingsOnBucketAdoptionForProfile(adoptedProfile, machine);
    } else {
        for (const auto& [name, type] : adoptionRecords(userName_, machine, adoptedProfile)) {
            const auto reply = readFromDB(name, QVariantMap{{"operation", "pkey"}});
            const QJsonArray content = reply ? reply->value(QStringLiteral("content")).toArray() : QJsonArray();
            const QJsonObject first = content.isEmpty() ? QJsonObject() : content.first().toObject();
            if (first.isEmpty() || first.contains(QStringLiteral("output"))) continue;
            const QString text = first.value(QStringLiteral("content")).toString();
            if (text.isEmpty()) continue;
            if (type == 0) backupsetChanged(text, QStringLiteral("OnlineBackupSet"));
            else if (type == 1) backupsetChanged(text, QStringLiteral("LocalBackupSet"));
            else if (type == 2) settingsChanged(text);
            else schedulerChanged(text);
        }
    }
    if (host_.rebuildServerDatabases) host_.rebuildServerDatabases(userName_, profileName_);
    removeRecord();
}

void ConnectedChannels::pushDeviceInfoOnMachineAdoptForDevice(const QVariantMap& record) {
    remoteTrace(QStringLiteral("Pushing Device info:%1 \nAdopted By \t\t\tUser: %2 Profile: %3")
                    .arg(json(QJsonObject::fromVariantMap(record)), userName_, profileName_));
    const QString did = wrappedDeviceId(record.value(QStringLiteral("device_id")).toString());
    const QString p = record.value(QStringLiteral("Profile")).toString(), uid = record.value(QStringLiteral("uid")).toString(),
                  dtime = record.value(QStringLiteral("dtime")).toString();
    // The record is consumed already: the first attempt is made even while the session stops.
    for (int attempt = 1; attempt <= kDevicePushAttempts && (attempt == 1 || !stop_); ++attempt) {
        const RemoteReply reply = httpsCall(QStringLiteral("cbpush"),
                                            QStringLiteral("?cname=%1&did=%2&pname=%3&mid=%4&dtime=%5&seq=1&ps=1&st=%6")
                                                .arg(formValue(lowerUser() + QStringLiteral("_browser")), formValue(did), formValue(p),
                                                     formValue(uid), formValue(dtime), formValue(getServerTime()))
                                                .toUtf8());
        const bool transportFailure = reply.error && reply.error->domain != QLatin1String("JSON") && reply.error->domain != QLatin1String("HTTP");
        if (!transportFailure) {
            if (reply.json && reply.json->isObject() && reply.type() == QLatin1String("content stored"))
                remoteTrace(QStringLiteral("Pushed device info: \t\t User: %1 Profile: %2 deviceID: %3 machineID: %4  adoptTime:%5")
                                .arg(userName_, p, did, uid, dtime));
            else if (reply.error)
                remoteTrace(QStringLiteral("Error (https)code : %1  while Pushing device info: \t\t User: %2 Profile: %3 deviceID: %4 "
                                           "machineID: %5  adoptTime:%6")
                                .arg(reply.error->code)
                                .arg(userName_, p, did, uid, dtime));
            return;
        }
        // The server was not reached: tried again after 180 s, five attempts in all.
        remoteTrace(QStringLiteral("Exception in pushing device info for https call is : %1 Retry Count:%2 ")
                        .arg(reply.error->description)
                        .arg(attempt));
        if (attempt == kDevicePushAttempts) {
            remoteTrace(QStringLiteral("Exceeded retry count for pushing device info"));
            return;
        }
        if (!waitFor(kDevicePushRetryMs)) return;
    }
}

QString ConnectedChannels::getDeviceIDForUser(const QString& user) const {
    if (user.isEmpty() || !cx::isSafePathComponent(user)) return {};
    const QString own = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("DeviceInfoPath")), {user});
    if (!own.isEmpty() && QFile::exists(own))
        return cx::platform::Plist::readDictionary(own).value(QStringLiteral("device_id")).toString();
    const QString root = TvLocalizedString(QStringLiteral("RootDeviceInfoPath"));
    if (!root.isEmpty() && QFile::exists(root))
        return cx::platform::Plist::readDictionary(root).value(user).toMap().value(QStringLiteral("device_id")).toString();
    return {};
}

void ConnectedChannels::checkForDeviceInfo(const QJsonArray& devices) {
    remoteTrace(QStringLiteral("Found device Info list  \t\t\tdevice Info: %1 ").arg(json(devices)));
    if (devices.isEmpty()) return;
    const QString own = getDeviceIDForUser(userName_);
    remoteTrace(QStringLiteral("Current Machine device ID is :%1 ").arg(own));
    const qint64 clock = decodedServerTime().left(10).toLongLong();
    for (const QJsonValue& v : devices) {
        const QJsonObject r = v.toObject();
        const QString did = r.value(QStringLiteral("did")).toString();
        if (did.isEmpty()) continue;
        {
            std::lock_guard<std::mutex> g(browsersLock_);
            if (deviceList_.contains(did)) {
                remoteTrace(QStringLiteral("Device list :%1").arg(deviceList_.join(QLatin1Char(','))));
                continue;
            }
        }
        const bool mine = !own.isEmpty() && (did == own || did == wrappedDeviceId(own));
        const QJsonValue dt = r.value(QStringLiteral("dtime"));
        const qint64 dtime = dt.isString() ? dt.toString().toLongLong() : qint64(dt.toDouble());
        if (!mine && (!r.contains(QStringLiteral("dtime")) || clock - dtime < kDeviceRecordAgeSeconds)) continue;
        {
            std::lock_guard<std::mutex> g(browsersLock_);
            deviceList_.append(did);
        }
        if (mine) {
            remoteTrace(QStringLiteral("Found deviceID:%1 matches current deviceId :%2").arg(did, own));
            RemoveDeviceInfo(r);
            if (host_.stopForAdoption) host_.stopForAdoption(userName_, own);
        } else {
            remoteTrace(QStringLiteral("Old device record removed from the dashboard: %1").arg(json(r)));
            RemoveDeviceInfo(r);
        }
    }
}

void ConnectedChannels::RemoveDeviceInfo(const QJsonObject& record) {
    remoteTrace(QStringLiteral("Device Info:%1 removed  By  \t\t\tUser: %2 Profile: %3").arg(json(record), userName_, profileName_));
    if (record.isEmpty()) return;
    const QString did = record.value(QStringLiteral("did")).toString(), p = record.value(QStringLiteral("pname")).toString(),
                  mid = record.value(QStringLiteral("mid")).toString();
    const RemoteReply reply = httpsCall(QStringLiteral("cbpush"), QStringLiteral("?cname=%1&did=%2&pname=%3&mid=%4&seq=1&ps=1&st=%5&rm=1")
                                                                      .arg(formValue(lowerUser() + QStringLiteral("_browser")),
                                                                           formValue(did), formValue(p), formValue(mid),
                                                                           formValue(getServerTime()))
                                                                      .toUtf8());
    remoteTrace(QStringLiteral("Successfully removed device info  \t\t User: %1 Profile: %2 deviceID: %3 machineID %4").arg(userName_, p, did, mid));
    if (reply.error && reply.error->domain != QLatin1String("JSON"))
        remoteTrace(QStringLiteral("Error (https)code : %1  while removing device info of  User: %2 Profile: %3 ")
                        .arg(reply.error->code)
                        .arg(userName_, p));
    std::lock_guard<std::mutex> g(browsersLock_);
    deviceList_.removeAll(did);
}

// --- account status ---------------------------------------------------------

QJsonObject ConnectedChannels::startStopMessage(bool disable, bool block) const {
    return QJsonObject{{"type", "RemoteManage"},
                       {"data", QJsonObject{{"profile", profileName_}, {"ChannelType", "StartStop"}, {"disable", disable}, {"block", block}}}};
}

void ConnectedChannels::sendStartStop(bool disable, bool block, bool keep) {
    const QJsonObject message = startStopMessage(disable, block);
    if (keep && host_.keepStartStop) host_.keepStartStop(profileName_, message);
    if (host_.sendToMonitors) host_.sendToMonitors(message, kMonitorStartStopTag, profileName_);
    remoteTrace(QStringLiteral("Updating Accounting status. sending msg to monitor: %1 \t\t\t User: %2 Profile: %3")
                    .arg(json(message), userName_, profileName_));
}

void ConnectedChannels::checkAccStatus() {
    remoteTrace(QStringLiteral("Check accstatus. \t\t\tUser: %1 Profile: %2").arg(userName_, profileName_));
    const RemoteReply reply = httpsCall(QStringLiteral("sub"), QStringLiteral("?cname=%1&seq=1&ps=1&st=%2")
                                                                   .arg(formValue(channelNameFor(QStringLiteral("AccountStatus"))),
                                                                        formValue(getServerTime()))
                                                                   .toUtf8());
    if (reply.error && reply.error->domain != QLatin1String("JSON"))
        remoteTrace(QStringLiteral("Error code : %1  while checking account User: %2 Profile: %3 ")
                        .arg(reply.error->code)
                        .arg(userName_, profileName_));
    const auto data = dataOf(reply);
    if (!data) return;
    TvXMLParserController parser(data->toUtf8());
    parser.parseXML();
    const QVariantList items = parser.iTemArray();
    if (items.isEmpty()) return;
    const QVariantMap item = items.first().toMap();
    // A missing attribute reads false here.
    sendStartStop(item.value(QStringLiteral("disable")).toString() == QLatin1String("1"),
                  item.value(QStringLiteral("block")).toString() == QLatin1String("1"), false);
}

// --- settings database --------------------------------------------------------

std::optional<QJsonObject> ConnectedChannels::readFromDB(const QString& table, const QVariantMap& extra, bool propagation) {
    QVariantMap content{{"cname", lowerUser()}, {"aname", getAname().toLower()}, {"pname", profileName_}, {"mid", macID_}};
    for (auto it = extra.begin(); it != extra.end(); ++it) content.insert(it.key(), it.value());
    const QString account = getAname().toLower();
    std::weak_ptr<ConnectedChannels> weak = weak_from_this();
    if (host_.useDbWebSocket)
        return readWriteDB(DBReadWriteWebSocketConnection::Read, settingsDatabaseUrl(serverIP_, account, propagation), content, table,
                           getServerTime(), [weak] {
                               auto self = weak.lock();
                               if (!self) return QString();
                               self->resetServerTime();
                               return self->getServerTime();
                           });
    const QString endpoint = propagation ? plainBase64(account) + QStringLiteral("/prop") : plainBase64(account);
    return synchronousRestCall(remoteUrl(serverIP_, QStringLiteral("sub")),
                               getHTTPBodyForRestCalls(content, endpoint, table, QStringLiteral("read"),
                                                       content.value(QStringLiteral("operation")).toString()),
                               getServerTime(), 1);
}

std::optional<QJsonObject> ConnectedChannels::writeToDB(const QString& table, const QVariantMap& payload) {
    QVariantMap content = payload;
    content.insert(QStringLiteral("cname"), lowerUser());
    content.insert(QStringLiteral("aname"), getAname().toLower());
    content.insert(QStringLiteral("pname"), profileName_);
    content.insert(QStringLiteral("mid"), macID_);
    const QString account = getAname().toLower();
    std::weak_ptr<ConnectedChannels> weak = weak_from_this();
    if (host_.useDbWebSocket)
        return readWriteDB(DBReadWriteWebSocketConnection::Write, settingsDatabaseUrl(serverIP_, account), content, table,
                           getServerTime(), [weak] {
                               auto self = weak.lock();
                               if (!self) return QString();
                               self->resetServerTime();
                               return self->getServerTime();
                           });
    return synchronousRestCall(remoteUrl(serverIP_, QStringLiteral("push")),
                               getHTTPBodyForRestCalls(content, plainBase64(account), table, QStringLiteral("insert"), QString()),
                               getServerTime());
}

void ConnectedChannels::pushDataForChannel(const QString& channel) {
    static const QHash<QString, QString> kinds{{"settings", "Settings"},
                                               {"scheduler", "Scheduler"},
                                               {"archivecleanup", "ArchiveCleanup"},
                                               {"defaultbackupset", "OnlineBackupSet"},
                                               {"localbackupset", "LocalBackupSet"},
                                               {"log", "Log"}};
    const QString kind = kinds.value(channel);
    if (kind.isEmpty()) return;
    const QString value = host_.storeValue ? host_.storeValue(kind, userName_, profileName_, false) : QString();
    if (value.isEmpty()) return;
    QJsonValue content = value;
    if (kind == QLatin1String("Log")) {
        // The websocket takes the entries as a list.
        QJsonArray list;
        for (const QString& line : value.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) list.append(line + QStringLiteral("\r\n"));
        content = list;
    }
    std::lock_guard<std::mutex> g(socketLock_);
    if (!webSocket_) return;
    webSocket_->sendString(WebSocketChannel::encodeFrame(QJsonObject{{"bid", "dummy"}, {"channeltype", channel}, {"content", content}}));
}

void ConnectedChannels::updatePersistentStorageForWebSocketFlow() {
    static const QHash<QString, QString> channels{{"Settings", "settings"},          {"Scheduler", "scheduler"},
                                                  {"ArchiveCleanup", "archivecleanup"}, {"OnlineBackupSet", "defaultbackupset"},
                                                  {"LocalBackupSet", "localbackupset"}, {"Log", "log"},
                                                  {"OnlineBackupSetSizeDetails", "defaultbackupset"},
                                                  {"LocalBackupSetSizeDetails", "localbackupset"}};
    for (;;) {
        QueueItem item;
        {
            std::lock_guard<std::mutex> g(queueLock_);
            if (requestQueue_.empty()) break;
            item = std::move(requestQueue_.front());
            requestQueue_.pop_front();
        }
        const QString table = channels.value(item.type);
        if (table.isEmpty() || stop_) continue;
        const auto reply = writeToDB(table, QVariantMap{{"content", QVariantMap{{"type", item.type}, {"data", item.data}}}});
        if (!reply)
            remoteTrace(QStringLiteral("Dashboard item %1 not stored for User: %2 Profile: %3").arg(item.type, userName_, profileName_));
    }
}

}  // namespace cx::remote
