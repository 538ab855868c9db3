// Continuous-protection merges (renames, moves, deletions), the folder check
// that decides between a merge and a re-walk, the exclusion pages and the
// figures written to the trace at the end of a backup.
#include "daemon/backupsetdb/DataBaseController.h"

#include "daemon/backupsetdb/DBTrace.h"

#include <limits>
#include <thread>

using cx::sql::Database;
using cx::sql::Statement;

namespace cx::backupsetdb {

namespace {

constexpr int kExcludePageLimit = 5000;

// "/a/b/" and "/a/b" name the same folder; "/" stays the root.
QString withoutTrailingSlash(QString path) {
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
    return path;
}

// The prefix every folder key at or below a folder starts with: "'/a/b/" ("'/" for the root).
QString folderKeyPrefix(const QString& folder) {
    const QString f = withoutTrailingSlash(folder);
    return QLatin1Char('\'') + (f == QLatin1String("/") ? QString() : f) + QLatin1Char('/');
}

bool isUsablePath(const QString& path) { return path.startsWith(QLatin1Char('/')) && !path.contains(QChar(0)); }

}  // namespace

// ------------------------------------------------------------ folder ids

QString DataBaseController::folderIdFor(const QString& folder, Database& db, bool create) {
    const bool production = accountType() == kAccountProduction;
    const QString mpc = production ? computerName() : QString();
    QString id = production ? fetchDiridProductionUserForParentFolderNameforMPCNamewithDB(folder, mpc, db)
                            : fetchDiridForParentFolderNamewithDB(folder, db);
    if (!id.isEmpty() || !create) return id;
    if (production)
        insertFolderNameInProductionDBWithNamewithMpcNameinDB(folder, mpc, db);
    else
        insertFolderNameInDBWithNameinDB(folder, db);
    return production ? fetchDiridProductionUserForParentFolderNameforMPCNamewithDB(folder, mpc, db)
                      : fetchDiridForParentFolderNamewithDB(folder, db);
}

// ------------------------------------------------------------ renames and moves

QVariantMap DataBaseController::mergeRenameChanges(const QVariantList& changes, const QString& profile, Database& db,
                                                   const char* traceName) {
    const QString bkset = keys::backupsetName(profile);
    const bool production = accountType() == kAccountProduction;
    bool ok = true;
    QVariantMap dirIds;
    QStringList filePaths;
    auto failed = [&](const QString& what) {
        ok = false;
        logDedupTraceflush(QStringLiteral("%1 error %2 %3").arg(QLatin1String(traceName), what, db.lastErrorMessage()), true);
    };
    // A moved row is at a new path on the server: it needs fresh seek ids and a backup.
    const QString moveFile = QStringLiteral(
        "UPDATE tvfile SET DIRID = ?, NAME = ?, THUMB = ?, SEEK_ID = '', FULLPATHSEEK_ID = '', BACKUP_STATUS = 1, "
        "CONSIDERED = 0, LINK_CONSIDERED = 0 WHERE FILEID = ?");
    for (const QVariant& v : changes) {
        if (shouldStopDBOperation_) break;
        const QVariantMap c = v.toMap();
        const QString oldPath = withoutTrailingSlash(c.value(QStringLiteral("filePath")).toString());
        const QString newPath = withoutTrailingSlash(c.value(QStringLiteral("newPath")).toString());
        if (!isUsablePath(oldPath) || !isUsablePath(newPath) || oldPath == newPath || oldPath == QLatin1String("/") ||
            newPath == QLatin1String("/")) {
            logDedupTraceflush(QStringLiteral("%1 skipped record %2 -> %3").arg(QLatin1String(traceName), oldPath, newPath), true);
            continue;
        }
        if (!c.value(QStringLiteral("isFolder")).toBool()) {
            filePaths << newPath;
            Statement find = db.prepare(QStringLiteral(
                "SELECT FILEID FROM tvfile WHERE NAME = ? AND BKSET_NAME = ? AND DIRID IN (SELECT DIRID FROM tvfolder WHERE NAME = ?)"));
            find.bind(1, keys::nameKeyForPath(oldPath)).bind(2, bkset).bind(3, keys::folderKeyForPath(oldPath));
            QList<qint64> rows;
            while (find.step()) rows << find.int64(0);
            if (rows.isEmpty()) continue;
            const QString dirId = folderIdFor(keys::parentPath(newPath), db, true);
            if (dirId.isEmpty()) {
                failed(QStringLiteral("no folder row for %1").arg(newPath));
                continue;
            }
            // The rename replaced whatever was at the new path.
            Statement drop = db.prepare(QStringLiteral("DELETE FROM tvfile WHERE DIRID = ? AND NAME = ? AND BKSET_NAME = ?"));
            drop.bind(1, dirId.toLongLong()).bind(2, keys::nameKeyForPath(newPath)).bind(3, bkset);
            if (!drop.exec()) failed(newPath);
            Statement move = db.prepare(moveFile);
            move.bind(1, dirId.toLongLong()).bind(2, keys::nameKeyForPath(newPath))
                .bind(3, keys::isSupportedImage(newPath) ? 1 : 0).bind(4, rows.first());
            if (!move.exec()) failed(newPath);
            continue;
        }

        // A folder: its own row and every folder row below it take the new prefix.
        const QString oldPrefix = folderKeyPrefix(oldPath);
        const QString newPrefix = folderKeyPrefix(newPath);
        const auto range = cx::sql::prefixRange(oldPrefix);
        QList<QPair<qint64, QString>> folders;
        {
            Statement st = db.prepare(production
                ? QStringLiteral("SELECT DIRID, NAME FROM tvfolder WHERE NAME >= ? AND NAME < ? AND MPC_NAME = ? ORDER BY NAME")
                : QStringLiteral("SELECT DIRID, NAME FROM tvfolder WHERE NAME >= ? AND NAME < ? ORDER BY NAME"));
            st.bind(1, range.low).bind(2, range.high);
            if (production) st.bind(3, computerName());
            while (st.step()) folders << qMakePair(st.int64(0), st.text(1));
        }
        if (folders.isEmpty()) continue;
        if (keys::parentPath(newPath) != QLatin1String("/")) folderIdFor(keys::parentPath(newPath), db, true);
        QList<qint64> touched;
        for (const auto& [id, name] : folders) {
            const QString newName = newPrefix + name.mid(oldPrefix.size());
            Statement existing = db.prepare(production
                ? QStringLiteral("SELECT DIRID FROM tvfolder WHERE NAME = ? AND MPC_NAME = ?")
                : QStringLiteral("SELECT DIRID FROM tvfolder WHERE NAME = ?"));
            existing.bind(1, newName);
            if (production) existing.bind(2, computerName());
            qint64 target = -1;
            if (existing.step()) target = existing.int64(0);
            existing = Statement();
            if (target < 0) {
                Statement rename = db.prepare(QStringLiteral("UPDATE tvfolder SET NAME = ?, SEEK_ID = '' WHERE DIRID = ?"));
                rename.bind(1, newName).bind(2, id);
                if (!rename.exec()) {
                    failed(newName);
                    continue;
                }
                target = id;
            } else {
                // A stale row already holds the new name: its files give way to the moved ones.
                Statement drop = db.prepare(QStringLiteral(
                    "DELETE FROM tvfile WHERE DIRID = ? AND BKSET_NAME = ? AND NAME IN (SELECT NAME FROM tvfile WHERE DIRID = ? AND BKSET_NAME = ?)"));
                drop.bind(1, target).bind(2, bkset).bind(3, id).bind(4, bkset);
                Statement move = db.prepare(QStringLiteral("UPDATE tvfile SET DIRID = ? WHERE DIRID = ? AND BKSET_NAME = ?"));
                move.bind(1, target).bind(2, id).bind(3, bkset);
                if (!drop.exec() || !move.exec()) {
                    failed(newName);
                    continue;
                }
                Statement orphan = db.prepare(QStringLiteral(
                    "DELETE FROM tvfolder WHERE DIRID = ? AND NOT EXISTS (SELECT 1 FROM tvfile WHERE DIRID = ?)"));
                orphan.bind(1, id).bind(2, id);
                orphan.exec();
            }
            touched << target;
            dirIds.insert(QString::number(target), keys::trimFirstLastCharacters(newName));
        }
        cx::sql::forEachChunk<qint64>(touched, db.maxVariables() - 1, [&](const QList<qint64>& part) {
            Statement reset = db.prepare(QStringLiteral(
                "UPDATE tvfile SET SEEK_ID = '', FULLPATHSEEK_ID = '', BACKUP_STATUS = 1, CONSIDERED = 0, LINK_CONSIDERED = 0 "
                "WHERE BKSET_NAME = ? AND DIRID IN (%1)").arg(cx::sql::placeholders(int(part.size()))));
            reset.bind(1, bkset);
            for (int i = 0; i < part.size(); ++i) reset.bind(i + 2, part.at(i));
            if (!reset.exec()) failed(newPath);
            return true;
        });
    }
    return QVariantMap{{QStringLiteral("result"), ok}, {QStringLiteral("dirIds"), dirIds},
                       {QStringLiteral("filePaths"), filePaths}};
}

QVariantMap DataBaseController::mergeDedupNewCDPRenamingChangesforFileDetailsforProfileforBackupType(
    const QVariantList& changes, const QString& profile, const QString&) {
    QVariantMap result{{QStringLiteral("result"), false}, {QStringLiteral("dirIds"), QVariantMap()},
                       {QStringLiteral("filePaths"), QStringList()}};
    runQueued([&] {
        if (shouldStopDBOperation_) return;
        runOnMainTransaction([&](Database& db) {
            result = mergeRenameChanges(changes, profile, db, "mergeDedupNewCDPRenamingChanges");
            return true;
        });
    });
    return result;
}

QVariantMap DataBaseController::mergeDedupNewCdpParentRenamingChangesforFileDetailsforProfileforBackupType(
    const QVariantList& changes, const QString& profile, const QString&) {
    QVariantMap result{{QStringLiteral("result"), false}, {QStringLiteral("dirIds"), QVariantMap()},
                       {QStringLiteral("filePaths"), QStringList()}};
    runQueued([&] {
        if (shouldStopDBOperation_) return;
        runOnMainTransaction([&](Database& db) {
            result = mergeRenameChanges(changes, profile, db, "mergeDedupNewCdpParentRenamingChanges");
            return true;
        });
    });
    return result;
}

// ------------------------------------------------------------ deletions

bool DataBaseController::mergeDedupCDPDeleteChangesforFileDetailsforProfileforBackupType(const QVariantList& changes,
                                                                                         const QString& profile,
                                                                                         const QString&) {
    const QString bkset = keys::backupsetName(profile);
    bool ok = false;
    const bool ran = runQueued([&] {
        if (shouldStopDBOperation_) return;
        runOnMainTransaction([&](Database& db) {
            ok = true;
            Statement underFolder = db.prepare(QStringLiteral(
                "DELETE FROM tvfile WHERE BKSET_NAME = ? AND DIRID IN (SELECT DIRID FROM tvfolder WHERE NAME >= ? AND NAME < ?)"));
            Statement oneFile = db.prepare(QStringLiteral(
                "DELETE FROM tvfile WHERE NAME = ? AND BKSET_NAME = ? AND DIRID IN (SELECT DIRID FROM tvfolder WHERE NAME = ?)"));
            for (const QVariant& v : changes) {
                if (shouldStopDBOperation_) break;
                const QVariantMap c = v.toMap();
                const QString path = withoutTrailingSlash(c.value(QStringLiteral("filePath")).toString());
                if (!isUsablePath(path)) continue;
                Statement& st = c.value(QStringLiteral("isFolder")).toBool() ? underFolder : oneFile;
                st.reset();
                if (&st == &underFolder) {
                    const auto range = cx::sql::prefixRange(folderKeyPrefix(path));
                    st.bind(1, bkset).bind(2, range.low).bind(3, range.high);
                } else {
                    st.bind(1, keys::nameKeyForPath(path)).bind(2, bkset).bind(3, keys::folderKeyForPath(path));
                }
                if (!st.exec()) {
                    ok = false;
                    logDedupTraceflush(QStringLiteral("mergeDedupCDPDeleteChanges error %1 ").arg(db.lastErrorMessage()), true);
                }
            }
            return ok;
        });
    });
    return ran && ok;
}

// ------------------------------------------------------------ checks and resets

bool DataBaseController::checkIfFolderPathExistsByNameforProfileforBackupType(const QString& folder,
                                                                              const QString& profile,
                                                                              const QString&) {
    const QString f = withoutTrailingSlash(folder);
    if (!isUsablePath(f)) return false;
    bool found = false;
    readMain([&](Database& db) {
        Statement st = db.prepare(QStringLiteral(
            "SELECT 1 FROM tvfolder INNER JOIN tvfile ON tvfile.DIRID = tvfolder.DIRID WHERE tvfolder.NAME = ? "
            "AND tvfolder.SEEK_ID IS NOT NULL AND tvfolder.SEEK_ID <> '' AND tvfile.BKSET_NAME = ? LIMIT 1"));
        st.bind(1, keys::folderKeyForFolder(f)).bind(2, keys::backupsetName(profile));
        found = st.step();
    });
    return found;
}

bool DataBaseController::resetCDPConsideredStateforBackupType(const QString& profile, const QString&) {
    bool ok = false;
    const bool ran = runQueued([&] {
        runOnMainTransaction([&](Database& db) {
            Statement st = db.prepare(QStringLiteral(
                "UPDATE tvfile SET CDP_CONSIDERED = 0 WHERE BKSET_NAME = ? AND CDP_CONSIDERED <> 0 AND (BACKUP_STATUS = 0 OR HASH_VALUE = ?)"));
            st.bind(1, keys::backupsetName(profile)).bind(2, QString());
            ok = st.exec();
            if (!ok) logDedupTraceflush(QStringLiteral("resetCDPConsideredState error %1 ").arg(db.lastErrorMessage()), true);
            return ok;
        });
    });
    return ran && ok;
}

// ------------------------------------------------------------ exclusion pages

QVariantMap DataBaseController::fetchExcludePage(quint64 offset, const QString& profile, const QString& folder) {
    QVariantMap page;
    readMain([&](Database& db) {
        const bool underFolder = !folder.isNull();
        Statement st = db.prepare(underFolder
            ? QStringLiteral("SELECT tvfolder.NAME, tvfile.NAME, tvfile.EXCLUDED FROM tvfile INNER JOIN tvfolder ON tvfile.DIRID = tvfolder.DIRID "
                             "WHERE +tvfile.BKSET_NAME = ? AND tvfolder.NAME >= ? AND tvfolder.NAME < ? ORDER BY tvfile.rowid LIMIT ? OFFSET ?")
            : QStringLiteral("SELECT tvfolder.NAME, tvfile.NAME, tvfile.EXCLUDED FROM tvfile INNER JOIN tvfolder ON tvfile.DIRID = tvfolder.DIRID "
                             "WHERE +tvfile.BKSET_NAME = ? ORDER BY tvfile.rowid LIMIT ? OFFSET ?"));
        int i = 1;
        st.bind(i++, keys::backupsetName(profile));
        if (underFolder) {
            const auto range = cx::sql::prefixRange(folderKeyPrefix(folder));
            st.bind(i++, range.low).bind(i++, range.high);
        }
        st.bind(i++, kExcludePageLimit).bind(i++, qint64(std::min<quint64>(offset, quint64(std::numeric_limits<qint64>::max()))));
        while (st.step()) page.insert(keys::rebuildPath(st.text(0), st.text(1)), st.int64(2));
        if (st.code() != cx::sql::kDone)
            logDedupTraceflush(QStringLiteral("fetchFilesFromDBForExclude error %1 ").arg(db.lastErrorMessage()), true);
    });
    return page;
}

QVariantMap DataBaseController::fetchFilesFromDBwithOffSetForExcludeforProfileforBackupType(quint64 offset,
                                                                                          const QString& profile,
                                                                                          const QString&) {
    return fetchExcludePage(offset, profile, QString());
}

QVariantMap DataBaseController::fetchFilesFromDBForCDPExcludeforProfileforBackupTypeforFolderName(
    quint64 offset, const QString& profile, const QString&, const QString& folder) {
    if (!isUsablePath(folder)) return {};
    return fetchExcludePage(offset, profile, folder);
}

bool DataBaseController::updateExcludeStateinDBForFilePathsforProfileNameforBackupType(const QVariantMap& pathToExcluded,
                                                                                      const QString& profile,
                                                                                      const QString&) {
    const QString bkset = keys::backupsetName(profile);
    bool ok = false;
    const bool ran = runQueued([&] {
        if (shouldStopDBOperation_) return;
        runOnMainTransaction([&](Database& db) {
            ok = true;
            Statement st = db.prepare(QStringLiteral(
                "UPDATE tvfile SET EXCLUDED = ? WHERE NAME = ? AND BKSET_NAME = ? AND DIRID IN (SELECT DIRID FROM tvfolder WHERE NAME = ?)"));
            for (auto it = pathToExcluded.constBegin(); it != pathToExcluded.constEnd(); ++it) {
                if (!isUsablePath(it.key())) continue;
                st.reset();
                st.bind(1, it.value().toBool() ? 1 : 0).bind(2, keys::nameKeyForPath(it.key())).bind(3, bkset)
                    .bind(4, keys::folderKeyForPath(it.key()));
                if (!st.exec()) {
                    ok = false;
                    logDedupTraceflush(QStringLiteral("updateExcludeStateinDBForFilePaths error %1 ").arg(db.lastErrorMessage()), true);
                }
            }
            return true;
        });
    });
    return ran && ok;
}

// ------------------------------------------------------------ trace figures

int DataBaseController::getChecksumTotalFileCountForProfileforBackupType(const QString& profile, const QString&) {
    int count = 0;
    readMain([&](Database& db) {
        Statement st = db.prepare(QStringLiteral(
            "SELECT COUNT(NAME) FROM tvfile WHERE BKSET_NAME = ? AND EXCLUDED = ? AND (HASH_VALUE = ? OR CONSIDERED = ?)"));
        st.bind(1, keys::backupsetName(profile)).bind(2, 0).bind(3, QString::fromLatin1(kNoChecksumNA)).bind(4, 1);
        while (st.step()) count = st.int32(0);
    });
    return count;
}

QString DataBaseController::fileDetails(const QString& profile, bool dedupForm) {
    QStringList lines;
    readMain([&](Database& db) {
        // The rows of the empty-checksum count (its dedup form for dedup users)
        // together with the rows of the checksum count.
        Statement st = db.prepare(dedupForm
            ? QStringLiteral("SELECT tvfile.NAME, tvfolder.NAME, tvfile.HASH_VALUE, tvfile.CONSIDERED, tvfile.BACKUP_STATUS FROM tvfile "
                             "INNER JOIN tvfolder ON tvfile.DIRID = tvfolder.DIRID WHERE tvfile.BKSET_NAME = ? AND tvfile.EXCLUDED = 0 "
                             "AND (tvfile.HASH_VALUE = ? OR tvfile.HASH_VALUE = ? OR tvfile.CONSIDERED = 1) ORDER BY tvfile.rowid")
            : QStringLiteral("SELECT tvfile.NAME, tvfolder.NAME, tvfile.HASH_VALUE, tvfile.CONSIDERED, tvfile.BACKUP_STATUS FROM tvfile "
                             "INNER JOIN tvfolder ON tvfile.DIRID = tvfolder.DIRID WHERE tvfile.BKSET_NAME = ? AND tvfile.EXCLUDED = 0 "
                             "AND (tvfile.HASH_VALUE = ? OR tvfile.HASH_VALUE = ? OR tvfile.CONSIDERED = 0 OR tvfile.CONSIDERED = 1) "
                             "ORDER BY tvfile.rowid"));
        st.bind(1, keys::backupsetName(profile)).bind(2, QString()).bind(3, QString::fromLatin1(kNoChecksumNA));
        int n = 0;
        while (st.step()) {
            lines << QStringLiteral("%1 Hash value %2 considered %3 backup status %4")
                         .arg(keys::rebuildPath(st.text(1), st.text(0)), st.text(2))
                         .arg(st.int64(3))
                         .arg(st.int64(4));
            if (++n % 1000 == 0) std::this_thread::yield();
        }
    });
    return lines.join(QLatin1Char('\n'));
}

QString DataBaseController::getDetailsOfFilesforBackupType(const QString& profile, const QString&) {
    return fileDetails(profile, false);
}

QString DataBaseController::getDetailsOfFilesForDedupUserforBackupType(const QString& profile, const QString&) {
    return fileDetails(profile, true);
}

}  // namespace cx::backupsetdb
