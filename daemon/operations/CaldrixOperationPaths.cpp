#include "daemon/operations/CaldrixOperationPaths.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/SafeNames.h"
#include "common/platform/UserDatabase.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvLocalizedString.h"

namespace cx::operations {

QString tablePath(const QString& key, const QStringList& args) {
    const QString tmpl = TvLocalizedString(key);
    for (const QString& a : args)
        if (!a.startsWith(u'/') && !cx::isSafePathComponent(a)) return {};
    const QString p = cx::PathRules::fillStandardized(tmpl, args);
    return p.startsWith(u'/') ? p : QString();
}

namespace {

QStringList components(const QString& path) { return path.split(u'/', Qt::SkipEmptyParts); }

int unlinkEntry(const char* p, const struct stat*, int flag, struct FTW*) {
    return flag == FTW_DP ? ::rmdir(p) : ::unlink(p);
}

// Walks from "/" with O_NOFOLLOW; creates missing parts with `mode`. Returns
// the descriptor of the last folder, or -1.
int openFolderChain(const QStringList& parts, bool create, mode_t mode, uid_t owner, gid_t group, bool chownNew,
                    QString* why) {
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const QString& part : parts) {
        const QByteArray name = QFile::encodeName(part);
        int next = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(fd, name.constData(), mode) != 0 && errno != EEXIST) {
                if (why) *why = QStringLiteral("cannot create %1: %2").arg(part, QString::fromLocal8Bit(std::strerror(errno)));
                ::close(fd);
                return -1;
            }
            next = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next >= 0) {
                ::fchmod(next, mode);
                if (chownNew) ::fchown(next, owner, group);
            }
        }
        if (next < 0) {
            if (why)
                *why = errno == ELOOP || errno == ENOTDIR
                           ? QStringLiteral("%1 is a link or not a folder").arg(part)
                           : QStringLiteral("cannot open %1: %2").arg(part, QString::fromLocal8Bit(std::strerror(errno)));
            ::close(fd);
            return -1;
        }
        ::close(fd);
        fd = next;
    }
    return fd;
}

}  // namespace

bool removeTree(const QString& path) {
    struct stat st;
    const QByteArray p = QFile::encodeName(path);
    if (::lstat(p.constData(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlink(p.constData()) == 0;
    return ::nftw(p.constData(), unlinkEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

bool recreatePrivateFolder(const QString& path, QString* error) {
    if (!path.startsWith(u'/')) {
        if (error) *error = QStringLiteral("not an absolute path");
        return false;
    }
    QStringList parts = components(path);
    for (const QString& c : parts)
        if (c == u"." || c == u"..") {
            if (error) *error = QStringLiteral("the path has a relative component");
            return false;
        }
    if (parts.isEmpty()) return false;
    const QString last = parts.takeLast();
    const int parent = openFolderChain(parts, true, 0700, 0, 0, false, error);
    if (parent < 0) return false;
    const QByteArray name = QFile::encodeName(last);
    struct stat st;
    if (::fstatat(parent, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) removeTree(path);
        else ::unlinkat(parent, name.constData(), 0);
    }
    const bool ok = ::mkdirat(parent, name.constData(), 0700) == 0;
    if (!ok && error) *error = QString::fromLocal8Bit(std::strerror(errno));
    ::close(parent);
    return ok;
}

bool userMayWrite(const QString& path, const QString& userName) {
    const auto rec = cx::platform::UserDatabase::byName(userName);
    if (!rec) return false;
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (rec->uid == 0) return true;
    if (st.st_uid == rec->uid) return (st.st_mode & S_IWUSR) && (st.st_mode & S_IXUSR);
    bool inGroup = st.st_gid == rec->gid;
    if (!inGroup) {
        int n = 64;
        std::vector<gid_t> groups(n);
        const QByteArray name = userName.toLocal8Bit();
        if (::getgrouplist(name.constData(), rec->gid, groups.data(), &n) < 0) {
            groups.resize(n);
            ::getgrouplist(name.constData(), rec->gid, groups.data(), &n);
        }
        for (int i = 0; i < n && !inGroup; ++i) inGroup = groups[i] == st.st_gid;
    }
    if (inGroup) return (st.st_mode & S_IWGRP) && (st.st_mode & S_IXGRP);
    return (st.st_mode & S_IWOTH) && (st.st_mode & S_IXOTH);
}

bool checkClientFolder(const QString& path, const QString& userName, ClientFolderCheck* r) {
    *r = ClientFolderCheck();
    auto refuse = [&](const QString& why) {
        r->why = why;
        return false;
    };
    if (path.isEmpty()) return refuse(QStringLiteral("no folder was given"));
    if (path.contains(QChar(0))) return refuse(QStringLiteral("the folder name holds a NUL character"));
    if (!path.startsWith(u'/')) return refuse(QStringLiteral("the folder is not an absolute path"));
    QString p = path;
    while (p.size() > 1 && p.endsWith(u'/')) p.chop(1);
    const QStringList parts = p.split(u'/').mid(1);
    for (const QString& c : parts)
        if (c.isEmpty() || c == u"." || c == u"..")
            return refuse(QStringLiteral("the folder has an empty, \".\" or \"..\" component"));
    r->canonical = p;
    // Walk without following links: every existing component must be a real folder.
    QString existing = QStringLiteral("/");
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    qsizetype i = 0;
    for (; i < parts.size(); ++i) {
        const QByteArray name = QFile::encodeName(parts[i]);
        struct stat st;
        if (::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
        if (S_ISLNK(st.st_mode)) {
            ::close(fd);
            return refuse(QStringLiteral("%1 is a symbolic link").arg(parts[i]));
        }
        if (!S_ISDIR(st.st_mode)) {
            ::close(fd);
            return refuse(QStringLiteral("%1 is not a folder").arg(parts[i]));
        }
        const int next = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        if (next < 0) return refuse(QStringLiteral("%1 cannot be opened").arg(parts[i]));
        fd = next;
        existing = existing == u"/" ? u'/' + parts[i] : existing + u'/' + parts[i];
    }
    ::close(fd);
    r->exists = i == parts.size();
    if (!userMayWrite(existing, userName))
        return refuse(QStringLiteral("%1 may not write into %2").arg(userName, existing));
    return true;
}

bool createClientFolder(const ClientFolderCheck& checked, const QString& userName, QString* why) {
    const auto rec = cx::platform::UserDatabase::byName(userName);
    if (!rec) {
        if (why) *why = QStringLiteral("unknown user %1").arg(userName);
        return false;
    }
    const int fd = openFolderChain(components(checked.canonical), true, 0755, rec->uid, rec->gid, true, why);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace cx::operations
