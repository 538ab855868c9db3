// Checksum work lists, considered flags, counts and sizes, and the checksum table.
#include "daemon/backupsetdb/DataBaseController.h"

#include "daemon/backupsetdb/DBTrace.h"

#include <QDateTime>
#include <QFile>
#include <QHash>

#include <algorithm>
#include <sys/stat.h>
#include <thread>

using cx::sql::Database;
using cx::sql::Statement;

namespace cx::backupsetdb {

namespace {
constexpr int kPageLimit = 4000;
bool isLoggedCode(int code) { return code == cx::sql::kBusy || code == cx::sql::kLocked || code == cx::sql::kCantOpen; }
}  // namespace

// ------------------------------------------------------------ work lists

QVariantList DataBaseController::fetchFilesFromDBForCheckSumCalculationWithOffSetforProfileforBackupTypewithBackupStatus1(
    quint64 offset, const QString& profile, const QString&, bool) {
    QVariantList page;
    const QString bkset = keys::backupsetName(profile);
    readMain([&](Database& db) {
        Statement st = db.prepare(QStringLiteral(
            "SELECT tvfile.rowid,tvfolder.NAME,tvfile.NAME FROM tvfile INNER JOIN tvfolder ON tvfile.DIRID = tvfolder.DIRID "
            " AND tvfile.HASH_VALUE = ? AND tvfile.BKSET_NAME = ? AND tvfile.rowid > ? ORDER BY tvfile.rowid LIMIT ?"));
        st.bind(1, QString()).bind(2, bkset).bind(3, qint64(offset)).bind(4, kPageLimit);
        quint64 last = 0;
        int n = 0;
        while (st.step()) {
            last = quint64(st.int64(0));
            page << keys::rebuildPath(st.text(1), st.text(2));
            if (++n % 500 == 0) std::this_thread::yield();
        }
        if (n > 0) page << QVariant::fromValue<quint64>(last);
    });
    return page;
}

QVariantList DataBaseController::fetchFilesFromDBForCheckSumCalculationWithOffSetForDedupforProfileforBackupTypeforDirIDs(
    quint64 offset, const QString& profile, const QString&, const QMap<QString, QString>& dirIds) {
    QVariantList page;
    if (dirIds.isEmpty()) return page;
    const QString bkset = keys::backupsetName(profile);
    struct Row {
        quint64 rowid;
        QString path;
    };
    std::vector<Row> rows;
    readMain([&](Database& db) {
        // Each chunk is windowed and limited like the whole list; merging by row
        // id and cutting at the limit gives the rows one statement would give.
        const int chunk = db.maxVariables() - 3;
        cx::sql::forEachChunk<QString>(dirIds.keys(), chunk, [&](const QStringList& ids) {
            Statement st = db.prepare(QStringLiteral(
                "SELECT tvfile.rowid,tvfolder.NAME,tvfile.NAME,tvfile.DIRID FROM tvfile INNER JOIN tvfolder ON tvfile.DIRID = tvfolder.DIRID "
                "AND tvfile.BKSET_NAME = ? AND tvfile.DIRID IN (%1) AND tvfile.rowid > ? ORDER BY tvfile.rowid LIMIT ?")
                                          .arg(cx::sql::placeholders(int(ids.size()))));
            int i = 1;
            st.bind(i++, bkset);
            for (const QString& id : ids) st.bind(i++, id.toLongLong());
            st.bind(i++, qint64(offset)).bind(i++, kPageLimit);
            while (st.step()) {
                const QString dir = st.text(3);
                auto it = dirIds.constFind(dir);
                if (it == dirIds.constEnd()) continue;
                rows.push_back({quint64(st.int64(0)), it.value() + keys::trimFirstLastCharacters(st.text(2))});
            }
            return true;
        });
    });
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.rowid < b.rowid; });
    if (rows.size() > size_t(kPageLimit)) rows.resize(kPageLimit);
    int n = 0;
    for (const Row& r : rows) {
        page << r.path;
        if (++n % 500 == 0) std::this_thread::yield();
    }
    if (!rows.empty()) page << QVariant::fromValue<quint64>(rows.back().rowid);
    return page;
}

bool DataBaseController::updateConsideredInTvfileBasedOnBackupStatusForProfileforBackupType(const QString& profile,
                                                                                           const QString& backupType) {
    return runQueued([&] {
        runOnMainTransaction([&](Database& db) {
            return updateConsideredBasedOnBackupStatusForProfilewithDBforBackupType(profile, db, backupType);
        });
    });
}

bool DataBaseController::updateConsideredBasedOnBackupStatusForProfilewithDBforBackupType(const QString& profile,
                                                                                         Database& db,
                                                                                         const QString&) {
    const QString bkset = keys::backupsetName(profile);
    Statement st = db.prepare(QStringLiteral(
        "UPDATE tvfile SET CONSIDERED = ? WHERE BKSET_NAME = ? AND BACKUP_STATUS = ? AND EXCLUDED = ?"));
    st.bind(1, 0).bind(2, bkset).bind(3, 1).bind(4, 0);
    st.exec();
    st.reset();
    st.bind(1, 1).bind(2, bkset).bind(3, 0).bind(4, 0);
    const bool ok = st.exec();
    if (!ok && isLoggedCode(db.lastErrorCode()))
        logDedupTraceflush(QStringLiteral("updateConsideredBasedOnBackupStatusForProfile 1 error %1 ").arg(db.lastErrorMessage()));
    return ok;
}

bool DataBaseController::setConsideredForFilePathsforProfileNameforBackupType(const QStringList& paths,
                                                                              const QString& profile,
                                                                              const QString& backupType) {
    const QStringList copy = paths;
    return runQueued([&] {
        runOnMainTransaction([&](Database& db) {
            return updateConsideredOfFilePathsforProfilewithDBforBackupType(copy, profile, db, backupType);
        });
    });
}

bool DataBaseController::updateConsideredOfFilePathsforProfilewithDBforBackupType(const QStringList& paths,
                                                                                 const QString& profile,
                                                                                 Database& db, const QString&) {
    bool result = true;
    if (paths.isEmpty()) return true;
    const QString bkset = keys::backupsetName(profile);
    Statement st = db.prepare(QStringLiteral(
        "UPDATE tvfile SET CONSIDERED = ? WHERE NAME = ? AND BKSET_NAME = ? AND DIRID IN (SELECT DIRID FROM tvfolder WHERE NAME = ?)"));
    for (const QString& path : paths) {
        if (shouldStopDBOperation_) return result;
        if (path.isEmpty()) continue;
        st.reset();
        st.bind(1, 1).bind(2, keys::nameKeyForPath(path)).bind(3, bkset).bind(4, keys::folderKeyForPath(path));
        result = st.exec();
        if (!result && isLoggedCode(db.lastErrorCode()))
            logDedupTraceflush(QStringLiteral("updateConsideredOfFilePaths 1 error %1 ").arg(db.lastErrorCode()));
    }
    return result;
}

// ------------------------------------------------------------ counts and sizes

namespace {
int readCount(DataBaseController* self, const std::function<bool(const std::function<void(Database&)>&)>& read,
              const QString& sql, const QVariantList& values) {
    int count = 0;
    read([&](Database& db) {
        Statement st = db.prepare(sql);
        st.bindAll(values);
        while (st.step()) count = st.int32(0);
    });
    return count;
}
QVariantMap readCountAndSize(const std::function<bool(const std::function<void(Database&)>&)>& read,
                             const QString& sql, const QVariantList& values) {
    QVariantMap out;
    read([&](Database& db) {
        Statement st = db.prepare(sql);
        st.bindAll(values);
        while (st.step()) {
            out[QStringLiteral("fileCount")] = st.int64(0);
            out[QStringLiteral("fileSize")] = st.int64(1);
        }
    });
    return out;
}
}  // namespace

#define CX_READER [this](const std::function<void(Database&)>& w) { return readMain(w); }

int DataBaseController::getEmptyChecksumTotalFileCountForDedupUserForProfileforBackupType(const QString& profile,
                                                                                         const QString&) {
    return readCount(this, CX_READER,
                     QStringLiteral("SELECT COUNT(NAME) FROM tvfile WHERE BKSET_NAME = ? AND EXCLUDED = ? AND HASH_VALUE = ?"),
                     {keys::backupsetName(profile), 0, QString()});
}

int DataBaseController::getEmptyChecksumTotalFileCountForProfileforBackupType(const QString& profile,
                                                                             const QString&) {
    return readCount(this, CX_READER,
                     QStringLiteral("SELECT COUNT(NAME) FROM tvfile WHERE BKSET_NAME = ? AND EXCLUDED = ? AND (HASH_VALUE = ? OR CONSIDERED = ?)"),
                     {keys::backupsetName(profile), 0, QString(), 0});
}

int DataBaseController::getTotalFileCountNotConsideredForProfileforBackupType(const QString& profile,
                                                                             const QString&) {
    return readCount(this, CX_READER,
                     QStringLiteral("SELECT COUNT(NAME) FROM tvfile WHERE BKSET_NAME = ? AND CONSIDERED = ? AND EXCLUDED = 0"),
                     {keys::backupsetName(profile), 0});
}

QVariantMap DataBaseController::getFileCountAndFileSizeForProfileforBackupType(const QString& profile, const QString&) {
    return readCountAndSize(CX_READER,
                            QStringLiteral("SELECT COUNT(NAME), SUM(FILE_SIZE) FROM tvfile WHERE BKSET_NAME = ? AND EXCLUDED = ?"),
                            {keys::backupsetName(profile), 0});
}

QVariantMap DataBaseController::getFileCountAndFileSizeForProfileCDPDedupforBackupType(const QString& profile,
                                                                                      const QString&) {
    return readCountAndSize(CX_READER,
                            QStringLiteral("SELECT COUNT(NAME), SUM(FILE_SIZE) FROM tvfile WHERE BKSET_NAME = ? AND EXCLUDED = ? AND CDP_CONSIDERED = 1"),
                            {keys::backupsetName(profile), 0});
}

QVariantMap DataBaseController::getSyncCountAndFileSizeForProfileforBackupType(const QString& profile, const QString&) {
    return readCountAndSize(CX_READER,
                            QStringLiteral("SELECT COUNT(NAME), SUM(FILE_SIZE) FROM tvfile WHERE BKSET_NAME = ? AND BACKUP_STATUS = ? AND EXCLUDED = ?"),
                            {keys::backupsetName(profile), 0, 0});
}

QVariantMap DataBaseController::getNonSyncCountAndFileSizeForProfileforBackupType(const QString& profile,
                                                                                 const QString&) {
    return readCountAndSize(CX_READER,
                            QStringLiteral("SELECT COUNT(NAME), SUM(FILE_SIZE) FROM tvfile WHERE BKSET_NAME = ? AND BACKUP_STATUS = ? AND EXCLUDED = ?"),
                            {keys::backupsetName(profile), 1, 0});
}

QVariantMap DataBaseController::getSyncCountAndFileSizeForProfileCDPDedupforBackupType(const QString& profile,
                                                                                      const QString&) {
    return readCountAndSize(CX_READER,
                            QStringLiteral("SELECT COUNT(NAME), SUM(FILE_SIZE) FROM tvfile WHERE BKSET_NAME = ? AND BACKUP_STATUS = ? AND CDP_CONSIDERED = 1 AND EXCLUDED = ?"),
                            {keys::backupsetName(profile), 0, 0});
}

QVariantMap DataBaseController::getNonSyncCountAndFileSizeForProfileCDPDedupforBackupType(const QString& profile,
                                                                                         const QString&) {
    return readCountAndSize(CX_READER,
                            QStringLiteral("SELECT COUNT(NAME), SUM(FILE_SIZE) FROM tvfile WHERE BKSET_NAME = ? AND BACKUP_STATUS = ? AND CDP_CONSIDERED = 1 AND EXCLUDED = ?"),
                            {keys::backupsetName(profile), 1, 0});
}

QVariantMap DataBaseController::getSyncCountAndFileSizeFromSyncModuleForProfileforBackupType(const QString& profile,
                                                                                            const QString&) {
    return readCountAndSize(CX_READER,
                            QStringLiteral("SELECT COUNT(NAME), SUM(FILE_SIZE) FROM tvfile WHERE BKSET_NAME = ? AND BACKUP_STATUS = ? AND EXCLUDED = ? AND CONSIDERED = 1"),
                            {keys::backupsetName(profile), 0, 0});
}

QVariantList DataBaseController::getSyncFileDetailsForProfileforBackupType(const QString& profile, const QString&) {
    QVariantList out;
    readMain([&](Database& db) {
        Statement st = db.prepare(QStringLiteral(
            "SELECT tvfile.NAME, tvfolder.NAME, tvfile.FILE_SIZE FROM tvfile INNER JOIN tvfolder ON tvfile.DIRID = tvfolder.DIRID "
            "AND tvfile.BKSET_NAME = ? AND tvfile.BACKUP_STATUS = ? AND EXCLUDED = ?"));
        st.bind(1, keys::backupsetName(profile)).bind(2, 0).bind(3, 0);
        while (st.step())
            out << QVariantMap{{"filePath", keys::rebuildPath(st.text(1), st.text(0))}, {"fileSize", st.int64(2)}};
    });
    return out;
}

QStringList DataBaseController::fetchFilesfailedToBackupForProfile(const QString& profile) {
    QStringList out;
    readMain([&](Database& db) {
        Statement st = db.prepare(QStringLiteral(
            "SELECT tvfile.NAME ,tvfolder.NAME ,tvfile.CONSIDERED,tvfile.HASH_VALUE FROM tvfile INNER JOIN tvfolder ON tvfile.DIRID = tvfolder.DIRID "
            "AND tvfile.BACKUP_STATUS = ? AND tvfile.BKSET_NAME = ? AND EXCLUDED = ? "));
        st.bind(1, 1).bind(2, keys::backupsetName(profile)).bind(3, 0);
        int n = 0;
        while (st.step()) {
            out << QStringLiteral("%1%2 Hash value %3 considered %4")
                       .arg(keys::trimFirstLastCharacters(st.text(1)), keys::trimFirstLastCharacters(st.text(0)),
                            st.text(3), st.text(2));
            if (++n % 1000 == 0) std::this_thread::yield();
        }
    });
    return out;
}

QStringList DataBaseController::fetchFilesfailedForConsideredFileForProfile(const QString& profile) {
    QStringList out;
    readMain([&](Database& db) {
        Statement st = db.prepare(QStringLiteral(
            "SELECT tvfile.NAME ,tvfolder.NAME FROM tvfile INNER JOIN tvfolder ON tvfile.DIRID = tvfolder.DIRID "
            "AND (tvfile.CONSIDERED = ? OR tvfile.HASH_VALUE = ?)AND tvfile.BKSET_NAME = ? AND EXCLUDED = ? "));
        st.bind(1, 0).bind(2, QString()).bind(3, keys::backupsetName(profile)).bind(4, 0);
        int n = 0;
        while (st.step()) {
            out << keys::rebuildPath(st.text(1), st.text(0));
            if (++n % 1000 == 0) std::this_thread::yield();
        }
    });
    return out;
}

// ------------------------------------------------------------ checksum-driven fetches

namespace {
QVariantMap fetchRecord(const Statement& st, bool hashBeforeLmd) {
    // Column orders differ between the statements; the record does not.
    const int lmd = hashBeforeLmd ? 3 : 2, size = hashBeforeLmd ? 4 : 3, hash = hashBeforeLmd ? 2 : 4;
    return QVariantMap{{"FILE_PATH", keys::rebuildPath(st.text(1), st.text(0))},
                       {"CHECKSUM_VALUE", st.text(hash)},
                       {"CHECKSUM_FILELMD", st.text(lmd)},
                       {"FILE_SIZE", st.int64(size)},
                       {"CHECKSUM_FILESEEKID", st.text(5)},
                       {"CHECKSUM_FOLDERSEEKID", st.text(6)},
                       {"CHECKSUM_FULLPATHSEEKID", st.text(7)}};
}
}  // namespace

QVariantMap DataBaseController::fetchSingleFileWithChecksumsInfoforProfileNameforBackupType(
    const QStringList& checksums, const QString& profile, const QString& backupType) {
    QVariantMap out;
    QStringList fetched;
    const QString bkset = keys::backupsetName(profile);
    readMain([&](Database& db) {
        // One row per checksum: chunks never split a group, so their union is the one-statement result.
        const int chunk = db.maxVariables() - 2;
        cx::sql::forEachChunk<QString>(checksums, chunk, [&](const QStringList& part) {
            Statement st = db.prepare(QStringLiteral(
                "SELECT tvfile.NAME, tvfolder.NAME, tvfile.FILE_LMD, tvfile.FILE_SIZE, HASH_VALUE, tvfile.SEEK_ID, tvfolder.SEEK_ID, "
                "tvfile.FULLPATHSEEK_ID FROM tvfile INNER JOIN tvfolder ON tvfile.DIRID = tvfolder.DIRID WHERE HASH_VALUE IN (%1) "
                "AND tvfile.BKSET_NAME = ? AND EXCLUDED = 0 AND CONSIDERED = 0 GROUP BY HASH_VALUE LIMIT ?")
                                          .arg(cx::sql::placeholders(int(part.size()))));
            int i = 1;
            for (const QString& c : part) st.bind(i++, c);
            st.bind(i++, bkset).bind(i++, int(part.size()));
            while (st.step()) {
                QVariantMap rec = fetchRecord(st, false);
                fetched << rec.value("FILE_PATH").toString();
                out.insert(st.text(4), rec);
            }
            return true;
        });
    });
    setConsideredForFilePathsforProfileNameforBackupType(fetched, profile, backupType);
    return out;
}

QVariantList DataBaseController::fetchAllFilesForMultipleChecksumsforProfileNameforBackupType(
    const QStringList& checksums, const QString& profile, const QString& backupType) {
    QVariantList out;
    QStringList fetched;
    const QString bkset = keys::backupsetName(profile);
    readMain([&](Database& db) {
        const int chunk = db.maxVariables() - 1;
        cx::sql::forEachChunk<QString>(checksums, chunk, [&](const QStringList& part) {
            Statement st = db.prepare(QStringLiteral(
                "SELECT tvfile.NAME, tvfolder.NAME, HASH_VALUE, tvfile.FILE_LMD, tvfile.FILE_SIZE, tvfile.SEEK_ID, tvfolder.SEEK_ID, "
                "tvfile.FULLPATHSEEK_ID FROM tvfile INNER JOIN tvfolder ON tvfile.DIRID = tvfolder.DIRID WHERE HASH_VALUE IN (%1) "
                "AND tvfile.BKSET_NAME = ? AND EXCLUDED = 0 AND CONSIDERED = 0")
                                          .arg(cx::sql::placeholders(int(part.size()))));
            int i = 1;
            for (const QString& c : part) st.bind(i++, c);
            st.bind(i++, bkset);
            while (st.step()) {
                QVariantMap rec = fetchRecord(st, true);
                fetched << rec.value("FILE_PATH").toString();
                out << rec;
            }
            return true;
        });
    });
    if (!fetched.isEmpty()) setConsideredForFilePathsforProfileNameforBackupType(fetched, profile, backupType);
    return out;
}

QVariantList DataBaseController::fetchZeroKBFilesForProfileNameforBackupType(const QString& profile,
                                                                             const QString& backupType) {
    QVariantList out;
    QStringList fetched;
    readMain([&](Database& db) {
        Statement st = db.prepare(QStringLiteral(
            "SELECT tvfile.NAME ,tvfolder.NAME ,tvfile.FILE_LMD, tvfile.FILE_SIZE, HASH_VALUE,tvfile.SEEK_ID,tvfolder.SEEK_ID, "
            "tvfile.FULLPATHSEEK_ID FROM tvfile INNER JOIN tvfolder on tvfile.DIRID = tvfolder.DIRID WHERE HASH_VALUE = ? "
            "AND tvfile.BKSET_NAME = ? AND EXCLUDED = ? AND CONSIDERED = ? LIMIT ?"));
        st.bind(1, QString::fromLatin1(kZeroByteChecksum)).bind(2, keys::backupsetName(profile)).bind(3, 0).bind(4, 0).bind(5, 1000);
        while (st.step()) {
            QVariantMap rec = fetchRecord(st, false);
            fetched << rec.value("FILE_PATH").toString();
            out << rec;
        }
    });
    setConsideredForFilePathsforProfileNameforBackupType(fetched, profile, backupType);
    return out;
}

// ------------------------------------------------------------ checksum table

bool DataBaseController::insertChecksumIntvchecksumForProfileNameforBackupType(const QString& profile,
                                                                             const QString& backupType) {
    QStringList checksums;
    readMain([&](Database& db) {
        Statement st = db.prepare(QStringLiteral(
            "SELECT DISTINCT tvfile.HASH_VALUE FROM tvfile INNER JOIN tvfolder ON tvfile.DIRID = tvfolder.DIRID "
            "AND tvfile.BKSET_NAME = ? AND tvfile.BACKUP_STATUS = ?"));
        st.bind(1, keys::backupsetName(profile)).bind(2, 1);
        while (st.step()) {
            const QString c = st.text(0);
            if (!c.isEmpty()) checksums << c;
        }
    });
    if (!checksums.isEmpty()) updateChecksumTableForProfileforBackupTypewithData(profile, backupType, checksums);
    return true;
}

bool DataBaseController::updateChecksumTableForProfileforBackupTypewithData(const QString& profile,
                                                                          const QString&,
                                                                          const QStringList& checksums) {
    const QString bkset = keys::backupsetName(profile);
    runQueued([&] {
        runOnMainTransaction([&](Database& db) {
            // One row per content, its status and seek id from a file row of that checksum in this set.
            Statement st = db.prepare(QStringLiteral(
                "INSERT OR IGNORE INTO tvchecksum (HASH_VALUE, BACKUP_STATUS, FULLPATHSEEK_ID, BKSET_NAME) "
                "SELECT HASH_VALUE, BACKUP_STATUS, FULLPATHSEEK_ID, BKSET_NAME FROM tvfile WHERE HASH_VALUE = ? AND BKSET_NAME = ? LIMIT 1"));
            for (const QString& c : checksums) {
                if (shouldStopDBOperation_) return true;
                st.reset();
                st.bind(1, c).bind(2, bkset);
                st.exec();
            }
            return true;
        });
    });
    return true;
}

QStringList DataBaseController::fetchCheckSumWithOffSetforProfileforBackupType(int offset, const QString& profile,
                                                                              const QString& backupType) {
    QStringList out;
    readMain([&](Database& db) {
        Statement st = db.prepare(QStringLiteral(
            "SELECT HASH_VALUE FROM tvchecksum WHERE BKSET_NAME = ? AND CONSIDERED = ? ORDER BY rowid LIMIT ? OFFSET ? "));
        st.bind(1, keys::backupsetName(profile)).bind(2, 0).bind(3, 1000).bind(4, offset);
        while (st.step()) out << st.text(0);
    });
    if (!out.isEmpty()) setConsideredForChecksumsforProfileNameforBackupTypecheck(out, profile, backupType, true);
    return out;
}

void DataBaseController::setConsideredForChecksumsforProfileNameforBackupTypecheck(const QStringList& checksums,
                                                                                   const QString& profile,
                                                                                   const QString& backupType,
                                                                                   bool value) {
    const QStringList copy = checksums;
    runQueued([&] {
        runOnMainTransaction([&](Database& db) {
            return updateConsideredForChecksumsforProfilewithDBforBackupTypecheck(copy, profile, db, backupType, value);
        });
    });
}

bool DataBaseController::updateConsideredForChecksumsforProfilewithDBforBackupTypecheck(const QStringList& checksums,
                                                                                       const QString& profile,
                                                                                       Database& db,
                                                                                       const QString&, bool value) {
    if (checksums.isEmpty()) return true;
    const QString bkset = keys::backupsetName(profile);
    bool ok = true;
    cx::sql::forEachChunk<QString>(checksums, db.maxVariables() - 2, [&](const QStringList& part) {
        Statement st = db.prepare(QStringLiteral("UPDATE tvchecksum SET CONSIDERED = ? WHERE BKSET_NAME = ? AND HASH_VALUE IN (%1)")
                                      .arg(cx::sql::placeholders(int(part.size()))));
        int i = 1;
        st.bind(i++, value ? 1 : 0).bind(i++, bkset);
        for (const QString& c : part) st.bind(i++, c);
        if (!st.exec()) {
            ok = false;
            if (isLoggedCode(db.lastErrorCode()))
                logDedupTraceflush(QStringLiteral("updateConsideredForChecksums 1 error %1 ").arg(db.lastErrorMessage()));
        }
        return true;
    });
    return ok;
}

void DataBaseController::setConsideredInTvchecksumAsValueForFilePathforProfileNameforBackupType(
    bool value, const QString& path, const QString& profile, const QString&) {
    auto bg = background();
    if (!bg) return;
    bg->submit([this, value, path, profile] {
        if (shouldStopDBOperation_ || path.isEmpty()) return;
        const QString bkset = keys::backupsetName(profile);
        runOnMainTransaction([&](Database& db) {
            Statement st = db.prepare(QStringLiteral(
                "UPDATE tvchecksum set CONSIDERED = ? WHERE BKSET_NAME = ? AND HASH_VALUE = (SELECT tvfile.HASH_VALUE FROM tvfile "
                "JOIN tvfolder ON tvfile.DIRID=tvfolder.DIRID WHERE BKSET_NAME = ? AND tvfile.NAME = ? AND tvfolder.NAME = ?)"));
            st.bind(1, value ? 1 : 0).bind(2, bkset).bind(3, bkset).bind(4, keys::nameKeyForPath(path)).bind(5, keys::folderKeyForPath(path));
            const bool ok = st.exec();
            if (!ok && isLoggedCode(db.lastErrorCode()))
                logDedupTraceflush(QStringLiteral("updateConsideredIn tvchecksum  error %1 ").arg(db.lastErrorMessage()));
            return ok;
        });
    });
}

bool DataBaseController::deleteRecordsFromChecksumForProfileforBackupType(const QString&, const QString&) {
    bool result = false;
    const bool ran = runQueued([&] {
        runOnMainTransaction([&](Database& db) {
            result = db.exec(QStringLiteral("DELETE FROM tvchecksum"));
            if (db.lastErrorCode() != 0)
                logDedupTraceflush(QStringLiteral("deleteRecordsFromChecksumForProfile 1 error %1 ").arg(db.lastErrorMessage()));
            return result;
        });
    });
    return ran && result;
}

// ------------------------------------------------------------ checksum rows (typed)

namespace {
// A folder row's own date and size (a final link not followed); now and 1024 when unreadable.
void folderRowValues(const QString& folder, QString* lmd, qint64* size) {
    struct stat st {};
    if (::lstat(QFile::encodeName(folder).constData(), &st) == 0) {
        *lmd = keys::defaultDateDescription(QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec));
        *size = qint64(st.st_size);
    } else {
        *lmd = keys::defaultDateDescription(QDateTime::currentDateTimeUtc());
        *size = 1024;
    }
}
}  // namespace

bool DataBaseController::writeChecksumRowsforProfileNameforBackupType(const std::vector<ChecksumRow>& rows,
                                                                      const QString& profile,
                                                                      const QString& backupType, bool newLineType,
                                                                      bool fromCacheDB) {
    if (rows.empty()) return true;
    return runQueued([&] {
        runOnMainTransaction([&](Database& db) {
            if (isMarkedForDeletion(profile, backupType)) return true;
            const bool fixed = fixedPauses();
            if (fromCacheDB && (fixed || pauseServes(backupType))) pauseMs(settings_.cachePauseMs);
            const int kind = accountType();
            const QString bkset = keys::backupsetName(profile);
            const QString main = db.path();
            const QString na = QStringLiteral("NA"), zero = QStringLiteral("0"), root = QStringLiteral("'/'");
            QHash<QString, qint64> folderIds;
            qint64 written = 0, naCount = 0;

            Statement folderSeek = db.prepare(QStringLiteral("UPDATE tvfolder SET SEEK_ID = ? WHERE NAME = ?"));
            Statement folderInsert = db.prepare(QStringLiteral(
                "INSERT INTO tvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO,SEEK_ID) VALUES(?,?,?,?,?)"));
            Statement folderId = db.prepare(QStringLiteral("select dirid from tvFolder where NAME = ?"));
            Statement fileInsert = db.prepare(QStringLiteral(
                "INSERT INTO tvFile (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, "
                "BKSET_NAME, HASH_VALUE, THUMB, SEEK_ID, FULLPATHSEEK_ID, EXCLUDED, CONSIDERED, CDP_CONSIDERED, LINK_CONSIDERED) "
                "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
            // Constant for the whole call: bound once (a reset keeps bindings).
            fileInsert.bind(5, QString()).bind(6, na).bind(7, na).bind(9, bkset);
            Statement fileUpdate = db.prepare(QStringLiteral(
                "UPDATE tvfile SET FILE_LMD = ?, FILE_SIZE = ?, FILE_OR_FOLDER = ?, BKSET_LMD = ?, SYNC_DATE = ?, "
                "BACKUP_STATUS = ?, HASH_VALUE = ?, THUMB = ?, SEEK_ID = ?, FULLPATHSEEK_ID = ?, EXCLUDED = ?, "
                "CONSIDERED = ?, CDP_CONSIDERED = ?, LINK_CONSIDERED = ? WHERE DIRID = ? AND NAME = ? AND BKSET_NAME = ?"));
            Statement storedLmd =
                db.prepare(QStringLiteral("SELECT FILE_LMD FROM tvfile WHERE NAME = ? AND BKSET_NAME = ? AND DIRID = ?"));
            Statement statusLmd = db.prepare(QStringLiteral(
                "UPDATE tvfile SET BACKUP_STATUS = ?,FILE_LMD = ? WHERE NAME = ? AND  BKSET_NAME = ? AND DIRID = ?"));

            for (const ChecksumRow& row : rows) {
                if (shouldStopDBOperation_) return true;
                const QString& path = row.path;
                if (path.isEmpty() || !path.startsWith(QLatin1Char('/'))) continue;
                const QString parent = keys::parentPath(path);
                qint64 dirid = folderIds.value(parent, -1);
                if (dirid < 0) {
                    if (parent == QLatin1String("/")) {
                        if (!row.folderSeekId.isEmpty()) {
                            folderSeek.reset();
                            folderSeek.bind(1, row.folderSeekId).bind(2, root);
                            if (!folderSeek.exec())
                                logDedupTraceflush(QStringLiteral("Failed to root folder update SEEK_ID to TVFOLDER"), true);
                        }
                    } else {
                        // Walk up from the file's folder, inserting rows until one exists;
                        // the record's folder seek id belongs to the file's own folder only.
                        for (QString d = parent; d != QLatin1String("/"); d = keys::parentPath(d)) {
                            QString seek;
                            if (d == parent && !newLineType) {
                                if (row.folderSeekId.isEmpty()) {
                                    QStringList shown;
                                    const QVariantMap rec = row.toRecord();
                                    for (auto it = rec.cbegin(); it != rec.cend(); ++it)
                                        shown << it.key() + QLatin1Char('=') + it->toString();
                                    logDedupTraceflush(QStringLiteral("Incorrect information received with info %1")
                                                           .arg(shown.join(QStringLiteral(", "))),
                                                       true);
                                    continue;
                                }
                                folderSeek.reset();
                                folderSeek.bind(1, row.folderSeekId).bind(2, keys::folderKeyForFolder(d));
                                if (!folderSeek.exec()) {
                                    logDedupTraceflush(QStringLiteral("Failed to update SEEK_ID to TVFOLDER"), true);
                                    if (isLoggedCode(db.lastErrorCode()))
                                        logDedupTraceflush(QStringLiteral("Update TVFOLDER failed. Error -> %1 path-%2")
                                                               .arg(db.lastErrorCode())
                                                               .arg(main),
                                                           true);
                                }
                                seek = row.folderSeekId;
                            }
                            QString lmd;
                            qint64 size = 0;
                            folderRowValues(d, &lmd, &size);
                            folderInsert.reset();
                            folderInsert.bind(1, keys::folderKeyForFolder(d)).bind(2, lmd).bind(3, size).bind(4, zero).bind(5, seek);
                            if (!folderInsert.exec()) {
                                if (isLoggedCode(db.lastErrorCode()))
                                    logDedupTraceflush(QStringLiteral("insertRecords %1 path-%2").arg(db.lastErrorCode()).arg(main), true);
                                break;
                            }
                        }
                    }
                    folderId.reset();
                    folderId.bind(1, keys::folderKeyForFolder(parent));
                    while (folderId.step()) dirid = folderId.int64(0);
                    if (dirid < 0) continue;
                    folderIds.insert(parent, dirid);
                }

                if (row.checksum == QLatin1String(kNoChecksumNA)) ++naCount;
                const QString nameKey = keys::nameKeyForPath(path);
                const int thumb = keys::isSupportedImage(path) ? 1 : 0;
                fileInsert.reset();
                fileInsert.bind(1, dirid).bind(2, nameKey).bind(3, row.lmd).bind(4, row.size).bind(8, row.backupStatus)
                    .bind(10, row.checksum).bind(11, thumb).bind(12, row.fileSeekId).bind(13, row.fullPathSeekId)
                    .bind(14, row.excluded).bind(15, row.considered).bind(16, row.cdpConsidered).bind(17, row.linkConsidered);
                fileInsert.exec();
                int code = fileInsert.code() == cx::sql::kDone ? 0 : db.lastErrorCode();
                if (code == cx::sql::kConstraint) {
                    fileUpdate.reset();
                    fileUpdate.bind(1, row.lmd).bind(2, row.size).bind(3, QString()).bind(4, na).bind(5, na)
                        .bind(6, row.backupStatus).bind(7, row.checksum).bind(8, thumb).bind(9, row.fileSeekId)
                        .bind(10, row.fullPathSeekId).bind(11, row.excluded).bind(12, row.considered)
                        .bind(13, row.cdpConsidered).bind(14, row.linkConsidered).bind(15, dirid).bind(16, nameKey)
                        .bind(17, bkset);
                    fileUpdate.exec();
                    code = fileUpdate.code() == cx::sql::kDone ? 0 : db.lastErrorCode();
                    if (code == cx::sql::kConstraint)
                        logDedupTraceflush(QStringLiteral("File update failed with Error code - %1 ").arg(code), true);
                    storedLmd.reset();
                    storedLmd.bind(1, nameKey).bind(2, bkset).bind(3, dirid);
                    QString stored;
                    while (storedLmd.step()) stored = storedLmd.text(0);
                    const QString format = QStringLiteral("MM-dd-yyyy HH:mm:ss");
                    const QDateTime storedDate = QDateTime::fromString(stored, format);
                    const QDateTime rowDate = QDateTime::fromString(row.lmd, format);
                    if (storedDate.isValid() && rowDate.isValid() && rowDate > storedDate) {
                        statusLmd.reset();
                        statusLmd.bind(1, 1).bind(2, row.lmd).bind(3, nameKey).bind(4, bkset).bind(5, dirid);
                        statusLmd.exec();
                        code = statusLmd.code() == cx::sql::kDone ? 0 : db.lastErrorCode();
                    }
                }
                if (code != 0 && code != cx::sql::kConstraint) {
                    logDedupTraceflush(QStringLiteral("Set Checksum:  InsertRecords Error code - %1 ").arg(code), true);
                    logDedupTraceflush(QStringLiteral("Record values: %1, %2, %3, %4, %5 ")
                                           .arg(path, row.checksum, row.lmd)
                                           .arg(row.size)
                                           .arg(row.fullPathSeekId),
                                       true);
                }
                ++written;
                if (written % 500 == 0) pauseAfterChecksumRows(fixed, fromCacheDB, kind, naCount, backupType);
            }
            return true;
        });
    });
}

bool DataBaseController::setAsideChecksumIndexes() {
    bool setAside = false;
    runQueued([&] {
        runOnMainTransaction([&](Database& db) {
            // Only an empty table: the rebuild then costs one pass over the rows written.
            Statement any = db.prepare(QStringLiteral("SELECT 1 FROM tvfile LIMIT 1"));
            if (!any.isValid() || any.step() || any.code() != cx::sql::kDone) return false;
            any = Statement();
            setAside = db.exec(QStringLiteral("DROP INDEX IF EXISTS tvfile_bkset_hash_indx")) &&
                       db.exec(QStringLiteral("DROP INDEX IF EXISTS tvfile_fullpathseek_indx"));
            return setAside;
        });
    });
    return setAside;
}

bool DataBaseController::restoreChecksumIndexes() {
    bool ok = false;
    runQueued([&] {
        runOnMainTransaction([&](Database& db) {
            if (!db.tableExists(QStringLiteral("tvfile"))) return ok = true;
            ok = db.exec(QStringLiteral("CREATE index IF NOT EXISTS tvfile_bkset_hash_indx ON tvfile (BKSET_NAME, HASH_VALUE)"));
            ok = db.exec(QStringLiteral("CREATE index IF NOT EXISTS tvfile_fullpathseek_indx ON tvfile (FULLPATHSEEK_ID)")) && ok;
            if (!ok) logDedupTraceflush(QStringLiteral("Checksum index rebuild failed: %1").arg(db.lastErrorMessage()), true);
            return ok;
        });
    });
    return ok;
}

}  // namespace cx::backupsetdb
