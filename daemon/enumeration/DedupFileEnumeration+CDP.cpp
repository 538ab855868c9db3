// Continuous protection in the enumeration of a deduplicating account: change
// events collected and classified by the change timer, routed to change passes
// (database merges and checksum runs) or, while the set is busy, to the change
// table, which the completion merge applies later. docs/change-watching.md.
#include "daemon/enumeration/DedupFileEnumeration.h"

#include "common/platform/AtomicFile.h"
#include "common/platform/Clock.h"
#include "daemon/enumeration/EnumerationFiles.h"
#include "daemon/foundation/TvBackupProgressLogger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

using cx::enumeration::EnumerationDatabase;

namespace {

enum CdpCode { kCreation = 0, kRename = 1, kParentRename = 2, kContentModified = 3, kDelete = 4 };

QString parentOf(const QString& path) { return path.left(std::max<qsizetype>(0, path.lastIndexOf('/'))); }
QString nameOf(const QString& path) { return path.mid(path.lastIndexOf('/') + 1); }
bool isFolderPath(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void DedupFileEnumeration::setChangePassPoster(ChangePassPoster poster) {
    std::lock_guard<std::mutex> lock(posterMutex_);
    changePassPoster_ = std::move(poster);
}

void DedupFileEnumeration::postChangePass(std::function<void()> work) {
    ChangePassPoster poster;
    {
        std::lock_guard<std::mutex> lock(posterMutex_);
        poster = changePassPoster_;
        if (!poster && !opQueueCDPDedup_)
            opQueueCDPDedup_ = std::make_shared<cx::platform::SerialQueue>(QStringLiteral("opQueueCDPDedup"));
    }
    if (poster) {
        poster(std::move(work));
        return;
    }
    opQueueCDPDedup_->async(std::move(work));
}

void DedupFileEnumeration::waitForChangePasses() {
    std::shared_ptr<cx::platform::SerialQueue> q;
    {
        std::lock_guard<std::mutex> lock(posterMutex_);
        q = opQueueCDPDedup_;
    }
    if (q) q->waitUntilAllOperationsAreFinished();
}

QVariantList DedupFileEnumeration::pendingCDPChanges() const {
    std::lock_guard<std::mutex> lock(cdpMutex_);
    return CDPChanges_;
}

QStringList DedupFileEnumeration::folderMoveChanges() const {
    std::lock_guard<std::mutex> lock(cdpMutex_);
    return folderMoveChanges_;
}

// ============================================================================ intake and timer

void DedupFileEnumeration::updateCDP(const QVariantMap& event) {
    const QString type = event.value("Type").toString();
    std::lock_guard<std::mutex> lock(cdpMutex_);
    if (type == QLatin1String("FolderMove")) {
        const QString path = event.value("data").toMap().value("newPath").toString();
        if (!path.isEmpty() && !folderMoveChanges_.contains(path)) folderMoveChanges_.append(path);
        return;
    }
    if (stopEnum_) return;
    CDPChanges_.append(event);
}

void DedupFileEnumeration::startCDPTimer() {
    stopCDPTimer();
    {
        std::lock_guard<std::mutex> lock(cdpTimerMutex_);
        cdpTimerStop_ = false;
    }
    const bool dedup = host_ && host_->isDedupServerForUserName(userName_);
    const qint64 periodMs = cx::platform::Clock::instance().scaledMs(dedup ? 5000 : 30000);
    cdpTimer_ = std::thread([this, periodMs] {
        std::unique_lock<std::mutex> lock(cdpTimerMutex_);
        for (;;) {
            if (cdpTimerCv_.wait_for(lock, std::chrono::milliseconds(std::max<qint64>(1, periodMs)),
                                     [&] { return cdpTimerStop_; }))
                return;
            lock.unlock();
            if (stopEnum_) return;  // the timer of a stopped walk ends at its next tick
            CDP();
            lock.lock();
        }
    });
}

void DedupFileEnumeration::stopCDPTimer() {
    {
        std::lock_guard<std::mutex> lock(cdpTimerMutex_);
        cdpTimerStop_ = true;
    }
    cdpTimerCv_.notify_all();
    if (cdpTimer_.joinable() && cdpTimer_.get_id() != std::this_thread::get_id()) cdpTimer_.join();
}

bool DedupFileEnumeration::isBusyForCDP() {
    if (isEnumerationProgress_ || checksumCreationStatus_ == kChecksumRunning) return true;
    if (!host_) return false;
    if (const auto running = host_->currentOperationDetailsForUseroperationTypeprofileName(userName_, 0, profileName_)) {
        const int t = running->value("operationDetailedType").toInt();
        return t != 1 && t != 8 && t != 9;
    }
    return false;
}

bool DedupFileEnumeration::isBackupSlotFreeForCDP() {
    if (!host_) return true;
    const auto running = host_->currentOperationDetailsForUseroperationTypeprofileName(userName_, 0, profileName_);
    if (!running) return true;
    const int t = running->value("operationDetailedType").toInt();
    if (t == 1 || t == 8 || t == 9) return true;
    const int start = running->value("operationStartType").toInt();
    return kindAskedNow() == 2 && (start == 2 || start == 3);
}

void DedupFileEnumeration::CDP() {
    std::unique_lock<std::mutex> tick(cdpTickMutex_, std::try_to_lock);
    if (!tick.owns_lock()) return;  // the tick before still runs
    if (IsResetFileWatcher_ > 0 || stopEnum_) return;
    const bool busy = isBusyForCDP();

    // Moved folders are walked again once the set is idle.
    QStringList moved;
    {
        std::lock_guard<std::mutex> lock(cdpMutex_);
        if (!folderMoveChanges_.isEmpty()) {
            if (busy || isCDPEnumerationRunning_ || cdpChecksumStatus_) {
                cdpFolderMoveDuringBackup_ += folderMoveChanges_;
                folderMoveChanges_.clear();
            } else {
                moved = std::exchange(folderMoveChanges_, {});
            }
        }
    }
    if (!moved.isEmpty()) {
        trace(QString("Starting reenumeration of folders moved %1 during cdp: %2\n").arg(moved.join(", "), userName_));
        shouldStartChecksumCalculationAfterCDP_ = true;
        postChangePass([this, moved] {
            isCDPEnumerationRunning_ = true;
            startEnumerationForSelectedFoldersOrFiles(moved);
            isCDPEnumerationRunning_ = false;
        });
    }

    QVariantList taken;
    {
        std::lock_guard<std::mutex> lock(cdpMutex_);
        if (IsResetFileWatcher_ > 0 || stopEnum_) return;
        taken = std::exchange(CDPChanges_, {});
        tempCDPChanges_.clear();
        if (taken.isEmpty()) return;
        tempCDPChanges_ = taken;
    }
    const bool cdpQueueInUse = kindAskedNow() == 1 && host_ && host_->isCDPRunning() && isMergeCDPIntoMainTableIsInProgress_;
    const bool toTable = busy || cdpQueueInUse;

    QVariantList routed;
    QStringList newFolderNames;
    bool includedSeen = false;
    int nonDeletes = 0;
    for (const QVariant& v : taken) {
        if (IsResetFileWatcher_ > 0 || stopEnum_) return;  // nothing of this tick is routed
        const QVariantMap event = v.toMap();
        QVariantMap record = event.value("data").toMap();
        const QString type = event.value("Type").toString();
        const QString path = record.value("filePath").toString();
        const QString newPath = record.value("newPath").toString();
        if (!record.contains("filePath")) continue;
        if ((!path.isEmpty() && isAlias(path)) || (!newPath.isEmpty() && isAlias(newPath))) continue;
        const bool isFolder = record.value("isFolder").toBool();
        int code = kCreation;
        if (type == QLatin1String("Rename")) {
            code = nameOf(path) == nameOf(newPath) ? kParentRename
                   : parentOf(path) == parentOf(newPath) ? kRename
                                                         : kParentRename;
            if (isFolder) {
                const bool trash = newPath.contains("/.Trashes/") || newPath.contains("/.Trash/");
                record.insert("isExcluded", trash || shouldExcludeFromEnumerationForFolder(newPath));
                newFolderNames.append(newPath);
            } else {
                record.insert("isExcluded", isPathExcluded(newPath));
            }
        } else if (type == QLatin1String("Creation")) {
            if (path.isEmpty()) continue;
            const bool excluded = isPathExcluded(path);
            record.insert("isExcluded", excluded);
            if (!isFolder && !excluded && path.contains('\n')) addNewLineFileInPlist(path);
            code = kCreation;
        } else if (type == QLatin1String("Delete")) {
            if (!(kindAskedNow() == 1 && busy)) removeNewlineFileInPlist(path);
            code = kDelete;
        } else if (type == QLatin1String("Content_Modified")) {
            record.insert("isExcluded", isPathExcluded(path));
            code = kContentModified;
        }
        if (toTable) {
            QVariantMap r = record;
            r.insert("Type", code == kRename ? QStringLiteral("Rename")
                             : code == kParentRename ? QStringLiteral("Parent_Rename")
                                                     : type);
            routed.append(r);
        } else {
            routed.append(QVariantMap{{"type", code}, {"data", record}});
            if (record.contains("isExcluded") && !record.value("isExcluded").toBool()) includedSeen = true;
            if (code != kDelete) ++nonDeletes;
        }
    }
    if (IsResetFileWatcher_ > 0 || stopEnum_) return;
    {
        // Routed: a later reset must not put these back and route them twice.
        std::lock_guard<std::mutex> lock(cdpMutex_);
        tempCDPChanges_.clear();
    }
    if (!routed.isEmpty()) {
        if (toTable) {
            if (EnumerationDatabase* db = database())
                if (!db->updateCDPChangesDuringBackupWithDetails(routed, profileName_, kindAskedNow()))
                    trace(QString("CDP changes could not be kept in the change table for user: %1\n").arg(userName_));
        } else {
            isMergeCDPIntoMainTableIsInProgress_ = true;
            const QVariantMap pass{{"DEDUP_CDP_DATA_KEY", routed}, {"DEDUP_CDP_IS_FROM_TEMP", false}};
            postChangePass([this, pass] {
                if (stopEnum_) {
                    trace("ENUMERATION_> Stopping opQueueCDPDedup since self.stopEnum is YES\n");
                    return;
                }
                startCheckSumForCDPChanges(pass);
            });
            isMergeCDPIntoMainTableIsInProgress_ = false;
            shouldStartChecksumCalculationAfterCDP_ = true;
        }
    }
    if (stopEnum_) return;
    if (!busy && !newFolderNames.isEmpty()) updateExcludeFiledForNewFolderNames(newFolderNames);
    if (!busy && includedSeen && nonDeletes > 0) startBackupWhenEnumerationCompleted(true);
}

// ============================================================================ completion merge

QVariantMap DedupFileEnumeration::cdpRecordFromTempRow(const QVariantMap& row, int type, bool* included) {
    QString path = row.value("PATH").toString();
    const QString updated = row.value("UPDATED_NAME").toString();
    const bool renamed = type == kRename || type == kParentRename;
    bool excluded = false;
    if (renamed && updated.isEmpty()) {
        excluded = false;
    } else {
        excluded = isPathExcluded(renamed ? updated : path);
    }
    if (!excluded) *included = true;
    const bool isFolder = path.endsWith('/');
    if (isFolder) path.chop(1);
    QVariantMap record{{"filePath", path},
                       {"isFolder", isFolder},
                       {"isExcluded", excluded},
                       {"fileSize", row.value("SIZE")},
                       {"LMD", row.value("LMD").toDateTime().toString("MM-dd-yyyy HH:mm:ss")}};
    if (renamed) {
        QString n = updated;
        if (isFolder && n.endsWith('/')) n.chop(1);
        record.insert("newPath", n);
    }
    return record;
}

void DedupFileEnumeration::performCDPOperationOnBackupOrEnumerationCompletion() {
    if (stopEnum_) return;
    if (kindAskedNow() == 1 && host_ && host_->isCDPRunning() && isMergeCDPIntoMainTableIsInProgress_) return;
    EnumerationDatabase* db = database();
    if (!db) return;
    trace(QString("Perform CDP Operation On Enumeration/Backup Completion for user: %1\n").arg(userName_));
    const int kind = kindAskedNow();
    qint64 total = 0, running = 0;
    bool includedSeen = false;
    QStringList newFolderNames, rewalk;
    QList<QPair<QString, QString>> renameMap;
    for (int t = kCreation; t <= kDelete && !stopEnum_; ++t) {
        const QVariantList rows = db->fetchCdp_tempDataForUpdateType(t, profileName_, kind);
        if (t != kDelete) total += rows.size();
        QVariantList records;
        QSet<QString> parentRenameTargets;
        for (const QVariant& v : rows) {
            if (stopEnum_) break;
            QVariantMap record = cdpRecordFromTempRow(v.toMap(), t, &includedSeen);
            if (t == kRename || t == kParentRename) {
                const QString n = record.value("newPath").toString();
                if (record.value("isFolder").toBool()) {
                    newFolderNames.append(n);
                    renameMap.append({record.value("filePath").toString(), n});
                    std::lock_guard<std::mutex> lock(cdpMutex_);
                    if (!rewalk.contains(n) && !folderMoveChanges_.contains(n) && !cdpFolderMoveDuringBackup_.contains(n))
                        rewalk.append(n);
                } else if (t == kParentRename) {
                    // Two files moved onto one new path: one record.
                    if (parentRenameTargets.contains(n)) continue;
                    parentRenameTargets.insert(n);
                }
            }
            records.append(record);
        }
        if (!records.isEmpty() && !stopEnum_) {
            if (t == kRename || t == kParentRename) {
                std::lock_guard<std::mutex> lock(cdpMutex_);
                for (const QString& f : cdpFolderMoveDuringBackup_) {
                    const QString mapped = getNewFolderNameWithOldNamerenameSequence(f, renameMap);
                    if (!rewalk.contains(mapped)) rewalk.append(mapped);
                }
            }
            startCheckSumForCDPChangesPostBackUpCompleteforFileDetails(t, records);
        }
        running += rows.size();
        if (running > 5999) {
            shouldStartChecksumCalculationAfterCDP_ = true;
            running = 0;
        }
    }
    if (running != 0) shouldStartChecksumCalculationAfterCDP_ = true;
    if (!newFolderNames.isEmpty() && !stopEnum_) updateExcludeFiledForNewFolderNames(newFolderNames);
    {
        std::lock_guard<std::mutex> lock(cdpMutex_);
        if (rewalk.isEmpty()) rewalk = cdpFolderMoveDuringBackup_;
        if (!rewalk.isEmpty() && !stopEnum_) {
            for (const QString& f : rewalk)
                if (!folderMoveChanges_.contains(f)) folderMoveChanges_.append(f);
            trace(QString("Adding folders for enumeration moved during backup: %1\n for User : %2")
                      .arg(folderMoveChanges_.join(", "), userName_));
        }
        cdpFolderMoveDuringBackup_.clear();
    }
    if (includedSeen && total != 0 && !stopEnum_) startBackupWhenEnumerationCompleted(true);
    // The table is emptied also when a stop came during the merge; its rows are
    // in the passes posted above.
    db->removeCdpAllTempRecords(profileName_, kind);
}

// ============================================================================ reset after removals

void DedupFileEnumeration::resetFileFatcherandDeletedFilePAth(const QStringList& removedPaths) {
    ++IsResetFileWatcher_;
    std::lock_guard<std::mutex> lock(cdpMutex_);
    if (!stopEnum_) {
        // The events the last tick took are pending again.
        QVariantList combined = tempCDPChanges_;
        combined += CDPChanges_;
        tempCDPChanges_.clear();
        CDPChanges_ = combined;
    }
    for (const QString& removed : removedPaths) {
        if (stopEnum_) break;
        // An event goes when it names the removed item or something inside it.
        auto touches = [&](const QString& p) { return !p.isEmpty() && (p == removed || p.startsWith(removed + '/')); };
        CDPChanges_.erase(std::remove_if(CDPChanges_.begin(), CDPChanges_.end(),
                                         [&](const QVariant& v) {
                                             const QVariantMap d = v.toMap().value("data").toMap();
                                             return touches(d.value("filePath").toString()) ||
                                                    touches(d.value("newPath").toString());
                                         }),
                          CDPChanges_.end());
    }
    --IsResetFileWatcher_;
}

void DedupFileEnumeration::cdpCheckSumCalculation() {
    if (checksumCreationStatus_ == kChecksumRunning || !shouldStartChecksumCalculationAfterCDP_) return;
    isBackupInitiatedChecksum_ = true;
    // The database-driven calculation is not built here; the change passes
    // write their checksums themselves.
}

// ============================================================================ change passes

void DedupFileEnumeration::startCheckSumForCDPChangesPostBackUpCompleteforFileDetails(int type,
                                                                                      const QVariantList& records) {
    QVariantList entries;
    for (const QVariant& r : records) entries.append(QVariantMap{{"type", type}, {"data", r}});
    const QVariantMap pass{{"DEDUP_CDP_DATA_KEY", entries}, {"DEDUP_CDP_IS_FROM_TEMP", true}};
    postChangePass([this, pass] {
        if (!stopEnum_) startCheckSumForCDPChanges(pass);
    });
}

void DedupFileEnumeration::startCheckSumForCDPChanges(const QVariantMap& pass) {
    while (!stopEnum_ && (!isBackupSlotFreeForCDP() || cdpChecksumStatus_)) sleepSeconds(2);
    if (stopEnum_) return;
    cdpChecksumStatus_ = true;
    const bool fromTemp = pass.value("DEDUP_CDP_IS_FROM_TEMP").toBool();
    EnumerationDatabase* db = database();
    QStringList checksumSet;
    QVariantList renames, parentRenames, deletes;
    QStringList movedFolders;
    auto addChecksum = [&](const QString& p) {
        if (!p.isEmpty() && !checksumSet.contains(p)) checksumSet.append(p);
    };
    for (const QVariant& v : pass.value("DEDUP_CDP_DATA_KEY").toList()) {
        const QVariantMap entry = v.toMap();
        const int type = entry.value("type").toInt();
        const QVariantMap record = entry.value("data").toMap();
        const QString path = record.value("filePath").toString();
        const QString newPath = record.value("newPath").toString();
        const bool isFolder = record.value("isFolder").toBool();
        switch (type) {
        case kCreation:
        case kContentModified:
            if (!path.endsWith(QLatin1String(".DS_Store")) && !isFolderPath(path)) addChecksum(path);
            break;
        case kDelete:
            removeNewlineFileInPlistForAllBackupTypes(path);
            deletes.append(record);
            break;
        case kRename:
        case kParentRename: {
            removeNewlineFileInPlistForAllBackupTypes(path);
            if (type == kRename && path.contains('\n')) {
                if (path.endsWith(QLatin1String(".DS_Store"))) break;
                deletes.append(record);
                if (isFolder && !newPath.contains('\n'))
                    movedFolders.append(newPath);
                else
                    addChecksum(newPath);
                break;
            }
            const bool known = db && (isFolder ? db->checkIfFolderPathExistsByName(path, profileName_, "Online")
                                               : db->checkIfFileExistsByName(path, profileName_, "Online"));
            if (known) {
                (type == kRename ? renames : parentRenames).append(record);
                deletes.append(QVariantMap{{"filePath", path}, {"isFolder", isFolder}});
            } else {
                deletes.append(record);
                if (isFolder)
                    movedFolders.append(newPath);
                else
                    addChecksum(newPath);
            }
            break;
        }
        default:
            break;
        }
    }
    bool changes = false;
    for (const auto& [list, parent] : {std::pair{&parentRenames, true}, std::pair{&renames, false}}) {
        if (list->isEmpty() || !db || stopEnum_) continue;
        const QVariantMap merged = parent ? db->mergeDedupNewCdpParentRenamingChanges(*list, profileName_, backupType_)
                                          : db->mergeDedupNewCDPRenamingChanges(*list, profileName_, backupType_);
        if (!merged.value("result").toBool())
            trace(QString("CDP rename merge failed for user: %1 profile: %2\n").arg(userName_, profileName_));
        if (reIterateRenamedFilesAndUpdateSeekIDfromCDPdirIdsfilePaths(fromTemp, true, merged.value("dirIds").toMap(),
                                                                       merged.value("filePaths").toStringList()))
            changes = true;
    }
    if (!deletes.isEmpty() && db && !stopEnum_) {
        // The rename merges moved the rows already; a delete of the old path then finds none.
        if (!db->mergeDedupCDPDeleteChanges(deletes, profileName_, backupType_))
            trace(QString("CDP delete merge failed for user: %1 profile: %2\n").arg(userName_, profileName_));
    }
    if (!checksumSet.isEmpty() && !stopEnum_) {
        createCheckSumTempFilePaths();
        if (findCheckSumForDedupUserCDPfileNumerfromCDP(
                {{"DEDUP_CDP_DATA_KEY", checksumSet}, {"DEDUP_CDP_IS_FROM_TEMP", fromTemp}}, true))
            changes = true;
    }
    if (changes && kindAskedNow() == 1) startCDPBackupForDedup();
    cdpChecksumStatus_ = false;
    if (!movedFolders.isEmpty() && !stopEnum_) {
        isCDPEnumerationRunning_ = true;
        startEnumerationForSelectedFoldersOrFiles(movedFolders);
        isCDPEnumerationRunning_ = false;
    }
}

bool DedupFileEnumeration::findCheckSumForDedupUserCDPfileNumerfromCDP(const QVariantMap& pass, bool fromCDP) {
    if (stopEnum_) {
        trace("ENUMERATION_> Stopping findCheckSumForDedupUserCDP  since self.stopEnum is YES\n");
        return false;
    }
    if (!pass.contains("DEDUP_CDP_DATA_KEY")) return false;
    fileCount_ = 0;
    if (executorPath_.isEmpty()) executorPath_ = cx::enumeration::pathTemplate("ExecuterPathDedupZeb");
    if (serverRoot_.isEmpty()) updateServerRoot();
    QStringList plain, newline;
    for (const QString& p : pass.value("DEDUP_CDP_DATA_KEY").toStringList()) (p.contains('\n') ? newline : plain).append(p);
    bool result = false;
    if (!newline.isEmpty()) {
        bool inserted = false;
        handleFileNamesWithNewlinefromCDPisInserted(newline, fromCDP, &inserted);
        result = inserted;
    }
    if (!plain.isEmpty())
        result = invokeCheckSumCalculationCommandForDedupUserCDP(plain, pass.value("DEDUP_CDP_IS_FROM_TEMP").toBool(),
                                                                fromCDP) ||
                 result;
    isBackupInitiatedChecksum_ = false;
    if (fileCount_ != 0)
        trace(QString("2:CHECKSUM UPDATED in tvfile for user: %1 profile : %2 count : %3 ")
                  .arg(userName_, profileName_)
                  .arg(fileCount_.load()));
    return result;
}

bool DedupFileEnumeration::invokeCheckSumCalculationCommandForDedupUserCDP(const QStringList& pathsIn, bool fromTemp,
                                                                          bool fromCDP) {
    QStringList rest = pathsIn;
    bool answer = false;
    const int limit = isLargeSetEnable_ ? kLargeSetBatch : kBatch;
    while (!rest.isEmpty() && !stopEnum_) {
        if (!checkDedupStatusFromPlist()) {
            stopEnumeration();
            return false;
        }
        while (!stopEnum_ && !isBackupSlotFreeForCDP()) sleepSeconds(2);
        QStringList batch;
        if (rest.size() > limit) {
            trace("Processign 4k records for checksum");
            batch = rest.mid(0, limit - 1);
            rest = rest.mid(limit - 1);
        } else {
            batch = std::exchange(rest, {});
        }
        const QString dir = enumerationTempPath();
        QDir().mkpath(dir);
        const quint64 n = findChecksumFileNumer();
        const QString in = dir + QString("input_%1.txt").arg(n);
        if (!cx::platform::writeFileAtomically(in, batch.join('\n').toUtf8(), 0600)) {
            recordFilesWithoutChecksum(batch, "checksum input list not written: " + in);
            continue;
        }
        // A failed run keeps its files (without checksum) and the pass goes on
        // with the rest: nothing of the batch is lost.
        answer = invokeCheckSumCalculationCommandForDedupUsershouldUpdatefromCDPTempfileNumerfromCDP(false, false, fromTemp,
                                                                                                  n, fromCDP);
        mCDPChecksumConsideredFileCount_ += batch.size();
        if (!rest.isEmpty() && !stopEnum_) trace(QString("Create checksum for pending files %1").arg(rest.size()));
    }
    return answer;
}

bool DedupFileEnumeration::reIterateRenamedFilesAndUpdateSeekIDfromCDPdirIdsfilePaths(bool fromTemp, bool fromCDP,
                                                                                     const QVariantMap& dirIdsIn,
                                                                                     const QStringList& paths) {
    EnumerationDatabase* db = database();
    QMap<QString, QString> dirIds;
    for (auto it = dirIdsIn.cbegin(); it != dirIdsIn.cend(); ++it) dirIds.insert(it.key(), it.value().toString());
    if (executorPath_.isEmpty()) executorPath_ = cx::enumeration::pathTemplate("ExecuterPathDedupZeb");
    updateServerRoot();
    createCheckSumTempFilePaths();
    const int limit = isLargeSetEnable_ ? kLargeSetBatch : kBatch;
    // The given paths go into the first batch once; a short batch stays pending
    // for the next page instead of being dropped.
    QStringList pending = paths;
    bool answer = false, ran = false;
    quint64 offset = 0;
    while (!stopEnum_ && !dirIds.isEmpty() && db) {
        QVariantList page = db->fetchFilesFromDBForCheckSumCalculationForDirIDs(offset, profileName_, backupType_, dirIds);
        if (page.isEmpty()) break;
        offset = page.takeLast().toULongLong();
        for (const QVariant& v : page) pending.append(v.toString());
        while (pending.size() >= limit && !stopEnum_) {
            const QStringList batch = pending.mid(0, limit);
            pending = pending.mid(limit);
            answer = invokeCheckSumCalculationCommandForDedupUserCDP(batch, fromTemp, fromCDP);
            ran = true;
        }
    }
    if (!pending.isEmpty() && !stopEnum_) {
        answer = invokeCheckSumCalculationCommandForDedupUserCDP(pending, fromTemp, fromCDP);
        ran = true;
    }
    trace(QString("ENUMERATION_TIME> After Rename CHECKSUM_TOTAL = [%1], \n").arg(mCDPChecksumConsideredFileCount_.load()));
    return ran && answer;
}

void DedupFileEnumeration::startCDPBackupForDedup() {
    if (kindAskedNow() != 1 || !host_ || !host_->checkCDPEnabled(userName_, profileName_)) return;
    QString failure;
    if (!host_->dailyAccountCheckForCDP(userName_, profileName_, &failure)) {
        if (!failure.isEmpty()) host_->writeLogsForCDPOperationSkip(userName_, profileName_, failure);
        return;
    }
    host_->initiateCDPBackup(userName_, profileName_, false);
}
