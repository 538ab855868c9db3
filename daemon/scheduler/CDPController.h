#pragma once
#include <QHash>
#include <vector>
// Continuous protection's change watcher: watches the online backup set of one
// account and profile, judges each change the watcher (FSWatcher) reports
// against the disk as it is now, and hands one change record
// {"Type", "data", "backUpType"} per change to its main controller, the
// continuous-protection driver. Filtering runs on one serial queue, in event
// order, with the profile's file-system rights (docs/change-watching.md).
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/platform/FsEventMonitor.h"
#include "common/platform/FsIdentity.h"
#include "daemon/core/CdpEventFilter.h"
#include "daemon/enumeration/FSWatcher.h"

namespace cx::platform {
class SerialQueue;
}

namespace cx::scheduler {

// What the watcher asks of its main controller.
// The paths of a backup-set file, read with the profile user's rights (empty when absent).
QStringList readBackupSet(const QString& path, const QString& profile);

class CDPControllerMain {
public:
    virtual ~CDPControllerMain() = default;
    virtual void updateCDP(const QVariantMap& record) = 0;
    virtual bool shouldExcludeHiddenFiles() = 0;
    // The online backup set as it is now.
    virtual QStringList backupSetArray() = 0;
    // nullopt: not a deduplicating account (the watcher's own name rules decide).
    virtual std::optional<bool> enumeratorExcludes(const QString& path) { return std::nullopt; }
    // The kernel lost changes: everything watched may have changed.
    virtual void watchedSetNeedsRewalk() {}
};

// Where the watcher's events come from (tests: a script; the daemon: the kernel).
struct CDPWatchSource {
    cx::platform::FSMonitor::Backend backend = cx::platform::FSMonitor::Backend::Auto;
    std::shared_ptr<cx::platform::FsEventScript> script;
};

class CDPController : public cx::enumeration::FSWatcherDelegate {
public:
    CDPController(const QString& userName, const QString& profileName, const QString& bckUpType, bool fromZeb,
                  CDPWatchSource source = {});
    ~CDPController() override;  // stops watching and waits for the queue
    CDPController(const CDPController&) = delete;
    CDPController& operator=(const CDPController&) = delete;

    void setMainController(CDPControllerMain* main) { mainController_ = main; }
    // The backup set of the kind (read from the profile's home with its rights).
    void setBackupSetPath(const QString& path) { backupSetPath_ = path; }

    // Reads the backup set and, when it has entries, starts watching on a
    // thread of its own after the start delay.
    void startCDP();
    void stopCDP();
    bool isCDPStopped() const { return isCDPStopped_.load(); }
    QStringList folderWatchList() const;

    // FSWatcherDelegate: queued to the serial queue.
    void eventOccured(const cx::platform::FSData& data) override;
    void watchedSetNeedsRewalk() override;
    // One event, on the caller's thread (the queue runs it; tests may too).
    void filterEvents(const cx::platform::FSData& data);
    // Waits until every queued event was filtered.
    void drain();

    bool shouldExcludeHiddenFile() const;
    bool shouldExcludeFile(const QString& path) const { return filter_.shouldExcludeFile(path); }
    bool shouldExcludeFromEnumeration(const QString& path) const;
    // Links, sockets and cloud placeholders make no record.
    bool shouldExcludeSymbolicLink(const QString& path) const;
    bool shouldReenumerateForExcludedFolder(const QVariantMap& details) const;
    static QString ConvertToString(const QDateTime& date);

    const QString& userName() const { return userName_; }
    const QString& profileName() const { return profileName_; }

private:
    struct Stat {
        bool exists = false;
        bool isDir = false;
        bool isLinkOrSocket = false;
        qint64 size = 0;
        QDateTime mtime;
    };
    Stat statAsUser(const QString& path) const;
    QVariantMap fileDetails(const QString& path) const;
    QVariantMap createdDetails(const QString& path) const;
    QVariantMap moveDetails(const QString& oldPath, const QString& newPath) const;
    QVariantMap buildRecord(int type, const QString& oldPath, const QString& newPath) const;
    bool isLink(const QString& path, const Stat& known) const;
    void updateCDP(QVariantMap record);
    void watchThread(QStringList watchList);
    void filterPending();

    const QString userName_, profileName_, bckUpType_;
    const bool isCDPFromZebAccount_;
    const CDPWatchSource source_;
    QString backupSetPath_;
    std::optional<cx::platform::FsIdentity> user_;
    std::atomic<CDPControllerMain*> mainController_{nullptr};
    std::atomic<bool> isCDPStopped_{false};
    cx::core::CdpEventFilter filter_;

    mutable std::mutex mutex_;
    std::condition_variable stopCv_;
    QStringList folderWatchList_;
    std::unique_ptr<cx::enumeration::FSWatcher> mWatcher;
    std::unique_ptr<cx::platform::SerialQueue> queue_;
    std::thread watchThread_;

    // Events waiting for the queue, taken in one pass. A content change of a
    // path already waiting, with nothing else on that path since, is dropped:
    // the pass looks at the disk as it is then, so it would say the same.
    std::mutex pendingMutex_;
    std::vector<cx::platform::FSData> pending_;
    QHash<QString, qsizetype> lastTouch_;  // path -> index in pending_ of its last event
    bool passQueued_ = false;
};

}  // namespace cx::scheduler
