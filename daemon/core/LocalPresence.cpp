#include "daemon/core/LocalPresence.h"

#include "common/platform/Volumes.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cx::core {

namespace {

QString parentOf(const QString& path) {
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/'))) p.chop(1);
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0) return QStringLiteral("/");
    return p.left(slash);
}

int lstatErrno(const QString& path, struct stat* st) {
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), st) == 0) return 0;
    return errno;
}

bool readableFolder(const QString& folder) {
    const QByteArray native = QFile::encodeName(folder);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Checked with the file-system identity in force (a user's, when set).
    return ::faccessat(AT_FDCWD, native.constData(), R_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace

bool isVolumeOfPathMounted(const QString& path) {
    const QString volume = cx::platform::Volumes::volumeFolderForPath(path);
    if (volume.isEmpty()) return true;
    return cx::platform::Volumes::isMountPoint(volume);
}

LocalPresence localPresence(const QString& path) {
    if (path.isEmpty() || !path.startsWith(QLatin1Char('/')) || path.contains(QChar(0))) return LocalPresence::Unknown;
    struct stat st {};
    const int err = lstatErrno(path, &st);
    if (err == 0) return LocalPresence::Exists;
    if (err != ENOENT && err != ENOTDIR) return LocalPresence::Unknown;
    if (!isVolumeOfPathMounted(path)) return LocalPresence::Unknown;
    // The nearest thing above that exists must be a folder we can read, or a
    // file standing where a folder was (the path cannot exist below a file).
    QString above = parentOf(path);
    for (;;) {
        struct stat up {};
        const int e = lstatErrno(above, &up);
        if (e == 0) {
            if (S_ISDIR(up.st_mode)) return readableFolder(above) ? LocalPresence::Missing : LocalPresence::Unknown;
            return readableFolder(parentOf(above)) ? LocalPresence::Missing : LocalPresence::Unknown;
        }
        if (e != ENOENT && e != ENOTDIR) return LocalPresence::Unknown;
        if (above == QLatin1String("/")) return LocalPresence::Unknown;
        above = parentOf(above);
    }
}

std::vector<LocalPresence> localPresences(const QStringList& paths) {
    std::vector<LocalPresence> out(size_t(paths.size()), LocalPresence::Unknown);
    QString openFolder;
    int dirFd = -1;
    bool folderTried = false;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const QString& path = paths[i];
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        if (slash < 0 || slash + 1 == path.size() || !path.startsWith(QLatin1Char('/')) || path.contains(QChar(0))) {
            out[size_t(i)] = localPresence(path);
            continue;
        }
        const QString folder = slash == 0 ? QStringLiteral("/") : path.left(slash);
        if (!folderTried || folder != openFolder) {
            if (dirFd >= 0) ::close(dirFd);
            // Like lstat of the whole path: links above the last component are followed.
            dirFd = ::open(QFile::encodeName(folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            openFolder = folder;
            folderTried = true;
        }
        struct stat st {};
        if (dirFd >= 0 &&
            ::fstatat(dirFd, QFile::encodeName(path.mid(slash + 1)).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            out[size_t(i)] = LocalPresence::Exists;
            continue;
        }
        out[size_t(i)] = localPresence(path);
    }
    if (dirFd >= 0) ::close(dirFd);
    return out;
}

bool isEntryRootPresent(const QString& entry) {
    if (entry.isEmpty() || !isVolumeOfPathMounted(entry)) return false;
    QString root = entry;
    while (root.size() > 1 && root.endsWith(QLatin1Char('/'))) root.chop(1);
    struct stat st {};
    if (lstatErrno(root, &st) != 0) return false;
    return !S_ISDIR(st.st_mode) || readableFolder(root);
}

}  // namespace cx::core
