#pragma once
// The base of the per-kind operation managers: set-up of the operation folder,
// engines, cancel flag and throttle, the start checks, per-file progress and
// errors under one lock, the statistics and their reconciliation, and the
// hand-over of the result to the main controller. Backup and restore flows
// derive from it and supply the file creator that writes the input lists.
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <memory>
#include <mutex>

#include "common/transfer/CaldrixOperationErrorDataModel.h"
#include "daemon/operations/CaldrixCoreOperationEnginesController.h"
#include "daemon/operations/CaldrixCoreOperationProgress.h"
#include "daemon/operations/CaldrixCoreOperationServices.h"
#include "daemon/operations/CaldrixOperationDataModel.h"

class CaldrixUserData;
class ThumbnailOperationManager;
class CaldrixCoreOperationManager;

// What the manager tells its main controller.
class CaldrixCoreOperationManagerProtocols {
public:
    virtual ~CaldrixCoreOperationManagerProtocols() = default;
    virtual void operationDidStart() = 0;
    virtual void operationDidReceiveSuccessFileData(const QVariantMap& progress) = 0;
    // Whether a progress message would go out now; the per-file details are
    // only assembled when it would (or when a finished transfer is logged).
    virtual bool isProgressMessageDue() { return true; }
    // A file sent while no message is due: only its log line is needed, so
    // only the texts of that line are handed on.
    virtual void operationDidFinishTransferOfFile(const QString& transferMode, const QString& fileName,
                                                  const QString& fileSize) {
        operationDidReceiveSuccessFileData({{QStringLiteral("fileTransferedStatus"), QStringLiteral("Done")},
                                            {QStringLiteral("tansferMode"), transferMode},
                                            {QStringLiteral("filename"), fileName},
                                            {QStringLiteral("filesize"), fileSize}});
    }
    virtual void operationDidReceiveErrorFileData(const CaldrixOperationErrorDataModel& error) = 0;
    virtual void operationDidStartRetry() = 0;
    virtual void operationDidWriteAllInputFiles() {}
    virtual void removeSuccessFileEntries(const QStringList&) {}
    virtual void operationDidCompleteWithStatuswithStatusData(int status, const QVariantMap& statusData) = 0;
    // Coordinator questions the manager needs.
    virtual bool isOperationRunningForSameUserwithOperationType(int operationType) { return false; }
    virtual bool doesOperationStillExist() { return true; }
};

// Writes the engines' input lists ("File_<n>" in the operation folder) and
// tells the manager about each finished list and about the end.
class CaldrixOperationProcessesFilesCreator {
public:
    virtual ~CaldrixOperationProcessesFilesCreator() = default;
    // Called on the manager's thread once the operation is set up; may return
    // at once and work on a thread of its own.
    virtual void startProcessFileCreation(CaldrixCoreOperationManager* manager) = 0;
    // Any thread; no list is announced after it returns.
    virtual void stopProcessFileCreation() = 0;
    // Backup-set items that vanished (backups), for the statistics.
    virtual QStringList missingFileBackupsetContent() const { return {}; }
    virtual QVariantList missingSyncFileBackupsetContentDetails() const { return {}; }
    virtual QStringList missingFolderBackupsetContent() const { return {}; }
};

class CaldrixCoreOperationManager : public CaldrixEngineControllerOperationManagerProtocol,
                                    public CaldrixEngineOperationManagerProtocol {
public:
    // Status codes handed to the main controller.
    enum { EStatusCompleted = 0, EStatusTerminated = 2, EStatusCancelled = 3 };

    CaldrixCoreOperationManager();
    ~CaldrixCoreOperationManager() override;

    // Set by the main controller before startOperationExecutionWithDetails.
    CaldrixCoreOperationManagerProtocols* controllerDelegate = nullptr;
    void setUserObject(std::shared_ptr<CaldrixUserData> u) { userObject_ = std::move(u); }
    void setProfile(const QString& p) { profile_ = p; }
    void setOperationData(std::shared_ptr<CaldrixOperationDataModel> d) { operationData_ = std::move(d); }
    // Set on the operation's thread while a stop may come from the main thread.
    void setFilesCreator(std::unique_ptr<CaldrixOperationProcessesFilesCreator> c) {
        std::lock_guard<std::recursive_mutex> g(lock_);
        engineInputFilesCreator_ = std::move(c);
    }
    CaldrixOperationProcessesFilesCreator* engineInputFilesCreator() const { return engineInputFilesCreator_.get(); }
    bool notifySpecialFailureState_ = false;
    bool shouldIgnoreFilePermission_ = false;
    // Account kind (typeOfUser); the main controller sets it.
    int accountKind_ = 0;

    // The operation's run: set-up, start checks, file creation. Blocks until the
    // file creator was started (the engines then run on their own threads).
    virtual void startOperationExecutionWithDetails(const QVariantMap& details);
    virtual void cancelOperation();
    void pauseOperation();
    void resumeOperation();

    // --- set-up chain ---
    void setOperationDataWithDetails(const QVariantMap& details);
    void setUserSelectedNumberOfEngines();
    void fetchAndUpdateOperationSet();
    bool createOperationSupportPaths();
    bool shouldContinueOperation();
    void writeCancelStatusInPlist(bool cancel);
    void initializeProgressDetails();
    // The argument dictionary of a backup (restores take theirs from the restore flow).
    virtual void setBackupArguments();
    // The stored settings' proxy option (argument files only: it may hold the password).
    virtual QString proxyArgument() const { return currentProxyArgument(); }
    void setOpEngineArguments(const QVariantMap& a) { opEngineArguments_ = a; }
    QVariantMap opEngineArguments() const { return opEngineArguments_; }
    // Hands the engine settings to the engines controller (after the arguments are set).
    void initializeEnginesController();

    // --- from the file creator (any thread) ---
    // List `index` is written: `files` paths of `bytes` bytes to be considered.
    void inputFileCreatedAtIndex(qint64 index, quint64 files, quint64 bytes);
    // More paths to be considered that no new list carries (totals known only after a walk ends).
    void addConsideredTotals(quint64 files, quint64 bytes);
    // Every list is written.
    void fileCreationCompleted();

    // --- bandwidth ---
    QString getCurrentBandwidthThrottleValeKey() const;
    QString getBandwidthThrottleVale() const;
    void setBandwidthThrottle();
    void inititalizeBandwidthThrottle() { setBandwidthThrottle(); }
    void resetBandwidthThrottle();
    bool writeBandwidthThrottleValue(const QString& value);
    void SetLatestBandwidthThrottleValueForRsync();
    QString getBandwidthUploadRateValue() const;

    // --- engines controller delegate ---
    bool shouldContinueEngineProcessing() override;
    bool shouldCompleteEngineProcessing() override;
    void enginesControllerDidCompleteAllEnginesProcessing() override;
    void stopBackupAsEngineExceededRetryLimit() override;
    CaldrixEngineOperationManagerProtocol* engineManager() override { return this; }
    std::shared_ptr<CaldrixUserData> userObject() override { return userObject_; }
    QString profile() override { return profile_; }
    int accountKind() override { return accountKind_; }
    bool notifySpecialFailureState() override { return notifySpecialFailureState_; }
    bool shouldIgnoreFilePermission() override { return shouldIgnoreFilePermission_; }
    bool validateCheckSumsFiles() override;
    QString getUserAtServerArgument() override;
    bool operationStillExists() override;

    // --- engine callbacks (engines' threads) ---
    void engineDidRecieveProgressForFileDatawithEngineDetails(const CaldrixCoreOperationProgressModel& record,
                                                              const CaldrixEngineDetails& details) override;
    void engineDidReceiveErrorForFileDatawithEngineDetails(const CaldrixOperationErrorDataModel& record,
                                                           const CaldrixEngineDetails& details) override;
    void engineDidCompleteProcessingwithEngineDetails(const CaldrixEngineDetails& details) override;
    void reAdjustConsideredFilesCount(qint64 consideredFileCount, qint64 failureFileCount) override;

    // --- statistics ---
    void updateSuccessForFileSize(quint64 size);
    void updateSyncForFileSize(quint64 size);
    void updateCriticalError(const CaldrixOperationErrorDataModel& e);
    void updateAbortError(const CaldrixOperationErrorDataModel& e);
    void updateRetryFailureError(const CaldrixOperationErrorDataModel& e);
    virtual void updateSkipErrorForFileData(const CaldrixOperationErrorDataModel& e);
    void updateFailureError(const CaldrixOperationErrorDataModel& e);
    // A failure found once the engines are done (catalogue rows, hand-over):
    // `failedFiles` count as failed and the job ends failed with the reason.
    void failOperationAfterEnginesWithReason(const QString& reason, quint64 failedFiles);
    // Files that no engine will see (their list could not be written) count as failed.
    void countFilesFailedWithReason(quint64 files, const QString& reason);
    void updateOperationExtraDataWithKey(const QString& key);
    void adjustConsideredFilesCount();
    void updateFileStatsWithMissingFilesCount();
    void checkForFailureCountMismatch();
    void writeErrorLogsForMissingFileAndFoldersForPath(const QString& path);
    void writeErrorLogsForNewLineCharactersFileAndFoldersForPath(const QString& path);
    void writeErrorLogsForPermissionDeniedFolders();
    void writeErrorLogsForOSPermissionDeniedFolders();
    void clearDataForLocalBackup();
    void createTempFileForOfflineLogin();
    void createTempCheckSumsFile();

    // --- end ---
    void stopOperation();
    void terminateAllOperation();
    void updateControllerWithOperationCompletion();
    QVariantMap getLastProgressDictionary();

    // Read access (tests, controller).
    CaldrixCoreOperationStatsModel stats() const;
    const CaldrixCoreOperationProgressManager& progressManager() const { return progressManager_; }
    CaldrixOperationErrorDataModel errorDataModel() const;
    quint64 totalFilesConsidered() const;
    quint64 skipCount() const;
    qint64 numberOfEngines() const { return numberOfEngines_; }
    QString pathForOperationFolder() const { return pathForOperationFolder_; }
    QString bandwidthThrottleEngineFilePath() const { return bandwidthThrottleEngineFilePath_; }
    CaldrixCoreOperationEnginesController& enginesController() { return *enginesController_; }
    std::shared_ptr<CaldrixOperationDataModel> operationData() const { return operationData_; }
    // Home folder of the operation's profile ("" when unknown).
    QString profileHome() const;
    QString userName() const;
    void writeTraceWithStringshouldWriteImmediately(const QString& text, bool flush) const;

protected:
    // Hooks of the derived flows (database, thumbnails, link files). Here: the
    // images an online backup sent get their thumbnails (derived flows call it).
    virtual void completeDatabaseAndThumbnails(bool success);
    void queueThumbnailForSentFile(const QString& path);
    // Ends an operation whose start checks failed or that was stopped before its lists.
    void finishWithoutEngines();
    QString userPath(const char* key, bool withHome, bool withUser) const;

    std::shared_ptr<CaldrixUserData> userObject_;
    std::shared_ptr<CaldrixOperationDataModel> operationData_;
    QString profile_;
    QVariantMap opEngineArguments_;
    qint64 numberOfEngines_ = 4;
    QString pathForOperationFolder_;
    QString bandwidthThrottleEngineFilePath_;
    QVariantMap throttleDictionary_;
    std::unique_ptr<CaldrixCoreOperationEnginesController> enginesController_;
    // The creator as a stop from another thread sees it (set once per run, kept until the end).
    CaldrixOperationProcessesFilesCreator* lockedFilesCreator() const;
    std::unique_ptr<CaldrixOperationProcessesFilesCreator> engineInputFilesCreator_;

    mutable std::recursive_mutex lock_;  // the manager's lock
    CaldrixCoreOperationProgressManager progressManager_;
    CaldrixCoreOperationStatsModel progressStatsModel_;
    CaldrixOperationErrorDataModel errorDataModel_;
    qint64 blockCount_ = 0;
    quint64 totalFilesConsidered_ = 0, totalFileSizeConsidered_ = 0, skipCount_ = 0, verificationFailedCount_ = 0;
    double cumulativeBytesTransferred_ = 0;
    int engineRetryErrorType_ = 0;
    std::atomic<bool> completed_{false};
    std::atomic<bool> fileCreatorStarted_{false};
    QString backupSetReadError_;  // the set file is there but could not be read as the user
    std::shared_ptr<ThumbnailOperationManager> thumbnails_;  // images sent by an online backup
};
