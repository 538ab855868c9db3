#include "daemon/operations/CaldrixCoreOperationEngineOperation.h"

#include <QFile>
#include <QRegularExpression>
#include <chrono>

#include "common/platform/AtomicFile.h"
#include "common/platform/Clock.h"
#include "daemon/foundation/CaldrixProcessLib.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvUtility+Formatting.h"
#include "daemon/operations/CaldrixOperationDataModel.h"

namespace {
using Model = CaldrixOperationErrorDataModel;

// Lists compare paths without the leading root the utility leaves out.
QString normalized(const QString& p) {
    qsizetype i = 0;
    while (i < p.size() && p[i] == u'/') ++i;
    return i ? p.mid(i) : p;
}

const QLatin1StringView kUnexpectedEnd("Reason: The transfer utility ended unexpectedly.");
const QLatin1StringView kCannotStart("Reason: Unable to start the transfer utility.");
}  // namespace

CaldrixCoreOperationEngineOperation::CaldrixCoreOperationEngineOperation(long engineNumber, const QStringList& arguments)
    : engineNumber_(engineNumber), engineArguments_(arguments), runner_(this) {
    parserController_.setOpDelegate(this);
    errorParserController_.setOpDelegate(this);
}

CaldrixCoreOperationEngineOperation::~CaldrixCoreOperationEngineOperation() {
    stopEngine();
    join();
}

void CaldrixCoreOperationEngineOperation::start() {
    thread_.reset(QThread::create([this] { main(); }));
    thread_->setObjectName(QStringLiteral("engine-%1").arg(engineNumber_));
    executing_ = true;
    thread_->start();
}

void CaldrixCoreOperationEngineOperation::join() {
    if (thread_ && QThread::currentThread() != thread_.get()) thread_->wait();
}

void CaldrixCoreOperationEngineOperation::releasePerFileTables() {
    // swap, not clear: clear keeps a hash's buckets.
    QHash<QString, quint64>().swap(engineBackupFileList);
    QHash<QString, quint64>().swap(engineSyncBackupFileList);
    QStringList().swap(engineSkippedFileList);
    QStringList().swap(engineErrorLogsFileList);
    QStringList().swap(skippingNonRegularFileList);
    QSet<QString>().swap(failureSet_);
    QSet<QString>().swap(skippedSet_);
    QSet<QString>().swap(errorLogsSet_);
}

void CaldrixCoreOperationEngineOperation::writeTraceWithStringshouldWriteImmediately(const QString& text,
                                                                                    bool flush) const {
    TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(
        QStringLiteral("[%1] %2 No : %3 | %4 ")
            .arg(cx::operations::operationNameForTrace(engineOperationType_),
                 parserType == 1 ? QStringLiteral("Link Engine") : QStringLiteral("Engine"))
            .arg(engineNumber_)
            .arg(text),
        flush);
}

void CaldrixCoreOperationEngineOperation::stopEngine() {
    engineStopped_ = true;
    {
        std::lock_guard<std::mutex> g(conditionMutex_);
    }
    condition_.notify_all();
    if (executing_.load()) {
        runner_.stopProcess();
        parserController_.setShouldStopParsing(true);
    }
}

void CaldrixCoreOperationEngineOperation::main() {
    if (cancelled_.load() || engineStopped_.load()) {
        writeTraceWithStringshouldWriteImmediately(
            QStringLiteral("Operation stopped before it started executing : terminate engine"), true);
        terminateEngineProcessing();
    } else {
        runOnce();
    }
    executing_ = false;
    finished_ = true;
    // The completion block: after everything else the engine does.
    if (completionSet_ && engineControllerDelegate && !superseded_.load())
        engineControllerDelegate->didCompleteEngineTaskWithEngineNumber(this, engineRetryCount_.load());
}

void CaldrixCoreOperationEngineOperation::runOnce() {
    for (;;) {
        if (isEngineRetrying_) resetArgumentsForRetryOperation();
        isEngineRetrying_ = false;
        isEngineRetryingForServiceNotKnow_ = false;
        runReportedError_ = false;
        ++runCount_;
        runner_.setOutDataFilePath(outputFilePath);
        runner_.setErrorDataFilePath(errorFilePath);
        runner_.setArguments(engineArguments_);
        runner_.setEnvironment(environment);
        runner_.startProcess();

        if (cancelled_.load()) {
            terminateEngineProcessing();
            return;
        }
        // A run that died without telling why is never a success.
        if (runner_.exitedAbnormally() && !runReportedError_ && !engineStopped_.load()) {
            Model r;
            if (shouldEngineRetry && runner_.startError().isEmpty()) {
                r.setFailureType(Model::EFailureRetry);
                r.setErrorDescription(kUnexpectedEnd);
                writeTraceWithStringshouldWriteImmediately(
                    QStringLiteral("Utility ended with status %1 without an error text").arg(runner_.terminationStatus()),
                    true);
            } else {
                r.setFailureType(Model::EFailureCritical);
                r.setErrorDescription(runner_.startError().isEmpty() ? QString(kUnexpectedEnd) : QString(kCannotStart));
            }
            handleErrorRecord(r);
        }
        if (shouldEngineRetry && isEngineRetrying_ && engineRetryCount_.load() <= totalPerEngineRetryCount &&
            !engineStopped_.load()) {
            writeTraceWithStringshouldWriteImmediately(
                QStringLiteral("Entered in retrying mode for Engine Retrying Count: %1 | Retry time: %2| Per Engine Retry "
                               "count: %3")
                    .arg(engineRetryCount_.load())
                    .arg(ENGINE_RETRY_TIME)
                    .arg(totalPerEngineRetryCount),
                true);
            waitForRetry();
            if (cancelled_.load() || engineStopped_.load()) {
                writeTraceWithStringshouldWriteImmediately(
                    QStringLiteral("Terminate engine operation if cancelled during retrying"), true);
                terminateEngineProcessing();
                return;
            }
            if (isSSL && engineRetryCount_.load() > kSSLFallbackRetries && engineControllerDelegate) {
                superseded_ = true;
                engineControllerDelegate->relaunchEnginesAndDisableSSl(this);
                return;
            }
            writeTraceWithStringshouldWriteImmediately(QStringLiteral("Starting Engine again after retry time"), true);
            parserController_.resetParserController();
            parserController_.setShouldSkipAlreadyProcessedPath(true);
            errorParserController_.resetParserController();
            continue;
        }
        finishProcessing();
        return;
    }
}

bool CaldrixCoreOperationEngineOperation::waitForRetry() {
    // A predicate wait: a stop that came before the wait ends it at once.
    const qint64 ms = cx::platform::Clock::instance().scaledMs(ENGINE_RETRY_TIME * 1000);
    std::unique_lock<std::mutex> lock(conditionMutex_);
    return condition_.wait_for(lock, std::chrono::milliseconds(std::max<qint64>(0, ms)),
                               [this] { return engineStopped_.load() || cancelled_.load(); });
}

void CaldrixCoreOperationEngineOperation::finishProcessing() {
    if (!cx::foundation::runnerShouldRetainFiles()) {
        if (!inputFilePath.isEmpty()) QFile::remove(inputFilePath);
        if (engineOperationType_ >= 0 && engineOperationType_ <= 3 && !argumentsFilePath.isEmpty())
            QFile::remove(argumentsFilePath);
    }
    stats_.permissionDeniedErrorForFiles = quint64(filePermissionError_);
    if (!skippingNonRegularFileList.isEmpty()) processSkippingNonRegularFileError();
    if (managerDelegate) {
        CaldrixEngineDetails d = details();
        if (!updateRetainFailureFileList.isEmpty()) {
            d.engineUpdateRetainFailureList = updateRetainFailureFileList;
            qint64 size = 0;
            for (const QString& f : updateRetainFailureFileList) size += qint64(engineBackupFileList.value(normalized(f), 0));
            d.backedupSize = size;
        }
        managerDelegate->engineDidCompleteProcessingwithEngineDetails(d);
    }
    if (engineControllerDelegate)
        engineControllerDelegate->totalOutputFileFromEngine(quint64(engineBackupFileList.size() + engineSyncBackupFileList.size() +
                                                                    engineSkippedFileList.size() + engineFailureFileList.size()));
    readjustCounts();
    completionSet_ = true;
}

void CaldrixCoreOperationEngineOperation::terminateEngineProcessing() {
    writeTraceWithStringshouldWriteImmediately(QStringLiteral("Terminate Engine Processing"), true);
    if (engineControllerDelegate && engineControllerDelegate->operationStillExists()) completionSet_ = true;
}

CaldrixEngineDetails CaldrixCoreOperationEngineOperation::details() const {
    CaldrixEngineDetails d;
    d.engineDetails = stats_;
    d.engineNumber = engineNumber_;
    return d;
}

bool CaldrixCoreOperationEngineOperation::containsFileInBackupList(const QString& p) const {
    return engineBackupFileList.contains(normalized(p));
}
bool CaldrixCoreOperationEngineOperation::containsFileInSyncList(const QString& p) const {
    return engineSyncBackupFileList.contains(normalized(p));
}
bool CaldrixCoreOperationEngineOperation::containsFileInSkippedList(const QString& t) const { return skippedSet_.contains(t); }
bool CaldrixCoreOperationEngineOperation::containsFileInFailureList(const QString& t) const {
    return failureSet_.contains(t.startsWith(QLatin1StringView("Info: ")) ? parsedString(t) : t);
}
bool CaldrixCoreOperationEngineOperation::containsFileInErrorLogsList(const QString& t) const {
    return errorLogsSet_.contains(t.startsWith(QLatin1StringView("Info: ")) ? parsedString(t) : t);
}

QString CaldrixCoreOperationEngineOperation::parsedString(const QString& text) {
    static const QRegularExpression brackets(QStringLiteral("\\[[^\\]]*\\]"));
    QString s = text;
    s.remove(brackets);
    s.remove(QStringLiteral("Info: "));
    if (s.startsWith(u' ')) s.remove(u' ');
    return s;
}

void CaldrixCoreOperationEngineOperation::taskDidReceiveDataforEngine(const QString& text,
                                                                      CaldrixCoreOperationProcessLib*) {
    if (cancelled_.load()) return;
    if (isEngineRetrying_)
        writeTraceWithStringshouldWriteImmediately(
            QStringLiteral("Retry Flag set  But task received with data %1").arg(text.size()), true);
    engineRetryCount_ = 0;
    if (parserType == 1) parserController_.parseLinkOutputForEngine(text);
    else parserController_.parseOutputForEngine(text);
}

void CaldrixCoreOperationEngineOperation::taskDidReceiveOutputLinesforEngine(QByteArrayView lines,
                                                                             CaldrixCoreOperationProcessLib* runner) {
    // Link runs and a retry's trace read the decoded text; progress lines are read as bytes.
    if (parserType == 1 || isEngineRetrying_) {
        taskDidReceiveDataforEngine(cx::transfer::Utf8LineDecoder::decodeLines(lines), runner);
        return;
    }
    if (cancelled_.load()) return;
    engineRetryCount_ = 0;
    parserController_.parseOutputLinesForEngine(lines);
}

void CaldrixCoreOperationEngineOperation::taskDidReceiveErrorforEngine(const QString& received,
                                                                       CaldrixCoreOperationProcessLib* runner) {
    if (cancelled_.load()) return;
    if (!runner_.startError().isEmpty()) return;  // judged after the run
    if (parserType == 1) {
        errorParserController_.parseLinkErrorString(received, runner->terminationStatus());
        return;
    }
    QString text = received;
    if (text.contains(QLatin1StringView("failed verification"), Qt::CaseInsensitive)) {
        // One phrase for the retained-update case, the one the reason table knows.
        QStringList lines = text.split(u'\n');
        for (QString& l : lines) {
            const qsizetype i = l.indexOf(QLatin1StringView("failed verification"));
            if (i >= 0) l = l.left(i) + QStringLiteral("failed verification -- update retained (will try again).");
        }
        TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(
            QStringLiteral("old taskDidReceiveError output: %1").arg(text), true);
        text = lines.join(u'\n');
        TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(
            QStringLiteral("Modified taskDidReceiveError output: %1").arg(text), true);
    }
    writeTraceWithStringshouldWriteImmediately(QStringLiteral("Engine Task encountered an error: %1").arg(text.trimmed()),
                                               true);
    errorParserController_.parseErrorString(text, runner->terminationStatus());
}

void CaldrixCoreOperationEngineOperation::parserDidReceiveProgressForFileData(const CaldrixCoreOperationProgressModel& r,
                                                                             std::optional<bool> syncFile) {
    if (cancelled_.load()) return;
    if (syncFile) {
        const QString key = normalized(r.transferedFilePath);
        if (*syncFile) {
            ++stats_.fileCountSyncForEngine;
            stats_.totalSyncFileSizeForEngine += r.fileSizeBytes();
            engineSyncBackupFileList.insert(key, r.fileSizeBytes());
        } else {
            ++stats_.fileCountSuccessForEngine;
            stats_.totalBackedUpFileSizeForEngine += r.fileSizeBytes();
            engineBackupFileList.insert(key, r.fileSizeBytes());
        }
    }
    if (managerDelegate) {
        CaldrixEngineDetails d = details();
        d.syncFile = syncFile;
        managerDelegate->engineDidRecieveProgressForFileDatawithEngineDetails(r, d);
    }
}

void CaldrixCoreOperationEngineOperation::errorParserDidReceiveErrorForFileData(CaldrixOperationErrorDataModel* record) {
    if (!record || cancelled_.load()) return;
    handleErrorRecord(*record);
}

void CaldrixCoreOperationEngineOperation::handleErrorRecord(const CaldrixOperationErrorDataModel& record) {
    runReportedError_ = true;
    const QString key = record.errorFileName().isEmpty() ? record.errorDescription() : record.errorFileName();
    bool accepted = true;
    switch (record.FailureType()) {
    case Model::EFailureRetry: retryStep(record); break;
    case Model::EFailureSkip: {
        if (record.specialErrorCase() == 1001) {
            QString p = key;
            p.remove(u'[').remove(u']');
            if (p.size() > 1 && p.startsWith(u'/')) p = p.mid(1);
            if (containsFileInBackupList(p) || containsFileInSyncList(p)) {
                accepted = false;
                break;
            }
        }
        if (key.isEmpty() || skippedSet_.contains(key)) accepted = false;
        else {
            engineSkippedFileList.append(key);
            skippedSet_.insert(key);
        }
        break;
    }
    case Model::EFailureFailure:
    case Model::EFailureAbort: {
        const QString cmp = key.startsWith(QLatin1StringView("Info: ")) ? parsedString(key) : key;
        if (key.isEmpty() || failureSet_.contains(cmp)) accepted = false;
        else {
            engineFailureFileList.append(key);
            failureSet_.insert(cmp);
            if (record.FailureType() == Model::EFailureFailure && record.errorCode() == 1012)
                updateRetainFailureFileList.append(record.errorFileName());
            ++stats_.fileCountFailureForEngine;
        }
        break;
    }
    default: break;
    }
    if (record.errorDescription().isEmpty()) return;
    if (accepted && !errorLogsSet_.contains(record.errorDescription())) {
        errorLogsSet_.insert(record.errorDescription());
        engineErrorLogsFileList.append(record.errorDescription());
        if (managerDelegate) managerDelegate->engineDidReceiveErrorForFileDatawithEngineDetails(record, details());
    }
}

void CaldrixCoreOperationEngineOperation::retryStep(const CaldrixOperationErrorDataModel& record) {
    if (record.errorDescription().contains(QLatin1StringView("nodename nor servname provided, or not known")))
        isEngineRetryingForServiceNotKnow_ = true;
    isEngineRetrying_ = true;
    ++engineRetryCount_;
    writeTraceWithStringshouldWriteImmediately(
        QStringLiteral("Retry for engine with retry count: %1").arg(engineRetryCount_.load()), true);
    if (engineControllerDelegate) engineControllerDelegate->engineDidReceiveRetryWithEngineNumber(engineNumber_, true);
    if (managerDelegate) managerDelegate->engineDidReceiveErrorForFileDatawithEngineDetails(record, details());
}

void CaldrixCoreOperationEngineOperation::willSendToCollectLinkFailedDetails(const QVariantList& records) {
    if (managerDelegate) managerDelegate->shouldSendToCollectLinkFailedDetails(records);
}

bool CaldrixCoreOperationEngineOperation::resetArgumentsForRetryOperation() {
    QFile f(argumentsFilePath);
    if (argumentsFilePath.isEmpty() || !f.open(QIODevice::ReadOnly)) return false;
    QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
    f.close();
    const qsizetype server = (engineOperationType_ == 0 || engineOperationType_ == 1) ? lines.size() - 1 : lines.size() - 2;
    if (server < 1) return false;
    if (isEngineRetryingForServiceNotKnow_ && !zebServerIP.isEmpty() && !serverIP.isEmpty())
        lines[server].replace(zebServerIP, serverIP);
    lines[server - 1] = QStringLiteral("--port=4437");
    return cx::platform::writeFileAtomically(argumentsFilePath, lines.join(u'\n').toUtf8(), 0600);
}

void CaldrixCoreOperationEngineOperation::processSkippingNonRegularFileError() {
    const QLatin1StringView prefix("skipping non-regular file ");
    for (const QString& entry : std::as_const(skippingNonRegularFileList)) {
        if (!entry.startsWith(prefix)) continue;
        QString path = entry.mid(prefix.size() + 1);
        if (path.endsWith(u'"')) path.chop(1);
        Model r;
        r.setFailureType(Model::EFailureFailure);
        r.setErrorFileName(QStringLiteral("[%1]").arg(path));
        r.setErrorDescription(QStringLiteral("Error Info: [%1] [%2] %3")
                                  .arg(TvUtility::getSessionLogTime().toUpper(), path,
                                       QStringLiteral("Reason: skipping non-regular file")));
        handleErrorRecord(r);
    }
}

void CaldrixCoreOperationEngineOperation::readjustCounts() {
    // Hash lookups keep this linear in the list sizes.
    qint64 considered = 0;
    QSet<QString> failureNorm;
    for (const QString& f : std::as_const(engineFailureFileList)) failureNorm.insert(normalized(f));
    for (const QString& s : std::as_const(engineSkippedFileList)) {
        const QString n = normalized(s);
        if (engineBackupFileList.contains(n)) ++considered;
        if (engineSyncBackupFileList.contains(n)) ++considered;
        if (failureNorm.contains(n)) ++considered;
    }
    qint64 failure = 0;
    QSet<QString> retained;
    for (const QString& f : std::as_const(updateRetainFailureFileList)) retained.insert(f);
    QHash<QString, int> failures;
    for (const QString& f : std::as_const(engineFailureFileList))
        if (!retained.contains(f)) ++failures[normalized(f)];
    QHash<QString, int> retainedCount;
    for (const QString& f : std::as_const(updateRetainFailureFileList)) ++retainedCount[normalized(f)];
    for (auto it = engineBackupFileList.cbegin(); it != engineBackupFileList.cend(); ++it) {
        const int n = failures.value(it.key(), 0);
        if (n >= 2) failure += n - 1;
        const int m = retainedCount.value(it.key(), 0);
        if (m >= 2) failure += m - 1;
    }
    writeTraceWithStringshouldWriteImmediately(
        QStringLiteral("readjustCount:%1 readjustFailureCount:%2 ").arg(considered).arg(failure), true);
    if ((considered > 0 || failure > 0) && managerDelegate) managerDelegate->reAdjustConsideredFilesCount(considered, failure);
}
