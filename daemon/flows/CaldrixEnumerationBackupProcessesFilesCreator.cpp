#include "daemon/flows/CaldrixEnumerationBackupProcessesFilesCreator.h"

#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>

#include "common/platform/Volumes.h"
#include "daemon/enumeration/CaldrixOperationFileExcludeController.h"
#include "daemon/enumeration/EnumerationFiles.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLogger.h"
#include "daemon/foundation/TvUtility+Formatting.h"
#include "daemon/foundation/TvUtility+Volumes.h"

namespace cx::flows {

CaldrixEnumerationBackupProcessesFilesCreator::CaldrixEnumerationBackupProcessesFilesCreator()
    : backupsetEnumerator_(std::make_unique<CaldrixFileSystemEnumerator>()) {}

CaldrixEnumerationBackupProcessesFilesCreator::~CaldrixEnumerationBackupProcessesFilesCreator() {
    backupsetEnumerator_->setDelegate(nullptr);
}

void CaldrixEnumerationBackupProcessesFilesCreator::startProcessFileCreation() {
    writeTraceWithStringshouldWriteImmediately(QStringLiteral("Start process file creation for Enumerate type backup Process"), true);
    numberOfFiles_ = kEnumerationBatchFactor;
    shouldConsiderForWebdavTransfer_ = context_.operationDetailedType == 9 && context_.localBackupDriveType == 0;
    isDedupNetworkDrive_ = context_.operationDetailedType == 1 && (context_.accountKind == 1 || context_.accountKind == 2);
    checkForMissingBackupsetContent();
    if (shouldStopProcessFilesCreation()) return;
    backupsetEnumerator_->setDelegate(this);
    // The set lists only what the profile's user may read (root's profile: everything root may).
    backupsetEnumerator_->setReadAsUser(profileName_);
    // Ends with didEndEnumeration (also after a stop).
    backupsetEnumerator_->enumerateSet(operationSet_);
}

void CaldrixEnumerationBackupProcessesFilesCreator::stopProcessFileCreation() {
    CaldrixBackupProcessesFilesCreator::stopProcessFileCreation();
    backupsetEnumerator_->stopEnumeration();
    writeTraceWithStringshouldWriteImmediately(QStringLiteral("Stop process file creation for enumerate fetch backup"), true);
}

bool CaldrixEnumerationBackupProcessesFilesCreator::shouldExcludeFromEnumerationForFolder(const QString& path) {
    if (context_.operationStartType == 2) return false;
    const bool excluded = excludeController_->isPathExcluded(path);
    if (excluded && !isExcludeUpdated_) {
        isExcludeUpdated_ = true;
        if (delegate_) delegate_->updateOperationExtraDataWithKey(QStringLiteral("EDExcludeDuringEnumeration"));
    }
    return excluded;
}

bool CaldrixEnumerationBackupProcessesFilesCreator::shouldExcludeSymbolicLink(const QString& path) {
    return context_.operationStartType != 2 && excludeController_->isPathExcluded(path);
}

void CaldrixEnumerationBackupProcessesFilesCreator::backupsetFileFolderDoesNotExistDuringEnumeration(const QString& path) {
    // A set entry inside a volumes root whose volume is gone (or no longer
    // writable): the drive was ejected. Other missing entries are only missing.
    const QString volume = cx::platform::Volumes::volumeFolderForPath(path);
    if (volume.isEmpty() || ejectedReported_) return;
    if (!TvUtility::isVolume(volume) || !QFileInfo(volume).isWritable()) {
        ejectedReported_ = true;
        if (delegate_) delegate_->updateOperationExtraDataWithKey(QStringLiteral("EDEjectedDriveDuringEnumeration"));
    }
}

QString CaldrixEnumerationBackupProcessesFilesCreator::newlineListKey() const {
    if (context_.operationType == 1) return QStringLiteral("LocalNewlineFilesList");
    if (context_.operationDetailedType == 1) return QStringLiteral("NetworkDriveNewlineFilesList");
    if (context_.operationDetailedType == 0 && context_.operationStartType == 2) return QStringLiteral("CDPBackupeNewlineFilesList");
    return {};
}

void CaldrixEnumerationBackupProcessesFilesCreator::didSkipUnreadableItem(const QString& path, const QString& reason) {
    skipFile(path, reason);
}

void CaldrixEnumerationBackupProcessesFilesCreator::didRefuseItemName(const QString& path, const QString& reason,
                                                                      const struct stat&) {
    if (shouldStopProcessFilesCreation()) return;
    refuseFile(path, reason);
}

void CaldrixEnumerationBackupProcessesFilesCreator::didFindEmptyFolder(const QString& path) {
    if (shouldStopProcessFilesCreation()) return;
    passOverItem(path, FolderEnumerator::emptyFolderReason());
}

void CaldrixEnumerationBackupProcessesFilesCreator::skipFile(const QString& path, const QString& reason) {
    ++skippedFileCount_;
    if (delegate_) delegate_->didSkipFilewithReason(path, reason);
}

void CaldrixEnumerationBackupProcessesFilesCreator::didFoundFile(const QString& path) {
    if (shouldStopProcessFilesCreation()) return;
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return;  // gone since the walker saw it
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {                 // sockets, pipes, devices
        passOverItem(path, FolderEnumerator::passedOverReason(st.st_mode));
        return;
    }
    const quint64 size = static_cast<quint64>(st.st_size);

    if (path.contains(QLatin1Char('\n')) || path.contains(QLatin1Char('\r'))) {
        // One path per line: such a name would become two paths in the list.
        // Counted as considered here; the job's line-feed list (when the job
        // kind has one) adds the failure at its end, else it is added now.
        const QString key = newlineListKey();
        writeTraceWithStringshouldWriteImmediately(QStringLiteral("==== Adding newline files in plist for Local/CDP/NW backup ====="), false);
        const bool listed = !key.isEmpty() && recordNewlineFileInPlist(userName_, key, path);
        ++skippedFileCount_;
        refuseFile(path, newlineFileSkipReason(), listed);
    } else if (context_.operationType == 1 && context_.localBackupDriveFileSystem == 0 && size > kFATMaxFileSize) {
        writeTraceWithStringshouldWriteImmediately(
            QStringLiteral("[Skipped] File: %1, File size: %2 Description: The destination drive format is of FAT32, so it "
                           "can backup files only up to 4 GB in size.")
                .arg(path, TvUtility::formatedFileSizeAsString(QVariant::fromValue(size))),
            false);
        skipFile(path, QStringLiteral("The destination drive format is of FAT32, so it can backup files only up to 4 GB in size."));
    } else {
        std::lock_guard<std::mutex> g(mLockforEnumeratedFile_);
        if (shouldConsiderForWebdavTransfer_ && size <= kSmallFileMaxSize) {
            enumeratedFilePathsLessThan_3MB_ForWifiDevice_.push_back({path, size});
            if (!shouldStartBackupForLessThan3MB_) {
                shouldStartBackupForLessThan3MB_ = true;
                if (delegate_) delegate_->encounteredLessThan3MBForCaldrxWifiDevice();
            }
        } else if (!enumeratedFilePaths_.contains(path)) {
            enumeratedFilePaths_.insert(path);
            const QString line = isDedupNetworkDrive_
                                     ? QStringLiteral("%1/%2:%3").arg(path).arg(qint64(st.st_mtim.tv_sec)).arg(size)
                                     : path;
            enumeratedFileBatch_.push_back({line, size});
        }
    }
    takeBatch(false, false);
    takeBatch(true, false);
}

void CaldrixEnumerationBackupProcessesFilesCreator::takeBatch(bool small, bool all) {
    QVector<SplitEntry> batch;
    {
        std::lock_guard<std::mutex> g(mLockforEnumeratedFile_);
        QVector<SplitEntry>& v = small ? enumeratedFilePathsLessThan_3MB_ForWifiDevice_ : enumeratedFileBatch_;
        const int threshold = small ? kSmallFileBatch : numberOfFiles_ * kMaxLinesPerEngineFile;
        if (v.isEmpty() || (!all && v.size() < threshold)) return;
        batch.swap(v);
        if (!small) enumeratedFilePaths_.clear();
    }
    splitFileListWithFilesArrayisLessThan3MBWifdAzedoz(batch, small);
}

void CaldrixEnumerationBackupProcessesFilesCreator::splitFileListWithFilesArrayisLessThan3MBWifdAzedoz(
    const QVector<SplitEntry>& batch, bool small) {
    if (shouldStopProcessFilesCreation()) return;
    for (const SplitEntry& e : batch) {
        totalFileSizeConsidered_ += e.size;
        ++totalFilesConsidered_;
    }
    const ListWriter write = [&](const QStringList& lines) {
        if (shouldStopProcessFilesCreation()) return;
        if (small)
            writeFileForEngineWithFileListwithFileIndexwithFileName(lines, processFilesCreatedLessThan3mbCount_++,
                                                                   QStringLiteral("Wifi_File"));
        else
            writeFileForEngineWithFileListwithFileIndexwithFileName(lines, processFilesCreatedCount_++, QStringLiteral("File"));
    };
    if (context_.operationType == 1)
        dealRoundRobin(batch, 4, kMaxLinesPerEngineFile, &shouldStopProcessFilesCreation_, write);
    else
        balanceTwoBySize(batch, kMaxLinesPerEngineFile, &shouldStopProcessFilesCreation_, write);
}

void CaldrixEnumerationBackupProcessesFilesCreator::updateMissingPermissionFoldersInPlist() {
    const char* denied = "PermissionDeniedFolderFilePath";
    const char* osDenied = "OSPermissionDeniedFolderFilePath";
    if (context_.operationType == 1) {
        denied = "PermissionDeniedLocalFolderFilePath";
        osDenied = "OSPermissionDeniedLocalFolderFilePath";
    } else if (context_.operationDetailedType == 1) {
        denied = "PermissionDeniedNetworkDriveFolderFilePath";
        osDenied = "OSPermissionDeniedNetworkDriveFolderFilePath";
    }
    if (context_.operationStartType != 2) {
        const std::pair<const char*, QStringList> lists[] = {{denied, backupsetEnumerator_->permissionDeniedFolders()},
                                                             {osDenied, backupsetEnumerator_->osPermissionDeniedFolders()}};
        for (const auto& [key, folders] : lists) {
            const QString path = cx::enumeration::homeUserPath(key, profileName_, userName_);
            if (path.isEmpty()) continue;
            cx::enumeration::removeUserFile(profileName_, path);
            if (folders.isEmpty()) continue;
            cx::enumeration::writeUserPlist(profileName_, path, folders);
            TvBackupProgressLogger::progressLogger()->logDedupTraceflush(
                QString::fromLatin1(key == denied ? "Permission denied local folder(s)(%1)" : "OS Permission denied local folder(s)(%1)")
                    .arg(folders.join(QLatin1String(", "))),
                false);
        }
    }
    backupsetEnumerator_->clearData();
}

bool CaldrixEnumerationBackupProcessesFilesCreator::shouldCheckForFileExclusion() {
    return context_.operationStartType != 2;
}

void CaldrixEnumerationBackupProcessesFilesCreator::didConsiderBackupsetContentFileForBackup(const QString& path) {
    std::lock_guard lock(missingMutex_);
    if (!missingFileBackupsetContent_.removeOne(path)) return;
    writeTraceWithStringshouldWriteImmediately(
        QStringLiteral("Removing file %1 from missing backupset content as it exist during enumeration. Current content of "
                       "missingBackupsetContent : %2")
            .arg(path, missingFileBackupsetContent_.join(QLatin1String(", "))),
        false);
}

void CaldrixEnumerationBackupProcessesFilesCreator::updateExcludeLogForFile(const QString& path) {
    const bool local = context_.operationType == 1;
    if (!local && (context_.operationStartType == 2 || context_.operationStartType == 3)) return;
    TvLogger::logTarvexSession(QStringLiteral("Excluded files set from %1 Backup: Profile:%2, User:%3 \n%4")
                                   .arg(local ? QStringLiteral("Local") : QStringLiteral("Online"), profileName_,
                                        userName_, path));
}

bool CaldrixEnumerationBackupProcessesFilesCreator::shouldWriteFolderContents() {
    return context_.operationType == 1 || (context_.operationStartType != 2 && context_.operationStartType != 3);
}

void CaldrixEnumerationBackupProcessesFilesCreator::didEndEnumeration() {
    if (shouldStopProcessFilesCreation()) {
        backupsetEnumerator_->clearData();
        return;
    }
    updateMissingPermissionFoldersInPlist();
    if (delegate_) {
        delegate_->updateExcludeDataWithInfo(
            {{QStringLiteral("EDExcludedFileCount"), backupsetEnumerator_->excludedFileCount()},
             {QStringLiteral("EDExcludedFolderCount"), backupsetEnumerator_->excludedFolderCount()}});
        if (backupsetEnumerator_->excludeCloudStorageCount() != 0)
            delegate_->updateOperationExtraDataWithKey(QStringLiteral("EDUpdateRetainFiles"));
        if (excludeController_->isICloudDrivePath()) delegate_->updateOperationExtraDataWithKey(QStringLiteral("EDUpdateiCloudFiles"));
    }
    takeBatch(false, true);
    takeBatch(true, true);
    reportPassedOverItems();
    excludeController_->printRemainingExcludeInfo();
    if (shouldStopProcessFilesCreation()) return;
    if (delegate_) delegate_->didCompleteFileListCreationWithDetails({});
}

}  // namespace cx::flows
