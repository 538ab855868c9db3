#pragma once
// The on-disk format of a destination's local file database, shared with the
// application: creation statements, stored-name conventions, the row rules that
// turn a backed-up path into `tvfolder`/`tvfile` rows, the deletion rules, the
// journal file names and the path scramble. Every statement binds its values.
#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <functional>

#include "common/sqlcipher/SqlCipher.h"

namespace cx::localdb {

// Creation statements, exactly as every program that reads these files expects them.
extern const char kCreateFolderTable[];
extern const char kCreateFolderIndex[];
extern const char kCreateFileTableDedup[];
extern const char kCreateFileTable[];
extern const char kCreateFileIndex[];
extern const char kCreateJournalTable[];
extern const char kJournalInsert[];

// The main database's statements in their order for an account kind.
QStringList mainSchemaStatements(bool dedup);

// Runs the creation statements (the file index only after the three before it
// succeeded) and inserts the root row. No transaction of its own.
bool createMainSchema(cx::sql::Database& db, bool dedup);
// True when the folder table exists (either spelling of its name).
bool hasMainSchema(cx::sql::Database& db);

// "'/a/b/'" for the folder /a/b ("'/'" for the root).
QString storedFolderName(const QString& folderPath);
// "'x'" for the name x.
QString storedFileName(const QString& name);
// Strips the apostrophes of a stored name.
QString unquoted(const QString& stored);

// An absolute path with no empty, "." or ".." component and no NUL; the path
// itself, a trailing "/" kept when `keepTrailingSlash`. Empty when it is not one.
QString canonicalDatabasePath(const QString& path, bool keepTrailingSlash = false);

// The database key from configuration ("" with the reason when absent or malformed).
QByteArray configuredDatabaseKey(QString* why = nullptr);

// Positions of a direct batch row for an account kind.
struct BatchLayout {
    int path = 0, checksum = -1, mtime = 1, size = 2, version = 8, folderId = 9, mpc = 10, encName = 11;
    static BatchLayout forKind(bool dedup);
};

// Outcome of writing one file row.
struct RowResult {
    int code = cx::sql::kOk;  // the last statement's code
    bool written = false;
    QString problem;           // why nothing was written (bad path, no folder, case clash)
};

// What the rows of one transaction share: the ids of folders already in the
// table (their chain exists too) and the prepared statements. Only valid while
// nothing deletes folders in that transaction.
struct RowWriterCache {
    QHash<QString, qint64> folderIds;  // folder path -> DIRID
    cx::sql::Statement insertFolder, insertFile, insertFileDedup;
};

// Folder chain, folder id, insert-else-update of one direct batch row.
// `onFolderInsert` sees the code of every folder insert (busy traces).
RowResult writeFileRow(cx::sql::Database& db, const QVariantList& row, bool dedup,
                       const std::function<void(int code)>& onFolderInsert = {}, RowWriterCache* cache = nullptr);

// Deletes a path from the main tables: a trailing "/" removes the folder and
// everything below it, any other path the one file row.
bool deletePathFromMainTables(cx::sql::Database& db, const QString& path);

// "2024-05-01 10-20-30 +0000": the date text of a journal name, with "-" in
// place of ":" so that FAT and exFAT destinations accept the name.
QString journalTimeText(const QDateTime& when);
// "/<time>.tvt.progress" or "/<time>.tvt.wifi_<n>.progress" appended to the folder.
QString journalPath(const QString& folder, const QDateTime& when, int wifiIndex);
// The finished name: the open name without its last extension.
QString finishedJournalPath(const QString& openPath);

// The path scramble: every UTF-16 unit but "'", "/" and "\\" shifted by a fixed offset.
QString scramblePath(const QString& path);
QString unscramblePath(const QString& path);
constexpr int kScrambleOffset = 7;

// Creates a folder with its parents; refuses when a link lies on the way.
bool makeFolder(const QString& folder, QString* error = nullptr);

// Traces of this subsystem (daemon trace with flush, interactive trace).
void daemonTrace(const QString& text);
void interactiveTrace(const QString& text);

}  // namespace cx::localdb
