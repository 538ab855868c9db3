#include "daemon/localdb/LocalDatabaseFormat.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

#include "daemon/enumeration/ControllerEnumerationHost.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvUtility+Files.h"

namespace cx::localdb {

const char kCreateFolderTable[] =
    "CREATE table if not exists tvfolder (DIRID integer primary key autoincrement, NAME char(1024) not null collate "
    "nocase,FILE_LMD char(256),FILE_SIZE __int64,LEVEL_NO integer DEFAULT 0,UNIQUE(NAME))";
const char kCreateFolderIndex[] = "CREATE index tvfolder_indx ON tvfolder (NAME)";
const char kCreateFileTableDedup[] =
    "CREATE table if not exists tvfile (FILEID integer primary key autoincrement, DIRID integer not null, NAME "
    "char(1024) not null collate nocase,FILE_LMD char(256),FILE_SIZE __int64,FILE_OR_FOLDER integer DEFAULT 0,BKSET_LMD "
    "char(50), SYNC_DATE char(50),BACKUP_STATUS integer DEFAULT 0,BKSET_NAME char(50),CHECKSUM char(256),THUMB integer "
    "DEFAULT 0, FOLDER_ID char(1024),MPC char(50),ENC_NAME char(1024),foreign key (DIRID) references tvfolder "
    "(DIRID),UNIQUE(dirid, name))";
const char kCreateFileTable[] =
    "CREATE table if not exists tvfile (FILEID integer primary key autoincrement, DIRID integer not null, NAME "
    "char(1024) not null collate nocase,FILE_LMD char(256),FILE_SIZE __int64,FILE_OR_FOLDER integer DEFAULT 0,BKSET_LMD "
    "char(50), SYNC_DATE char(50),BACKUP_STATUS integer DEFAULT 0,BKSET_NAME char(50),HASH_VALUE __int64,THUMB integer "
    "DEFAULT 0, FOLDER_ID char(1024),MPC char(50),ENC_NAME char(1024),foreign key (DIRID) references tvfolder "
    "(DIRID),UNIQUE(dirid, name))";
const char kCreateFileIndex[] = "CREATE index tvfile_indx ON tvfile (NAME)";
const char kCreateJournalTable[] =
    "CREATE TABLE FILE_TABLE_TEMP(FILEPATH char(1024) primary key collate nocase,FILE_LMD char(256),FILE_SIZE __int64, "
    "ENC_METHOD char(3), ENC_PSWD char(300), FILE_OR_FOLDER bool, OPERATION_TYPE char(32),BKSET_LMD char(50), "
    "SYNC_DATE char(50),VERSION integer(3),FOLDER_ID char(1024),MPC char(50),ENC_NAME char(1024))";
const char kJournalInsert[] =
    "INSERT INTO FILE_TABLE_TEMP  ( FILEPATH, FILE_LMD, FILE_SIZE, ENC_METHOD, ENC_PSWD, FILE_OR_FOLDER, "
    "OPERATION_TYPE, BKSET_LMD, SYNC_DATE,VERSION,FOLDER_ID,MPC,ENC_NAME ) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)";

namespace {
const char kInsertFolder[] = "INSERT INTO tvfolder (NAME, FILE_LMD, FILE_SIZE, LEVEL_NO) VALUES(?,?,?,?)";
// The nocase index finds the candidates; the binary term keeps names case-sensitive.
const char kFolderId[] = "SELECT DIRID FROM tvfolder WHERE NAME = ?1 AND NAME = ?1 COLLATE BINARY";
const char kInsertFileDedup[] =
    "INSERT INTO tvFile (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, "
    "BKSET_NAME, CHECKSUM,THUMB,FOLDER_ID,MPC,ENC_NAME) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
const char kInsertFile[] =
    "INSERT INTO tvFile (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, "
    "BKSET_NAME, HASH_VALUE,THUMB,FOLDER_ID,MPC,ENC_NAME) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
const char kUpdateFile[] =
    "UPDATE tvfile SET FILE_LMD=?1, FILE_SIZE=?2, BKSET_LMD=?3, SYNC_DATE=?4, BACKUP_STATUS=?5, BKSET_NAME=?6, "
    "THUMB=?7, FOLDER_ID=?8, MPC=?9, ENC_NAME=?10 WHERE DIRID=?11 AND NAME = ?12 AND NAME = ?12 COLLATE BINARY";
const char kUpdateFileWithVersion[] =
    "UPDATE tvfile SET FILE_LMD=?1, FILE_SIZE=?2, BKSET_LMD=?3, SYNC_DATE=?4, BACKUP_STATUS=?5, BKSET_NAME=?6, "
    "THUMB=?7, FOLDER_ID=?8, MPC=?9, ENC_NAME=?10, FILE_OR_FOLDER=?13 WHERE DIRID=?11 AND NAME = ?12 AND NAME = ?12 "
    "COLLATE BINARY";

QVariant at(const QVariantList& row, int i) { return i >= 0 && i < row.size() ? row.at(i) : QVariant(QString()); }

// Sizes and versions are stored as numbers when they are numbers.
QVariant numberOrText(const QVariant& v) {
    bool ok = false;
    const qint64 n = v.toString().trimmed().toLongLong(&ok);
    return ok ? QVariant(n) : QVariant(v.toString());
}

qint64 folderId(cx::sql::Database& db, const QString& stored, int* code) {
    cx::sql::Statement st = db.prepare(QString::fromLatin1(kFolderId));
    if (!st.isValid()) {
        if (code) *code = db.lastErrorCode();
        return -1;
    }
    st.bind(1, stored);
    const bool row = st.step();
    if (code) *code = st.code() == cx::sql::kRow ? cx::sql::kOk : st.code();
    return row ? st.int64(0) : -1;
}

}  // namespace

QStringList mainSchemaStatements(bool dedup) {
    return {QString::fromLatin1(kCreateFolderTable), QString::fromLatin1(kCreateFolderIndex),
            QString::fromLatin1(dedup ? kCreateFileTableDedup : kCreateFileTable), QString::fromLatin1(kCreateFileIndex)};
}

bool createMainSchema(cx::sql::Database& db, bool dedup) {
    const QStringList s = mainSchemaStatements(dedup);
    bool ok = db.exec(s[0]);
    ok = db.exec(s[1]) && ok;
    ok = db.exec(s[2]) && ok;
    if (ok) ok = db.exec(s[3]);
    cx::sql::Statement root = db.prepare(QString::fromLatin1(kInsertFolder));
    if (!root.isValid()) return false;
    root.bind(1, QStringLiteral("'/'")).bind(2, QString()).bind(3, QStringLiteral("1024")).bind(4, QStringLiteral("0"));
    return root.exec() && ok;
}

bool hasMainSchema(cx::sql::Database& db) { return db.tableExists(QStringLiteral("tvfolder")); }

QString storedFolderName(const QString& folderPath) {
    QString p = folderPath;
    if (!p.startsWith(u'/')) p.prepend(u'/');
    if (!p.endsWith(u'/')) p += u'/';
    return u'\'' + p + u'\'';
}

QString storedFileName(const QString& name) { return u'\'' + name + u'\''; }

QString unquoted(const QString& stored) {
    QString s = stored;
    if (s.startsWith(u'\'')) s.remove(0, 1);
    if (s.endsWith(u'\'')) s.chop(1);
    return s;
}

QString canonicalDatabasePath(const QString& path, bool keepTrailingSlash) {
    if (!path.startsWith(u'/') || path.contains(QChar(0))) return {};
    if (path == QLatin1String("/")) return path;
    QString body = path.mid(1);
    const bool folder = body.endsWith(u'/');
    if (folder) body.chop(1);
    for (const QString& c : body.split(u'/')) {
        if (c.isEmpty() || c == QLatin1String(".") || c == QLatin1String("..")) return {};
    }
    return u'/' + body + (folder && keepTrailingSlash ? QStringLiteral("/") : QString());
}

QByteArray configuredDatabaseKey(QString* why) {
    return cx::enumeration::ConfiguredDatabaseProvider::readDatabaseKey(why);
}

BatchLayout BatchLayout::forKind(bool dedup) {
    BatchLayout l;
    if (dedup) {
        l.checksum = 1;
        l.mtime = 2;
        l.size = 3;
        l.version = 9;
        l.folderId = 10;
        l.mpc = 11;
        l.encName = 12;
    }
    return l;
}

namespace {

// A prepared statement, kept in `slot` when a cache is given.
cx::sql::Statement* prepared(cx::sql::Database& db, const char* sql, cx::sql::Statement* slot, cx::sql::Statement& local) {
    cx::sql::Statement& st = slot ? *slot : local;
    if (st.isValid()) st.reset();
    else st = db.prepare(QString::fromLatin1(sql));
    return st.isValid() ? &st : nullptr;
}

}  // namespace

RowResult writeFileRow(cx::sql::Database& db, const QVariantList& row, bool dedup,
                       const std::function<void(int)>& onFolderInsert, RowWriterCache* cache) {
    RowResult r;
    const BatchLayout l = BatchLayout::forKind(dedup);
    const QString path = canonicalDatabasePath(at(row, l.path).toString());
    if (path.isEmpty() || path == QLatin1String("/")) {
        r.problem = QStringLiteral("not an absolute file path: %1").arg(at(row, l.path).toString());
        return r;
    }
    const qsizetype cut = path.lastIndexOf(u'/');
    const QString parent = path.left(cut);  // "" for a file in the root
    const QString name = path.mid(cut + 1);

    qint64 dirId = cache ? cache->folderIds.value(parent, -1) : -1;
    if (dirId < 0) {
        // Folder chain from the parent up to, not including, the root (or a
        // folder known to exist); an existing folder's insert fails and the walk goes on.
        QString folder = parent;
        while (!folder.isEmpty() && !(cache && cache->folderIds.contains(folder))) {
            cx::sql::Statement local;
            if (cx::sql::Statement* st = prepared(db, kInsertFolder, cache ? &cache->insertFolder : nullptr, local)) {
                st->bind(1, storedFolderName(folder)).bind(2, QString()).bind(3, QStringLiteral("1024")).bind(4, QStringLiteral("0"));
                st->exec();
                if (onFolderInsert) onFolderInsert(st->code() == cx::sql::kDone ? cx::sql::kOk : st->code());
            } else if (onFolderInsert) {
                onFolderInsert(db.lastErrorCode());
            }
            folder = folder.left(folder.lastIndexOf(u'/'));
        }
        int code = 0;
        dirId = folderId(db, parent.isEmpty() ? QStringLiteral("'/'") : storedFolderName(parent), &code);
        if (dirId < 0) {
            r.code = code;
            r.problem = QStringLiteral("no folder row for %1 (a folder whose name differs only in case is recorded)").arg(path);
            return r;
        }
        if (cache) cache->folderIds.insert(parent, dirId);
    }

    const QString checksum = l.checksum >= 0 ? at(row, l.checksum).toString() : QStringLiteral("1234566");
    const QVariant mtime = at(row, l.mtime).toString();
    const QVariant size = numberOrText(at(row, l.size));
    const QVariant version = numberOrText(at(row, l.version));
    const QString thumb = TvUtility::isSupportedImage(path) ? QStringLiteral("1") : QStringLiteral("0");
    const QVariant fid = at(row, l.folderId).toString(), mpc = at(row, l.mpc).toString(), enc = at(row, l.encName).toString();

    if (!(dedup && checksum.isEmpty())) {
        cx::sql::Statement local;
        cx::sql::Statement* insp = prepared(db, dedup ? kInsertFileDedup : kInsertFile,
                                            cache ? (dedup ? &cache->insertFileDedup : &cache->insertFile) : nullptr, local);
        if (!insp) {
            r.code = db.lastErrorCode();
            r.problem = db.lastErrorMessage();
            return r;
        }
        cx::sql::Statement& ins = *insp;
        ins.bindAll({dirId, storedFileName(name), mtime, size, version, QStringLiteral("NA"), QStringLiteral("NA"),
                     QStringLiteral("1"), QStringLiteral("Default Backupset"),
                     dedup ? QVariant(checksum) : QVariant(qint64(1234566)), thumb, fid, mpc, enc});
        ins.exec();
        r.code = ins.code() == cx::sql::kDone ? cx::sql::kOk : ins.code();
        if (r.code == cx::sql::kOk) {
            r.written = true;
            return r;
        }
        if (r.code != cx::sql::kConstraint) {
            r.problem = db.lastErrorMessage();
            return r;
        }
    }
    // The row exists: refresh it; a version of 1 leaves the stored version alone.
    const bool keepVersion = version.toString() == QLatin1String("1");
    cx::sql::Statement up = db.prepare(QString::fromLatin1(keepVersion ? kUpdateFile : kUpdateFileWithVersion));
    if (!up.isValid()) {
        r.code = db.lastErrorCode();
        r.problem = db.lastErrorMessage();
        return r;
    }
    up.bind(1, mtime.toString()).bindVariant(2, size).bind(3, QStringLiteral("NA")).bind(4, QStringLiteral("NA"));
    up.bind(5, QStringLiteral("1")).bind(6, QStringLiteral("Default Backupset")).bind(7, thumb);
    up.bindVariant(8, fid).bindVariant(9, mpc).bindVariant(10, enc).bind(11, dirId).bind(12, storedFileName(name));
    if (!keepVersion) up.bindVariant(13, version);
    up.exec();
    r.code = up.code() == cx::sql::kDone ? cx::sql::kOk : up.code();
    r.written = r.code == cx::sql::kOk && db.changes() > 0;
    if (!r.written && r.code == cx::sql::kOk)
        r.problem = QStringLiteral("%1 not recorded: another name in its folder differs only in case").arg(path);
    return r;
}

bool deletePathFromMainTables(cx::sql::Database& db, const QString& path) {
    if (path.endsWith(u'/')) {
        const QString canonical = canonicalDatabasePath(path, true);
        if (canonical.isEmpty()) return false;
        const QString prefix = u'\'' + canonical;
        cx::sql::Statement files = db.prepare(QStringLiteral(
            "DELETE FROM tvfile WHERE DIRID IN (SELECT DIRID FROM tvfolder WHERE substr(NAME, 1, length(?1)) = ?1)"));
        if (!files.isValid()) return false;
        files.bind(1, prefix);
        if (!files.exec()) return false;
        cx::sql::Statement folders =
            db.prepare(QStringLiteral("DELETE FROM tvfolder WHERE substr(NAME, 1, length(?1)) = ?1 AND DIRID <> 1"));
        if (!folders.isValid()) return false;
        folders.bind(1, prefix);
        return folders.exec();
    }
    const QString canonical = canonicalDatabasePath(path);
    if (canonical.isEmpty() || canonical == QLatin1String("/")) return false;
    const qsizetype cut = canonical.lastIndexOf(u'/');
    const QString parent = canonical.left(cut);
    const qint64 dirId = folderId(db, parent.isEmpty() ? QStringLiteral("'/'") : storedFolderName(parent), nullptr);
    if (dirId < 0) return true;
    cx::sql::Statement st =
        db.prepare(QStringLiteral("DELETE FROM tvfile WHERE DIRID = ?1 AND NAME = ?2 AND NAME = ?2 COLLATE BINARY"));
    if (!st.isValid()) return false;
    st.bind(1, dirId).bind(2, storedFileName(canonical.mid(cut + 1)));
    return st.exec();
}

QString journalTimeText(const QDateTime& when) {
    const int offset = when.offsetFromUtc();
    const int a = offset < 0 ? -offset : offset;
    return when.toString(QStringLiteral("yyyy-MM-dd HH-mm-ss")) +
           QString::asprintf(" %c%02d%02d", offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

QString journalPath(const QString& folder, const QDateTime& when, int wifiIndex) {
    const QString name = wifiIndex == -1 ? QStringLiteral("/%1.tvt.progress").arg(journalTimeText(when))
                                         : QStringLiteral("/%1.tvt.wifi_%2.progress").arg(journalTimeText(when)).arg(wifiIndex);
    return QDir::cleanPath(folder + name);
}

QString finishedJournalPath(const QString& openPath) {
    const qsizetype dot = openPath.lastIndexOf(u'.');
    const qsizetype slash = openPath.lastIndexOf(u'/');
    return dot > slash ? openPath.left(dot) : openPath;
}

namespace {
// The shift runs over the code units that are not kept, so it can always be undone.
constexpr char16_t kKept[] = {u'\'', u'/', u'\\'};  // ascending
constexpr int kUnits = 0x10000 - 3;

int indexOfUnit(char16_t u) {
    int i = u;
    for (char16_t k : kKept) i -= u > k ? 1 : 0;
    return i;
}
char16_t unitOfIndex(int i) {
    int u = i;
    for (char16_t k : kKept) u += u >= k ? 1 : 0;
    return static_cast<char16_t>(u);
}

QString shift(const QString& in, int by) {
    QString out = in;
    for (QChar& c : out) {
        if (c == u'\'' || c == u'/' || c == u'\\') continue;
        c = QChar(unitOfIndex(((indexOfUnit(c.unicode()) + by) % kUnits + kUnits) % kUnits));
    }
    return out;
}
}  // namespace

QString scramblePath(const QString& path) { return shift(path, kScrambleOffset); }
QString unscramblePath(const QString& path) { return shift(path, -kScrambleOffset); }

bool makeFolder(const QString& folder, QString* error) {
    const QString clean = QDir::cleanPath(folder);
    if (!clean.startsWith(u'/')) {
        if (error) *error = QStringLiteral("not an absolute folder: %1").arg(folder);
        return false;
    }
    // Root writes on a user-writable drive: every component must be a real folder.
    QString at;
    for (const QString& c : clean.split(u'/', Qt::SkipEmptyParts)) {
        at += u'/' + c;
        const QByteArray p = QFile::encodeName(at);
        struct stat st {};
        if (::lstat(p.constData(), &st) != 0) {
            if (::mkdir(p.constData(), 0755) != 0 && ::lstat(p.constData(), &st) != 0) {
                if (error) *error = QStringLiteral("cannot create %1").arg(at);
                return false;
            }
            ::lstat(p.constData(), &st);
        }
        if (!S_ISDIR(st.st_mode)) {
            if (error) *error = QStringLiteral("%1 is a link or not a folder").arg(at);
            return false;
        }
    }
    return true;
}

void daemonTrace(const QString& text) { TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(text, true); }
void interactiveTrace(const QString& text) {
    TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(text, true);
}

}  // namespace cx::localdb
