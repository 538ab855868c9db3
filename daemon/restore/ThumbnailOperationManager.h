#pragma once
// Per-user queue of backed-up images waiting for preview images: batches of 25
// go to thumbnail operations that run one at a time; the rest goes out when the
// backup ends, and the last batch's end closes the user's thumbnail job.
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>

namespace cx::restore {

class ThumbnailOperationManager;

// What one batch does (make and upload the previews); the manager is kept alive while it runs.
using ThumbnailOperationRunner =
    std::function<void(const QStringList& paths, const std::shared_ptr<ThumbnailOperationManager>& manager)>;

class ThumbnailOperationManager : public std::enable_shared_from_this<ThumbnailOperationManager> {
public:
    static constexpr int kBatchSize = 25;

    // `userName` empty: the record is set later (setMUser).
    static std::shared_ptr<ThumbnailOperationManager> initWithUser(const QString& userName);
    ~ThumbnailOperationManager();
    ThumbnailOperationManager(const ThumbnailOperationManager&) = delete;
    ThumbnailOperationManager& operator=(const ThumbnailOperationManager&) = delete;

    // The operation batches run (until the thumbnail maker exists: set by the owner or a test).
    static void setOperationRunner(ThumbnailOperationRunner runner);

    void setMUser(const QString& userName);
    QString mUser() const;
    void setMDestinationPath(const QString& path);
    QString mDestinationPath() const;
    bool mLastUpload() const;

    void addToCraeteThumbnail(const QString& imagePath);
    void creatAndUploadResidualThumbnail();

    void addController(const std::shared_ptr<void>& controller);
    int ctrlCount() const;
    void didThumbnailOperationFinished(const std::shared_ptr<void>& controller);
    void thumbnailUploadFinished();

    // Batches queued or running.
    int pendingBatches() const;

    // Registry: one manager per account user name, made on first use; a finished
    // job forgets it, so the next backup gets a fresh one.
    static std::shared_ptr<ThumbnailOperationManager> thumbnailCtrlForUser(const QString& userName);
    static void thumbnailJobFinishedForUser(const QString& userName);
    // Called when a user's job was reported finished (daemon's registry hook).
    static void setJobFinishedObserver(std::function<void(const QString& userName)> observer);

private:
    struct Queue;
    explicit ThumbnailOperationManager(const QString& user);
    void enqueueLocked(QStringList paths);

    mutable std::mutex lock_;  // image lock; also guards the fields
    QString user_, destination_;
    QSet<QString> pending_;
    bool lastUpload_ = false;
    int outstanding_ = 0;  // batches queued or running
    std::shared_ptr<Queue> queue_;
    mutable std::mutex controllersLock_;
    QList<std::shared_ptr<void>> controllers_;
};

}  // namespace cx::restore
