#include "daemon/operations/CaldrixCoreOperationProgress.h"

#include <algorithm>
#include <cmath>

#include "common/platform/Clock.h"
#include "daemon/foundation/LanguageManager.h"
#include "daemon/operations/CaldrixOperationLanguage.h"
#include "daemon/foundation/TvUtility+Formatting.h"

QVariantMap CaldrixCoreOperationStatsModel::toDictionary() const {
    QVariantMap m;
    m.insert("fileCountConsideredForEngine", fileCountConsideredForEngine);
    m.insert("fileCountSuccessForEngine", fileCountSuccessForEngine);
    m.insert("fileCountSyncForEngine", fileCountSyncForEngine);
    m.insert("fileCountFailureForEngine", fileCountFailureForEngine);
    m.insert("totalBackedUpFileSizeForEngine", totalBackedUpFileSizeForEngine);
    m.insert("totalSyncFileSizeForEngine", totalSyncFileSizeForEngine);
    m.insert("fileCountSyncFetchedFromDB", fileCountSyncFetchedFromDB);
    m.insert("totalBackedUpSizeConsideredForEngine", totalBackedUpSizeConsideredForEngine);
    m.insert("totalLinkedUpSizeConsideredForEngine", totalLinkedUpSizeConsideredForEngine);
    m.insert("totalQuotaSize", totalQuotaSize);
    m.insert("fileCountSpecialErrorForEngine", fileCountSpecialErrorForEngine);
    m.insert("didFailureCountMismatchOccur", didFailureCountMismatchOccur);
    m.insert("permissionDeniedErrorForFiles", permissionDeniedErrorForFiles);
    m.insert("permissionDeniedCount", permissionDeniedCount);
    return m;
}

CaldrixCoreOperationProgressManager::CaldrixCoreOperationProgressManager() {
    operationStartMs = cx::platform::Clock::instance().nowMs();
}

void CaldrixCoreOperationProgressManager::showProgressDetailsForBackedUpData(
    const CaldrixCoreOperationProgressModel& record, const CaldrixCoreOperationStatsModel& stats, long engineNumber) {
    progressModel = record;
    statsModel = stats;
    updateBytesTransferredDetailsforEngine(engineNumber);
    calculatePercentageCompeltion();
    if (totalSize != 0 && !progressModel.transferSpeed.isEmpty()) calculateAndUpdateTransferSpeedWithTotalSize();
    else speedShown_ = progressModel.transferSpeed;
    calculatedEstimatedAndElapsedTimeForBackup();
    calculateCompletedRemainingFileCounts();
}

void CaldrixCoreOperationProgressManager::refreshFiguresWithStats(const CaldrixCoreOperationStatsModel& stats) {
    statsModel = stats;
    calculatePercentageCompeltion();
    calculatedEstimatedAndElapsedTimeForBackup();
    calculateCompletedRemainingFileCounts();
}

void CaldrixCoreOperationProgressManager::updateBytesTransferredDetailsforEngine(long engine) {
    updateBytesTransferredDetailsforEngine(engine, progressModel.totalBytesTransferred);
}

void CaldrixCoreOperationProgressManager::updateBytesTransferredDetailsforEngine(long engine, double bytes) {
    if (bytes > 0 && bytes > totalBytesTransferredDict.value(engine, 0)) totalBytesTransferredDict.insert(engine, bytes);
}

void CaldrixCoreOperationProgressManager::removeBytesTransferredDetailsforEngine(long engine) {
    totalBytesTransferredDict.remove(engine);
}

double CaldrixCoreOperationProgressManager::enginesCumulativeTransferredBytes() const {
    double s = 0;
    for (double v : totalBytesTransferredDict) s += v;
    return s;
}

void CaldrixCoreOperationProgressManager::calculatePercentageCompeltion() {
    double done = enginesCumulativeTransferredBytes() + double(statsModel.totalSyncFileSizeForEngine) +
                  cumulativePreviousSessionTransferredSize;
    const double finished =
        double(statsModel.totalBackedUpSizeConsideredForEngine) + double(statsModel.totalSyncFileSizeForEngine);
    if (finished > done) done = finished;
    totalSize = statsModel.totalBackedUpFileSizeForEngine;
    if (done > double(totalSize)) done = double(totalSize);
    double pct = totalSize == 0 ? 0 : done / double(totalSize) * 100.0;
    if (pct > 100) pct = 100;
    // The rounded text must not show 100 before the end.
    if (pct > 99 && pct < 100) pct = 99;
    if (pct >= 100) done = double(totalSize);
    cumulativePercentage = pct;
    cumulativeTransferredSize = done;
}

void CaldrixCoreOperationProgressManager::calculateAndUpdateTransferSpeedWithTotalSize() {
    // A file that needed no transfer shows "0.00kB/s"; the operation's real
    // average is shown instead, or "--" when nothing has moved yet.
    if (progressModel.transferSpeed == QLatin1StringView("0.00kB/s")) {
        const double elapsed =
            std::max(1.0, (cx::platform::Clock::instance().nowMs() - operationStartMs) / 1000.0);
        const double moved = enginesCumulativeTransferredBytes() + cumulativePreviousSessionTransferredSize;
        if (moved <= 0) {
            speedShown_ = QString::fromLatin1(kUnknownFigure);
        } else {
            const double kbs = moved / 1000.0 / elapsed;
            speedShown_ = kbs < 1000 ? QString::asprintf("%.2fkB/s", kbs) : QString::asprintf("%.2fMB/s", kbs / 1000.0);
        }
        return;
    }
    speedShown_ = progressModel.transferSpeed;
}

long CaldrixCoreOperationProgressManager::calculateEstimatedTimetimeTakentransferredSize(double remaining,
                                                                                        double timeTaken,
                                                                                        double transferred) {
    if (transferred <= 0 || !std::isfinite(remaining) || !std::isfinite(timeTaken)) return -1;
    const double rate = timeTaken / transferred;
    double estimate;
    if (static_cast<int>(rateQueue.size()) < kRateSamples) {
        estimate = std::round(rate * remaining * 100.0) / 100.0;
    } else {
        estimate = std::round(rateSum_ / double(rateQueue.size()) * remaining * 100.0) / 100.0;
        rateSum_ -= rateQueue.front();
        rateQueue.pop_front();
    }
    rateQueue.push_back(rate);
    rateSum_ += rate;
    if (!std::isfinite(estimate) || estimate < 0) return -1;
    return static_cast<long>(std::ceil(estimate));
}

void CaldrixCoreOperationProgressManager::calculatedEstimatedAndElapsedTimeForBackup() {
    const qint64 ms = cx::platform::Clock::instance().nowMs() - operationStartMs;
    const double elapsed = std::max(1.0, ms / 1000.0);
    const long estimate = calculateEstimatedTimetimeTakentransferredSize(double(totalSize) - cumulativeTransferredSize,
                                                                         elapsed, cumulativeTransferredSize);
    auto hms = [](long secs) {
        secs = std::max(0L, secs);
        return TvUtility::timeDisplayFormatHourminuteseconds(int(secs / 3600), int(secs / 60 % 60), int(secs % 60));
    };
    estimatedTimeString = estimate < 0 ? QString::fromLatin1(kUnknownFigure) : hms(estimate);
    timeElapsedSeconds = elapsed;
    elapsedtime = hms(static_cast<long>(elapsed));
}

void CaldrixCoreOperationProgressManager::calculateCompletedRemainingFileCounts() {
    const quint64 done = statsModel.fileCountSuccessForEngine + statsModel.fileCountSyncForEngine;
    const bool dedup = accountKind == 1 || accountKind == 2;
    completedFileCount = QString::number(dedup ? done + statsModel.fileCountSyncFetchedFromDB : done);
    // Counted signed: more done than considered must give 0, never a wrapped number.
    const qint64 considered = qint64(statsModel.fileCountConsideredForEngine);
    qint64 remaining = 0;
    if (considered != 0) {
        const qint64 r = considered - qint64(done) - qint64(statsModel.fileCountSyncFetchedFromDB);
        remaining = r >= 0 ? r : std::max<qint64>(0, considered - qint64(done));
    }
    remainingFileCount = QString::number(remaining);
}

void CaldrixCoreOperationProgressManager::setProgressDetailsForfileNameandFileSize(const QString& path, quint64 size) {
    progressModel.totalQuotaSize = 0;
    progressModel.transferedFilePath = path;
    progressModel.filename = path;
    progressModel.fileTransferedStatus = QStringLiteral("Done");
    progressModel.tansferMode = QStringLiteral("[Sync File]");
    progressModel.filesize = QVariant::fromValue<quint64>(size);
    progressModel.fileSizeString = TvUtility::formatedFileSizeAsString(progressModel.filesize);
    progressModel.transferSpeed = QStringLiteral("0.00kB/s");
    progressModel.fileVersionNumber = QStringLiteral("-1");
    progressModel.percentageStr = QStringLiteral("100%");
    progressModel.totalBytesTransferred = 0;
}

QVariantMap CaldrixCoreOperationProgressManager::progressDetailsForOperation() const {
    const CaldrixCoreOperationProgressModel& r = progressModel;
    if (r.filename.isEmpty()) return {};
    QVariantMap d;
    auto put = [&](const char* key, const QString& v) {
        if (!v.isEmpty()) d.insert(QString::fromLatin1(key), v);
    };
    d.insert("totalsize", totalSize);
    d.insert("cumulativetransfersize", TvUtility::formatedFileSizeAsString(QVariant::fromValue<quint64>(
                                           quint64(cumulativeTransferredSize))));
    d.insert("percentage", QString::asprintf("%.0f", cumulativePercentage));
    d.insert("RemoteCumulativeSize", QString::asprintf("%.0f", cumulativeTransferredSize));
    d.insert("RemotePercentage", QString::asprintf("%.0f", cumulativePercentage));
    d.insert("RemoteTotalSize", QString::number(totalSize));
    d.insert("transferSpeed",
             QStringLiteral("%1 %2 %3")
                 .arg(TvUtility::formatedFileSizeAsString(QVariant::fromValue<quint64>(quint64(cumulativeTransferredSize))),
                      cx::operations::operationLanguageString(QStringLiteral("out of")),
                      TvUtility::formatedFileSizeAsString(QVariant::fromValue<quint64>(totalSize))));
    const QString speed = speedShown_.isEmpty() ? r.transferSpeed : speedShown_;
    d.insert("speed", speed);
    d.insert("RemoteTransferSpeed", speed);
    put("estimatedTime", estimatedTimeString);
    put("elapsedtime", elapsedtime);
    d.insert("dedupCompletedFiles", completedFileCount);
    d.insert("dedupRemainingFiles", remainingFileCount);
    put("encFilename", r.encFilename);
    put("mpcName", r.mpcName);
    put("folderID", r.folderID);
    put("checkSum", r.checkSum);
    put("Remotefilesize", r.fileSizeString.isEmpty() && r.filesize.isValid()
                              ? TvUtility::formatedFileSizeAsString(r.filesize)
                              : r.fileSizeString);
    put("VersionNumber", r.fileVersionNumber);
    put("currentFilePercent", r.percentageStr);
    put("fileTransferedStatus", r.fileTransferedStatus);
    d.insert("filename", r.filename);
    if (r.filesize.isValid()) {
        d.insert("filesize", TvUtility::formatedFileSizeAsString(r.filesize));
        d.insert("fileSizeInBytes", r.fileSizeBytes());
    }
    put("tansferMode", r.tansferMode);
    put("file_mdt", r.file_mdt);
    if (statsModel.fileCountConsideredForEngine != 0) d.insert("totalFileCount", statsModel.fileCountConsideredForEngine);
    put("version", r.version);
    put("complete_seekid", r.complete_seekid);
    put("soft_link", r.soft_link);
    put("checksum_changed", r.checksum_changed);
    put("initial_checksum", r.initial_checksum);
    d.insert("totalsize", totalSize);
    return d;
}
