#pragma once
// Keeps the local databases current after backups: every 30 s the journals of
// the signed-in account's local (and local-restore) destination are merged and
// the first account noted in the background file gets its post-backup update;
// backed-up paths reach the backup-set database in batches of 2,000.
#include <QSet>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace cx::localdb {

struct LDBLifecycleHooks {
    std::function<bool(const QString& account)> isDedup;
    std::function<int(const QString& account)> accountKind;
    std::function<QString()> lastSignedInAccount;  // "Username" of the console user's last-login plist
    std::function<QString()> daemonAccount;        // the daemon's signed-in account
    std::function<QString()> currentUserName;      // the console user (profile)
    std::function<QString()> currentUserHome;
    std::function<bool()> isLocalBackupRunning;
    std::function<bool()> isCDPBackupRunning;
    // The account's password is in the credential store (unset: the details' "Password").
    std::function<bool(const QString& account)> hasStoredCredential;
    // Work of other parts, no-ops until they are built.
    std::function<void(const QString& account)> performAutosync;
    std::function<void(const QString& account)> performListing;
    std::function<void(const QString& account)> systemInfoUpdate;
    // Backed-up paths to the backup-set database (status 0), and the production clean-up table for CDP.
    std::function<void(const QStringList& paths, bool cdp)> writeBackedUpPaths;
};

class LDBLifecycle {
public:
    static constexpr int kPollSeconds = 30;
    static constexpr int kPathBatch = 2000;

    explicit LDBLifecycle(LDBLifecycleHooks hooks);
    ~LDBLifecycle();  // stops the timer and waits for the work it started
    LDBLifecycle(const LDBLifecycle&) = delete;
    LDBLifecycle& operator=(const LDBLifecycle&) = delete;

    // initLDB: removes stale ".progress" files under `applicationRoot` and starts the 30 s poll.
    void initLDB(const QString& applicationRoot);
    void stop();
    // Waits `ms` on the platform clock; false when the lifecycle stops meanwhile.
    bool waitMs(qint64 ms);

    // One tick: the background pass (skipped while the last one runs) and the
    // update of the first noted account; `wait` waits for both.
    void poll(bool wait = false);
    void updateLocalDBinBackground();
    void updateDatabase(const QString& account);
    void performPostScheduleOperationForDedupUser(const QString& account);
    static void deleteProgressFiles(const QString& root);
    // The Wi-Fi rename step on a database folder.
    static void renameWifiJournals(const QString& folder);

    void addBackedUpFile(const QString& path);
    void updateDBinBackground();
    void updateDataIntoMainDBIsCDP(bool cdp);
    bool isLDBOperationInProgress() const { return inProgress_.load(); }
    QString ldbUserName() const;

private:
    void passFor(const QString& destinationKey);
    void mergeFor(const QString& destination, const QString& account);
    void finishUpdate(const QString& account);
    template <typename F>
    void hook(const F& f, const QString& a) const { if (f) f(a); }

    LDBLifecycleHooks h_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread timer_, pass_, update_;
    std::atomic<bool> passRunning_{false}, inProgress_{false};
    QString ldbUserName_;
    std::mutex mLocks;
    QSet<QString> mFilesToBackups;
    QStringList backupFileArrays;
    // Writers of path batches; finished ones are joined when the next starts.
    struct Writer {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void startWriter(bool cdp);
    std::mutex writersMutex_;
    std::vector<Writer> writers_;
};

}  // namespace cx::localdb
