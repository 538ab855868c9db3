#include "daemon/restore/CaldrixRestoreOwnership.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QStringList>
#include <cerrno>
#include <cstring>

#include "common/platform/NoFollowFs.h"
#include "common/platform/UserDatabase.h"

namespace cx::restore {
namespace {

constexpr int kMaxDepth = 512;

struct Walk {
    uid_t uid;
    gid_t gid;
    qint64 since;
    OwnershipResult* out;
};

bool createdByRestore(const struct stat& st, const Walk& w) {
    return st.st_uid == 0 && static_cast<qint64>(st.st_ctim.tv_sec) >= w.since;
}

// `dirFd` is a folder opened without following links; its entries are checked
// and changed through descriptors of their own.
void walkFolder(int dirFd, const Walk& w, int depth) {
    const int listFd = ::dup(dirFd);
    if (listFd < 0) return;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return;
    }
    while (dirent* e = ::readdir(dir)) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat lst {};
        if (::fstatat(dirFd, name, &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(lst.st_mode)) {
            const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st {};
            if (fd < 0 || ::fstat(fd, &st) != 0) {
                if (fd >= 0) ::close(fd);
                ++w.out->skipped;
                continue;
            }
            if (createdByRestore(st, w)) {
                if (::fchown(fd, w.uid, w.gid) == 0) ++w.out->changed;
            }
            if (depth < kMaxDepth) walkFolder(fd, w, depth + 1);
            ::close(fd);
        } else if (S_ISREG(lst.st_mode)) {
            // O_NONBLOCK: a name swapped for a pipe meanwhile does not hang the walk.
            const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            struct stat st {};
            if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || !createdByRestore(st, w)) {
                if (fd >= 0) ::close(fd);
                ++w.out->skipped;
                continue;
            }
            if (::fchown(fd, w.uid, w.gid) == 0) ++w.out->changed;
            ::close(fd);
        } else {
            ++w.out->skipped;  // links and special files stay as they are
        }
    }
    ::closedir(dir);
}

}  // namespace

OwnershipResult giveRestoredItemsToUser(const QString& location, uid_t uid, gid_t gid, qint64 since) {
    OwnershipResult r;
    if (since <= 0) {
        // Every root-owned item would count as the restore's own.
        r.why = QStringLiteral("the restore has no start time");
        return r;
    }
    if (!location.startsWith(u'/')) {
        r.why = QStringLiteral("the restore location is not absolute");
        return r;
    }
    const int fd = cx::platform::openFolderNoFollow(location);
    if (fd < 0) {
        r.why = QStringLiteral("the restore location cannot be opened without following links: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return r;
    }
    // Only a location the user may write is walked (the restore was allowed
    // there); a folder of someone else may hold items the restore did not make.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(st.st_uid == uid || (st.st_gid == gid && (st.st_mode & S_IWGRP)) || (st.st_mode & S_IWOTH))) {
        ::close(fd);
        r.why = QStringLiteral("the user may not write the restore location");
        return r;
    }
    Walk w{uid, gid, since, &r};
    walkFolder(fd, w, 0);
    ::close(fd);
    r.ok = true;
    return r;
}

OwnershipResult giveRestoredItemsToUser(const QString& location, const QString& userName, qint64 since) {
    const auto rec = cx::platform::UserDatabase::byName(userName);
    if (!rec) {
        OwnershipResult r;
        r.why = QStringLiteral("unknown user %1").arg(userName);
        return r;
    }
    return giveRestoredItemsToUser(location, rec->uid, rec->gid, since);
}

}  // namespace cx::restore
