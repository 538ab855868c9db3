#pragma once
// The per-user thumbnail queue of online backups. A backup hands it each image
// it sent; every 25 distinct images become one ThumbnailOperation, and the rest
// becomes the last one when the backup ends. Operations run one at a time on
// the queue's own thread; each makes a staging folder and a ThumbnailController
// that generates, uploads and removes it.
//
// The user's job is reported over once: when the last batch has been queued and
// no batch is queued or running and no controller is still uploading (also at
// once when the end finds nothing left). The registry then forgets the queue,
// so the next backup of the user gets a fresh one.
//
// Lives beside the controller (not with the restore code) because the backup
// pipeline, a lower layer than restore, feeds it.
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "daemon/enumeration/ThumbnailController.h"

// The account a queue uploads with (each batch takes a copy when it is made).
struct ThumbnailAccount {
    QString userName, encodedPwd, zebServerIP, port, serverIP, privateKey, deviceID;
    bool isDefaultKey = true;
    int accountKind = 0;
    QString localUser;     // whose rights read the images
    QString executorPath;  // "" = from the path table by account kind
};

class ThumbnailOperationManager;

// One batch of at most 25 images; keeps its queue alive while it exists.
class ThumbnailOperation {
public:
    ThumbnailOperation(QStringList images, std::shared_ptr<ThumbnailOperationManager> controller);

    // Makes and uploads the batch's thumbnails unless cancelled, then lets the
    // queue see whether the job is over.
    void main();
    void createAndUploadThumbnails();
    void cancel() { cancelled_ = true; }
    bool isCancelled() const { return cancelled_; }
    const QStringList& imgFiles() const { return imgFiles_; }
    const std::shared_ptr<ThumbnailOperationManager>& controller() const { return controller_; }

private:
    QStringList imgFiles_;
    std::shared_ptr<ThumbnailOperationManager> controller_;
    std::atomic<bool> cancelled_{false};
};

// What a batch does in place of making thumbnails (tests of the queue alone).
using ThumbnailOperationRunner =
    std::function<void(const QStringList& paths, const std::shared_ptr<ThumbnailOperationManager>& manager)>;

class ThumbnailOperationManager : public ThumbnailControllerDelegate,
                                  public std::enable_shared_from_this<ThumbnailOperationManager> {
public:
    static constexpr int kBatchSize = ThumbnailGenerator::kBatchSize;

    // `init`: no account yet (setMUser before images come); `initWithUser:`.
    static std::shared_ptr<ThumbnailOperationManager> init();
    static std::shared_ptr<ThumbnailOperationManager> initWithUser(const ThumbnailAccount& user);
    ~ThumbnailOperationManager() override;
    ThumbnailOperationManager(const ThumbnailOperationManager&) = delete;
    ThumbnailOperationManager& operator=(const ThumbnailOperationManager&) = delete;

    void setMUser(const ThumbnailAccount& user);
    std::optional<ThumbnailAccount> mUser() const;
    void setMDestinationPath(const QString& path);
    QString mDestinationPath() const;
    bool mLastUpload() const { return lastUpload_; }

    // An image the backup sent (other files are ignored); a path is held once.
    void addToCraeteThumbnail(const QString& imagePath);
    // The backup is over: the rest becomes the last batch.
    void creatAndUploadResidualThumbnail();

    // Controllers of running batches, until they report back.
    ThumbnailController* addController(std::unique_ptr<ThumbnailController> controller);
    int ctrlCount() const;
    void didThumbnailOperationFinished(ThumbnailController* c) override;
    // The user's job is over: traced and told once, the registry forgets this queue.
    void thumbnailUploadFinished();
    bool isJobOver() const { return jobOver_; }
    // Test aid: waits until the job is reported over.
    bool waitForJobOver(int ms);
    // Batches queued or running.
    int pendingBatches() const;

    // Stops the queue: queued batches are cancelled, a running one starts no
    // further maker, uploads make no further attempt; waits for all of it.
    void stop();
    bool isStopping() const { return stopping_; }

    // The user's queue, made with a copy of `user` on first use (keyed by user name).
    static std::shared_ptr<ThumbnailOperationManager> thumbnailCtrlForUser(const ThumbnailAccount& user);
    // Forgets the queue registered for the user, if it is `which` (any when null).
    static void thumbnailJobFinishedForUser(const QString& userName, const ThumbnailOperationManager* which = nullptr);
    // Told the user name once per queue whose job is over.
    static void setJobFinishedObserver(std::function<void(const QString& userName)> observer);
    static void setOperationRunner(ThumbnailOperationRunner runner);
    static ThumbnailOperationRunner operationRunner();
    // Ends every registered queue (daemon shutdown).
    static void stopAll();

private:
    friend class ThumbnailOperation;
    struct Queue;
    ThumbnailOperationManager();
    void enqueueLocked();
    void batchEnded();
    void operationEnded();
    void reapFinished();

    mutable std::mutex lock_;  // the image lock; guards the fields below
    std::optional<ThumbnailAccount> user_;
    QString destination_;
    QStringList pending_;
    int outstanding_ = 0;  // batches queued or running
    std::vector<std::unique_ptr<ThumbnailController>> active_, finished_;
    std::atomic<bool> lastUpload_{false};
    std::atomic<bool> jobOver_{false};
    std::atomic<bool> stopping_{false};
    std::condition_variable overWake_;
    std::shared_ptr<Queue> queue_;
};
