#include "daemon/localdb/LDBEngineRecords.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>

#include "common/SafeNames.h"
#include "common/platform/Clock.h"
#include "common/platform/UserFileReader.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/foundation/TvUtility+Volumes.h"
#include "daemon/localdb/CxDatabaseWrapper.h"
#include "daemon/localdb/LDBMerges.h"
#include "daemon/localdb/LDBPathMapping.h"
#include "daemon/localdb/LocalCxDatabaseWrapper.h"
#include "daemon/localdb/LocalDatabaseFormat.h"
#include "daemon/localdb/LocalQbaseQueueWrapper.h"
#include "daemon/operations/CaldrixOperationPaths.h"

namespace cx::localdb {

namespace {

const QString kPath = QStringLiteral("LDBFilePath");

QString localDate(const QDateTime& t) { return t.toString(QStringLiteral("MM/dd/yyyy HH:mm:ss")); }
// The default text form of a date ("2024-05-01 10:20:30 +0000").
QString defaultDate(const QDateTime& t) { return t.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000"); }

// The database folder of an account on a destination ("" when a name is unsafe).
QString folderOn(const QString& destination, const QString& account) {
    if (destination.isEmpty()) return {};
    return cx::operations::tablePath(QStringLiteral("LDBLocalFolder"), {destination, account});
}

// "<parent of folder>/LDBNEW/<name>" for a deduplicating account's machine.
QString dedupFolder(const QString& folder, const QString& name) {
    if (!cx::isSafePathComponent(name)) return {};
    return QFileInfo(folder).path() + QStringLiteral("/LDBNEW/") + name;
}

}  // namespace

LDBEngineRecords::LDBEngineRecords() = default;
LDBEngineRecords::~LDBEngineRecords() = default;

void LDBEngineRecords::setJob(const EngineRecordJob& job) {
    std::lock_guard<std::recursive_mutex> g(mLocalBackupLock);
    job_ = job;
}

QString LDBEngineRecords::localFolder() const { return folderOn(job_.destination, job_.account); }

QString LDBEngineRecords::journalPathOfEngine(int engine) const {
    std::lock_guard<std::recursive_mutex> g(mLocalBackupLock);
    return engine == 1 ? mdbFilePath1 : mdbFilePath2;
}

void LDBEngineRecords::openLocalJournal() {
    list1_ = true;
    engine1_.clear();
    local_ = std::make_unique<LocalCxDatabaseWrapper>();
    local_->setIsDedupServer(job_.dedup);
    const QString d = localFolder();
    QString error;
    if (d.isEmpty() || !local_->initializeDatabaseAtPathmainDBNamelistingCGIerror(d, job_.account, true, &error))
        daemonTrace(QStringLiteral("Local database of %1 not set up: %2").arg(job_.account, error));
    if (job_.smallFilePass && !job_.makerWifiDevice) local_->setWifdAzedozIndex(++wifdAzedozIndex_);
    if (!d.isEmpty() && !local_->initializeDatabaseAtPathmainDBNamelistingCGIerror(d, job_.account, false, &error))
        daemonTrace(QStringLiteral("Journal of %1 not opened: %2").arg(job_.account, error));
    local_->commitTransaction();
    local_->closeDatabase();
}

void LDBEngineRecords::insertRecordforEngineflush(const QVariantMap& record, int engine, bool flush) {
    std::lock_guard<std::recursive_mutex> g(mLocalBackupLock);
    if (job_.isLocalBackup) {
        if (!record.isEmpty() && !local_) openLocalJournal();
        if (!record.isEmpty()) engine1_ << record;
        if (job_.smallFilePass && !job_.makerWifiDevice) {
            if (engine1_.size() >= kSmallFileBatch) {
                commitEngine1Files();
                unInitializeDatabaseForEngine(1);
            }
        } else if (engine1_.size() >= kLocalBatch) {
            commitEngine1Files();
        }
        if (flush) {
            commitEngine1Files();
            unInitializeDatabaseForEngine(1);
        }
        return;
    }
    if (job_.dedup) return;
    const QString ldb = cx::operations::tablePath(QStringLiteral("LDBFolder"), {job_.account});
    auto open = [&](std::unique_ptr<CxDatabaseWrapper>& w, QVariantList& list, bool& has, QString& path) {
        list.clear();
        has = true;
        w = std::make_unique<CxDatabaseWrapper>();
        QString error;
        if (!ldb.isEmpty() && w->initializeDatabaseAtPathmainDBNamelistingCGIerror(ldb, job_.account, false, &error))
            path = w->tempFilePath();
        else
            daemonTrace(QStringLiteral("Engine journal of %1 not opened: %2").arg(job_.account, error));
        w->closeDatabase();
    };
    if (!record.isEmpty()) {
        if (!online1_) open(online1_, engine1_, list1_, mdbFilePath1);
        if (!online2_) open(online2_, engine2_, list2_, mdbFilePath2);
        (engine == 1 ? engine1_ : engine2_) << record;
    }
    if (engine1_.size() >= kOnlineBatch) commitEngine1Files();
    if (engine2_.size() >= kOnlineBatch) commitEngine2Files();
    if (flush) {
        commitEngine1Files();
        commitEngine2Files();
        unInitializeDatabaseForEngine(1);
        unInitializeDatabaseForEngine(2);
    }
}

void LDBEngineRecords::insertRecordinLocalDBforEngineflush(const QVariantMap& record, bool flush) {
    std::lock_guard<std::recursive_mutex> g(mLocalBackupLock);
    if (!job_.isLocalBackup) return;
    if (!record.isEmpty() && !local_) {
        list1_ = true;
        engine1_.clear();
        local_ = std::make_unique<LocalCxDatabaseWrapper>();
        local_->setIsDedupServer(job_.dedup);
        QString d = localFolder();
        if (record.contains(QStringLiteral("mpcName"))) d = dedupFolder(d, record.value(QStringLiteral("mpcName")).toString());
        QString error;
        if (d.isEmpty() || !local_->initializeDatabaseAtPathmainDBNamelistingCGIerror(d, job_.account, true, &error))
            daemonTrace(QStringLiteral("Local database of %1 not set up: %2").arg(job_.account, error));
        local_->closeDatabase();
    }
    if (!record.isEmpty()) engine1_ << record;
    if (engine1_.size() >= kDedupBatch) insertRecordInDB();
    if (flush) {
        insertRecordInDB();
        unInitializeDatabaseForEngine(1);
    }
}

QVariantList LDBEngineRecords::dedupRow(const QVariantMap& r) const {
    const QString path = r.value(kPath).toString();
    const QFileInfo fi(path);
    static const QStringList keys{QStringLiteral("folderID"), QStringLiteral("mpcName"), QStringLiteral("encFilename")};
    if (path.isEmpty() || !fi.exists() || !r.contains(path)) return {};
    for (const QString& k : keys)
        if (!r.contains(k)) return {};
    const QDateTime m = fi.lastModified();
    return {QStringLiteral("/") + r.value(QStringLiteral("mpcName")).toString() + path, r.value(QStringLiteral("checkSum")).toString(),
            localDate(m.isValid() ? m : cx::platform::Clock::instance().now()), fi.size(), QStringLiteral("NA"),
            QStringLiteral("NA"), fi.isDir(), QStringLiteral("NA"), QStringLiteral("NA"), r.value(path),
            r.value(QStringLiteral("folderID")), r.value(QStringLiteral("mpcName")), r.value(QStringLiteral("encFilename"))};
}

void LDBEngineRecords::insertRecordInDB() {
    std::lock_guard<std::recursive_mutex> g(mLocalBackupLock);
    if (!TvUtility::isMountedVolumeAtPath(job_.volume)) return;  // the records wait for the volume
    QString d = localFolder();
    if (job_.dedup && !engine1_.isEmpty() && engine1_.first().toMap().contains(QStringLiteral("mpcName")))
        d = dedupFolder(d, engine1_.first().toMap().value(QStringLiteral("mpcName")).toString());
    const QVariantList records = engine1_;
    engine1_.clear();
    QVariantList batch;
    for (const QVariant& v : records) {
        const QVariantList row = dedupRow(v.toMap());
        if (row.size() == 13) batch << QVariant(row);
    }
    if (job_.dedup && !batch.isEmpty() && local_ && !d.isEmpty())
        local_->insertRecordIntoMainDBandPathuserNameoperationType(batch, d + u'/', job_.account, QStringLiteral("Insert"));
    if (local_) local_->closeDatabase();
}

QVariantList LDBEngineRecords::localRow(const QVariantMap& r) const {
    const QString path = r.value(kPath).toString();
    const QFileInfo fi(path);
    static const QStringList keys{QStringLiteral("folderID"), QStringLiteral("mpcName"), QStringLiteral("encFilename")};
    if (path.isEmpty() || !fi.exists() || !r.contains(path)) return {};
    for (const QString& k : keys)
        if (!r.contains(k)) return {};
    const QString machine = TvUtility::mpcNameForAccountUser(job_.account).mid(1);
    const QDateTime m = fi.lastModified();
    return {ldbWindowPathWithString(path, true, machine, job_.dedup, QString()),
            localDate(m.isValid() ? m : cx::platform::Clock::instance().now()), fi.size(), QStringLiteral("NA"),
            QStringLiteral("NA"), fi.isDir(), QStringLiteral("NA"), QStringLiteral("NA"), r.value(path),
            r.value(QStringLiteral("folderID")), r.value(QStringLiteral("mpcName")), r.value(QStringLiteral("encFilename"))};
}

QVariantList LDBEngineRecords::onlineRow(const QVariantMap& r, const QString& stamp, int engine) const {
    const QString path = r.value(kPath).toString();
    if (path.isEmpty() || !r.contains(QStringLiteral("LDBFileSize"))) return {};
    // Engine 1 reads the date through links, engine 2 of the link itself.
    const QFileInfo fi(path);
    QDateTime m;
    if (engine == 1) m = fi.lastModified();
    else m = fi.fileTime(QFileDevice::FileModificationTime);
    if (!fi.exists() && !fi.isSymLink()) return {};
    const LDBPathSettings s = LDBPathSettings::load(job_.account);
    return {ldbWindowsPathWithString(path, true, s), defaultDate(m), r.value(QStringLiteral("LDBFileSize")).toLongLong(),
            QStringLiteral("NA"), QStringLiteral("NA"), fi.isDir(), stamp, QStringLiteral("NA")};
}

void LDBEngineRecords::commitEngine1Files() {
    std::lock_guard<std::recursive_mutex> g(mLocalBackupLock);
    if (job_.isLocalBackup) {
        if (!local_ || !TvUtility::isMountedVolumeAtPath(job_.volume)) return;
        if (!local_->openDatabaseAtPathmainDBNameerror(localFolder(), QString())) return;
        local_->beginTransaction();
        const QVariantList records = engine1_;
        engine1_.clear();
        for (const QVariant& v : records) {
            const QVariantList row = localRow(v.toMap());
            if (row.size() == 12) local_->insertRecordshouldEncryptlistingCGIerror(row, false, false);
        }
        local_->commitTransaction();
        local_->closeDatabase();
        return;
    }
    commitOnline(1);
}

void LDBEngineRecords::commitEngine2Files() {
    std::lock_guard<std::recursive_mutex> g(mLocalBackupLock);
    if (!job_.isLocalBackup) commitOnline(2);
}

void LDBEngineRecords::commitOnline(int engine) {
    auto& w = engine == 1 ? online1_ : online2_;
    auto& list = engine == 1 ? engine1_ : engine2_;
    const QString& path = engine == 1 ? mdbFilePath1 : mdbFilePath2;
    if (!w || path.isEmpty() || list.isEmpty()) return;
    const QString stamp = job_.backupTimestamp.isEmpty() ? defaultDate(cx::platform::Clock::instance().now())
                                                         : job_.backupTimestamp;
    if (!w->openDatabaseAtPathmainDBNameerror(QFileInfo(path).path(), QFileInfo(path).fileName())) return;
    w->beginTransaction();
    const QVariantList records = list;
    list.clear();
    for (const QVariant& v : records) {
        const QVariantList row = onlineRow(v.toMap(), stamp, engine);
        if (row.size() == 8) w->insertRecordshouldEncryptlistingCGIerror(row, false, false);
    }
    w->commitTransaction();
    w->closeDatabase();
}

void LDBEngineRecords::unInitializeDatabaseForEngine(int engine) {
    std::lock_guard<std::recursive_mutex> g(mLocalBackupLock);
    if (engine == 1) {
        if (online1_) online1_->unInitializeDatabase();
        if (local_) local_->unInitializeDatabase();
        online1_.reset();
        local_.reset();
        engine1_.clear();
        list1_ = false;
        mdbFilePath1.clear();
    } else if (engine == 2) {
        if (online2_) online2_->unInitializeDatabase();
        online2_.reset();
        engine2_.clear();
        list2_ = false;
        mdbFilePath2.clear();
    }
}

bool deleteRecordInLocalDB(const QVariantMap& data, bool express, const QString& profileHome, bool dedup, QString* why) {
    auto refuse = [&](const QString& text) {
        daemonTrace(QStringLiteral("DeleteFilesFromDB refused: %1").arg(text));
        if (why) *why = text;
        return false;
    };
    const QStringList paths = data.value(QStringLiteral("deleteArray")).toStringList();
    const QString user = data.value(QStringLiteral("UserName")).toString();
    const QString profile = data.value(QStringLiteral("Profile")).toString();
    if (!cx::isSafePathComponent(user) || !cx::isSafePathComponent(profile)) return refuse(QStringLiteral("bad account or profile"));
    for (const QString& p : paths)
        if (canonicalDatabasePath(p, true).isEmpty()) return refuse(QStringLiteral("not a canonical path: %1").arg(p));
    const QString key = express ? QStringLiteral("ExpressRestoreDestinationDrivePath") : QStringLiteral("LocalRestoreDestinationDrivePath");
    const QString file = cx::operations::tablePath(key, {profileHome, user});
    const auto read = file.isEmpty() ? cx::platform::UserFileRead{} : cx::platform::readUserFile(file, profile);
    if (!read.ok) return refuse(QStringLiteral("no destination file %1 %2").arg(file, read.why));
    // The file lies in the user's home: its text is used only as a canonical absolute path.
    const QString destination = canonicalDatabasePath(QString::fromUtf8(read.bytes).trimmed());
    if (destination.isEmpty()) return refuse(QStringLiteral("destination file %1 names no folder").arg(file));
    QString d = folderOn(destination, user);
    if (dedup) {
        const QString second = paths.isEmpty() ? QString() : paths.first().section(u'/', 1, 1);
        if (!cx::isSafePathComponent(second)) return refuse(QStringLiteral("no machine folder in the first path"));
        d += u'/' + second;
    }
    if (d.isEmpty()) return refuse(QStringLiteral("no database folder"));
    const QString db = d + QStringLiteral("/%1.tvenc").arg(user);
    if (!TvUtility::isMountedVolumeAtPath(destination) || !QFileInfo(db).isFile()) return refuse(QStringLiteral("destination not mounted or no database"));
    DataBaseWrapper::common().updateMasterDataBaseuserWaiting(d + u'/', user);
    QString error;
    auto wrapper = LocalQbaseQueueWrapper::openExisting(db, dedup, &error);
    if (!wrapper) {
        daemonTrace(express ? QStringLiteral("Update LocalDatabase EXC2") : QStringLiteral("Update LocalDatabase EXC3"));
        return refuse(error);
    }
    if (!wrapper->localDBDeleteOperation(paths)) return refuse(QStringLiteral("the rows could not be removed"));
    return true;
}

}  // namespace cx::localdb
