// Pages and tables the deduplicating backup flows read from the main (master)
// database: sync check against the account database, link-flow pages, the
// checksum table and the link flags.
#include "daemon/backupsetdb/DataBaseController.h"

#include "daemon/backupsetdb/DBTrace.h"

#include <QFileInfo>

#include <limits>
#include <thread>

using cx::sql::Database;
using cx::sql::Statement;

namespace cx::backupsetdb {

namespace {
constexpr int kMasterPage = 4000;
constexpr int kSyncPage = 1000;
constexpr quint64 kNoRowId = std::numeric_limits<quint64>::max();

const QString kMasterColumns = QStringLiteral(
    "SELECT tvfile.NAME, tvfolder.NAME, tvfile.FILE_LMD, tvfile.FILE_SIZE, HASH_VALUE, BACKUP_STATUS, tvfile.SEEK_ID, "
    "tvfolder.SEEK_ID, tvfile.FULLPATHSEEK_ID, tvfile.rowid FROM tvfile INNER JOIN tvfolder ON tvfile.DIRID = tvfolder.DIRID ");
}  // namespace

QVariantMap DataBaseController::masterRecordFromRow(const Statement& st) const {
    const QString folderSeek = st.text(7);
    return QVariantMap{{"FILE_PATH", keys::rebuildPath(st.text(1), st.text(0))},
                       {"CHECKSUM_FILELMD", st.text(2)},
                       {"FILE_SIZE", st.int64(3)},
                       {"CHECKSUM_VALUE", st.text(4)},
                       {"BACKUP_STATUS", st.int64(5)},
                       {"CHECKSUM_FILESEEKID", st.text(6)},
                       {"CHECKSUM_FOLDERSEEKID", folderSeek.isEmpty() ? QStringLiteral("NA") : folderSeek},
                       {"CHECKSUM_FULLPATHSEEKID", st.text(8)}};
}

// ------------------------------------------------------------ sync check

QVariantMap DataBaseController::fetchConsideredFilesFromDBwithOffSetForDedupforProfileforBackupTypeisNonSync(
    quint64 offset, const QString& profile, const QString&, bool) {
    QVariantMap out;
    const QString account = accountDBPath();
    if (account.isEmpty() || !QFileInfo::exists(account)) return out;
    readMain([&](Database& db) {
        Statement attach = db.prepare(QStringLiteral("ATTACH DATABASE ? AS second_db KEY ?"));
        attach.bind(1, account).bind(2, QString::fromUtf8(settings_.databaseKey));
        if (!attach.exec()) {
            logDedupTraceflush(QStringLiteral("Attaching account DB failed: %1").arg(db.lastErrorMessage()), true);
            return;
        }
        attach = Statement();
        QVariantList ids;
        quint64 maxRow = offset;
        {
            Statement st = db.prepare(QStringLiteral(
                "select L.rowid from tvfile L INNER join second_db.tvfile S ON L.HASH_VALUE = S.HASH_VALUE AND "
                "L.FULLPATHSEEK_ID = S.FULLPATHSEEK_ID Where L.CONSIDERED = 0 AND +L.BKSET_NAME = ? AND L.HASH_VALUE != ? "
                "AND L.rowid > ?  ORDER BY L.rowid LIMIT ?"));
            st.bind(1, keys::backupsetName(profile)).bind(2, QString()).bind(3, qint64(offset)).bind(4, kSyncPage);
            int n = 0;
            while (st.step()) {
                const quint64 id = quint64(st.int64(0));
                ids << QVariant::fromValue<quint64>(id);
                maxRow = std::max(maxRow, id);
                if (++n % 1000 == 0) std::this_thread::yield();
            }
        }
        db.exec(QStringLiteral("DETACH DATABASE 'second_db'"));
        if (!ids.isEmpty()) out["Dedup_Sync_Row_Ids"] = ids;
        if (maxRow != kNoRowId) out["ROW_ID"] = QVariant::fromValue<quint64>(maxRow);
    });
    return out;
}

bool DataBaseController::updateMasterDBforBackupTypehashValues(const QString& profile, const QString& backupType,
                                                               const QList<qint64>& rowIds) {
    bool result = true;
    runQueued([&] {
        if (shouldStopDBOperation_) return;
        runOnMainTransaction([&](Database& db) {
            result = resetBackupStatusAndConsideredForSyncMatchFilesInTvfileForProfilewithDBforBackupTypehashValues(
                profile, db, backupType, rowIds);
            return result;
        });
    });
    return result;
}

bool DataBaseController::resetBackupStatusAndConsideredForSyncMatchFilesInTvfileForProfilewithDBforBackupTypehashValues(
    const QString& profile, Database& db, const QString&, const QList<qint64>& rowIds) {
    if (rowIds.isEmpty()) return true;
    bool ok = true;
    // Row ids come from the database and are written as integers; the set name is bound.
    cx::sql::forEachChunk<qint64>(rowIds, 1000, [&](const QList<qint64>& part) {
        QStringList ids;
        for (qint64 id : part) ids << QString::number(id);
        Statement st = db.prepare(QStringLiteral("Update tvfile set BACKUP_STATUS = 0, CONSIDERED = 1 where rowid IN(%1) AND BKSET_NAME = ?")
                                      .arg(ids.join(QLatin1Char(','))));
        st.bind(1, keys::backupsetName(profile));
        if (!st.exec()) {
            ok = false;
            const int code = db.lastErrorCode();
            if (code == cx::sql::kBusy || code == cx::sql::kLocked || code == cx::sql::kCantOpen)
                logDedupTraceflush(QStringLiteral("resetConsideredAndBackupStatusInTvfileForProfile 1 error %1 ").arg(db.lastErrorMessage()), true);
        }
        return true;
    });
    return ok;
}

// ------------------------------------------------------------ link-flow pages

QVariantMap DataBaseController::fetchMasterPage(quint64 offset, const QString& profile, int opType, int opStartType,
                                                bool nonSync, bool pendingForm, bool hasMax, quint64 maxRowId) {
    const bool cdpBatch = opType == 0 && opStartType == 2;
    // "+": walk the row-id window, not the BKSET_NAME index (flat cost per page).
    QString where = QStringLiteral("WHERE +tvfile.BKSET_NAME = ? AND tvfile.HASH_VALUE != ? AND tvfile.EXCLUDED = 0 AND tvfile.rowid > ? ");
    if (hasMax) where += QStringLiteral("AND tvfile.rowid <= ? ");
    if (pendingForm) {
        where += QStringLiteral("AND tvfile.BACKUP_STATUS = 1 AND tvfile.LINK_CONSIDERED = 0 ");
        if (cdpBatch) where += QStringLiteral("AND tvfile.CDP_CONSIDERED = 1 ");
    } else if (cdpBatch) {
        where += QStringLiteral("AND tvfile.CDP_CONSIDERED = 1 ");
    } else if (nonSync) {
        where += QStringLiteral("AND tvfile.BACKUP_STATUS = 1 ");
    }
    const QString sql = kMasterColumns + where + QStringLiteral("ORDER BY tvfile.rowid LIMIT ?");

    qint64 count = 0;
    quint64 total = 0;
    quint64 maxRow = offset;
    QVariantMap unique, duplicates;
    QVariantList naRecords, inSync;
    readMain([&](Database& db) {
        Statement st = db.prepare(sql);
        int i = 1;
        st.bind(i++, keys::backupsetName(profile)).bind(i++, QString()).bind(i++, qint64(offset));
        if (hasMax) st.bind(i++, qint64(maxRowId));
        st.bind(i++, kMasterPage);
        while (st.step()) {
            const QVariantMap rec = masterRecordFromRow(st);
            ++count;
            total += quint64(st.int64(3));
            maxRow = std::max(maxRow, quint64(st.int64(9)));
            const QString checksum = st.text(4);
            if (pendingForm) {
                QVariantList list = duplicates.value(checksum).toList();
                list << rec;
                duplicates.insert(checksum, list);
                continue;
            }
            if (st.int64(5) == 0) {
                inSync << rec;
            } else if (checksum == QLatin1String(kNoChecksumNA) ||
                       containsLinkUnSupportedChars(rec.value("FILE_PATH").toString())) {
                naRecords << rec;
            } else if (unique.contains(checksum)) {
                QVariantList list = duplicates.value(checksum).toList();
                list << rec;
                duplicates.insert(checksum, list);
            } else {
                unique.insert(checksum, rec);
            }
        }
    });
    QVariantMap out{{"TOTAL_FILE_COUNT", count}};
    if (!unique.isEmpty()) out["uniqueRecords"] = unique;
    if (!duplicates.isEmpty()) out["duplicaterecords"] = duplicates;
    if (!naRecords.isEmpty()) out["recordsWithNAChecksum"] = naRecords;
    if (!inSync.isEmpty()) out["SYNC_TOTAL_FILE_COUNT"] = inSync;
    if (maxRow != kNoRowId) out["ROW_ID"] = QVariant::fromValue<quint64>(maxRow);
    if (total != 0) out["TOTAL_FILE_SIZE"] = QVariant::fromValue<quint64>(total);
    return out;
}

QVariantMap DataBaseController::fetchRecordsFromMasterDBforProfileforBackupTypeopTypeopStartTypeisNonSync(
    quint64 offset, const QString& profile, const QString&, int opType, int opStartType, bool nonSync) {
    return fetchMasterPage(offset, profile, opType, opStartType, nonSync, false, false, 0);
}

QVariantMap DataBaseController::fetchPendingRecordsFromMasterDBforProfileforBackupTypeopTypeopStartType(
    quint64 offset, const QString& profile, const QString&, int opType, int opStartType) {
    return fetchMasterPage(offset, profile, opType, opStartType, false, true, false, 0);
}

QVariantMap DataBaseController::fetchMissedRecordsFromMasterDBmaxRowIdforProfileforBackupTypeopTypeopStartType(
    quint64 offset, quint64 maxRowId, const QString& profile, const QString&, int opType, int opStartType) {
    return fetchMasterPage(offset, profile, opType, opStartType, false, true, true, maxRowId);
}

// ------------------------------------------------------------ checksum table

QVariantMap DataBaseController::fetchMatchingFilesInChecksumTableForChecksumswithOffsetforProfileNameforBackupType(
    const QStringList& checksums, int, const QString&, const QString&) {
    QVariantList nonBacked;
    QVariantMap backed;
    readMain([&](Database& db) {
        cx::sql::forEachChunk<QString>(checksums, db.maxVariables(), [&](const QStringList& part) {
            Statement st = db.prepare(QStringLiteral("SELECT DIR_NAME, FILE_NAME, HASH_VALUE, VERSION, BACKUP_STATUS FROM tvchecksum WHERE HASH_VALUE IN (%1)")
                                          .arg(cx::sql::placeholders(int(part.size()))));
            for (int i = 0; i < part.size(); ++i) st.bind(i + 1, part.at(i));
            while (st.step()) {
                if (st.int64(4) == 1) {
                    nonBacked << st.text(2);
                } else {
                    backed.insert(st.text(2), QVariantMap{{"FILE_PATH", keys::rebuildPath(st.text(0), st.text(1))},
                                                          {"CHECKSUM_VALUE", st.text(2)},
                                                          {"VERSION", st.int64(3)},
                                                          {"BACKUP_STATUS", st.int64(4)}});
                }
            }
            return true;
        });
    });
    QVariantMap out;
    if (!nonBacked.isEmpty()) out["checksumTableNonBackedUpFiles"] = nonBacked;
    if (!backed.isEmpty()) out["checksumTableBackedUpFiles"] = backed;
    return out;
}

QStringList DataBaseController::fetchMatchedCheckSumswithOffsetforProfileNameforBackupType(const QStringList& checksums,
                                                                                         int, const QString&,
                                                                                         const QString&) {
    QStringList out;
    readMain([&](Database& db) {
        cx::sql::forEachChunk<QString>(checksums, db.maxVariables(), [&](const QStringList& part) {
            Statement st = db.prepare(QStringLiteral("SELECT HASH_VALUE FROM tvchecksum WHERE HASH_VALUE IN (%1)")
                                          .arg(cx::sql::placeholders(int(part.size()))));
            for (int i = 0; i < part.size(); ++i) st.bind(i + 1, part.at(i));
            while (st.step()) out << st.text(0);
            return true;
        });
    });
    return out;
}

QVariantMap DataBaseController::fetchMatchingBackedUpFilesInChecksumTableForChecksumswithOffsetforProfileNameforBackupType(
    const QStringList& checksums, int, const QString&, const QString&) {
    QVariantMap backed;
    readMain([&](Database& db) {
        cx::sql::forEachChunk<QString>(checksums, db.maxVariables(), [&](const QStringList& part) {
            Statement st = db.prepare(QStringLiteral("SELECT DIR_NAME, FILE_NAME, HASH_VALUE, VERSION, BACKUP_STATUS FROM tvchecksum "
                                                     "WHERE HASH_VALUE IN (%1) AND BACKUP_STATUS = 0")
                                          .arg(cx::sql::placeholders(int(part.size()))));
            for (int i = 0; i < part.size(); ++i) st.bind(i + 1, part.at(i));
            while (st.step()) {
                backed.insert(st.text(2), QVariantMap{{"FILE_PATH", keys::rebuildPath(st.text(0), st.text(1))},
                                                      {"CHECKSUM_VALUE", st.text(2)},
                                                      {"VERSION", st.int64(3)},
                                                      {"BACKUP_STATUS", st.int64(4)}});
            }
            return true;
        });
    });
    QVariantMap out;
    if (!backed.isEmpty()) out["checksumTableBackedUpFiles"] = backed;
    return out;
}

bool DataBaseController::updateLinkConsideredForSeekIdswithValue(const QStringList& seekIds, int value) {
    bool ok = !seekIds.isEmpty();
    const bool ran = readMain([&](Database& db) {
        cx::sql::forEachChunk<QString>(seekIds, db.maxVariables() - 1, [&](const QStringList& part) {
            Statement st = db.prepare(QStringLiteral("UPDATE tvfile SET LINK_CONSIDERED = ? WHERE FULLPATHSEEK_ID IN (%1)")
                                          .arg(cx::sql::placeholders(int(part.size()))));
            int i = 1;
            st.bind(i++, value);
            for (const QString& s : part) st.bind(i++, s);
            if (!st.exec()) {
                ok = false;
                logInteractiveTraceflush(QStringLiteral("Update Link considered falg failed with %1 ").arg(db.lastErrorMessage()), true);
            }
            return true;
        });
    });
    return ran && ok;
}

bool DataBaseController::updateBackupDetailsIntoChekcksumTable(const QVariantList& records) {
    bool ok = false;
    const bool ran = readMain([&](Database& db) {
        Statement st = db.prepare(QStringLiteral(
            "UPDATE tvchecksum SET VERSION = ?,BACKUP_STATUS = ?,DIR_NAME = ?, FILE_NAME = ? WHERE HASH_VALUE = ? AND BACKUP_STATUS = 1"));
        for (const QVariant& item : records) {
            const QVariantMap rec = item.toMap();
            const QString path = rec.value(QStringLiteral("FILE_PATH")).toString();
            st.reset();
            st.bind(1, rec.value(QStringLiteral("VERSION")).toLongLong()).bind(2, 0).bind(3, keys::folderKeyForPath(path))
                .bind(4, keys::nameKeyForPath(path)).bind(5, rec.value(QStringLiteral("CHECKSUM")).toString());
            ok = st.exec();
            if (!ok) logInteractiveTraceflush(QStringLiteral("Update tvchecksum table post backup failed with %1 ").arg(db.lastErrorMessage()), true);
        }
    });
    return ran && ok;
}

bool DataBaseController::insertChangedChecksumIntoChekcksumTable(const QVariantMap& record) {
    bool ok = false;
    const bool ran = readMain([&](Database& db) {
        const QString path = record.value(QStringLiteral("FILE_PATH")).toString();
        Statement st = db.prepare(QStringLiteral(
            "INSERT OR IGNORE INTO tvchecksum (HASH_VALUE,BACKUP_STATUS,FULLPATHSEEK_ID,DIR_NAME,FILE_NAME,VERSION) VALUES(?,?,?,?,?,?)"));
        st.bind(1, record.value(QStringLiteral("CHECKSUM_VALUE")).toString()).bind(2, 0)
            .bind(3, record.value(QStringLiteral("FULLPATH_SEEKID")).toString()).bind(4, keys::folderKeyForPath(path))
            .bind(5, keys::nameKeyForPath(path)).bind(6, record.value(QStringLiteral("VERSION")).toLongLong());
        ok = st.exec();
        if (!ok) logInteractiveTraceflush(QStringLiteral("Insert tvchecksum table post backup checksum changed failed with %1 ").arg(db.lastErrorMessage()), true);
    });
    return ran && ok;
}

bool DataBaseController::deleteAllHashValuesFromTvChecksumTable() {
    bool ok = false;
    const bool ran = readMain([&](Database& db) {
        ok = db.exec(QStringLiteral("DELETE FROM tvchecksum"));
        if (!ok) logInteractiveTraceflush(QStringLiteral("Delete from checksum table error %1 ").arg(db.lastErrorMessage()), true);
    });
    return ran && ok;
}

bool DataBaseController::resetLinkConsideredForNonBackedUpFiles() {
    bool ok = false;
    const bool ran = readMain([&](Database& db) {
        Statement st = db.prepare(QStringLiteral("UPDATE tvfile SET LINK_CONSIDERED = ? WHERE BACKUP_STATUS = ?"));
        st.bind(1, 0).bind(2, 1);
        ok = st.exec();
        if (!ok) logInteractiveTraceflush(QStringLiteral("Update Link considered falg failed with %1 ").arg(db.lastErrorMessage()), true);
    });
    return ran && ok;
}

QVariantMap DataBaseController::fetchSecondMatchinFileFromMainDBWithChecksumsfullPathSeekIdsforProfileNameforBackupTypeopStartType(
    const QStringList& checksums, const QStringList& fullPathSeekIds, const QString& profile, const QString&,
    int opStartType) {
    QVariantMap out;
    if (checksums.isEmpty()) return out;
    readMain([&](Database& db) {
        // The seek ids to leave out go through a temporary table: any number of
        // them, with the checksums chunked; each checksum's group stays whole.
        db.exec(QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS cx_excluded_seek (ID text PRIMARY KEY)"));
        db.exec(QStringLiteral("DELETE FROM temp.cx_excluded_seek"));
        {
            Statement ins = db.prepare(QStringLiteral("INSERT OR IGNORE INTO temp.cx_excluded_seek (ID) VALUES (?)"));
            for (const QString& s : fullPathSeekIds) {
                ins.reset();
                ins.bind(1, s);
                ins.exec();
            }
        }
        const QString cdp = opStartType == 2 ? QStringLiteral("AND tvfile.CDP_CONSIDERED = 1 ") : QString();
        cx::sql::forEachChunk<QString>(checksums, db.maxVariables() - 3, [&](const QStringList& part) {
            Statement st = db.prepare(kMasterColumns +
                                      QStringLiteral("WHERE HASH_VALUE IN (%1) AND tvfile.FULLPATHSEEK_ID NOT IN (SELECT ID FROM temp.cx_excluded_seek) "
                                                     "AND tvfile.BKSET_NAME = ? AND EXCLUDED = ? AND tvfile.BACKUP_STATUS = 1 "
                                                     "AND tvfile.LINK_CONSIDERED = 0 %2GROUP BY HASH_VALUE LIMIT ?")
                                          .arg(cx::sql::placeholders(int(part.size())), cdp));
            int i = 1;
            for (const QString& c : part) st.bind(i++, c);
            st.bind(i++, keys::backupsetName(profile)).bind(i++, 0).bind(i++, int(part.size()));
            while (st.step()) out.insert(st.text(4), masterRecordFromRow(st));
            return true;
        });
        db.exec(QStringLiteral("DELETE FROM temp.cx_excluded_seek"));
    });
    return out;
}

}  // namespace cx::backupsetdb
