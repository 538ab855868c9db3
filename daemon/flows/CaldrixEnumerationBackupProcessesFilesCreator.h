#pragma once
// Turns a walk of the backup set into engine input lists: skips what the
// destination cannot hold, keeps names with a line feed out of every list,
// collects batches and deals them over lists as the job kind asks.
#include <QSet>
#include <QStringList>
#include <memory>
#include <mutex>

#include "daemon/enumeration/CaldrixFileSystemEnumerator.h"
#include "daemon/flows/CaldrixBackupProcessesFilesCreator.h"
#include "daemon/flows/CaldrixEngineFileLists.h"

namespace cx::flows {

class CaldrixEnumerationBackupProcessesFilesCreator : public CaldrixBackupProcessesFilesCreator,
                                                      public fileSystemEnumeratorProtocol {
public:
    CaldrixEnumerationBackupProcessesFilesCreator();
    ~CaldrixEnumerationBackupProcessesFilesCreator() override;

    void startProcessFileCreation() override;
    void stopProcessFileCreation() override;

    // Walker notices.
    void didFoundFile(const QString& path) override;
    bool shouldExcludeFromEnumerationForFolder(const QString& path) override;
    bool shouldExcludeSymbolicLink(const QString& path) override;
    void backupsetFileFolderDoesNotExistDuringEnumeration(const QString& path) override;
    void didSkipUnreadableItem(const QString& path, const QString& reason) override;
    void didRefuseItemName(const QString& path, const QString& reason, const struct stat& st) override;
    void didFindEmptyFolder(const QString& path) override;
    void didEndEnumeration() override;
    bool shouldCheckForFileExclusion() override;
    void didConsiderBackupsetContentFileForBackup(const QString& path) override;
    void updateExcludeLogForFile(const QString& path) override;
    bool shouldWriteFolderContents() override;

    // Splits a batch (small: the "Wifi_File" series) over the job's lists.
    void splitFileListWithFilesArrayisLessThan3MBWifdAzedoz(const QVector<SplitEntry>& batch, bool small);

    quint64 processFilesCreatedLessThan3mbCount() const { return processFilesCreatedLessThan3mbCount_; }
    quint64 skippedFileCount() const { return skippedFileCount_; }
    CaldrixFileSystemEnumerator& backupsetEnumerator() { return *backupsetEnumerator_; }

private:
    void takeBatch(bool small, bool all);
    void updateMissingPermissionFoldersInPlist();
    QString newlineListKey() const;
    void skipFile(const QString& path, const QString& reason);

    std::unique_ptr<CaldrixFileSystemEnumerator> backupsetEnumerator_;
    std::mutex mLockforEnumeratedFile_;
    QSet<QString> enumeratedFilePaths_;
    QVector<SplitEntry> enumeratedFileBatch_;
    QVector<SplitEntry> enumeratedFilePathsLessThan_3MB_ForWifiDevice_;
    quint64 processFilesCreatedLessThan3mbCount_ = 0;
    bool shouldStartBackupForLessThan3MB_ = false;
    bool shouldConsiderForWebdavTransfer_ = false;
    int numberOfFiles_ = kEnumerationBatchFactor;
    bool isExcludeUpdated_ = false;
    bool isDedupNetworkDrive_ = false;
    bool ejectedReported_ = false;
    quint64 skippedFileCount_ = 0;
};

}  // namespace cx::flows
