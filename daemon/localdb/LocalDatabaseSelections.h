#pragma once
// The read side of a local file database: listings, searches, stored-name
// look-ups, folder versions, properties, renames and the quota sum. Shared by
// the per-use wrapper and the queue wrapper. "Live" rows are those whose date
// is not the absent marker; names are matched literally (no wildcards), and
// exact name look-ups are case-sensitive.
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

#include "common/sqlcipher/SqlCipher.h"

namespace cx::localdb {

extern const char kAbsentDate[];  // "0000/00/00 00:00:00"

// Each returns the rows read; a failed statement ends with the rows read so far
// and sets *failed (when given).
QVariantList fetchChildren(cx::sql::Database& db, const QString& relativeFolder, bool* failed = nullptr);
QVariantList searchForKeyInsidePath(cx::sql::Database& db, const QString& key, const QString& root, bool* failed = nullptr);
QVariantList searchEncryptedNameForPath(cx::sql::Database& db, const QString& relativePath, bool* failed = nullptr);
QVariantList searchEncryptedNameForPaths(cx::sql::Database& db, const QString& relativeFolder, const QStringList& names,
                                         bool* failed = nullptr);
QVariantList searchEncryptedNameInsidePaths(cx::sql::Database& db, const QStringList& relativeFolders, bool* failed = nullptr);
QVariantList searchEncryptedNameInsidePathForFolderVersion(cx::sql::Database& db, const QString& root, qint64 version,
                                                           bool* failed = nullptr);
// A folder path containing "//" selects every live file (with `onlyExactMarker`, only "//" itself does).
QVariantList searchEncryptedNameInsidePath(cx::sql::Database& db, const QString& folder, bool withFilePath,
                                           bool* failed = nullptr, bool onlyExactMarker = false);
QStringList getAllFilesInside(cx::sql::Database& db, const QString& prefix);
bool doesFileExistOnPortable(cx::sql::Database& db, const QString& path);
QVariantMap getProperties(cx::sql::Database& db, const QString& path, bool isFolder);
QVariantMap renameFile(cx::sql::Database& db, const QVariantMap& request);
QVariantMap renameFolder(cx::sql::Database& db, const QVariantMap& request);
double usedQuota(cx::sql::Database& db, bool* ok = nullptr);

}  // namespace cx::localdb
