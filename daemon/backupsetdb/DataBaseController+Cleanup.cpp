// The clean-up table of the clean-up database (filling, removals, the pages of
// the periodic clean-up and its dates) and the three lists of an archive
// clean-up run.
#include "daemon/backupsetdb/DataBaseController.h"

#include "common/ActivityLog.h"
#include "daemon/backupsetdb/DBTrace.h"
#include "daemon/core/LocalPresence.h"
#include "daemon/core/UserFileAccess.h"
#include "common/SafeNames.h"
#include "common/platform/Volumes.h"
#include "daemon/foundation/TvLocalizedString.h"

#include <QDir>
#include <QHash>
#include <QSet>

#include <QFile>
#include <QFileInfo>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

using cx::sql::Database;
using cx::sql::Statement;

namespace cx::backupsetdb {

namespace {

constexpr int kPeriodicPage = 5000;
constexpr int kListBatch = 5000;

QString withoutTrailingSlashes(QString path) {
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
    return path;
}

// The prefix every folder key at or below a folder entry begins with. Matched
// as a byte-wise range: "%" and "_" in a name are plain characters and case
// counts, so "/home/ann/my_docs/" never reaches "/home/ann/myXdocs/".
cx::sql::PrefixRange folderRange(const QString& entry) {
    const QString f = withoutTrailingSlashes(entry);
    return cx::sql::prefixRange(QLatin1Char('\'') + (f == QLatin1String("/") ? QString() : f) + QLatin1Char('/'));
}

bool isFolderEntry(const QString& entry) { return entry.endsWith(QLatin1Char('/')); }

// An entry on a volume is read only while the volume is mounted and usable.
bool volumeEntryUsable(const QString& entry) {
    if (!cx::core::isVolumeOfPathMounted(entry)) return false;
    const QString volume = cx::platform::Volumes::volumeFolderForPath(entry);
    if (volume.isEmpty()) return true;
    const QByteArray native = QFile::encodeName(volume);
    return ::faccessat(AT_FDCWD, native.constData(), R_OK | W_OK | X_OK, AT_EACCESS) == 0;
}

QString fill(QString text, const QStringList& values) {
    for (const QString& v : values) {
        const qsizetype at = text.indexOf(QStringLiteral("%@"));
        if (at < 0) break;
        text.replace(at, 2, v);
    }
    return text;
}

bool isImageForThumbnail(const QString& ext) {
    static const QSet<QString> k{"tif", "tiff", "bmp", "dib", "rle", "gif", "jpg", "jpeg", "jpe", "jfif", "png"};
    return k.contains(ext);
}
bool isVideoForThumbnail(const QString& ext) {
    static const QSet<QString> k{"wmv", "avi", "mov", "mpeg", "mpg", "flv", "3gp", "3gpp", "mp4", "m4v"};
    return k.contains(ext);
}

QString extensionOf(const QString& path) {
    const QString name = keys::lastComponent(path);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.mid(dot + 1).toLower() : QString();
}

}  // namespace

// ------------------------------------------------------------ queueing

bool DataBaseController::queueCleanupWork(std::function<void(Database&)> work) {
    auto cbg = cleanupBackground();
    if (!cbg) return false;
    cbg->async([this, work = std::move(work)] {
        if (shouldStopCleanupDBOperation_) return;
        auto q = cleanupQbaseQ();
        if (!q) return;
        q->inTransaction([&](Database& db) {
            work(db);
            return true;
        });
    });
    return true;
}

bool DataBaseController::waitForCleanupWork() {
    auto cbg = cleanupBackground();
    return cbg && cbg->sync([] {});
}

QString DataBaseController::cleanupFolderIdFor(const QString& folder, const QString& mpc, bool production,
                                               Database& db) {
    QString id = production ? fetchDiridProductionUserForParentFolderNameforMPCNamewithDB(folder, mpc, db)
                            : fetchDiridForParentFolderNamewithDB(folder, db);
    if (!id.isEmpty()) return id;
    if (production)
        insertFolderNameInProductionDBWithNamewithMpcNameinDB(folder, mpc, db);
    else
        insertFolderNameInDBWithNameinDB(folder, db);
    return production ? fetchDiridProductionUserForParentFolderNameforMPCNamewithDB(folder, mpc, db)
                      : fetchDiridForParentFolderNamewithDB(folder, db);
}

// ------------------------------------------------------------ filling

bool DataBaseController::updateCleanupTableForProfileforBackupType(const QString& profile, const QString&) {
    const QString bkset = keys::backupsetName(profile);
    const QString path = cleanupDBPath();
    return queueCleanupWork([bkset, path](Database& db) {
        Statement st = db.prepare(QStringLiteral(
            "INSERT OR IGNORE INTO tvfile_cleanup (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, "
            "BACKUP_STATUS, BKSET_NAME, HASH_VALUE, THUMB, EXCLUDED, CONSIDERED, SEEK_ID, FULLPATHSEEK_ID) SELECT DIRID, "
            "NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, BKSET_NAME, HASH_VALUE, THUMB, "
            "EXCLUDED, CONSIDERED, SEEK_ID, FULLPATHSEEK_ID FROM tvfile WHERE BACKUP_STATUS =? AND BKSET_NAME = ?"));
        st.bind(1, 0).bind(2, bkset);
        if (!st.exec())
            logDedupTraceflush(QStringLiteral("updateCleanupTableForProfile  error %1 for path %2")
                                   .arg(db.lastErrorMessage(), path), true);
    });
}

bool DataBaseController::addEntriesToCleanupTableWithFilePathsforProfilewithDBforBackupType(const QStringList& paths,
                                                                                          const QString& profile,
                                                                                          Database& db,
                                                                                          const QString&) {
    if (paths.isEmpty()) return true;
    const bool production = accountType() == kAccountProduction;
    const QString mpc = production ? computerName() : QString();
    const QString bkset = keys::backupsetName(profile);
    QHash<QString, QString> folderIds;
    bool result = true;
    int inserted = 0;
    Statement insert = db.prepare(QStringLiteral(
        "INSERT OR IGNORE INTO tvfile_cleanup (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, BACKUP_STATUS, "
        "BKSET_NAME, HASH_VALUE, THUMB, SEEK_ID, FULLPATHSEEK_ID, EXCLUDED, SYNC_DATE) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
    for (const QString& path : paths) {
        if (path.isEmpty() || !path.startsWith(QLatin1Char('/'))) continue;
        const QString folder = keys::parentPath(path);
        QString id = folderIds.value(folder);
        if (id.isEmpty()) {
            id = cleanupFolderIdFor(folder, mpc, production, db);
            if (id.isEmpty()) continue;
            folderIds.insert(folder, id);
        }
        insert.reset();
        insert.bindAll(QVariantList{id.toLongLong(), keys::nameKeyForPath(path), QString(), QString(), QString(),
                                    production ? QString() : QStringLiteral("NA"), 0, bkset, QString(),
                                    keys::isSupportedImage(path) ? QStringLiteral("1") : QStringLiteral("0"),
                                    QString(), QString(), QString(), QStringLiteral("NA")});
        result = insert.exec();
        if (!production && ++inserted % 500 == 0) pauseMs(settings_.batchPauseMs);
    }
    return result;
}

bool DataBaseController::updateCleanupTableForSyncFilePathsforProfileforBackupType(const QStringList& paths,
                                                                                  const QString& profile,
                                                                                  const QString& backupType) {
    const QString path = cleanupDBPath();
    return queueCleanupWork([this, paths, profile, backupType, path](Database& db) {
        addEntriesToCleanupTableWithFilePathsforProfilewithDBforBackupType(paths, profile, db, backupType);
        if (db.lastErrorCode() != cx::sql::kOk && db.lastErrorCode() != cx::sql::kDone &&
            db.lastErrorCode() != cx::sql::kRow)
            logDedupTraceflush(QStringLiteral("UpdateCleanupTableForSyncFilePaths  error %1 for path %2")
                                   .arg(db.lastErrorMessage(), path), true);
        db.exec(QStringLiteral("PRAGMA shrink_memory;"));
    });
}

bool DataBaseController::updateCleanupTableWithFilePathsforProfileforBackupType(const QStringList& paths,
                                                                               const QString& profile,
                                                                               const QString& backupType) {
    auto q = cleanupQbaseQ();
    if (!q || shouldStopCleanupDBOperation_) return false;
    bool ok = false;
    const bool ran = q->inTransaction([&](Database& db) {
        ok = addEntriesToCleanupTableWithFilePathsforProfilewithDBforBackupType(paths, profile, db, backupType);
        db.exec(QStringLiteral("PRAGMA shrink_memory;"));
        return true;
    });
    return ran && ok;
}

// ------------------------------------------------------------ removals

namespace {
void removeCleanupRows(const QStringList& paths, const QString& bkset, const QString& mpc, bool production,
                       Database& db) {
    Statement underFolder = db.prepare(
        production ? QStringLiteral("DELETE FROM tvfile_cleanup WHERE DIRID IN (SELECT DIRID FROM tvfolder WHERE NAME >= ? "
                                    "AND NAME < ? AND MPC_NAME = ?) AND BKSET_NAME = ?")
                   : QStringLiteral("DELETE FROM tvfile_cleanup WHERE DIRID IN (SELECT DIRID FROM tvfolder WHERE NAME >= ? "
                                    "AND NAME < ?) AND BKSET_NAME = ?"));
    Statement oneFile = db.prepare(
        production ? QStringLiteral("DELETE FROM tvfile_cleanup WHERE NAME = ? AND DIRID=(select DIRID  from tvfolder where "
                                    "NAME = ? AND MPC_NAME = ?) AND BKSET_NAME = ?")
                   : QStringLiteral("DELETE FROM tvfile_cleanup WHERE NAME = ? AND DIRID=(select DIRID  from tvfolder where "
                                    "NAME = ?) AND BKSET_NAME = ?"));
    for (const QString& path : paths) {
        if (path.isEmpty()) continue;
        bool ok;
        if (isFolderEntry(path)) {
            const auto range = folderRange(path);
            underFolder.reset();
            int i = 1;
            underFolder.bind(i++, range.low).bind(i++, range.high);
            if (production) underFolder.bind(i++, mpc);
            underFolder.bind(i, bkset);
            ok = underFolder.exec();
        } else {
            oneFile.reset();
            int i = 1;
            oneFile.bind(i++, keys::nameKeyForPath(path)).bind(i++, keys::folderKeyForPath(path));
            if (production) oneFile.bind(i++, mpc);
            oneFile.bind(i, bkset);
            ok = oneFile.exec();
        }
        if (!ok)
            logDedupTraceflush(QStringLiteral("deleteFilesFromFileTableWithFilePaths 1 error %1 ").arg(db.lastErrorMessage()),
                               true);
    }
}
}  // namespace

bool DataBaseController::removeDeletedFilesFromTvfile_cleanupforProfileforBackupType(const QStringList& paths,
                                                                                    const QString& profile,
                                                                                    const QString&) {
    const QString bkset = keys::backupsetName(profile);
    const bool queued = queueCleanupWork([paths, bkset](Database& db) { removeCleanupRows(paths, bkset, {}, false, db); });
    if (settings_.removeFromAccountDatabase)
        settings_.removeFromAccountDatabase(paths, profile, QStringLiteral("Online"), QString(), false);
    return queued;
}

bool DataBaseController::removeDeletedFilesFromProductionTvfile_cleanupforProfileforBackupTypeforMPCName(
    const QStringList& paths, const QString& profile, const QString& backupType, const QString& mpcName) {
    const QString bkset = keys::backupsetName(profile);
    const bool queued = queueCleanupWork([paths, bkset, mpcName](Database& db) {
        removeCleanupRows(paths, bkset, mpcName, true, db);
        logDedupTraceflush(QStringLiteral("removeDeletedFilesFromProductionTvfile_cleanup for file count: %1")
                               .arg(paths.size()), true);
    });
    if (settings_.removeFromAccountDatabase) settings_.removeFromAccountDatabase(paths, profile, backupType, mpcName, true);
    return queued;
}

// ------------------------------------------------------------ periodic pages and dates

qint64 DataBaseController::fetchCleanupRowsForPeriodicCleanup(const QString& entry, const QString& profile,
                                                               const QString& timeStamp, qint64 offset,
                                                               std::vector<CleanupRow>* rows) {
    qint64 lastId = 0;
    const QString bkset = keys::backupsetName(profile);
    const bool production = accountType() == kAccountProduction;
    const QString mpc = production ? computerName() : QString();
    auto cbg = cleanupBackground();
    auto q = cleanupQbaseQ();
    if (!cbg || !q || entry.isEmpty() || !rows) return 0;
    cbg->sync([&] {
        if (shouldStopCleanupDBOperation_) return;
        q->inDatabase([&](Database& db) {
            QString sql = QStringLiteral(
                "SELECT tvfolder.NAME, tvfile_cleanup.NAME, tvfile_cleanup.SYNC_DATE, tvfile_cleanup.BKSET_LMD, "
                "tvfile_cleanup.FILEID FROM tvfile_cleanup INNER JOIN tvfolder ON tvfile_cleanup.DIRID = tvfolder.DIRID "
                "WHERE tvfile_cleanup.BKSET_LMD <> ? AND tvfile_cleanup.BKSET_NAME = ? AND ");
            sql += isFolderEntry(entry) ? QStringLiteral("tvfolder.NAME >= ? AND tvfolder.NAME < ? ")
                                        : QStringLiteral("tvfile_cleanup.NAME = ? AND tvfolder.NAME = ? ");
            if (production) sql += QStringLiteral("AND tvfolder.MPC_NAME = ? ");
            sql += QStringLiteral("AND tvfile_cleanup.FILEID > ? ORDER BY tvfile_cleanup.FILEID LIMIT ?");
            Statement st = db.prepare(sql);
            int i = 1;
            st.bind(i++, timeStamp).bind(i++, bkset);
            if (isFolderEntry(entry)) {
                const auto range = folderRange(entry);
                st.bind(i++, range.low).bind(i++, range.high);
            } else {
                st.bind(i++, keys::nameKeyForPath(entry)).bind(i++, keys::folderKeyForPath(entry));
            }
            if (production) st.bind(i++, mpc);
            st.bind(i++, offset).bind(i, kPeriodicPage);
            rows->reserve(rows->size() + kPeriodicPage);
            QString folderKey;
            int n = 0;
            while (st.step()) {
                CleanupRow r;
                const QString folder = st.text(0);
                if (folder != folderKey) folderKey = folder;
                r.name = st.text(1);
                r.path = keys::rebuildPath(folderKey, r.name);
                r.syncDate = st.text(2);
                r.bksetLmd = st.text(3);
                r.fileId = lastId = st.int64(4);
                rows->push_back(std::move(r));
                // No pause asked for: no yield either (on a busy machine each one gives the core away).
                if (++n % 500 == 0 && settings_.cleanupPagePauseMs > 0) pauseMs(settings_.cleanupPagePauseMs);
            }
            if (st.code() != cx::sql::kDone)
                logDedupTraceflush(QStringLiteral("fetchFilesForPeriodicCleanup error %1").arg(db.lastErrorMessage()),
                                   true);
        });
    });
    return lastId;
}

QVariantList DataBaseController::fetchFilesForPeriodicCleanupFromDBWithBackupsetforProfileforBackupTypebackupTimeStampoffset(
    const QString& entry, const QString& profile, const QString&, const QString& timeStamp, qint64 offset) {
    std::vector<CleanupRow> rows;
    const qint64 lastId = fetchCleanupRowsForPeriodicCleanup(entry, profile, timeStamp, offset, &rows);
    QVariantList page;
    page.reserve(qsizetype(rows.size()) + 1);
    for (const CleanupRow& r : rows)
        page << QVariantMap{{"FILEPATH", r.path}, {"SYNC_DATE", r.syncDate}, {"BKSET_LMD", r.bksetLmd}, {"FILEID", r.fileId}};
    page << QVariant::fromValue<qint64>(lastId);
    return page;
}

bool DataBaseController::updateCleanupSyncDatesByFileId(std::vector<CleanupDate> dates, const QString& profile) {
    if (dates.empty()) return true;
    const QString bkset = keys::backupsetName(profile);
    auto shared = std::make_shared<std::vector<CleanupDate>>(std::move(dates));
    return queueCleanupWork([shared, bkset](Database& db) {
        // The row is reached by its id; the set and name make sure it is still the row that was read.
        Statement st = db.prepare(QStringLiteral(
            "UPDATE tvfile_cleanup SET SYNC_DATE = ? WHERE FILEID = ? AND BKSET_NAME = ? AND NAME = ?"));
        for (const CleanupDate& d : *shared) {
            if (d.fileId <= 0) continue;
            st.reset();
            st.bind(1, d.syncDate).bind(2, d.fileId).bind(3, bkset).bind(4, d.name);
            if (!st.exec()) logDedupTraceflush(QStringLiteral("updateSyncDate error %1 ").arg(db.lastErrorMessage()), true);
        }
    });
}

namespace {
bool updateSyncDates(DataBaseController& c, const QVariantList& records, const QString& bkset, const QString& mpc,
                     bool production, Database& db,
                     const std::function<QString(const QString&, Database&)>& folderId) {
    QHash<QString, QString> ids;
    Statement st = db.prepare(
        QStringLiteral("UPDATE tvfile_cleanup SET SYNC_DATE = ?  WHERE NAME = ? AND BKSET_NAME = ? AND DIRID = ?"));
    // A record of a page carries its row id: the row is reached by its key
    // (the name's row of the same set, so the result is the same).
    Statement byId = db.prepare(QStringLiteral(
        "UPDATE tvfile_cleanup SET SYNC_DATE = ? WHERE FILEID = ? AND BKSET_NAME = ? AND NAME = ?"));
    bool ok = true;
    for (const QVariant& v : records) {
        const QVariantMap r = v.toMap();
        const QString file = r.value(QStringLiteral("fileName")).toString();
        const qint64 fileId = r.value(QStringLiteral("fileId")).toLongLong();
        if (fileId > 0 && file.startsWith(QLatin1Char('/'))) {
            byId.reset();
            byId.bind(1, r.value(QStringLiteral("syncStatus")).toString())
                .bind(2, fileId)
                .bind(3, bkset)
                .bind(4, keys::nameKeyForPath(file));
            if (!byId.exec()) {
                ok = false;
                logDedupTraceflush(QStringLiteral("updateSyncDate error %1 ").arg(db.lastErrorMessage()), true);
            }
            continue;
        }
        if (file.isEmpty() || !file.startsWith(QLatin1Char('/'))) continue;
        const QString folder = keys::parentPath(file);
        QString id = ids.value(folder);
        if (id.isEmpty()) {
            id = folderId(folder, db);
            if (id.isEmpty()) continue;
            ids.insert(folder, id);
        }
        st.reset();
        st.bind(1, r.value(QStringLiteral("syncStatus")).toString())
            .bind(2, keys::nameKeyForPath(file))
            .bind(3, bkset)
            .bind(4, id.toLongLong());
        if (!st.exec()) {
            ok = false;
            logDedupTraceflush(QStringLiteral("deleteFilesFromFileTableWithFilePaths 1 error %1 ").arg(db.lastErrorMessage()),
                               true);
        }
    }
    (void)c;
    (void)mpc;
    (void)production;
    return ok;
}
}  // namespace

bool DataBaseController::updateSyncDateInTvfilescleanupForFilesforProfileforBackupType(const QVariantList& records,
                                                                                      const QString& profile,
                                                                                      const QString&) {
    const QString bkset = keys::backupsetName(profile);
    return queueCleanupWork([this, records, bkset](Database& db) {
        updateSyncDates(*this, records, bkset, {}, false, db,
                        [this](const QString& f, Database& d) { return cleanupFolderIdFor(f, {}, false, d); });
    });
}

bool DataBaseController::updateSyncDateInProductionTvfilescleanupForFilesforProfileforBackupType(
    const QVariantList& records, const QString& profile, const QString&) {
    const QString bkset = keys::backupsetName(profile);
    const QString mpc = computerName();
    return queueCleanupWork([this, records, bkset, mpc](Database& db) {
        updateSyncDates(*this, records, bkset, mpc, true, db,
                        [this, mpc](const QString& f, Database& d) { return cleanupFolderIdFor(f, mpc, true, d); });
    });
}

// ------------------------------------------------------------ lists

QString DataBaseController::cleanupListPath(const QString& key) const {
    const QString tmpl = TvLocalizedString(key);
    if (tmpl.isEmpty() || tmpl == key || !cx::isSafePathComponent(userName_)) return QString();
    return QDir::cleanPath(fill(tmpl, {settings_.profileHome, userName_}));
}

bool DataBaseController::appendListFile(const QString& key, const QStringList& lines) {
    if (lines.isEmpty()) return true;
    const QString path = cleanupListPath(key);
    if (path.isEmpty()) return false;
    QByteArray bytes = lines.join(QLatin1Char('\n')).toUtf8();
    bytes += '\n';
    // The lists live in the profile's home: written as its user, never through a link.
    cx::core::ScopedUserFileAccess asUser(profileName_);
    cx::core::FsIdentityGuard identity;
    cx::activitylog::WriteOptions options;
    options.fileMode = 0644;
    options.folderMode = 0755;
    QString error;
    const bool ok = cx::activitylog::appendToFile(path, bytes, options, &error);
    if (!ok) {
        listWriteFailed_ = true;
        logDedupTraceflush(QStringLiteral("Clean-up list %1 not written: %2").arg(path, error), true);
    }
    return ok;
}

bool DataBaseController::writeToCleanupFile(const QStringList& paths) {
    return appendListFile(QStringLiteral("ArchiveCleanupFileList"), paths);
}

bool DataBaseController::writeToDeletedCleanupFile(const QStringList& paths) {
    return appendListFile(QStringLiteral("ArchiveCleanupNewDBDeletedFileList"), paths);
}

bool DataBaseController::getThumbnailFilesIfSupported(const QString& name) {
    const QString ext = extensionOf(name);
    const bool image = isImageForThumbnail(ext);
    const bool video = isVideoForThumbnail(ext);
    if (!image && !video) return true;
    QStringList lines{name + QStringLiteral("_THINT"), name + QStringLiteral("_THSML"), name + QStringLiteral("_THTIN")};
    if (video) lines << name + QStringLiteral("_THVID");
    return appendListFile(QStringLiteral("ArchiveCleanupNewDbThumbnailList"), lines);
}

QString DataBaseController::getFileToDeletewithMPCName(const QString& candidate, const QString& mpcName) {
    QString path = candidate.startsWith(QLatin1Char('/')) ? candidate : QLatin1Char('/') + candidate;
    if (!mpcName.isEmpty()) {
        const QString lead = QLatin1Char('/') + mpcName;
        if (path.startsWith(lead + QLatin1Char('/'), Qt::CaseInsensitive)) path = path.mid(lead.size());
    }
    cx::core::LocalPresence presence;
    {
        cx::core::FsIdentityGuard identity;
        presence = cx::core::localPresence(path);
    }
    if (presence != cx::core::LocalPresence::Missing) return QString();
    QString name;
    if (accountType() == kAccountProduction)
        name = path;
    else if (!mpcName.isEmpty())
        name = mpcName + path;
    if (!name.isEmpty()) getThumbnailFilesIfSupported(name);
    return name;
}

bool DataBaseController::listRun(const QString& profile, const QStringList& backupSet, bool production) {
    const QString bkset = keys::backupsetName(profile);
    const QString mpc = computerName();
    QStringList all, deleted;
    bool ok = true;
    int skipped = 0;
    auto q = cleanupQbaseQ();
    if (!q) return false;
    // The profile's files are looked at with its user's rights.
    cx::core::ScopedUserFileAccess asUser(profileName_);
    q->inTransaction([&](Database& db) {
        for (const QString& entry : backupSet) {
            if (entry.isEmpty() || !volumeEntryUsable(entry)) continue;
            // An entry whose own root is gone is not examined: a missing or
            // unreadable root says nothing about its files.
            bool rootPresent;
            {
                cx::core::FsIdentityGuard identity;
                rootPresent = cx::core::isEntryRootPresent(entry);
            }
            if (!rootPresent) continue;
            QString sql = QStringLiteral(
                "SELECT tvfile_cleanup.NAME ,tvfolder.NAME FROM tvfile_cleanup INNER JOIN tvfolder ON "
                "tvfile_cleanup.DIRID = tvfolder.DIRID AND tvfile_cleanup.BKSET_NAME = ? AND ");
            sql += isFolderEntry(entry) ? QStringLiteral("tvfolder.NAME >= ? AND tvfolder.NAME < ?")
                                        : QStringLiteral("tvfolder.NAME = ? AND tvfile_cleanup.NAME = ?");
            if (production) sql += QStringLiteral(" AND tvfolder.MPC_NAME = ?");
            sql += QStringLiteral(" ORDER BY tvfile_cleanup.FILEID");
            Statement st = db.prepare(sql);
            int i = 1;
            st.bind(i++, bkset);
            if (isFolderEntry(entry)) {
                const auto range = folderRange(entry);
                st.bind(i++, range.low).bind(i++, range.high);
            } else {
                st.bind(i++, keys::folderKeyForPath(entry)).bind(i++, keys::nameKeyForPath(entry));
            }
            if (production) st.bind(i, mpc);
            while (st.step()) {
                const QString path = keys::rebuildPath(st.text(1), st.text(0));
                // A line feed would split the name over two lines of a list that
                // leads to deletions: such a name is never listed.
                if (path.contains(QLatin1Char('\n')) || path.contains(QLatin1Char('\r'))) {
                    ++skipped;
                    logDedupTraceflush(QStringLiteral("Clean-up candidate with a line break left off the lists: %1")
                                           .arg(QString(path).replace(QLatin1Char('\n'), QStringLiteral("\\n"))), true);
                    continue;
                }
                all << path;
                if (!getFileToDeletewithMPCName(path, mpc).isEmpty()) deleted << path;
                if (all.size() >= kListBatch) {
                    ok = writeToCleanupFile(all) && ok;
                    all.clear();
                }
                if (deleted.size() >= kListBatch) {
                    ok = writeToDeletedCleanupFile(deleted) && ok;
                    deleted.clear();
                }
            }
        }
        ok = writeToCleanupFile(all) && ok;
        if (!deleted.isEmpty()) ok = writeToDeletedCleanupFile(deleted) && ok;
        if (!production) logDedupTraceflush(QStringLiteral("fetchAndWriteFilesForCleanup Completed"), true);
        if (db.lastErrorCode() != cx::sql::kOk && db.lastErrorCode() != cx::sql::kDone &&
            db.lastErrorCode() != cx::sql::kRow)
            logDedupTraceflush(QStringLiteral("%1  error %2 for path %3")
                                   .arg(production ? QStringLiteral("fetchAndWriteFilesForProductionCleanupForProfile")
                                                   : QStringLiteral("fetchAndWriteFilesForCleanupForProfile"),
                                        db.lastErrorMessage(), cleanupDBPath()), true);
        return true;
    });
    skippedCleanupCandidates_ = skipped;
    return ok && !listWriteFailed_;
}

namespace {
bool removeListFile(const QString& path, const QString& profile) {
    if (path.isEmpty()) return true;
    cx::core::ScopedUserFileAccess asUser(profile);
    cx::core::FsIdentityGuard identity;
    return QFile::remove(path) || !QFileInfo::exists(path);
}
}  // namespace

bool DataBaseController::fetchAndWriteFilesForCleanupForProfileforBackupTypeforBackupSet(const QString& profile,
                                                                                        const QString&,
                                                                                        const QStringList& backupSet) {
    for (const char* key : {"ArchiveCleanupFileList", "ArchiveCleanupNewDBDeletedFileList",
                            "ArchiveCleanupNewDbThumbnailList"})
        removeListFile(cleanupListPath(QLatin1String(key)), profileName_);
    auto cbg = cleanupBackground();
    if (!cbg) return false;
    bool result = false;
    cbg->sync([&] {
        if (shouldStopCleanupDBOperation_) return;
        listWriteFailed_ = false;
        result = listRun(profile, backupSet, false);
    });
    return result;
}

bool DataBaseController::fetchAndWriteFilesForProductionCleanupForProfileforBackupTypeforBackupSet(
    const QString& profile, const QString&, const QStringList& backupSet) {
    for (const char* key : {"ArchiveCleanupFileList", "ArchiveCleanupNewDBDeletedFileList",
                            "ArchiveCleanupNewDbThumbnailList"})
        removeListFile(cleanupListPath(QLatin1String(key)), profileName_);
    auto cbg = cleanupBackground();
    if (!cbg) return false;
    bool result = false;
    cbg->sync([&] {
        if (shouldStopCleanupDBOperation_) return;
        listWriteFailed_ = false;
        result = listRun(profile, backupSet, true);
    });
    return result;
}

}  // namespace cx::backupsetdb
