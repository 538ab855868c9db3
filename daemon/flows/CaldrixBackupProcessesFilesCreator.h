#pragma once
// The common part of the backup file-list creators: the counters the manager
// reads, the backup-set entries missing on disk, the job's exclusion rules,
// and the one routine that writes an engine input list and tells the manager.
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <atomic>
#include <memory>
#include <mutex>

class CaldrixOperationFileExcludeController;

namespace cx::flows {

// What a creator tells its manager. Every call may come from the creator's thread.
class CaldrixOperationProcessesFilesCreatorProtocol {
public:
    virtual ~CaldrixOperationProcessesFilesCreatorProtocol() = default;
    // List `index` of series `name` is written; stats: "totalFilesConsidered",
    // "totalFileSizeConsidered" (empty once the totals came from elsewhere).
    virtual void didCreateFileWithIndexandCummulativeStaticsandFileName(quint64 index, const QVariantMap& stats,
                                                                       const QString& name) = 0;
    virtual void didCompleteFileListCreationWithDetails(const QVariantMap& details) = 0;
    // A list could not be written: its paths are not sent and must be reported.
    virtual void didFailToWriteFileListwithFilesreason(const QStringList& paths, const QString& reason) {}
    // A file that is not sent, with the reason shown to the user.
    virtual void didSkipFilewithReason(const QString& path, const QString& reason) {}
    // A file of the set that is not sent and counts as not backed up (its
    // name cannot travel): considered and failed, with the reason.
    // failureCountedLater: the job's line-feed list adds the failure at its end.
    virtual void didRefuseFilewithReason(const QString& path, const QString& reason, bool failureCountedLater) {}
    // One line for the session that counts what was passed over (links,
    // special files, empty folders), each of them already named.
    virtual void didPassOverItemsWithSummary(const QString& summary) {}
    virtual void updateOperationExtraDataWithKey(const QString& key) {}
    virtual void updateExcludeDataWithInfo(const QVariantMap& info) {}
    virtual void updateFileCountAndShowPercentage(const QVariantMap& stats) {}
    virtual void updateSyncFilesCount(quint64 files, quint64 bytes) {}
    virtual void encounteredLessThan3MBForCaldrxWifiDevice() {}
};

// The operation a creator works for (the parts of the operation data it reads).
struct FilesCreatorContext {
    int operationType = 0;
    int operationDetailedType = 0;
    int operationStartType = 0;
    int serverType = 0;
    int accountKind = 0;
    int localBackupDriveFileSystem = 1;  // 0 FAT
    int localBackupDriveType = 2;
    QString operationNameForTrace;
    QString profileHome;
};

class CaldrixBackupProcessesFilesCreator {
public:
    CaldrixBackupProcessesFilesCreator();
    virtual ~CaldrixBackupProcessesFilesCreator();

    void setDelegate(CaldrixOperationProcessesFilesCreatorProtocol* d) { delegate_ = d; }
    void setUserName(const QString& u) { userName_ = u; }
    void setProfileName(const QString& p) { profileName_ = p; }
    void setPathForOperationFolder(const QString& p) { pathForOperationFolder_ = p; }
    void setOperationSet(const QStringList& s) { operationSet_ = s; }
    void setContext(const FilesCreatorContext& c) { context_ = c; }
    const FilesCreatorContext& context() const { return context_; }

    // Runs on the caller's thread until the lists are written (or a stop).
    virtual void startProcessFileCreation() {}
    virtual void stopProcessFileCreation() { shouldStopProcessFilesCreation_ = true; }
    bool shouldStopProcessFilesCreation() const { return shouldStopProcessFilesCreation_.load(); }

    void initializeExcludeController();
    CaldrixOperationFileExcludeController* excludeController() const { return excludeController_.get(); }
    void checkForMissingBackupsetContent();

    // Writes one list; false (and the paths reported to the manager as not
    // sent) when the file cannot be written, so no engine runs on a missing list.
    virtual bool writeFileForEngineWithFileListwithFileIndexwithFileName(const QStringList& list, quint64 index,
                                                                       const QString& name);
    void writeTraceWithStringshouldWriteImmediately(const QString& text, bool flush) const;

    quint64 totalFilesConsidered() const { return totalFilesConsidered_; }
    quint64 totalFileSizeConsidered() const { return totalFileSizeConsidered_; }
    quint64 processFilesCreatedCount() const { return processFilesCreatedCount_; }
    quint64 totalFilesWriteIntoInputFile() const { return totalFilesWriteIntoInputFile_; }
    quint64 totalFilesFetchFromDB() const { return totalFilesFetchFromDB_; }
    QStringList missingFileBackupsetContent() const;
    QStringList missingFolderBackupsetContent() const;
    QVariantList missingSyncFileBackupsetContentDetails() const;
    QStringList operationSet() const { return operationSet_; }
    QString userName() const { return userName_; }
    QString profileName() const { return profileName_; }

    quint64 refusedFileCount() const { return refusedFileCount_; }

protected:
    // A path-table file of the profile's home and account ("" when unknown).
    QString userFilePath(const char* key, bool withHome) const;
    // A file whose name cannot travel: reported and counted as not backed up.
    void refuseFile(const QString& path, const QString& reason, bool failureCountedLater = false);
    // An item that is not content to back up: named now, counted at the end.
    void passOverItem(const QString& path, const QString& reason);
    void reportPassedOverItems();

    CaldrixOperationProcessesFilesCreatorProtocol* delegate_ = nullptr;
    FilesCreatorContext context_;
    QString userName_, profileName_, pathForOperationFolder_;
    QStringList operationSet_;
    std::atomic<bool> shouldStopProcessFilesCreation_{false};
    quint64 totalFilesConsidered_ = 0, totalFileSizeConsidered_ = 0;
    quint64 processFilesCreatedCount_ = 0, totalFilesWriteIntoInputFile_ = 0, totalFilesFetchFromDB_ = 0;
    quint64 totalFilesWithConsideredValue1_ = 0, totalFilesWithConsideredValue0_ = 0;
    mutable std::mutex missingMutex_;
    QStringList missingFileBackupsetContent_, missingFolderBackupsetContent_;
    QVariantList missingSyncFileBackupsetContentDetails_;
    std::unique_ptr<CaldrixOperationFileExcludeController> excludeController_;
    quint64 refusedFileCount_ = 0;
    QMap<QString, quint64> passedOverCounts_;  // reason -> items
};

// Records a path that cannot go into a list (it holds a line feed) in the
// account's "FilePathForNewineFilesList" plist under `key`; each path once.
bool recordNewlineFileInPlist(const QString& user, const QString& key, const QString& path);
// Text shown for such a file.
QString newlineFileSkipReason();

}  // namespace cx::flows
