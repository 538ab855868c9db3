#include "daemon/core/UserRecordSetup.h"

#include <grp.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslConfiguration>
#include <QTimer>

#include "common/SafeNames.h"
#include "common/platform/Plist.h"
#include "common/platform/UserFileReader.h"
#include "common/platform/UserDatabase.h"
#include "daemon/core/CxUserUtility.h"
#include "daemon/core/UserFileAccess.h"
#include "daemon/foundation/FoundationValues.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/User.h"

using cx::platform::Plist;

namespace {

void trace(const QString& text) {
    TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(text, true);
}

QString homeOf(const QString& profile) {
    if (!cx::isSafePathComponent(profile)) return QString();
    return cx::platform::UserDatabase::homeDirectory(profile);
}

QString credential(const QString& user, const QString& profile, int kind) {
    return CxUserUtility::getUserCredentialsFromDictionary(
        QVariantMap{{"UserName", user}, {"profileName", profile}, {"credentialKey", kind}});
}

QString trimLineBreaks(QString s) {
    while (!s.isEmpty() && (s.front() == '\r' || s.front() == '\n')) s.remove(0, 1);
    while (!s.isEmpty() && (s.back() == '\r' || s.back() == '\n')) s.chop(1);
    return s;
}

constexpr int kUpgradeOpenerTimeoutMs = 30000;

}  // namespace

UserRecordSetup::UserRecordSetup(Host host, QObject* parent) : QObject(parent), host_(std::move(host)) {}

UserRecordSetup::~UserRecordSetup() = default;

void UserRecordSetup::buildUserObjectinProfile(const QString& userName, const QString& profileIn) {
    const QString profile =
        (profileIn.isEmpty() || profileIn == QLatin1String("None")) && host_.getConsoleUserName ? host_.getConsoleUserName()
                                                                                                : profileIn;
    const QString home = homeOf(profile);
    if (home.isEmpty() || !cx::isSafePathComponent(userName)) return;
    QVariantMap details;
    {
        cx::core::ScopedUserFileAccess asUser(profile);
        cx::core::FsIdentityGuard fs;
        bool ok = false;
        const QVariant root =
            cx::platform::readUserPlist(cx::PathRules::fillStandardized(TvLocalizedString("LoginDetailsFilePath"), {home, userName}), profile, &ok);
        if (!ok || root.typeId() != QMetaType::QVariantMap) return;
        details = root.toMap();
    }
    User* user = User::sharedUser();
    const QString accountName = details.value("Username").toString();
    user->setUserName(accountName);
    user->setPassword(credential(userName, profile, 0));
    if (host_.mIsZebUser && host_.mIsZebUser()) {
        const QString encoded = credential(userName, profile, 1);
        if (!encoded.isEmpty()) user->setEncodedPwd(tarvexExtension::decryptedString(encoded));
        const QString encodedKey = credential(userName, profile, 3);
        if (encodedKey.isEmpty())
            user->setEncodedPvtKey(host_.privateKeyValueForUser ? host_.privateKeyValueForUser(accountName) : QString());
        else
            user->setEncodedPvtKey(tarvexExtension::decryptedString(encodedKey));
        const QString opProfile = host_.currentDaemonOperationProfile ? host_.currentDaemonOperationProfile() : QString();
        user->setPort(QStringLiteral("--port=%1").arg(host_.getZebSrvPort ? host_.getZebSrvPort(opProfile)
                                                                          : QStringLiteral("443")));
    } else {
        user->setPort(QStringLiteral("--port=65368"));
    }
    user->setZebServerIP(details.value("serverName").toString());
    if (details.value("EncType").toString() == QLatin1String("DEFAULT")) return;
    const QString key = credential(userName, profile, 2);
    if (!key.isEmpty()) user->setPrivateKey(key);
}

void UserRecordSetup::updateUserCredentialsWithProfileandUserName(const QString& profile, const QString& userName) {
    const QString path = CxUserUtility::constructLastUserLoginPlistPathForFolder(profile);
    if (path.isEmpty()) return;
    QVariantMap details;
    {
        cx::core::ScopedUserFileAccess asUser(profile);
        cx::core::FsIdentityGuard fs;
        if (!QFile::exists(path)) return;
        details = cx::platform::readUserPlist(path, profile).toMap();
    }
    // Both values are stored before either copy leaves the login plists, so a
    // failed write never loses one.
    bool stored = false, failed = false;
    for (const char* key : {"Password", "EPassword"}) {
        const QString value = details.value(key).toString();
        if (value.isEmpty()) continue;
        if (CxUserUtility::storeCredentialkeyprofileuserName(value, key, profile, userName))
            stored = true;
        else
            failed = true;
    }
    if (stored && !failed) CxUserUtility::removeCredentialsFromLoginPlistsprofileuserName(profile, userName);
    else if (failed)
        trace(QStringLiteral("UserSupport: the sign-in credentials of %1 in profile %2 could not be stored; the login "
                             "plist keeps them")
                  .arg(userName, profile));
}

QNetworkReply* UserRecordSetup::setupConnectionForURLwithHTTPBodywithOutPutFormat(const QUrl& url, const QString& body,
                                                                                   int outputFormat) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(20000);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));

    const QVariantMap proxy =
        Plist::readDictionary(cx::PathRules::standardize(TvLocalizedString("ProxySetting")));
    const long long enable = cx::foundation::integerValue(proxy.value("ProxyEnable"));
    if (!proxy.isEmpty() && (enable == 1 || enable == 2) && proxy.contains("ProxyAddress")) {
        QNetworkProxy p(QNetworkProxy::HttpProxy, proxy.value("ProxyAddress").toString(),
                        quint16(cx::foundation::integerValue(proxy.value("ProxyPort"))));
        if (cx::foundation::integerValue(proxy.value("ProxyAuthEnable")) == 1 && proxy.contains("ProxyPassword")) {
            p.setUser(proxy.value("ProxyUserName").toString());
            p.setPassword(tarvexExtension::decryptedString(proxy.value("ProxyPassword").toString()));
        }
        network_.setProxy(p);
    } else {
        network_.setProxy(QNetworkProxy::DefaultProxy);
    }

    // The client-certificate identity is offered when the server asks for one.
    auto identity = User::sharedUser()->getIdentityForCertificate();
    if (identity.data) {
        QSslConfiguration ssl = request.sslConfiguration();
        identity.data->applyTo(ssl);
        request.setSslConfiguration(ssl);
    }
    User::clearTempKeychainData(identity);

    outputFormat_ = outputFormat;
    QNetworkReply* reply = network_.post(request, body.toUtf8());
    getAccessTokenConnection_ = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        if (reply->error() == QNetworkReply::NoError)
            ConnectionDidReceivedDataconnection(reply->readAll(), reply);
        else
            connectionFailedWithErrorconnection(reply->errorString(), reply);
        if (getAccessTokenConnection_ == reply) getAccessTokenConnection_.clear();
        reply->deleteLater();
    });
    return reply;
}

void UserRecordSetup::connectionFailedWithErrorconnection(const QString&, QNetworkReply*) {}

QUrl UserRecordSetup::upgradePageUrl(const QString& token) {
    const QString site = TvLocalizedString("UpgradeSiteAddress");
    const QUrl base(site);
    if (!base.isValid() || base.scheme() != QLatin1String("https") || base.host().isEmpty()) return QUrl();
    QString s = site;
    while (s.endsWith('/')) s.chop(1);
    return QUrl(s + QStringLiteral("/caldrix/desktop/Auto?token=") + QString::fromLatin1(QUrl::toPercentEncoding(token)),
                QUrl::StrictMode);
}

void UserRecordSetup::ConnectionDidReceivedDataconnection(const QByteArray& data, QNetworkReply* connection) {
    if (!connection || connection != getAccessTokenConnection_) return;
    const QStringList parts = QString::fromUtf8(data).split(':');
    if (parts.size() < 2 || parts.at(0) != QLatin1String("SUCCESS")) return;
    const QString token = trimLineBreaks(parts.at(1));
    if (token.isEmpty()) return;
    const QUrl url = upgradePageUrl(token);
    if (url.isEmpty()) {
        trace(QStringLiteral("Account upgrade: the upgrade site setting is not an https address"));
        return;
    }
    openUpgradePage(url);
}

void UserRecordSetup::openUpgradePage(const QUrl& url) {
    const QString urlText = url.toString(QUrl::FullyEncoded);
    const QString errorPath = cx::PathRules::standardize(TvLocalizedString("OpenUpgradeErrorWritingPath"));
    const QString consoleUser = host_.getConsoleUserName ? host_.getConsoleUserName() : QString();
    const auto account = cx::isSafePathComponent(consoleUser) ? cx::platform::UserDatabase::byName(consoleUser)
                                                               : std::nullopt;
    const QString opener = TvLocalizedString("URLOpenerPath");

    auto finish = [this, url, urlText](bool startFailed) {
        const QString readPath = cx::PathRules::standardize(TvLocalizedString("OpenUpgradeErrorReadingPath"));
        QString errorText;
        QFile f(readPath);
        if (f.open(QIODevice::ReadOnly)) errorText = QString::fromUtf8(f.readAll());
        f.close();
        const bool reported = startFailed || !errorText.trimmed().isEmpty();
        if (reported && host_.sendToMonitors)
            host_.sendToMonitors(QVariantMap{{"type", "OpenWindowforUpgrade"},
                                             {"data", QStringLiteral("open \"%1\"").arg(urlText)}},
                                 5);
        QFile::remove(readPath);
        emit upgradePageOpenFinished(url, reported);
    };

    if (!account || !QFileInfo(opener).isAbsolute()) {
        trace(QStringLiteral("Account upgrade: no console user or opener to open the upgrade page"));
        finish(true);
        return;
    }

    auto* process = new QProcess(this);
    process->setProgram(opener);
    process->setArguments({urlText});
    process->setStandardOutputFile(QProcess::nullDevice());
    if (!errorPath.isEmpty()) process->setStandardErrorFile(errorPath);
    QProcessEnvironment env;
    const QString runtimeDir = QStringLiteral("/run/user/%1").arg(account->uid);
    env.insert("HOME", account->home);
    env.insert("USER", account->name);
    env.insert("LOGNAME", account->name);
    env.insert("PATH", "/usr/local/bin:/usr/bin:/bin");
    env.insert("XDG_RUNTIME_DIR", runtimeDir);
    env.insert("DBUS_SESSION_BUS_ADDRESS", QStringLiteral("unix:path=%1/bus").arg(runtimeDir));
    env.insert("DISPLAY", ":0");
    process->setProcessEnvironment(env);
    // The page opens as the console user, never as root.
    const uid_t uid = account->uid;
    const gid_t gid = account->gid;
    const bool switchUser = ::geteuid() == 0;
    process->setChildProcessModifier([uid, gid, switchUser] {
        if (!switchUser) return;
        if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(127);
    });
    auto* timeout = new QTimer(process);
    timeout->setSingleShot(true);
    connect(timeout, &QTimer::timeout, process, [process] { process->kill(); });
    connect(process, &QProcess::finished, this, [process, finish](int code, QProcess::ExitStatus status) {
        process->deleteLater();
        finish(status != QProcess::NormalExit || code == 127);
    });
    connect(process, &QProcess::errorOccurred, this, [process, finish](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        process->deleteLater();
        finish(true);
    });
    timeout->start(kUpgradeOpenerTimeoutMs);
    process->start();
}

std::optional<QVariantMap> UserRecordSetup::notificationDetailsForUser(const QString& userIn) {
    const qsizetype cut = userIn.indexOf(QStringLiteral(": "));
    const QString user = cut >= 0 ? userIn.left(cut) : userIn;
    QString profile = host_.currentScheduleProfileName ? host_.currentScheduleProfileName() : QString();
    if (profile.isEmpty() && host_.currentUserName) profile = host_.currentUserName();
    const QString home = homeOf(profile);
    if (home.isEmpty() || !cx::isSafePathComponent(user)) return std::nullopt;
    cx::core::ScopedUserFileAccess asUser(profile);
        cx::core::FsIdentityGuard fs;
    bool ok = false;
    const QVariant root = cx::platform::readUserPlist(
        cx::PathRules::fillStandardized(TvLocalizedString("NotificationDetailsFilePath"), {home, user}), profile, &ok);
    if (!ok || root.typeId() != QMetaType::QVariantMap) return std::nullopt;
    return root.toMap();
}
