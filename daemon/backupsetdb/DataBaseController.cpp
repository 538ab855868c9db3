// Lifecycle of the controller's databases, the cache copy and the
// continuous-protection change table.
#include "daemon/backupsetdb/DataBaseController.h"

#include "common/SafeNames.h"
#include "common/platform/Clock.h"
#include "daemon/backupsetdb/DBTrace.h"
#include "daemon/foundation/Pacing.h"
#include "daemon/foundation/TvLocalizedString.h"

#include <QDir>
#include <QFileInfo>
#include <QHostInfo>
#include <QRegularExpression>

#include <sys/stat.h>
#include <thread>

using cx::sql::Database;
using cx::sql::Statement;

namespace cx::backupsetdb {

namespace {
// What a commit may leave in the write-ahead log before it is copied back:
// 8,192 pages of 1 KiB, 2,048 of 4 KiB.
constexpr int kCheckpointBytes = 8 * 1024 * 1024;
}  // namespace

namespace {

// A name that fills a path: not empty, no "/", no NUL, not "." or "..".
bool isSafeComponent(const QString& name) { return cx::isSafePathComponent(name); }

// Fills "%@" placeholders in order.
QString fillTemplate(QString text, const QStringList& values) {
    for (const QString& v : values) {
        const qsizetype at = text.indexOf(QStringLiteral("%@"));
        if (at < 0) break;
        text.replace(at, 2, v);
    }
    return text;
}

bool fileExists(const QString& path) {
    struct stat st {};
    return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

}  // namespace

DataBaseController::DataBaseController(const QString& userName, const QString& profileName,
                                       DataBaseControllerSettings settings)
    : userName_(userName), profileName_(profileName), settings_(std::move(settings)) {
    fileKeys_ = std::make_unique<DatabaseKeys>(settings_.databaseKey, cx::sql::CipherSettings{}.kdfIter);
    backgroundQueue_ = std::make_shared<cx::platform::SerialQueue>(QStringLiteral("backgroundQueue"));
    cleanupBackgroundQueue_ = std::make_shared<cx::platform::SerialQueue>(QStringLiteral("cleanupBackgroundQueue"));
}

DataBaseController::~DataBaseController() {
    shouldStopDBOperation_ = true;
    shouldStopCleanupDBOperation_ = true;
    std::shared_ptr<cx::platform::SerialQueue> bg, cbg;
    {
        std::lock_guard lock(stateMutex_);
        bg = std::move(backgroundQueue_);
        cbg = std::move(cleanupBackgroundQueue_);
    }
    bg.reset();
    cbg.reset();
}

// ------------------------------------------------------------------ helpers

int DataBaseController::accountType() const {
    if (!settings_.accountKindStamp) return settings_.typeOfUser ? settings_.typeOfUser() : 2;
    // Asked inside the record loops: read once per job (or change), never per row.
    const quint64 stamp = settings_.accountKindStamp();
    quint64 refreshes;
    {
        std::lock_guard l(kindMutex_);
        if (kind_ >= 0 && kindStamp_ == stamp) return kind_;
        refreshes = kindRefreshes_;
    }
    const int kind = settings_.typeOfUser ? settings_.typeOfUser() : 2;
    std::lock_guard l(kindMutex_);
    // A refresh asked while this read ran wins: the next use reads again.
    if (refreshes == kindRefreshes_) {
        kind_ = kind;
        kindStamp_ = stamp;
    }
    return kind;
}

void DataBaseController::refreshAccountType() {
    std::lock_guard l(kindMutex_);
    kind_ = -1;
    ++kindRefreshes_;
}

QString DataBaseController::folderFromTable(const char* key, const QString& override) const {
    if (!override.isEmpty()) return override;
    const QString tmpl = TvLocalizedString(QString::fromLatin1(key));
    if (tmpl.isEmpty() || tmpl == QLatin1String(key)) return QString();
    return QDir::cleanPath(fillTemplate(tmpl, {settings_.profileHome, userName_}));
}

QString DataBaseController::databaseFolder(bool newLayout) const {
    return newLayout ? folderFromTable("LDB_NEW_Folder", settings_.newLayoutFolder)
                     : folderFromTable("LDB_PROD_Folder", settings_.productionFolder);
}

QString DataBaseController::accountDBPath() const {
    QString folder = settings_.accountDbFolder;
    if (folder.isEmpty()) {
        const QString tmpl = TvLocalizedString(QStringLiteral("LDB_NEW_DEDUP"));
        if (tmpl.isEmpty() || tmpl == QLatin1String("LDB_NEW_DEDUP")) return QString();
        folder = fillTemplate(tmpl, {userName_});
    }
    if (!isSafeComponent(userName_)) return QString();
    return QDir::cleanPath(folder) + QLatin1Char('/') + userName_ + QStringLiteral("_account.tv");
}

std::shared_ptr<cx::platform::SerialQueue> DataBaseController::background() const {
    std::lock_guard lock(stateMutex_);
    return backgroundQueue_;
}

std::shared_ptr<cx::platform::SerialQueue> DataBaseController::cleanupBackground() const {
    std::lock_guard lock(stateMutex_);
    return cleanupBackgroundQueue_;
}

size_t DataBaseController::pendingBackgroundOperations() const {
    auto bg = background();
    return bg ? bg->pendingCount() : 0;
}

bool DataBaseController::runQueued(const std::function<void()>& work) {
    auto bg = background();
    if (!bg) return false;
    return bg->sync(work);
}

bool DataBaseController::runOnMainTransaction(const std::function<bool(Database&)>& work) {
    auto q = qbaseq();
    if (!q) return false;
    bool result = false;
    const bool ran = q->inTransaction([&](Database& db) {
        result = work(db);
        return true;
    });
    return ran && result;
}

bool DataBaseController::readMain(const std::function<void(Database&)>& work) {
    auto q = qbaseq();
    return q && q->inDatabase(work);
}

void DataBaseController::pauseMs(int ms) const {
    if (ms <= 0) {
        std::this_thread::yield();
        return;
    }
    const qint64 scaled = cx::platform::Clock::instance().scaledMs(ms);
    if (scaled > 0) std::this_thread::sleep_for(std::chrono::milliseconds(scaled));
}

bool DataBaseController::fixedPauses() const {
    return settings_.fixedPausesWanted ? settings_.fixedPausesWanted() : cx::foundation::fixedPausesWanted();
}

bool DataBaseController::pauseServes(const QString& backupType) const {
    if (!settings_.isEnumerationInProgress || !settings_.isEnumerationInProgress(backupType)) return false;
    if (pendingBackgroundOperations() > 0) return true;
    auto q = qbaseq();
    return q && q->waiting() > 0;
}

void DataBaseController::pauseAfterChecksumRows(bool fixed, bool fromCacheDB, int kind, qint64 naCount,
                                                const QString& backupType) const {
    if (!fixed && !pauseServes(backupType)) {
        std::this_thread::yield();
    } else if (fromCacheDB) {
        pauseMs(settings_.cachePauseMs);
    } else if (settings_.isEnumerationInProgress && settings_.isEnumerationInProgress(backupType)) {
        pauseMs(kind == kAccountDedupLogin || naCount % 500 == 0 ? settings_.enumerationSlowPauseMs
                                                                  : settings_.enumerationPauseMs);
    } else {
        pauseMs(settings_.batchPauseMs);
    }
}

bool DataBaseController::isMarkedForDeletion(const QString& profile, const QString& backupType) const {
    std::lock_guard lock(stateMutex_);
    auto it = toDeleteProfileBackupSetType_.constFind(profile);
    return it != toDeleteProfileBackupSetType_.constEnd() && it->contains(backupType);
}

QString DataBaseController::computerName() const {
    if (settings_.currentMPCName) {
        const QString n = settings_.currentMPCName();
        if (!n.isEmpty()) return n;
    }
    return settings_.machineName.isEmpty() ? QHostInfo::localHostName() : settings_.machineName;
}

QString DataBaseController::dbPath() const { std::lock_guard l(stateMutex_); return dbPath_; }
QString DataBaseController::dbPath_Prev() const { std::lock_guard l(stateMutex_); return dbPathPrev_; }
QString DataBaseController::cleanupDBPath() const { std::lock_guard l(stateMutex_); return cleanupDBPath_; }
QString DataBaseController::cdpDbPath() const { std::lock_guard l(stateMutex_); return cdpDbPath_; }
std::shared_ptr<DatabaseQueue> DataBaseController::qbaseq() const { std::lock_guard l(stateMutex_); return qbaseq_; }
std::shared_ptr<DatabaseQueue> DataBaseController::qbaseq_prev() const { std::lock_guard l(stateMutex_); return qbaseqPrev_; }
std::shared_ptr<DatabaseQueue> DataBaseController::cleanupQbaseQ() const { std::lock_guard l(stateMutex_); return cleanupQbaseQ_; }
std::shared_ptr<DatabaseQueue> DataBaseController::cdpQbaseQ() const { std::lock_guard l(stateMutex_); return cdpQbaseQ_; }
QStringList DataBaseController::filesFailToUpdate() const { std::lock_guard l(stateMutex_); return filesFailToUpdate_; }
QString DataBaseController::lastOpenError() const { std::lock_guard l(stateMutex_); return lastOpenError_; }

void DataBaseController::setMainQueue(std::shared_ptr<DatabaseQueue> q) {
    std::lock_guard l(stateMutex_);
    qbaseq_ = std::move(q);
}

void DataBaseController::setCacheQueue(std::shared_ptr<DatabaseQueue> q) {
    std::lock_guard l(stateMutex_);
    qbaseqPrev_ = std::move(q);
}

std::shared_ptr<DatabaseFolder> DataBaseController::heldFolderOf(const QString& path) const {
    std::lock_guard l(stateMutex_);
    return folders_.value(QFileInfo(path).path());
}

QString DataBaseController::via(const QString& path) const {
    if (path.isEmpty()) return path;
    auto folder = heldFolderOf(path);
    return folder ? folder->pinnedPath(QFileInfo(path).fileName()) : path;
}

bool DataBaseController::pinFolder(const QString& folder, QString* error) {
    const QString clean = QDir::cleanPath(folder);
    {
        std::lock_guard l(stateMutex_);
        if (folders_.contains(clean)) return true;
    }
    auto held = DatabaseFolder::open(clean, settings_.profileHome, error);
    if (!held) return false;
    std::lock_guard l(stateMutex_);
    folders_.insert(clean, held);
    return true;
}

namespace {
// The periodic clean-up dates every row of a page set in one transaction: with
// the default 2 MiB cache the changed pages spill to the file (and the
// journal) again and again before the commit. 64 MiB, as the main database.
void useLargeCleanupCache(DatabaseQueue& q) {
    q.inDatabase([](Database& db) { db.exec(QStringLiteral("PRAGMA cache_size = -65536;")); });
}
}  // namespace

namespace {
// A new main file gets 4 KiB cipher pages: a quarter of the page writes and
// encryptions per row of 1 KiB pages. Every reader detects the page size on
// open, so main files of earlier builds (1 KiB) keep theirs.
cx::sql::CipherSettings mainFileCipher() {
    cx::sql::CipherSettings c;
    c.pageSize = cx::sql::kLargeCipherPageSize;
    return c;
}
}  // namespace

std::shared_ptr<DatabaseQueue> DataBaseController::openQueue(const QString& path, bool wal, QString* error) {
    auto held = heldFolderOf(path);
    if (!held) {
        // Databases are opened only in a folder that was checked and is held.
        if (error) *error = QStringLiteral("%1: database folder not checked").arg(path);
        return nullptr;
    }
    const QString pinned = held->pinnedPath(QFileInfo(path).fileName());
    // The file's derived key: no key derivation for this connection. Should it
    // not fit (a file replaced behind the controller), the account key decides.
    const QByteArray key = fileKeys_->keyFor(pinned);
    const cx::sql::CipherSettings cipher = path == dbPath() ? mainFileCipher() : cx::sql::CipherSettings{};
    auto q = DatabaseQueue::open(pinned, key, error, nullptr, held, cipher);
    if (!q && key != settings_.databaseKey)
        q = DatabaseQueue::open(pinned, settings_.databaseKey, error, nullptr, held, cipher);
    if (!q && error) error->replace(pinned, path);
    if (q && wal) {
        // The page cache holds the hot index pages of large sets: checksums and
        // folder ids fall all over their indexes, and every page read past the
        // cache is read and decrypted again. 64 MiB: larger caches gained
        // nothing measurable and would stay in the daemon's memory per set.
        int pageSize = cx::sql::CipherSettings{}.pageSize;
        q->inDatabase([&](Database& db) {
            db.exec(QStringLiteral("PRAGMA journal_mode = WAL;"));
            db.exec(QStringLiteral("PRAGMA cache_size = -65536;"));
            pageSize = db.cipherSettings().pageSize;
        });
        // Checkpoints leave the writer's path: a commit no longer copies the log back.
        q->startBackgroundCheckpoints(fileKeys_->keyFor(pinned), kCheckpointBytes / pageSize);
    }
    return q;
}

QString DataBaseController::getBackupsetStringWithBackupTypeprofile(const QString&, const QString& profile) const {
    return keys::backupsetName(profile);
}

bool DataBaseController::containsLinkUnSupportedChars(const QString& path) {
    return path.contains(QLatin1Char(':')) || path.contains(QLatin1Char('$'));
}

// ------------------------------------------------------------ opening

bool DataBaseController::initializeMainDataBase(bool isNewLayout) {
    auto fail = [this](const QString& why) {
        logDedupTraceflush(QStringLiteral("initializeMainDataBase failed: %1").arg(why), true);
        // A half-opened set is not left behind: callers see no queue at all.
        std::shared_ptr<DatabaseQueue> mainQ, cdpQ;
        {
            std::lock_guard l(stateMutex_);
            lastOpenError_ = why;
            mainQ = std::move(qbaseq_);
            cdpQ = std::move(cdpQbaseQ_);
        }
        for (auto& q : {mainQ, cdpQ}) {
            if (!q) continue;
            q->stop();
            q->close();
        }
        return false;
    };
    if (!isSafeComponent(userName_)) return fail(QStringLiteral("unusable user name for a database file"));
    const QString folder = databaseFolder(isNewLayout);
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder)) return fail(QStringLiteral("no database folder"));
    {
        QString why;
        if (!pinFolder(folder, &why)) return fail(why);
    }
    const QString newFolder = databaseFolder(true);
    {
        std::lock_guard l(stateMutex_);
        newLayout_ = isNewLayout;
        dbPath_ = folder + QLatin1Char('/') + userName_ + QStringLiteral(".tv");
        dbPathPrev_ = folder + QLatin1Char('/') + userName_ + QStringLiteral("_previous.tv");
        cleanupDBPath_ = folder + QLatin1Char('/') + userName_ + QStringLiteral("_ac.tv");
        cdpDbPath_ = isNewLayout && !newFolder.isEmpty()
                         ? QDir::cleanPath(newFolder + QLatin1Char('/') + QStringLiteral("cdptemp_") + userName_ +
                                           QStringLiteral(".tv"))
                         : QString();
    }
    const QString main = dbPath();
    const QString cleanup = cleanupDBPath();
    // The three files' keys are derived side by side rather than one after the other.
    QStringList keyed{via(main), via(cleanup), via(cdpDbPath())};
    // Without a main file to copy, the cache copy starts as a new file too.
    if (isDedupKind(accountType()) && !fileExists(via(main))) keyed << via(dbPath_Prev());
    fileKeys_->prepare(keyed);
    // A key that does not open the existing main file stops everything here,
    // before any file is moved or replaced.
    if (fileExists(via(main))) {
        Database probe;
        if (!probe.open(via(main), fileKeys_->keyFor(via(main)), false, mainFileCipher()) &&
            !probe.open(via(main), settings_.databaseKey, false, mainFileCipher())) {
            return fail(probe.lastCode() == cx::sql::kNotADb
                            ? QStringLiteral("%1: wrong database key or not a database").arg(main)
                        : probe.refusedLink()
                            ? QStringLiteral("%1: a symbolic link stands for the database or its journal; database refused").arg(main)
                            : QStringLiteral("%1: cannot open (code %2)").arg(main).arg(probe.lastCode()));
        }
    }
    if (fileExists(via(main)) && !fileExists(via(cleanup))) {
        QString err;
        if (!Database::moveFiles(via(main), via(cleanup), &err))
            logDedupTraceflush(QStringLiteral("Moving main DB to clean-up DB failed: %1").arg(err), true);
    }
    copyMainDBToCacheDB();

    QString error;
    auto mainQ = openQueue(main, true, &error);
    if (!mainQ) return fail(error);
    const int kind = accountType();
    mainQ->inTransaction([&](Database& db) {
        const auto r = schema::createBackupSetTables(db, kind);
        for (const QString& e : r.errors) logDedupTraceflush(QStringLiteral("initializeMainDataBase %1 path-%2").arg(e, main), true);
        // A walk that ended before rebuilding the name index it had set aside left it missing.
        if (!schema::ensureFileIndexes(db))
            logDedupTraceflush(QStringLiteral("initializeMainDataBase index error %1 path-%2").arg(db.lastErrorMessage(), main), true);
        return true;
    });
    {
        std::lock_guard l(stateMutex_);
        nameIndexSetAside_ = false;
    }
    shouldStopDBOperation_ = false;
    setMainQueue(mainQ);

    const QString cdp = cdpDbPath();
    if (!cdp.isEmpty()) {
        QString why;
        if (!pinFolder(QFileInfo(cdp).path(), &why)) return fail(why);
        auto cdpQ = openQueue(cdp, true, &error);
        if (!cdpQ) return fail(error);
        cdpQ->inTransaction([](Database& db) { return schema::createCdpTable(db); });
        std::lock_guard l(stateMutex_);
        cdpQbaseQ_ = cdpQ;
    }

    auto cleanupQ = openQueue(cleanup, false, &error);
    if (!cleanupQ) return fail(error);
    useLargeCleanupCache(*cleanupQ);
    cleanupQ->inTransaction([&](Database& db) {
        schema::createBackupSetTables(db, kind);
        return true;
    });
    shouldStopCleanupDBOperation_ = false;
    std::lock_guard l(stateMutex_);
    cleanupQbaseQ_ = cleanupQ;
    lastOpenError_.clear();
    return true;
}

// ------------------------------------------------------------ stop and delete

bool DataBaseController::stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlagshouldSkipDBRemovable(
    bool newBucketOrAdoption, bool skipDBRemovable) {
    bool result = true;
    const QString main = dbPath();
    if (fileExists(via(main))) {
        if (!skipDBRemovable) {
            shouldStopDBOperation_ = true;
            std::shared_ptr<cx::platform::SerialQueue> old;
            std::shared_ptr<DatabaseQueue> q;
            {
                std::lock_guard l(stateMutex_);
                old = std::move(backgroundQueue_);
                q = std::move(qbaseq_);
            }
            if (old) old->cancelAllOperations();
            old.reset();  // lets a running operation end, then joins
            if (q) {
                q->stop();
                q->close();
            }
        }
        if (newBucketOrAdoption) {
            shouldStopCleanupDBOperation_ = true;
            std::shared_ptr<cx::platform::SerialQueue> old;
            std::shared_ptr<DatabaseQueue> q;
            {
                std::lock_guard l(stateMutex_);
                old = std::move(cleanupBackgroundQueue_);
                q = std::move(cleanupQbaseQ_);
            }
            if (old) old->cancelAllOperations();
            old.reset();
            if (q) {
                q->stop();
                q->close();
            }
        }
        QString removeError;
        if (!skipDBRemovable) {
            if (settings_.removeDatabaseFiles)
                settings_.removeDatabaseFiles(via(main), &removeError);
            else
                Database::removeFiles(via(main), &removeError);
        }
        if (newBucketOrAdoption) {
            Database::removeFiles(via(cleanupDBPath()));
            std::lock_guard l(stateMutex_);
            cleanupBackgroundQueue_ = std::make_shared<cx::platform::SerialQueue>(QStringLiteral("cleanupBackgroundQueue"));
        }
        {
            std::lock_guard l(stateMutex_);
            if (!backgroundQueue_) backgroundQueue_ = std::make_shared<cx::platform::SerialQueue>(QStringLiteral("backgroundQueue"));
        }
        if (!fileExists(via(main))) {
            logDedupTraceflush(QStringLiteral("Recreating DB at : %1").arg(main), true);
            recreateMainDB();
            result = true;
        } else if (!skipDBRemovable) {
            logDedupTraceflush(QStringLiteral("Deleting DB at : %1 error : %2").arg(main, removeError));
            logDedupTraceflush(QStringLiteral("Starting renaming the main table in DB: %1").arg(main), true);
            QString error;
            auto q = openQueue(main, true, &error);
            setMainQueue(q);
            shouldStopDBOperation_ = false;
            result = deleteAllRecordsforProfileNameforBackupType(profileName_, QStringLiteral("Online"));
        }
        if (newBucketOrAdoption) {
            logDedupTraceflush(QStringLiteral("Recreating cleanup table on new bucket or adopting user : %1").arg(userName_), true);
            recreateCleanupDB();
        }
    }
    const QString cdp = cdpDbPath();
    if (!cdp.isEmpty() && fileExists(via(cdp))) recreateTempCDPDB();
    return result;
}

void DataBaseController::recreateMainDB() {
    shouldStopDBOperation_ = false;
    const QString main = dbPath();
    QString error;
    auto q = openQueue(main, true, &error);
    if (!q) {
        logDedupTraceflush(QStringLiteral("recreateMainDB cannot open %1").arg(error), true);
        return;
    }
    const int kind = accountType();
    schema::CreateResult r;
    q->inTransaction([&](Database& db) {
        if (!db.tableExists(QStringLiteral("tvfolder")))
            logDedupTraceflush(QStringLiteral("recreateMainDB DB Path : %1 ForUserType : %2").arg(main).arg(kind), true);
        r = schema::createBackupSetTables(db, kind);
        for (const QString& e : r.errors) logDedupTraceflush(QStringLiteral("recreateMainDB %1 path-%2").arg(e, main), true);
        return true;
    });
    setMainQueue(q);
    logDedupTraceflush(QStringLiteral("recreateMainDB at Path : %1 tvfile creation : %2 tvfolder creation : %3")
                           .arg(main).arg(int(r.tvfileIndex)).arg(int(r.tvfolderIndex)),
                       true);
}

void DataBaseController::recreateCleanupDB() {
    QString why;
    if (!pinFolder(databaseFolder(newLayout_), &why)) {
        logDedupTraceflush(QStringLiteral("recreateCleanupDB %1").arg(why), true);
        return;
    }
    shouldStopCleanupDBOperation_ = false;
    const QString path = cleanupDBPath();
    QString error;
    auto q = openQueue(path, false, &error);
    if (!q) {
        logDedupTraceflush(QStringLiteral("recreateCleanupDB cannot open %1").arg(error), true);
        return;
    }
    useLargeCleanupCache(*q);
    const int kind = accountType();
    schema::CreateResult r;
    q->inTransaction([&](Database& db) {
        logDedupTraceflush(QStringLiteral("initializeMainDataBase create tvfolder path-%1").arg(path), true);
        r = schema::createBackupSetTables(db, kind);
        for (const QString& e : r.errors) logDedupTraceflush(QStringLiteral("recreateCleanupDB %1 path-%2").arg(e, path), true);
        return true;
    });
    {
        std::lock_guard l(stateMutex_);
        cleanupQbaseQ_ = q;
    }
    logDedupTraceflush(QStringLiteral("recreateCleanupDB at Path : %1 tvfile creation : %2 tvfolder creation : %3")
                           .arg(path).arg(int(r.tvfileIndex)).arg(int(r.tvfolderIndex)),
                       true);
}

void DataBaseController::recreateTempCDPDB() {
    if (accountType() == kAccountProduction) return;
    std::shared_ptr<DatabaseQueue> old;
    QString path;
    {
        std::lock_guard l(stateMutex_);
        old = std::move(cdpQbaseQ_);
        path = cdpDbPath_;
    }
    if (old) {
        old->stop();
        old->close();
    }
    if (!path.isEmpty()) Database::removeFiles(via(path));
    const QString folder = databaseFolder(true);
    if (folder.isEmpty()) return;
    path = QDir::cleanPath(folder + QStringLiteral("/cdptemp_") + userName_ + QStringLiteral(".tv"));
    QString error;
    if (!pinFolder(folder, &error)) {
        logDedupTraceflush(QStringLiteral("recreateTempCDPDB %1").arg(error), true);
        return;
    }
    auto q = openQueue(path, true, &error);
    if (!q) {
        logDedupTraceflush(QStringLiteral("recreateTempCDPDB cannot open %1").arg(error), true);
        return;
    }
    q->inTransaction([](Database& db) { return schema::createCdpTable(db); });
    std::lock_guard l(stateMutex_);
    cdpDbPath_ = path;
    cdpQbaseQ_ = q;
}

bool DataBaseController::deleteAllRecordsforProfileNameforBackupType(const QString& profile,
                                                                     const QString& backupType) {
    {
        std::lock_guard l(stateMutex_);
        toDeleteProfileBackupSetType_[profile].insert(backupType);
    }
    bool result = false;
    const QString main = dbPath();
    runQueued([&] {
        runOnMainTransaction([&](Database& db) {
            // Next free old-table name: leftovers of an earlier run keep theirs.
            int index = oldTableIndex_;
            while (db.tableExists(QStringLiteral("tvfile_old%1").arg(index))) ++index;
            logDedupTraceflush(QStringLiteral("Alter file table starts profile name %1 with newIndex %2").arg(profile).arg(index));
            // Named indexes follow a renamed table; drop them so the new table gets its own.
            db.exec(QStringLiteral("DROP INDEX IF EXISTS tvfile_indx"));
            db.exec(QStringLiteral("DROP INDEX IF EXISTS tvfile_bkset_hash_indx"));
            db.exec(QStringLiteral("DROP INDEX IF EXISTS tvfile_fullpathseek_indx"));
            result = db.exec(QStringLiteral("ALTER TABLE tvfile RENAME TO tvfile_old%1").arg(index));
            if (!result)
                logDedupTraceflush(QStringLiteral("deleteAllRecordsforProfileName  error %1 for path %2").arg(db.lastErrorMessage(), main));
            else
                oldTableIndex_ = index + 1;
            logDedupTraceflush(QStringLiteral("Alter file table stops"));
            if (db.tableExists(QStringLiteral("tvfolder")) && !db.tableExists(QStringLiteral("tvfile"))) {
                logDedupTraceflush(QStringLiteral("kCreateTvfileQuery starts"));
                result = db.exec(schema::tvfileDefinition());
                if (result) schema::ensureFileIndexes(db);
                logDedupTraceflush(QStringLiteral("kCreateTvfileQuery stops"));
            } else {
                logDedupTraceflush(QStringLiteral("New file table create unsuccessful"));
            }
            return result;
        });
    });
    {
        std::lock_guard l(stateMutex_);
        auto it = toDeleteProfileBackupSetType_.find(profile);
        if (it != toDeleteProfileBackupSetType_.end()) {
            it->remove(backupType);
            if (it->isEmpty()) toDeleteProfileBackupSetType_.erase(it);
        }
    }
    return result;
}

void DataBaseController::deleteOldTables() {
    auto bg = background();
    if (!bg) return;
    bg->submit([this] {
        if (shouldStopDBOperation_) return;
        runOnMainTransaction([](Database& db) {
            QStringList names;
            Statement st = db.prepare(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'tvfile\\_old%' ESCAPE '\\'"));
            while (st.step()) names << st.text(0);
            st = Statement();
            static const QRegularExpression oldName(QStringLiteral("^tvfile_old[0-9]+$"));
            for (const QString& n : names) {
                if (oldName.match(n).hasMatch()) db.exec(QStringLiteral("DROP TABLE IF EXISTS %1").arg(n));
            }
            return true;
        });
    });
}

// ------------------------------------------------------------ missing paths

bool DataBaseController::deleteFilesFromFileTableWithFilePathswithProfilewithDBforBackupType(
    const QStringList& paths, const QString& profile, Database& db, const QString& backupType) {
    if (paths.isEmpty()) return false;
    const QString bkset = keys::backupsetName(profile);
    bool any = false;
    // Everything below a folder: a byte-wise prefix range on the folder key, so
    // "%" and "_" in names are plain characters and case is kept.
    Statement underFolder = db.prepare(QStringLiteral(
        "DELETE FROM tvfile WHERE BKSET_NAME = ? AND DIRID IN (SELECT DIRID FROM tvfolder WHERE NAME >= ? AND NAME < ?)"));
    Statement oneFile = db.prepare(QStringLiteral(
        "DELETE FROM tvfile WHERE NAME = ? AND BKSET_NAME = ? AND DIRID IN (SELECT DIRID FROM tvfolder WHERE NAME = ?)"));
    for (const QString& path : paths) {
        if (shouldStopDBOperation_) return any;
        if (path.isEmpty()) continue;
        bool ok;
        if (QFileInfo(path).isDir()) {
            QString folder = path;
            while (folder.size() > 1 && folder.endsWith(QLatin1Char('/'))) folder.chop(1);
            const auto range = cx::sql::prefixRange(QLatin1Char('\'') + (folder == QLatin1String("/") ? QString() : folder) + QLatin1Char('/'));
            underFolder.reset();
            underFolder.bind(1, bkset).bind(2, range.low).bind(3, range.high);
            ok = underFolder.exec();
        } else {
            oneFile.reset();
            oneFile.bind(1, keys::nameKeyForPath(path)).bind(2, bkset).bind(3, keys::folderKeyForPath(path));
            ok = oneFile.exec();
        }
        if (ok)
            any = true;
        else
            logDedupTraceflush(QStringLiteral("deleteFilesFromFileTableWithFilePaths 1 error %1 ").arg(db.lastErrorMessage()), true);
    }
    return any;
}

bool DataBaseController::deleteMissingFilePathsBeforeBackupforProfileNameforBackupType(const QStringList& paths,
                                                                                       const QString& profile,
                                                                                       const QString& backupType) {
    return runOnMainTransaction([&](Database& db) {
        return deleteFilesFromFileTableWithFilePathswithProfilewithDBforBackupType(paths, profile, db, backupType);
    });
}

bool DataBaseController::deleteRecordswithFilePathsforProfileNameforBackupType(const QStringList& paths,
                                                                               const QString& profile,
                                                                               const QString& backupType) {
    bool result = false;
    runQueued([&] {
        if (shouldStopDBOperation_) return;
        result = deleteMissingFilePathsBeforeBackupforProfileNameforBackupType(paths, profile, backupType);
    });
    return result;
}

QVariantList DataBaseController::getSyncStatusForMissingFilePathsforProfileforBackupType(const QStringList& paths,
                                                                                        const QString& profile,
                                                                                        const QString&) {
    QVariantList out;
    const QString bkset = keys::backupsetName(profile);
    readMain([&](Database& db) {
        Statement st = db.prepare(QStringLiteral(
            "SELECT BACKUP_STATUS FROM tvfile WHERE NAME = ? AND DIRID=(select DIRID from tvfolder where NAME = ?) AND BKSET_NAME = ?"));
        for (const QString& path : paths) {
            st.reset();
            st.bind(1, keys::nameKeyForPath(path)).bind(2, keys::folderKeyForPath(path)).bind(3, bkset);
            while (st.step()) out << QVariantMap{{"FILE_PATH", path}, {"BACKUP_STATUS", st.int64(0)}};
            if (st.code() != cx::sql::kDone) logDedupTraceflush(db.lastErrorMessage(), true);
        }
    });
    return out;
}

bool DataBaseController::addRootToZebUserFolderforProfileNameforBackupType(const QString&, int) {
    const QString owner = settings_.machineName.isEmpty() ? QHostInfo::localHostName() : settings_.machineName;
    auto addRoot = [&owner](Database& db) {
        Statement st = db.prepare(QStringLiteral(
            "INSERT OR IGNORE INTO tvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO,SEEK_ID,MPC_NAME) VALUES(?,?,?,?,?,?)"));
        st.bind(1, QStringLiteral("'/'")).bind(2, QString()).bind(3, qint64(1024)).bind(4, 0).bind(5, QString()).bind(6, owner);
        return st.exec();
    };
    bool mainOk = false;
    bool cleanupOk = false;
    runQueued([&] { mainOk = runOnMainTransaction(addRoot); });
    auto cbg = cleanupBackground();
    if (cbg) {
        cbg->sync([&] {
            auto q = cleanupQbaseQ();
            if (!q) return;
            q->inTransaction([&](Database& db) {
                cleanupOk = addRoot(db);
                return true;
            });
        });
    }
    return mainOk && cleanupOk;
}

// ------------------------------------------------------------ cache database

bool DataBaseController::isCacheDBExists() const { return fileExists(via(dbPath_Prev())); }

void DataBaseController::removeCacheDB() {
    const QString prev = dbPath_Prev();
    if (prev.isEmpty()) return;
    std::shared_ptr<DatabaseQueue> q;
    {
        std::lock_guard l(stateMutex_);
        q = std::move(qbaseqPrev_);
    }
    if (q) {
        q->stop();
        q->close();
    }
    if (fileExists(via(prev))) {
        QString err;
        const bool ok = Database::removeFiles(via(prev), &err);
        logDedupTraceflush(QStringLiteral("Removing Cache DB : State %1 Error: %2").arg(int(ok)).arg(err), true);
    }
}

void DataBaseController::copyMainDBToCacheDB() {
    const QString prev = dbPath_Prev();
    const QString main = dbPath();
    const int kind = accountType();
    if (!isDedupKind(kind)) {
        // The queue goes with the file: statements must not land in a deleted file.
        std::shared_ptr<DatabaseQueue> old;
        {
            std::lock_guard l(stateMutex_);
            old = std::move(qbaseqPrev_);
        }
        if (old) {
            old->stop();
            old->close();
        }
        QString err;
        if (fileExists(via(prev)) && !Database::removeFiles(via(prev), &err))
            logDedupTraceflush(QStringLiteral("[NONDEDUP] Error removing previous DB file at path: %1").arg(err), true);
        return;
    }
    if (!fileExists(via(main)) || prev.isEmpty()) return;
    std::shared_ptr<DatabaseQueue> old;
    {
        std::lock_guard l(stateMutex_);
        old = std::move(qbaseqPrev_);
    }
    if (old) {
        old->stop();
        old->close();
    }
    QString err;
    if (fileExists(via(prev)) && !Database::removeFiles(via(prev), &err))
        logDedupTraceflush(QStringLiteral("Error removing file at path: %1").arg(err), true);
    // A consistent snapshot of the main database, also while it is being written.
    Database source;
    // Keyed with the derived key and its salt, the copy shares both, so the
    // account key opens it as it opens the main file.
    // A missing main file has no key to derive (and no salt to spend).
    if (!fileExists(via(main)) || (!source.open(via(main), fileKeys_->keyFor(via(main)), false, mainFileCipher()) &&
                                   !source.open(via(main), settings_.databaseKey, false, mainFileCipher()))) {
        logDedupTraceflush(QStringLiteral("Error while copying file at path: %1").arg(main), true);
    } else if (!source.backupTo(via(prev), &err)) {
        logDedupTraceflush(QStringLiteral("Error while copying file at path: %1 %2").arg(main, err), true);
    }
    source.close();
    QString error;
    auto q = openQueue(prev, false, &error);
    if (!q) logDedupTraceflush(QStringLiteral("Error opening cache DB: %1").arg(error), true);
    setCacheQueue(q);
}

bool DataBaseController::updateStatusinCacheDBForFilePathsforProfileNameforBackupTypesetStatus(
    const QStringList& paths, const QString& profile, const QString& backupType, bool status) {
    const QVariantMap args{{"profile", profile},
                           {"backupType", backupType},
                           {"input_data", QVariant(paths)},
                           {"input_data1", status}};
    return runQueued([this, args] { updateStatusinCacheDBForFilePaths(args); });
}

bool DataBaseController::updateStatusinCacheDBForFilePaths(const QVariantMap& args) {
    auto q = qbaseq_prev();
    if (!q) return true;
    bool result = false;
    const bool ran = q->inTransaction([&](Database& db) {
        result = updateStausOfFilePathsforProfilewithDBforBackupTypesetStatus(
            args.value("input_data").toStringList(), args.value("profile").toString(), db,
            args.value("backupType").toString(), args.value("input_data1").toBool());
        return true;
    });
    return ran ? result : true;
}

bool DataBaseController::resetBackupStatusForAllFilesInCacheDBTvfileForProfileforBackupType(
    const QString& profile, const QString& backupType) {
    const QVariantMap args{{"profile", profile}, {"backupType", backupType}};
    return runQueued([this, args] { resetStatusinCacheDBForFilePaths(args); });
}

bool DataBaseController::resetStatusinCacheDBForFilePaths(const QVariantMap& args) {
    auto q = qbaseq_prev();
    if (!q) return true;
    bool result = false;
    q->inTransaction([&](Database& db) {
        result = resetBackupStatusForAllFilesInTvfileForProfilewithDBforBackupType(
            args.value("profile").toString(), db, args.value("backupType").toString());
        return true;
    });
    return result;
}

bool DataBaseController::updateBackupStatusInCacheDBTvfileForFolderPathsforProfileNameforBackupType(
    const QStringList& folders, const QString& profile, const QString& backupType) {
    auto q = qbaseq_prev();
    if (!q) return true;
    QList<qint64> ids;
    q->inDatabase([&](Database& db) {
        QStringList quoted;
        for (const QString& f : folders) quoted << QLatin1Char('\'') + f + QLatin1Char('\'');
        const int chunk = db.maxVariables();
        cx::sql::forEachChunk<QString>(quoted, chunk, [&](const QStringList& part) {
            Statement st = db.prepare(QStringLiteral("SELECT DIRID FROM tvfolder WHERE NAME IN (%1)").arg(cx::sql::placeholders(int(part.size()))));
            for (int i = 0; i < part.size(); ++i) st.bind(i + 1, part.at(i));
            while (st.step()) ids << st.int64(0);
            return true;
        });
    });
    return setBackupStatusForFilePathsForCacheDBforProfileNameforBackupType(ids, profile, backupType);
}

bool DataBaseController::setBackupStatusForFilePathsForCacheDBforProfileNameforBackupType(
    const QList<qint64>& dirIds, const QString& profile, const QString& backupType) {
    QVariantList ids;
    for (qint64 id : dirIds) ids << id;
    const QVariantMap args{{"profile", profile}, {"backupType", backupType}, {"input_data", ids}};
    return runQueued([this, args] { setBackupStatusForFilePathsforCacheDB(args); });
}

bool DataBaseController::setBackupStatusForFilePathsforCacheDB(const QVariantMap& args) {
    auto q = qbaseq_prev();
    if (!q) return false;
    QList<qint64> ids;
    for (const QVariant& v : args.value("input_data").toList()) ids << v.toLongLong();
    bool result = false;
    q->inTransaction([&](Database& db) {
        result = updateBackupStatusForFilePathsforProfilewithDBforBackupType(ids, args.value("profile").toString(), db,
                                                                            args.value("backupType").toString());
        return true;
    });
    return result;
}

// ------------------------------------------------------------ continuous-protection table

bool DataBaseController::updateCDPChangesDuringBackupWithDetailsforProfileNameforBackupType(
    const QVariantList& changes, const QString& profile, int) {
    auto q = cdpQbaseQ();
    if (!q) return false;
    const QString bkset = keys::backupsetName(profile);
    bool result = true;
    q->inTransaction([&](Database& db) {
        Statement insert = db.prepare(QStringLiteral(
            "INSERT OR REPLACE INTO cdp_temp (FILE_PATH, FILE_LMD, FILE_SIZE, BKSET_NAME, THUMB, UPDATED_NAME, UPDATE_TYPE) VALUES(?,?,?,?,?,?,?)"));
        for (const QVariant& v : changes) {
            if (shouldStopDBOperation_) return true;
            const QVariantMap c = v.toMap();
            if (!c.contains(QStringLiteral("Type"))) continue;
            const QString type = c.value("Type").toString();
            const QString path = c.value("filePath").toString();
            const bool isFolder = c.value("isFolder").toBool();
            auto quoted = [isFolder](const QString& p) {
                return isFolder ? QLatin1Char('\'') + p + QStringLiteral("/'") : QLatin1Char('\'') + p + QLatin1Char('\'');
            };
            int updateType;
            QString lmd, updated;
            QVariant size = QString();
            if (type == QLatin1String("Rename") || type == QLatin1String("Parent_Rename")) {
                updateType = type == QLatin1String("Rename") ? 1 : 2;
                updated = quoted(c.value("newPath").toString());
            } else if (type == QLatin1String("Delete")) {
                updateType = 4;
            } else if (type == QLatin1String("Creation") || type == QLatin1String("Content_Modified")) {
                if (isFolder) continue;
                updateType = type == QLatin1String("Creation") ? 0 : 3;
                lmd = c.value("LMD").toString();
                size = c.value("fileSize");
            } else {
                continue;
            }
            insert.reset();
            insert.bind(1, quoted(path)).bind(2, lmd).bindVariant(3, size).bind(4, bkset)
                .bind(5, 0).bind(6, updated).bind(7, updateType);
            if (!insert.exec()) {
                result = false;
                logDedupTraceflush(QStringLiteral("updateCDPChangesDuringBackupWithDetails error %1 ").arg(db.lastErrorMessage()), true);
            }
        }
        return true;
    });
    return result;
}

QVariantList DataBaseController::fetchCdp_tempDataForUpdateTypeforProfileforBackupType(int updateType,
                                                                                       const QString& profile, int) {
    QVariantList out;
    auto q = cdpQbaseQ();
    if (!q) return out;
    q->inDatabase([&](Database& db) {
        Statement st = db.prepare(QStringLiteral(
            "SELECT FILE_PATH, FILE_LMD, FILE_SIZE, UPDATED_NAME FROM cdp_temp WHERE UPDATE_TYPE = ? AND BKSET_NAME = ? ORDER BY rowid"));
        st.bind(1, updateType).bind(2, keys::backupsetName(profile));
        while (st.step()) {
            const QString lmd = st.text(1);
            QVariant date;
            if (!lmd.isEmpty()) date = QDateTime::fromString(lmd, QStringLiteral("MM-dd-yyyy HH:mm:ss"));
            out << QVariantMap{{"PATH", keys::trimFirstLastCharacters(st.text(0))},
                               {"LMD", date},
                               {"SIZE", st.int64(2)},
                               {"UPDATED_NAME", keys::trimFirstLastCharacters(st.text(3))}};
        }
    });
    return out;
}

bool DataBaseController::removeCdpAllTempRecordsForProfileNameforBackupType(const QString&, int) {
    auto q = cdpQbaseQ();
    if (!q) return false;
    bool ok = false;
    q->inTransaction([&](Database& db) {
        ok = db.exec(QStringLiteral("DROP TABLE IF EXISTS cdp_temp")) && db.exec(schema::cdpTempDefinition());
        if (!ok) logDedupTraceflush(QStringLiteral("removeCdpAllTempRecordsForProfileName  error %1 ").arg(db.lastErrorMessage()), true);
        return true;
    });
    return ok;
}

}  // namespace cx::backupsetdb
