#include "daemon/foundation/CaldrixProcessLib.h"

#include <QFile>
#include <QFileInfo>
#include <QVariantMap>
#include <cerrno>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (task_ && task_->state() != QProcess::NotRunning) {
        task_->kill();
        task_->waitForFinished(5000);
    }
}

int TransferRunner::terminationStatus() const {
    if (!task_ || task_->state() != QProcess::NotRunning || processId_ == 0) return 0;
    if (task_->error() == QProcess::FailedToStart) return 127;
    return task_->exitStatus() == QProcess::CrashExit ? 128 + 9 : task_->exitCode();
}

bool TransferRunner::isRunning() const {
    return (task_ && task_->state() != QProcess::NotRunning) || mIsProcessingStage_;
}

void TransferRunner::waitUntilExit() {
    if (task_ && task_->state() != QProcess::NotRunning) task_->waitForFinished(-1);
}

QProcess* TransferRunner::newTask() {
    dropTask();
    auto* p = new QProcess(this);
    if (!workingDirectory_.isEmpty()) p->setWorkingDirectory(workingDirectory_);
    if (environment_) p->setProcessEnvironment(*environment_);
    p->setStandardInputFile(QProcess::nullDevice());
    task_ = p;
    return p;
}

void TransferRunner::dropTask() {
    if (!task_) return;
    task_->disconnect(this);
    task_->deleteLater();
    task_ = nullptr;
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

CaldrixProcessLib::~CaldrixProcessLib() {
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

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
    outDecoder_.reset();
    errDecoder_.reset();
    outPos_ = errPos_ = 0;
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
    QProcess* p = newTask();
    p->setStandardOutputFile(QProcess::nullDevice());
    p->setStandardErrorFile(QProcess::nullDevice());
    connect(p, &QProcess::finished, this, [this] { childEnded(); });
    connect(
        p, &QProcess::errorOccurred, this,
        [this](QProcess::ProcessError e) {
            if (e != QProcess::FailedToStart || taskDidTerminate_) return;
            startFailed_ = true;
            const QString why = task_ ? task_->errorString() : QString();
            endRunWithError(QLatin1StringView(cx::transfer::kCannotStartPrefix) + why);
        },
        Qt::QueuedConnection);
    p->start(program, argv, QIODevice::ReadOnly);
    processId_ = static_cast<qint32>(p->processId());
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

QByteArray CaldrixProcessLib::readNew(int& fd, qint64& pos, const QString& path) {
    if (path.isEmpty()) return {};
    if (fd < 0) {
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return {};  // not written yet: try again at the next read
        pos = 0;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    if (st.st_size < pos) pos = 0;  // truncated under us: read it again from the start
    QByteArray out;
    if (st.st_size > pos) out.reserve(static_cast<qsizetype>(st.st_size - pos));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, pos);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, n);
        pos += n;
    }
    return out;
}

void CaldrixProcessLib::readData() {
    QPointer<CaldrixProcessLib> self(this);
    const QByteArray errBytes = readNew(errFd_, errPos_, mErrorDataFilePath_);
    QString errText = errDecoder_.feed(errBytes);
    if (taskDidTerminate_ && errDecoder_.hasPending()) errText += errDecoder_.takeRest();
    if (!errText.isEmpty()) {
        if (cx::transfer::isDNSError(errText)) isDNSError_ = true;
        else if (cx::transfer::handleNetworkErrors(errText)) isNetworkRetryError_ = true;
        else if (controller_) controller_->getErrorOfEngine(errText, this);
        if (isDNSError_ || isNetworkRetryError_) retryErrorText_ += errText;
        if (!self) return;
    }
    const QByteArray outBytes = readNew(outFd_, outPos_, mOutDataFilePath_);
    const QString lines = outDecoder_.feed(outBytes);
    if (!lines.isEmpty() && controller_) controller_->updateProgressOfEngine(lines, this);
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
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
    outFd_ = errFd_ = -1;

    const bool retry = retryCount_ <= 2 && (isDNSError_ || isNetworkRetryError_) && !isCancelled_;
    mIsProcessingStage_ = false;
    dropTask();
    taskDidTerminate_ = false;
    workingDirectory_.clear();
    outDecoder_.reset();
    errDecoder_.reset();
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
        if (task_ && task_->state() != QProcess::NotRunning) task_->kill();
        return;
    }
    if (task_ && task_->state() != QProcess::NotRunning) task_->terminate();
    if (controller_) controller_->cleanUpSection();
}

void CaldrixProcessLib::stopProcessForDedup() {
    if (task_ && task_->state() != QProcess::NotRunning) task_->kill();
}
