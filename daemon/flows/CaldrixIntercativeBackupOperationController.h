#pragma once
// The operation controller of every backup job: chooses the manager that
// decides what is sent (a walk of the set, or the backup-set database), wires
// its file-list creator to the pipeline's manager, and ends a request that no
// manager of this build can run at once with a failed completion.
#include <QString>
#include <functional>
#include <memory>
#include <utility>

#include "daemon/flows/CaldrixBackupManagerChoice.h"
#include "daemon/flows/CaldrixBackupProcessesFilesCreator.h"
#include "daemon/flows/CaldrixDBFetchBackupManager.h"
#include "daemon/flows/LocalBackupRecorder.h"
#include "daemon/operations/CaldrixCoreOperationMainController.h"
#include "daemon/operations/CaldrixCoreOperationManager.h"

class CaldrixCoreOperationsCoordinator;

namespace cx::flows {

// Runs one of the flows' creators for the pipeline's manager and carries its
// notices over: per-list counts, the end, skipped and unwritable files.
class CaldrixFlowsFilesCreatorAdapter : public ::CaldrixOperationProcessesFilesCreator,
                                        public CaldrixOperationProcessesFilesCreatorProtocol {
public:
    explicit CaldrixFlowsFilesCreatorAdapter(std::unique_ptr<CaldrixBackupProcessesFilesCreator> creator);
    ~CaldrixFlowsFilesCreatorAdapter() override;

    void startProcessFileCreation(CaldrixCoreOperationManager* manager) override;
    void stopProcessFileCreation() override;
    QStringList missingFileBackupsetContent() const override { return creator_->missingFileBackupsetContent(); }
    QStringList missingFolderBackupsetContent() const override { return creator_->missingFolderBackupsetContent(); }
    QVariantList missingSyncFileBackupsetContentDetails() const override {
        return creator_->missingSyncFileBackupsetContentDetails();
    }

    void didCreateFileWithIndexandCummulativeStaticsandFileName(quint64 index, const QVariantMap& stats,
                                                               const QString& name) override;
    void didCompleteFileListCreationWithDetails(const QVariantMap& details) override;
    void didFailToWriteFileListwithFilesreason(const QStringList& paths, const QString& reason) override;
    void didSkipFilewithReason(const QString& path, const QString& reason) override;
    void didRefuseFilewithReason(const QString& path, const QString& reason, bool failureCountedLater) override;
    void didPassOverItemsWithSummary(const QString& summary) override;
    void updateOperationExtraDataWithKey(const QString& key) override;
    // Totals of the whole set once its walk has ended: what the lists have not carried yet is added.
    void updateFileCountAndShowPercentage(const QVariantMap& stats) override;

    CaldrixBackupProcessesFilesCreator* creator() const { return creator_.get(); }

private:
    // The part of running totals not handed on yet.
    std::pair<quint64, quint64> newSinceLastTotals(const QVariantMap& stats);

    std::unique_ptr<CaldrixBackupProcessesFilesCreator> creator_;
    CaldrixCoreOperationManager* manager_ = nullptr;
    quint64 lastFiles_ = 0, lastBytes_ = 0;
};

// Walk-driven backups: local, express, network-drive and the online backups
// the choice sends to a walk.
class CaldrixEnumerateBackupManager : public CaldrixCoreOperationManager {
public:
    CaldrixEnumerateBackupManager() = default;
    // The database road gives online backups the clean-up table of the account.
    explicit CaldrixEnumerateBackupManager(BackupSetDatabaseRoad road) : road_(std::move(road)) {}
    void startOperationExecutionWithDetails(const QVariantMap& details) override;
    // Prepares the destination of a local job; false with the reason set when it cannot be used.
    bool initializeLocalBackup();

    // Local backups record their files in the destination's database through the account's recorder.
    void engineDidRecieveProgressForFileDatawithEngineDetails(const CaldrixCoreOperationProgressModel& record,
                                                              const CaldrixEngineDetails& details) override;
    void engineDidReceiveErrorForFileDatawithEngineDetails(const CaldrixOperationErrorDataModel& record,
                                                           const CaldrixEngineDetails& details) override;

protected:
    void completeDatabaseAndThumbnails(bool success) override;

private:
    // How long the end of a local backup waits for the drive's database records.
    static constexpr int kRecordsWaitMs = 120000;
    void initializeDBManager();
    bool isOnlineBackup() const;
    std::shared_ptr<LocalBackupRecorder> localRecorder_;
    BackupSetDatabaseRoad road_;
    BackedUpFilesForCleanup backedUp_;
};

// A request this build has no road for: ends at once with the reason.
class CaldrixUnavailableBackupManager : public CaldrixCoreOperationManager {
public:
    explicit CaldrixUnavailableBackupManager(QString reason) : reason_(std::move(reason)) {}
    void startOperationExecutionWithDetails(const QVariantMap& details) override;

private:
    QString reason_;
};

class CaldrixIntercativeBackupOperationController : public CaldrixCoreOperationMainController {
public:
    CaldrixIntercativeBackupOperationController() = default;
    explicit CaldrixIntercativeBackupOperationController(BackupSetDatabaseRoad road) : road_(std::move(road)) {}

    // The manager chosen for the request (set while the manager is created).
    EBackupManagerKind chosenManagerKind() const { return chosen_; }

    // "UserStatusForDedup" of the profile and account.
    bool checkDedupStatusForOnlineBackupFromPlist();

protected:
    std::unique_ptr<CaldrixCoreOperationManager> createOperationManager(const QVariantMap& details) override;

private:
    EBackupManagerKind chosen_ = EBackupManagerKind::None;
    BackupSetDatabaseRoad road_;
};

// Makes every backup request of the coordinator go through the flows (restores
// keep the coordinator's other factory). Without a road, backups that need the
// backup-set database end at once with the reason.
void installBackupFlows(CaldrixCoreOperationsCoordinator& coordinator, BackupSetDatabaseRoad road = {});

// Validates a local-backup destination; "" when it can be used, else the text shown.
QString refuseLocalBackupDestination(const QString& drive);

}  // namespace cx::flows
