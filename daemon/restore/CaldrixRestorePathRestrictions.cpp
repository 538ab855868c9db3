#include "daemon/restore/CaldrixRestorePathRestrictions.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <sys/stat.h>

#include "common/LinuxLocations.h"
#include "common/TransferNames.h"
#include "common/platform/UserDatabase.h"
#include "daemon/operations/CaldrixOperationPaths.h"

namespace cx::restore {

CanonicalPath canonicalRestorePath(const QString& raw) {
    CanonicalPath r;
    auto refuse = [&](const char* why) {
        r.why = QString::fromLatin1(why);
        return r;
    };
    if (raw.isEmpty()) return refuse("empty path");
    // The same names a backup refuses (a tab travels both ways).
    switch (cx::transferNameProblem(raw)) {
    case cx::TransferNameProblem::None: break;
    case cx::TransferNameProblem::NotUtf8: return refuse("the name is not valid UTF-8");
    case cx::TransferNameProblem::LineBreak:
    case cx::TransferNameProblem::ControlCharacter: return refuse("control character or NUL in the path");
    }
    QString p = raw;
    if (!p.startsWith(u'/')) p.prepend(u'/');
    if (p.startsWith(QLatin1StringView("//"))) p.remove(0, 1);
    while (p.size() > 1 && p.endsWith(u'/')) p.chop(1);
    if (p == u"/") {
        r.ok = true;
        r.path = p;
        return r;
    }
    const QStringList parts = p.mid(1).split(u'/');
    for (const QString& c : parts) {
        if (c.isEmpty()) return refuse("empty component in the path");
        if (c == u"." || c == u"..") return refuse("'.' or '..' component in the path");
    }
    r.ok = true;
    r.path = p;
    return r;
}

QString skipNote(const QString& path, const QString& reason) {
    return QStringLiteral("%1 [Reason: %2]").arg(QStringLiteral("['%1' has been skipped from restore]").arg(path), reason);
}

namespace {

// Top folders of the start-up disk that only the system writes: the desktop's
// own names (kept, restore sets of other machines carry them) and Linux's.
// "/home" holds the users' homes on Linux and is not among them.
const QStringList& startupSystemFolders() {
    static const QStringList l = {
        "/library", "/applications", "/desktop db", "/desktop df", "/network", "/temporary items",
        "/thevolumesettingsfolder", "/trash", "/automount", "/bin", "/cores", "/dev", "/etc", "/net", "/mach",
        "/mach.sym", "/mach_kernel", "/mach_kernel.ctfsys", "/private", "/sbin", "/tmp", "/usr", "/var", "/system",
        // Linux
        "/boot", "/lib", "/lib32", "/lib64", "/libx32", "/opt", "/proc", "/root", "/run", "/srv", "/sys", "/snap",
        "/lost+found"};
    return l;
}
const QStringList& volumeSystemFolders() {
    static const QStringList l = {"library", "applications", "desktop db", "desktop df", "network", "sbin",
                                  "temporary items", "thevolumesettingsfolder", "trash", "automount", "bin", "cores",
                                  "dev", "etc", "home", "net", "mach", "mach.sym", "mach_kernel", "mach_kernel.ctfsys",
                                  "private", "usr", "var", "system", "boot", "lib", "lib64", "opt", "proc", "root",
                                  "run", "srv", "sys", "lost+found"};
    return l;
}
const QStringList& libraryExtensions() {
    static const QStringList l = {".photoslibrary", ".musiclibrary", ".tvlibrary", ".booklibrary",
                                  ".bandlibrary",   ".musicdb",      ".itdb",      ".icloud"};
    return l;
}

// The volume a path lies on and the first folder inside it ("" when none).
bool firstFolderInsideVolume(const QString& path, QString* first) {
    for (const QString& root : cx::locations::volumesRoots()) {
        const QString prefix = root.endsWith(u'/') ? root : root + u'/';
        if (!path.startsWith(prefix)) continue;
        const QStringList rest = path.mid(prefix.size()).split(u'/', Qt::SkipEmptyParts);
        if (rest.size() >= 2) *first = rest.at(1);
        return true;
    }
    return false;
}

bool isHomesFolder(const QString& path) {
    if (path == u"/home" || path == u"/Users") return true;
    for (const auto& u : cx::platform::UserDatabase::humanUsers())
        if (QFileInfo(u.home).absolutePath() == path) return true;
    return false;
}

// The first existing component that is a symbolic link, "" when none.
QString linkOnTheWay(const QString& path) {
    QString at;
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    for (int i = 0; i < parts.size(); ++i) {
        at += u'/' + parts.at(i);
        struct stat st {};
        if (::lstat(QFile::encodeName(at).constData(), &st) != 0) return {};
        if (S_ISLNK(st.st_mode)) return at;
    }
    return {};
}

// The nearest existing folder of a path (the path itself when it is one).
QString nearestExistingFolder(QString path) {
    while (path.size() > 1) {
        if (QFileInfo(path).isDir()) return path;
        path = QFileInfo(path).absolutePath();
    }
    return QStringLiteral("/");
}

}  // namespace

bool CaldrixRestorePathRestrictions::isDefaultSystemExcludedPath(const QString& lower) {
    QString first;
    if (firstFolderInsideVolume(lower, &first)) return !first.isEmpty() && volumeSystemFolders().contains(first.toLower());
    for (const QString& n : startupSystemFolders())
        if (lower == n || lower.startsWith(n + u'/')) return true;
    return false;
}

bool CaldrixRestorePathRestrictions::shouldExcludeExtensions(const QString& lower) {
    for (const QString& e : libraryExtensions())
        if (lower.contains(e)) return true;
    return false;
}

bool CaldrixRestorePathRestrictions::isCloudStoragePath(const QString& path) {
    const QString cloud = QRegularExpression::escape(cx::locations::cloudStorageRelativeFolder());
    QStringList alternatives = {QStringLiteral("Google Drive"), QStringLiteral("OneDrive"), QStringLiteral("Dropbox"),
                                QStringLiteral("Cloud-Drive"), QStringLiteral("My Drive")};
    if (!cloud.isEmpty()) alternatives.prepend(cloud);
    for (const auto& u : cx::platform::UserDatabase::humanUsers()) {
        const QString home = QRegularExpression::escape(u.home);
        const QRegularExpression re(QStringLiteral("^%1/(%2)(/|$)").arg(home, alternatives.join(u'|')),
                                    QRegularExpression::CaseInsensitiveOption);
        if (re.match(path).hasMatch()) return true;
    }
    // The desktop form of the same places, as a restore set of another machine names them.
    static const QRegularExpression desktop(
        QStringLiteral("/Users/[^/]+/(Library/(Mobile Documents|CloudStorage)|Google Drive|OneDrive|Dropbox|Cloud-Drive|My Drive)"),
        QRegularExpression::CaseInsensitiveOption);
    if (desktop.match(path).hasMatch()) return true;
    for (const QString& root : cx::locations::volumesRoots())
        for (const QString& name : cx::locations::googleDriveVolumeNames() + QStringList{"OneDrive", "Dropbox"})
            if (path.compare(root + u'/' + name, Qt::CaseInsensitive) == 0 ||
                path.startsWith(root + u'/' + name + u'/', Qt::CaseInsensitive))
                return true;
    return false;
}

QString CaldrixRestorePathRestrictions::extractOneDrivePath(const QString& path) {
    const qsizetype i = path.lastIndexOf(QLatin1StringView("/OneDrive"), -1, Qt::CaseInsensitive);
    return i < 0 ? QString() : path.left(i + 9);
}

bool CaldrixRestorePathRestrictions::isInsideOneDriveLocation(const QString& path) const {
    const QString od = extractOneDrivePath(path);
    if (od.isEmpty()) return false;
    const QFileInfo fi(od);
    if (!fi.isSymLink()) return false;
    return isCloudStoragePath(fi.symLinkTarget());
}

bool CaldrixRestorePathRestrictions::checkIfRootExists(const QString& path) {
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    if (parts.size() < 2) return true;
    return QFileInfo(QStringLiteral("/") + parts.at(0)).isDir() &&
           QFileInfo(QStringLiteral("/%1/%2").arg(parts.at(0), parts.at(1))).isDir();
}

QString CaldrixRestorePathRestrictions::checkForRestoreRestrictedPathisFolder(const QString& raw, bool isFolder,
                                                                          int operationType, const QString& serverRoot) {
    QString p = raw;
    // Only the leading server root is taken off (not every occurrence).
    if (operationType == 3 && !serverRoot.isEmpty()) {
        const QString root = serverRoot.startsWith(u'/') ? serverRoot : u'/' + serverRoot;
        if (p.startsWith(root + u'/') || p == root) p = p.mid(root.size());
        else if (p.startsWith(serverRoot + u'/')) p = p.mid(serverRoot.size());
        if (p.startsWith(QLatin1StringView("//"))) p.remove(0, 1);
    }
    const CanonicalPath c = canonicalRestorePath(p);
    if (!c.ok) {
        isSystemFilesSelected_ = true;
        return skipNote(raw, QStringLiteral("%1 (%2)").arg(QLatin1StringView(kInvalidReason), c.why));
    }
    const QString path = c.path;
    const QString lower = path.toLower();
    auto note = [&](std::atomic<bool>& flag, const char* reason) {
        flag = true;
        return skipNote(path, QString::fromLatin1(reason));
    };
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    if (parts.size() == 1) {
        if (parts.first().size() == 1) return note(isPathNotExists_, kNotExistsReason);
        if (isFolder && (isHomesFolder(path) || cx::locations::isVolumesRootFolder(path))) return {};
        return note(isSystemFilesSelected_, kSystemReason);
    }
    // A user's home is that user's area whatever folder it lies under.
    bool inHome = false;
    for (const auto& u : cx::platform::UserDatabase::humanUsers())
        if (!u.home.isEmpty() && path.startsWith(u.home + u'/')) inHome = true;
    if (!inHome && isDefaultSystemExcludedPath(lower)) return note(isSystemFilesSelected_, kSystemReason);
    if (isInsideOneDriveLocation(path) || isCloudStoragePath(path)) return note(isCloudPathsSelected_, kCloudReason);
    if (shouldExcludeExtensions(lower)) return note(isSystemFilesSelected_, kSystemReason);
    // Existence is tested on the path as written: Linux file systems tell case apart.
    if (!checkIfRootExists(path)) return note(isPathNotExists_, kNotExistsReason);
    QString first;
    if (firstFolderInsideVolume(path, &first)) {
        const QStringList r = cx::locations::volumesRoots();
        bool mounted = false;
        for (const QString& root : r) {
            const QStringList rest = path.mid(root.size() + 1).split(u'/');
            if (path.startsWith(root + u'/') && !rest.isEmpty() && QFileInfo(root + u'/' + rest.first()).isDir()) mounted = true;
        }
        if (!mounted) return note(isPathNotExists_, kNotExistsReason);
    }
    if (!linkOnTheWay(path).isEmpty()) return note(isSystemFilesSelected_, kLinkReason);
    // What the user may not write is not written for them.
    if (!profile_.isEmpty()) {
        const QString folder = nearestExistingFolder(isFolder ? path : QFileInfo(path).absolutePath());
        if (!cx::operations::userMayWrite(folder, profile_)) return note(isSystemFilesSelected_, kNotPermittedReason);
    }
    return {};
}

}  // namespace cx::restore
