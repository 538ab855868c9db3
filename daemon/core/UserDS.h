#pragma once
// The daemon's one client registry: which application and monitor connection
// belongs to which profile (local user), which account user is signed in on
// which profile, and the per-user objects that must exist once per key.
// Every table is guarded by one lock; it can be called from any thread.
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "daemon/core/TCPConnection.h"

// Account types; 1 and 2 count as deduplicating accounts.
enum EUserType : int {
    EUserNone = 0,
    EUserDedupEnabled = 1,
    EUserDedup = 2,
    EUserLegacyServer = 3,
};

namespace cx::core {

// Keys made of two names are kept as pairs: joining them with "_" would let
// ("a_b", "c") and ("a", "b_c") share one entry.
struct NamePairKey {
    QString first;
    QString second;
    bool operator==(const NamePairKey&) const = default;
    bool operator<(const NamePairKey& o) const {
        const int c = QString::compare(first, o.first);
        return c != 0 ? c < 0 : QString::compare(second, o.second) < 0;
    }
};
using ProfileUserKey = NamePairKey;        // (profile, account user)
using ProfileBackupTypeKey = NamePairKey;  // (profile, backup-set type)

// A table of objects made at most once per key. Not locked itself: it lives in
// UserDS and is used under UserDS's lock (withLock).
template <class Key, class T>
class LazyObjectTable {
public:
    std::shared_ptr<T> get(const Key& key) const {
        auto it = items_.find(key);
        return it == items_.end() ? nullptr : it->second;
    }
    std::shared_ptr<T> getOrCreate(const Key& key, const std::function<std::shared_ptr<T>()>& make) {
        auto& slot = items_[key];
        if (!slot) slot = make();
        return slot;
    }
    void set(const Key& key, std::shared_ptr<T> value) { items_[key] = std::move(value); }
    bool remove(const Key& key) { return items_.erase(key) > 0; }
    std::size_t size() const { return items_.size(); }

private:
    std::map<Key, std::shared_ptr<T>> items_;
};

}  // namespace cx::core

class UserDS {
public:
    // The process-wide registry, made on first use.
    static UserDS* userDsObject();

    // Separate instances are for tests; the daemon uses userDsObject().
    UserDS();
    UserDS(const UserDS&) = delete;
    UserDS& operator=(const UserDS&) = delete;

    // Where frames go (the controller's TCP server); not owned.
    void setFrameSink(cx::core::FrameSink* sink);
    // The console user's name (profile), asked at every targeted send; the
    // platform's console user by default.
    void setConsoleUserProvider(std::function<QString()> provider);

    // Connections and logins. isClient: application (true) or monitor (false).
    void addEntryForUseratProfilewithSocetIDifClient(const QString& user, const QString& profile,
                                                     const cx::core::TCPConnectionRef& socket, bool isClient);
    QList<cx::core::TCPConnectionRef> socketsForAllMonitors() const;
    QList<cx::core::TCPConnectionRef> socketsForAllClientsWithUser(const QString& user) const;
    cx::core::TCPConnectionRef socketOnProfile(const QString& profile) const;
    cx::core::TCPConnectionRef MonitorSocketOnProfile(const QString& profile) const;
    // The account user of the profile; a null QString when none.
    QString userLoggedInProfile(const QString& profile) const;
    QSet<QString> profilesForUser(const QString& user) const;
    // profile -> account user, as sent in "ResetProfileUser".
    QVariantMap getProfileUserDetails() const;

    // Application connections: with a profile, only the console user's profile
    // and only when its recorded account user is `user` (the given profile's
    // value is not consulted); without one, every profile on which `user` is
    // recorded.
    void sendDatatagtoProfileforUser(const QJsonObject& message, int tag, const std::optional<QString>& profile,
                                     const QString& user);
    // Monitor connections: the profile's, or every monitor.
    void sendDatatagtoProfile(const QJsonObject& message, int tag, const std::optional<QString>& profile);

    // Account types. A stored type changes only while shouldUpdateDedupType is set.
    void setUserTypeforUserName(EUserType type, const QString& user);
    std::optional<EUserType> storedUserType(const QString& user) const;
    bool shouldUpdateDedupType() const;
    // The account type of a user: the stored one, else read from the account's
    // files (user info and deduplication setting, else the login plist in the
    // console user's home) and stored once known. With nothing to read yet the
    // answer is EUserDedup, not stored, so the next call looks again.
    EUserType typeOfUser(const QString& user);
    // Whether the account is on a deduplicating server (type 1 or 2).
    bool isDedupServerForUserName(const QString& user);
    // Moves whenever a stored account type is added or changed: holders of a
    // type read earlier read it again then.
    quint64 userTypeStamp() const { return userTypeStamp_.load(std::memory_order_acquire); }
    void setShouldUpdateDedupType(bool value);

    // Runs f under the registry's lock, for the per-user object tables that the
    // subsystems owning those objects add here. f must not call back into UserDS.
    template <class F>
    auto withLock(F&& f) const {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        return f();
    }

private:
    // Stores a type read from the account's files (replace: whatever was stored)
    // and answers the type stored afterwards.
    EUserType storeUserType(EUserType type, const QString& user, bool replace);
    // Under mutex_: stores the type and moves the stamp when that changes what is stored.
    void putUserType(const QString& user, EUserType type);
    void writeTo(const QList<cx::core::TCPConnectionRef>& targets, const QJsonObject& message, int tag);

    mutable std::recursive_mutex mutex_;
    cx::core::FrameSink* sink_ = nullptr;
    std::function<QString()> consoleUser_;

    QHash<QString, QString> profileUser;
    QHash<QString, cx::core::TCPConnectionRef> profileClientSock;
    QHash<QString, cx::core::TCPConnectionRef> profileMonitorSock;
    QHash<QString, QSet<QString>> userLoggedInProfiles;
    QHash<QString, EUserType> userNameType;
    bool shouldUpdateDedupType_ = false;
    std::atomic<quint64> userTypeStamp_{0};
};
