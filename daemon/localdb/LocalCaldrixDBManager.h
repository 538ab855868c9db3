#pragma once
// Per-account recorder of the files a local or express backup wrote to its
// destination drive: records wait by path, and every 1,001st waiting file (and
// the end of the engines) hands a batch to a writer thread that turns it into
// rows of the destination's local file database through the queue wrapper.
#include <QHash>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "daemon/flows/LocalBackupRecorder.h"

class CaldrixUserData;

namespace cx::localdb {

class LocalCaldrixDBManager : public cx::flows::LocalBackupRecorder,
                              public std::enable_shared_from_this<LocalCaldrixDBManager> {
public:
    static constexpr int kBatchThreshold = 1000;  // a batch starts above this many waiting files

    // The account's manager, made on first use with the account kind.
    static std::shared_ptr<LocalCaldrixDBManager> dbManagerForUser(const QString& user, bool dedup);
    static void removeDbManagerForUser(const QString& user);
    // Whether any account's local backup is writing to its destination now.
    static bool anyLocalBackupRunning();

    LocalCaldrixDBManager() = default;
    ~LocalCaldrixDBManager() override;

    void setIsDedupServer(bool v) { isDedupServer_ = v; }
    bool isDedupServer() const { return isDedupServer_; }

    // --- LocalBackupRecorder ---
    void setCoreOperationUserObject(CaldrixCoreOperationManager* manager) override;
    void setMIsLocalBackupRunning(bool running) override { mIsLocalBackupRunning_ = running; }
    void setMIsWifiDevice(bool wifi) override { mIsWifiDevice_ = wifi; }
    void addBackedUpFile(const QVariantMap& record) override;
    void addFilesToDB() override;
    void stopDBOperation() override { stopDBOperation_ = true; }
    void stopDBOperationImmediately() override { stopDBOperationImmidietly_ = true; }
    void backupOperationFinished() override;
    bool waitForRecords(int ms) override;
    quint64 failedRecords(QString* reason, bool* lasting) const override;

    // Attachment without a pipeline manager (the steps of setCoreOperationUserObject).
    struct Attachment {
        std::shared_ptr<CaldrixUserData> userData;
        QString destinationPath;   // the drive's mount point
        int detailedType = 0;      // 10: express backup
        QString profileHome;       // for the express destination file
        QString profile;           // its owner: the file is read as this user
    };
    bool attach(const Attachment& a, const void* controller);

    void setPathToUpdate();
    void setExpressPathToUpdate(const QString& profileHome, const QString& profile = {});
    void setLDBDetailsPList();
    void startDBOperation();
    QString ldbWindowsPathWithStringforBackup(const QString& path, bool forBackup) const;
    // The writer (runs on its own thread; public for tests).
    void threadToUpDateBackupFiles(const QVariantMap& batch);
    // Waits until no writer of this manager runs (tests and shutdown).
    void waitForWriters();

    QString pathToUpdate() const;
    QString destinationPath() const;
    QString dbPath() const;
    bool isAttached() const;
    int waitingFiles() const;

private:
    mutable std::recursive_mutex mBLock_;
    QVariantMap mFilesToBackup_;  // path -> version
    QVariantMap mZebInfo_;        // path -> record
    QString pathToUpdate_, mpcName_, userName_, diskId_, dbPath_, destinationPath_;
    std::shared_ptr<CaldrixUserData> userData_;
    const void* controllerObj_ = nullptr;
    std::atomic<bool> stopDBOperation_{false}, stopDBOperationImmidietly_{false};
    std::atomic<bool> mIsLocalBackupRunning_{false}, mIsWifiDevice_{false};
    bool isDedupServer_ = false;
    quint64 failedRecords_ = 0;  // since the last attachment
    QString failureReason_;
    bool lastingFailure_ = false;
    void recordFailure(quint64 files, const QString& reason, bool lasting = true);

    std::mutex writerMutex_;  // one writer of this manager at a time
    std::mutex activeMutex_;
    std::condition_variable activeCv_;
    int activeWriters_ = 0;
};

}  // namespace cx::localdb
