#include "daemon/enumeration/EnumerationFiles.h"
#include "daemon/flows/CaldrixDBFetchBackupProcessFileCreator.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "daemon/backupsetdb/DataBaseController.h"
#include "daemon/foundation/Pacing.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+Files.h"

namespace cx::flows {

namespace {
const QString kOnline = QStringLiteral("Online");
}

CaldrixDBFetchBackupProcessFileCreator::Pauses CaldrixDBFetchBackupProcessFileCreator::pausesFromSettings() {
    Pauses p;
    const QVariantMap s = cx::platform::Plist::readDictionary(TvLocalizedString(QStringLiteral("FileEnumerationSettings")));
    auto take = [&s](const char* key, qint64& ms) {
        bool ok = false;
        const double seconds = s.value(QLatin1String(key)).toDouble(&ok);
        if (ok && seconds >= 0 && seconds <= 3600) ms = qint64(seconds * 1000.0 + 0.5);
    };
    take("dbpagedelay", p.afterPageMs);
    take("dbemptypagedelay", p.afterEmptyPageMs);
    take("dbfulllistdelay", p.afterFullFileMs);
    take("dbpausedpolldelay", p.pausedPollMs);
    p.fixed = cx::foundation::fixedPausesWanted();
    return p;
}

void CaldrixDBFetchBackupProcessFileCreator::pause(qint64 ms, bool whileWalking) const {
    // Slices, so a stop (and the walk's end, for a pause that spares it) is seen at once.
    const qint64 total = cx::platform::Clock::instance().scaledMs(ms);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(total);
    while (std::chrono::steady_clock::now() < end && !exitNow() &&
           !(whileWalking && (!walkStillFilling() || !enginesHaveWork())))
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50),
                                                                                  end - std::chrono::steady_clock::now()));
}

bool CaldrixDBFetchBackupProcessFileCreator::walkStillFilling() const {
    if (isEnumerationInProgress_ && isEnumerationInProgress_()) return true;
    return isEnumerationChecksumComplete_ && !isEnumerationChecksumComplete_();
}

bool CaldrixDBFetchBackupProcessFileCreator::enginesHaveWork() const { return !listsWaiting_ || listsWaiting_() > 0; }

void CaldrixDBFetchBackupProcessFileCreator::pauseForWalk(qint64 ms) const {
    // Once the walk has ended there is nobody left to make room for; while the
    // engines wait for a list, a pause only delays the backup.
    if (pauses_.fixed)
        pause(ms);
    else if (walkStillFilling() && enginesHaveWork())
        pause(ms, true);
}

bool CaldrixDBFetchBackupProcessFileCreator::exitNow() const {
    return shouldStopProcessFilesCreation() || (shouldExitBackup_ && shouldExitBackup_());
}

void CaldrixDBFetchBackupProcessFileCreator::startProcessFileCreation() {
    writeTraceWithStringshouldWriteImmediately(QStringLiteral("Start process file creation for DB Fetch type backup Process"), true);
    fetchRecordsFromDBAndCreateFileList();
}

void CaldrixDBFetchBackupProcessFileCreator::stopProcessFileCreation() {
    CaldrixBackupProcessesFilesCreator::stopProcessFileCreation();
    writeTraceWithStringshouldWriteImmediately(QStringLiteral("Stop process file creation for DB fetch backup"), true);
}

void CaldrixDBFetchBackupProcessFileCreator::takeCounts() {
    if (!countsSource_) return;
    const QVariantMap c = countsSource_();
    if (c.contains(QStringLiteral("fileCount"))) totalFilesConsidered_ = c.value(QStringLiteral("fileCount")).toULongLong();
    if (c.contains(QStringLiteral("fileSize"))) totalFileSizeConsidered_ = c.value(QStringLiteral("fileSize")).toULongLong();
    if (delegate_)
        delegate_->updateFileCountAndShowPercentage({{QStringLiteral("totalFilesConsidered"), totalFilesConsidered_},
                                                     {QStringLiteral("totalFileSizeConsidered"), totalFileSizeConsidered_}});
}

void CaldrixDBFetchBackupProcessFileCreator::fetchRecordsFromDBAndCreateFileList() {
    auto ready = [&] { return !isEnumerationChecksumComplete_ || isEnumerationChecksumComplete_(); };
    totalFilesFetchFromDB_ = 0;
    isBackupInitiatedWhenEnumInProgress_ = !ready();
    bool countsTaken = false, seenReadyWhileEmpty = false;
    const bool restrictToNonSync = nonSyncFileCount_ != 0;

    while (true) {
        if (exitNow()) {
            backupArray_.clear();
            return;  // the manager's stop completes the operation
        }
        if (isBackupInitiatedWhenEnumInProgress_ && !totalSizeCalculationUpdated_ && isEnumerationInProgress_ &&
            !isEnumerationInProgress_()) {
            totalSizeCalculationUpdated_ = true;
            takeCounts();
        }
        while (isPaused_ && isPaused_() && !exitNow()) pause(std::max<qint64>(pauses_.pausedPollMs, 20));  // never a busy wait
        const QVariantMap page = pageSource_ ? pageSource_(rowOffset_) : QVariantMap();
        const QVariantList toSend = page.value(QStringLiteral("AllFiles")).toList();
        const QVariantList inSync = page.value(QStringLiteral("SYNC_TOTAL_FILE_COUNT")).toList();
        const quint64 n = toSend.size() + inSync.size();
        if (!restrictToNonSync && !inSync.isEmpty() && delegate_) {
            quint64 bytes = 0;
            for (const QVariant& r : inSync) bytes += r.toMap().value(QStringLiteral("FILE_SIZE")).toULongLong();
            delegate_->updateSyncFilesCount(inSync.size(), bytes);
        }
        totalFilesFetchFromDB_ += n;
        if (n > 0) {
            rowOffset_ = page.value(QStringLiteral("ROW_ID")).toULongLong();
            if (!countsTaken) {
                if (ready()) {
                    takeCounts();
                    countsTaken = true;
                } else if (!totalSizeCalculationUpdated_) {
                    totalFileSizeConsidered_ += page.value(QStringLiteral("TOTAL_FILE_SIZE")).toULongLong();
                    totalFilesConsidered_ += n;
                }
            }
            backupArray_.append(toSend);
            while (backupArray_.size() >= kDBPageBatch) {
                if (exitNow()) {
                    backupArray_.clear();
                    return;
                }
                const QVariantList batch = backupArray_.mid(0, kDBPageBatch);
                backupArray_.remove(0, kDBPageBatch);
                splitFileListWithFilesArray(batch);
            }
            pauseForWalk(pauses_.afterPageMs);
        } else {
            if (!backupArray_.isEmpty()) {
                const QVariantList batch = backupArray_.mid(0, kDBPageBatch);
                backupArray_.remove(0, batch.size());
                splitFileListWithFilesArray(batch);
            }
            if (ready()) {
                if (seenReadyWhileEmpty && backupArray_.isEmpty()) break;
                seenReadyWhileEmpty = true;
                // The walk has ended: one more pass picks up its last commit, no wait needed.
                if (pauses_.fixed) pause(std::max<qint64>(pauses_.afterEmptyPageMs, 10));
            } else {
                pause(std::max<qint64>(pauses_.afterEmptyPageMs, 10));  // the walk is still filling the table: no busy poll
            }
        }
    }
    if (!countsTaken && !totalSizeCalculationUpdated_) takeCounts();
    writeTraceWithStringshouldWriteImmediately(QStringLiteral("File list creation is complete at this part"), true);
    if (exitNow()) {
        backupArray_.clear();
        return;
    }
    while (!backupArray_.isEmpty()) {
        const QVariantList batch = backupArray_.mid(0, kDBPageBatch);
        backupArray_.remove(0, batch.size());
        splitFileListWithFilesArray(batch);
    }
    // What the walk left out: files the profile's user may not read, files
    // whose names cannot travel, and items that are not content at all.
    for (const cx::enumeration::WalkItem& item : cx::enumeration::takeWalkItems(userName_)) {
        switch (item.kind) {
        case cx::enumeration::WalkItemKind::Unreadable:
            ++skippedFileCount_;
            if (delegate_) delegate_->didSkipFilewithReason(item.path, item.reason);
            break;
        case cx::enumeration::WalkItemKind::RefusedName: refuseFile(item.path, item.reason); break;
        case cx::enumeration::WalkItemKind::PassedOver: passOverItem(item.path, item.reason); break;
        }
    }
    reportPassedOverItems();
    writeTraceWithStringshouldWriteImmediately(
        QStringLiteral("----------- Fetching files and creating file list completed.Fetch Flow type:%1 didNonSyncSet:%2 -----------")
            .arg(int(isBackupInitiatedWhenEnumInProgress_))
            .arg(int(restrictToNonSync)),
        true);
    if (delegate_) delegate_->didCompleteFileListCreationWithDetails({});
}

void CaldrixDBFetchBackupProcessFileCreator::splitFileListWithFilesArray(const QVariantList& records) {
    QVector<SplitEntry> entries;
    entries.reserve(records.size());
    quint64 syncFiles = 0, syncBytes = 0;
    for (const QVariant& v : records) {
        if (shouldStopProcessFilesCreation()) return;
        const QVariantMap r = v.toMap();
        const QString path = r.value(QStringLiteral("FILE_PATH")).toString();
        if (path.isEmpty()) continue;
        const quint64 size = r.contains(QStringLiteral("FILE_SIZE")) ? r.value(QStringLiteral("FILE_SIZE")).toULongLong()
                                                                     : TvUtility::fastFileSize(path);
        if (context_.serverType != 0 && r.value(QStringLiteral("BACKUP_STATUS")).toString() == QLatin1String("0")) {
            ++syncFiles;
            syncBytes += size;
            continue;
        }
        if (path.contains(QLatin1Char('\n')) || path.contains(QLatin1Char('\r'))) {
            // Never in a list (the line would split), whatever the account: recorded and reported.
            writeTraceWithStringshouldWriteImmediately(QStringLiteral("==== Adding newline files in plist for Online backup ====="), false);
            if (context_.operationStartType == 2) recordNewlineFileInPlist(userName_, QStringLiteral("CDPBackupeNewlineFilesList"), path);
            ++skippedFileCount_;
            if (delegate_) delegate_->didSkipFilewithReason(path, newlineFileSkipReason());
            continue;
        }
        QString line = path;
        if (context_.serverType != 0) {
            if (r.value(QStringLiteral("CHECKSUM_VALUE")).toString().isEmpty()) continue;
            line = createFilePathWithChecksumValue(r);
        }
        isFileListCreatedForbackup_ = true;
        entries.push_back({line, size});
    }
    if (syncFiles && delegate_) delegate_->updateSyncFilesCount(syncFiles, syncBytes);
    balanceFourByBytes(entries, kMaxLinesPerEngineFile, &shouldStopProcessFilesCreation_, [&](const QStringList& lines) {
        writeFileForEngineWithFileListwithFileIndexwithFileName(lines, processFilesCreatedCount_++, QStringLiteral("File"));
    });
    isFileListCreatedForbackup_ = true;
}

bool CaldrixDBFetchBackupProcessFileCreator::writeFileForEngineWithFileListwithFileIndexwithFileName(const QStringList& list,
                                                                                                  quint64 index,
                                                                                                  const QString& name) {
    if (shouldStopProcessFilesCreation()) return false;
    totalFilesWriteIntoInputFile_ += list.size();
    writeTraceWithStringshouldWriteImmediately(QStringLiteral("%1_%2 number of inputFile %3").arg(name).arg(index).arg(list.size()),
                                               false);
    const QString path = engineInputFilePath(pathForOperationFolder_, name, index);
    QString error;
    if (!writeEngineInputFile(path, list, &error)) {
        writeTraceWithStringshouldWriteImmediately(
            QStringLiteral("Error occured while creating file list: %1 error:%2").arg(path, error), true);
        if (delegate_)
            delegate_->didFailToWriteFileListwithFilesreason(list, QStringLiteral("Reason: The file list could not be written (%1).").arg(error));
        return false;
    }
    QVariantMap stats;
    if (!totalSizeCalculationUpdated_)
        stats = {{QStringLiteral("totalFilesConsidered"), totalFilesConsidered_},
                 {QStringLiteral("totalFileSizeConsidered"), totalFileSizeConsidered_}};
    // Handed over before the pause: a written list never waits for it.
    if (delegate_) delegate_->didCreateFileWithIndexandCummulativeStaticsandFileName(index, stats, name);
    if (list.size() >= kMaxLinesPerEngineFile) pauseForWalk(pauses_.afterFullFileMs);
    return true;
}

CaldrixDBFetchBackupProcessFileCreator::PageSource CaldrixDBFetchBackupProcessFileCreator::pageSourceForDataBaseController(
    cx::backupsetdb::DataBaseController* db, const QString& profile, int serverType, bool nonSync) {
    return [db, profile, serverType, nonSync](quint64 offset) -> QVariantMap {
        if (!db) return {};
        if (serverType == 0) return db->fetchEnumeratedFilesFromDBwithOffSetforProfileforBackupType(offset, profile, kOnline);
        if (serverType == 1)
            return db->fetchConsideredFilesFromDBwithOffSetforProfileforBackupTypeisNonSync(offset, profile, kOnline, nonSync);
        return {};
    };
}

}  // namespace cx::flows
