#pragma once
// The thumbnail work of one user: the per-user queue (one batch of at most 25
// sent images at a time), the batch operation, and the controller that owns
// one staging folder "Thumbs_<user>_<time>_<n>" under the user's root-owned
// folder, generates into it, uploads it and removes it.
//
// The queue stands in for the restore subsystem's thumbnail queue until that
// lands: a backup hands it each image it sent and tells it when it is over;
// the user's job is reported over once, after the last upload.
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/enumeration/ThumbnailBackupManager.h"
#include "daemon/enumeration/ThumbnailGenerator.h"

class ThumbnailController;

class ThumbnailControllerDelegate {
public:
    virtual ~ThumbnailControllerDelegate() = default;
    virtual void didThumbnailOperationFinished(ThumbnailController*) {}
};

class ThumbnailController : public ThumbnailGeneratorDelegate, public ThumbnailBackupManagerDelegate {
public:
    // A staging folder older than this is its own controller's leftover.
    static constexpr qint64 kStaleFolderSeconds = 14400;

    // initWithDestinationFoler:andUserDetails:
    ThumbnailController(const QString& folder, const QVariantMap& details);
    ~ThumbnailController() override;

    void setDelegate(ThumbnailControllerDelegate* d) { delegate_ = d; }
    QString destinationFolder() const { return folder_; }
    // startThumbnailGenerationAndUploadForFiles::
    void startThumbnailGenerationAndUploadForFiles(const QStringList& images, bool lastBatch);
    void removeThumbnailFolder();
    // Waits for the upload thread (the queue reaps finished controllers).
    void join();

    ThumbnailGenerator& generator() { return generator_; }
    ThumbnailBackupManager& backupManager() { return backupManager_; }

    void didThumbnailGeneratorFinished(ThumbnailGenerator*) override;
    void didThumbnailGenerationFailed(ThumbnailGenerator*) override;
    void didThumbnailBackupStarted(ThumbnailBackupManager*) override;
    void didThumbnailBackupFinished(ThumbnailBackupManager*) override;

    // Removes the "Thumbs_" folders of `parent` (other than `keep`) untouched for the stale age.
    static int removeStaleThumbnailFolders(const QString& parent, const QString& keep);

private:
    void finish();

    QString folder_;
    QVariantMap details_;
    ThumbnailGenerator generator_;
    ThumbnailBackupManager backupManager_;
    ThumbnailControllerDelegate* delegate_ = nullptr;
    std::thread upload_;
};

// The account a queue uploads with (a copy per queue: never another job's).
struct ThumbnailAccount {
    QString userName, encodedPwd, zebServerIP, port, serverIP, privateKey, deviceID;
    bool isDefaultKey = true;
    int accountKind = 0;
    QString localUser;     // whose rights read the images
    QString executorPath;  // "" = from the path table by account kind
};

class ThumbnailOperationManager : public ThumbnailControllerDelegate {
public:
    ThumbnailOperationManager(const ThumbnailAccount& user, const QString& destinationPath);
    ~ThumbnailOperationManager() override;

    // An image the backup sent; every 25th starts a batch.
    void addImage(const QString& path);
    // The backup is over: the rest becomes the last batch.
    void backupFinished();
    bool mLastUpload() const { return lastUpload_; }
    int ctrlCount() const;
    const ThumbnailAccount& mUser() const { return user_; }
    QString mDestinationPath() const { return destination_; }
    bool isJobOver() const { return jobOver_; }
    // Stops the queue and waits for its work (daemon shutdown, tests).
    void stop();
    // Test aid: waits until the job is reported over.
    bool waitForJobOver(int ms);

    void didThumbnailOperationFinished(ThumbnailController* c) override;
    // The user's job is over: traced once, and told to the hook.
    void thumbnailUploadFinished();

    // Called once per queue when its job is over (the user name).
    static void setJobOverHook(std::function<void(const QString&)> hook);

private:
    struct Batch {
        QStringList images;
        bool last = false;
    };
    void run();
    void createAndUploadThumbnails(const Batch& b);
    void reapFinished();
    void checkOver();

    ThumbnailAccount user_;
    QString destination_;
    QStringList pending_;
    std::deque<Batch> queue_;
    std::vector<std::unique_ptr<ThumbnailController>> active_, finished_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool running_ = false;  // a batch is being generated
    std::atomic<bool> lastUpload_{false};
    std::atomic<bool> jobOver_{false};
    std::thread worker_;
};

// The queues of the running users' jobs.
namespace cx::enumeration {
std::shared_ptr<ThumbnailOperationManager> thumbnailQueueForUser(const ThumbnailAccount& user,
                                                                 const QString& destination);
// Ends every queue (daemon shutdown).
void stopThumbnailQueues();
}  // namespace cx::enumeration
