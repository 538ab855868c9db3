#pragma once
// One command of the transfer utility: synchronous runs that hand back the
// output text, argument-file runs that read the output and error files, and a
// piped asynchronous run that spills long listings into chunk files.
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>
#include <optional>

#include "common/transfer/TransferRunnerCore.h"

class CxCommandExcecuter;

class CxCommandExcecuterDelegate {
public:
    virtual ~CxCommandExcecuterDelegate() = default;
    // Output was written to a new chunk file (asynchronous runs of kinds 1 and 2).
    virtual void readOutPut(CxCommandExcecuter* runner) {}
    // The asynchronous run is over (1 s after its end).
    virtual void zebTaskFinished(CxCommandExcecuter* runner) {}
};

class CxCommandExcecuter : public QObject {
    Q_OBJECT
public:
    // Kinds of asynchronous runs whose output is spilled to chunk files.
    enum { kAsyncDelete = 1, kAsyncListing = 2 };
    static constexpr qsizetype kChunkThreshold = 51199;
    static constexpr int kMaxRetries = 3;

    CxCommandExcecuter();
    ~CxCommandExcecuter() override;

    void setCommandString(const QString& path) { commandString_ = path; }
    void setCommandArguments(const QStringList& args) { commandArguments_ = args; }
    QStringList commandArguments() const { return commandArguments_; }
    void setOutputFilePath(const QString& path) { outputFilePath_ = path; }
    void setErrorFilePath(const QString& path) { errorFilePath_ = path; }
    void setPasswordArg(const QString& arg) { passwordArg_ = arg; }
    void setPvtKeyArg(const QString& arg) { pvtKeyArg_ = arg; }
    void setIsUtf8Commnd(bool v) { isUtf8Command_ = v; }
    void setZebServerIP(const QString& host) { zebServerIP_ = host; }
    void setServerIP(const QString& ip) { serverIP_ = ip; }
    // The encoded password of old-protocol runs: it reaches the child only through its environment.
    void setPassword(const QString& password) { password_ = password; }
    void setListingPath(const QString& folder) { listingPath_ = folder; }
    void shouldShowprogress(bool v) { showProgress_ = v; }
    void setDelegate(CxCommandExcecuterDelegate* d) { delegate_ = d; }
    void setEnvironment(const QProcessEnvironment& env) { environment_ = env; }

    // Synchronous run with pipes: the standard output; *error gets the standard
    // error only when there was any. Retries name-resolution and network
    // failures three times (port 4437; the server's IP for the former).
    QString excecutewithProcessID(QString* error, qint32* processId);
    QString excecutewithProcessIDshouldHandleTerminateHandler(QString* error, qint32* processId, bool handler);
    // Argument-file run of a deletion: the output file's text; *error gets the
    // error file's text when it is not empty. Both files are removed before it returns.
    QString excecuteForDeletewithProcessID(QString* error, qint32* processId);
    // Piped run on the calling thread's event loop (kinds above); ends with zebTaskFinished.
    void performAsynchronousExecutionForwriteOutPutAt(int type, const QString& folder);

    QString outStr() const { return outStr_; }
    QString errorStr() const { return errorStr_; }
    bool isRunning() const { return running_.load(); }
    // Kills the child; an asynchronous run then ends without zebTaskFinished.
    void stopProcess();
    // Ends the child; an asynchronous run reports its end as usual.
    void stopProcessForRestore();
    // Runs made by the last call (1 + retries), for diagnosis.
    int lastRunCount() const { return lastRunCount_; }
    // How the last synchronous child ended: its exit code, 128 + signal, or -1 when none started.
    int lastTerminationStatus() const { return lastTerminationStatus_.load(); }

private:
    struct RunResult {
        QByteArray out, err;
        bool started = false;
    };
    RunResult runOnce(const QString& program, const QStringList& argv, qint32* processId);
    bool buildUtf8Argv(QStringList* argv, QString* error);
    bool retryArguments(bool dns, QStringList& args, bool utf8) const;
    void asyncStart();
    void asyncRead(const QByteArray& bytes);
    void asyncEnded();
    void writeChunk(bool all);

    QString commandString_, outputFilePath_, errorFilePath_, passwordArg_, pvtKeyArg_;
    QString zebServerIP_, serverIP_, password_, listingPath_;
    QStringList commandArguments_;
    bool isUtf8Command_ = false;
    bool showProgress_ = false;
    CxCommandExcecuterDelegate* delegate_ = nullptr;
    std::optional<QProcessEnvironment> environment_;
    std::atomic<bool> running_{false};
    std::atomic<int> stopRequest_{0};  // 1 kill, 2 terminate
    int lastRunCount_ = 0;
    std::atomic<int> lastTerminationStatus_{-1};
    QString outStr_, errorStr_;
    cx::transfer::CredentialFiles credentials_;

    // Asynchronous run.
    std::unique_ptr<cx::transfer::ChildProcess> asyncTask_;
    std::unique_ptr<cx::transfer::ChildWatch> asyncWatch_;
    void dropAsyncTask(bool kill);
    int asyncType_ = 0;
    int asyncRetries_ = 0;
    bool asyncStopped_ = false;
    QString asyncFolder_;
    cx::transfer::Utf8LineDecoder asyncOut_, asyncErr_;
};
