#include "daemon/restore/ThumbnailOperationManager.h"

#include <QHash>

#include <condition_variable>
#include <deque>
#include <thread>

namespace cx::restore {

namespace {

std::mutex gRunnerMutex;
ThumbnailOperationRunner gRunner;
std::function<void(const QString&)> gObserver;

std::mutex gRegistryMutex;
QHash<QString, std::shared_ptr<ThumbnailOperationManager>> gRegistry;

}  // namespace

// One worker thread running batches in order. Its state is shared with the
// thread so that a manager released on the worker itself can let the thread
// end on its own.
struct ThumbnailOperationManager::Queue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    int running = 0;
    bool stop = false;
    std::thread worker;

    static void run(const std::shared_ptr<Queue>& q) {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> g(q->m);
                q->cv.wait(g, [&] { return q->stop || !q->tasks.empty(); });
                if (q->stop) return;
                task = std::move(q->tasks.front());
                q->tasks.pop_front();
                q->running = 1;
            }
            task();
            task = nullptr;  // may drop the last reference to the manager
            std::lock_guard<std::mutex> g(q->m);
            q->running = 0;
        }
    }
};

ThumbnailOperationManager::ThumbnailOperationManager(const QString& user) : user_(user), queue_(std::make_shared<Queue>()) {
    queue_->worker = std::thread([q = queue_] { Queue::run(q); });
}

ThumbnailOperationManager::~ThumbnailOperationManager() {
    {
        std::lock_guard<std::mutex> g(queue_->m);
        queue_->stop = true;  // what is still queued is cancelled
        queue_->tasks.clear();
    }
    queue_->cv.notify_all();
    if (queue_->worker.get_id() == std::this_thread::get_id())
        queue_->worker.detach();
    else if (queue_->worker.joinable())
        queue_->worker.join();
}

std::shared_ptr<ThumbnailOperationManager> ThumbnailOperationManager::initWithUser(const QString& userName) {
    return std::shared_ptr<ThumbnailOperationManager>(new ThumbnailOperationManager(userName));
}

void ThumbnailOperationManager::setOperationRunner(ThumbnailOperationRunner runner) {
    std::lock_guard<std::mutex> g(gRunnerMutex);
    gRunner = std::move(runner);
}

void ThumbnailOperationManager::setJobFinishedObserver(std::function<void(const QString&)> observer) {
    std::lock_guard<std::mutex> g(gRunnerMutex);
    gObserver = std::move(observer);
}

void ThumbnailOperationManager::setMUser(const QString& u) {
    std::lock_guard<std::mutex> g(lock_);
    user_ = u;
}
QString ThumbnailOperationManager::mUser() const {
    std::lock_guard<std::mutex> g(lock_);
    return user_;
}
void ThumbnailOperationManager::setMDestinationPath(const QString& p) {
    std::lock_guard<std::mutex> g(lock_);
    destination_ = p;
}
QString ThumbnailOperationManager::mDestinationPath() const {
    std::lock_guard<std::mutex> g(lock_);
    return destination_;
}
bool ThumbnailOperationManager::mLastUpload() const {
    std::lock_guard<std::mutex> g(lock_);
    return lastUpload_;
}

int ThumbnailOperationManager::pendingBatches() const {
    std::lock_guard<std::mutex> g(queue_->m);
    return int(queue_->tasks.size()) + queue_->running;
}

void ThumbnailOperationManager::enqueueLocked(QStringList paths) {
    paths.sort();
    ++outstanding_;
    std::shared_ptr<ThumbnailOperationManager> self = shared_from_this();
    {
        std::lock_guard<std::mutex> g(queue_->m);
        // The operation holds the manager while it exists.
        queue_->tasks.push_back([self, paths]() mutable {
            ThumbnailOperationRunner runner;
            {
                std::lock_guard<std::mutex> g2(gRunnerMutex);
                runner = gRunner;
            }
            if (runner) runner(paths, self);
            bool report = false;
            {
                std::lock_guard<std::mutex> g2(self->lock_);
                --self->outstanding_;
                report = self->lastUpload_;
            }
            if (report) self->thumbnailUploadFinished();
            self.reset();
        });
    }
    queue_->cv.notify_one();
}

void ThumbnailOperationManager::addToCraeteThumbnail(const QString& imagePath) {
    std::lock_guard<std::mutex> g(lock_);
    pending_.insert(imagePath);
    if (pending_.size() >= kBatchSize) {
        enqueueLocked(QStringList(pending_.begin(), pending_.end()));
        pending_.clear();
    }
}

void ThumbnailOperationManager::creatAndUploadResidualThumbnail() {
    bool nothingLeft = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!pending_.isEmpty()) {
            enqueueLocked(QStringList(pending_.begin(), pending_.end()));
            pending_.clear();
        }
        lastUpload_ = true;
        nothingLeft = outstanding_ == 0;
    }
    // No batch is left to report the end: the job is over now.
    if (nothingLeft) thumbnailUploadFinished();
}

void ThumbnailOperationManager::addController(const std::shared_ptr<void>& c) {
    std::lock_guard<std::mutex> g(controllersLock_);
    controllers_.push_back(c);
}

int ThumbnailOperationManager::ctrlCount() const {
    std::lock_guard<std::mutex> g(controllersLock_);
    return int(controllers_.size());
}

void ThumbnailOperationManager::didThumbnailOperationFinished(const std::shared_ptr<void>& c) {
    if (!c) return;
    std::lock_guard<std::mutex> g(controllersLock_);
    controllers_.removeAll(c);
}

void ThumbnailOperationManager::thumbnailUploadFinished() { thumbnailJobFinishedForUser(mUser()); }

std::shared_ptr<ThumbnailOperationManager> ThumbnailOperationManager::thumbnailCtrlForUser(const QString& userName) {
    std::lock_guard<std::mutex> g(gRegistryMutex);
    auto& m = gRegistry[userName];
    if (!m) m = initWithUser(userName);
    return m;
}

void ThumbnailOperationManager::thumbnailJobFinishedForUser(const QString& userName) {
    std::shared_ptr<ThumbnailOperationManager> gone;
    {
        std::lock_guard<std::mutex> g(gRegistryMutex);
        auto it = gRegistry.find(userName);
        if (it == gRegistry.end()) return;
        gone = std::move(it.value());
        gRegistry.erase(it);
    }
    std::function<void(const QString&)> observer;
    {
        std::lock_guard<std::mutex> g(gRunnerMutex);
        observer = gObserver;
    }
    if (observer) observer(userName);
}

}  // namespace cx::restore
