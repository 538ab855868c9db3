#pragma once
// Runs one child of the transfer utility for one engine and follows the output
// and error files the child appends to, once a second, on the calling thread.
// startProcess() blocks until the run is over and every line was delivered.
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <atomic>
#include <mutex>
#include <optional>

#include "common/transfer/TransferRunnerCore.h"

class CaldrixCoreOperationProcessLib;

class CaldrixCoreOperationProcessLibProtocol {
public:
    virtual ~CaldrixCoreOperationProcessLibProtocol() = default;
    // Complete output lines, each ending in "\n".
    virtual void taskDidReceiveDataforEngine(const QString& text, CaldrixCoreOperationProcessLib* runner) = 0;
    // The same lines as the bytes the child wrote (a view valid for the call);
    // a receiver that reads bytes itself overrides it.
    virtual void taskDidReceiveOutputLinesforEngine(QByteArrayView lines, CaldrixCoreOperationProcessLib* runner) {
        taskDidReceiveDataforEngine(cx::transfer::Utf8LineDecoder::decodeLines(lines), runner);
    }
    // Complete error lines, each ending in "\n".
    virtual void taskDidReceiveErrorforEngine(const QString& text, CaldrixCoreOperationProcessLib* runner) = 0;
    // Once per start, after the last text.
    virtual void taskDidFinishedForEngine(CaldrixCoreOperationProcessLib* runner) = 0;
    // YES when the engine was stopped.
    virtual bool taskCancelledDuringExecution() = 0;
};

class CaldrixCoreOperationProcessLib {
public:
    static constexpr int kReadIntervalMs = 1000;

    explicit CaldrixCoreOperationProcessLib(CaldrixCoreOperationProcessLibProtocol* controller);
    ~CaldrixCoreOperationProcessLib();
    CaldrixCoreOperationProcessLib(const CaldrixCoreOperationProcessLib&) = delete;
    CaldrixCoreOperationProcessLib& operator=(const CaldrixCoreOperationProcessLib&) = delete;

    void setOperationDelegate(CaldrixCoreOperationProcessLibProtocol* d) { delegate_ = d; }
    // Element 0 is the executable, the rest its arguments. Credential options
    // ("--password-file=", "--pvt-key=") carry their values here; the child
    // gets them only as 0600 files that live for the run.
    void setArguments(const QStringList& args) { arguments_ = args; }
    QStringList arguments() const { return arguments_; }
    // The child's whole environment; unset means an empty one (nothing inherited).
    void setEnvironment(const std::optional<QProcessEnvironment>& env) { environment_ = env; }
    void setWorkingDirectory(const QString& dir) { workingDirectory_ = dir; }
    void setOutDataFilePath(const QString& p) { outDataFilePath_ = p; }
    void setErrorDataFilePath(const QString& p) { errorDataFilePath_ = p; }
    QString outDataFilePath() const { return outDataFilePath_; }
    QString errorDataFilePath() const { return errorDataFilePath_; }

    void startProcess();
    // Any thread: kills the child of the current run (only while it is ours and unreaped).
    void stopProcess();
    bool isRunning() const { return isOperationRunning_.load(); }
    // 0 while the child runs; afterwards its exit status (128+signal for a
    // child killed by a signal, 127 when it could not be started).
    int terminationStatus() const { return terminationStatus_.load(); }
    bool exitedAbnormally() const { return abnormalExit_.load(); }
    // Why the child could not be started ("" when it was).
    QString startError() const { return startError_; }
    qint64 processId() const { return processId_.load(); }

    // One read pass over both files (the timer's work).
    void readData();

private:
    void deliverOutput(QByteArrayView lines);
    void deliverError(const QString& lines);
    void completeTask();

    CaldrixCoreOperationProcessLibProtocol* delegate_;
    QStringList arguments_;
    std::optional<QProcessEnvironment> environment_;
    QString workingDirectory_, outDataFilePath_, errorDataFilePath_, startError_;
    cx::transfer::ChildProcess child_;  // signalled from any thread, read on the runner's
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> isOperationRunning_{false};
    std::atomic<bool> abnormalExit_{false};
    std::atomic<int> terminationStatus_{0};
    std::atomic<qint64> processId_{0};
    bool didCompleteTask_ = false;
    cx::transfer::OutputFileFollower outFollower_, errFollower_;
    cx::transfer::CredentialFiles credentials_;
};
