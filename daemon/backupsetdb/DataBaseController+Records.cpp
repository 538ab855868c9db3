// File records: the batch writer, the update and status writers, the
// enumerated-file writers of both layouts, the same-file search and the pages
// the upload flows read.
#include "daemon/backupsetdb/DataBaseController.h"

#include "daemon/backupsetdb/DBTrace.h"

#include <QFile>
#include <QSet>

#include <limits>
#include <sys/stat.h>
#include <thread>

using cx::sql::Database;
using cx::sql::Statement;

namespace cx::backupsetdb {

namespace {

constexpr int kPageLimit = 4000;

bool isLoggedCode(int code) { return code == cx::sql::kBusy || code == cx::sql::kLocked || code == cx::sql::kCantOpen; }

struct FolderValues {
    QString lmd;
    qint64 size = 1024;
};

// The folder's own status (a final link not followed): modification date as the
// default date description (now when unreadable) and size (1024 when unreadable).
FolderValues folderValues(const QString& folder) {
    FolderValues v;
    struct stat st {};
    if (::lstat(QFile::encodeName(folder).constData(), &st) == 0) {
        v.lmd = keys::defaultDateDescription(QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec));
        v.size = qint64(st.st_size);
    } else {
        v.lmd = keys::defaultDateDescription(QDateTime::currentDateTimeUtc());
    }
    return v;
}

QString thumbValue(const QString& path) { return keys::isSupportedImage(path) ? QStringLiteral("1") : QStringLiteral("0"); }

// A record value as it is bound; absent keys take the column's neutral value.
QVariant recordValue(const QVariantMap& rec, const char* key, const QVariant& fallback = QString()) {
    auto it = rec.constFind(QLatin1String(key));
    if (it == rec.constEnd() || !it->isValid()) return fallback;
    return *it;
}

QDateTime parseLmd(const QString& text) {
    return QDateTime::fromString(text, QStringLiteral("MM-dd-yyyy HH:mm:ss"));
}

}  // namespace

// ------------------------------------------------------------ folder routines

void DataBaseController::insertFolderNameInDBWithNameinDB(const QString& folder, Database& db) {
    Statement st = db.prepare(QStringLiteral("INSERT INTO tvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO) VALUES(?,?,?,?)"));
    QString d = folder;
    while (!d.isEmpty() && d != QLatin1String("/")) {
        const FolderValues v = folderValues(d);
        st.reset();
        st.bind(1, keys::folderKeyForFolder(d)).bind(2, v.lmd).bind(3, v.size).bind(4, QStringLiteral("0"));
        if (!st.exec()) break;
        d = keys::parentPath(d);
    }
}

QString DataBaseController::fetchDiridForParentFolderNamewithDB(const QString& folder, Database& db) {
    Statement st = db.prepare(QStringLiteral("select dirid from tvFolder where NAME = ?"));
    st.bind(1, keys::folderKeyForFolder(folder));
    QString id;
    while (st.step()) id = st.text(0);
    return id;
}

QString DataBaseController::fetchDiridProductionUserForParentFolderNameforMPCNamewithDB(const QString& folder,
                                                                                        const QString& mpcName,
                                                                                        Database& db) {
    Statement st = db.prepare(QStringLiteral("select dirid from tvFolder where NAME = ? AND MPC_NAME = ?"));
    st.bind(1, keys::folderKeyForFolder(folder)).bind(2, mpcName);
    QString id;
    while (st.step()) id = st.text(0);
    return id;
}

void DataBaseController::insertFolderNameInProductionDBWithNamewithMpcNameinDB(const QString& folder,
                                                                               const QString& mpcName,
                                                                               Database& db) {
    if (folder.isNull()) return;
    Statement st = db.prepare(QStringLiteral(
        "INSERT INTO tvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO,SEEK_ID,MPC_NAME) VALUES(?,?,?,?,?,?)"));
    QString d = folder;
    while (!d.isEmpty() && d != QLatin1String("/")) {
        const FolderValues v = folderValues(d);
        st.reset();
        st.bind(1, keys::folderKeyForFolder(d)).bind(2, v.lmd).bind(3, v.size).bind(4, QStringLiteral("0"))
            .bind(5, QString()).bind(6, mpcName);
        if (!st.exec()) {
            if (isLoggedCode(db.lastErrorCode()))
                logDedupTraceflush(QStringLiteral("insertRecords   %1 path-%2").arg(db.lastErrorCode()).arg(dbPath()), true);
            break;
        }
        d = keys::parentPath(d);
    }
}

// ------------------------------------------------------------ batch writer

bool DataBaseController::insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
    const QVariantList& records, const QString& profile, const QString& backupType, bool newLineType,
    bool fromCacheDB) {
    return insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
        checksumRecordsFromList(records), profile, backupType, newLineType, fromCacheDB);
}

bool DataBaseController::insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
    const ChecksumFileRecords& records, const QString& profile, const QString& backupType, bool newLineType,
    bool fromCacheDB) {
    return runQueued([&] {
        runOnMainTransaction([&](Database& db) {
            return setFileAndChecksumConsideredAndBackupstatusInTvfileforProfilewithDBforBackupTypenewLineTypeisFromCacheDB(
                records, profile, db, backupType, newLineType, fromCacheDB);
        });
    });
}

bool DataBaseController::setFileAndChecksumConsideredAndBackupstatusInTvfileforProfilewithDBforBackupTypenewLineTypeisFromCacheDB(
    const QVariantList& records, const QString& profile, Database& db, const QString& backupType, bool newLineType,
    bool fromCacheDB) {
    return setFileAndChecksumConsideredAndBackupstatusInTvfileforProfilewithDBforBackupTypenewLineTypeisFromCacheDB(
        checksumRecordsFromList(records), profile, db, backupType, newLineType, fromCacheDB);
}

bool DataBaseController::setFileAndChecksumConsideredAndBackupstatusInTvfileforProfilewithDBforBackupTypenewLineTypeisFromCacheDB(
    const ChecksumFileRecords& records, const QString& profile, Database& db, const QString& backupType,
    bool newLineType, bool fromCacheDB) {
    if (isMarkedForDeletion(profile, backupType)) return true;
    const bool fixed = fixedPauses();
    if (fromCacheDB && (fixed || pauseServes(backupType))) pauseMs(settings_.cachePauseMs);
    const int kind = accountType();
    const QString bkset = keys::backupsetName(profile);
    const QString main = db.path();
    QHash<QString, qint64> folderIds;
    qint64 written = 0;
    qint64 naCount = 0;

    Statement folderSeek = db.prepare(QStringLiteral("UPDATE tvfolder SET SEEK_ID = ? WHERE NAME = ?"));
    Statement folderInsert = db.prepare(QStringLiteral(
        "INSERT INTO tvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO,SEEK_ID) VALUES(?,?,?,?,?)"));
    Statement folderId = db.prepare(QStringLiteral("select dirid from tvFolder where NAME = ?"));
    Statement fileInsert = db.prepare(QStringLiteral(
        "INSERT INTO tvFile (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, BKSET_NAME, "
        "HASH_VALUE, THUMB, SEEK_ID, FULLPATHSEEK_ID, EXCLUDED, CONSIDERED, CDP_CONSIDERED, LINK_CONSIDERED) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    // Constant columns are bound once: a reset keeps the bindings.
    fileInsert.bind(5, QString()).bind(6, QStringLiteral("NA")).bind(7, QStringLiteral("NA")).bind(9, bkset);
    // An existing row is overwritten; a row that already holds every value is
    // left as it is (the same row either way, without rewriting its page).
    Statement fileUpdate = db.prepare(QStringLiteral(
        "UPDATE tvfile SET FILE_LMD = ?1, FILE_SIZE = ?2, FILE_OR_FOLDER = ?3, BKSET_LMD = ?4, SYNC_DATE = ?5, BACKUP_STATUS = ?6, "
        "HASH_VALUE = ?7, THUMB = ?8, SEEK_ID = ?9, FULLPATHSEEK_ID = ?10, EXCLUDED = ?11, CONSIDERED = ?12, CDP_CONSIDERED = ?13, "
        "LINK_CONSIDERED = ?14 WHERE DIRID = ?15 AND NAME = ?16 AND BKSET_NAME = ?17 AND NOT (FILE_LMD IS ?1 AND FILE_SIZE IS ?2 "
        "AND FILE_OR_FOLDER IS ?3 AND BKSET_LMD IS ?4 AND SYNC_DATE IS ?5 AND BACKUP_STATUS IS ?6 AND HASH_VALUE IS ?7 AND THUMB IS ?8 "
        "AND SEEK_ID IS ?9 AND FULLPATHSEEK_ID IS ?10 AND EXCLUDED IS ?11 AND CONSIDERED IS ?12 AND CDP_CONSIDERED IS ?13 "
        "AND LINK_CONSIDERED IS ?14)"));
    fileUpdate.bind(3, QString()).bind(4, QStringLiteral("NA")).bind(5, QStringLiteral("NA")).bind(17, bkset);
    Statement storedLmd = db.prepare(QStringLiteral("SELECT FILE_LMD FROM tvfile WHERE NAME = ? AND BKSET_NAME = ? AND DIRID = ?"));
    Statement statusLmd = db.prepare(QStringLiteral(
        "UPDATE tvfile SET BACKUP_STATUS = ?,FILE_LMD = ? WHERE NAME = ? AND  BKSET_NAME = ? AND DIRID = ?"));

    auto bindSize = [](Statement& st, int index, const ChecksumFileRecord& rec) {
        if (rec.fileSize) st.bind(index, *rec.fileSize);
        else st.bind(index, rec.fileSizeText);
    };

    for (const ChecksumFileRecord& rec : records) {
        if (shouldStopDBOperation_) return true;
        const QString& path = rec.filePath;
        if (path.isEmpty() || !path.startsWith(QLatin1Char('/'))) continue;
        const QString parent = keys::parentPath(path);
        const QString& folderSeekId = rec.folderSeekId;
        auto known = folderIds.constFind(parent);
        qint64 dirid = 0;
        if (known != folderIds.cend()) {
            dirid = *known;
        } else {
            if (parent == QLatin1String("/")) {
                if (!folderSeekId.isEmpty()) {
                    folderSeek.reset();
                    folderSeek.bind(1, folderSeekId).bind(2, QStringLiteral("'/'"));
                    if (!folderSeek.exec()) logDedupTraceflush(QStringLiteral("Failed to root folder update SEEK_ID to TVFOLDER"), true);
                }
            } else {
                // Walk up from the file's folder, inserting rows until one exists.
                // The root row's seek id is left alone here: the record's folder
                // seek id belongs to the file's own folder, not to "/".
                for (QString d = parent; d != QLatin1String("/"); d = keys::parentPath(d)) {
                    QString seek;
                    if (d == parent && !newLineType) {
                        if (folderSeekId.isEmpty()) {
                            logDedupTraceflush(QStringLiteral("Incorrect information received with info %1").arg(rec.describe()), true);
                            continue;
                        }
                        folderSeek.reset();
                        folderSeek.bind(1, folderSeekId).bind(2, keys::folderKeyForFolder(d));
                        if (!folderSeek.exec()) {
                            logDedupTraceflush(QStringLiteral("Failed to update SEEK_ID to TVFOLDER"), true);
                            if (isLoggedCode(db.lastErrorCode()))
                                logDedupTraceflush(QStringLiteral("Update TVFOLDER failed. Error -> %1 path-%2").arg(db.lastErrorCode()).arg(main), true);
                        }
                        seek = folderSeekId;
                    }
                    const FolderValues v = folderValues(d);
                    folderInsert.reset();
                    folderInsert.bind(1, keys::folderKeyForFolder(d)).bind(2, v.lmd).bind(3, v.size)
                        .bind(4, QStringLiteral("0")).bind(5, seek);
                    if (!folderInsert.exec()) {
                        if (isLoggedCode(db.lastErrorCode()))
                            logDedupTraceflush(QStringLiteral("insertRecords %1 path-%2").arg(db.lastErrorCode()).arg(main), true);
                        break;
                    }
                }
            }
            folderId.reset();
            folderId.bind(1, keys::folderKeyForFolder(parent));
            bool found = false;
            while (folderId.step()) {
                dirid = folderId.int64(0);
                found = true;
            }
            if (!found) continue;
            folderIds.insert(parent, dirid);
        }

        if (rec.checksum == QLatin1String(kNoChecksumNA)) ++naCount;
        const QString nameKey = keys::nameKeyForPath(path);
        const int thumb = keys::isSupportedImage(path) ? 1 : 0;
        fileInsert.reset();
        fileInsert.bind(1, dirid).bind(2, nameKey).bind(3, rec.lmd);
        bindSize(fileInsert, 4, rec);
        fileInsert.bind(8, rec.backupStatus).bind(10, rec.checksum).bind(11, thumb).bind(12, rec.fileSeekId)
            .bind(13, rec.fullPathSeekId).bind(14, rec.isExcluded).bind(15, rec.considered).bind(16, rec.cdpConsidered)
            .bind(17, rec.linkConsidered);
        fileInsert.exec();
        int code = fileInsert.code() == cx::sql::kDone ? 0 : db.lastErrorCode();
        if (code == cx::sql::kConstraint) {
            fileUpdate.reset();
            fileUpdate.bind(1, rec.lmd);
            bindSize(fileUpdate, 2, rec);
            fileUpdate.bind(6, rec.backupStatus).bind(7, rec.checksum).bind(8, thumb).bind(9, rec.fileSeekId)
                .bind(10, rec.fullPathSeekId).bind(11, rec.isExcluded).bind(12, rec.considered).bind(13, rec.cdpConsidered)
                .bind(14, rec.linkConsidered).bind(15, dirid).bind(16, nameKey);
            fileUpdate.exec();
            code = fileUpdate.code() == cx::sql::kDone ? 0 : db.lastErrorCode();
            if (code == cx::sql::kConstraint) logDedupTraceflush(QStringLiteral("File update failed with Error code - %1 ").arg(code), true);
            // After a successful update the stored date is the record's; only a
            // failed one leaves an older date to compare.
            if (code != 0) {
                storedLmd.reset();
                storedLmd.bind(1, nameKey).bind(2, bkset).bind(3, dirid);
                QString stored;
                while (storedLmd.step()) stored = storedLmd.text(0);
                const QDateTime storedDate = parseLmd(stored);
                const QDateTime recordDate = parseLmd(rec.lmd);
                if (storedDate.isValid() && recordDate.isValid() && recordDate > storedDate) {
                    statusLmd.reset();
                    statusLmd.bind(1, 1).bind(2, rec.lmd).bind(3, nameKey).bind(4, bkset).bind(5, dirid);
                    statusLmd.exec();
                    code = statusLmd.code() == cx::sql::kDone ? 0 : db.lastErrorCode();
                }
            }
        }
        if (code != 0 && code != cx::sql::kConstraint) {
            const QStringList shown{QString::number(dirid), nameKey, rec.lmd,
                                    rec.fileSize ? QString::number(*rec.fileSize) : rec.fileSizeText, QString(),
                                    QStringLiteral("NA"), QStringLiteral("NA"), QString::number(rec.backupStatus), bkset,
                                    rec.checksum, QString::number(thumb), rec.fileSeekId, rec.fullPathSeekId,
                                    QString::number(rec.isExcluded), QString::number(rec.considered),
                                    QString::number(rec.cdpConsidered), QString::number(rec.linkConsidered)};
            logDedupTraceflush(QStringLiteral("Set Checksum:  InsertRecords Error code - %1 ").arg(code), true);
            logDedupTraceflush(QStringLiteral("Record values: %1 ").arg(shown.join(QStringLiteral(", "))), true);
        }
        ++written;
        if (written % 500 == 0) pauseAfterChecksumRows(fixed, fromCacheDB, kind, naCount, backupType);
    }
    return true;
}

// ------------------------------------------------------------ update writers

bool DataBaseController::updateFileRowsWith(const QString& statement, const QVariantList& records,
                                            const QString& profile, Database& db, int which) {
    const QString bkset = keys::backupsetName(profile);
    Statement file = db.prepare(statement);
    Statement folder = db.prepare(QStringLiteral("UPDATE tvfolder SET SEEK_ID = ? WHERE NAME = ?"));
    bool result = true;
    int n = 0;
    for (const QVariant& item : records) {
        const QVariantMap rec = item.toMap();
        const QString path = rec.value(QStringLiteral("CHECKSUM_FILENAME")).toString();
        if (path.isEmpty()) continue;
        if (shouldStopDBOperation_) return result;
        const QString nameKey = keys::nameKeyForPath(path);
        const QString folderKey = keys::folderKeyForPath(path);
        QVariantList values;
        if (which != 1) values << recordValue(rec, "CHECKSUM_VALUE");
        values << recordValue(rec, "CHECKSUM_FILELMD") << recordValue(rec, "CHECKSUM_FILESIZE")
               << recordValue(rec, "CHECKSUM_FILESEEKID") << recordValue(rec, "CHECKSUM_FULLPATHSEEKID");
        if (which == 2) {
            values << 1 << recordValue(rec, "BACKUP_STATUS", 1);
        } else {
            values << recordValue(rec, "BACKUP_STATUS", 1) << recordValue(rec, "CDP_CONSIDERED", 0)
                   << recordValue(rec, "LINK_CONSIDERED", 0);
        }
        values << nameKey << bkset << folderKey;
        file.reset();
        file.bindAll(values);
        const bool fileOk = file.exec();
        if (!fileOk && (which == 2 || isLoggedCode(db.lastErrorCode())))
            logDedupTraceflush(QStringLiteral("addCheckSumWithFileDetails in tvfile  error %1 ").arg(db.lastErrorMessage()), true);
        folder.reset();
        folder.bindVariant(1, recordValue(rec, "CHECKSUM_FOLDERSEEKID")).bind(2, folderKey);
        result = folder.exec();
        if (!result && (which == 2 || isLoggedCode(db.lastErrorCode())))
            logDedupTraceflush(QStringLiteral("addCheckSumWithFileDetails in tvfolder error %1 ").arg(db.lastErrorMessage()), true);
        if (which == 2 && ++n % 500 == 0) std::this_thread::yield();
    }
    return result;
}

bool DataBaseController::updateTvfileforProfileNameforBackupType(const QVariantList& records, const QString& profile,
                                                                 const QString&) {
    return runQueued([&] {
        runOnMainTransaction([&](Database& db) {
            return updateFileRowsWith(QStringLiteral(
                "UPDATE tvfile SET HASH_VALUE = ?, FILE_LMD = ?, FILE_SIZE = ?, SEEK_ID = ?, FULLPATHSEEK_ID = ?, BACKUP_STATUS = ?, "
                "CDP_CONSIDERED = ?, LINK_CONSIDERED = ? WHERE NAME = ? AND BKSET_NAME = ? AND DIRID = (SELECT DIRID FROM tvfolder WHERE NAME = ?)"),
                records, profile, db, 0);
        });
    });
}

bool DataBaseController::updateSeekIDInTvfileforProfileNameforBackupType(const QVariantList& records,
                                                                         const QString& profile, const QString&) {
    return runQueued([&] {
        runOnMainTransaction([&](Database& db) {
            return updateFileRowsWith(QStringLiteral(
                "UPDATE tvfile SET FILE_LMD = ?, FILE_SIZE = ?, SEEK_ID = ?, FULLPATHSEEK_ID = ?, BACKUP_STATUS = ?, CDP_CONSIDERED = ?, "
                "LINK_CONSIDERED = ? WHERE NAME = ? AND BKSET_NAME = ? AND DIRID = (SELECT DIRID FROM tvfolder WHERE NAME = ?)"),
                records, profile, db, 1);
        });
    });
}

bool DataBaseController::updateChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupType(
    const QVariantList& records, const QString& profile, const QString&) {
    return runQueued([&] {
        runOnMainTransaction([&](Database& db) {
            return updateFileRowsWith(QStringLiteral(
                "UPDATE tvfile SET HASH_VALUE = ?, FILE_LMD = ?, FILE_SIZE = ?, SEEK_ID = ?, FULLPATHSEEK_ID = ?, CONSIDERED = ?, "
                "BACKUP_STATUS = ? WHERE NAME = ? AND BKSET_NAME = ? AND DIRID = (SELECT DIRID FROM tvfolder WHERE NAME = ?)"),
                records, profile, db, 2);
        });
    });
}

// ------------------------------------------------------------ backup status

bool DataBaseController::updateBackupStatusInTvfileForFolderPathsforProfileNameforBackupType(
    const QStringList& folders, const QString& profile, const QString& backupType) {
    QList<qint64> ids;
    readMain([&](Database& db) {
        QStringList quoted;
        for (const QString& f : folders) quoted << QLatin1Char('\'') + f + QLatin1Char('\'');
        cx::sql::forEachChunk<QString>(quoted, db.maxVariables(), [&](const QStringList& part) {
            Statement st = db.prepare(QStringLiteral("SELECT DIRID FROM tvfolder WHERE NAME IN (%1)").arg(cx::sql::placeholders(int(part.size()))));
            for (int i = 0; i < part.size(); ++i) st.bind(i + 1, part.at(i));
            while (st.step()) ids << st.int64(0);
            return true;
        });
    });
    return setBackupStatusForFilePathsforProfileNameforBackupType(ids, profile, backupType);
}

bool DataBaseController::setBackupStatusForFilePathsforProfileNameforBackupType(const QList<qint64>& dirIds,
                                                                               const QString& profile,
                                                                               const QString& backupType) {
    const QList<qint64> copy = dirIds;
    return runQueued([&] {
        runOnMainTransaction([&](Database& db) {
            return updateBackupStatusForFilePathsforProfilewithDBforBackupType(copy, profile, db, backupType);
        });
    });
}

bool DataBaseController::updateBackupStatusForFilePathsforProfilewithDBforBackupType(const QList<qint64>& dirIds,
                                                                                    const QString& profile,
                                                                                    Database& db, const QString&) {
    if (dirIds.isEmpty()) return true;
    const bool kind1 = accountType() == kAccountDedupEnabled;
    const QString bkset = keys::backupsetName(profile);
    bool ok = true;
    cx::sql::forEachChunk<qint64>(dirIds, db.maxVariables() - 1, [&](const QList<qint64>& part) {
        Statement st = db.prepare(
            (kind1 ? QStringLiteral("UPDATE tvfile SET BACKUP_STATUS = 1, CONSIDERED = 0, LINK_CONSIDERED = 0 WHERE BKSET_NAME = ? AND DIRID IN (%1)")
                   : QStringLiteral("UPDATE tvfile SET BACKUP_STATUS = 1 WHERE BKSET_NAME = ? AND DIRID IN (%1)"))
                .arg(cx::sql::placeholders(int(part.size()))));
        int i = 1;
        st.bind(i++, bkset);
        for (qint64 id : part) st.bind(i++, id);
        if (!st.exec()) {
            ok = false;
            if (isLoggedCode(db.lastErrorCode()))
                logDedupTraceflush(QStringLiteral("updateBackupStatusForFilePaths 1 error %1 ").arg(db.lastErrorCode()), true);
        }
        return true;
    });
    return ok;
}

bool DataBaseController::resetBackupStatusForAllFilesInTvfileForProfileforBackupType(const QString& profile,
                                                                                    const QString& backupType) {
    bool result = true;
    runQueued([&] {
        if (shouldStopDBOperation_) return;
        runOnMainTransaction([&](Database& db) {
            result = resetBackupStatusForAllFilesInTvfileForProfilewithDBforBackupType(profile, db, backupType);
            return result;
        });
    });
    return result;
}

bool DataBaseController::resetBackupStatusForAllFilesInTvfileForProfilewithDBforBackupType(const QString& profile,
                                                                                          Database& db,
                                                                                          const QString&) {
    Statement st = db.prepare(accountType() == kAccountDedupEnabled
                                  ? QStringLiteral("UPDATE tvfile SET BACKUP_STATUS = 1, CONSIDERED = 0, LINK_CONSIDERED = 0 WHERE BKSET_NAME = ?")
                                  : QStringLiteral("UPDATE tvfile SET BACKUP_STATUS = 1 WHERE BKSET_NAME = ?"));
    st.bind(1, keys::backupsetName(profile));
    const bool ok = st.exec();
    if (!ok && isLoggedCode(db.lastErrorCode()))
        logDedupTraceflush(QStringLiteral("resetConsideredAndBackupStatusInTvfileForProfile 1 error %1 ").arg(db.lastErrorMessage()), true);
    return ok;
}

bool DataBaseController::updateStausOfFilePathsforProfilewithDBforBackupTypesetStatus(const QStringList& paths,
                                                                                    const QString& profile,
                                                                                    Database& db, const QString&,
                                                                                    bool status) {
    const bool dedup = isDedupKind(accountType());
    const QString bkset = keys::backupsetName(profile);
    Statement st = db.prepare(dedup ? QStringLiteral("UPDATE tvfile SET BACKUP_STATUS = ?, CONSIDERED = 0, LINK_CONSIDERED = 0 WHERE NAME = ? AND BKSET_NAME = ? AND DIRID IN (SELECT DIRID FROM tvfolder WHERE NAME = ?)")
                                    : QStringLiteral("UPDATE tvfile SET BACKUP_STATUS = ? WHERE NAME = ? AND BKSET_NAME = ? AND DIRID IN (SELECT DIRID FROM tvfolder WHERE NAME = ?)"));
    bool result = true;
    QStringList failed;
    for (const QString& path : paths) {
        if (shouldStopDBOperation_) break;
        if (path.isEmpty()) continue;
        st.reset();
        st.bind(1, status ? 1 : 0).bind(2, keys::nameKeyForPath(path)).bind(3, bkset).bind(4, keys::folderKeyForPath(path));
        if (!st.exec()) {
            result = false;
            failed << path;
        }
    }
    if (!failed.isEmpty()) {
        std::lock_guard l(stateMutex_);
        filesFailToUpdate_ << failed;
    }
    return result;
}

bool DataBaseController::updateStatusinDBForFilePathsforProfileNameforBackupTypesetStatus(const QStringList& paths,
                                                                                        const QString& profile,
                                                                                        const QString& backupType,
                                                                                        bool status) {
    bool result = false;
    const bool ran = runQueued([&] {
        runOnMainTransaction([&](Database& db) {
            result = updateStausOfFilePathsforProfilewithDBforBackupTypesetStatus(paths, profile, db, backupType, status);
            return result;
        });
    });
    return ran && result;
}

bool DataBaseController::insertBackupHashValuesIntoCheckSumTable(const QStringList& checksums) {
    bool ok = true;
    readMain([&](Database& db) {
        cx::sql::forEachChunk<QString>(checksums, db.maxVariables(), [&](const QStringList& part) {
            Statement st = db.prepare(QStringLiteral("INSERT OR IGNORE INTO tvchecksum (HASH_VALUE) SELECT HASH_VALUE FROM tvfile WHERE HASH_VALUE IN (%1)")
                                          .arg(cx::sql::placeholders(int(part.size()))));
            for (int i = 0; i < part.size(); ++i) st.bind(i + 1, part.at(i));
            if (!st.exec()) {
                ok = false;
                logInteractiveTraceflush(QStringLiteral("Insert backup hash value failed with %1 ").arg(db.lastErrorMessage()), true);
            }
            return true;
        });
    });
    return ok && qbaseq();
}

// ------------------------------------------------------------ pages for the upload flows

QVariantMap DataBaseController::fetchConsideredFilesFromDBwithOffSetforProfileforBackupTypeisNonSync(
    quint64 offset, const QString& profile, const QString&, bool nonSync) {
    QVariantList all, inSync;
    quint64 maxRow = offset;
    quint64 total = 0;
    readMain([&](Database& db) {
        // Ordered by row id: the next page starts after the largest row id read.
        // "+" keeps the planner on the row-id window (flat cost per page) rather
        // than on the BKSET_NAME index, which would sort the whole set per page.
        Statement st = db.prepare(
            nonSync ? QStringLiteral("SELECT tvfile.NAME ,tvfolder.NAME ,tvfile.FILE_LMD, tvfile.FILE_SIZE, HASH_VALUE,BACKUP_STATUS,tvfile.SEEK_ID,"
                                     "tvfolder.SEEK_ID,tvfile.FULLPATHSEEK_ID ,tvfile.rowid FROM tvfile INNER JOIN tvfolder ON tvfile.DIRID = tvfolder.DIRID "
                                     "AND +tvfile.BKSET_NAME = ? AND tvfile.HASH_VALUE != ? AND tvfile.EXCLUDED = 0  AND CONSIDERED = 1 AND BACKUP_STATUS = 1 "
                                     "AND tvfile.rowid > ? ORDER BY tvfile.rowid LIMIT ?")
                    : QStringLiteral("SELECT tvfile.NAME ,tvfolder.NAME ,tvfile.FILE_LMD, tvfile.FILE_SIZE, HASH_VALUE,BACKUP_STATUS,tvfile.SEEK_ID,"
                                     "tvfolder.SEEK_ID,tvfile.FULLPATHSEEK_ID ,tvfile.rowid FROM tvfile INNER JOIN tvfolder ON tvfile.DIRID = tvfolder.DIRID "
                                     "AND +tvfile.BKSET_NAME = ? AND tvfile.HASH_VALUE != ? AND tvfile.EXCLUDED = 0  AND CONSIDERED = 1 "
                                     "AND tvfile.rowid > ? ORDER BY tvfile.rowid LIMIT ?"));
        st.bind(1, keys::backupsetName(profile)).bind(2, QString()).bind(3, qint64(offset)).bind(4, kPageLimit);
        int n = 0;
        while (st.step()) {
            const QString folderSeek = st.text(7);
            const qint64 status = st.int64(5);
            const qint64 size = st.int64(3);
            QVariantMap rec{{"FILE_PATH", keys::rebuildPath(st.text(1), st.text(0))},
                            {"FILE_SIZE", size},
                            {"CHECKSUM_FILELMD", st.text(2)},
                            {"CHECKSUM_VALUE", st.text(4)},
                            {"BACKUP_STATUS", status},
                            {"CHECKSUM_FILESEEKID", st.text(6)},
                            {"CHECKSUM_FOLDERSEEKID", folderSeek.isEmpty() ? QStringLiteral("NA") : folderSeek},
                            {"CHECKSUM_FULLPATHSEEKID", st.text(8)}};
            total += quint64(size);
            maxRow = std::max(maxRow, quint64(st.int64(9)));
            (status != 0 ? all : inSync) << rec;
            if (++n % 1000 == 0) std::this_thread::yield();
        }
    });
    QVariantMap out;
    if (!all.isEmpty()) out["AllFiles"] = all;
    if (!inSync.isEmpty()) out["SYNC_TOTAL_FILE_COUNT"] = inSync;
    if (maxRow != std::numeric_limits<quint64>::max()) out["ROW_ID"] = QVariant::fromValue<quint64>(maxRow);
    if (total != 0) out["TOTAL_FILE_SIZE"] = QVariant::fromValue<quint64>(total);
    return out;
}

QVariantMap DataBaseController::fetchEnumeratedFilesFromDBwithOffSetforProfileforBackupType(quint64 offset,
                                                                                          const QString& profile,
                                                                                          const QString&) {
    QVariantList all;
    quint64 maxRow = offset;
    quint64 total = 0;
    int n = 0;
    readMain([&](Database& db) {
        Statement st = db.prepare(QStringLiteral(
            // "+": walk the row-id window, not the BKSET_NAME index (flat cost per page).
            "SELECT tvfile.NAME,tvfolder.NAME, tvfile.FILE_SIZE,tvfile.rowid FROM tvfile INNER JOIN tvfolder ON tvfile.DIRID = tvfolder.DIRID "
            "AND +tvfile.BKSET_NAME = ? AND tvfile.EXCLUDED = 0 AND tvfile.rowid > ? ORDER BY tvfile.rowid LIMIT ?"));
        st.bind(1, keys::backupsetName(profile)).bind(2, qint64(offset)).bind(3, kPageLimit);
        while (st.step()) {
            const qint64 size = st.int64(2);
            all << QVariantMap{{"FILE_PATH", keys::rebuildPath(st.text(1), st.text(0))}, {"FILE_SIZE", size}};
            total += quint64(size);
            maxRow = std::max(maxRow, quint64(st.int64(3)));
            if (++n % 1000 == 0) std::this_thread::yield();
        }
        if (st.code() != cx::sql::kDone) logDedupTraceflush(QStringLiteral("fetchEnumeratedFiles  error %1 ").arg(db.lastErrorMessage()), true);
    });
    QVariantMap out;
    if (!all.isEmpty()) out["AllFiles"] = all;
    if (n > 0) out["ROW_ID"] = QVariant::fromValue<quint64>(maxRow);
    if (total != 0) out["TOTAL_FILE_SIZE"] = QVariant::fromValue<quint64>(total);
    return out;
}

// ------------------------------------------------------------ enumerated files

bool DataBaseController::addFilestoDBWithFilePathDetailsforProfileNameforBackupType(const QVariantList& records,
                                                                                   const QString& profile,
                                                                                   const QString& backupType) {
    return addFilestoDBWithFilePathDetailsforProfileNameforBackupType(enumeratedRecordsFromList(records), profile,
                                                                      backupType);
}

bool DataBaseController::addFilestoDBWithFilePathDetailsforProfileNameforBackupType(const EnumeratedFileRecords& records,
                                                                                   const QString& profile,
                                                                                   const QString& backupType) {
    const int kind = accountType();
    const QString mpc = kind == kAccountProduction ? computerName() : QString();
    bool result = false;
    const bool ran = runQueued([&] {
        if (shouldStopDBOperation_) return;
        runOnMainTransaction([&](Database& db) {
            result = kind == kAccountProduction
                         ? insertRecordsToProductionMainDataBaseWithFilePathDetailsforProfileNamewithdbforBackupTypeforMPCName(
                               records, profile, db, backupType, mpc)
                         : insertEnumeratedRecordsToMainDataBaseforProfileNamewithdbforBackupType(records, profile, db, backupType);
            return result;
        });
    });
    return ran && result;
}

bool DataBaseController::insertRecordsToProductionMainDataBaseWithFilePathDetailsforProfileNamewithdbforBackupTypeforMPCName(
    const EnumeratedFileRecords& records, const QString& profile, Database& db, const QString& backupType,
    const QString& mpcName) {
    if (isMarkedForDeletion(profile, backupType) || records.isEmpty()) return true;
    const QString bkset = keys::backupsetName(profile);
    QHash<QString, qint64> folderIds;
    Statement insert = db.prepare(QStringLiteral(
        "INSERT INTO tvFile (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, BKSET_NAME, "
        "HASH_VALUE,THUMB,SEEK_ID,FULLPATHSEEK_ID,EXCLUDED) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
    const QString marker = accountType() == kAccountProduction ? QString() : QStringLiteral("NA");
    // Bound once: a reset keeps the bindings.
    insert.bind(5, QString()).bind(6, marker).bind(7, marker).bind(8, 1).bind(9, bkset).bind(10, QString())
        .bind(12, QString()).bind(13, QString());
    qint64 written = 0;
    for (const EnumeratedFileRecord& rec : records) {
        if (shouldStopDBOperation_) return true;
        const QString& path = rec.filePath;
        if (path.isEmpty() || !path.startsWith(QLatin1Char('/'))) continue;
        const QString parent = keys::parentPath(path);
        auto known = folderIds.constFind(parent);
        qint64 dirid;
        if (known != folderIds.cend()) {
            dirid = *known;
        } else {
            insertFolderNameInProductionDBWithNamewithMpcNameinDB(parent, mpcName, db);
            const QString id = fetchDiridProductionUserForParentFolderNameforMPCNamewithDB(parent, mpcName, db);
            if (id.isEmpty()) continue;
            dirid = id.toLongLong();
            folderIds.insert(parent, dirid);
        }
        const QString nameKey = keys::nameKeyForPath(path);
        const int thumb = keys::isSupportedImage(path) ? 1 : 0;
        const int excluded = rec.isExcluded ? 1 : 0;
        insert.reset();
        insert.bind(1, dirid).bind(2, nameKey).bind(3, rec.lmd).bind(4, rec.fileSize).bind(11, thumb).bind(14, excluded);
        if (!insert.exec() && db.lastErrorCode() != cx::sql::kConstraint) {
            const QStringList shown{QString::number(dirid), nameKey, rec.lmd, QString::number(rec.fileSize), QString(),
                                    marker, marker, QStringLiteral("1"), bkset, QString(), QString::number(thumb),
                                    QString(), QString(), QString::number(excluded)};
            logDedupTraceflush(QStringLiteral("Main_DB insertRecords Error code - %1 ").arg(db.lastErrorCode()), true);
            logDedupTraceflush(QStringLiteral("Record values: %1 ").arg(shown.join(QStringLiteral(", "))), true);
        }
        if (++written % 500 == 0) std::this_thread::yield();
    }
    return true;
}

bool DataBaseController::beginBulkFileRecords() {
    refreshAccountType();  // a walk begins a job: the kind is read afresh for it
    bool setAside = false;
    runQueued([&] {
        {
            std::lock_guard l(stateMutex_);
            if (bulkFileRecords_++ > 0 || nameIndexSetAside_) return;
        }
        runOnMainTransaction([&](Database& db) {
            // Only an empty table: rebuilding then costs no more than one pass over the rows written.
            Statement any = db.prepare(QStringLiteral("SELECT 1 FROM tvfile LIMIT 1"));
            if (!any.isValid() || any.step() || any.code() != cx::sql::kDone) return false;
            any = Statement();
            setAside = db.exec(QStringLiteral("DROP INDEX IF EXISTS tvfile_indx"));
            return setAside;
        });
        // Filling an empty table, the batches' commits do not wait for the disk:
        // the log is synced when the walk ends (the index rebuild's commit), so
        // every row is as durable then as before. A power cut during the walk
        // loses rows of a walk that did not end, never the file.
        if (setAside) readMain([](Database& db) { db.exec(QStringLiteral("PRAGMA synchronous = NORMAL")); });
        std::lock_guard l(stateMutex_);
        nameIndexSetAside_ = setAside;
    });
    return setAside;
}

void DataBaseController::endBulkFileRecords() {
    runQueued([&] {
        {
            std::lock_guard l(stateMutex_);
            if (bulkFileRecords_ > 0) --bulkFileRecords_;
            if (bulkFileRecords_ > 0 || !nameIndexSetAside_) return;
        }
        bool rebuilt = false;
        // Back to syncing every commit before the last one of the walk: its sync
        // makes the whole log durable.
        readMain([](Database& db) { db.exec(QStringLiteral("PRAGMA synchronous = FULL")); });
        runOnMainTransaction([&](Database& db) {
            rebuilt = schema::ensureFileIndexes(db);
            if (!rebuilt) logDedupTraceflush(QStringLiteral("File name index rebuild failed: %1").arg(db.lastErrorMessage()), true);
            return rebuilt;
        });
        // When it failed, the next open builds it.
        std::lock_guard l(stateMutex_);
        nameIndexSetAside_ = false;
    });
}

bool DataBaseController::isNameIndexSetAside() const {
    std::lock_guard l(stateMutex_);
    return nameIndexSetAside_;
}

bool DataBaseController::insertEnumeratedRecordsToMainDataBaseforProfileNamewithdbforBackupType(
    const EnumeratedFileRecords& records, const QString& profile, Database& db, const QString& backupType) {
    if (isMarkedForDeletion(profile, backupType) || records.isEmpty()) return true;
    const QString bkset = keys::backupsetName(profile);
    QHash<QString, qint64> folderIds;
    Statement insert = db.prepare(QStringLiteral(
        "INSERT INTO tvFile (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, BKSET_NAME, "
        "HASH_VALUE,THUMB,SEEK_ID,FULLPATHSEEK_ID,EXCLUDED) VALUES(?,?,?,?,'','NA','NA',1,?,'',?,'','',?)"));
    // Bound once: a reset keeps the bindings.
    insert.bind(5, bkset);
    // A file seen again keeps its row; a changed date or size makes it due
    // again. A row that already holds the values is not written at all.
    Statement refresh = db.prepare(QStringLiteral(
        "UPDATE tvfile SET BACKUP_STATUS = CASE WHEN FILE_LMD IS ?1 AND FILE_SIZE IS ?2 THEN BACKUP_STATUS ELSE 1 END, "
        "FILE_LMD = ?1, FILE_SIZE = ?2, EXCLUDED = ?3 WHERE DIRID = ?4 AND NAME = ?5 AND BKSET_NAME = ?6 "
        "AND NOT (FILE_LMD IS ?1 AND FILE_SIZE IS ?2 AND EXCLUDED IS ?3)"));
    refresh.bind(6, bkset);
    bool ok = true;
    qint64 written = 0;
    for (const EnumeratedFileRecord& rec : records) {
        if (shouldStopDBOperation_) return ok;
        const QString& path = rec.filePath;
        if (path.isEmpty() || !path.startsWith(QLatin1Char('/'))) continue;
        const QString parent = keys::parentPath(path);
        auto known = folderIds.constFind(parent);
        qint64 dirid;
        if (known != folderIds.cend()) {
            dirid = *known;
        } else {
            insertFolderNameInDBWithNameinDB(parent, db);
            const QString id = fetchDiridForParentFolderNamewithDB(parent, db);
            if (id.isEmpty()) continue;
            dirid = id.toLongLong();
            folderIds.insert(parent, dirid);
        }
        const QString nameKey = keys::nameKeyForPath(path);
        const int excluded = rec.isExcluded ? 1 : 0;
        insert.reset();
        insert.bind(1, dirid).bind(2, nameKey).bind(3, rec.lmd).bind(4, rec.fileSize)
            .bind(6, keys::isSupportedImage(path) ? 1 : 0).bind(7, excluded);
        if (!insert.exec()) {
            if (db.lastErrorCode() == cx::sql::kConstraint) {
                refresh.reset();
                refresh.bind(1, rec.lmd).bind(2, rec.fileSize).bind(3, excluded).bind(4, dirid).bind(5, nameKey);
                if (!refresh.exec()) ok = false;
            } else {
                ok = false;
                logDedupTraceflush(QStringLiteral("Main_DB insertRecords Error code - %1 ").arg(db.lastErrorCode()), true);
            }
        }
        if (++written % 500 == 0) std::this_thread::yield();
    }
    return ok;
}

bool DataBaseController::insertRecordsToProductionCleanupTableWithFilePathDetailsforProfileNameforBackupType(
    const QStringList& paths, const QString& profile, const QString& backupType) {
    const QString mpc = computerName();
    auto cbg = cleanupBackground();
    if (!cbg) return false;
    // Every path has its row (or had one already) only when this stays true.
    bool ok = false;
    const bool ran = cbg->sync([this, paths, profile, backupType, mpc, &ok] {
        if (shouldStopCleanupDBOperation_) return;
        auto q = cleanupQbaseQ();
        if (!q) return;
        ok = true;
        if (paths.isEmpty()) return;
        const QString bkset = keys::backupsetName(profile);
        // The account's kind is read from its files: once per batch, not per row.
        const QString marker = accountType() == kAccountProduction ? QString() : QStringLiteral("NA");
        const bool committed = q->inTransaction([&](Database& db) {
            Statement insert = db.prepare(QStringLiteral(
                "INSERT INTO tvfile_cleanup (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, "
                "BKSET_NAME, HASH_VALUE,THUMB,SEEK_ID,FULLPATHSEEK_ID,EXCLUDED) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
            for (const QString& path : paths) {
                if (shouldStopCleanupDBOperation_) {
                    ok = false;
                    break;
                }
                if (path.isEmpty() || !path.startsWith(QLatin1Char('/'))) {
                    ok = false;
                    continue;
                }
                const QString parent = keys::parentPath(path);
                insertFolderNameInProductionDBWithNamewithMpcNameinDB(parent, mpc, db);
                const QString dirid = fetchDiridProductionUserForParentFolderNameforMPCNamewithDB(parent, mpc, db);
                if (dirid.isEmpty()) {
                    ok = false;
                    continue;
                }
                const QVariantList values{dirid.toLongLong(), keys::nameKeyForPath(path), QString(), QString(), QString(),
                                          marker, marker, 1, bkset, QString(), thumbValue(path), QString(), QString(),
                                          QStringLiteral("0")};
                insert.reset();
                insert.bindAll(values);
                if (!insert.exec() && db.lastErrorCode() != cx::sql::kConstraint) {
                    ok = false;
                    QStringList shown;
                    for (const QVariant& v : values) shown << v.toString();
                    logDedupTraceflush(QStringLiteral("Cleanup DB InsertRecords Error code - %1 ").arg(db.lastErrorCode()), true);
                    logDedupTraceflush(QStringLiteral("Record values: %1 ").arg(shown.join(QStringLiteral(", "))), true);
                }
            }
            return true;
        });
        ok = ok && committed;
    });
    return ran && ok;
}

// ------------------------------------------------------------ existence checks

bool DataBaseController::checkIfFileWithSameDataExistsforProfileforBackupType(const QVariantMap& record,
                                                                             const QString& profile,
                                                                             const QString&) {
    const QString path = record.value(QStringLiteral("CHECKSUM_FILENAME")).toString();
    if (path.isEmpty()) return false;
    const qint64 size = record.value(QStringLiteral("CHECKSUM_FILESIZE")).toLongLong();
    const bool strict = accountType() == kAccountDedupLogin || size <= 1000000;
    bool found = false;
    runQueued([&] {
        readMain([&](Database& db) {
            Statement st = db.prepare(
                QStringLiteral("SELECT tvfile.FILE_LMD, tvfile.FILE_SIZE FROM tvfile INNER JOIN tvfolder ON tvfile.DIRID = tvfolder.DIRID "
                               "WHERE tvfolder.NAME = ? AND tvfile.NAME = ? AND tvfile.BKSET_NAME = ? AND tvfile.HASH_VALUE = ? "
                               "AND tvfile.SEEK_ID = ? AND tvfile.FULLPATHSEEK_ID = ?"));
            st.bind(1, keys::folderKeyForPath(path)).bind(2, keys::nameKeyForPath(path)).bind(3, keys::backupsetName(profile))
                .bind(4, record.value("CHECKSUM_VALUE").toString()).bind(5, record.value("CHECKSUM_FILESEEKID").toString())
                .bind(6, record.value("CHECKSUM_FULLPATHSEEKID").toString());
            while (st.step()) {
                if (!strict || (st.text(0) == record.value("CHECKSUM_FILELMD").toString() && st.int64(1) == size)) found = true;
            }
        });
    });
    return found;
}

bool DataBaseController::checkIfFileExistsforProfileforBackupType(const QVariantMap& record, const QString& profile,
                                                                  const QString& backupType) {
    return checkIfFileExistsByNameforProfileforBackupType(record.value(QStringLiteral("CHECKSUM_FILENAME")).toString(),
                                                          profile, backupType);
}

bool DataBaseController::checkIfFileExistsByNameforProfileforBackupType(const QString& path, const QString& profile,
                                                                        const QString&) {
    if (path.isEmpty()) return false;
    bool found = false;
    readMain([&](Database& db) {
        Statement st = db.prepare(QStringLiteral(
            "SELECT 1 FROM tvfile INNER JOIN tvfolder ON tvfile.DIRID = tvfolder.DIRID WHERE tvfolder.NAME = ? AND tvfile.NAME = ? "
            "AND tvfile.BKSET_NAME = ? LIMIT 1"));
        st.bind(1, keys::folderKeyForPath(path)).bind(2, keys::nameKeyForPath(path)).bind(3, keys::backupsetName(profile));
        found = st.step();
    });
    return found;
}

bool DataBaseController::checkCDPChangesAvailablityforBackupType(const QString& profile, const QString&) {
    bool found = false;
    runQueued([&] {
        if (shouldStopDBOperation_) return;
        runOnMainTransaction([&](Database& db) {
            Statement st = db.prepare(QStringLiteral(
                "SELECT 1 FROM tvfile WHERE BKSET_NAME = ? AND CDP_CONSIDERED = 1 AND EXCLUDED = 0 LIMIT 1"));
            st.bind(1, keys::backupsetName(profile));
            found = st.step();
            return true;
        });
    });
    return found;
}

// ------------------------------------------------------------ same-file search

QVariant DataBaseController::searchIfFileWithSameLMDAndSizeExistsforProfileNameforBackupType(const QVariantList& input,
                                                                                          const QString& profile,
                                                                                          const QString& backupType) {
    QVariant result;
    const QVariantMap map = input.isEmpty() ? QVariantMap() : input.first().toMap();
    runQueued([&] {
        auto q = qbaseq_prev();
        if (!q) return;
        q->inTransaction([&](Database& db) {
            result = executeSearchIfFileWithSameLMDAndSizeExistsforProfilewithDBforBackupType(map, profile, db, backupType);
            return true;
        });
    });
    return result.typeId() == QMetaType::QVariantMap ? result : QVariant();
}

QVariantMap DataBaseController::executeSearchIfFileWithSameLMDAndSizeExistsforProfilewithDBforBackupType(
    const QVariantMap& pathToKey, const QString&, Database& db, const QString& backupType) {
    const bool fixed = fixedPauses();
    if (fixed || pauseServes(backupType)) pauseMs(settings_.cachePauseMs);
    QVariantMap unmatched = pathToKey;
    QVariantList matching;
    const int kind = accountType();
    // Looked up path by path through the folder-name and file-name indexes; the
    // comparison key must still equal the stored one (name, folder, size, date).
    Statement st = db.prepare(QStringLiteral(
        "SELECT tvfile.name||':'||tvfolder.name||':'||tvfile.FILE_SIZE||':'||tvfile.FILE_LMD AS LMDString, HASH_VALUE, EXCLUDED, "
        "CONSIDERED, tvfile.SEEK_ID, FULLPATHSEEK_ID, LINK_CONSIDERED, CDP_CONSIDERED, BACKUP_STATUS, tvfolder.SEEK_ID, tvfile.NAME, "
        "tvfolder.NAME, tvfile.FILE_SIZE, tvfile.FILE_LMD FROM tvfile INNER JOIN tvfolder ON tvfile.DIRID = tvfolder.DIRID "
        "WHERE tvfolder.NAME = ? AND tvfile.NAME = ? AND LMDString = ?"));
    int rows = 0;
    for (auto it = pathToKey.cbegin(); it != pathToKey.cend(); ++it) {
        if (shouldStopDBOperation_) break;
        const QString& path = it.key();
        if (path.isEmpty() || !path.startsWith(QLatin1Char('/'))) continue;
        st.reset();
        st.bind(1, keys::folderKeyForPath(path)).bind(2, keys::nameKeyForPath(path)).bind(3, it.value().toString());
        while (st.step()) {
            const QString checksum = st.text(1);
            const QString sizeText = st.text(12);
            bool keep = true;
            if (kind == kAccountDedupEnabled) {
                if (checksum.size() <= 4) {
                    const qint64 size = st.int64(12);
                    if (checksum.isEmpty() || (sizeText != QLatin1String("0") && size >= 1000001 && size <= 4294967294LL))
                        keep = false;
                }
            } else if (kind == kAccountDedupLogin) {
                if (st.text(4).isEmpty() || checksum.isEmpty() || st.text(9).isEmpty() || st.text(5).isEmpty() ||
                    st.text(3) != QLatin1String("1"))
                    keep = false;
            }
            if (keep && !st.isNull(3) && !st.isNull(4) && !st.isNull(5) && !st.isNull(8) && !st.isNull(9)) {
                const QString status = st.text(8);
                matching << QVariantMap{{"IS_FOUND", true},
                                        {"CDP_CONSIDERED", QStringLiteral("0")},
                                        {"CHECKSUM_FILELMD", st.text(13)},
                                        {"CHECKSUM_FILENAME", keys::rebuildPath(st.text(11), st.text(10))},
                                        {"CHECKSUM_FILESEEKID", st.text(4)},
                                        {"CHECKSUM_FOLDERSEEKID", st.text(9)},
                                        {"CHECKSUM_FULLPATHSEEKID", st.text(5)},
                                        {"CHECKSUM_FILESIZE", sizeText},
                                        {"CHECKSUM_VALUE", checksum},
                                        {"CONSIDERED", status == QLatin1String("0") ? QStringLiteral("1") : st.text(3)},
                                        {"IS_EXCLUDED", QStringLiteral("0")},
                                        {"BACKUP_STATUS", status},
                                        {"LINK_CONSIDERED", QStringLiteral("0")}};
                unmatched.remove(keys::rebuildPath(st.text(11), st.text(10)));
            }
            if (++rows % 500 == 0) {
                if (fixed || pauseServes(backupType)) pauseMs(settings_.cachePauseMs);
                else std::this_thread::yield();
            }
        }
    }
    QVariantMap out{{"matchingRecords", matching}};
    if (!unmatched.isEmpty()) out["notMatchingRecords"] = QVariant(unmatched.keys());
    return out;
}

}  // namespace cx::backupsetdb
