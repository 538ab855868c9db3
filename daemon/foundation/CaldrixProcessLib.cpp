#include "daemon/foundation/CaldrixProcessLib.h"

#include <QFile>
#include <QFileInfo>
#include <QVariantMap>
#include <utility>

#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "daemon/foundation/TvLocalizedString.h"

using cx::platform::Clock;

namespace cx::foundation {
bool runnerShouldRetainFiles() {
    const QString path = TvLocalizedString(QStringLiteral("RetainDetailsFile"));
    if (!QFileInfo(path).isAbsolute()) return false;
    bool ok = false;
    const QVariantMap m = cx::platform::Plist::readDictionary(path, &ok);
    return ok && m.value(QStringLiteral("ShouldRetainCoreOperationFiles")).toString() == QLatin1StringView("1");
}
}  // namespace cx::foundation

// ---------------------------------------------------------------- TransferRunner

TransferRunner::~TransferRunner() {
    // An owner that drops its runner mid-run must not leave the child behind.
    watch_.reset();
    if (child_ && child_->isRunning()) {
        child_->kill();
        child_->waitForFinished(5000);
    }
}

int TransferRunner::terminationStatus() const {
    if (!child_ || processId_ == 0 || child_->isRunning()) return 0;
    return child_->terminationStatus();
}

bool TransferRunner::isRunning() const { return taskRunning() || mIsProcessingStage_; }

void TransferRunner::waitUntilExit() {
    if (child_) child_->waitForFinished(-1);
}

cx::transfer::ChildSpec TransferRunner::newTask() const {
    cx::transfer::ChildSpec childSpec;
    childSpec.workingDirectory = workingDirectory_;
    childSpec.environment = environment_;
    return childSpec;
}

bool TransferRunner::launchTask(cx::transfer::ChildSpec childSpec, cx::transfer::ChildWatch::DataHandler onOutput,
                                cx::transfer::ChildWatch::DataHandler onError, std::function<void()> onFinished,
                                QString* error) {
    dropTask();
    child_ = std::make_unique<cx::transfer::ChildProcess>();
    if (!child_->start(childSpec, error)) {
        processId_ = 0;
        return false;
    }
    processId_ = static_cast<qint32>(child_->pid());
    watch_ = std::make_unique<cx::transfer::ChildWatch>(child_.get(), std::move(onOutput), std::move(onError),
                                                        std::move(onFinished));
    return true;
}

void TransferRunner::dropTask() {
    watch_.reset();
    child_.reset();  // reaped by then; one still running is stopped and reaped
}

// ---------------------------------------------------------------- CaldrixProcessLib

CaldrixProcessLib::CaldrixProcessLib(TransferRunnerController* controller) : TransferRunner(controller) {}

CaldrixProcessLib::CaldrixProcessLib(TransferRunnerController* controller, void*, void*, void*,
                                     const QString& workingDirectory,
                                     const std::optional<QProcessEnvironment>& environment,
                                     const QStringList& arguments)
    : TransferRunner(controller) {
    workingDirectory_ = workingDirectory;
    environment_ = environment;
    arguments_ = arguments;
}

CaldrixProcessLib::~CaldrixProcessLib() = default;

void CaldrixProcessLib::startProcess() {
    // Three retries for each run the owner starts, not for the runner's whole life.
    retryCount_ = 0;
    launch(false);
}

void CaldrixProcessLib::launch(bool) {
    if (!mDataReadTimer_) {
        mDataReadTimer_ = new QTimer(this);
        connect(mDataReadTimer_, &QTimer::timeout, this, &CaldrixProcessLib::readData);
    }
    mDataReadTimer_->start(static_cast<int>(Clock::instance().scaledMs(1000)));
    mIsProcessingStage_ = true;
    shouldCallFinish_ = true;
    isDNSError_ = isNetworkRetryError_ = taskDidTerminate_ = startFailed_ = false;
    retryErrorText_.clear();
    cumulativeSizeForSession_ = 0;
    outFollower_.setPath(mOutDataFilePath_);
    errFollower_.setPath(mErrorDataFilePath_);
    credentials_.clear();

    QString error;
    const QString program = arguments_.value(0);
    if (program.isEmpty()) {
        endRunWithError(QLatin1StringView(cx::transfer::kCannotStartPrefix) + QStringLiteral("no executable"));
        return;
    }
    if (!cx::transfer::isTrustedExecutable(program, &error)) {
        endRunWithError(QLatin1StringView(cx::transfer::kCannotStartPrefix) + error);
        return;
    }
    QStringList argv;
    if (mIsUtf8CommandArg_) {
        for (const QString& cred : {passwordArg_, pvtKeyArg_}) {
            QString materialized;
            if (!credentials_.materialize(cred, &materialized, &error)) {
                endRunWithError(QLatin1StringView(cx::transfer::kCannotStartPrefix) + error);
                return;
            }
            if (!materialized.isEmpty()) argv << materialized;  // an empty credential is left out
        }
        argv << QLatin1StringView(cx::transfer::kAppIdArgument)
             << QLatin1StringView(cx::transfer::kUtf8CmdPrefix) + arguments_.value(arguments_.size() - 1);
    } else {
        for (qsizetype i = 1; i < arguments_.size(); ++i) {
            QString a = arguments_[i];
            if (cx::transfer::isCredentialArgument(a)) {
                if (!credentials_.materialize(arguments_[i], &a, &error)) {
                    endRunWithError(QLatin1StringView(cx::transfer::kCannotStartPrefix) + error);
                    return;
                }
                if (a.isEmpty()) continue;
            }
            argv << a;
        }
    }
    cx::transfer::ChildSpec childSpec = newTask();
    childSpec.program = program;
    childSpec.arguments = argv;
    if (!launchTask(childSpec, {}, {}, [this] { childEnded(); }, &error)) {
        endRunWithError(QLatin1StringView(cx::transfer::kCannotStartPrefix) + error);
        return;
    }
}

void CaldrixProcessLib::endRunWithError(const QString& error) {
    // The run never started: the owner still hears the error and the end.
    taskDidTerminate_ = true;
    startFailed_ = true;
    if (mDataReadTimer_) mDataReadTimer_->stop();
    QPointer<CaldrixProcessLib> self(this);
    if (controller_) controller_->getErrorOfEngine(error + u'\n', this);
    if (!self) return;
    cleanup();
}

void CaldrixProcessLib::childEnded() {
    if (taskDidTerminate_) return;
    taskDidTerminate_ = true;
    if (mDataReadTimer_) mDataReadTimer_->stop();
    if (isCancelled_) {
        cleanup();
        return;
    }
    QTimer::singleShot(Clock::instance().scaledMs(1000), this, [this] { cleanup(); });
}

void CaldrixProcessLib::readData() {
    QPointer<CaldrixProcessLib> self(this);
    // Chunk by chunk: a file that grew by a lot is never held whole.
    QString errText;
    for (bool more = true; more;) {
        more = errFollower_.readChunk(&errText);
        if (!more && taskDidTerminate_ && errFollower_.hasPending()) errText += errFollower_.takeRest();
        if (errText.isEmpty()) continue;
        if (cx::transfer::isDNSError(errText)) isDNSError_ = true;
        else if (cx::transfer::handleNetworkErrors(errText)) isNetworkRetryError_ = true;
        else if (controller_) controller_->getErrorOfEngine(errText, this);
        if (isDNSError_ || isNetworkRetryError_) retryErrorText_ += errText;
        if (!self) return;
    }
    QString lines;
    while (outFollower_.readChunk(&lines)) {
        if (!lines.isEmpty() && controller_) controller_->updateProgressOfEngine(lines, this);
        if (!self) return;
    }
}

bool CaldrixProcessLib::rewriteArgumentFile(QString* error) {
    if (!mIsUtf8CommandArg_) return true;
    const QStringList middle = arguments_.mid(1, arguments_.size() - 2);
    return cx::transfer::writeArgumentFile(arguments_.last(), middle, error);
}

void CaldrixProcessLib::cleanup() {
    QPointer<CaldrixProcessLib> self(this);
    if (!startFailed_) readData();  // the last lines the child wrote
    if (!self) return;

    const bool retry = retryCount_ <= 2 && (isDNSError_ || isNetworkRetryError_) && !isCancelled_;
    mIsProcessingStage_ = false;
    dropTask();
    taskDidTerminate_ = false;
    workingDirectory_.clear();
    outFollower_.reset();
    errFollower_.reset();
    credentials_.clear();
    if (!cx::foundation::runnerShouldRetainFiles()) {
        for (const QString& f : {mOutDataFilePath_, mErrorDataFilePath_, mArgDataFilePath_})
            if (!f.isEmpty()) QFile::remove(f);
    }
    if (!retry) {
        finishRun();
        return;
    }

    ++retryCount_;
    QStringList copy = arguments_;
    const qsizetype n = copy.size();
    qsizetype portIndex = mIsUtf8CommandArg_ ? n - 3 : n - 2;
    if (portIndex < 0 || !copy.value(portIndex).contains(QLatin1StringView(cx::transfer::kPortPrefix)))
        portIndex = getIndexOfPortArgument();
    if (portIndex >= 0) copy[portIndex] = QLatin1StringView(cx::transfer::kAlternatePortArgument);
    bool rerun = false;
    if (isDNSError_) {
        qsizetype remote = mIsUtf8CommandArg_ ? n - 2 : n - 1;
        if (remote < 0 || serverName_.isEmpty() || !copy.value(remote).contains(serverName_)) remote = getIndexOfUserAtServer();
        if (remote >= 0 && !serverIP_.isEmpty()) {
            copy[remote] = copy[remote].replace(serverName_, serverIP_);
            rerun = true;
        }
    }
    if (!rerun && portIndex >= 0 && isNetworkRetryError_) rerun = true;
    if (!rerun) {
        finishRun();
        return;
    }
    arguments_ = copy;
    QString error;
    if (!rewriteArgumentFile(&error)) {
        // Never rerun with an argument file that does not say what this run needs.
        retryCount_ = 3;
        endRunWithError(QLatin1StringView(cx::transfer::kCannotStartPrefix) + error);
        return;
    }
    launch(true);
}

void CaldrixProcessLib::finishRun() {
    // A connection failure that is not retried any more is the run's error: the
    // owner must not take the run for a success.
    const QString unretried = std::exchange(retryErrorText_, QString());
    if (!unretried.isEmpty() && controller_) {
        QPointer<CaldrixProcessLib> self(this);
        controller_->getErrorOfEngine(unretried, this);
        if (!self) return;
    }
    if (shouldCallFinish_ && controller_) {
        if (isCancelled_) {
            controller_->processFinishedOfEngine(this);
        } else {
            QPointer<CaldrixProcessLib> self(this);
            QTimer::singleShot(Clock::instance().scaledMs(1000), this, [self] {
                if (self && self->controller_) self->controller_->processFinishedOfEngine(self);
            });
        }
    }
    arguments_.clear();
}

void CaldrixProcessLib::stopProcess() {
    if (processId_ != 0) {
        // Only our own child, and only while it has not been reaped.
        if (child_) child_->kill();
        return;
    }
    if (child_) child_->terminate();
    if (controller_) controller_->cleanUpSection();
}

void CaldrixProcessLib::stopProcessForDedup() {
    if (child_) child_->kill();
}
