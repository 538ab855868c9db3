#include "daemon/core/UserDS.h"

#include <QJsonDocument>

#include "common/FrameCodec.h"
#include "common/platform/ConsoleUser.h"
#include "daemon/core/DaemonTrace.h"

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
    if (!userNameType.contains(user) || shouldUpdateDedupType_) userNameType.insert(user, type);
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

EUserType UserDS::typeOfUser(const QString& user) const { return storedUserType(user).value_or(EUserNone); }

bool UserDS::isDedupServerForUserName(const QString& user) const {
    const EUserType t = typeOfUser(user);
    return t == EUserDedupEnabled || t == EUserDedup;
}
