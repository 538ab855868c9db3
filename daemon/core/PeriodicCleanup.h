#pragma once
// The periodic clean-up: files deleted on this computer leave the online backup
// once they have been missing for the chosen number of days, never more than
// the chosen share of the files considered. One run visits every profile,
// marks missing files in the clean-up table, writes candidate lists of 5,000,
// deletes them through the transfer utility, removes what was deleted from the
// table and leaves a session log, an activity record and an upload.
//
// The run lives in core; what it needs of the higher subsystems (the backup-set
// database, the utility runner, the online-log writer, the account check) comes
// in through Host, wired by the daemon (docs/periodic-cleanup.md).
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace cx::core {

// What the run needs of the backup-set database of one account on one profile.
class PeriodicCleanupDatabase {
public:
    virtual ~PeriodicCleanupDatabase() = default;
    // Records {"FILEPATH","SYNC_DATE","BKSET_LMD"[,"FILEID"]} then the last FILEID.
    // Updates {"fileName","syncStatus"[,"fileId"]}: with the row id the row is
    // found by it (and its name), else by the path.
    virtual QVariantList fetchPage(const QString& entry, const QString& profile, const QString& timeStamp,
                                   qint64 offset) = 0;
    virtual void updateSyncDates(const QVariantList& records, const QString& profile, bool production) = 0;
    virtual void removeDeleted(const QStringList& localPaths, const QString& profile, bool production,
                               const QString& mpcName) = 0;

    // The same as plain rows, which the selection uses (a million rows a run:
    // no maps per row). `name` is the row's stored name, written back with
    // its date. The defaults go through the record forms above.
    struct PageRow {
        QString path, name, syncDate;
        qint64 fileId = 0;
    };
    struct DateUpdate {
        qint64 fileId = 0;
        QString name, path, syncDate;
    };
    // Appends the page's rows; answers the last FILEID read (0 when none).
    virtual qint64 fetchRows(const QString& entry, const QString& profile, const QString& timeStamp, qint64 offset,
                             std::vector<PageRow>* rows);
    // Only rows whose date changes are given.
    virtual void writeSyncDates(std::vector<DateUpdate> updates, const QString& profile, bool production);
};

// The shared online-log writer as the clean-up uses it.
class PeriodicCleanupOnlineLog {
public:
    struct Upload {
        QString user, password, serverName, newServerIP, port, executerPath, privateKey;
        bool isDefaultKey = false;
    };
    virtual ~PeriodicCleanupOnlineLog() = default;
    virtual void setOperationStatus(const QString& status) = 0;
    virtual QString operationStatus() const = 0;
    virtual void appendOperationMessage(const QString& text) = 0;
    virtual void setOperationStartTime(const QString& time) = 0;
    virtual QString operationStartTime() const = 0;
    virtual void setSessionPath(const QString& folder) = 0;
    virtual void appendSessionUpload(const Upload& upload, const QString& record, const QString& folder,
                                     const QString& serverPath) = 0;
};

// One run of the utility's delete mode.
struct DeleteRunRequest {
    QString program;
    QStringList arguments;  // without the secrets; the argument file's path last
    QString passwordArgument, privateKeyArgument;  // "--password-file=<secret>", "--pvt-key=<secret>" or ""
    QString outputFile, errorFile;
    QString serverName, serverIP;
};
struct DeleteRunResult {
    QString output, error;
};

struct PeriodicCleanupHost {
    // (profile, home folder) pairs, in the controller's order.
    std::function<QList<QPair<QString, QString>>()> profiles;
    // Path-table template of a key ("%@" placeholders) or "" when unknown.
    std::function<QString(const QString& key)> pathTemplate;
    std::function<int(const QString& user)> typeOfUser;
    std::function<std::shared_ptr<PeriodicCleanupDatabase>(const QString& user, const QString& profile)> database;
    std::function<DeleteRunResult(const DeleteRunRequest&)> runDelete;
    // The account-status gate: "" when the account may be cleaned, else the error text.
    std::function<QString(const QString& user, const QString& profile)> accountStatusError;
    std::function<void(const QString& user)> markAccountCancelled;
    // Stored credential of a kind (0 password as stored, 1 encoded password
    // decoded, 3 private key decoded) of the login plist's user on a profile.
    std::function<QString(const QString& user, const QString& profile, int kind)> credential;
    std::function<bool(const QString& user)> isDefaultKey;
    std::function<QString(const QString& user)> deviceId;
    std::function<QString(const QString& profile)> port;
    std::function<QString()> proxyArgument;
    std::function<QString()> machineName;       // letters and digits only
    std::function<QString()> computerName;      // as set
    std::function<QString(const QString& text)> localize;
    std::function<void(const QString& line)> trace;
    std::function<bool(const QString& user)> isAccountCancelled;  // account status "C"
    std::function<bool()> retainCoreOperationFiles;
    PeriodicCleanupOnlineLog* onlineLog = nullptr;
    QString applicationVersion;
    // Pause after every 1,000 rows (platform clock); 0 yields only.
    int rowPauseMs = 10;
};

class PeriodicCleanup {
public:
    static constexpr int kListSize = 5000;

    explicit PeriodicCleanup(PeriodicCleanupHost host);

    // One run over all profiles; a run already going on makes this return at once.
    void performPeriodicCleanupOperation();
    bool isPeriodicCleanupEnabledForUserforProfile(const QString& user, const QString& profile) const;

    // Pieces, public for the tests.
    QStringList backupSetForPeriodicCleanup() const;
    QString pathByAddingMultiplePCName(const QString& path) const;
    // Appends lines to the clean-up list file of the account being cleaned;
    // true for none, false when any byte could not be written.
    bool writeToCleanupFile(const QStringList& lines);
    static QString getErrorDescriptionFor(const QString& error, const std::function<QString(const QString&)>& localize = {});
    // Server paths the error text reports as already gone.
    static QStringList parsePeriodicDeleteErrorOperation(const QString& error);
    // Whether every accepted line was a deleted item; the deleted server paths go to `deleted`.
    bool parsePeriodicDeleteOperation(const QString& output, QStringList* deleted);
    static QString standardDateText(const QDateTime& when);
    static std::optional<QDateTime> parseStandardDateText(const QString& text);

    // State of the last account cleaned (tests read it).
    struct State {
        QString user, profile, home, mpcName;
        QString tempFolder;                // with a final "/"
        qint64 cleanupFileIndex = -1;
        qint64 totalCleanupFileCount = 0;
        qint64 filePendingForDelete = -1;
        qint64 totalRows = 0, existCount = 0, dateCount = 0;
        int unlistedCandidates = 0;        // counted, never listed (";", "..", "./", a line break)
        QString sessionLogPath;
        QString lastDayFile;
        QString lastRecordText;
        bool aborted = false;
    };
    State state() const;
    bool isRunning() const { return running_.load(); }
    // Asks a run to end at its next step (rows, lists, profiles); a utility run
    // in progress ends with its child. Later runs start again.
    void stop() { stop_ = true; }
    void resume() { stop_ = false; }
    void waitUntilIdle();

private:
    void cleanAccount(const QString& user, const QString& profile, const QString& home);
    std::shared_ptr<PeriodicCleanupDatabase> openDatabase(const QString& user, const QString& profile);
    QString fill(const QString& key, const QStringList& values) const;
    QString localize(const QString& text) const;
    void trace(const QString& line) const;
    void setMpcName();
    bool createTempFolder();
    void removeTempFolder(bool force);
    bool writeList(qint64 index, const QStringList& lines);
    void startSession(const QStringList& backupSet);
    void sessionWrite(const QString& text);
    void finishSession();
    void abortForPercentage(double percentage, qint64 limit, qint64 candidates);
    void startDeleteFilesForPeriodicCleanup();
    void startDelete();
    bool evaluateRun(const DeleteRunResult& result, const QString& listPath);
    void deleteFilesFromCleanupTables(bool ok);
    QString dropFirstComponent(const QString& serverPath) const;
    QVariantMap loginPlist() const;

    PeriodicCleanupHost host_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::mutex idleMutex_;
    std::condition_variable idle_;
    mutable std::mutex stateMutex_;
    State s_;
    QStringList backupSet_;
    QString deletedFolders_;  // one server path per line
    QSet<QString> listed_;    // lines of the list being deleted
    int userType_ = 0;
    bool sessionFinished_ = false;
};

}  // namespace cx::core
