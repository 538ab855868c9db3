#include "common/LinuxLocations.h"

#include "common/platform/Volumes.h"

#include <QDir>
#include <QStringTokenizer>

#include <algorithm>
#include <QFileInfo>

namespace cx::locations {
namespace {

bool isTrashName(QStringView name) {
    if (name == u".Trashes" || name == u".Trash") return true;
    if (!name.startsWith(u".Trash-") || name.size() == 7) return false;
    for (QChar c : name.mid(7))
        if (!c.isDigit()) return false;
    return true;
}

const QString kHomeTrash = QStringLiteral("/.local/share/Trash");

}  // namespace

QStringList profileDefaultExclusions(const QString& home) {
    // Caches, thumbnails and the home trash of the profile, then the system
    // cache and log folders (the desktop's "/Library/Caches", "/Library/Logs").
    QStringList out;
    if (!home.isEmpty()) {
        const QString h = home.endsWith('/') && home.size() > 1 ? home.chopped(1) : home;
        out << h + "/.cache" << h + "/.thumbnails" << h + "/.local/share/Trash";
    }
    out << QStringLiteral("/var/cache") << QStringLiteral("/var/log");
    return out;
}

bool isTrashPath(const QString& path, bool withSlash) {
    const qsizetype home = path.indexOf(kHomeTrash);
    if (home >= 0) {
        const qsizetype end = home + kHomeTrash.size();
        if (end < path.size() && path.at(end) == '/') return true;
        if (!withSlash && end == path.size()) return true;
    }
    // Every trash name starts with ".Trash"; most paths can be answered without splitting.
    if (!path.contains(u".Trash")) return false;
    // withSlash: the last component (the item itself) does not count unless the path ends with "/".
    qsizetype end = path.size();
    if (withSlash && !path.endsWith('/')) end = std::max<qsizetype>(path.lastIndexOf('/'), 0);
    for (QStringView part : QStringView(path).left(end).tokenize(u'/', Qt::SkipEmptyParts))
        if (isTrashName(part)) return true;
    return false;
}

QStringList volumesRoots() {
    QStringList out;
    for (const QString& pattern : cx::platform::Volumes::volumeRootPatterns()) {
        const QStringList parts = pattern.split('/', Qt::SkipEmptyParts);
        QStringList found = {QString()};
        for (const QString& part : parts) {
            QStringList next;
            for (const QString& base : found) {
                if (part == QLatin1String("*")) {
                    const QDir d(base.isEmpty() ? QStringLiteral("/") : base);
                    for (const QString& n : d.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden))
                        next << base + '/' + n;
                } else {
                    next << base + '/' + part;
                }
            }
            found = next;
        }
        for (const QString& f : found)
            if (!f.isEmpty() && !out.contains(f)) out << f;
    }
    return out;
}

bool isVolumesRootFolder(const QString& path) {
    if (!path.startsWith('/') || path == QLatin1String("/")) return false;
    const QString p = QDir::cleanPath(path);
    for (const QString& pattern : cx::platform::Volumes::volumeRootPatterns()) {
        const QStringList a = p.split('/', Qt::SkipEmptyParts);
        const QStringList b = pattern.split('/', Qt::SkipEmptyParts);
        if (a.size() != b.size()) continue;
        bool same = true;
        for (qsizetype i = 0; i < a.size() && same; ++i) same = b[i] == QLatin1String("*") || a[i] == b[i];
        if (same) return true;
    }
    return false;
}

bool isUnderVolumesRoot(const QString& path) {
    return !cx::platform::Volumes::volumeFolderForPath(path).isEmpty();
}

bool isPseudoFileSystemType(const QString& fsType) {
    static const QStringList kTypes = {
        "proc",     "sysfs",    "devtmpfs", "devpts", "cgroup",  "cgroup2",   "securityfs", "debugfs",
        "tracefs",  "pstore",   "bpf",      "mqueue", "hugetlbfs", "configfs", "fusectl",   "autofs",
        "binfmt_misc", "efivarfs", "rpc_pipefs", "nsfs", "selinuxfs", "ramfs"};
    return kTypes.contains(fsType);
}

const QStringList& rootWalkSkippedFolders() {
    static const QStringList kFolders = {"/proc", "/sys", "/dev", "/run"};
    return kFolders;
}

QString cloudStorageRelativeFolder() { return QStringLiteral(".local/share/CloudStorage"); }

QString cloudStorageMarker() { return cloudStorageRelativeFolder() + '/'; }

QString mobileDocumentsRelativeFolder() { return QString(); }

QStringList googleDriveVolumeNames() { return {QStringLiteral("GoogleDrive"), QStringLiteral("Google Drive")}; }

}  // namespace cx::locations
