#include "daemon/localdb/CxDatabaseWrapper.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <chrono>
#include <thread>

#include "common/SafeNames.h"
#include "common/platform/Clock.h"
#include "daemon/localdb/LocalDatabaseFormat.h"

namespace cx::localdb {

const char kCreateOlderMainTable[] =
    "CREATE TABLE FILE_TABLE(FILEPATH char(1024) primary key,FILE_LMD char(256),FILE_SIZE __int64, ENC_METHOD char(3), "
    "ENC_PSWD char(300), FILE_OR_FOLDER bool, BKSET_LMD char(50), SYNC_DATE char(50))";
const char kCreateOlderJournalTable[] =
    "CREATE TABLE FILE_TABLE_TEMP(FILEPATH char(1024) primary key,FILE_LMD char(256),FILE_SIZE __int64, ENC_METHOD "
    "char(3), ENC_PSWD char(300), FILE_OR_FOLDER bool, OPERATION_TYPE char(32),BKSET_LMD char(50), SYNC_DATE char(50))";

namespace {

const char kMainInsert[] =
    "INSERT INTO FILE_TABLE (FILEPATH, FILE_LMD, FILE_SIZE, ENC_METHOD, ENC_PSWD, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE) "
    "VALUES(?,?,?,?,?,?,?,?)";
const char kJournalInsertOlder[] =
    "INSERT INTO FILE_TABLE_TEMP  ( FILEPATH, FILE_LMD, FILE_SIZE, ENC_METHOD, ENC_PSWD, FILE_OR_FOLDER, OPERATION_TYPE, "
    "BKSET_LMD, SYNC_DATE ) VALUES(?,?,?,?,?,?,?,?,?)";

void pauseOneSecond() {
    std::this_thread::sleep_for(std::chrono::milliseconds(cx::platform::Clock::instance().scaledMs(1000)));
}

QString orNA(const QString& v) { return v.isEmpty() ? QStringLiteral("NA") : v; }

bool ok(int code) { return code == cx::sql::kOk || code == cx::sql::kDone || code == cx::sql::kRow; }

// Rows whose FILEPATH begins with the prefix, matched literally (no LIKE patterns).
const char kUnderPrefix[] = "substr(FILEPATH, 1, length(?1)) = ?1";

}  // namespace

QString CxDatabaseWrapper::mainDatabasePath(const QString& folder, const QString& user) {
    return folder + (folder.endsWith(u'/') ? QString() : QStringLiteral("/")) + user + QStringLiteral(".tv");
}

bool CxDatabaseWrapper::initializeDatabaseAtPathmainDBNamelistingCGIerror(const QString& folder, const QString& user,
                                                                           bool listingCGI, QString* error) {
    if (!cx::isSafePathComponent(user)) {
        if (error) *error = QStringLiteral("not an account name: %1").arg(user);
        return false;
    }
    if (!makeFolder(QDir::cleanPath(folder), error)) return false;
    QString path;
    const char* create = nullptr;
    if (listingCGI) {
        pauseOneSecond();
        db_.close();
        path = mainDatabasePath(folder, user);
        create = kCreateOlderMainTable;
    } else {
        // A journal that exists belongs to another writer: the next free second names this one.
        QDateTime when = cx::platform::Clock::instance().now();
        while (QFileInfo::exists(journalPath(QDir::cleanPath(folder), when, -1)) ||
               QFileInfo::exists(finishedJournalPath(journalPath(QDir::cleanPath(folder), when, -1))))
            when = when.addSecs(1);
        mTempFilePath_ = journalPath(QDir::cleanPath(folder), when, -1);
        path = mTempFilePath_;
        db_.close();
        pauseOneSecond();
        create = kCreateOlderJournalTable;
    }
    inTransaction_ = false;
    if (!db_.open(path, QByteArray(), true)) {
        if (error) *error = db_.isOpen() ? db_.lastErrorMessage() : QStringLiteral("cannot open %1").arg(path);
        return false;
    }
    if (db_.exec(QString::fromLatin1(create))) return true;
    if (error) *error = db_.lastErrorMessage();
    return error == nullptr;
}

bool CxDatabaseWrapper::openDatabaseAtPathmainDBNameerror(const QString& folder, const QString& fileName, QString* error) {
    const QString path = fileName.isEmpty() ? mTempFilePath_ : QDir::cleanPath(folder + u'/' + fileName);
    if ((!fileName.isEmpty() && !cx::isSafePathComponent(fileName)) || path.isEmpty()) {
        if (error) *error = QStringLiteral("not a database file: %1").arg(fileName);
        return false;
    }
    db_.close();
    inTransaction_ = false;
    if (!db_.open(path, QByteArray(), false)) {
        if (error) *error = QStringLiteral("cannot open %1").arg(path);
        return false;
    }
    return true;
}

bool CxDatabaseWrapper::journalRow(const QVariantList& row, QString* error) {
    if (!db_.isOpen()) return false;
    cx::sql::Statement st = db_.prepare(QString::fromLatin1(kJournalInsertOlder));
    if (st.isValid() && st.bindAll(row).exec()) return true;
    if (error) *error = db_.lastErrorMessage();
    return false;
}

bool CxDatabaseWrapper::insertRecordshouldEncryptlistingCGIerror(const QVariantList& record, bool scramble,
                                                                 bool listingCGI, QString* error) {
    if (record.size() != 8 || !db_.isOpen()) return false;
    QVariantList row = record;
    if (scramble) row[0] = scramblePath(row[0].toString());
    if (!listingCGI) {
        row.insert(6, QStringLiteral("INSERT"));
        return journalRow(row, error);
    }
    cx::sql::Statement st = db_.prepare(QString::fromLatin1(kMainInsert));
    if (st.isValid() && st.bindAll(row).exec()) return true;
    if (error) *error = db_.lastErrorMessage();
    return false;
}

bool CxDatabaseWrapper::deleteRecordshouldEncryptlistingCGIerror(const QString& path, bool scramble, bool listingCGI,
                                                                 QString* error) {
    if (listingCGI) return false;  // a delete fits only the journal
    return journalRow({scramble ? scramblePath(path) : path, QStringLiteral("NA"), 0, QString(), QString(), false,
                       QStringLiteral("DELETE"), QString(), QString()},
                      error);
}

bool CxDatabaseWrapper::updateRecordshouldEncryptlistingCGIerror(const QVariantList& row, bool scramble, bool listingCGI,
                                                                 QString* error) {
    if (row.size() != 9 || listingCGI) return false;
    QVariantList r = row;
    if (scramble) r[0] = scramblePath(r[0].toString());
    return journalRow(r, error);
}

bool CxDatabaseWrapper::renameRecordshouldEncryptlistingCGIerror(const QVariantList& row, bool scramble, bool listingCGI,
                                                                 QString* error) {
    return updateRecordshouldEncryptlistingCGIerror(row, scramble, listingCGI, error);
}

void CxDatabaseWrapper::beginTransaction() {
    if (db_.isOpen() && !inTransaction_) inTransaction_ = db_.exec(QStringLiteral("BEGIN"));
}

void CxDatabaseWrapper::commitTransaction() {
    if (db_.isOpen() && inTransaction_) {
        db_.exec(QStringLiteral("COMMIT"));
        inTransaction_ = false;
    }
}

void CxDatabaseWrapper::closeDatabase() {
    commitTransaction();
    db_.close();
}

void CxDatabaseWrapper::unInitializeDatabase() {
    closeDatabase();
    if (!mTempFilePath_.isEmpty()) cx::sql::Database::moveFiles(mTempFilePath_, finishedJournalPath(mTempFilePath_));
    mTempFilePath_.clear();
}

bool CxDatabaseWrapper::removeDataBaseAtPath(const QString& filePath) {
    closeDatabase();
    return cx::sql::Database::removeFiles(filePath);
}

bool CxDatabaseWrapper::updateMasterDatabasemainDBNameerror(const QString& folder, const QString& user, QString* error) {
    if (!db_.isOpen()) {
        if (error) *error = QStringLiteral("no journal is open");
        return false;
    }
    cx::sql::Database main;
    const QString path = mainDatabasePath(folder, user);
    if (!cx::isSafePathComponent(user) || !main.open(path, QByteArray(), true)) {
        if (error) *error = QStringLiteral("cannot open %1").arg(path);
        return false;
    }
    cx::sql::Transaction t(main);
    if (!main.tableExists(QStringLiteral("FILE_TABLE"))) {
        if (!main.exec(QString::fromLatin1(kCreateOlderMainTable)) && error) *error = main.lastErrorMessage();
    } else {
        int columns = 0;
        cx::sql::Statement info = main.prepare(QStringLiteral("PRAGMA table_info(FILE_TABLE)"));
        while (info.isValid() && info.step()) ++columns;
        if (columns == 6) {
            if (!main.exec(QStringLiteral("ALTER TABLE FILE_TABLE ADD COLUMN BKSET_LMD char(50) DEFAULT 'NA'")) ||
                !main.exec(QStringLiteral("ALTER TABLE FILE_TABLE ADD COLUMN SYNC_DATE char(50) DEFAULT 'NA'"))) {
                if (error) *error = main.lastErrorMessage();
            }
        }
    }
    // A failure other than an existing row rolls the merge back whole: the
    // journal stays and its next merge starts from the same state (renames
    // are not applied twice).
    auto fail = [&](const QString& what) {
        const QString text = main.lastErrorMessage();
        daemonTrace(QStringLiteral("Older database merge stopped at %1: %2").arg(what, text));
        t.rollback();
        if (error) *error = text;
        return false;
    };
    cx::sql::Statement rows = db_.prepare(QStringLiteral(
        "SELECT FILEPATH, FILE_LMD, FILE_SIZE, ENC_METHOD, ENC_PSWD, FILE_OR_FOLDER, OPERATION_TYPE, BKSET_LMD, SYNC_DATE "
        "FROM FILE_TABLE_TEMP WHERE OPERATION_TYPE = ?1 ORDER BY rowid"));
    if (!rows.isValid()) {
        if (error) *error = db_.lastErrorMessage();
        t.rollback();
        return false;
    }
    auto insertOrUpdate = [&](bool updateOnly) -> int {
        const QString filePath = rows.text(0);
        if (!updateOnly) {
            cx::sql::Statement ins = main.prepare(QString::fromLatin1(kMainInsert));
            ins.bind(1, filePath).bind(2, rows.text(1)).bind(3, rows.int64(2)).bind(4, rows.text(3)).bind(5, rows.text(4));
            ins.bindVariant(6, rows.value(5)).bind(7, orNA(rows.text(7))).bind(8, orNA(rows.text(8)));
            ins.exec();
            if (ins.code() != cx::sql::kConstraint) return ins.code();
            cx::sql::Statement up = main.prepare(QStringLiteral(
                "UPDATE FILE_TABLE SET FILE_LMD = ?2, FILE_SIZE = ?3, BKSET_LMD = ?4, SYNC_DATE = ?5 WHERE FILEPATH = ?1"));
            up.bind(1, filePath).bind(2, rows.text(1)).bind(3, rows.int64(2)).bind(4, orNA(rows.text(7))).bind(5, orNA(rows.text(8)));
            up.exec();
            return up.code();
        }
        cx::sql::Statement up =
            main.prepare(QStringLiteral("UPDATE FILE_TABLE SET FILE_LMD = ?2, FILE_SIZE = ?3 WHERE FILEPATH = ?1"));
        up.bind(1, filePath).bind(2, rows.text(1)).bind(3, rows.int64(2));
        up.exec();
        return up.code();
    };
    for (const char* op : {"INSERT", "DELETE", "UPDATE", "RENAME"}) {
        rows.reset();
        rows.bind(1, QString::fromLatin1(op));
        while (rows.step()) {
            const QString p = rows.text(0);
            int code = cx::sql::kOk;
            if (qstrcmp(op, "INSERT") == 0 || qstrcmp(op, "UPDATE") == 0) {
                code = insertOrUpdate(qstrcmp(op, "UPDATE") == 0);
            } else if (qstrcmp(op, "DELETE") == 0) {
                const bool folder = p.endsWith(u'\\');
                cx::sql::Statement del = main.prepare(folder ? QStringLiteral("DELETE FROM FILE_TABLE WHERE %1").arg(QLatin1String(kUnderPrefix))
                                                             : QStringLiteral("DELETE FROM FILE_TABLE WHERE FILEPATH = ?1"));
                del.bind(1, p).exec();
                code = del.code();
            } else {
                const QString to = rows.text(1);
                const bool folder = rows.int64(5) != 0;
                cx::sql::Statement ren = main.prepare(
                    folder ? QStringLiteral("UPDATE FILE_TABLE SET FILEPATH = ?2 || substr(FILEPATH, length(?1) + 1) WHERE %1")
                                 .arg(QLatin1String(kUnderPrefix))
                           : QStringLiteral("UPDATE FILE_TABLE SET FILEPATH = ?2 WHERE FILEPATH = ?1"));
                ren.bind(1, p).bind(2, to).exec();
                code = ren.code();
            }
            if (!ok(code)) return fail(p);
        }
        if (!ok(rows.code())) return fail(QStringLiteral("reading the journal"));
    }
    if (!t.commit()) return fail(QStringLiteral("the commit"));
    return true;
}

bool CxDatabaseWrapper::mergeDatabasemasterDBPathmainDBNameerror(const QString& journal, const QString& folder,
                                                                 const QString& user, QString* error) {
    const QFileInfo fi(journal);
    if (!openDatabaseAtPathmainDBNameerror(fi.path(), fi.fileName(), error)) return false;
    const bool merged = updateMasterDatabasemainDBNameerror(folder, user, error);
    closeDatabase();
    return merged;
}

bool CxDatabaseWrapper::cleanupDatabaseAtPathmainDBNameerror(const QString& folder, const QString& user, QString* error) {
    QDirIterator it(folder, QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDirIterator::Subdirectories);
    QStringList journals;
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileInfo().suffix() == QLatin1String("tvt")) journals << path;
    }
    journals.sort();
    for (const QString& path : journals) {
        if (mergeDatabasemasterDBPathmainDBNameerror(path, folder, user, error))
            removeDataBaseAtPath(path);
        else
            daemonTrace(QStringLiteral("Journal %1 kept for the next merge").arg(path));
    }
    return !journals.isEmpty();
}

qint64 CxDatabaseWrapper::getFolderSizefolderPathfilesCountmainDBNameshouldEncrypterror(
    const QString& folder, const QString& dbFolder, qint64* count, const QString& user, bool, QString* error) {
    closeDatabase();
    if (count) *count = 0;
    if (!cx::isSafePathComponent(user) || !db_.open(mainDatabasePath(folder, user), QByteArray(), false)) {
        if (error) *error = QStringLiteral("cannot open %1").arg(mainDatabasePath(folder, user));
        db_.close();
        return 0;
    }
    qint64 sum = 0;
    cx::sql::Statement st = db_.prepare(
        QStringLiteral("SELECT total(FILE_SIZE), count(*) FROM FILE_TABLE WHERE %1").arg(QLatin1String(kUnderPrefix)));
    if (st.isValid()) {
        st.bind(1, dbFolder + u'\\');
        if (st.step()) {
            sum = qint64(st.real(0));
            if (count) *count = st.int64(1);
        }
    }
    if (!st.isValid() && error) *error = db_.lastErrorMessage();
    db_.close();
    return sum;
}

double CxDatabaseWrapper::usedQuotaForUsermasterDBPathmainDBNamerootPathshouldEncrypterror(const QString&,
                                                                                           const QString& folder,
                                                                                           const QString& mainDBName,
                                                                                           const QString&, bool,
                                                                                           QString* error) {
    cx::sql::Database db;
    const QString path = mainDatabasePath(folder, mainDBName);
    if (!cx::isSafePathComponent(mainDBName) || !db.open(path, QByteArray(), false)) {
        if (error) *error = QStringLiteral("cannot open %1").arg(path);
        return 0;
    }
    cx::sql::Statement st = db.prepare(QStringLiteral("SELECT total(FILE_SIZE) FROM FILE_TABLE"));
    if (st.isValid() && st.step()) return st.real(0);
    if (error) *error = db.lastErrorMessage();
    return 0;
}

}  // namespace cx::localdb
