#pragma once
// The enumerator of one backup set (one object per profile, account user and
// backup kind): walks the set with FolderEnumerator, applies its copy of the
// exclusion rules, hands the files found to the database in batches, and for
// deduplicating accounts has the transfer utility compute checksums first.
// docs/enumeration.md describes the walk, its files and its states.
#include "daemon/enumeration/EnumerationFiles.h"
#include "daemon/enumeration/EnumerationServices.h"
#include "daemon/enumeration/ExclusionRules.h"
#include "daemon/enumeration/FolderEnumerator.h"
#include "common/platform/SerialQueue.h"

#include <QHash>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>

class CxCommandExcecuter;

class DedupFileEnumeration : public folderEnumeratorDelegateProtocol {
public:
    // checksumCreationStatus values.
    enum { kChecksumIdle = 0, kChecksumRunning = 1, kChecksumCompleted = 2, kChecksumEndedWithFailures = 3 };
    static constexpr int kLargeSetBatch = 2000;
    static constexpr int kBatch = 4000;
    static constexpr int kFirstLargeBatch = 50;
    static constexpr int kProgressEvery = 500;
    static constexpr int kNewlineFlushCount = 10;
    // Attempts of one checksum list before its files are kept for a later run.
    static constexpr int kChecksumAttempts = 3;

    DedupFileEnumeration();
    ~DedupFileEnumeration() override;

    // Identity, set by the creator once.
    void setHost(cx::enumeration::EnumerationHost* host) { host_ = host; }
    void setUserName(const QString& v) { userName_ = v; }
    void setProfileName(const QString& v) { profileName_ = v; }
    void setBackupType(const QString& v) { backupType_ = v; }
    void setPort(const QString& v) { port_ = v; }
    void setEncodedPassword(const QString& v) { encodedPassword_ = v; }
    void setEncodedPrivateKey(const QString& v) { encodedPrivateKey_ = v; }
    void setUserAtServer(const QString& v) { userAtServer_ = v; }
    QString userName() const { return userName_; }
    QString profileName() const { return profileName_; }
    QString backupType() const { return backupType_; }

    // ---------------------------------------------------------------- the walk
    // A walk asked for and run by the calling thread: an earlier stop is cleared first.
    void startEnumeration();
    // The walk of a request made earlier (this object's creation or the last
    // startEnumeration): a stop asked since then, even before this began, is kept
    // and the walk ends at once, stopped.
    void runEnumeration();
    void startEnumerationForSelectedFoldersOrFiles(const QStringList& paths);
    void stopEnumeration();
    // The part of stopEnumeration that only sets flags (no file work, no trace):
    // safe from any thread at any time, also before the walk began.
    void requestStop();
    // Waits for the work on this object's queues (inserts, checksum runs) to end;
    // the queued work of a stopped walk is dropped first.
    void waitForQueuedWork();
    void deletePlistData();
    void startBackupWhenEnumerationCompleted(bool fromChangeEvents);
    void updateUIfileSize(qint64 count, qint64 bytes);
    // The backup set of the walk; the order file is read by every integer key.
    QStringList readBackupSet(int kind);

    // ---------------------------------------------------------------- walker notices
    void didFoundFile(const QString& path) override;
    void didFoundFileWithAttributes(const QString& path, const struct stat& st) override;
    void didSkipUnreadableItem(const QString& path, const QString& reason) override;
    void didRefuseItemName(const QString& path, const QString& reason, const struct stat& st) override;
    void didFindEmptyFolder(const QString& path) override;
    bool shouldExcludeItemFromEnumeration(const QString& path, const struct stat& st) override;
    void writeSizeInPlist(const QString& entry) override;
    void didCalculateSizeofFolder(const QVariantMap& entryToSize) override;
    void backupsetFileFolderDoesNotExistDuringEnumeration(const QString& entry) override;
    void didEndCalculation() override;
    bool shouldExcludeFromEnumerationForFolder(const QString& path) override;
    bool shouldExcludeSymbolicLink(const QString& path) override;
    void resetFileSizeCount() override;
    void updateLargeSetStatus(bool isLarge) override;
    void didEndUpdateRM() override;
    QVariantMap didFetchEnumerationResultForPath(const QString& entry) override;
    void writeSizeInPlistForBatch(const QVariantList& results) override;

    // ---------------------------------------------------------------- exclusions
    void initializeExcludeDictionary();
    QStringList getBackupSetAfterFiltration(const QStringList& paths);
    bool isPathExcluded(const QString& path);
    static bool isAlias(const QString& path);
    cx::enumeration::ExclusionRules& exclusionRules() { return rules_; }

    // ---------------------------------------------------------------- batches
    void InsertFilesInDataBase();

    // ---------------------------------------------------------------- checksums
    void startCheckSumCalculationForDedupUser(const QStringList& paths);
    void calculateChecksum();
    bool findCheckSumForDedupUserfileNumerfromCDP(const QVariantMap& run, quint64 number, bool fromCDP);
    bool invokeCheckSumCalculationCommandForDedupUsershouldUpdatefromCDPTempfileNumerfromCDP(
        bool skipChecksums, bool updateSeekIdsOnly, bool fromTemp, quint64 number, bool fromCDP);
    bool parseCheckSumOutputForDedupUsershouldUpdatefromCDPTempfromCDP(const QString& outputPath, bool updateOnly,
                                                                       bool fromTemp, bool fromCDP,
                                                                       const QStringList& listed = {});
    void handleFileNamesWithNewlinefromCDPisInserted(const QStringList& paths, bool fromCDP, bool* inserted);
    void calculateChecksumForRemainingFiles();
    void handleEnumerationCompletion(bool fromObserver = false);
    void createEnumerationTempFilePaths();
    void removeEnumerationTempFilePaths();
    void createCheckSumTempFilePaths();
    void removeCheckSumTempFilePaths();
    void updateServerRoot();
    bool checkDedupStatusFromPlist();
    void cleanup();
    void sendEnumFileDetailsForFile(const QString& path);
    QStringList checksumArguments(bool skipChecksums, quint64 number) const;

    // ---------------------------------------------------------------- bookkeeping
    void volumeUnmounted(const QString& volume);
    // A volume came back: the set's entries on it that are to be walked again
    // (none for a plain account, excluded or network entries, or a stopped walk).
    // The volume leaves the ejected set once one of its entries qualifies.
    QStringList fetchAndSendForrEnumertionForDisk(const QString& volume);
    void updateMissingPermissionFoldersInPlist();
    void updateMissingOSPermissionFoldersInPlist();
    void clearData();
    void addNewLineFileInPlist(const QString& path);
    void removeNewlineFileInPlist(const QString& path);
    void removeNewlineFileInPlistForAllBackupTypes(const QString& path);
    quint64 findChecksumFileNumer();
    void setBackupSetForCleanup();
    void beginBulkRecords();
    void endBulkRecords();
    static QString getNewFolderNameWithOldNamerenameSequence(const QString& path, const QList<QPair<QString, QString>>& renames);
    void updateExcludeFiledForNewFolderNames(const QStringList& folders);

    // ---------------------------------------------------------------- database-driven checksums
    // Gives the rows without checksum theirs (not for kind 1): pages of 4,000,
    // form-A runs of at most 4,000 paths (3,999 + rest). Ends with
    // kChecksumCompleted, or kChecksumEndedWithFailures when a run kept failing.
    void startCheckSumCalculation();
    void invokeCheckSumCalculationCommand(const QStringList& paths);
    void setIsCalForCDP(bool v) { isCalForCDP_ = v; }

    // ---------------------------------------------------------------- continuous protection
    // (DedupFileEnumeration+CDP.cpp, docs/change-watching.md)
    // Change event {"Type","data","backUpType"} of the continuous-protection controller.
    void updateCDP(const QVariantMap& event);
    // One tick of the change timer.
    void CDP();
    // The change timer on a thread of its own (5 s for deduplicating accounts,
    // else 30 s); stopped by stopCDPTimer, a stop of the walk and the destructor.
    void startCDPTimer();
    void stopCDPTimer();
    void performCDPOperationOnBackupOrEnumerationCompletion();
    void resetFileFatcherandDeletedFilePAth(const QStringList& removedPaths);
    void cdpCheckSumCalculation();
    void startCheckSumForCDPChangesPostBackUpCompleteforFileDetails(int type, const QVariantList& records);
    // One change pass {"DEDUP_CDP_DATA_KEY": [{"type","data"}], "DEDUP_CDP_IS_FROM_TEMP"}.
    void startCheckSumForCDPChanges(const QVariantMap& pass);
    bool findCheckSumForDedupUserCDPfileNumerfromCDP(const QVariantMap& pass, bool fromCDP);
    bool invokeCheckSumCalculationCommandForDedupUserCDP(const QStringList& paths, bool fromTemp, bool fromCDP);
    bool reIterateRenamedFilesAndUpdateSeekIDfromCDPdirIdsfilePaths(bool fromTemp, bool fromCDP,
                                                                   const QVariantMap& dirIds,
                                                                   const QStringList& paths);
    void startCDPBackupForDedup();
    // Where change passes and re-walks run: the set's actor in the daemon; by
    // default this object's own change queue (one pass at a time).
    using ChangePassPoster = std::function<void(std::function<void()>)>;
    void setChangePassPoster(ChangePassPoster poster);
    // Waits for the change passes posted to this object's own queue.
    void waitForChangePasses();
    QVariantList pendingCDPChanges() const;
    QStringList folderMoveChanges() const;
    bool shouldStartChecksumCalculationAfterCDP() const { return shouldStartChecksumCalculationAfterCDP_; }
    bool isBusyForCDP();
    bool isBackupSlotFreeForCDP();

    // ---------------------------------------------------------------- state read by others
    bool isEnumerationProgress() const { return isEnumerationProgress_; }
    bool stopEnum() const { return stopEnum_; }
    int checksumCreationStatus() const { return checksumCreationStatus_; }
    bool isValidBackupSet() const { return isValidBackupSet_; }
    bool didExclude() const { return didExclude_; }
    bool isLargeSetEnable() const { return isLargeSetEnable_; }
    bool isCdpChecksumIsInProgress() const { return cdpChecksumStatus_; }
    bool didSkipSyncCheck() const { return shouldSkipSyncCheck_; }
    bool isSyncCheckDone() const { return isSyncCheckDone_; }
    bool isBackupInitiatedChecksum() const { return isBackupInitiatedChecksum_; }
    void setIsBackupInitiatedChecksum(bool v) { isBackupInitiatedChecksum_ = v; }
    QStringList ejectedVolumesSet() const;
    QStringList backupSetForEnumeration() const {
        std::lock_guard<std::mutex> lock(ejectedMutex_);
        return backupSetForEnumeration_;
    }
    QStringList backupSetForArchiveCleanup() const { return backupSetForArchiveCleanup_; }
    FolderEnumerator* fileListFetcher() { return fileListFetcher_.get(); }
    qint64 fileCountUpdationForDedup() const { return fileCountUpdationForDedup_; }
    qint64 mTotalBytes() const { return mTotalBytes_; }
    qint64 fileCountUpdation() const { return fileCountUpdation_; }
    qint64 fileSizeUpdation() const { return fileSizeUpdation_; }
    qint64 mChecksumConsideredFileCount() const { return mChecksumConsideredFileCount_; }
    qint64 mChecksumSkippedFileCount() const { return mChecksumSkippedFileCount_; }
    quint64 enumerationFileCount() const { return enumerationFileCount_; }
    quint64 enumerationCurrentFileCount() const { return enumerationCurrentFileCount_; }
    // Files whose checksum run failed in this walk (kept without checksum for a later run).
    qint64 checksumFailedFileCount() const { return checksumFailedFileCount_; }
    // A batch of records could not be written in this walk.
    bool didFailToInsertRecords() const { return insertFailed_; }
    QString enumerationTempPath() const;

private:
    int kindAskedNow();
    bool isDedupKind(int kind) const { return kind == 1 || kind == 2; }
    cx::enumeration::EnumerationDatabase* database();
    void sendMessage(const QString& type, const QVariant& data);
    void setWalkerDelaysFromSettings();
    void appendNewlinePaths(bool force);
    // Refused and passed-over items go to the walk's item list in groups.
    void noteWalkItem(const QString& path, const QString& reason, int kind);
    void flushWalkItems();
    void noteFoundFile(const QString& path, const struct stat* st);
    bool excludedByRules(const QString& path, const struct stat* known);
    void insertRecordsOfAccount(const QStringList& paths, const QHash<QString, QPair<qint64, qint64>>& attributes);
    void restoreChecksumIndexes();
    void cacheLookup(const QStringList& paths, const QHash<QString, QPair<qint64, qint64>>& attributes);
    void recordFilesWithoutChecksum(const QStringList& paths, const QString& why);
    QStringList readInputList(quint64 number) const;
    void sleepSeconds(double seconds) const;
    void trace(const QString& text, bool flush = true) const;
    QString sizeCachePath() const;
    QString countCachePath() const;
    QString newlinePlistPath() const;
    QVariantMap sizeEntryFor(const QString& item, const QVariantMap& previous) const;
    void makeQueues();
    // Lets the walker run unless a stop has already been asked for.
    void armWalker();

    cx::enumeration::EnumerationHost* host_ = nullptr;
    QString userName_, profileName_, backupType_ = QStringLiteral("Online");
    QString port_, encodedPassword_, encodedPrivateKey_, userAtServer_;
    QString executorPath_, serverRoot_, deviceId_;

    cx::enumeration::ExclusionRules rules_;
    std::unique_ptr<FolderEnumerator> fileListFetcher_;

    std::shared_ptr<cx::platform::SerialQueue> opQueueCLUEnumeration_;
    std::shared_ptr<cx::platform::SerialQueue> inputFileWriteQueue_;
    std::shared_ptr<cx::platform::SerialQueue> dbInsertQueue_;
    // Batches handed to dbInsertQueue_ and not written yet: an operation writes
    // all that wait in one transaction, so a database slower than the walk gets
    // fewer, larger commits.
    std::mutex pendingInsertsMutex_;
    QList<cx::backupsetdb::EnumeratedFileRecords> pendingInserts_;
    mutable std::mutex queueMutex_;

    std::atomic<bool> stopEnum_{false};
    // stopEnumeration's clean-up ran for the current stop.
    std::atomic<bool> stopCleanedUp_{false};
    std::atomic<bool> isEnumerationProgress_{false};
    std::atomic<bool> isLargeSetEnable_{false};
    std::atomic<bool> isLargeBackupEnable_{false};
    std::atomic<bool> isCacheDBFlow_{false};
    std::atomic<bool> isCDPEnumerationRunning_{false};
    std::atomic<bool> isCDPInitatedEnumeration_{false};
    std::atomic<bool> cdpChecksumStatus_{false};
    std::atomic<bool> shouldSkipSyncCheck_{false};
    std::atomic<bool> isSyncCheckDone_{true};
    std::atomic<bool> isBackupInitiatedChecksum_{false};
    std::atomic<bool> isValidBackupSet_{false};
    std::atomic<bool> didExclude_{false};
    std::atomic<bool> insertFailed_{false};
    // The database this walk opened a bulk of record writes on (ended once).
    std::atomic<cx::enumeration::EnumerationDatabase*> bulkDatabase_{nullptr};
    std::atomic<int> checksumCreationStatus_{kChecksumIdle};
    int walkKind_ = 0;

    std::mutex mLockforSelectedFile_;
    QSet<QString> mSelectedFilePaths_;
    QHash<QString, QPair<qint64, qint64>> mFileAttributes_;  // path -> (size, mtime) as the walk read them
    std::mutex newFilesMutex_;
    QStringList arrDedupEnumNewFiles_;
    std::mutex lockNewLineFile_;
    std::mutex walkItemsMutex_;
    QList<cx::enumeration::WalkItem> walkItems_;
    QStringList arrNewLineFilesDedup_;
    QStringList listOfFileNamesWithNewLine_;

    std::atomic<qint64> mTotalBytes_{0};
    std::atomic<qint64> fileCountUpdationForDedup_{0};
    std::atomic<qint64> fileCountUpdation_{0};
    std::atomic<qint64> fileSizeUpdation_{0};
    std::atomic<qint64> mChecksumConsideredFileCount_{0};
    std::atomic<qint64> mChecksumSkippedFileCount_{0};
    std::atomic<qint64> checksumFailedFileCount_{0};
    std::atomic<qint64> fileCount_{0};
    std::atomic<qint64> enumerationDBInsertedFileCount_{0};
    std::atomic<quint64> mTotalBackupSize_{0};
    qint64 fileCountForCurrentFolder_ = 0;
    qint64 sizeForCurrentFolder_ = 0;
    int backupSetDetailsUpdationCount_ = 0;

    std::mutex countMutex_;
    std::atomic<quint64> enumerationFileCount_{0};
    std::atomic<quint64> enumerationCurrentFileCount_{0};
    quint64 enumerationCheckSumFileCount_ = 0;
    quint64 scheduledRuns_ = 0;
    QString enumerationTempPath_;

    QStringList backupSetForEnumeration_;
    QStringList backupSetForArchiveCleanup_;
    std::mutex runnerMutex_;
    std::shared_ptr<CxCommandExcecuter> runner_;
    std::mutex backupTimerMutex_;
    std::mutex completionMutex_;
    bool completionDone_ = false;
    // Also guards backupSetForEnumeration_: volume notices read it off the walk's thread.
    mutable std::mutex ejectedMutex_;
    QStringList ejectedVolumesSet_;

    // Continuous protection.
    void postChangePass(std::function<void()> work);
    QVariantMap cdpRecordFromTempRow(const QVariantMap& row, int type, bool* included);
    std::atomic<bool> isCalForCDP_{false};
    std::atomic<qint64> IsResetFileWatcher_{0};
    mutable std::mutex cdpMutex_;  // CDPChanges, tempCDPChanges, the folder lists
    QVariantList CDPChanges_;
    QVariantList tempCDPChanges_;
    QStringList folderMoveChanges_;
    QStringList cdpFolderMoveDuringBackup_;
    std::mutex cdpTickMutex_;  // ticks never overlap
    std::atomic<bool> shouldStartChecksumCalculationAfterCDP_{false};
    std::atomic<bool> isMergeCDPIntoMainTableIsInProgress_{false};
    std::atomic<qint64> mCDPChecksumConsideredFileCount_{0};
    std::mutex posterMutex_;
    ChangePassPoster changePassPoster_;
    std::shared_ptr<cx::platform::SerialQueue> opQueueCDPDedup_;
    std::mutex cdpTimerMutex_;
    std::condition_variable cdpTimerCv_;
    bool cdpTimerStop_ = false;
    std::thread cdpTimer_;
};
