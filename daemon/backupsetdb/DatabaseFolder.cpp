#include "daemon/backupsetdb/DatabaseFolder.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cx::backupsetdb {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Owner {
    bool known = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

Owner ownerOf(const QString& path) {
    Owner o;
    struct stat st {};
    if (!path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode)) {
        o.known = true;
        o.uid = st.st_uid;
        o.gid = st.st_gid;
    }
    return o;
}

bool isUnder(const QString& path, const QString& folder) {
    return !folder.isEmpty() && folder != QLatin1String("/") && path.startsWith(folder + QLatin1Char('/'));
}

}  // namespace

std::shared_ptr<DatabaseFolder> DatabaseFolder::open(const QString& folderIn, const QString& homeFolder, QString* error) {
    auto fail = [error](const QString& why) -> std::shared_ptr<DatabaseFolder> {
        if (error) *error = why;
        return nullptr;
    };
    if (!QDir::isAbsolutePath(folderIn) || folderIn.contains(QChar(0))) return fail(QStringLiteral("database folder is not an absolute path"));
    const QString folder = QDir::cleanPath(folderIn);
    if (folder == QLatin1String("/")) return fail(QStringLiteral("database folder may not be the root folder"));
    const QString home = homeFolder.isEmpty() ? QString() : QDir::cleanPath(homeFolder);
    const Owner homeOwner = ownerOf(home);
    const uid_t self = ::geteuid();

    int fd = ::open("/", kFolderFlags);
    if (fd < 0) return fail(QStringLiteral("cannot open /: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    const QStringList parts = folder.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString reached;
    for (int i = 0; i < parts.size(); ++i) {
        const bool last = i == parts.size() - 1;
        reached += QLatin1Char('/') + parts.at(i);
        const QByteArray name = QFile::encodeName(parts.at(i));
        bool created = false;
        int next = ::openat(fd, name.constData(), kFolderFlags);
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(fd, name.constData(), 0755) != 0 && errno != EEXIST) {
                const int e = errno;
                ::close(fd);
                return fail(QStringLiteral("cannot create %1: %2").arg(reached, QString::fromLocal8Bit(std::strerror(e))));
            }
            created = true;
            next = ::openat(fd, name.constData(), kFolderFlags);
        }
        if (next < 0) {
            const int e = errno;
            ::close(fd);
            if (e == ELOOP || e == ENOTDIR)
                return fail(QStringLiteral("%1 is a symbolic link or not a folder; database folder refused").arg(reached));
            return fail(QStringLiteral("cannot open %1: %2").arg(reached, QString::fromLocal8Bit(std::strerror(e))));
        }
        ::close(fd);
        fd = next;
        if (created) {
            // The user's own folders stay the user's; the database folder is the daemon's.
            if (!last && homeOwner.known && self == 0 && isUnder(reached, home)) {
                if (::fchown(fd, homeOwner.uid, homeOwner.gid) != 0) {
                    // Left to root: still safe, only less convenient for the user.
                }
            }
            ::fchmod(fd, 0755);
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            return fail(QStringLiteral("cannot read the status of %1").arg(reached));
        }
        const bool trusted = st.st_uid == 0 || st.st_uid == self || (homeOwner.known && st.st_uid == homeOwner.uid);
        if (!trusted) {
            ::close(fd);
            return fail(QStringLiteral("%1 belongs to uid %2; database folder refused").arg(reached).arg(st.st_uid));
        }
        if (last) {
            if (st.st_uid != self) {
                ::close(fd);
                return fail(QStringLiteral("%1 does not belong to the daemon (uid %2); database folder refused")
                                .arg(reached).arg(st.st_uid));
            }
            // Nobody else may add or swap files next to the databases.
            if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::fchmod(fd, st.st_mode & 0755 & ~(S_IWGRP | S_IWOTH)) != 0) {
                ::close(fd);
                return fail(QStringLiteral("%1 is writable by others and cannot be changed").arg(reached));
            }
        }
    }
    return std::shared_ptr<DatabaseFolder>(new DatabaseFolder(folder, fd));
}

DatabaseFolder::DatabaseFolder(QString folder, int fd) : folder_(std::move(folder)), fd_(fd) {
    struct stat viaProc {};
    struct stat held {};
    viaDescriptor_ = ::stat(QStringLiteral("/proc/self/fd/%1").arg(fd_).toLatin1().constData(), &viaProc) == 0 &&
                     ::fstat(fd_, &held) == 0 && viaProc.st_dev == held.st_dev && viaProc.st_ino == held.st_ino;
}

DatabaseFolder::~DatabaseFolder() {
    if (fd_ >= 0) ::close(fd_);
}

QString DatabaseFolder::pinnedPath(const QString& fileName) const {
    if (!viaDescriptor_) return folder_ + QLatin1Char('/') + fileName;
    return QStringLiteral("/proc/self/fd/%1/%2").arg(fd_).arg(fileName);
}

}  // namespace cx::backupsetdb
