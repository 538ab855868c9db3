#include "daemon/core/UserDS.h"

#include <QFileInfo>
#include <QJsonDocument>

#include "common/FrameCodec.h"
#include "common/SafeNames.h"
#include "common/platform/ConsoleUser.h"
#include "common/platform/UserDatabase.h"
#include "common/platform/UserFileReader.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvLocalizedString.h"

using cx::core::TCPConnectionRef;

UserDS* UserDS::userDsObject() {
    static UserDS* shared = new UserDS();  // lives as long as the process
    return shared;
}

UserDS::UserDS() : consoleUser_([] { return cx::platform::ConsoleUser::current(); }) {}

void UserDS::setFrameSink(cx::core::FrameSink* sink) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    sink_ = sink;
}

void UserDS::setConsoleUserProvider(std::function<QString()> provider) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    consoleUser_ = std::move(provider);
}

void UserDS::addEntryForUseratProfilewithSocetIDifClient(const QString& user, const QString& profile,
                                                         const TCPConnectionRef& socket, bool isClient) {
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        profileUser.insert(profile, user);
        if (isClient) {
            profileClientSock.insert(profile, socket);
            userLoggedInProfiles[user].insert(profile);
        } else {
            profileMonitorSock.insert(profile, socket);
        }
    }
    if (isClient)
        cx::core::daemonTrace(QString::asprintf("Adding client socket for profile %s with port %hu",
                                                qUtf8Printable(profile), socket ? socket->localPort : 0));
}

QList<TCPConnectionRef> UserDS::socketsForAllMonitors() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return profileMonitorSock.values();
}

QList<TCPConnectionRef> UserDS::socketsForAllClientsWithUser(const QString& user) const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    QList<TCPConnectionRef> out;
    for (auto it = profileUser.cbegin(); it != profileUser.cend(); ++it) {
        if (it.value() != user) continue;
        if (auto s = profileClientSock.value(it.key())) out.append(s);
    }
    return out;
}

TCPConnectionRef UserDS::socketOnProfile(const QString& profile) const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return profileClientSock.value(profile);
}

TCPConnectionRef UserDS::MonitorSocketOnProfile(const QString& profile) const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return profileMonitorSock.value(profile);
}

QString UserDS::userLoggedInProfile(const QString& profile) const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    auto it = profileUser.constFind(profile);
    return it == profileUser.cend() ? QString() : *it;
}

QSet<QString> UserDS::profilesForUser(const QString& user) const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return userLoggedInProfiles.value(user);
}

QVariantMap UserDS::getProfileUserDetails() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    QVariantMap out;
    for (auto it = profileUser.cbegin(); it != profileUser.cend(); ++it) out.insert(it.key(), it.value());
    return out;
}

void UserDS::writeTo(const QList<TCPConnectionRef>& targets, const QJsonObject& message, int tag) {
    if (targets.isEmpty()) return;
    cx::core::FrameSink* sink = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        sink = sink_;
    }
    if (!sink) return;
    // Serialised once, the same bytes to every target.
    sink->writeFrame(targets, cx::encodeFrame(message), tag);
}

void UserDS::sendDatatagtoProfileforUser(const QJsonObject& message, int tag, const std::optional<QString>& profile,
                                         const QString& user) {
    QList<TCPConnectionRef> targets;
    if (profile) {
        std::function<QString()> console;
        {
            std::lock_guard<std::recursive_mutex> g(mutex_);
            console = consoleUser_;
        }
        const QString consoleProfile = console ? console() : QString();
        std::lock_guard<std::recursive_mutex> g(mutex_);
        auto it = profileUser.constFind(consoleProfile);
        if (it != profileUser.cend() && *it == user)
            if (auto s = profileClientSock.value(consoleProfile)) targets.append(s);
    } else {
        targets = socketsForAllClientsWithUser(user);
    }
    writeTo(targets, message, tag);
}

void UserDS::sendDatatagtoProfile(const QJsonObject& message, int tag, const std::optional<QString>& profile) {
    QList<TCPConnectionRef> targets;
    if (profile) {
        if (auto s = MonitorSocketOnProfile(*profile)) targets.append(s);
    } else {
        targets = socketsForAllMonitors();
    }
    writeTo(targets, message, tag);
}

void UserDS::setUserTypeforUserName(EUserType type, const QString& user) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    if (!userNameType.contains(user) || shouldUpdateDedupType_) putUserType(user, type);
}

void UserDS::putUserType(const QString& user, EUserType type) {
    auto it = userNameType.find(user);
    if (it != userNameType.end() && *it == type) return;
    userNameType.insert(user, type);
    userTypeStamp_.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<EUserType> UserDS::storedUserType(const QString& user) const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    auto it = userNameType.constFind(user);
    if (it == userNameType.cend()) return std::nullopt;
    return *it;
}

bool UserDS::shouldUpdateDedupType() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return shouldUpdateDedupType_;
}

void UserDS::setShouldUpdateDedupType(bool value) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    shouldUpdateDedupType_ = value;
}

EUserType UserDS::storeUserType(EUserType type, const QString& user, bool replace) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    if (replace || !userNameType.contains(user) || shouldUpdateDedupType_) putUserType(user, type);
    return userNameType.value(user);
}

EUserType UserDS::typeOfUser(const QString& user) {
    if (const auto stored = storedUserType(user)) return *stored;
    using cx::core::daemonTrace;
    // The name fills paths root reads.
    if (!cx::isSafePathComponent(user)) {
        daemonTrace(QStringLiteral("No user type for user \"%1\": not a valid account name").arg(user));
        return EUserNone;
    }
    // Files are read outside the registry's lock; only the store takes it.
    const QString infoPath = cx::PathRules::fillStandardized(TvLocalizedString("UserInfoPath"), {user});
    bool infoRead = false;
    const QVariant info = cx::platform::readUserPlist(infoPath, QString(), &infoRead);
    daemonTrace(QStringLiteral("Checking File %1 for user type for user %2 ").arg(infoPath, user));
    if (infoRead) {
        bool settingRead = false;
        const QVariant setting = cx::platform::readUserPlist(
            cx::PathRules::fillStandardized(TvLocalizedString("DeduplicationSettingFilePath"), {user}), QString(),
            &settingRead);
        if (settingRead && setting.toMap().value(QStringLiteral("deduplicationEnabled")).toBool())
            return storeUserType(EUserDedupEnabled, user, true);
    }
    bool haveSource = infoRead && info.typeId() == QMetaType::QVariantMap;
    QVariantMap source = info.toMap();
    if (!QFileInfo(infoPath).exists() && !QFileInfo(infoPath).isSymLink()) {
        QString console;
        {
            std::lock_guard<std::recursive_mutex> g(mutex_);
            if (consoleUser_) console = consoleUser_();
        }
        // The console user's home first; the daemon serves every local user, so
        // then the homes of the profiles this account is signed in on.
        QStringList profiles = profilesForUser(user).values();
        profiles.sort();
        profiles.removeAll(console);
        profiles.prepend(console);
        // One read of the user database however many profiles were named.
        QHash<QString, QString> homes;
        if (profiles.size() > 1)
            for (const auto& rec : cx::platform::UserDatabase::humanUsers()) homes.insert(rec.name, rec.home);
        QString loginPath;
        QVariant login;
        haveSource = false;
        for (const QString& profile : profiles) {
            if (!cx::isSafePathComponent(profile)) continue;
            const QString home = profile == console || profile == QLatin1String("root")
                                     ? cx::platform::UserDatabase::homeDirectory(profile)
                                     : homes.value(profile);
            if (home.isEmpty()) continue;
            const QString path = cx::PathRules::fillStandardized(TvLocalizedString("LoginDetailsFilePath"), {home, user});
            if (loginPath.isEmpty()) loginPath = path;
            bool loginRead = false;
            login = cx::platform::readUserPlist(path, profile, &loginRead);
            if (loginRead && login.typeId() == QMetaType::QVariantMap) {
                loginPath = path;
                haveSource = true;
                break;
            }
        }
        source = haveSource ? login.toMap() : QVariantMap();
        if (haveSource && !source.contains(QStringLiteral("dedup")) && !source.value(QStringLiteral("isZeb")).toBool()) {
            const EUserType stored = storeUserType(EUserLegacyServer, user, false);
            daemonTrace(QStringLiteral("Setting user type for user : %1 %2").arg(user).arg(int(stored)));
            return stored;
        }
        daemonTrace(QStringLiteral("User info : %1 file does not exist  for user %2 \n Checking for login plist %3")
                        .arg(infoPath, user, loginPath));
    }
    if (!haveSource) {
        // Nothing is known yet: asked again next time.
        daemonTrace(QStringLiteral("Returning user type EUserTypeNon--, not data available yet"));
        return EUserDedup;
    }
    const QString dedup = source.value(QStringLiteral("dedup")).toString();
    if (dedup != QLatin1String("on") && dedup != QLatin1String("off")) {
        daemonTrace(QStringLiteral("Returning user type EUserNone, old data available"));
        return EUserNone;
    }
    const EUserType stored = storeUserType(dedup == QLatin1String("on") ? EUserDedup : EUserNone, user, false);
    daemonTrace(QStringLiteral("Setting user type for user : %1 %2").arg(user).arg(int(stored)));
    return stored;
}

bool UserDS::isDedupServerForUserName(const QString& user) {
    const EUserType t = typeOfUser(user);
    return t == EUserDedupEnabled || t == EUserDedup;
}
