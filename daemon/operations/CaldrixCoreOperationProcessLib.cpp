#include "daemon/operations/CaldrixCoreOperationProcessLib.h"

#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/platform/Clock.h"
#include "daemon/foundation/CaldrixProcessLib.h"

using cx::platform::Clock;

CaldrixCoreOperationProcessLib::CaldrixCoreOperationProcessLib(CaldrixCoreOperationProcessLibProtocol* controller)
    : delegate_(controller) {}

CaldrixCoreOperationProcessLib::~CaldrixCoreOperationProcessLib() {
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

void CaldrixCoreOperationProcessLib::startProcess() {
    didCompleteTask_ = false;
    isOperationRunning_ = true;
    abnormalExit_ = false;
    terminationStatus_ = 0;
    processId_ = 0;
    startError_.clear();
    outDecoder_.reset();
    errDecoder_.reset();
    outPos_ = errPos_ = 0;
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
    outFd_ = errFd_ = -1;
    credentials_.clear();

    // The child gets the secrets only as files named on its command line.
    QStringList argv;
    QString error;
    const QString program = arguments_.value(0);
    if (program.isEmpty()) error = QStringLiteral("no executable");
    else if (!cx::transfer::isTrustedExecutable(program, &error)) {
    } else {
        for (qsizetype i = 1; i < arguments_.size() && error.isEmpty(); ++i) {
            QString a = arguments_[i];
            if (cx::transfer::isCredentialArgument(a)) {
                if (!credentials_.materialize(arguments_[i], &a, &error)) break;
                if (a.isEmpty()) continue;
            }
            argv << a;
        }
    }

    bool started = false;
    if (error.isEmpty()) {
        // The loop comes first: on a thread not started by Qt it makes the
        // thread's event dispatcher, without which the child's exit is never
        // noticed (the exit notifier would register nowhere).
        QEventLoop loop;
        QProcess process;
        process.setProcessEnvironment(environment_.value_or(QProcessEnvironment()));
        if (!workingDirectory_.isEmpty()) process.setWorkingDirectory(workingDirectory_);
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        {
            std::lock_guard<std::mutex> g(processMutex_);
            task_ = &process;
        }
        process.start(program, argv);
        started = process.waitForStarted(30000);
        if (started) {
            processId_ = process.processId();
            QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
            QTimer timer;
            QObject::connect(&timer, &QTimer::timeout, [this] { readData(); });
            timer.start(static_cast<int>(std::max<qint64>(1, Clock::instance().scaledMs(kReadIntervalMs))));
            // A stop that came while the child was being started.
            if (stopRequested_.load()) process.kill();
            if (process.state() != QProcess::NotRunning) loop.exec();
            timer.stop();
            if (process.state() != QProcess::NotRunning) process.waitForFinished(-1);
            const bool crashed = process.exitStatus() == QProcess::CrashExit;
            terminationStatus_ = crashed ? 128 + 9 : process.exitCode();
            abnormalExit_ = crashed || process.exitCode() != 0;
        } else {
            error = process.errorString();
        }
        std::lock_guard<std::mutex> g(processMutex_);
        task_ = nullptr;
    }
    credentials_.clear();
    if (!started) {
        startError_ = error;
        terminationStatus_ = 127;
        abnormalExit_ = true;
        deliverError(QLatin1StringView(cx::transfer::kCannotStartPrefix) + error + u'\n');
    }
    // No settling pause before the final passes: the child has been reaped, so
    // everything it wrote to its files is there to read (a fixed second here
    // and another before completion held the next list back by two seconds).
    // Final passes; the last line is delivered even when the child did not end it.
    readData();
    const QString restErr = errDecoder_.takeRest();
    if (!restErr.isEmpty()) deliverError(restErr + u'\n');
    const QString restOut = outDecoder_.takeRest();
    if (!restOut.isEmpty()) deliverOutput(restOut + u'\n');
    completeTask();
}

void CaldrixCoreOperationProcessLib::stopProcess() {
    stopRequested_ = true;
    std::lock_guard<std::mutex> g(processMutex_);
    if (!task_) return;
    // The child belongs to the runner's thread: kill it there, and only while
    // Qt has not reaped it, so no other process is ever signalled.
    QMetaObject::invokeMethod(
        task_.data(),
        [p = task_] {
            if (p && p->state() != QProcess::NotRunning) p->kill();
        },
        Qt::QueuedConnection);
}

QByteArray CaldrixCoreOperationProcessLib::readNew(int& fd, qint64& pos, const QString& path) {
    if (fd < 0) {
        if (path.isEmpty()) return {};
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return {};  // not there yet: the next pass looks again
        pos = 0;
    }
    QByteArray out;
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

void CaldrixCoreOperationProcessLib::readData() {
    // Error text first: an error line explains the output that follows it.
    const QByteArray err = readNew(errFd_, errPos_, errorDataFilePath_);
    if (!err.isEmpty()) {
        const QString lines = errDecoder_.feed(err);
        if (!lines.isEmpty()) deliverError(lines);
    }
    const QByteArray out = readNew(outFd_, outPos_, outDataFilePath_);
    if (!out.isEmpty()) {
        const QString lines = outDecoder_.feed(out);
        if (!lines.isEmpty()) deliverOutput(lines);
    }
}

void CaldrixCoreOperationProcessLib::deliverOutput(const QString& lines) {
    if (delegate_) delegate_->taskDidReceiveDataforEngine(lines, this);
}
void CaldrixCoreOperationProcessLib::deliverError(const QString& lines) {
    if (delegate_) delegate_->taskDidReceiveErrorforEngine(lines, this);
}

void CaldrixCoreOperationProcessLib::completeTask() {
    if (didCompleteTask_) return;
    didCompleteTask_ = true;
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
    outFd_ = errFd_ = -1;
    isOperationRunning_ = false;
    stopRequested_ = false;
    if (!cx::foundation::runnerShouldRetainFiles()) {
        if (!outDataFilePath_.isEmpty()) QFile::remove(outDataFilePath_);
        if (!errorDataFilePath_.isEmpty()) QFile::remove(errorDataFilePath_);
    }
    if (delegate_) delegate_->taskDidFinishedForEngine(this);
}
