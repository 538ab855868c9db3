#include "daemon/foundation/TvUtility+Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cerrno>
#include <functional>
#include <limits>

#include "common/platform/Clock.h"
#include "common/platform/UserDatabase.h"
#include "common/platform/Volumes.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+Formatting.h"
#include "daemon/foundation/TvUtility+Volumes.h"

namespace cx::foundation {
namespace {
std::atomic<qint64> gWalkPauseUs{10000};
}

QString standardizePath(const QString& path) {
    if (path.isEmpty()) return path;
    QString p = path;
    if (p == QLatin1String("~") || p.startsWith(QLatin1String("~/"))) p = QDir::homePath() + p.mid(1);
    return QDir::cleanPath(p);
}

void setSizeWalkPauseMicroseconds(qint64 us) { gWalkPauseUs = us < 0 ? 0 : us; }

}  // namespace cx::foundation

namespace {

QByteArray enc(const QString& p) { return QFile::encodeName(p); }

bool lstatPath(const QString& path, struct stat* st) {
    return !path.isEmpty() && ::lstat(enc(path).constData(), st) == 0;
}
bool statPath(const QString& path, struct stat* st) {
    return !path.isEmpty() && ::stat(enc(path).constData(), st) == 0;
}

bool extensionIn(const QString& path, std::initializer_list<const char*> list) {
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext.isEmpty()) return false;
    for (const char* e : list)
        if (ext == QLatin1String(e)) return true;
    return false;
}

// Visits every entry below an open folder without following links. The visitor
// gets the full path and the lstat data; it answers false to stop the walk.
using Visitor = std::function<bool(const QByteArray& path, const struct stat& st)>;

bool walk(int dirfd, const QByteArray& dirPath, const Visitor& visit) {
    DIR* d = ::fdopendir(dirfd);
    if (!d) {
        ::close(dirfd);
        return true;
    }
    bool go = true;
    while (go) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) break;
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        QByteArray child = dirPath;
        if (!child.endsWith('/')) child += '/';
        child += n;
        go = visit(child, st);
        if (go && S_ISDIR(st.st_mode)) {
            const int fd = ::openat(::dirfd(d), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) go = walk(fd, child, visit);
        }
    }
    ::closedir(d);
    return go;
}

void walkPath(const QString& folder, const Visitor& visit) {
    const QByteArray p = enc(folder);
    const int fd = ::open(p.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) walk(fd, p, visit);
}

// Sizes count file contents: folders add nothing of their own.
quint64 entrySize(const struct stat& st) { return S_ISDIR(st.st_mode) ? 0 : static_cast<quint64>(st.st_size); }

quint64 usedSpace(const QString& path) {
    quint64 total = 0, free = 0;
    if (!cx::platform::Volumes::fileSystemSize(path, &total, &free)) return 0;
    return total > free ? total - free : 0;
}

bool isVolumeRootOrSlash(const QString& path) {
    const QString p = QDir::cleanPath(path);
    if (p == QLatin1String("/")) return true;
    return TvUtility::listMountedVolumesPaths().contains(p);
}

// Size of an item after resolving links in its path; 0 when unavailable.
quint64 resolvedSize(const QString& path) {
    struct stat st {};
    return statPath(path, &st) ? static_cast<quint64>(st.st_size) : 0;
}

quint64 exclusionTotal(const QString& user, const QVariantMap& dict, const char* subKey) {
    if (user.isNull() || dict.isEmpty()) return 0;
    const QVariantMap paths = dict.value(user).toMap().value(QLatin1String(subKey)).toMap();
    quint64 total = 0;
    for (auto it = paths.constBegin(); it != paths.constEnd(); ++it) {
        if (!it.value().toBool()) continue;
        struct stat st {};
        if (statPath(it.key(), &st) && S_ISDIR(st.st_mode)) {
            walkPath(it.key(), [&](const QByteArray&, const struct stat& s) {
                total += entrySize(s);
                return true;
            });
        } else {
            total += resolvedSize(it.key());
        }
    }
    return total;
}

void pauseAfterEntry() {
    const qint64 us = cx::foundation::gWalkPauseUs.load();
    if (us <= 0) return;
    // The clock's scale applies to any delay unit alike.
    const qint64 scaled = cx::platform::Clock::instance().scaledMs(us);
    if (scaled > 0) ::usleep(static_cast<useconds_t>(scaled));
}

}  // namespace

namespace TvUtility {

bool isFileExists(const QString& path) {
    struct stat st {};
    return statPath(path, &st);
}

bool isFileExistsForAutoSync(const QString& path) { return isFileExists(path); }

bool isDirectory(const QString& path) {
    struct stat st {};
    return statPath(path, &st) && S_ISDIR(st.st_mode);
}

bool isPackage(const QString& path) {
    return isDirectory(path) && extensionIn(path, {"app", "bundle", "framework", "plugin", "kext", "pkg",
                                                    "mpkg", "rtfd", "photoslibrary", "xcodeproj"});
}

bool isMacDirectory(const QString& path) {
    struct stat st {};
    if (!statPath(path, &st)) return false;
    return !S_ISDIR(st.st_mode) || isPackage(path);
}

bool isWritableFileAtPath(const QString& path) {
    return !path.isEmpty() && ::access(enc(path).constData(), W_OK | R_OK) == 0;
}

bool hasReadPermissionForFile(const QString& path) {
    const QStringList parts = path.split('/', Qt::SkipEmptyParts);
    if (parts.size() <= 1) return true;
    QString prefix = QStringLiteral("/");
    for (const QString& part : parts) {
        prefix += part + '/';
        struct stat st {};
        if (!statPath(prefix.chopped(1), &st)) continue;
        if (::access(enc(prefix.chopped(1)).constData(), R_OK) != 0) return false;
    }
    return true;
}

bool isParentVolumeExistsForPath(const QString& path) {
    const QString folder = cx::platform::Volumes::volumeFolderForPath(path);
    if (folder.isEmpty()) return true;
    return isFileExists(folder);
}

bool isEmptyFolder(const QString& path) {
    DIR* d = path.isEmpty() ? nullptr : ::opendir(enc(path).constData());
    if (!d) return true;
    bool empty = true;
    while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        empty = false;
        break;
    }
    ::closedir(d);
    return empty;
}

bool isSupportedImage(const QString& path) {
    return extensionIn(path, {"tif", "tiff", "bmp", "dib", "rle", "gif", "jpg", "jpeg", "jpe", "jfif", "png", "jp2",
                              "psd", "tga"});
}

bool isSupportedImageFilewithExtensions(const QString& path, const std::optional<QSet<QString>>& extensions) {
    if (!extensions) return false;
    return extensions->contains(QFileInfo(path).suffix().toLower());
}

bool isSupportedImageFileisVideoFile(const QString& path, bool isVideo) {
    if (isVideo)
        return extensionIn(path, {"wmv", "avi", "mov", "mpeg", "mpg", "flv", "3gp", "3gpp", "mp4", "m4v"});
    return extensionIn(path, {"tif", "tiff", "bmp", "dib", "rle", "gif", "jpg", "jpeg", "jpe", "jfif", "png"});
}

QString userPreferencePath() { return QStringLiteral("%1/Library/Preferences/").arg(QDir::homePath()); }

QString pathForApplicationFile(const QString& userName) {
    if (userName.isEmpty()) return QString("");
    const QString tmpl = TvLocalizedString(QStringLiteral("LastUserLoginDetailsFilePath"));
    QString filled = tmpl;
    filled.replace(QLatin1String("%@"), userName);
    filled = cx::foundation::standardizePath(filled);
    if (QDir::isAbsolutePath(filled)) return filled;
    const QString home = cx::platform::UserDatabase::homeDirectory(userName);
    const QString usersFolder = home.isEmpty() ? QStringLiteral("/home") : QFileInfo(home).path();
    return QDir::cleanPath(usersFolder + '/' + filled);
}

std::optional<QByteArray> dataWithContentsOfFileatOffsetwithSize(const QString& path, quint64 offset,
                                                                   quint64 size) {
    if (path.isEmpty()) return std::nullopt;
    const int fd = ::open(enc(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    QByteArray out;
    // Never allocate more than the file can give.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const quint64 avail = static_cast<quint64>(st.st_size) > offset ? st.st_size - offset : 0;
        if (size > avail) size = avail;
    }
    if (size > static_cast<quint64>(std::numeric_limits<qsizetype>::max() / 2)) {
        ::close(fd);
        return std::nullopt;
    }
    out.resize(static_cast<qsizetype>(size));
    qsizetype got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + got, static_cast<size_t>(out.size() - got),
                                  static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    ::close(fd);
    out.truncate(got);
    return out;
}

std::optional<QByteArray> dataWithContentsOfFilewithSize(const QString& path, quint64 size) {
    return dataWithContentsOfFileatOffsetwithSize(path, 0, size);
}

void removeFile(const QString& path) {
    struct stat st {};
    if (!lstatPath(path, &st)) return;
    if (S_ISDIR(st.st_mode))
        ::rmdir(enc(path).constData());
    else
        ::unlink(enc(path).constData());
}

void removeFolder(const QString& path) {
    if (path == QLatin1String(".") || path == QLatin1String("..")) return;
    struct stat st {};
    if (!lstatPath(path, &st)) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlink(enc(path).constData());
        return;
    }
    QDir(path).removeRecursively();
}

void filterUndeletableFiles(QStringList& paths) {
    const QStringList copy = paths;
    for (const QString& p : copy) {
        if (p.contains(';') || p.contains('=') || p.contains(QLatin1String("..")) || p.contains(QLatin1String("./")))
            paths.removeOne(p);
    }
}

quint64 fastFileSize(const QString& path) {
    if (path.isEmpty()) return 0;
    struct stat st {};
    if (lstatPath(path, &st)) return static_cast<quint64>(st.st_size);
    return resolvedSize(path);
}

quint64 getRegularFileSize(const QString& path) {
    struct stat st {};
    if (lstatPath(path, &st) && S_ISREG(st.st_mode)) return static_cast<quint64>(st.st_size);
    if (statPath(path, &st) && S_ISREG(st.st_mode)) return static_cast<quint64>(st.st_size);
    return 0;
}

QDateTime fastFileLMD(const QString& path) {
    struct stat st {};
    if (lstatPath(path, &st) || statPath(path, &st)) return QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec);
    return {};
}

QVariantMap fastAttributesAtPath(const QString& path) {
    struct stat st {};
    if (lstatPath(path, &st))
        return {{kFileSizeAttribute, static_cast<qint64>(st.st_size)},
                {kFileModificationDateAttribute, QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec)}};
    if (!statPath(path, &st)) return {};
    return {{kFileSizeAttribute, static_cast<qint64>(st.st_size)},
            {kFileModificationDateAttribute, QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec)},
            {QStringLiteral("FilePosixPermissions"), static_cast<qint64>(st.st_mode & 07777)},
            {QStringLiteral("FileOwnerAccountID"), static_cast<qint64>(st.st_uid)},
            {QStringLiteral("FileGroupOwnerAccountID"), static_cast<qint64>(st.st_gid)},
            {QStringLiteral("FileType"), S_ISDIR(st.st_mode) ? QStringLiteral("directory") : QStringLiteral("regular")}};
}

qint64 getFileLMDEpochTimeWithStat(const QString& path) {
    struct stat st {};
    return statPath(path, &st) ? static_cast<qint64>(st.st_mtim.tv_sec) : 0;
}

quint64 fastFolderSizeAtPath(const QString& path) {
    quint64 total = 0;
    walkPath(path, [&](const QByteArray&, const struct stat& st) {
        total += entrySize(st);
        return true;
    });
    return total;
}

QVariant getFolderSize(const QString& path) {
    if (path.isEmpty()) return {};
    if (isVolumeRootOrSlash(path)) return QVariant::fromValue<quint64>(usedSpace(path));
    struct stat st {};
    if (!statPath(path, &st)) return {};
    return QVariant::fromValue<quint64>(fastFolderSizeAtPath(path));
}

QVariant calculateSizeOfFile(const QString& path) {
    struct stat st {};
    if (!statPath(path, &st)) return QVariant::fromValue<quint64>(0);
    if (!S_ISDIR(st.st_mode)) return QVariant::fromValue<quint64>(static_cast<quint64>(st.st_size));
    if (isVolumeRootOrSlash(path)) return QVariant::fromValue<quint64>(usedSpace(path));
    quint64 total = 0;
    walkPath(path, [&](const QByteArray&, const struct stat& s) {
        total += entrySize(s);
        pauseAfterEntry();
        return true;
    });
    return QVariant::fromValue<quint64>(total);
}

QString calculateSizeOfFileforUserwithExcludedDictionary(const QString& path, const QString& user,
                                                         const QVariantMap& excludedDictionary) {
    struct stat st {};
    quint64 total = 0;
    const QVariantMap userDict = excludedDictionary.value(user).toMap();
    if (statPath(path, &st) && S_ISDIR(st.st_mode)) {
        if (isVolumeRootOrSlash(path)) {
            total = usedSpace(path);
            if (QDir::cleanPath(path) == QLatin1String("/")) {
                const quint64 excluded =
                    totalSizeOfDefaultExclusionForUserwithExcludedDictionary(user, excludedDictionary) +
                    totalSizeOfUserExclusionForUserwithExcludedDictionary(user, excludedDictionary) +
                    totalSizeOfPropgatedExclusionForUserwithExcludedDictionary(user, excludedDictionary);
                total = total > excluded ? total - excluded : 0;
            }
        } else {
            walkPath(path, [&](const QByteArray& p, const struct stat& s) {
                const QString full = QFile::decodeName(p);
                // The hidden-file switch lives in the user's entry; the top level is accepted too.
                if (!shouldExcludeUserFileuserDictionary(full, userDict) &&
                    !shouldExcludeHiddenFileuserDictionary(full, userDict) &&
                    !shouldExcludeHiddenFileuserDictionary(full, excludedDictionary))
                    total += entrySize(s);
                return true;
            });
        }
    } else {
        total = resolvedSize(path);
    }
    return formatedFileSizeAsString(QVariant::fromValue<quint64>(total));
}

quint64 calculateTotalSizeInArray(const QStringList& paths) {
    quint64 total = 0;
    for (const QString& p : paths) {
        struct stat st {};
        if (!statPath(p, &st)) continue;
        if (S_ISDIR(st.st_mode))
            total += getFolderSize(p).toULongLong();
        else
            total += static_cast<quint64>(st.st_size);
    }
    return total;
}

quint64 totalSizeOfDefaultExclusionForUserwithExcludedDictionary(const QString& user, const QVariantMap& dict) {
    return exclusionTotal(user, dict, kDefaultExclusionKey);
}
quint64 totalSizeOfUserExclusionForUserwithExcludedDictionary(const QString& user, const QVariantMap& dict) {
    return exclusionTotal(user, dict, kUserSpecifiedExclusionKey);
}
quint64 totalSizeOfPropgatedExclusionForUserwithExcludedDictionary(const QString& user, const QVariantMap& dict) {
    return exclusionTotal(user, dict, kPropagatedFilesExclusionKey);
}

bool shouldExcludeUserFileuserDictionary(const QString& path, const QVariantMap& userDictionary) {
    const QVariantMap excl = userDictionary.value(QLatin1String(kUserSpecifiedExclusionKey)).toMap();
    for (auto it = excl.constBegin(); it != excl.constEnd(); ++it)
        if (it.value().toBool() && !it.key().isEmpty() && path.startsWith(it.key())) return true;
    return false;
}

bool shouldExcludeHiddenFileuserDictionary(const QString& path, const QVariantMap& dictionary) {
    return dictionary.value(QLatin1String(kEnableExcludeHiddenFilesKey)).toBool() &&
           path.contains(QLatin1String("/."));
}

}  // namespace TvUtility
