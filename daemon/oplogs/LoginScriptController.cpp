#include "daemon/oplogs/LoginScriptController.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "common/SafeNames.h"
#include "common/platform/ConsoleUser.h"
#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"
#include "daemon/core/CxUserUtility.h"
#include "daemon/core/UserFileAccess.h"
#include "daemon/foundation/FoundationValues.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TransportCoding.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+AccountState.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/foundation/TvXMLParserController.h"
#include "daemon/oplogs/DomainResponseHandler.h"
#include "daemon/oplogs/ProxyController.h"
#include "daemon/oplogs/URLConnection.h"

using cx::platform::Plist;

namespace {

TvBackupProgressLogger* logger() { return TvBackupProgressLogger::progressLogger(); }
void scheduleTrace(const QString& t, bool flush = true) { logger()->logScheduleTraceflush(t, flush); }
void daemonTrace(const QString& t) { logger()->logDaemonTraceflush(t, true); }

// A path key filled with the given names; empty when a name cannot fill a path
// or the table has no such key.
QString keyPath(const QString& key, const QStringList& args) {
    for (const QString& a : args)
        if (!cx::isSafePathComponent(a) && !a.startsWith('/')) return {};
    const QString t = TvLocalizedString(key);
    if (t.isEmpty() || t == key) return {};
    return cx::PathRules::fillStandardized(t, args);
}
QString homeOf(const QString& profile) {
    return cx::isSafePathComponent(profile) ? cx::platform::UserDatabase::homeDirectory(profile) : QString();
}
QString lastLoginPath(const QString& profile) {
    const QString home = homeOf(profile);
    return home.isEmpty() ? QString() : keyPath("LastUserLoginDetailsFilePath", {home});
}
QString loginDetailsPath(const QString& profile, const QString& user) {
    const QString home = homeOf(profile);
    return home.isEmpty() ? QString() : keyPath("LoginDetailsFilePath", {home, user});
}

// Files in the profile's home are read and written with the user's rights.
QVariantMap readHomePlist(const QString& path, bool* exists) {
    cx::core::FsIdentityGuard fs;
    bool ok = false;
    const QVariant v = path.isEmpty() ? QVariant() : Plist::readFile(path, &ok);
    if (exists) *exists = ok;
    return v.toMap();
}
bool writeHomePlist(const QString& path, const QVariantMap& m) {
    cx::core::FsIdentityGuard fs;
    return Plist::writeFile(path, m, cx::platform::PlistFormat::Xml, 0644);
}

const QStringList kRemoteKeys = {"remote_manage_server_https", "remote_manage_websock_server",
                                 "parent_remote_manage_server_https", "remote_manage_server",
                                 "parent_remote_manage_server"};
QString loginKeyFor(const QString& k) {
    if (k == QLatin1String("remote_manage_server")) return QStringLiteral("remotemanageServer");
    if (k == QLatin1String("parent_remote_manage_server")) return QStringLiteral("ParentRemoteManageServer");
    return k;
}


}  // namespace

LoginScriptController* LoginScriptController::sharedController() {
    static LoginScriptController shared;
    return &shared;
}

LoginScriptController::Config& LoginScriptController::pending() {
    thread_local Config config;
    return config;
}

void LoginScriptController::setPasswordSource(std::function<QString(const QString&, const QString&)> source) {
    std::lock_guard lock(mutex_);
    passwordSource_ = std::move(source);
}

void LoginScriptController::configureWithUserdaemonDelegatecurrentProfileschedulerDelegatebackupTypeisFromSchedulerCall(
    const QString& user, DaemonControllerDelegate* daemonDelegate, const QString& profile,
    SchedulerControllerDelegate* schedulerDelegate, const QString& backupType, bool isFromSchedulerCall) {
    if (cx::isSafePathComponent(profile)) CxUserUtility::updateUserProfileVulnerableKeys(profile);
    Config& c = pending();
    c = Config{isFromSchedulerCall, user, profile, backupType, daemonDelegate, schedulerDelegate};
}

void LoginScriptController::cleanupMemberVariable() { pending() = Config{}; }

bool LoginScriptController::makeScriptCallPerDay() {
    const Config mine = pending();
    std::unique_lock lock(mutex_);
    while (isRunning) {
        scheduleTrace(QStringLiteral("callLoginScript already running. Ignoring duplicate call."));
        // Wait for the running call: for the same account its result is ours.
        const quint64 seen = finishedCalls_;
        const QString runningUser = runningUser_;
        done_.wait(lock, [&] { return finishedCalls_ != seen; });
        if (runningUser == mine.userName) return lastResult_;
    }
    isRunning = true;
    runningUser_ = mine.userName;
    active_ = mine;
    lock.unlock();

    scheduleTrace(QStringLiteral("Calling login script from makeScriptCallPerDay: %1").arg(mine.userName));
    const bool result = callUserScriptAndUpdateUserDetails();
    scheduleTrace(result ? QStringLiteral("Successfully called script per day for user: %1").arg(mine.userName)
                         : QStringLiteral("callUserScriptAndUpdateUserDetails is NO "));

    lock.lock();
    lastResult_ = result;
    isRunning = false;
    runningUser_.clear();
    ++finishedCalls_;
    lock.unlock();
    done_.notify_all();
    return result;
}

QString LoginScriptController::scriptPassword() const {
    const QString user = active_.userName, profile = active_.profile;
    if (passwordSource_) return passwordSource_(user, profile);
    if (!QFile::exists(loginDetailsPath(profile, user))) return {};
    const QString stored = CxUserUtility::getUserCredentialsFromDictionary(
        QVariantMap{{"UserName", user}, {"profileName", profile}, {"credentialKey", 0}});
    if (stored.isEmpty()) return {};
    return tarvexExtension::newDecryptString(stored);
}

bool LoginScriptController::isUsingSSL() const {
    const QVariantMap prefs = Plist::readDictionary(keyPath("DeamonPreferencePath", {}));
    return cx::foundation::boolValue(prefs.value("SKeyL"));
}

bool LoginScriptController::callUserScriptAndUpdateUserDetails() {
    const QString user = active_.userName;
    if (!DomainResponseHandler::isValidResponse()) {
        daemonTrace(QStringLiteral("Proxy Failure:call user details script failed in LoginScriptController"));
        return false;
    }
    const QString password = scriptPassword();
    if (password.isEmpty()) {
        // Nothing to ask with: no request, the stored status stays as it is.
        scheduleTrace(QStringLiteral("No stored password for user %1: user details script not called").arg(user));
        return false;
    }
    scheduleTrace(QStringLiteral("Calling user details script"));
    QString base = TvLocalizedString("AccountWebServerAddress");
    while (base.endsWith('/')) base.chop(1);
    URLRequest request;
    request.url = QUrl(base + QStringLiteral("/cgi-bin/v1/user-details.cgi?"));
    request.method = "POST";
    request.timeoutMs = kRequestTimeoutMs;
    request.setValueForHTTPHeaderField(TvUtility::getUserAgent().toUtf8(), "User-Agent");
    request.setValueForHTTPHeaderField("application/x-www-form-urlencoded", "Content-Type");
    using tarvexExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey;
    request.body = (QStringLiteral("username=") + stringByAddingRFC3875PercentEscapesUsingEncodingForKey(user) +
                    QStringLiteral("&password=") + stringByAddingRFC3875PercentEscapesUsingEncodingForKey(password))
                       .toUtf8();
    URLConnection connection(request);
    if (auto c = cx::oplogs::storedProxyCredentials()) connection.SetUserNamePassword(c->user, c->password);
    std::optional<URLResponse> response;
    std::optional<URLError> error;
    const std::optional<QByteArray> data =
        connection.sendSynchronousRequestreturningResponseerror(request, &response, &error);
    request.body.fill('\0');
    TvUtility::updateScriptLoginTime(user);

    if (!data || error) {
        scheduleTrace(QStringLiteral("Unable to fetch details from script "));
        bool result = false;
        if (active_.isFromSchedulerCall && (active_.backupType.contains("Local backup", Qt::CaseInsensitive) ||
                                            active_.backupType.contains("Express backup", Qt::CaseInsensitive))) {
            scheduleTrace(QStringLiteral("Its scheduled call, and backup type is local or express, success case"));
            result = true;
        }
        scheduleTrace(QStringLiteral("\ngetTarvexDetailsForUser CGI  sync call  "));
        return result;
    }
    TvXMLParserController parser(*data);
    parser.parseXML();
    const QVariantList items = parser.iTemArray();
    if (items.isEmpty()) {
        scheduleTrace(QStringLiteral("User details script reply holds no account record"));
        return false;
    }
    QVariantMap record = items.first().toMap();
    scheduleTrace(cx::foundation::encodePerRequirement(
        QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(record)).toJson(QJsonDocument::Compact))));

    if (record.value("cnfgstatus").toString() == QLatin1String("M")) record.insert("accstat", "M");
    if (record.value("message").toString() == QLatin1String("FAILURE")) {
        const QString desc = record.value("desc").toString();
        if (desc.toLower() == QLatin1String("username or password not found")) {
            updateUserInfoWthAccountStatuswithUserName("P", user);
            record.insert("accstat", "P");
        }
        scheduleTrace(desc == QLatin1String("passwords do not match")
                          ? QStringLiteral("Login failed. Error: password do not match")
                          : QStringLiteral("Login failed wiht error: %1").arg(desc));
        return false;
    }
    if (!isAccountLoggedInSuccessfully(record)) {
        if (record.value("block_flag").toString() == QLatin1String("Y") ||
            record.value("accstat").toString() == QLatin1String("C"))
            TvUtility::updateTrustInfoForUserwithValue(user, 0);
        return false;
    }
    if (record.value("accstat").toString() == QLatin1String("Y")) {
        updateBlockUserInfoCxLoginDetailPlistwithUserNamewithProfileName("N", user, active_.profile);
        updateUserInfoWthAccountStatuswithUserName("Y", user);
        writeChangedRemoteManageIPToLoginPlistForUserForProfileWithDetails(user, active_.profile, record);
    }
    writeDeduplicationFlowValueIfItIsEnabledInLogin(record);
    updateQuotaPostScriptCall(record);
    const QVariantMap details = getUpdatedUserDetailsInfo(record);
    if (active_.schedulerDelegate) active_.schedulerDelegate->updateUserDataAndCurrentSchedularPlistLoginScriptDelegate(details);
    return true;
}

bool LoginScriptController::isAccountLoggedInSuccessfully(const QVariantMap& record) {
    const QString user = active_.userName;
    const QString accstat = record.value("accstat").toString();
    if (accstat != QLatin1String("C")) {
        for (const QString& key : {QStringLiteral("AccountCanceledFilePath"),
                                   QStringLiteral("EmailNotificationAccountCanceledFilePath")}) {
            const QString p = keyPath(key, {user});
            if (!p.isEmpty()) QFile::remove(p);
        }
    }
    bool result = true;
    if (accstat == QLatin1String("C")) {
        updateUserInfoWthAccountStatuswithUserName("C", user);
        scheduleTrace(QStringLiteral("Login failed. Error: account has been canceled"));
        result = false;
    } else if (accstat == QLatin1String("E")) {
        updateUserInfoWthAccountStatuswithUserName("E", user);
        scheduleTrace(QStringLiteral("Login failed. Error: account has expired"));
        result = false;
    } else if (accstat == QLatin1String("M")) {
        updateUserInfoWthAccountStatuswithUserName("M", user);
        scheduleTrace(QStringLiteral("Your account is under maintenance."));
        result = false;
    }
    if (accstat == QLatin1String("B") || record.value("block_flag").toString() == QLatin1String("Y")) {
        updateUserInfoWthAccountStatuswithUserName("B", user);
        updateBlockUserInfoCxLoginDetailPlistwithUserNamewithProfileName("Y", user, active_.profile);
        scheduleTrace(QStringLiteral("Your account has been blocked."));
        return false;
    }
    return result;
}

void LoginScriptController::updateUserInfoWthAccountStatuswithUserName(const QString& status, const QString& user) {
    const QString path = keyPath("UserInfoPath", {user});
    bool ok = false;
    QVariantMap info = path.isEmpty() ? QVariantMap() : Plist::readFile(path, &ok).toMap();
    if (!ok) return;
    info.insert("accstat", status);
    Plist::writeFile(path, info, cx::platform::PlistFormat::Xml, 0644);
}

void LoginScriptController::updateBlockUserInfoCxLoginDetailPlistwithUserNamewithProfileName(const QString& value,
                                                                                          const QString& user,
                                                                                          const QString& profile) {
    cx::core::ScopedUserFileAccess scope(profile);
    for (const QString& path : {lastLoginPath(profile), loginDetailsPath(profile, user)}) {
        bool exists = false;
        QVariantMap m = readHomePlist(path, &exists);
        if (!exists) continue;
        m.insert("blockUser", value);
        writeHomePlist(path, m);
    }
    scheduleTrace(QStringLiteral("Block Status updated in LoginDetail Plist Value: %1").arg(value));
}

void LoginScriptController::writeChangedRemoteManageIPToLoginPlistForUserForProfileWithDetails(
    const QString& user, const QString& profile, const QVariantMap& record) {
    cx::core::ScopedUserFileAccess scope(profile);
    const QString lPath = lastLoginPath(profile), dPath = loginDetailsPath(profile, user),
                  uPath = keyPath("UserInfoPath", {user});
    bool lOk = false, dOk = false, uOk = false;
    QVariantMap L = readHomePlist(lPath, &lOk), D = readHomePlist(dPath, &dOk);
    QVariantMap U = uPath.isEmpty() ? QVariantMap() : Plist::readFile(uPath, &uOk).toMap();
    if (L.value("Username").toString() != user) return;
    auto copyAll = [&] {
        for (const QString& k : kRemoteKeys) {
            if (!record.contains(k)) continue;
            L.insert(loginKeyFor(k), record.value(k));
            D.insert(loginKeyFor(k), record.value(k));
            U.insert(k, record.value(k));
        }
    };
    auto differs = [&](const QString& k) {
        const QString v = record.value(k).toString();
        return L.value(k).toString() != v || D.value(k).toString() != v || U.value(k).toString() != v;
    };
    bool changed = false;
    if (record.contains("remote_manage_server_https") && differs("remote_manage_server_https")) {
        logger()->logRemoteTraceflush(
            QStringLiteral("Changes Found In Remote Manage Ip for User = %1 Profile = %2\n").arg(user, profile), true);
        copyAll();
        changed = true;
    }
    if (record.contains("parent_remote_manage_server_https") && differs("parent_remote_manage_server_https")) {
        logger()->logRemoteTraceflush(
            QStringLiteral("Changes Found In Parent Remote Manage Ip for User = %1 Profile = %2\n").arg(user, profile),
            true);
        copyAll();
        changed = true;
    }
    if (!changed) return;
    // A plist that did not exist is not created here.
    if (lOk) writeHomePlist(lPath, L);
    if (dOk) writeHomePlist(dPath, D);
    if (uOk) Plist::writeFile(uPath, U, cx::platform::PlistFormat::Xml, 0644);
    if (active_.daemonDelegate)
        active_.daemonDelegate->checkForRemoteManageIpChangeWithUserInfoLoginScriptDelegateForProfile(L, profile);
}

void LoginScriptController::writeDeduplicationFlowValueIfItIsEnabledInLogin(const QVariantMap& record) {
    const QString user = active_.userName;
    bool wanted = record.value("dedup_enabled").toString() == QLatin1String("true");
    const QString overridePath = keyPath("DedupFlowOverridePath", {user});
    if (!overridePath.isEmpty()) {
        QFile f(overridePath);
        if (f.open(QIODevice::ReadOnly)) {
            const QString text = QString::fromUtf8(f.readAll()).trimmed();
            if (!text.isEmpty()) wanted = text == QLatin1String("1");
        }
    }
    const QString path = keyPath("DeduplicationSettingFilePath", {user});
    if (path.isEmpty()) return;
    bool exists = false;
    const QVariantMap settings = Plist::readFile(path, &exists).toMap();
    const bool optimizeCpu = cx::foundation::boolValue(settings.value("OptimizeCpu"));
    if (optimizeCpu) wanted = false;
    const bool rewrite = exists ? cx::foundation::boolValue(settings.value("deduplicationEnabled")) != wanted : wanted;
    if (!rewrite) return;
    Plist::writeFile(path, QVariantMap{{"OptimizeCpu", optimizeCpu}, {"deduplicationEnabled", wanted}},
                     cx::platform::PlistFormat::Xml, 0644);
    sendDedupMessageToDaemonNew(wanted);
}

void LoginScriptController::sendDedupMessageToDaemonNew(bool value) {
    const QString user = active_.userName;
    bool ok = false;
    QVariantMap device = Plist::readFile(keyPath("DeviceInfoPath", {user}), &ok).toMap();
    if (!ok) {
        device = Plist::readFile(keyPath("RootDeviceInfoPath", {}), &ok).toMap().value(user).toMap();
        if (!ok) return;
    }
    const QVariantMap details{{"Profile", cx::platform::ConsoleUser::current()},
                              {"UserName", user},
                              {"Deduplication", value},
                              {"DeviceId", device.value("device_id")}};
    daemonTrace(QStringLiteral("--- Sending Deduplication message from ScheduledController to DaemonController ----"));
    if (active_.daemonDelegate) active_.daemonDelegate->deduplicationCheckMethodWithDetailsLoginScriptDelegate(details);
}

void LoginScriptController::updateQuotaPostScriptCall(const QVariantMap& record) {
    const double total = record.value("quota").toString().toDouble() / 1048576.0;
    double used = record.value("quota_used").toString().toDouble() / 1048576.0;
    if (!(used > 0)) used = 0;
    scheduleTrace(QStringLiteral("Updating Quota details post schedule script call"), false);
    const QString path = keyPath("UserDetailsPath", {active_.userName});
    if (path.isEmpty()) return;
    QVariantMap details = Plist::readDictionary(path);
    details.insert("TOTALQUOTASIZE", tarvexExtension::encryptedString(QString::asprintf("%lf", total)));
    details.insert("USEDQUOTASIZE", tarvexExtension::encryptedString(QString::asprintf("%lf", used)));
    Plist::writeFile(path, details, cx::platform::PlistFormat::Xml, 0644);
}

QVariantMap LoginScriptController::getUpdatedUserDetailsInfo(const QVariantMap& record) {
    QString serverName, serverIP, quotaServerName, zebwebsrvr, zebwebsrvrip, zebsrvr, datacenter, plan;
    const QString type = record.value("acctype").toString();
    if (type == QLatin1String("TVSYNC")) {
        serverIP = record.value("zebsrvrip").toString();
        serverName = record.value("zebsrvr").toString();
        zebwebsrvr = record.value("zebwebsrvr").toString();
        quotaServerName = zebwebsrvrip = record.value("zebwebsrvrip").toString();
        zebsrvr = record.value("zebsrvr").toString();
        datacenter = record.value("datacenter").toString();
        plan = record.value("plan").toString();
    } else if (type == QLatin1String("TVWIN") || type == QLatin1String("CALDRIX")) {
        quotaServerName = record.value("server5").toString();
        serverName = record.value("server2").toString();
    }
    if (!quotaServerName.isEmpty()) {
        const QString mapped = TvUtility::getServername1(quotaServerName);
        if (!mapped.isEmpty()) quotaServerName = mapped;
    }
    QString userAtServer;
    if (!serverName.isEmpty())
        userAtServer = active_.userName + '@' + (isUsingSSL() ? QStringLiteral("localhost") : serverName) +
                       QStringLiteral("::tarvex");
    return {{"serverName", serverName}, {"serverIP", serverIP},     {"quotaServerName", quotaServerName},
            {"userAtServer", userAtServer}, {"zebwebsrvr", zebwebsrvr}, {"zebwebsrvrip", zebwebsrvrip},
            {"zebsrvr", zebsrvr},         {"datacenter", datacenter}, {"Plan", plan}};
}
