#pragma once
// Runners of the transfer utility for the daemon's older owners: one child at a
// time, output handed on as complete lines, everything on the main thread.
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <memory>
#include <optional>

#include "common/transfer/TransferRunnerCore.h"

class TransferRunner;

// The owner of a runner. Every call comes on the main thread, in order: error
// text before output lines of one read, every read before the end of the run.
class TransferRunnerController {
public:
    virtual ~TransferRunnerController() = default;
    virtual void updateProgressOfEngine(const QString& progress, TransferRunner* engine) {}
    virtual void getErrorOfEngine(const QString& error, TransferRunner* engine) {}
    virtual void processFinishedOfEngine(TransferRunner* engine) {}
    virtual void cleanUpSection() {}
};

// What the two runners have in common: the owner, the run description, the
// byte counters the owner keeps here, and the child's state.
class TransferRunner : public QObject {
    Q_OBJECT
public:
    explicit TransferRunner(TransferRunnerController* controller) : controller_(controller) {}
    ~TransferRunner() override;

    virtual void startProcess() = 0;
    virtual void stopProcess() = 0;
    virtual void stopProcessForRestore() { stopProcess(); }
    // 0 while the child runs or when none is held, else its exit status.
    int terminationStatus() const;
    bool isRunning() const;
    void waitUntilExit();
    bool IsOperationIsRunning() const { return mIsProcessingStage_; }
    void SetIsOperationIsRunning(bool v) { mIsProcessingStage_ = v; }
    qint32 processId() const { return processId_; }

    void resetController() { controller_ = nullptr; }
    void setEnvironment(const QProcessEnvironment& env) { environment_ = env; }
    void setArguments(const QStringList& args) { arguments_ = args; }
    QStringList arguments() const { return arguments_; }
    void setWorkingDirectory(const QString& dir) { workingDirectory_ = dir; }
    void setFinishCall(bool v) { shouldCallFinish_ = v; }

    double cumulativeSizeForSession() const { return cumulativeSizeForSession_; }
    void setCumulativeSizeForSession(double v) { cumulativeSizeForSession_ = v; }
    double cumulativeSizeTillPrevSession() const { return cumulativeSizeTillPrevSession_; }
    void setCumulativeSizeTillPrevSession(double v) { cumulativeSizeTillPrevSession_ = v; }
    double cumalativeIncrimaentalSkipSize() const { return cumalativeIncrimaentalSkipSize_; }
    void setCumalativeIncrimaentalSkipSize(double v) { cumalativeIncrimaentalSkipSize_ = v; }
    double cumulativeIncrimaentalSkipSizeTillPrevSession() const { return cumulativeIncrimaentalSkipSizeTillPrevSession_; }
    void SetCumulativeIncrimaentalSkipSizeTillPrevSession(double v) { cumulativeIncrimaentalSkipSizeTillPrevSession_ = v; }

    void pause(bool) {}
    void haltforamoment() {}

protected:
    // The description of a run's child (environment, folder; standard input from the null device).
    cx::transfer::ChildSpec newTask() const;
    // Starts the child and watches it on this thread; false with the reason when it cannot start.
    bool launchTask(cx::transfer::ChildSpec childSpec, cx::transfer::ChildWatch::DataHandler onOutput,
                    cx::transfer::ChildWatch::DataHandler onError, std::function<void()> onFinished, QString* error);
    bool taskRunning() const { return child_ && child_->isRunning(); }
    // Stops watching; the ended child stays for terminationStatus until the next start or dropTask.
    void unwatchTask() { watch_.reset(); }
    void dropTask();

    std::unique_ptr<cx::transfer::ChildProcess> child_;
    std::unique_ptr<cx::transfer::ChildWatch> watch_;
    TransferRunnerController* controller_ = nullptr;
    QString workingDirectory_;
    std::optional<QProcessEnvironment> environment_;
    QStringList arguments_;
    bool taskDidTerminate_ = false;
    bool mIsProcessingStage_ = false;
    bool shouldCallFinish_ = false;
    qint32 processId_ = 0;
    double cumulativeSizeForSession_ = 0;
    double cumulativeSizeTillPrevSession_ = 0;
    double cumalativeIncrimaentalSkipSize_ = 0;
    double cumulativeIncrimaentalSkipSizeTillPrevSession_ = 0;
};

// Follows the output and error files the utility writes, once a second, and
// retries a run that failed to reach the server (port 4437, then the server's IP
// address for a name-resolution failure), three times per run.
class CaldrixProcessLib : public TransferRunner {
    Q_OBJECT
public:
    explicit CaldrixProcessLib(TransferRunnerController* controller);
    // The pipes are accepted for the owners' sake and not used: the utility writes files.
    CaldrixProcessLib(TransferRunnerController* controller, void* inputPipe, void* outputPipe, void* errorPipe,
                      const QString& workingDirectory, const std::optional<QProcessEnvironment>& environment,
                      const QStringList& arguments);
    ~CaldrixProcessLib() override;

    void startProcess() override;
    void stopProcess() override;
    void stopProcessForDedup();
    void stopProcessForRestore() override { stopProcess(); }
    void taskStopped(bool) {}

    void setOutDataText(const QString& path) { mOutDataFilePath_ = path; }
    void setErrorDataText(const QString& path) { mErrorDataFilePath_ = path; }
    void setArgDataText(const QString& path) { mArgDataFilePath_ = path; }
    void setPasswordArg(const QString& arg) { passwordArg_ = arg; }
    void setPvtKeyArg(const QString& arg) { pvtKeyArg_ = arg; }
    void setServerName(const QString& name) { if (!name.isNull()) serverName_ = name; }
    void setServerIP(const QString& ip) { if (!ip.isNull()) serverIP_ = ip; }
    void setIsUtf8Commnd(bool v) { mIsUtf8CommandArg_ = v; }
    void setIsCancelled(bool v) { isCancelled_ = v; }
    // The port of the account's record; "443" when unset.
    void setAccountPort(const QString& port) { accountPort_ = port; }

    QString defaultUserAtServerValue() const { return serverName_; }
    qsizetype getIndexOfUserAtServer() const { return cx::transfer::indexOfHost(arguments_, serverName_); }
    qsizetype getIndexOfPortArgument() const { return cx::transfer::indexOfPortArgument(arguments_, accountPort_); }
    static bool handleNetworkErrors(const QString& text) { return cx::transfer::handleNetworkErrors(text); }
    int retryCount() const { return retryCount_; }

    QTimer* mDataReadTimer() const { return mDataReadTimer_; }
    // Reads once now (the timer's work); public so owners and tests can drive it.
    void readData();

private:
    void launch(bool isRetry);
    void childEnded();
    void cleanup();
    void endRunWithError(const QString& error);
    void finishRun();
    bool rewriteArgumentFile(QString* error);

    QTimer* mDataReadTimer_ = nullptr;
    QString mArgDataFilePath_, mOutDataFilePath_, mErrorDataFilePath_;
    QString serverName_, serverIP_, passwordArg_, pvtKeyArg_, accountPort_;
    QString retryErrorText_;  // connection error text of the current attempt
    bool mIsUtf8CommandArg_ = false;
    bool isDNSError_ = false;
    bool isNetworkRetryError_ = false;
    bool isCancelled_ = false;
    bool startFailed_ = false;
    int retryCount_ = 0;
    cx::transfer::OutputFileFollower outFollower_, errFollower_;
    cx::transfer::CredentialFiles credentials_;
};

namespace cx::foundation {
// The "ShouldRetainCoreOperationFiles" switch of the retain-details plist
// (path key "RetainDetailsFile") is the text "1".
bool runnerShouldRetainFiles();
}  // namespace cx::foundation
