#pragma once
// Continuous protection for the account and profile that signed in last: reads
// the account's state file ("CDPFilePath"), owns the change watcher, collects
// the changed paths and, on its timer, starts an online backup (start type 2)
// of exactly those paths. Deduplicating accounts hand every change to their
// enumerator instead. Paths deferred while another backup runs, or after a
// failed account check, wait in "CDPTempFile" (docs/change-watching.md).
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/ScheduleItem.h"
#include "daemon/scheduler/CDPController.h"

class CaldrixOperationFileExcludeController;

namespace cx::scheduler {

// The files of one account and profile the driver reads and writes.
struct CDPPaths {
    QString stateFile;   // "CDPFilePath" (root's)
    QString tempFile;    // "CDPTempFile" (root's)
    QString backupSet;   // "BackupsetPath" (the profile's)
};

// What the driver asks of the daemon; faked in tests. Calls come from the
// timer thread, the watcher's queue and the message handling.
class CDPDriverHost {
public:
    virtual ~CDPDriverHost() = default;
    virtual CDPPaths pathsFor(const QString& account, const QString& profile) = 0;
    // 0 plain, 1 and 2 deduplicating, 3 rsync.
    virtual int accountKind(const QString& account) = 0;
    // An online backup (operation type 0) of the account runs.
    virtual bool isOnlineBackupRunning(const QString& account, const QString& profile) = 0;
    // The profile's schedule items (nothing when unreadable).
    virtual QList<CaldrixScheduleItem> scheduleItems(const QString& profile) = 0;
    // The account check before a run: a text refuses the run.
    virtual std::optional<QString> checkAccount(const QString& account, const QString& profile) = 0;
    virtual void writeLogsForCDPOperationSkip(const QString& account, const QString& profile, const QString& error) = 0;
    virtual void startCDPBackupOperationWithDetails(const QVariantMap& details) = 0;
    // A change of a deduplicating account, for its online enumerator.
    virtual void forwardToEnumerator(const QString& account, const QString& profile, const QVariantMap& record) = 0;
    // The timer entry of kind-1 accounts (their database holds the changes).
    virtual void initiateCDPTimerBackup(const QString& account, const QString& profile) {}
    // "enableExcludeHiddenFilesKey" of the account's user defaults (absent: YES).
    virtual bool shouldExcludeHiddenFiles(const QString& account, const QString& profile) { return true; }
    // Where the watcher's events come from.
    virtual CDPWatchSource watchSource() { return {}; }
    // The account's backup slot holds a backup of the profile started by
    // continuous protection (start type 2 or 3).
    virtual bool isProtectionBackupRunning(const QString& account, const QString& profile) { return false; }
};

class CaldrixZebCDPBackupController final : public CDPControllerMain {
public:
    static constexpr int kDeferLimit = 1000;

    explicit CaldrixZebCDPBackupController(CDPDriverHost& host);
    ~CaldrixZebCDPBackupController() override;  // stops the timer and the watcher
    CaldrixZebCDPBackupController(const CaldrixZebCDPBackupController&) = delete;
    CaldrixZebCDPBackupController& operator=(const CaldrixZebCDPBackupController&) = delete;

    void initializeCDPControllerForUser(const QString& user, const QString& profile);
    void receivedCDPUpdateMessageWithDetails(const QVariantMap& details);
    void changeBackupSetArray();
    void excludeChanged();
    void stopCDPController();
    void startCDPBackup(const QStringList& paths);

    // One timer pass (the timer thread runs it; tests call it directly).
    void checkCDP();
    // The timer's interval in seconds for a "Frequency" value; 0 = no timer.
    static int intervalForFrequency(const QVariant& frequency);
    // Paths whose folder (or a folder above) is not itself listed, in order.
    static QStringList filterBackupSetForCDP(const QStringList& paths);
    // The path is an entry of the set or lies below one (whole components).
    static bool isInBackupSet(const QString& path, const QStringList& set);

    // CDPControllerMain.
    void updateCDP(const QVariantMap& record) override;
    bool shouldExcludeHiddenFiles() override;
    QStringList backupSetArray() override;
    void watchedSetNeedsRewalk() override;

    bool isCDPRunning() const { return isCDPRunning_.load(); }
    // A backup this driver started for its account and profile runs now (not
    // merely protection switched on). Any thread.
    bool isProtectionBackupRunning() const;
    bool hasWatcher() const;
    std::pair<QString, QString> owner() const;
    QStringList pendingChanges() const;
    // Waits until the current watcher filtered every queued event (tests).
    void drainWatcher();
    bool timerRunning() const;
    int timerInterval() const { return timerInterval_.load(); }

private:
    struct State {
        bool enabled = false;
        int interval = 0;
    };
    State readState() const;
    void removePreviousCDP();
    void invalidateCDPTimer();
    void startCDPTimerWithInterval(int seconds);
    void timerThread(int seconds, std::shared_ptr<std::atomic<bool>> stop);
    void initializeCDP();
    std::shared_ptr<CDPController> newWatcher();
    void startWatcher(const std::shared_ptr<CDPController>& w);
    void updateBackupSetArray();
    bool isBackupSetChanged();
    void resetFileFatcher();
    bool checkAnyScheduleJobNow();
    void cdpFilesFromTempFileList();
    void writeCDPFilesToTempFileList(const QStringList& paths);
    // `exists`: the path is there as the profile sees it (one look at the disk for both answers).
    bool shouldConsiderForBackup(const QString& path, bool* exists = nullptr);
    struct ProfileStat {
        bool failed = false, exists = false, linkOrSocket = false;
    };
    ProfileStat statAsProfile(const QString& path) const;
    void addChange(const QString& path);
    QStringList takeChanges();
    bool isDedupKind() const;
    bool existsAsProfile(const QString& path) const;
    bool isLinkAsProfile(const QString& path) const;
    CDPPaths paths() const;

    CDPDriverHost& host_;
    mutable std::recursive_mutex mutex_;  // names, watcher, backup set, timer handles
    QString userName_, profileName_;
    std::shared_ptr<CDPController> cdpController_;
    QStringList backupSetArray_;
    QString lmdOfBackupSetFile_;
    std::optional<cx::platform::FsIdentity> identity_;  // the profile's, for reads of its files
    std::unique_ptr<CaldrixOperationFileExcludeController> excludeController_;
    std::atomic<bool> isCDPRunning_{false};
    std::atomic<bool> isResettingWatcher_{false};
    std::atomic<qint64> currentSelectionStatus_{0};
    std::atomic<int> timerInterval_{0};

    mutable std::mutex changesMutex_;
    QStringList cdpChanges_;
    QSet<QString> cdpChangeSet_;

    std::mutex timerMutex_;
    std::condition_variable timerCv_;
    std::thread timer_;
    // Timer threads that stopped themselves mid-pass; joined when the driver ends.
    std::vector<std::thread> retiredTimers_;
    std::shared_ptr<std::atomic<bool>> timerStop_;
    std::mutex passMutex_;  // one pass at a time
};

}  // namespace cx::scheduler
