#include "common/platform/NoFollowFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QStringList>
#include <cerrno>
#include <cstring>

namespace cx::platform {
namespace {

constexpr int kMaxDepth = 512;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool isDotOrDotDot(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// Calls `each(name)` for every entry of the folder `dirFd` but "." and "..".
template <typename F>
bool forEachEntry(int dirFd, F&& each) {
    const int listFd = ::dup(dirFd);
    if (listFd < 0) return false;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return false;
    }
    while (dirent* e = ::readdir(dir))
        if (!isDotOrDotDot(e->d_name)) each(e->d_name);
    ::closedir(dir);
    return true;
}

void chownBelow(int dirFd, dev_t dev, uid_t uid, gid_t gid, int depth, TreeChange& out,
                const std::function<bool(const char*, const struct stat&)>& keep) {
    if (!forEachEntry(dirFd, [&](const char* name) {
            struct stat lst {};
            if (::fstatat(dirFd, name, &lst, AT_SYMLINK_NOFOLLOW) != 0) return;
            if (S_ISDIR(lst.st_mode)) {
                const int fd = ::openat(dirFd, name, kFolderFlags);
                struct stat st {};
                if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != dev || (keep && keep(name, st))) {
                    if (fd >= 0) ::close(fd);
                    ++out.skipped;
                    return;
                }
                if (::fchown(fd, uid, gid) == 0) ++out.changed;
                else out.ok = false;
                if (depth < kMaxDepth) chownBelow(fd, dev, uid, gid, depth + 1, out, keep);
                ::close(fd);
            } else if (S_ISREG(lst.st_mode)) {
                // O_NONBLOCK: a name swapped for a pipe meanwhile does not hang the walk.
                const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
                struct stat st {};
                // A second name may be a link to someone else's file.
                if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_dev != dev) {
                    if (fd >= 0) ::close(fd);
                    ++out.skipped;
                    return;
                }
                if (::fchown(fd, uid, gid) == 0) ++out.changed;
                else out.ok = false;
                ::close(fd);
            } else {
                ++out.skipped;  // links and special files stay as they are
            }
        }))
        out.ok = false;
}

void removeEntry(int dirFd, const char* name, dev_t dev, int depth, TreeChange& out) {
    struct stat lst {};
    if (::fstatat(dirFd, name, &lst, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) out.ok = false;
        return;
    }
    if (S_ISDIR(lst.st_mode)) {
        const int fd = ::openat(dirFd, name, kFolderFlags);
        if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            // Swapped for a link or a file meanwhile: the name itself goes.
            if (::unlinkat(dirFd, name, 0) == 0) ++out.changed;
            else if (errno != ENOENT) out.ok = false;
            return;
        }
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != dev || depth >= kMaxDepth) {
            if (fd >= 0) ::close(fd);
            ++out.skipped;
            out.ok = false;
            return;
        }
        if (!forEachEntry(fd, [&](const char* child) { removeEntry(fd, child, dev, depth + 1, out); })) out.ok = false;
        ::close(fd);
        if (::unlinkat(dirFd, name, AT_REMOVEDIR) == 0) ++out.changed;
        else if (errno != ENOENT) out.ok = false;
        return;
    }
    // Files, links (the link itself), special files.
    if (::unlinkat(dirFd, name, 0) == 0) ++out.changed;
    else if (errno != ENOENT) out.ok = false;
}

}  // namespace

int openFolderNoFollow(const QString& path) {
    if (!path.startsWith(u'/')) {
        errno = EINVAL;
        return -1;
    }
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const QString& part : path.split(u'/', Qt::SkipEmptyParts)) {
        if (fd < 0) break;
        if (part == u"." || part == u"..") {
            ::close(fd);
            errno = EINVAL;
            return -1;
        }
        const int next = ::openat(fd, QFile::encodeName(part).constData(), kFolderFlags);
        const int saved = errno;
        ::close(fd);
        fd = next;
        errno = saved;
    }
    return fd;
}

TreeChange chownTreeAt(int dirFd, uid_t uid, gid_t gid) { return chownTreeAt(dirFd, uid, gid, {}); }

TreeChange chownTreeAt(int dirFd, uid_t uid, gid_t gid,
                       const std::function<bool(const char* name, const struct stat& st)>& keep) {
    TreeChange out;
    struct stat st {};
    if (dirFd < 0 || ::fstat(dirFd, &st) != 0) {
        out.ok = false;
        return out;
    }
    chownBelow(dirFd, st.st_dev, uid, gid, 0, out, keep);
    return out;
}

QList<QByteArray> entryNamesAt(int dirFd) {
    QList<QByteArray> names;
    forEachEntry(dirFd, [&](const char* name) { names.append(QByteArray(name)); });
    return names;
}

TreeChange removeTreeAt(int dirFd, const QByteArray& native) {
    TreeChange out;
    struct stat st {};
    if (dirFd < 0 || ::fstat(dirFd, &st) != 0 || native.isEmpty() || native.contains('/') ||
        isDotOrDotDot(native.constData())) {
        out.ok = false;
        return out;
    }
    removeEntry(dirFd, native.constData(), st.st_dev, 0, out);
    return out;
}

}  // namespace cx::platform
