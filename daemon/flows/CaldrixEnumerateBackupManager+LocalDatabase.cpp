// The local-backup side of the walk-driven manager: the account's recorder of
// the destination's database is attached at the start, gets every completed
// file, writes what waits once the engines are done and is detached.
#include "daemon/flows/CaldrixIntercativeBackupOperationController.h"
#include "daemon/operations/CaldrixCoreOperationProgress.h"

namespace cx::flows {

void CaldrixEnumerateBackupManager::initializeDBManager() {
    localRecorder_ = localBackupRecorderFor(userName(), accountKind_);
    if (!localRecorder_) return;
    localRecorder_->setCoreOperationUserObject(this);
    localRecorder_->setMIsLocalBackupRunning(true);
    localRecorder_->setMIsWifiDevice(false);
}

void CaldrixEnumerateBackupManager::engineDidRecieveProgressForFileDatawithEngineDetails(
    const CaldrixCoreOperationProgressModel& record, const CaldrixEngineDetails& details) {
    CaldrixCoreOperationManager::engineDidRecieveProgressForFileDatawithEngineDetails(record, details);
    if (isOnlineBackup()) backedUp_.add(record, details);
    if (!localRecorder_ || record.percentageStr != QLatin1StringView("100")) return;
    QVariantMap r = localBackupRecordForProgress(record);
    // A file already in sync is reported without a version of its own ("-1"):
    // keep the stored one rather than writing that marker over it.
    if (r.value(QStringLiteral("VersionNumber")).toString() == QLatin1StringView("-1")) {
        if (record.version.isEmpty()) return;
        r.insert(QStringLiteral("VersionNumber"), record.version);
    }
    localRecorder_->addBackedUpFile(r);
}

void CaldrixEnumerateBackupManager::engineDidReceiveErrorForFileDatawithEngineDetails(
    const CaldrixOperationErrorDataModel& record, const CaldrixEngineDetails& details) {
    if (localRecorder_ && record.FailureType() == CaldrixOperationErrorDataModel::EFailureCritical)
        localRecorder_->stopDBOperationImmediately();
    CaldrixCoreOperationManager::engineDidReceiveErrorForFileDatawithEngineDetails(record, details);
}

bool CaldrixEnumerateBackupManager::isOnlineBackup() const {
    return operationData_ && operationData_->operationType() == EOnlineBackupOperation;
}

void CaldrixEnumerateBackupManager::completeDatabaseAndThumbnails(bool success) {
    CaldrixCoreOperationManager::completeDatabaseAndThumbnails(success);
    if (isOnlineBackup() && road_.database) {
        // What an online walk sent or found in sync joins the account's clean-up table.
        qsizetype n = 0;
        if (!backedUp_.writeTo(road_.database(userName(), profile_), profile_, &n))
            writeTraceWithStringshouldWriteImmediately(
                QStringLiteral("Clean-up table not updated with the %1 files of this backup").arg(n), true);
    }
    if (!localRecorder_) return;
    localRecorder_->addFilesToDB();
    if (!success) localRecorder_->stopDBOperation();
    // The completion goes out after this: a restore asked for at once must find
    // every stored file in the drive's database.
    // Rows not confirmed in time may still fail: the backup cannot say every
    // file is findable, so it does not end as a plain success.
    if (!localRecorder_->waitForRecords(kRecordsWaitMs))
        failOperationAfterEnginesWithReason(
            QStringLiteral("Reason: The local database was still being written when the backup completed; "
                           "a local restore may not find every file."),
            0);
    // Files a later local restore could not find: a refused batch fails the backup,
    // single refused rows count as failed files.
    QString why;
    bool lasting = false;
    if (const quint64 lost = localRecorder_->failedRecords(&why, &lasting); lost > 0) {
        if (lasting) failOperationAfterEnginesWithReason(why, lost);
        else countFilesFailedWithReason(lost, why);
    }
    localRecorder_->setMIsLocalBackupRunning(false);
    localRecorder_->backupOperationFinished();
    localRecorder_.reset();
}

}  // namespace cx::flows
