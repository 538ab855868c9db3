#pragma once
// Server listings as the transfer utility and older servers print them: the
// fixed-column listing, the bracketed listing of deduplicating servers and the
// legacy record listing become entry maps; the size and kind of every remote
// path seen are kept in two process-wide caches. Output items, snapshot paths
// and snapshot ordering are handled here too.
//
// Entry keys: "filePath" (name relative to the listed folder), "fileSize" and
// "fileModificationDate" (as printed, untrimmed), "Version" (dedup listings).
#include <QString>
#include <QStringList>
#include <QVariantList>

namespace TvUtility {

// Caches (remote full path -> size text / "directory" | "not directory").
QString remoteFileSize(const QString& fullPath);  // null when unknown
void setRemoteSizeforFile(const QString& size, const QString& fullPath);
bool isRemoteDirectory(const QString& fullPath);
void setRemoteDirectoryStateforFile(const QString& state, const QString& fullPath);
void setDirNodesizeforFilewithParentFile(const QString& type, const QString& size, const QString& name,
                                         const QString& parent);
void resetRemoteFileSize();             // the caches are kept for the process's life
void printRemoteDirectoryCheckList();   // nothing to print
QVariantList serverFiles();             // always empty
QString remoteFullPath(const QString& parent, const QString& name);

// Collectors; the first and the third also keep their result (lastCollectedServerFiles).
QVariantList collectServerFilesinFileisSnapshotEnabled(const QString& folder, const QString& listingPlistPath,
                                                       bool snapshotEnabled);
QVariantList collectFixedColumnListing(const QString& folder, const QStringList& lines);
QVariantList collectZebServerFilesinFile(const QString& folder, const QString& listingText);
QVariantList collectServerFilesforUser(const QString& listingText, const QString& user);
QVariantList lastCollectedServerFiles();

// Line parsers; out-parameters may be null and are written only when known.
void parsedEntriesForInfofileSizefilePath(const QString& line, QString* size, QString* path);
void parsedEntriesForOutputInfoSearchfileSizefilePathfileModifiedDate(const QString& line, QString* size,
                                                                      QString* path, QString* date);
void parsedEntriesForOutputInfoSearchfileSizefilePathfileModifiedDateVersion1filePermissionVersion2forZebUser(
    const QString& line, QString* size, QString* path, QString* date, QString* version1, QString* permission,
    QString* version2, bool zebUser);
void parsedEntriesForOutputInfoSearch1fileSizefilePathfileModifiedDateVersion1(const QString& line, QString* size,
                                                                                QString* path, QString* date,
                                                                                QString* version1);
void parseErrorforVerificationFailedFile(const QString& line, QString* file);

// Output items.
QString getZebOutFileName(const QString& line);
QString getZebOutFileNameWithoutBrackets(const QString& line);
QString getZebOutFileName1(const QString& line);
QString getZebOutSpecialFileName(const QString& line);
QString trimPathinPattern(const QString& line, const QString& pattern);
QString trimSpecialPathinPattern(const QString& line, const QString& pattern);
QString getFileName(const QString& line);

// Snapshots.
QString snapshotVersion(const QString& serverPath);
QStringList parentFolderAndFilePath(const QString& serverPath);  // {version, path}
void moveSnapshotFoldersToTop(QVariantList& entries);
QVariantList sortMacFoldersInSnapshots(QVariantList& entries);

}  // namespace TvUtility

namespace cx::foundation {
// The daemon's "ShowHiddenFilesKey " setting, read by the legacy listing.
void setListingShowsHiddenFiles(bool show);
}  // namespace cx::foundation
