// The database-driven checksum calculation: rows that reached the database
// without a checksum (walks over selected items, continuous protection) get
// theirs from form-A runs of the utility.
#include "daemon/enumeration/DedupFileEnumeration.h"

#include "common/platform/AtomicFile.h"
#include "daemon/enumeration/EnumerationFiles.h"

#include <QDir>

using cx::enumeration::EnumerationDatabase;

void DedupFileEnumeration::startCheckSumCalculation() {
    const int kind = kindAskedNow();
    if (kind == 1) return;
    checksumCreationStatus_ = kChecksumRunning;
    fileCount_ = 0;
    checksumFailedFileCount_ = 0;
    updateServerRoot();
    executorPath_ = cx::enumeration::pathTemplate(kind == 2 ? "ExecuterPathDedupZeb" : "ExecuterPathZeb");
    createCheckSumTempFilePaths();
    EnumerationDatabase* db = database();
    QStringList pending;
    quint64 rowOffset = 0;
    bool stopped = false;
    auto walkRuns = [&] {
        return isEnumerationProgress_ ||
               (host_ && host_->isEnumerationInProgressForUser(userName_, profileName_, backupType_));
    };
    while (db) {
        if (stopEnum_) {
            stopped = true;
            break;
        }
        QVariantList page = db->fetchFilesFromDBForCheckSumCalculationWithOffSet(rowOffset, profileName_, "Online",
                                                                                 isCalForCDP_);
        if (page.isEmpty()) {
            if (walkRuns()) {
                // The walk still fills the table: the same offset again in a moment.
                sleepSeconds(1);
                continue;
            }
            invokeCheckSumCalculationCommand(pending);
            pending.clear();
            break;
        }
        rowOffset = page.takeLast().toULongLong();
        mChecksumConsideredFileCount_ += page.size();
        for (const QVariant& v : page) pending.append(v.toString());
        if (pending.size() >= kBatch || !walkRuns()) {
            invokeCheckSumCalculationCommand(pending);
            pending.clear();
        }
    }
    // The last list's rows are still being written on the insert queue; the
    // outcome (and its failure count) is known only once they are.
    dbInsertQueue_->waitUntilAllOperationsAreFinished();
    if (!stopped && !stopEnum_) {
        isBackupInitiatedChecksum_ = false;
        // A run that kept failing leaves rows without checksum: never "completed".
        checksumCreationStatus_ = checksumFailedFileCount_ > 0 ? kChecksumEndedWithFailures : kChecksumCompleted;
        if (fileCount_ != 0)
            trace(QString("3:CHECKSUM UPDATED in tvfile for user: %1 profile : %2 count : %3 ")
                      .arg(userName_, profileName_)
                      .arg(fileCount_.load()));
        bool idle = true;
        if (host_)
            if (const auto running = host_->currentOperationDetailsForUseroperationTypeprofileName(userName_, 0, profileName_))
                idle = running->value("operationDetailedType").toInt() == 1;
        if (idle && !isEnumerationProgress_) performCDPOperationOnBackupOrEnumerationCompletion();
        removeCheckSumTempFilePaths();
    } else {
        checksumCreationStatus_ = kChecksumIdle;
    }
    isCalForCDP_ = false;
}

void DedupFileEnumeration::invokeCheckSumCalculationCommand(const QStringList& paths) {
    QStringList rest = paths;
    if (executorPath_.isEmpty())
        executorPath_ = cx::enumeration::pathTemplate(kindAskedNow() == 2 ? "ExecuterPathDedupZeb" : "ExecuterPathZeb");
    if (serverRoot_.isEmpty()) updateServerRoot();
    while (!rest.isEmpty() && !stopEnum_) {
        if (!checkDedupStatusFromPlist()) {
            stopEnumeration();
            sendMessage("refreshView", QVariantMap{{"UserName", userName_}});
            return;
        }
        QStringList list;
        if (rest.size() <= kBatch) {
            list = std::exchange(rest, {});
        } else {
            trace("Processign 4k records for checksum");
            list = rest.mid(0, kBatch - 1);
            rest = rest.mid(kBatch - 1);
        }
        const QString dir = enumerationTempPath();
        QDir().mkpath(dir);
        const quint64 n = findChecksumFileNumer();
        const QString in = dir + QString("input_%1.txt").arg(n);
        if (!cx::platform::writeFileAtomically(in, list.join('\n').toUtf8(), 0600)) {
            recordFilesWithoutChecksum(list, "checksum input list not written: " + in);
            continue;
        }
        // Form A; a failing run is tried again and then leaves its rows without
        // checksum (counted), the rest still runs.
        invokeCheckSumCalculationCommandForDedupUsershouldUpdatefromCDPTempfileNumerfromCDP(true, false, false, n, false);
        if (!rest.isEmpty() && !stopEnum_) trace(QString("Create checksum for pending files %1").arg(rest.size()));
    }
}
