#pragma once
// Table definitions of the backup-set databases and the key conventions every
// reader and writer of those tables shares (docs/backupset-db.md).
#include "common/sqlcipher/SqlCipher.h"

#include <QDateTime>
#include <QString>

namespace cx::backupsetdb {

// Account kinds as the user registry reports them.
enum EAccountKind : int {
    kAccountProduction = 0,   // no deduplication: production folder layout
    kAccountDedupEnabled = 1, // deduplication switched on in the account's settings
    kAccountDedupLogin = 2,   // sign-in details say the account deduplicates
    kAccountOtherStorage = 3,
};
inline bool isDedupKind(int kind) { return kind == kAccountDedupEnabled || kind == kAccountDedupLogin; }

// Markers stored in tvfile.HASH_VALUE.
inline constexpr char kZeroByteChecksum[] = "000000000000000000000000000000NA";
inline constexpr char kNoChecksumNA[] = "NA";

namespace keys {
// "'<parent>/'" for a file path, "'/'" when the parent is the root.
QString folderKeyForPath(const QString& path);
// "'<last component>'".
QString nameKeyForPath(const QString& path);
// Folder key of a folder path given without trailing "/" ("/" is the root).
QString folderKeyForFolder(const QString& folder);
// The path without its last component; "/" for a top-level entry.
QString parentPath(const QString& path);
QString lastComponent(const QString& path);
// Text without its first and last character ("" when shorter than two).
QString trimFirstLastCharacters(const QString& text);
// Stored folder NAME + stored file NAME, each without its quotes.
QString rebuildPath(const QString& storedFolder, const QString& storedName);
// "Default Backupset_" + profile.
QString backupsetName(const QString& profile);
// Folder dates as the platform's default date description: "2024-03-14 08:26:53 +0000".
QString defaultDateDescription(const QDateTime& when);
// Whether the file's extension is one of the image kinds that get thumbnails (THUMB 1).
bool isSupportedImage(const QString& path);
}  // namespace keys

namespace schema {
// Creates the tables of a main or clean-up database for an account kind; the
// caller runs it inside a transaction. Returns whether tvfolder and tvfile were
// created (false, false when tvfolder already existed: nothing is created then).
struct CreateResult {
    bool created = false;
    bool tvfolderIndex = false;
    bool tvfileIndex = false;
    QStringList errors;  // "<table> error <message>"
};
CreateResult createBackupSetTables(cx::sql::Database& db, int accountKind);
bool createCdpTable(cx::sql::Database& db);
// Creates whichever of the file table's own indexes is missing (a walk that
// ended without rebuilding the name index it had set aside, or an older file).
// True when the file table has all of them afterwards (or has no table at all).
bool ensureFileIndexes(cx::sql::Database& db);
// Table and index texts (exact, for documentation and tests).
QString tvfolderDefinition(int accountKind);
QString tvfileDefinition();
QString tvchecksumDefinition();
QString tvfileCleanupDefinition();
QString cdpTempDefinition();
}  // namespace schema

}  // namespace cx::backupsetdb
