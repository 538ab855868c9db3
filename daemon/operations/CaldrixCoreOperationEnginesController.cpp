#include "daemon/operations/CaldrixCoreOperationEnginesController.h"

#include <QThread>

#include "common/platform/Clock.h"
#include "common/transfer/TransferRunnerCore.h"
#include "daemon/foundation/CaldrixUserData.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/operations/CaldrixOperationDataModel.h"

using cx::operations::keyForTemplate;

CaldrixCoreOperationEnginesController::CaldrixCoreOperationEnginesController() = default;

CaldrixCoreOperationEnginesController::~CaldrixCoreOperationEnginesController() {
    delegate_ = nullptr;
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
    if (delegate_) {
        c.accountKind = delegate_->accountKind();
        c.validateCheckSumsFiles = delegate_->validateCheckSumsFiles();
        c.userAtServerArgument = delegate_->getUserAtServerArgument();
        c.wifiTempDestination = delegate_->wifiTempDestination();
        if (auto u = delegate_->userObject()) {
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
    if (delegate_) {
        e->notifySpecialFailureState = delegate_->notifySpecialFailureState();
        e->shouldIgnoreFilePermission = delegate_->shouldIgnoreFilePermission();
        e->shouldSlowDownProgress = delegate_->shouldSlowDownProgress();
        e->managerDelegate = isLessThan3MBEngineFilesStartedProcessing_.load() && delegate_->webdavTransferManager()
                                 ? delegate_->webdavTransferManager()
                                 : delegate_->engineManager();
        e->profileName = delegate_->profile();
        e->accountKind_ = delegate_->accountKind();
        if (auto u = delegate_->userObject()) {
            e->userName = u->userName();
            e->isSSL = u->isSSL();
            e->zebServerIP = u->zebServerIP();
            e->serverIP = u->serverIP();
            e->serverRoot = delegate_->accountKind() != 0 ? u->serverRoot() : u->mpcName();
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
    if (stop && delegateContinues()) {
        writeTraceWithStringshouldWriteImmediately(
            QStringLiteral("Terminating operation as total retry count: %1 has exceeded limit").arg(total), true);
        delegate_->stopBackupAsEngineExceededRetryLimit();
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
    retired_.push_back(done);
    ++numberOfEnginesCompletedProcessing_;

    const bool cont = delegateContinues();
    if ((retryCount > totalPerEngineRetryCount_ || totalRetryCountofEngines() > kCumulativeRetryLimit) && cont) {
        writeTraceWithStringshouldWriteImmediately(
            QStringLiteral("Terminating operation as retry count: %1 or current cumulative thresold count: %2 has "
                           "exceeded limit for engine: %3 ")
                .arg(retryCount)
                .arg(totalRetryCountofEngines())
                .arg(number),
            true);
        delegate_->stopBackupAsEngineExceededRetryLimit();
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
    if (delegate_ && delegate_->shouldCompleteEngineProcessing()) {
        writeTraceWithStringshouldWriteImmediately(
            QStringLiteral("Operation completed task for engine: %1 | number of engines completed processing is: %2 | "
                           "numberOfEnginesLaunched is: %3")
                .arg(number)
                .arg(numberOfEnginesCompletedProcessing_.load())
                .arg(numberOfEnginesLaunched_.load()),
            true);
        if (numberOfEnginesCompletedProcessing_.load() != numberOfEnginesLaunched_.load() || !active_.empty()) return;
        if (cont && delegate_->hasPendingFailedFilesOperation()) {
            delegate_->completePendingFailedFilesBackupOperations();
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
    if (delegate_) delegate_->resetParserOutputReceived();
}

void CaldrixCoreOperationEnginesController::signalEnd(const QString& trace) {
    if (!delegate_) return;
    if (operationData_ && operationData_->enginesProcessingState() == EEnginesFinished) return;
    // One end signal per operation, whoever asks.
    if (endSignals_.fetch_add(1) != 0) return;
    writeTraceWithStringshouldWriteImmediately(trace, true);
    delegate_->enginesControllerDidCompleteAllEnginesProcessing();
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
    if (delegate_ && active_.empty() && numberOfEnginesCompletedProcessing_.load() == numberOfEnginesLaunched_.load())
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
        } else if (!delegate_) {
            writeTraceWithStringshouldWriteImmediately(QStringLiteral("CancelEngineOperations, initialization not completed yet"),
                                                       true);
        } else {
            signalEnd(QStringLiteral("Engine operation complete called from cancelEngineOperations"));
        }
    });
}

void CaldrixCoreOperationEnginesController::clearDelegateReferenceOnComplteOperation() {
    enginesCreationQueue_.async([this] { delegate_ = nullptr; });
}

bool CaldrixCoreOperationEnginesController::operationStillExists() const {
    return delegate_ && delegate_->operationStillExists();
}

void CaldrixCoreOperationEnginesController::relaunchEnginesAndDisableSSl(CaldrixCoreOperationEngineOperation*) {
    enginesCreationQueue_.async([this] {
        if (!delegate_) return;
        auto user = delegate_->userObject();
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
        delegate_->disableSSLAndKillSSLExe();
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
