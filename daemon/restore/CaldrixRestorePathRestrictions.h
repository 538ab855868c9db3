#pragma once
// Checks of the items of a restore: every path that comes from a restore set,
// the server or a destination disk is made canonical first (and refused when it
// cannot be), and a restore to the original location leaves out items that
// would land in system places, cloud-synced folders, missing drives, behind a
// symbolic link or outside what the requesting user may write.
#include <QString>
#include <QStringList>
#include <atomic>

namespace cx::restore {

struct CanonicalPath {
    bool ok = false;
    QString path;  // absolute, single slashes, no trailing "/" (except "/")
    QString why;   // reason of a refusal
};
// Lexical canonical form of a path from outside. Refuses what a backup refuses
// (cx::transferNameProblem: NUL and control characters other than tab, text
// that was not valid UTF-8), "." and ".." components and empty components
// inside the path; a leading "//" and a trailing "/" are allowed.
CanonicalPath canonicalRestorePath(const QString& raw);

// The note that goes to the session log for a refused item.
QString skipNote(const QString& path, const QString& reason);

class CaldrixRestorePathRestrictions {
public:
    static constexpr char kSystemReason[] = "The restore location includes system paths";
    static constexpr char kCloudReason[] = "Restore location is a third-party cloud folder";
    static constexpr char kNotExistsReason[] = "The drive or path selected for restore does not exist";
    static constexpr char kLinkReason[] = "The restore location passes through a symbolic link";
    static constexpr char kNotPermittedReason[] = "The restore location is not writable for the user";
    static constexpr char kInvalidReason[] = "The path is not valid";

    // profile: the macOS-style login user the restore runs for (its home and
    // rights bound what a restore to the original location may write).
    explicit CaldrixRestorePathRestrictions(QString profile = {}) : profile_(std::move(profile)) {}

    // nil ("") when the item may be restored, else the note. operationType 3
    // with a server root: the root is taken off the front first.
    QString checkForRestoreRestrictedPathisFolder(const QString& path, bool isFolder, int operationType = 2,
                                                  const QString& serverRoot = {});
    QString isRTORestrictedForSearchdFile(const QString& path, int operationType = 2, const QString& serverRoot = {}) {
        return checkForRestoreRestrictedPathisFolder(path, false, operationType, serverRoot);
    }

    static bool isDefaultSystemExcludedPath(const QString& lowerPath);
    static bool shouldExcludeExtensions(const QString& lowerPath);
    static bool isCloudStoragePath(const QString& path);
    static QString extractOneDrivePath(const QString& path);
    bool isInsideOneDriveLocation(const QString& path) const;
    static bool checkIfRootExists(const QString& path);

    bool isPathNotExists() const { return isPathNotExists_; }
    bool isSystemFilesSelected() const { return isSystemFilesSelected_; }
    bool isCloudPathsSelected() const { return isCloudPathsSelected_; }

private:
    QString profile_;
    std::atomic<bool> isPathNotExists_{false}, isSystemFilesSelected_{false}, isCloudPathsSelected_{false};
};

}  // namespace cx::restore
