#include "common/platform/UserDatabase.h"

#include <pwd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <vector>

namespace cx::platform {
namespace {

UserRecord fromPasswd(const passwd* pw) {
    UserRecord r;
    r.name = QString::fromLocal8Bit(pw->pw_name);
    r.uid = pw->pw_uid;
    r.gid = pw->pw_gid;
    r.home = QString::fromLocal8Bit(pw->pw_dir);
    r.shell = QString::fromLocal8Bit(pw->pw_shell);
    return r;
}

QString overrideFile() { return QString::fromLocal8Bit(qgetenv("CALDRIX_PASSWD_FILE")); }

std::vector<UserRecord> readOverride(const QString& path) {
    std::vector<UserRecord> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return out;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith('#')) continue;
        const QStringList p = line.split(':');
        if (p.size() < 7) continue;
        UserRecord r;
        r.name = p[0];
        r.uid = p[2].toUInt();
        r.gid = p[3].toUInt();
        r.home = p[5];
        r.shell = p[6];
        out.push_back(r);
    }
    return out;
}

std::vector<UserRecord> allUsers() {
    const QString path = overrideFile();
    if (!path.isEmpty()) return readOverride(path);
    std::vector<UserRecord> out;
    setpwent();
    while (passwd* pw = getpwent()) out.push_back(fromPasswd(pw));
    endpwent();
    return out;
}

}  // namespace

std::optional<UserRecord> UserDatabase::byName(const QString& name) {
    if (name.isEmpty()) return std::nullopt;
    const QString path = overrideFile();
    if (!path.isEmpty()) {
        for (const auto& r : readOverride(path))
            if (r.name == name) return r;
        return std::nullopt;
    }
    passwd pw{};
    passwd* res = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(name.toLocal8Bit().constData(), &pw, buf.data(), buf.size(), &res) != 0 || !res)
        return std::nullopt;
    return fromPasswd(res);
}

std::optional<UserRecord> UserDatabase::byUid(uid_t uid) {
    const QString path = overrideFile();
    if (!path.isEmpty()) {
        for (const auto& r : readOverride(path))
            if (r.uid == uid) return r;
        return std::nullopt;
    }
    passwd pw{};
    passwd* res = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) return std::nullopt;
    return fromPasswd(res);
}

QString UserDatabase::homeDirectory(const QString& name) {
    const auto r = byName(name);
    return r ? r->home : QString();
}

uid_t UserDatabase::uidMin() {
    QFile f("/etc/login.defs");
    if (f.open(QIODevice::ReadOnly)) {
        while (!f.atEnd()) {
            const QString line = QString::fromUtf8(f.readLine()).simplified();
            if (line.startsWith("UID_MIN ")) {
                bool ok = false;
                const uint v = line.section(' ', 1, 1).toUInt(&ok);
                if (ok) return v;
            }
        }
    }
    return 1000;
}

QList<UserRecord> UserDatabase::humanUsers() {
    const uid_t min = uidMin();
    QList<UserRecord> out;
    for (const auto& r : allUsers()) {
        if (r.uid < min || r.uid == 65534 || r.name.startsWith('_') || r.name == "nobody") continue;
        if (r.home.isEmpty() || !QFileInfo(r.home).isDir()) continue;
        out.append(r);
    }
    std::sort(out.begin(), out.end(), [](const UserRecord& a, const UserRecord& b) { return a.name < b.name; });
    return out;
}

}  // namespace cx::platform
