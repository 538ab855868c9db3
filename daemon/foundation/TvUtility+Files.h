#pragma once
// File-system helpers: existence and permission tests, removal, byte-range
// reads, lstat-based fast attributes (called per file in hot loops), folder and
// volume sizes and the exclusion totals. None raises; failures answer NO, 0,
// an empty value or a null variant as noted.
#include <QByteArray>
#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

namespace TvUtility {

// Keys of the two-entry map of fastAttributesAtPath (and of its fallback map).
inline constexpr char kFileSizeAttribute[] = "FileSize";
inline constexpr char kFileModificationDateAttribute[] = "FileModificationDate";

// Keys of the exclusion dictionary: user -> {sub-dictionary -> {path -> bool}}.
inline constexpr char kDefaultExclusionKey[] = "Default Exclusion";
inline constexpr char kUserSpecifiedExclusionKey[] = "User specified Exclusion";
inline constexpr char kPropagatedFilesExclusionKey[] = "Propagated Files Exclusion";
inline constexpr char kEnableExcludeHiddenFilesKey[] = "enableExcludeHiddenFilesKey";

bool isFileExists(const QString& path);            // any type, links followed
bool isFileExistsForAutoSync(const QString& path);  // stat succeeds
bool isDirectory(const QString& path);              // packages count as folders
bool isMacDirectory(const QString& path);           // a file or a package: YES; a plain folder: NO
bool isWritableFileAtPath(const QString& path);     // writable and readable
bool hasReadPermissionForFile(const QString& path);
// For a path inside a volumes root: whether that volume's folder exists; YES otherwise.
bool isParentVolumeExistsForPath(const QString& path);
bool isEmptyFolder(const QString& path);
bool isSupportedImage(const QString& path);
bool isSupportedImageFilewithExtensions(const QString& path, const std::optional<QSet<QString>>& extensions);
bool isSupportedImageFileisVideoFile(const QString& path, bool isVideo);
// A folder whose name ends in one of these extensions is shown to users as one file.
bool isPackage(const QString& path);

// The daemon's own home + "/Library/Preferences/".
QString userPreferencePath();
// The saved login-details file of a local user: the "LastUserLoginDetailsFilePath"
// template filled with the user name and standardized; a relative result is
// placed in the users' folder (the folder that holds that user's home).
QString pathForApplicationFile(const QString& userName);

// Up to `size` bytes from the start (or from `offset`); nullopt when unreadable.
std::optional<QByteArray> dataWithContentsOfFilewithSize(const QString& path, quint64 size);
std::optional<QByteArray> dataWithContentsOfFileatOffsetwithSize(const QString& path, quint64 offset, quint64 size);

void removeFile(const QString& path);
void removeFolder(const QString& path);  // never "." or ".."
// Drops every entry holding ";", "=", "..", "./" (names the utility cannot delete safely).
void filterUndeletableFiles(QStringList& paths);

quint64 fastFileSize(const QString& path);       // lstat; links not followed
quint64 getRegularFileSize(const QString& path);  // 0 unless a regular file
QDateTime fastFileLMD(const QString& path);       // null when unknown
QVariantMap fastAttributesAtPath(const QString& path);
qint64 getFileLMDEpochTimeWithStat(const QString& path);  // stat; links followed

// Sum of the logical sizes of everything below a folder (links not followed).
quint64 fastFolderSizeAtPath(const QString& path);
// Used space for "/" and mounted volume roots; folder sum otherwise; null when the path is unusable.
QVariant getFolderSize(const QString& path);
// As getFolderSize, but walks entry by entry with a short pause after each (a
// background measurement that must not load the disk).
QVariant calculateSizeOfFile(const QString& path);
// Size text of a file or folder with the user's exclusions left out.
QString calculateSizeOfFileforUserwithExcludedDictionary(const QString& path, const QString& user,
                                                         const QVariantMap& excludedDictionary);
quint64 calculateTotalSizeInArray(const QStringList& paths);
quint64 totalSizeOfDefaultExclusionForUserwithExcludedDictionary(const QString& user, const QVariantMap& dict);
quint64 totalSizeOfUserExclusionForUserwithExcludedDictionary(const QString& user, const QVariantMap& dict);
quint64 totalSizeOfPropgatedExclusionForUserwithExcludedDictionary(const QString& user, const QVariantMap& dict);

bool shouldExcludeUserFileuserDictionary(const QString& path, const QVariantMap& userDictionary);
bool shouldExcludeHiddenFileuserDictionary(const QString& path, const QVariantMap& dictionary);

}  // namespace TvUtility

namespace cx::foundation {
// "~" expanded (daemon's home), "." and ".." resolved, redundant "/" removed.
QString standardizePath(const QString& path);
// The pause after each entry of calculateSizeOfFile, in microseconds (10,000 by
// default; the platform clock's scale applies). Benchmarks set 0.
void setSizeWalkPauseMicroseconds(qint64 us);
}  // namespace cx::foundation
