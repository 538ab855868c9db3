#pragma once
// Runs one operation's input lists as several concurrent engines, in index
// order, counts retries against the limits, decides when all transfers have
// ended (one end signal) and falls back to a plain connection for the current
// job when the secure one keeps failing. Every start, completion and barrier
// decision is made on the serial queue "enginesCreationQueue".
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/platform/SerialQueue.h"
#include "daemon/operations/CaldrixCoreOperationArguments.h"
#include "daemon/operations/CaldrixCoreOperationEngineOperation.h"

class CaldrixOperationDataModel;
class CaldrixUserData;

// What the controller asks of its manager.
class CaldrixEngineControllerOperationManagerProtocol {
public:
    virtual ~CaldrixEngineControllerOperationManagerProtocol() = default;
    virtual bool shouldContinueEngineProcessing() = 0;
    virtual bool shouldCompleteEngineProcessing() = 0;
    virtual void enginesControllerDidCompleteAllEnginesProcessing() = 0;
    virtual void stopBackupAsEngineExceededRetryLimit() {}
    virtual void resetParserOutputReceived() {}
    virtual void disableSSLAndKillSSLExe() {}
    virtual bool hasPendingFailedFilesOperation() { return false; }
    virtual void completePendingFailedFilesBackupOperations() {}
    virtual bool validateCheckSumsFiles() { return true; }
    // The engines' manager; small-file engines report to the Wi-Fi transfer manager when there is one.
    virtual CaldrixEngineOperationManagerProtocol* engineManager() = 0;
    virtual CaldrixEngineOperationManagerProtocol* webdavTransferManager() { return nullptr; }
    virtual QString wifiTempDestination() { return {}; }
    virtual std::shared_ptr<CaldrixUserData> userObject() = 0;
    virtual QString profile() = 0;
    virtual int accountKind() { return 0; }
    virtual bool notifySpecialFailureState() { return false; }
    virtual bool shouldIgnoreFilePermission() { return false; }
    virtual bool shouldSlowDownProgress() { return false; }
    // Restores: "<user>@<server>::home".
    virtual QString getUserAtServerArgument() { return {}; }
    virtual bool operationStillExists() { return true; }
};

class CaldrixCoreOperationEnginesController : public CaldrixEngineControllerProtocol {
public:
    static constexpr qint64 ENGINE_RETRY_COUNT = CaldrixCoreOperationEngineOperation::ENGINE_RETRY_COUNT;
    static constexpr qint64 kOnlineRestoreRetryCount = 15;
    static constexpr qint64 kCumulativeRetryLimit = 300;
    static constexpr int kSSLRelaunchPauseMs = 3000;

    CaldrixCoreOperationEnginesController();
    ~CaldrixCoreOperationEnginesController() override;

    void setOperationData(std::shared_ptr<CaldrixOperationDataModel> data) { operationData_ = std::move(data); }
    // Any thread. Once it returns, no call into the previous delegate is under
    // way on another thread, so the caller may destroy it.
    void setDelegate(CaldrixEngineControllerOperationManagerProtocol* d);
    void setNumberOfEngines(qint64 n) { numberOfEngines_ = n; }
    qint64 numberOfEngines() const { return numberOfEngines_; }
    void initialize();
    void setPathForOperationFolder(const QString& p) { pathForOperationFolder_ = p; }
    void setEngineInputFileName(const QString& n) { engineInputFileName_ = n; }
    void setEngineArguments(const QVariantMap& args);
    QVariantMap engineArguments() const;
    void setEngineArgumentsForRsyncAccountWithDisabledSSl(const QVariantMap& args);

    // The file creators' progress: lists 0..index are written.
    void setTotalEnginefileIndex(qint64 index);
    void setTotalEnginefileLessThan3mbIndex(qint64 index);
    void startEngineForInputFileIndex(qint64 index = -1);

    qint64 perEngineRetryCount() const;
    bool shouldEngineRetry() const;
    QString inputArgFilePath(qint64 index) const;
    QString inputFilePath(qint64 index) const;
    QString outputFilePath(qint64 index) const;
    QString errorFilePath(qint64 index) const;
    // The engine's argument list (restore lists lose their head line once, here).
    QStringList argumentsWithInputFileIndex(qint64 index, QString* error = nullptr);

    // Barrier questions, answered on the serial queue.
    bool didAllEnginesCompletedProcessingAndWaiting();
    // Stops every engine now (any thread).
    void killEngineOperations();
    // Stops the engines on the serial queue, or ends at once when none runs.
    void cancelEngineOperations();
    void clearDelegateReferenceOnComplteOperation();

    // Engine callbacks.
    void engineDidReceiveRetryWithEngineNumber(long engineNumber, bool retry) override;
    void didCompleteEngineTaskWithEngineNumber(CaldrixCoreOperationEngineOperation* engine,
                                               qint64 engineRetryCount) override;
    void totalOutputFileFromEngine(quint64 count) override { totalFilesOutputFromEngine_ += count; }
    void relaunchEnginesAndDisableSSl(CaldrixCoreOperationEngineOperation* engine) override;
    bool operationStillExists() const override;

    // Counters (read on any thread; exact once the queue is idle).
    qint64 numberOfEnginesLaunched() const { return numberOfEnginesLaunched_.load(); }
    qint64 numberOfEnginesCompletedProcessing() const { return numberOfEnginesCompletedProcessing_.load(); }
    qint64 totalRetryCountofEngines() const;
    qint64 currentEnginefileIndex() const { return currentEnginefileIndex_.load(); }
    qint64 totalEnginefileIndex() const { return totalEnginefileIndex_.load(); }
    quint64 totalFilesOutputFromEngine() const { return totalFilesOutputFromEngine_.load(); }
    int endSignalCount() const { return endSignals_.load(); }
    bool isAnyEngineLaunched() const { return isAnyEngineLaunched_.load(); }
    // Engine numbers in the order engines were created, with their list index.
    std::vector<std::pair<long, qint64>> launchHistory() const;
    // What stays of each engine that completed (its per-file tables are freed
    // as soon as its results were taken).
    struct FinishedEngine {
        long engineNumber = 0;
        qint64 inputFileIndex = -1;
        qint64 retryCount = 0;
        CaldrixCoreOperationStatsModel stats;
        QStringList failedFiles;
    };
    std::vector<FinishedEngine> finishedEngines() const;
    // Engines still held (running, or stopped and not yet ended).
    std::size_t heldEngineCount();
    void writeTraceWithStringshouldWriteImmediately(const QString& text, bool flush) const;
    // Runs a block on the serial queue and waits (tests use it to let the queue settle).
    void syncOnQueue(const std::function<void()>& block) { enginesCreationQueue_.sync(block); }

private:
    // The delegate while a call into it is under way; empty once cleared.
    class DelegateRef {
    public:
        DelegateRef() = default;
        DelegateRef(const CaldrixCoreOperationEnginesController* owner,
                    CaldrixEngineControllerOperationManagerProtocol* d)
            : owner_(owner), d_(d) {}
        DelegateRef(DelegateRef&& o) noexcept : owner_(o.owner_), d_(o.d_) { o.d_ = nullptr; }
        DelegateRef(const DelegateRef&) = delete;
        DelegateRef& operator=(const DelegateRef&) = delete;
        DelegateRef& operator=(DelegateRef&&) = delete;
        ~DelegateRef();
        explicit operator bool() const { return d_ != nullptr; }
        CaldrixEngineControllerOperationManagerProtocol* operator->() const { return d_; }

    private:
        const CaldrixCoreOperationEnginesController* owner_ = nullptr;
        CaldrixEngineControllerOperationManagerProtocol* d_ = nullptr;
    };
    DelegateRef delegate() const;
    void replaceDelegate(CaldrixEngineControllerOperationManagerProtocol* d, bool waitForCalls);
    void retire(const std::shared_ptr<CaldrixCoreOperationEngineOperation>& engine);

    void startStep();
    void completionStep(CaldrixCoreOperationEngineOperation* engine, qint64 retryCount);
    void createEngineOperationWithArgumentsEngineNumberwithFileIndex(const QStringList& args, long number, qint64 index);
    void proceedForWifiWebdavBackupEnginesProcessWithEngineNumer(long number);
    void signalEnd(const QString& trace);
    void killOnQueue();
    long lowestFreeEngineNumber() const;
    cx::operations::EngineListContext listContext() const;
    bool delegateContinues() const {
        const DelegateRef d = delegate();
        return d && d->shouldContinueEngineProcessing();
    }

    std::shared_ptr<CaldrixOperationDataModel> operationData_;
    // Engines call in from their own threads while the manager sets or clears
    // it: read and counted under delegateMutex_.
    CaldrixEngineControllerOperationManagerProtocol* delegate_ = nullptr;
    mutable std::mutex delegateMutex_;
    mutable std::condition_variable delegateIdle_;
    mutable int delegateCalls_ = 0;
    qint64 numberOfEngines_ = 0;
    std::atomic<qint64> numberOfEnginesLaunched_{0}, numberOfEnginesCompletedProcessing_{0};
    qint64 totalRetryCountofEngines_ = 0;
    qint64 totalPerEngineRetryCount_ = ENGINE_RETRY_COUNT;
    std::atomic<qint64> totalEnginefileIndex_{-1}, totalEnginefileLessThan3mbIndex_{-1}, currentEnginefileIndex_{-1},
        currentEnginefileLessThan3mbIndex_{-1};
    QString pathForOperationFolder_;
    QString engineInputFileName_ = QStringLiteral("File");
    QVariantMap engineArguments_, engineArgumentsForRsyncAccountWithDisabledSSl_;
    std::atomic<bool> isAnyEngineLaunched_{false}, isLessThan3MBEngineFilesStartedProcessing_{false};
    std::atomic<quint64> totalFilesOutputFromEngine_{0};
    std::atomic<int> endSignals_{0};
    std::atomic<bool> killed_{false};
    mutable std::mutex mutex_;  // retry counter, argument dictionaries, history
    // Engines not yet completed, by number (touched on the queue only).
    std::map<long, std::shared_ptr<CaldrixCoreOperationEngineOperation>> active_;
    // Engines stopped by the SSL fallback until they have ended (touched on the queue only).
    std::vector<std::shared_ptr<CaldrixCoreOperationEngineOperation>> retired_;
    std::vector<FinishedEngine> finished_;  // guarded by mutex_
    QHash<qint64, cx::operations::RestoreListHead> restoreHeads_;
    std::vector<std::pair<long, qint64>> history_;
    cx::platform::SerialQueue enginesCreationQueue_{QStringLiteral("enginesCreationQueue")};
};
