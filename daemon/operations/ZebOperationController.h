#pragma once
// The older online backup ("BackupRestore" / "IntBackup"): loads the account,
// runs it on an older two-engine manager and turns the manager's callbacks into
// "Progress" messages for the account's applications, the session log with its
// summary and "_info" companion, the activity-log record (optype "1"), the
// "logOperationStatus" notice and, at the end, the job's removal from the
// registry. Lives on the daemon's main thread.
#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "daemon/core/OlderPathJobRequests.h"
#include "daemon/enumeration/ThumbnailOperationManager.h"
#include "daemon/operations/OlderJobReport.h"
#include "daemon/transfer/ZebOperationManager.h"

namespace cx::operations {

// Where the files the engines completed are written (the local databases); one per job.
class OlderEngineRecordSink {
public:
    struct Job {
        bool local = false;
        QString drive;     // mount point of a local job's drive
        QString account;
        QString computerFolder;
    };
    virtual ~OlderEngineRecordSink() = default;
    virtual void begin(const Job& job) = 0;
    // engine 1 or 2; an empty record with flush only closes that engine's batch.
    virtual void record(const QVariantMap& record, int engine, bool flush) = 0;
};

class ZebOperationController : public QObject, public cx::core::IOlderPathJob, public cx::transfer::OlderOperationDelegate {
    Q_OBJECT
public:
    struct Host {
        // A message with tag 100 to the account's applications (profile: only that one's).
        std::function<void(const QJsonObject& message, int tag, const std::optional<QString>& profile)> send;
        // The job ended: it leaves the registry (called once, from the event loop).
        std::function<void()> finished;
        // Stored credential of the account (0 password, 1 encoded password, 2 key, 3 encoded key).
        std::function<QString(int kind)> credential;
        // The end-of-job services (upload record, summaries, status push); once per job.
        std::function<void(const OlderJobReport&)> report;
        // The job's engine records; none: they are not kept.
        std::shared_ptr<OlderEngineRecordSink> engineRecords;
        // Side files of the backup-store folders of the set, uploaded beside them (storage accounts).
        std::function<void(const QStringList& backupSet, const cx::transfer::OlderAccount& account, const QString& executable)>
            backupXattributes;
    };

    ZebOperationController(const QVariantMap& request, Host host);
    ~ZebOperationController() override;
    // "IntBackup" or "IntLocalBackup".
    const QString& operation() const { return operation_; }

    // Sets the run up and starts it. A run that cannot start says why to the
    // applications and ends (the registry entry goes on the next turn of the loop).
    void start();

    // IOlderPathJob
    void stopProcess() override;
    void pauseProcess() override;
    void resumeProcess() override;
    void setFlag(const QString& name, bool on) override;

    // OlderOperationDelegate
    void operationDidStart() override;
    void backupsetSizeCalculationDidFinishSuccessfully() override;
    void operationDidReceiveData(const QVariantMap& record) override;
    void bandwidthThrottleValueDidChanged(const QString& value, const QString& key) override;
    void operationStartedRetrying() override;
    void operationDidReceiveErrors(const QString& text) override;
    void operationDidFinishSuccessfully() override;
    void operationDidFailWithError(const QString& error) override;
    void operationDidCancel() override;
    void operationDidFailWithOverQuota(const QString& error) override;
    void engineDidCompleteFile(const QVariantMap& record, int engine) override;
    void engineDidEnd(int engine) override;

    // The lines that open a run's session log.
    struct SessionHeader {
        QString appName, version, user, startTime, location;
        QStringList backupSet;
        QVariantMap throttlePrefs;  // the account's daemon-preference entry (or the whole plist)
        QString currentThrottle;
    };
    static QStringList sessionHeaderLines(const SessionHeader& h);

    // "Success", "Success*" or "Failure" for a run that ended with failed files.
    static QString toleranceStatus(qint64 succeeded, qint64 failed, int threshold, const QString& error);

protected:
    // The local and Wi-Fi device twin.
    ZebOperationController(const QVariantMap& request, Host host, bool local);

private:
    bool localDestination(QString& computerFolder, QString* why);
    void localSuccessFiles();
    void sendProgress(const QString& state, const QJsonValue& data, bool toProfileOnly = false);
    QJsonObject resultDictionary() const;
    void endWith(const QString& status, const QString& messageState, const QString& error, const QString& alert);
    void failBeforeStart(const QString& why);
    void scheduleFinish();
    void sessionLine(const QString& text, bool toInfo = false);
    void writeSummary(const QString& status, const QString& error);
    void writeActivityRecord(const QString& status, const QString& alert, const QString& endTime);
    void postStatus(const QString& code, const QString& alert);
    void residualThumbnails();
    int failureThreshold() const;
    QString home() const;

    QString user_, profile_;
    bool local_ = false, isWifiDevice_ = false;
    QString operation_ = QStringLiteral("IntBackup");
    QString drive_, driveMount_, requestMpc_;
    bool hasRequestMpc_ = false;
    bool isRemoteStart_ = false, isBackupSetChange_ = false, isTimerBackup_ = false;
    Host host_;
    cx::transfer::OlderAccount account_;
    QString executable_;
    bool overQuota_ = false;
    std::unique_ptr<cx::transfer::OlderOperationManager> manager_;
    QString sessionPath_, startTime_;
    QDateTime started_;
    qint64 lastProgressMs_ = 0;
    bool showPercentage_ = false, stopped_ = false, finishing_ = false, paused_ = false;
    qint64 totalFileCount_ = 0;
    SessionHeader header_;
    // The account's thumbnail queue (online storage-account jobs).
    std::shared_ptr<ThumbnailOperationManager> thumbnails_;
};

// "IntLocalBackup": the same job to a drive inside the volumes roots ("DriveName",
// one volume name), the files stored in the portable layout below
// "<drive>/<App>Local/<account>/<computer folder>"; no failure tolerance, statuses
// with "_1". A Wi-Fi device's finished database files get their ".tvt" back.
class ZebLocalOperationController : public ZebOperationController {
public:
    ZebLocalOperationController(const QVariantMap& request, Host host) : ZebOperationController(request, std::move(host), true) {}
};

// Below `root`, as the calling thread's identity and without following links:
// every entry whose name holds "wifi_<index>" and not "progress" loses its last
// extension; those that hold "progress" are answered (full paths).
QStringList renameWifiDatabaseFiles(const QString& root, const QString& index);

// The daemon's maker of older-path jobs: "IntBackup" runs here; the other job
// types are refused with an answer by the request handler.
class OlderPathControllers : public cx::core::IOlderPathControllers {
public:
    // (user, jobType, profile): the job's controller ended.
    using Finished = std::function<void(const QString&, const QString&, const QString&)>;
    using Sender = std::function<void(const QJsonObject&, int, const std::optional<QString>&, const QString& user)>;
    OlderPathControllers(Sender send, std::function<QString(const QString&, const QString&, int)> credential);
    void setFinishedHandler(Finished f) { finished_ = std::move(f); }
    void setReporter(std::function<void(const OlderJobReport&)> r) { reporter_ = std::move(r); }
    void setEngineRecords(std::function<std::shared_ptr<OlderEngineRecordSink>()> make) { engineRecords_ = std::move(make); }
    void setXattributesBackup(decltype(ZebOperationController::Host::backupXattributes) b) { xattrs_ = std::move(b); }

    std::shared_ptr<cx::core::IOlderPathJob> startBackup(const QString& jobType, const QVariantMap& request) override;

private:
    Sender send_;
    std::function<QString(const QString&, const QString&, int)> credential_;
    Finished finished_;
    std::function<void(const OlderJobReport&)> reporter_;
    std::function<std::shared_ptr<OlderEngineRecordSink>()> engineRecords_;
    decltype(ZebOperationController::Host::backupXattributes) xattrs_;
};

}  // namespace cx::operations
