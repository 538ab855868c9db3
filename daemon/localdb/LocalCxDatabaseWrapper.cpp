#include "daemon/localdb/LocalCxDatabaseWrapper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <mutex>
#include <thread>

#include "common/SafeNames.h"
#include "common/platform/AtomicFile.h"
#include "common/platform/Clock.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+Files.h"
#include "daemon/foundation/TvUtility+Volumes.h"
#include "daemon/localdb/LocalDatabaseFormat.h"
#include "daemon/localdb/LocalDatabaseSelections.h"

namespace cx::localdb {

namespace {

std::mutex gLookupMutex;
std::function<bool(const QString&)> gKindLookup;

void pauseOneSecond() {
    std::this_thread::sleep_for(std::chrono::milliseconds(cx::platform::Clock::instance().scaledMs(1000)));
}

// The account name before the first "LDBNEW" of the folder: its second-last piece.
QString userFromFolder(const QString& folder) {
    const qsizetype at = folder.indexOf(QLatin1String("LDBNEW"));
    const QStringList pieces = (at < 0 ? folder : folder.left(at)).split(u'/');
    return pieces.size() < 2 ? QString() : pieces.at(pieces.size() - 2);
}

}  // namespace

void LocalCxDatabaseWrapper::setAccountKindLookup(std::function<bool(const QString&)> lookup) {
    std::lock_guard<std::mutex> g(gLookupMutex);
    gKindLookup = std::move(lookup);
}

LocalCxDatabaseWrapper::LocalCxDatabaseWrapper() = default;
LocalCxDatabaseWrapper::~LocalCxDatabaseWrapper() { db_.close(); }

bool LocalCxDatabaseWrapper::initializeDatabaseAtPathmainDBNamelistingCGIerror(const QString& folderIn, const QString& name,
                                                                                bool listingCGI, QString* error) {
    const QString folder = QDir::cleanPath(folderIn);
    QString why;
    key_ = configuredDatabaseKey(&why);
    if (key_.isEmpty()) {
        daemonTrace(QStringLiteral("Local database not opened: %1").arg(why));
        if (error) *error = why;
        return false;
    }
    bool dedup = isDedupServer_;
    const QString user = name.isEmpty() ? userFromFolder(folderIn) : name;
    if (!user.isEmpty()) {
        std::function<bool(const QString&)> lookup;
        {
            std::lock_guard<std::mutex> g(gLookupMutex);
            lookup = gKindLookup;
        }
        if (lookup) dedup = lookup(user);
    }
    // A deduplicating account's folder in the application's own local area must end "LDBNEW/<name>/".
    if (dedup && folderIn.contains(TvLocalizedString(QStringLiteral("ApplicationName")) + QStringLiteral("Local"))) {
        const QStringList parts = folderIn.split(u'/');
        if (parts.size() < 4 || parts.at(parts.size() - 3) != QLatin1String("LDBNEW") || parts.at(parts.size() - 2).isEmpty()) {
            if (error) *error = QStringLiteral("not a database folder of a deduplicating account: %1").arg(folderIn);
            return false;
        }
    }
    if (!makeFolder(folder, error)) return false;

    const QString mainPath = folder + QStringLiteral("/%1.tvenc").arg(user);
    const QString earlier = folder + QStringLiteral("/%1_Dedup.tvenc").arg(user);
    if (QFileInfo::exists(earlier)) {
        if (!QFileInfo::exists(mainPath)) cx::sql::Database::moveFiles(earlier, mainPath);
        const QString list = QDir::cleanPath(folder + QStringLiteral("/../../dbpaths.xml"));
        QFile f(list);
        if (f.open(QIODevice::ReadOnly)) {
            QString text = QString::fromUtf8(f.readAll());
            f.close();
            text.replace(QLatin1String("_Dedup.tvenc"), QLatin1String(".tvenc"));
            cx::platform::writeFileAtomically(list, text.toUtf8(), 0644);
        }
        pauseOneSecond();
    }

    if (listingCGI) {
        mainPath_ = mainPath;
        pauseOneSecond();
        db_.close();
        if (!db_.open(mainPath, key_, true)) {
            daemonTrace(QStringLiteral("DB Error while Opening Main DB %1 code %2").arg(db_.lastErrorMessage()).arg(db_.lastCode()));
            if (error) *error = QStringLiteral("cannot open %1").arg(mainPath);
            db_.close();
            return false;
        }
        if (!TvUtility::isWifiDiskForUser(user) && !TvUtility::isFATFileSystem(folder))
            db_.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
        {
            cx::sql::Transaction t(db_);
            if (!hasMainSchema(db_)) createMainSchema(db_, dedup);
            t.commit();
        }
        if (db_.lastErrorCode() != 0)
            daemonTrace(QStringLiteral("DB Error while commiting local database: %1 code: %2").arg(db_.lastErrorMessage()).arg(db_.lastErrorCode()));
        db_.close();
        return true;
    }

    // A journal that exists belongs to another writer (removing it below would lose
    // its rows): the next free second names this one.
    QDateTime when = cx::platform::Clock::instance().now();
    while (QFileInfo::exists(journalPath(folder, when, wifdAzedozIndex_)) ||
           QFileInfo::exists(finishedJournalPath(journalPath(folder, when, wifdAzedozIndex_))))
        when = when.addSecs(1);
    mTempFilePath_ = journalPath(folder, when, wifdAzedozIndex_);
    db_.close();
    pauseOneSecond();
    if (!db_.open(mTempFilePath_, key_, true)) {
        daemonTrace(QStringLiteral("DB Error While Opening Temp Table %1 %2").arg(db_.lastErrorMessage()).arg(db_.lastCode()));
    } else {
        inTransaction_ = db_.exec(QStringLiteral("BEGIN"));
        if (db_.exec(QString::fromLatin1(kCreateJournalTable))) return true;
        daemonTrace(QStringLiteral("DB Error While Creating temp table in file %1  %2").arg(mTempFilePath_).arg(db_.lastCode()));
        commitTransaction();
    }
    db_.close();
    cx::sql::Database::removeFiles(mTempFilePath_);
    if (error) *error = QStringLiteral("cannot create the journal %1").arg(mTempFilePath_);
    mTempFilePath_.clear();
    return false;
}

bool LocalCxDatabaseWrapper::dedupFor(const QString& folder, const QString& name) const {
    const QString user = name.isEmpty() ? userFromFolder(folder) : name;
    std::function<bool(const QString&)> lookup;
    {
        std::lock_guard<std::mutex> g(gLookupMutex);
        lookup = gKindLookup;
    }
    return !user.isEmpty() && lookup ? lookup(user) : isDedupServer_;
}

bool LocalCxDatabaseWrapper::openDatabaseAtPathmainDBNameerror(const QString& folder, const QString& fileName, QString* error) {
    db_.close();
    inTransaction_ = false;
    if (key_.isEmpty()) key_ = configuredDatabaseKey();
    if (!fileName.isEmpty() && !cx::isSafePathComponent(fileName)) {
        if (error) *error = QStringLiteral("not a file name: %1").arg(fileName);
        return false;
    }
    const QString path = fileName.isEmpty() ? mTempFilePath_ : QDir::cleanPath(folder + u'/' + fileName);
    if (path.isEmpty() || key_.isEmpty() || !db_.open(path, key_, false)) {
        daemonTrace(QStringLiteral("DB Error while Opening tempDatabase %1, %2").arg(db_.lastErrorMessage()).arg(db_.lastCode()));
        db_.close();
        if (error) *error = QStringLiteral("cannot open %1").arg(path);
        return false;
    }
    return true;
}

bool LocalCxDatabaseWrapper::writeJournalRow(QVariantList row, bool scramble, bool listingCGI, QString* error) {
    if (row.size() != 13) return false;
    if (listingCGI) {
        if (error) *error = QStringLiteral("journal records go to the journal only");
        return false;
    }
    if (scramble) row[0] = scramblePath(row[0].toString());
    return insertValuesintoTableerror(row, QStringLiteral("FILE_TABLE_TEMP"), error);
}

bool LocalCxDatabaseWrapper::insertRecordshouldEncryptlistingCGIerror(const QVariantList& record, bool scramble,
                                                                      bool listingCGI, QString* error) {
    if (record.size() != 12) return false;
    QVariantList row = record;
    row.insert(6, QStringLiteral("INSERT"));
    return writeJournalRow(row, scramble, listingCGI, error);
}

bool LocalCxDatabaseWrapper::deleteRecordshouldEncryptlistingCGIerror(const QString& path, bool scramble, bool listingCGI,
                                                                      QString* error) {
    const QVariantList row{path, QStringLiteral("NA"), 0, QString(), QString(), false, QStringLiteral("DELETE"),
                           QString(), QString(), QString(), QString(), QString(), QString()};
    return writeJournalRow(row, scramble, listingCGI, error);
}

bool LocalCxDatabaseWrapper::updateRecordshouldEncryptlistingCGIerror(const QVariantList& row, bool scramble, bool listingCGI,
                                                                      QString* error) {
    return writeJournalRow(row, scramble, listingCGI, error);
}

bool LocalCxDatabaseWrapper::renameRecordshouldEncryptlistingCGIerror(const QVariantList& row, bool scramble, bool listingCGI,
                                                                      QString* error) {
    return writeJournalRow(row, scramble, listingCGI, error);
}

bool LocalCxDatabaseWrapper::insertValuesintoTableerror(const QVariantList& values, const QString& table, QString* error) {
    if (values.size() != 13 || table != QLatin1String("FILE_TABLE_TEMP") || !db_.isOpen()) return false;
    cx::sql::Statement st = db_.prepare(QString::fromLatin1(kJournalInsert));
    if (st.isValid()) {
        st.bindAll(values);
        if (st.exec()) return true;
    }
    if (error) *error = db_.lastErrorMessage();
    return false;
}

void LocalCxDatabaseWrapper::beginTransaction() {
    if (db_.isOpen() && !inTransaction_) inTransaction_ = db_.exec(QStringLiteral("BEGIN"));
}

void LocalCxDatabaseWrapper::commitTransaction() {
    if (db_.isOpen() && inTransaction_) {
        db_.exec(QStringLiteral("COMMIT"));
        inTransaction_ = false;
    }
}

void LocalCxDatabaseWrapper::closeDatabase() {
    commitTransaction();
    db_.close();
}

void LocalCxDatabaseWrapper::unInitializeDatabase() {
    if (db_.isOpen() && db_.lastErrorCode() != 0 && db_.lastErrorCode() != cx::sql::kRow && db_.lastErrorCode() != cx::sql::kDone)
        daemonTrace(QStringLiteral("unInitializeDatabase %1 ext %2 \n error is %3 and code is %4")
                        .arg(mTempFilePath_, finishedJournalPath(mTempFilePath_), db_.lastErrorMessage())
                        .arg(db_.lastErrorCode()));
    commitTransaction();
    db_.close();
    if (!isDedupServer_ && !mTempFilePath_.isEmpty()) {
        cx::sql::Database::moveFiles(mTempFilePath_, finishedJournalPath(mTempFilePath_));
        mTempFilePath_.clear();
    }
}

bool LocalCxDatabaseWrapper::removeDataBaseAtPath(const QString& filePath) {
    db_.close();
    inTransaction_ = false;
    return cx::sql::Database::removeFiles(filePath);
}

bool LocalCxDatabaseWrapper::performUpdate(const QString& sql) { return db_.isOpen() && db_.exec(sql); }

qint64 LocalCxDatabaseWrapper::intForQuery(const QString& sql) {
    if (!db_.isOpen()) return 0;
    cx::sql::Statement st = db_.prepare(sql);
    return st.isValid() && st.step() ? st.int64(0) : 0;
}

double LocalCxDatabaseWrapper::doubleForQuery(const QString& sql) {
    if (!db_.isOpen()) return 0;
    cx::sql::Statement st = db_.prepare(sql);
    return st.isValid() && st.step() ? st.real(0) : 0;
}

bool LocalCxDatabaseWrapper::openMain() {
    db_.close();
    inTransaction_ = false;
    if (key_.isEmpty()) key_ = configuredDatabaseKey();
    return !mainPath_.isEmpty() && !key_.isEmpty() && QFileInfo(mainPath_).isFile() && db_.open(mainPath_, key_, false);
}

void LocalCxDatabaseWrapper::deliver(const QVariant& output) {
    if (delegate_) delegate_->queryFinishedWithOutput(output);
}

template <typename Query>
void LocalCxDatabaseWrapper::answerFromMain(Query&& query) {
    if (!openMain()) return;
    const QVariant out = QVariant::fromValue(query(db_));
    db_.close();
    deliver(out);
}

void LocalCxDatabaseWrapper::fetchChildrenForPath(const QString& relativeFolder) {
    if (!openMain()) {
        daemonTrace(QStringLiteral("DB Error : fetchChildrenForPath is %1").arg(db_.lastErrorMessage()));
        db_.close();
        if (delegate_) delegate_->queryFailedWithError(QStringLiteral("unable to open database"));
        return;
    }
    bool failed = false;
    const QVariantList rows = fetchChildren(db_, relativeFolder, &failed);
    if (failed)
        daemonTrace(QStringLiteral("DB Error : fetchChildrenForPathEND error is %1 output %2 ErrorCode is %3")
                        .arg(db_.lastErrorMessage())
                        .arg(rows.size())
                        .arg(db_.lastErrorCode()));
    db_.close();
    // A query that failed part way is no listing: nothing is answered as rows.
    deliver(failed ? QVariant() : QVariant(rows));
}

void LocalCxDatabaseWrapper::searchForKeyInsidePath(const QVariantMap& request) {
    answerFromMain([&](cx::sql::Database& db) {
        return cx::localdb::searchForKeyInsidePath(db, request.value("SearchKey").toString(),
                                                   request.value("PathRootForSearch").toString());
    });
}

void LocalCxDatabaseWrapper::searchEncryptedNameForPath(const QString& relativePath) {
    answerFromMain([&](cx::sql::Database& db) { return cx::localdb::searchEncryptedNameForPath(db, relativePath); });
}

void LocalCxDatabaseWrapper::searchEncryptedNameForPaths(const QVariantMap& request) {
    if (request.size() != 1) return;
    answerFromMain([&](cx::sql::Database& db) {
        return cx::localdb::searchEncryptedNameForPaths(db, request.firstKey(), request.first().toStringList());
    });
}

void LocalCxDatabaseWrapper::searchEncryptedNameInsidePaths(const QStringList& relativeFolders) {
    answerFromMain([&](cx::sql::Database& db) { return cx::localdb::searchEncryptedNameInsidePaths(db, relativeFolders); });
}

void LocalCxDatabaseWrapper::searchEncryptedNameInsidePathForFolderVersion(const QVariantMap& request) {
    bool ok = false;
    const qint64 version = request.value("folderVersionInfo").toString().toLongLong(&ok);
    if (!ok) return;
    answerFromMain([&](cx::sql::Database& db) {
        return cx::localdb::searchEncryptedNameInsidePathForFolderVersion(db, request.value("RootPath").toString(), version);
    });
}

void LocalCxDatabaseWrapper::searchEncryptedNameInsidePathwithRTOEnabled(const QString& folder, bool rto) {
    answerFromMain([&](cx::sql::Database& db) { return cx::localdb::searchEncryptedNameInsidePath(db, folder, rto); });
}

std::optional<QStringList> LocalCxDatabaseWrapper::getAllFilesInside(const QString& prefix) {
    if (!openMain()) return std::nullopt;
    const QStringList out = cx::localdb::getAllFilesInside(db_, prefix);
    db_.close();
    return out;
}

bool LocalCxDatabaseWrapper::doesFileExistOnPortable(const QString& path) {
    if (!openMain()) return false;
    const bool yes = cx::localdb::doesFileExistOnPortable(db_, path);
    db_.close();
    return yes;
}

void LocalCxDatabaseWrapper::getProperties(const QVariantMap& request) {
    if (!openMain()) {
        deliver(QVariantMap{{"ErrorMssg", "LDB cannot be accessed"}, {"Status", "Failure"}});
        return;
    }
    // The handle stays open; the caller closes it when it has the answer.
    deliver(cx::localdb::getProperties(db_, request.value("pathForInfo").toString(), request.value("isFolder").toBool()));
}

void LocalCxDatabaseWrapper::renameFile(const QVariantMap& request) {
    answerFromMain([&](cx::sql::Database& db) { return cx::localdb::renameFile(db, request); });
}

void LocalCxDatabaseWrapper::renameFolder(const QVariantMap& request) {
    answerFromMain([&](cx::sql::Database& db) { return cx::localdb::renameFolder(db, request); });
}

double LocalCxDatabaseWrapper::usedQuotaForUsermasterDBPathmainDBNamerootPathshouldEncrypterror(
    const QString&, const QString& folder, const QString& mainDBName, const QString&, bool, QString* error) {
    db_.close();
    if (key_.isEmpty()) key_ = configuredDatabaseKey();
    const QString path = QDir::cleanPath(folder + QStringLiteral("/%1.tvenc").arg(mainDBName));
    if (key_.isEmpty() || !QFileInfo(path).isFile() || !db_.open(path, key_, false)) {
        if (error) *error = QStringLiteral("cannot open %1").arg(path);
        db_.close();
        return 0;
    }
    const double total = usedQuota(db_);
    db_.close();
    return total;
}

bool LocalCxDatabaseWrapper::initializeReIndex() {
    if (!openMain()) return false;
    beginTransaction();
    createMainSchema(db_, isDedupServer_);  // an existing schema makes these fail harmlessly
    return true;
}

void LocalCxDatabaseWrapper::addFolderToDatabase(const QVariantMap& folder) {
    const QString path = canonicalDatabasePath(folder.value("FilePath").toString());
    if (!db_.isOpen() || path.isEmpty() || path == QLatin1String("/")) return;
    const int level = int(path.count(u'/'));
    cx::sql::Statement st = db_.prepare(QStringLiteral("INSERT INTO tvfolder (NAME, FILE_LMD, FILE_SIZE, LEVEL_NO) VALUES(?,?,?,?)"));
    if (!st.isValid()) return;
    auto insert = [&](const QString& p, const QVariant& time, const QVariant& size) {
        st.reset();
        st.bind(1, storedFolderName(p)).bindVariant(2, time).bindVariant(3, size).bind(4, level);
        return st.exec();
    };
    if (!insert(path, folder.value("FileModificationTime").toString(), folder.value("FileSize"))) return;
    for (QString up = path.left(path.lastIndexOf(u'/')); !up.isEmpty(); up = up.left(up.lastIndexOf(u'/')))
        if (!insert(up, QString(), QStringLiteral("1024"))) break;
}

void LocalCxDatabaseWrapper::addFilesToDatabasewithParent(const QVariantList& files, const QString& parent) {
    if (!db_.isOpen()) return;
    const QString canonical = canonicalDatabasePath(parent);
    if (canonical.isEmpty()) return;
    qint64 dirId = -1;
    cx::sql::Statement look = db_.prepare(QStringLiteral("SELECT DIRID FROM tvfolder WHERE NAME = ?1 AND NAME = ?1 COLLATE BINARY"));
    if (look.isValid()) {
        look.bind(1, canonical == QLatin1String("/") ? QStringLiteral("'/'") : storedFolderName(canonical));
        while (look.step()) dirId = look.int64(0);
    }
    if (dirId < 0 && canonical == QLatin1String("/")) dirId = 1;
    if (dirId < 0) return;
    // One statement for the whole folder: a re-index passes every file of the destination through here.
    cx::sql::Statement st = db_.prepare(QStringLiteral(
        "INSERT INTO tvFile (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, "
        "BKSET_NAME, %1,THUMB,FOLDER_ID,MPC,ENC_NAME) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)")
                                            .arg(isDedupServer_ ? QStringLiteral("CHECKSUM") : QStringLiteral("HASH_VALUE")));
    if (!st.isValid()) return;
    for (const QVariant& v : files) {
        const QVariantMap f = v.toMap();
        const QString name = f.value("FilePath").toString();
        if (name.isEmpty() || name.contains(u'/') || name == QLatin1String(".") || name == QLatin1String("..")) continue;
        st.reset();
        st.bindAll({dirId, storedFileName(name), f.value("FileModificationTime").toString(), f.value("FileSize"),
                    f.value("VersionNumber"), QStringLiteral("NA"), QStringLiteral("NA"), QStringLiteral("1"),
                    QStringLiteral("Default Backupset"), QStringLiteral("1234566"),
                    TvUtility::isSupportedImage(name) ? QStringLiteral("1") : QStringLiteral("0"), f.value("folderID").toString(),
                    f.value("mpcName").toString(), f.value("encFilename").toString()});
        st.exec();
    }
}

void LocalCxDatabaseWrapper::concludeReIndex() { closeDatabase(); }

QString LocalCxDatabaseWrapper::encryptPath(const QString& p) { return scramblePath(p); }
QString LocalCxDatabaseWrapper::decryptPath(const QString& p) { return unscramblePath(p); }

}  // namespace cx::localdb
