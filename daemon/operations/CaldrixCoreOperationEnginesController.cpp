#include "daemon/operations/CaldrixCoreOperationEnginesController.h"

#include <QThread>

#include "common/platform/Clock.h"
#include "common/transfer/TransferRunnerCore.h"
#include "daemon/foundation/CaldrixUserData.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/operations/CaldrixOperationDataModel.h"

using cx::operations::keyForTemplate;

namespace {
// Calls into a delegate under way on this thread, per controller: a thread that
// clears the delegate from inside such a call must not wait for itself.
thread_local std::map<const void*, int> tlsDelegateCalls;
}  // namespace

CaldrixCoreOperationEnginesController::DelegateRef CaldrixCoreOperationEnginesController::delegate() const {
    std::lock_guard<std::mutex> g(delegateMutex_);
    if (!delegate_) return {};
    ++delegateCalls_;
    ++tlsDelegateCalls[this];
    return DelegateRef(this, delegate_);
}

CaldrixCoreOperationEnginesController::DelegateRef::~DelegateRef() {
    if (!d_) return;
    std::lock_guard<std::mutex> g(owner_->delegateMutex_);
    --owner_->delegateCalls_;
    if (--tlsDelegateCalls[owner_] == 0) tlsDelegateCalls.erase(owner_);
    owner_->delegateIdle_.notify_all();
}

void CaldrixCoreOperationEnginesController::replaceDelegate(CaldrixEngineControllerOperationManagerProtocol* d,
                                                            bool waitForCalls) {
    std::unique_lock<std::mutex> g(delegateMutex_);
    delegate_ = d;
    if (!waitForCalls) return;
    const auto it = tlsDelegateCalls.find(this);
    const int own = it == tlsDelegateCalls.end() ? 0 : it->second;
    delegateIdle_.wait(g, [&] { return delegateCalls_ == own; });
}

void CaldrixCoreOperationEnginesController::setDelegate(CaldrixEngineControllerOperationManagerProtocol* d) {
    replaceDelegate(d, true);
}

CaldrixCoreOperationEnginesController::CaldrixCoreOperationEnginesController() = default;

CaldrixCoreOperationEnginesController::~CaldrixCoreOperationEnginesController() {
    // No engine thread may still be inside the manager when it goes.
    replaceDelegate(nullptr, true);
    killed_ = true;
    std::vector<std::shared_ptr<CaldrixCoreOperationEngineOperation>> engines;
    enginesCreationQueue_.sync([&] {
        for (auto& [n, e] : active_) engines.push_back(e);
        engines.insert(engines.end(), retired_.begin(), retired_.end());
    });
    for (auto& e : engines) {
        e->cancel();
        e->stopEngine();
    }
    for (auto& e : engines) e->join();
}

void CaldrixCoreOperationEnginesController::writeTraceWithStringshouldWriteImmediately(const QString& text,
                                                                                      bool flush) const {
    TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(
        QStringLiteral("[%1] %2 ").arg(operationData_ ? operationData_->operationNameForTrace() : QString(), text), flush);
}

void CaldrixCoreOperationEnginesController::initialize() {
    if (operationData_) operationData_->setEnginesProcessingState(EEnginesPrepared);
    totalPerEngineRetryCount_ = perEngineRetryCount();
    if (numberOfEngines_ < 1) numberOfEngines_ = 1;
    writeTraceWithStringshouldWriteImmediately(
        QStringLiteral("Number of engines configured for [%1] operation is :%2 | Retry threshold count per engine is : "
                       "%3|Retry Cumulative threshold count is: %4")
            .arg(operationData_ ? cx::operations::operationNameForTrace(operationData_->operationType()) : QString())
            .arg(numberOfEngines_)
            .arg(totalPerEngineRetryCount_)
            .arg(kCumulativeRetryLimit),
        true);
}

qint64 CaldrixCoreOperationEnginesController::perEngineRetryCount() const {
    return operationData_ && operationData_->operationType() == EOnlineRestoreOperation ? kOnlineRestoreRetryCount
                                                                                          : ENGINE_RETRY_COUNT;
}

bool CaldrixCoreOperationEnginesController::shouldEngineRetry() const {
    return operationData_ && cx::operations::isOnlineType(operationData_->operationType());
}

void CaldrixCoreOperationEnginesController::setEngineArguments(const QVariantMap& args) {
    std::lock_guard<std::mutex> g(mutex_);
    engineArguments_ = args;
}
QVariantMap CaldrixCoreOperationEnginesController::engineArguments() const {
    std::lock_guard<std::mutex> g(mutex_);
    return engineArguments_;
}
void CaldrixCoreOperationEnginesController::setEngineArgumentsForRsyncAccountWithDisabledSSl(const QVariantMap& args) {
    std::lock_guard<std::mutex> g(mutex_);
    engineArgumentsForRsyncAccountWithDisabledSSl_ = args;
}

void CaldrixCoreOperationEnginesController::setTotalEnginefileIndex(qint64 index) { totalEnginefileIndex_ = index; }
void CaldrixCoreOperationEnginesController::setTotalEnginefileLessThan3mbIndex(qint64 index) {
    totalEnginefileLessThan3mbIndex_ = index;
}

QString CaldrixCoreOperationEnginesController::inputArgFilePath(qint64 i) const {
    return QStringLiteral("%1ArgData_%2.txt").arg(pathForOperationFolder_).arg(i);
}
QString CaldrixCoreOperationEnginesController::inputFilePath(qint64 i) const {
    return QStringLiteral("%1%2_%3").arg(pathForOperationFolder_, engineInputFileName_).arg(i);
}
QString CaldrixCoreOperationEnginesController::outputFilePath(qint64 i) const {
    return QStringLiteral("%1OutData_%2.txt").arg(pathForOperationFolder_).arg(i);
}
QString CaldrixCoreOperationEnginesController::errorFilePath(qint64 i) const {
    return QStringLiteral("%1ErrorData_%2.txt").arg(pathForOperationFolder_).arg(i);
}

cx::operations::EngineListContext CaldrixCoreOperationEnginesController::listContext() const {
    cx::operations::EngineListContext c;
    if (operationData_) {
        c.operationType = operationData_->operationType();
        c.operationDetailedType = operationData_->operationDetailedType();
        c.serverType = operationData_->serverType();
        c.isRTOEnabled = operationData_->isRTOEnabled();
        c.rtoOverWriteEnabled = operationData_->rtoOverWriteEnabled();
        c.rtoKeepLatestFiles = operationData_->rtoKeepLatestFiles();
        c.isRTOVersionEnabled = operationData_->isRTOVersionEnabled();
        c.shouldEnumerateForOnlineBackup = operationData_->shouldEnumerateForOnlineBackup();
        c.destinationForEngine = operationData_->destinationForEngine();
        c.versionRestoreType = operationData_->versionModel.versionRestoreType.load();
    }
    c.smallFileEngine = isLessThan3MBEngineFilesStartedProcessing_.load();
    if (const DelegateRef d = delegate()) {
        c.accountKind = d->accountKind();
        c.validateCheckSumsFiles = d->validateCheckSumsFiles();
        c.userAtServerArgument = d->getUserAtServerArgument();
        c.wifiTempDestination = d->wifiTempDestination();
        if (auto u = d->userObject()) {
            c.userName = u->userName();
            c.zebServerIP = u->zebServerIP();
            c.loggedUserName = u->loggedUserName();
            c.serverRoot = u->serverRoot();
            c.deviceID = u->deviceID();
            c.isSSL = u->isSSL();
        }
    }
    return c;
}

QStringList CaldrixCoreOperationEnginesController::argumentsWithInputFileIndex(qint64 index, QString* error) {
    const cx::operations::EngineListContext ctx = listContext();
    const cx::operations::EngineFiles files{inputFilePath(index), outputFilePath(index), errorFilePath(index),
                                            inputArgFilePath(index)};
    cx::operations::RestoreListHead head;
    const bool oneVersion =
        (ctx.operationDetailedType == 6 || ctx.operationDetailedType == 7) && ctx.versionRestoreType == 1;
    if (cx::operations::isRestoreType(ctx.operationType) && !oneVersion) {
        // The head line is taken out once and kept: a relaunch must not eat a path.
        std::lock_guard<std::mutex> g(mutex_);
        auto it = restoreHeads_.find(index);
        if (it == restoreHeads_.end())
            it = restoreHeads_.insert(index, cx::operations::consumeRestoreListHead(files.input, ctx.serverType));
        head = it.value();
    }
    return cx::operations::composeEngineArguments(engineArguments(), files, ctx, head, error);
}

long CaldrixCoreOperationEnginesController::lowestFreeEngineNumber() const {
    long n = 1;
    while (active_.count(n)) ++n;
    return n;
}

void CaldrixCoreOperationEnginesController::startEngineForInputFileIndex(qint64) {
    if (operationData_) operationData_->setEnginesProcessingState(EEnginesRunning);
    enginesCreationQueue_.async([this] { startStep(); });
}

void CaldrixCoreOperationEnginesController::startStep() {
    if (!delegateContinues() || killed_.load()) return;
    if (qint64(active_.size()) >= numberOfEngines_) return;
    const long number = lowestFreeEngineNumber();
    if (currentEnginefileIndex_.load() < totalEnginefileIndex_.load()) {
        const qint64 index = ++currentEnginefileIndex_;
        QString error;
        const QStringList args = argumentsWithInputFileIndex(index, &error);
        createEngineOperationWithArgumentsEngineNumberwithFileIndex(args, number, index);
        writeTraceWithStringshouldWriteImmediately(
            QStringLiteral("Starting Engines as current Running engines count : %1 < number of max engines %2 "
                           "currentEnginefileIndex: %3 engineCount:%4")
                .arg(active_.size() - 1)
                .arg(numberOfEngines_)
                .arg(index)
                .arg(number),
            true);
        // Lists that piled up while every slot was busy start as slots free.
        if (qint64(active_.size()) < numberOfEngines_ && currentEnginefileIndex_.load() < totalEnginefileIndex_.load())
            enginesCreationQueue_.async([this] { startStep(); });
    } else if (operationData_ && operationData_->engineFileCreationState() == EFileCreationCompleted &&
               currentEnginefileLessThan3mbIndex_.load() < totalEnginefileLessThan3mbIndex_.load()) {
        writeTraceWithStringshouldWriteImmediately(
            QStringLiteral("Starting Engines as current Running engines count : %1 < number of max engines %2")
                .arg(active_.size())
                .arg(numberOfEngines_),
            true);
        proceedForWifiWebdavBackupEnginesProcessWithEngineNumer(number);
    }
}

void CaldrixCoreOperationEnginesController::proceedForWifiWebdavBackupEnginesProcessWithEngineNumer(long number) {
    isLessThan3MBEngineFilesStartedProcessing_ = true;
    engineInputFileName_ = QStringLiteral("Wifi_File");
    const qint64 index = ++currentEnginefileLessThan3mbIndex_;
    createEngineOperationWithArgumentsEngineNumberwithFileIndex(argumentsWithInputFileIndex(index), number, index);
}

void CaldrixCoreOperationEnginesController::createEngineOperationWithArgumentsEngineNumberwithFileIndex(
    const QStringList& args, long number, qint64 index) {
    QStringList command = args;
    QString argumentsFile;
    const int type = operationData_ ? operationData_->operationType() : 0;
    if (!args.isEmpty() && type >= 0 && type <= 3) {
        argumentsFile = inputArgFilePath(index);
        const cx::operations::Utf8Command c =
            cx::operations::createUTF8CommandArgumentsandCLUPathandArgumentsPath(args.mid(1), args.first(), argumentsFile);
        QString error;
        if (!cx::transfer::writeArgumentFile(argumentsFile, c.fileArguments, &error))
            writeTraceWithStringshouldWriteImmediately(
                QStringLiteral("Unable to write the argument file %1: %2").arg(argumentsFile, error), true);
        command = c.commandLine;
    }
    auto e = std::make_shared<CaldrixCoreOperationEngineOperation>(number, command);
    e->engineControllerDelegate = this;
    e->inputFileIndex = index;
    e->inputFilePath = inputFilePath(index);
    e->outputFilePath = outputFilePath(index);
    e->errorFilePath = errorFilePath(index);
    e->argumentsFilePath = argumentsFile;
    e->shouldEngineRetry = shouldEngineRetry();
    e->totalPerEngineRetryCount = perEngineRetryCount();
    if (operationData_) {
        e->engineOperationType_ = operationData_->operationType();
        e->engineOperationDetailedType = operationData_->operationDetailedType();
    }
    if (const DelegateRef d = delegate()) {
        e->notifySpecialFailureState = d->notifySpecialFailureState();
        e->shouldIgnoreFilePermission = d->shouldIgnoreFilePermission();
        e->shouldSlowDownProgress = d->shouldSlowDownProgress();
        e->managerDelegate = isLessThan3MBEngineFilesStartedProcessing_.load() && d->webdavTransferManager()
                                 ? d->webdavTransferManager()
                                 : d->engineManager();
        e->profileName = d->profile();
        e->accountKind_ = d->accountKind();
        if (auto u = d->userObject()) {
            e->userName = u->userName();
            e->isSSL = u->isSSL();
            e->zebServerIP = u->zebServerIP();
            e->serverIP = u->serverIP();
            e->serverRoot = d->accountKind() != 0 ? u->serverRoot() : u->mpcName();
            if (operationData_ && operationData_->serverType() == 3)
                e->environment = cx::operations::engineEnvironmentForRsync(u->password());
        }
    }
    active_[number] = e;
    {
        std::lock_guard<std::mutex> g(mutex_);
        history_.emplace_back(number, index);
    }
    ++numberOfEnginesLaunched_;
    isAnyEngineLaunched_ = true;
    e->start();
}

void CaldrixCoreOperationEnginesController::engineDidReceiveRetryWithEngineNumber(long engineNumber, bool retry) {
    bool stop = false;
    qint64 total = 0;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (retry) ++totalRetryCountofEngines_;
        total = totalRetryCountofEngines_;
        stop = total > kCumulativeRetryLimit;
    }
    // Called on the engine's thread: the delegate is taken under its lock.
    if (stop) {
        const DelegateRef d = delegate();
        if (d && d->shouldContinueEngineProcessing()) {
            writeTraceWithStringshouldWriteImmediately(
                QStringLiteral("Terminating operation as total retry count: %1 has exceeded limit").arg(total), true);
            d->stopBackupAsEngineExceededRetryLimit();
        }
    }
    writeTraceWithStringshouldWriteImmediately(QStringLiteral("RetryFlag: %1 for engineNumber :%2 and cumulative retry "
                                                              "count  is %3")
                                                   .arg(retry ? 1 : 0)
                                                   .arg(engineNumber)
                                                   .arg(total),
                                               true);
}

qint64 CaldrixCoreOperationEnginesController::totalRetryCountofEngines() const {
    std::lock_guard<std::mutex> g(mutex_);
    return totalRetryCountofEngines_;
}

void CaldrixCoreOperationEnginesController::didCompleteEngineTaskWithEngineNumber(
    CaldrixCoreOperationEngineOperation* engine, qint64 retryCount) {
    writeTraceWithStringshouldWriteImmediately(
        QStringLiteral("didCompleteEngineTaskWithEngineNumber for engineNumber %1").arg(engine->engineNumber()), true);
    enginesCreationQueue_.async([this, engine, retryCount] { completionStep(engine, retryCount); });
}

void CaldrixCoreOperationEnginesController::completionStep(CaldrixCoreOperationEngineOperation* engine,
                                                           qint64 retryCount) {
    const long number = engine->engineNumber();
    auto it = active_.find(number);
    if (it == active_.end() || it->second.get() != engine) return;  // superseded or already counted
    std::shared_ptr<CaldrixCoreOperationEngineOperation> done = it->second;
    active_.erase(it);
    done->join();
    // Its results went to the manager in its last steps: keep the counts and
    // the failed files, let the per-file tables go with the engine.
    retire(done);
    done.reset();
    // Engines stopped by the SSL fallback stay held (small once freed): a late
    // completion of theirs must never meet an engine at a reused address.
    for (const auto& e : retired_) {
        if (!e->isFinished()) continue;
        e->join();
        e->releasePerFileTables();
    }
    ++numberOfEnginesCompletedProcessing_;

    const DelegateRef d = delegate();
    const bool cont = d && d->shouldContinueEngineProcessing();
    if ((retryCount > totalPerEngineRetryCount_ || totalRetryCountofEngines() > kCumulativeRetryLimit) && cont) {
        writeTraceWithStringshouldWriteImmediately(
            QStringLiteral("Terminating operation as retry count: %1 or current cumulative thresold count: %2 has "
                           "exceeded limit for engine: %3 ")
                .arg(retryCount)
                .arg(totalRetryCountofEngines())
                .arg(number),
            true);
        d->stopBackupAsEngineExceededRetryLimit();
        // The stop kills the rest; the end is given once all have reported.
        if (numberOfEnginesCompletedProcessing_.load() == numberOfEnginesLaunched_.load() && active_.empty())
            signalEnd(QStringLiteral("Engine operation complete called after retry limit"));
        return;
    }
    if (cont && !killed_.load() && currentEnginefileIndex_.load() < totalEnginefileIndex_.load()) {
        if (qint64(active_.size()) < numberOfEngines_) {
            const qint64 index = ++currentEnginefileIndex_;
            createEngineOperationWithArgumentsEngineNumberwithFileIndex(argumentsWithInputFileIndex(index),
                                                                        lowestFreeEngineNumber(), index);
            writeTraceWithStringshouldWriteImmediately(
                QStringLiteral("BackupEngineDidComplete:Starting Engines as current Running engines count : %1 < number of "
                               "max engines %2 currentEnginefileIndex: %3 with engineNumber:%4")
                    .arg(active_.size() - 1)
                    .arg(numberOfEngines_)
                    .arg(index)
                    .arg(number),
                true);
            if (qint64(active_.size()) < numberOfEngines_ &&
                currentEnginefileIndex_.load() < totalEnginefileIndex_.load())
                enginesCreationQueue_.async([this] { startStep(); });
        }
        return;
    }
    if (cont && !killed_.load() && currentEnginefileLessThan3mbIndex_.load() < totalEnginefileLessThan3mbIndex_.load() &&
        operationData_ && operationData_->engineFileCreationState() == EFileCreationCompleted) {
        proceedForWifiWebdavBackupEnginesProcessWithEngineNumer(lowestFreeEngineNumber());
        return;
    }
    if (d && d->shouldCompleteEngineProcessing()) {
        writeTraceWithStringshouldWriteImmediately(
            QStringLiteral("Operation completed task for engine: %1 | number of engines completed processing is: %2 | "
                           "numberOfEnginesLaunched is: %3")
                .arg(number)
                .arg(numberOfEnginesCompletedProcessing_.load())
                .arg(numberOfEnginesLaunched_.load()),
            true);
        if (numberOfEnginesCompletedProcessing_.load() != numberOfEnginesLaunched_.load() || !active_.empty()) return;
        if (cont && d->hasPendingFailedFilesOperation()) {
            d->completePendingFailedFilesBackupOperations();
            return;
        }
        signalEnd(QStringLiteral("Engine operation complete called after engine task finished"));
        return;
    }
    writeTraceWithStringshouldWriteImmediately(
        QStringLiteral("Entered into wait condition because of either backup is cancelled or file list creation is not "
                       "complete for engine %1")
            .arg(number),
        true);
    if (d) d->resetParserOutputReceived();
}

void CaldrixCoreOperationEnginesController::signalEnd(const QString& trace) {
    const DelegateRef d = delegate();
    if (!d) return;
    if (operationData_ && operationData_->enginesProcessingState() == EEnginesFinished) return;
    // One end signal per operation, whoever asks.
    if (endSignals_.fetch_add(1) != 0) return;
    writeTraceWithStringshouldWriteImmediately(trace, true);
    d->enginesControllerDidCompleteAllEnginesProcessing();
}

bool CaldrixCoreOperationEnginesController::didAllEnginesCompletedProcessingAndWaiting() {
    bool r = false;
    enginesCreationQueue_.sync([&] {
        r = numberOfEnginesCompletedProcessing_.load() == numberOfEnginesLaunched_.load() &&
            currentEnginefileIndex_.load() == totalEnginefileIndex_.load() && active_.empty() &&
            (!operationData_ || operationData_->enginesProcessingState() != EEnginesFinished);
    });
    return r;
}

void CaldrixCoreOperationEnginesController::killOnQueue() {
    for (auto& [n, e] : active_) {
        e->stopEngine();
        e->cancel();
    }
    if (active_.empty() && numberOfEnginesCompletedProcessing_.load() == numberOfEnginesLaunched_.load())
        signalEnd(QStringLiteral("Engine operation complete called from killEngineOperations"));
}

void CaldrixCoreOperationEnginesController::killEngineOperations() {
    killed_ = true;
    // Stopping is immediate; deciding the end belongs to the queue.
    enginesCreationQueue_.async([this] { killOnQueue(); });
}

void CaldrixCoreOperationEnginesController::cancelEngineOperations() {
    enginesCreationQueue_.async([this] {
        writeTraceWithStringshouldWriteImmediately(
            QStringLiteral("Cancelling Engine Operations with current engine operationCount %1  "
                           "numberOfEnginesCompletedProcessing %2  numberOfEnginesLaunched %3")
                .arg(active_.size())
                .arg(numberOfEnginesCompletedProcessing_.load())
                .arg(numberOfEnginesLaunched_.load()),
            true);
        killed_ = true;
        if (!active_.empty() || numberOfEnginesCompletedProcessing_.load() != numberOfEnginesLaunched_.load()) {
            killOnQueue();
        } else if (!delegate()) {
            writeTraceWithStringshouldWriteImmediately(QStringLiteral("CancelEngineOperations, initialization not completed yet"),
                                                       true);
        } else {
            signalEnd(QStringLiteral("Engine operation complete called from cancelEngineOperations"));
        }
    });
}

void CaldrixCoreOperationEnginesController::clearDelegateReferenceOnComplteOperation() {
    // In queue order, after the decisions already queued; calls under way may
    // end (the manager lives as long as this controller).
    enginesCreationQueue_.async([this] { replaceDelegate(nullptr, false); });
}

bool CaldrixCoreOperationEnginesController::operationStillExists() const {
    const DelegateRef d = delegate();
    return d && d->operationStillExists();
}

void CaldrixCoreOperationEnginesController::relaunchEnginesAndDisableSSl(CaldrixCoreOperationEngineOperation*) {
    enginesCreationQueue_.async([this] {
        const DelegateRef d = delegate();
        if (!d) return;
        auto user = d->userObject();
        if (!user || !user->isSSL()) return;
        user->setIsSSL(false);  // this job only; nothing is stored
        struct Relaunch {
            long number;
            qint64 index;
            QString userAtServer;
        };
        std::vector<Relaunch> relaunch;
        const bool backup = operationData_ && cx::operations::isBackupType(operationData_->operationType());
        for (auto it = active_.begin(); it != active_.end();) {
            auto e = it->second;
            if (e->inputFilePath.isEmpty()) {
                ++it;
                continue;
            }
            const QStringList args = argumentsWithInputFileIndex(e->inputFileIndex);
            const qsizetype pos = backup ? args.size() - 1 : args.size() - 2;
            relaunch.push_back({it->first, e->inputFileIndex, args.value(pos)});
            e->setSuperseded();
            e->stopEngine();
            retired_.push_back(e);
            it = active_.erase(it);
            ++numberOfEnginesCompletedProcessing_;
        }
        d->disableSSLAndKillSSLExe();
        QThread::msleep(static_cast<unsigned long>(cx::platform::Clock::instance().scaledMs(kSSLRelaunchPauseMs)));
        {
            std::lock_guard<std::mutex> g(mutex_);
            engineArguments_ = engineArgumentsForRsyncAccountWithDisabledSSl_;
        }
        for (const Relaunch& r : relaunch) {
            QStringList args = argumentsWithInputFileIndex(r.index);
            const qsizetype pos = backup ? args.size() - 1 : args.size() - 2;
            if (pos > 0) {
                const QString fresh = args[pos];
                args[pos] = fresh.section(QStringLiteral("::"), 0, 0) + QStringLiteral("::") +
                            r.userAtServer.section(QStringLiteral("::"), 1);
            }
            createEngineOperationWithArgumentsEngineNumberwithFileIndex(args, r.number, r.index);
        }
    });
}

std::vector<std::pair<long, qint64>> CaldrixCoreOperationEnginesController::launchHistory() const {
    std::lock_guard<std::mutex> g(mutex_);
    return history_;
}

void CaldrixCoreOperationEnginesController::retire(const std::shared_ptr<CaldrixCoreOperationEngineOperation>& e) {
    FinishedEngine f;
    f.engineNumber = e->engineNumber();
    f.inputFileIndex = e->inputFileIndex;
    f.retryCount = e->engineRetryCount();
    f.stats = e->engineStatsModel();
    f.failedFiles = e->engineFailureFileList;
    e->releasePerFileTables();
    std::lock_guard<std::mutex> g(mutex_);
    finished_.push_back(std::move(f));
}

std::vector<CaldrixCoreOperationEnginesController::FinishedEngine> CaldrixCoreOperationEnginesController::finishedEngines()
    const {
    std::lock_guard<std::mutex> g(mutex_);
    return finished_;
}

std::size_t CaldrixCoreOperationEnginesController::heldEngineCount() {
    std::size_t n = 0;
    enginesCreationQueue_.sync([&] { n = active_.size() + retired_.size(); });
    return n;
}
