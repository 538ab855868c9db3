#pragma once
// The system's user database. "Users" are the accounts a person signs in with:
// UID >= UID_MIN (from /etc/login.defs, default 1000) with an existing home.
// CALDRIX_PASSWD_FILE names a passwd-format file that replaces the system
// database (tests and the sandbox).
#include <QList>
#include <QString>
#include <optional>
#include <sys/types.h>

namespace cx::platform {

struct UserRecord {
    QString name;
    uid_t uid = 0;
    gid_t gid = 0;
    QString home;
    QString shell;
};

class UserDatabase {
public:
    static std::optional<UserRecord> byName(const QString& name);
    static std::optional<UserRecord> byUid(uid_t uid);
    // Home folder of a user, "" when unknown.
    static QString homeDirectory(const QString& name);
    // Every person's account (see above), sorted by name.
    static QList<UserRecord> humanUsers();
    static uid_t uidMin();
};

}  // namespace cx::platform
