#pragma once
// The size of a folder of a local backup, read from that backup's own file
// database: the total size and the number of the live files under the folder
// ("fileSize", "FileCount"), for the local-backup quota report. The query runs
// on a thread of the controller (joined when the controller goes); the answer
// reaches the delegate on that thread, once, and then the notification
// "FolderSizeStatusUpdated" is posted.
#include <QString>
#include <QVariantMap>
#include <functional>
#include <mutex>
#include <thread>

namespace cx::localdb {

class ZebFolderSizeController;

class ZebFolderSizeDelegate {
public:
    virtual ~ZebFolderSizeDelegate() = default;
    virtual void FolderSizeCalculationDidFinishSuccessfullywithOutput(ZebFolderSizeController* controller,
                                                                       const QVariantMap& output) {
        (void)controller, (void)output;
    }
    virtual void FolderSizeCalculationDidFailWithError(const QString& error, ZebFolderSizeController* controller) {
        (void)error, (void)controller;
    }
};

class ZebFolderSizeController {
public:
    ZebFolderSizeController() = default;
    ~ZebFolderSizeController();  // waits for a running query
    ZebFolderSizeController(const ZebFolderSizeController&) = delete;
    ZebFolderSizeController& operator=(const ZebFolderSizeController&) = delete;

    void setFilePath(const QString& path) {
        if (!path.isEmpty()) mFilePath_ = path;
    }
    QString filePath() const { return mFilePath_; }
    // Not owned: it must outlive the query (or the controller).
    void setDelegate(ZebFolderSizeDelegate* d) { delegate_ = d; }
    void setUserName(const QString& u) { userName_ = u; }
    void setProfileName(const QString& p) { profileName_ = p; }
    // Kept only: the query runs no program and uses no proxy.
    void setExecutorPath(const QString& p) { executorPath_ = p; }
    void setProxyObjectWithSettingsFile(const QString& f) { proxySettingsFile_ = f; }
    // Whether the account deduplicates (decides the database layout); unset: no.
    std::function<bool(const QString& user)> isDedupServerForUserName;

    // Opens "<dbName>.tvenc" in `dbFolder` and sizes the folder on a new thread.
    // false (nothing started) while a query of this controller runs.
    bool startLocalFolderSizeCalculation(const QString& dbFolder, const QString& dbName);
    void waitForAnswer();

private:
    void run(QString dbFolder, QString dbName);

    QString mFilePath_, userName_, profileName_, executorPath_, proxySettingsFile_;
    ZebFolderSizeDelegate* delegate_ = nullptr;
    std::mutex mutex_;
    std::thread thread_;
    bool running_ = false;
};

}  // namespace cx::localdb
