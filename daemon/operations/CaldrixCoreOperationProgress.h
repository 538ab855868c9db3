#pragma once
// One file's progress record, the operation's counters, and the figures the
// user sees (bytes done, percentage, speed, elapsed and remaining time, file
// counts) built into the "progressData" dictionary.
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QVariantMap>
#include <cstdint>
#include <deque>
#include <utility>

class CaldrixCoreOperationProgressModel;

// Texts of a parsed output line that a record has not made yet (checksums,
// versions, speed...): most lines are counted and never shown, so a parser
// leaves them in its line and makes them only when the record is read whole.
class CaldrixProgressDeferredTexts {
public:
    virtual void fillDeferredTexts(CaldrixCoreOperationProgressModel* record) const = 0;

protected:
    ~CaldrixProgressDeferredTexts() = default;
};

struct CaldrixCoreOperationProgressFields {
    QString encFilename, mpcName, folderID, checkSum, fileTransferedStatus, filename;
    QVariant filesize;  // bytes (number); invalid when unknown
    QString tansferMode, fileVersionNumber, transferSpeed, transferedFilePath, fileSizeString, percentageStr;
    double totalBytesTransferred = 0;
    double totalQuotaSize = 0;
    QString version, complete_seekid, soft_link, checksum_changed, initial_checksum;
    bool gotParseOutPut = false;
    QString file_mdt;
};

// A record straight from a parser may still have texts in the parser's line
// (see CaldrixProgressDeferredTexts); it is only handed out for the length of
// a call. Those texts are made when the record is copied and by
// resolveDeferredTexts(), which whoever reads checkSum, fileVersionNumber,
// version, complete_seekid, soft_link, checksum_changed, initial_checksum,
// file_mdt, encFilename, mpcName, folderID or transferSpeed of a record it was
// handed calls first.
class CaldrixCoreOperationProgressModel : public CaldrixCoreOperationProgressFields {
public:
    CaldrixCoreOperationProgressModel() = default;
    CaldrixCoreOperationProgressModel(const CaldrixCoreOperationProgressModel& o)
        : CaldrixCoreOperationProgressFields((o.resolveDeferredTexts(), o)) {}
    CaldrixCoreOperationProgressModel(CaldrixCoreOperationProgressModel&& o)
        : CaldrixCoreOperationProgressFields((o.resolveDeferredTexts(), std::move(o))) {}
    CaldrixCoreOperationProgressModel& operator=(const CaldrixCoreOperationProgressModel& o) {
        o.resolveDeferredTexts();
        CaldrixCoreOperationProgressFields::operator=(o);
        deferred_ = nullptr;
        return *this;
    }
    CaldrixCoreOperationProgressModel& operator=(CaldrixCoreOperationProgressModel&& o) {
        o.resolveDeferredTexts();
        CaldrixCoreOperationProgressFields::operator=(std::move(o));
        deferred_ = nullptr;
        return *this;
    }
    ~CaldrixCoreOperationProgressModel() = default;

    quint64 fileSizeBytes() const { return filesize.isValid() ? filesize.toULongLong() : 0; }
    // A copy starts with quota and parse flag cleared.
    CaldrixCoreOperationProgressModel copy() const {
        CaldrixCoreOperationProgressModel c = *this;
        c.totalQuotaSize = 0;
        c.gotParseOutPut = false;
        return c;
    }

    // Makes the texts still in the parser's line (nothing when there are none).
    void resolveDeferredTexts() const {
        if (!deferred_) return;
        const CaldrixProgressDeferredTexts* d = deferred_;
        deferred_ = nullptr;
        // Only a parser's own (non-const) record carries deferred texts.
        d->fillDeferredTexts(const_cast<CaldrixCoreOperationProgressModel*>(this));
    }
    bool hasDeferredTexts() const { return deferred_ != nullptr; }
    // The parser's side: the texts stay with `source` until resolved; the
    // source outlives every use of the record that does not resolve it.
    void deferTexts(const CaldrixProgressDeferredTexts* source) { deferred_ = source; }

private:
    mutable const CaldrixProgressDeferredTexts* deferred_ = nullptr;
};

struct CaldrixCoreOperationStatsModel {
    quint64 fileCountConsideredForEngine = 0;
    quint64 fileCountSuccessForEngine = 0;
    quint64 fileCountSyncForEngine = 0;
    quint64 fileCountFailureForEngine = 0;
    quint64 totalBackedUpFileSizeForEngine = 0;
    quint64 totalSyncFileSizeForEngine = 0;
    quint64 fileCountSyncFetchedFromDB = 0;
    quint64 totalBackedUpSizeConsideredForEngine = 0;
    quint64 totalLinkedUpSizeConsideredForEngine = 0;
    double totalQuotaSize = 0;
    quint64 fileCountSpecialErrorForEngine = 0;
    bool didFailureCountMismatchOccur = false;
    quint64 permissionDeniedErrorForFiles = 0;
    quint64 permissionDeniedCount = 0;

    // The "statsData" of a completion: every counter under its field name.
    QVariantMap toDictionary() const;
};

class CaldrixCoreOperationProgressManager {
public:
    static constexpr int kRateSamples = 100;
    // Shown where a figure is not known yet (no bytes moved, no rate).
    static constexpr char kUnknownFigure[] = "--";

    CaldrixCoreOperationProgressManager();

    // {"progressModelData", "statsModelData", "engineNumber"} as a typed call.
    void showProgressDetailsForBackedUpData(const CaldrixCoreOperationProgressModel& record,
                                            const CaldrixCoreOperationStatsModel& stats, long engineNumber);
    // Empty when the record has no file name.
    QVariantMap progressDetailsForOperation() const;
    // The shown figures brought up to the given counts, keeping the last shown file.
    void refreshFiguresWithStats(const CaldrixCoreOperationStatsModel& stats);

    void updateBytesTransferredDetailsforEngine(long engine);
    // Keeps the engine's highest count of bytes moved.
    void updateBytesTransferredDetailsforEngine(long engine, double bytes);
    void removeBytesTransferredDetailsforEngine(long engine);
    double enginesCumulativeTransferredBytes() const;
    void calculatePercentageCompeltion();
    void calculateAndUpdateTransferSpeedWithTotalSize();
    void calculatedEstimatedAndElapsedTimeForBackup();
    // Seconds; -1 when no estimate can be made yet.
    long calculateEstimatedTimetimeTakentransferredSize(double remaining, double timeTaken, double transferred);
    void calculateCompletedRemainingFileCounts();
    void setUserNameForDedup(const QString& user) { userName = user; }
    void setProgressDetailsForfileNameandFileSize(const QString& path, quint64 size);

    // Account kind of the user (0 ordinary, 1/2 deduplicating, 3 rsync); set by the manager.
    int accountKind = 0;

    CaldrixCoreOperationProgressModel progressModel;
    CaldrixCoreOperationStatsModel statsModel;
    qint64 operationStartMs = 0;  // Clock::nowMs at the start
    double timeElapsedSeconds = 0;
    QString elapsedtime, estimatedTimeString, completedFileCount, remainingFileCount;
    double cumulativeTransferredSize = 0;
    double cumulativePreviousSessionTransferredSize = 0;
    double cumulativePercentage = 0;
    quint64 totalSize = 0;
    QHash<long, double> totalBytesTransferredDict;
    QString userName;
    std::deque<double> rateQueue;

private:
    double rateSum_ = 0;  // running sum of rateQueue, so the mean costs nothing per file
    QString speedShown_;
};
