#pragma once
// The older two-engine transfer machinery: a backup set walked into numbered
// lists of at most 950 paths, two utility runs that claim the lists in turn
// (last handed out + 1), their output read as progress records, their error
// text classified, retries after 10 s or 120 s on the platform clock, and one
// outcome at the end. Both older managers (ZebOperationManager and
// RsyncOperationManager) are thin adapters over this class.
//
// Lives on the thread that creates it (the daemon's main thread); the walk runs
// on a thread of its own and hands its lists over by queued calls.
#include <QHash>
#include <QObject>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "daemon/foundation/CaldrixProcessLib.h"
#include "daemon/transfer/OlderExclusionRules.h"

namespace cx::transfer {

// The callbacks of an older job's controller; all come on the run's thread.
class OlderOperationDelegate {
public:
    virtual ~OlderOperationDelegate() = default;
    virtual void operationDidStart() {}
    virtual void backupsetSizeCalculationDidFinishSuccessfully() {}
    virtual void operationDidReceiveData(const QVariantMap& record) { (void)record; }
    virtual void bandwidthThrottleValueDidChanged(const QString& value, const QString& key) { (void)value, (void)key; }
    virtual void operationStartedRetrying() {}
    virtual void operationDidReceiveErrors(const QString& text) { (void)text; }
    virtual void operationDidFinishSuccessfully() {}
    virtual void operationDidFailWithError(const QString& error) { (void)error; }
    virtual void operationDidCancel() {}
    virtual void operationDidFailWithOverQuota(const QString& error) { (void)error; }
    // A file engine 1 or 2 reported complete, once per file: "LDBFilePath",
    // "LDBFileSize" and the file's version under its own path.
    virtual void engineDidCompleteFile(const QVariantMap& record, int engine) { (void)record, (void)engine; }
    // A run of engine 1 or 2 ended (it may be started again for a retry or its next list).
    virtual void engineDidEnd(int engine) { (void)engine; }
};

// What one job hands its engines.
struct OlderRunSettings {
    QString profile;                     // the local user whose files are walked
    QString executable;
    QString workFolder;                  // recreated per run, 0700
    QString listTemplate;                // engine list files, "%ld" = list number
    std::array<QString, 2> sourceFiles;  // the list an engine runs on, staged
    std::array<QString, 2> errorFiles;   // "--e=" / "--errlog-from="
    std::array<QString, 2> bandwidthFiles;
    QString cancelFile;                  // "3" stops a running utility
    QString tempFolder;
    QString destination;                 // the positional target
    QStringList options;                 // e.g. "--encode", "--port=443", "--proxy=..."
    QStringList afterDestination;        // deduplicating accounts: "--seekid", "--nick-name=", "--device-id="
    QString passwordArgument;            // "--password-file=<secret>": becomes a 0600 file per run
    QString keyArgument;                 // "--pvt-key=<secret>" likewise; "" for none
    QString serverName, serverIP, accountPort;
    bool rsyncForm = false;              // bracket lines, the rsync option set
    int listSize = 950;
    // The destination drive is FAT: files of 4 GiB or more cannot be stored there.
    bool fatDestination = false;
    QString throttleValue = QStringLiteral("100");
    // Older rsync accounts that are not business accounts: each list is first
    // sized by the utility ("-j"/"-J") and cut to this free quota (MiB); < 0: no check.
    double freeQuotaMiB = -1;
    // Items the walk leaves out (read only while the run lasts).
    OlderExclusionRules exclusions;
    std::array<QString, 2> requestLists, incrementLists, sizeFiles;
};

// One output line as the older path reads it: lines under 76 characters and
// lines that are not progress records give nothing.
struct OlderProgressLine {
    QString fname, per, size, tottrfSize, offset, trfType, rate, fileVersion;
    bool syncFile = false;
};
std::optional<OlderProgressLine> parseOlderOutputLine(const QString& line);

// Classes of the utility's error text.
enum class OlderErrorClass { None, Retry, FileErrors, Account, OverQuota, CannotStart };
struct OlderErrorVerdict {
    OlderErrorClass kind = OlderErrorClass::None;
    QString message;       // account errors: the text shown to the user
    QStringList failedPaths;  // file errors with a path in brackets or quotes
};
// `text`: everything the run wrote to its error file; `exitStatus` of the run.
OlderErrorVerdict classifyOlderErrors(const QString& text, int exitStatus, bool rsyncAccount);
// The account error of one line, or "" (the message for the user).
QString olderAccountErrorMessage(const QString& line);

// Wait before the n-th retry (n counted from 1) in seconds: 120 for 7-19, else 10.
int olderRetryDelaySeconds(int retryCount);

class OlderEngineRun : public QObject, public TransferRunnerController {
    Q_OBJECT
public:
    static constexpr int kMaxRetries = 21;
    // The largest file a FAT drive holds.
    static constexpr qint64 kFatMaxFileBytes = 4294967295LL;

    OlderEngineRun(OlderRunSettings settings, OlderOperationDelegate* delegate);
    ~OlderEngineRun() override;

    // Walks `backupSet` (absolute paths) and runs the engines. Once.
    void start(const QStringList& backupSet);
    void stop();
    void pause(bool paused);
    bool isRunning() const { return running_; }

    // Counters of the run (the managers' result object).
    qint64 filesConsidered() const { return considered_; }
    qint64 succeeded() const { return succeeded_; }
    qint64 alreadyPresent() const { return inSync_; }
    qint64 failed() const { return failedPaths_.size(); }
    quint64 bytes() const { return bytes_; }
    QStringList skippedNames() const { return skippedNames_; }
    // Files left out because a FAT drive cannot hold them.
    QStringList skippedTooLarge() const { return skippedTooLarge_; }
    int retryCount(int engine) const { return engines_[engine].retryCount; }
    int launches() const { return launches_; }
    // The quota pre-check found a list that did not fit (or just fitted).
    bool quotaReached() const { return quotaReached_; }
    double freeQuotaMiB() const { return freeQuota_; }

    // TransferRunnerController
    void updateProgressOfEngine(const QString& progress, TransferRunner* engine) override;
    void getErrorOfEngine(const QString& error, TransferRunner* engine) override;
    void processFinishedOfEngine(TransferRunner* engine) override;

private:
    struct Engine {
        std::unique_ptr<CaldrixProcessLib> runner;
        qint64 list = -1;
        int retryCount = 0;
        bool running = false;
        bool waiting = false;      // for the walk's next list
        bool retryPending = false;
        bool refused = false;      // a retry was due but the count was used up
        QString errorText;
        QString partialLine;
    };
    void listWritten(qint64 number);
    void walkFinished(qint64 listed, QStringList skipped, QList<std::pair<QString, qint64>> tooLarge);
    void claimNext(int e);
    void launch(int e);
    void sizeThenLaunch(int e);
    void applyQuota(int e);
    int engineOf(TransferRunner* runner) const;
    void maybeFinish();
    void finish();
    void cleanUpSection();
    void stopEngines();
    void walk(QStringList set);
    bool writeList(qint64 number, const QStringList& paths);
    QString listPath(qint64 number) const;

    OlderRunSettings s_;
    OlderOperationDelegate* delegate_;
    std::array<Engine, 2> engines_;
    std::thread walker_;
    std::atomic<bool> stopWalk_{false};
    qint64 written_ = 0, lastClaimed_ = -1;
    bool walkDone_ = false, running_ = false, cancelled_ = false, finished_ = false, cleaned_ = false;
    QString fatal_;
    bool overQuota_ = false;
    qint64 considered_ = 0, succeeded_ = 0, inSync_ = 0;
    quint64 bytes_ = 0;
    QSet<QString> completed_;
    QSet<QString> failedPaths_;
    QStringList skippedNames_, skippedTooLarge_;
    int launches_ = 0;
    double freeQuota_ = -1;
    bool quotaReached_ = false;
    std::array<QProcess*, 2> sizers_{nullptr, nullptr};
};

// Removes the engines' folder ("ScheduleBackupFolderPath") of every account at
// start-up: no list of an earlier daemon run is ever taken up again. Answers
// how many folders went.
int deleteOlderProcessFilesForAllAccounts();

}  // namespace cx::transfer
