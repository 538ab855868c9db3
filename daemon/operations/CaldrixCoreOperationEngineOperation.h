#pragma once
// One engine of an operation: runs the transfer utility over one input list on
// a thread of its own, sorts the per-file results into its lists and counters,
// reports them to the manager, retries after network errors and tells its
// controller when it has finished.
#include <QHash>
#include <QProcessEnvironment>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "common/transfer/CaldrixOperationErrorDataModel.h"
#include "daemon/operations/CaldrixCoreOperationOutputParserController.h"
#include "daemon/operations/CaldrixCoreOperationProcessLib.h"
#include "daemon/operations/CaldrixCoreOperationProgress.h"
#include "daemon/transfer/CaldrixCoreOperationErrorParserController.h"

class CaldrixCoreOperationEngineOperation;

// The details an engine sends with its reports.
struct CaldrixEngineDetails {
    CaldrixCoreOperationStatsModel engineDetails;
    long engineNumber = 0;
    std::optional<bool> syncFile;
    QStringList engineUpdateRetainFailureList;
    qint64 backedupSize = 0;
};

// The manager side (called on the engine's thread).
class CaldrixEngineOperationManagerProtocol {
public:
    virtual ~CaldrixEngineOperationManagerProtocol() = default;
    virtual void engineDidRecieveProgressForFileDatawithEngineDetails(const CaldrixCoreOperationProgressModel& record,
                                                                      const CaldrixEngineDetails& details) = 0;
    virtual void engineDidReceiveErrorForFileDatawithEngineDetails(const CaldrixOperationErrorDataModel& record,
                                                                   const CaldrixEngineDetails& details) = 0;
    virtual void engineDidCompleteProcessingwithEngineDetails(const CaldrixEngineDetails& details) = 0;
    virtual void reAdjustConsideredFilesCount(qint64 consideredFileCount, qint64 failureFileCount) = 0;
    virtual void shouldSendToCollectLinkFailedDetails(const QVariantList&) {}
};

// The controller side.
class CaldrixEngineControllerProtocol {
public:
    virtual ~CaldrixEngineControllerProtocol() = default;
    virtual void engineDidReceiveRetryWithEngineNumber(long engineNumber, bool retry) {}
    // The engine's thread is ending; called once per engine that completes.
    virtual void didCompleteEngineTaskWithEngineNumber(CaldrixCoreOperationEngineOperation* engine,
                                                       qint64 engineRetryCount) = 0;
    virtual void totalOutputFileFromEngine(quint64 count) {}
    // SSL fallback; the engine ends without a completion of its own.
    virtual void relaunchEnginesAndDisableSSl(CaldrixCoreOperationEngineOperation* engine) {}
    // Whether the coordinator still holds the engine's operation.
    virtual bool operationStillExists() const { return true; }
};

class CaldrixCoreOperationEngineOperation : public CaldrixCoreOperationProcessLibProtocol,
                                            public CaldrixOutputParserEngine,
                                            public CaldrixErrorParserEngine {
public:
    static constexpr qint64 ENGINE_RETRY_COUNT = 100;
    static constexpr qint64 ENGINE_RETRY_TIME = 120;
    static constexpr qint64 kSSLFallbackRetries = 3;

    CaldrixCoreOperationEngineOperation(long engineNumber, const QStringList& arguments);
    ~CaldrixCoreOperationEngineOperation() override;

    // Set by the creator before start().
    CaldrixEngineOperationManagerProtocol* managerDelegate = nullptr;
    CaldrixEngineControllerProtocol* engineControllerDelegate = nullptr;
    bool shouldEngineRetry = false;
    qint64 totalPerEngineRetryCount = ENGINE_RETRY_COUNT;
    int parserType = 0;  // 0 backup or restore, 1 link
    int engineOperationType_ = 0, engineOperationDetailedType = 0;
    int accountKind_ = 0;
    QString inputFilePath, outputFilePath, errorFilePath, argumentsFilePath;
    std::optional<QProcessEnvironment> environment;
    QString userName, profileName, serverRoot, zebServerIP, serverIP;
    bool isSSL = false;
    bool notifySpecialFailureState = false, shouldIgnoreFilePermission = false, shouldSlowDownProgress = false;
    qint64 inputFileIndex = -1;

    long engineNumber() const override { return engineNumber_; }
    QStringList engineArguments() const { return engineArguments_; }
    int engineOperationType() const override { return engineOperationType_; }
    int accountKind() const override { return accountKind_; }

    // Runs main() on a new thread.
    void start();
    // Waits for the thread to end (never from the engine's own thread).
    void join();
    bool isExecuting() const { return executing_.load(); }
    bool isFinished() const { return finished_.load(); }
    // The operation queue's cancel: no new output is taken, the run ends.
    void cancel() { cancelled_ = true; }
    bool isCancelled() const { return cancelled_.load(); }
    // Any thread: wakes a retry wait and kills the child.
    void stopEngine();
    // Stopped by the SSL fallback: its completion is no longer counted.
    void setSuperseded() { superseded_ = true; }
    bool isSuperseded() const { return superseded_.load(); }

    // Parser queries.
    bool containsFileInBackupList(const QString& path) const override;
    bool containsFileInSyncList(const QString& path) const override;
    bool containsFileInSkippedList(const QString& text) const;
    bool containsFileInFailureList(const QString& text) const;
    bool containsFileInErrorLogsList(const QString& text) const;
    static QString parsedString(const QString& text);

    // Runner callbacks.
    void taskDidReceiveDataforEngine(const QString& text, CaldrixCoreOperationProcessLib* runner) override;
    void taskDidReceiveOutputLinesforEngine(QByteArrayView lines, CaldrixCoreOperationProcessLib* runner) override;
    void taskDidReceiveErrorforEngine(const QString& text, CaldrixCoreOperationProcessLib* runner) override;
    void taskDidFinishedForEngine(CaldrixCoreOperationProcessLib* runner) override {}
    bool taskCancelledDuringExecution() override { return engineStopped_.load(); }

    // Parser callbacks.
    void parserDidReceiveProgressForFileData(const CaldrixCoreOperationProgressModel& record,
                                             std::optional<bool> syncFile) override;
    void addSkippingNonRegularFile(const QString& line) override { skippingNonRegularFileList.append(line); }
    void parserTrace(const QString& text) override { writeTraceWithStringshouldWriteImmediately(text, true); }
    void errorParserDidReceiveErrorForFileData(CaldrixOperationErrorDataModel* record) override;
    qint64 filePermissionError() const override { return filePermissionError_; }
    void setFilePermissionError(qint64 v) override { filePermissionError_ = v; }
    void willSendToCollectLinkFailedDetails(const QVariantList& records) override;

    // State, read by tests and the controller once the engine has ended.
    qint64 engineRetryCount() const { return engineRetryCount_.load(); }
    int runCount() const { return runCount_; }
    const CaldrixCoreOperationStatsModel& engineStatsModel() const { return stats_; }
    QHash<QString, quint64> engineBackupFileList, engineSyncBackupFileList;
    QStringList engineSkippedFileList, engineFailureFileList, updateRetainFailureFileList, engineErrorLogsFileList,
        skippingNonRegularFileList;

    // Frees the per-file tables (lists, sets, parser state) once the engine has
    // ended and its results were taken; the counters and the failed files stay.
    // Only after join().
    void releasePerFileTables();

    // The argument-file rewrite of a retry (port, and the server's address after
    // a name-resolution failure); false when the file could not be rewritten.
    bool resetArgumentsForRetryOperation();
    void writeTraceWithStringshouldWriteImmediately(const QString& text, bool flush) const;

private:
    void main();
    void runOnce();
    void finishProcessing();
    void terminateEngineProcessing();
    void processSkippingNonRegularFileError();
    void readjustCounts();
    void handleErrorRecord(const CaldrixOperationErrorDataModel& record);
    void retryStep(const CaldrixOperationErrorDataModel& record);
    CaldrixEngineDetails details() const;
    bool waitForRetry();

    long engineNumber_;
    QStringList engineArguments_;
    CaldrixCoreOperationProcessLib runner_;
    CaldrixCoreOperationOutputParserController parserController_;
    CaldrixCoreOperationErrorParserController errorParserController_;
    CaldrixCoreOperationStatsModel stats_;
    QSet<QString> failureSet_, skippedSet_, errorLogsSet_;
    std::unique_ptr<QThread> thread_;
    std::atomic<bool> cancelled_{false}, engineStopped_{false}, executing_{false}, finished_{false},
        superseded_{false};
    std::atomic<qint64> engineRetryCount_{0};
    bool isEngineRetrying_ = false, isEngineRetryingForServiceNotKnow_ = false;
    bool runReportedError_ = false;  // any classified error in the current run
    bool completionSet_ = false;
    int runCount_ = 0;
    qint64 filePermissionError_ = 0;
    std::mutex conditionMutex_;
    std::condition_variable condition_;
};
