#include "daemon/enumeration/ThumbnailOperationManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QVariantMap>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/Clock.h"
#include "common/platform/NoFollowFs.h"
#include "daemon/enumeration/EnumerationFiles.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"

namespace {

void trace(const QString& text) { TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(text, true); }

std::mutex gHooksMutex;
ThumbnailOperationRunner gRunner;
std::function<void(const QString&)> gObserver;

std::mutex gRegistryMutex;
QHash<QString, std::shared_ptr<ThumbnailOperationManager>> gRegistry;
// Queues whose job ended: released on a later registry call, never on the
// thread that reported the end (an upload thread the queue would have to join).
std::vector<std::shared_ptr<ThumbnailOperationManager>> gRetired;

}  // namespace

// One worker thread running the operations in order. Its state is shared with
// the thread, so a queue released by its own last operation lets the thread end
// on its own.
struct ThumbnailOperationManager::Queue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::shared_ptr<ThumbnailOperation>> tasks;
    int running = 0;
    bool stop = false;
    std::thread worker;

    static void run(const std::shared_ptr<Queue>& q) {
        for (;;) {
            std::shared_ptr<ThumbnailOperation> op;
            {
                std::unique_lock<std::mutex> g(q->m);
                q->cv.wait(g, [&] { return q->stop || !q->tasks.empty(); });
                if (q->stop) return;
                op = std::move(q->tasks.front());
                q->tasks.pop_front();
                q->running = 1;
            }
            op->main();
            op.reset();  // may release the last reference to the queue
            std::lock_guard<std::mutex> g(q->m);
            q->running = 0;
        }
    }
};

// ------------------------------------------------------------ operation

ThumbnailOperation::ThumbnailOperation(QStringList images, std::shared_ptr<ThumbnailOperationManager> controller)
    : imgFiles_(std::move(images)), controller_(std::move(controller)) {}

void ThumbnailOperation::main() {
    if (!controller_) return;
    if (!cancelled_ && !controller_->isStopping()) {
        if (ThumbnailOperationRunner runner = ThumbnailOperationManager::operationRunner())
            runner(imgFiles_, controller_);
        else
            createAndUploadThumbnails();
    }
    controller_->batchEnded();
}

void ThumbnailOperation::createAndUploadThumbnails() {
    if (!controller_ || imgFiles_.isEmpty()) return;
    const std::optional<ThumbnailAccount> account = controller_->mUser();
    if (!account) return;
    const ThumbnailAccount& user = *account;
    const QString root = cx::enumeration::filledPath("RootUserFolder", {user.userName});
    if (root.isEmpty()) {
        trace(QStringLiteral("No thumbnails for %1: no user folder").arg(user.userName));
        return;
    }
    QDir().mkpath(root);
    ::chmod(QFile::encodeName(root).constData(), 0700);
    const QString stamp = cx::platform::Clock::instance().now().toString(QStringLiteral("MM-dd-yyyy-HH-mm-ss.zzz"));
    const QString folder = QStringLiteral("%1/Thumbs_%2_%3_%4").arg(root, user.userName, stamp).arg(controller_->ctrlCount());
    if (const int dir = cx::platform::openFolderNoFollow(root); dir >= 0) {
        cx::platform::removeTreeAt(dir, QFile::encodeName(QFileInfo(folder).fileName()));
        ::close(dir);
    }
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0) {
        trace(QStringLiteral("No thumbnails: folder %1 cannot be made").arg(folder));
        return;
    }
    const bool dedup = user.accountKind == 1 || user.accountKind == 2;
    QString exe = user.executorPath;
    if (exe.isEmpty()) exe = TvLocalizedString(dedup ? QStringLiteral("ExecuterPathDedupZeb") : QStringLiteral("ExecuterPathZeb"));
    // The key reaches the uploader only through its 0600 credential file for the run.
    const QVariantMap details{{QStringLiteral("username"), user.userName},
                              {QStringLiteral("password"), user.encodedPwd},
                              {QStringLiteral("server"), user.zebServerIP},
                              {QStringLiteral("port"), user.port},
                              {QStringLiteral("isZebUser"), true},
                              {QStringLiteral("isDefaultKey"), user.isDefaultKey},
                              {QStringLiteral("privateKeyPath"), user.isDefaultKey ? QString() : user.privateKey},
                              {QStringLiteral("ExePath"), exe},
                              {QStringLiteral("destination"), controller_->mDestinationPath()},
                              {QStringLiteral("SyncFolderPath"), QStringLiteral("/")},
                              {QStringLiteral("serverIP"), user.serverIP},
                              {QStringLiteral("deviceID"), user.deviceID},
                              {QStringLiteral("accountKind"), user.accountKind},
                              {QStringLiteral("localUser"), user.localUser}};
    auto c = std::make_unique<ThumbnailController>(folder, details);
    c->setDelegate(controller_.get());
    // Checked before each image: a stopping daemon starts no further maker.
    c->generator().setStopCheck([m = controller_.get()] { return m->isStopping(); });
    ThumbnailController* raw = controller_->addController(std::move(c));
    raw->startThumbnailGenerationAndUploadForFiles(imgFiles_, controller_->mLastUpload() || imgFiles_.size() < ThumbnailOperationManager::kBatchSize);
}

// ------------------------------------------------------------ queue

ThumbnailOperationManager::ThumbnailOperationManager() : queue_(std::make_shared<Queue>()) {
    queue_->worker = std::thread([q = queue_] { Queue::run(q); });
}

std::shared_ptr<ThumbnailOperationManager> ThumbnailOperationManager::init() {
    return std::shared_ptr<ThumbnailOperationManager>(new ThumbnailOperationManager());
}

std::shared_ptr<ThumbnailOperationManager> ThumbnailOperationManager::initWithUser(const ThumbnailAccount& user) {
    auto m = init();
    m->setMUser(user);
    return m;
}

ThumbnailOperationManager::~ThumbnailOperationManager() { stop(); }

void ThumbnailOperationManager::setJobFinishedObserver(std::function<void(const QString&)> observer) {
    std::lock_guard<std::mutex> g(gHooksMutex);
    gObserver = std::move(observer);
}

void ThumbnailOperationManager::setOperationRunner(ThumbnailOperationRunner runner) {
    std::lock_guard<std::mutex> g(gHooksMutex);
    gRunner = std::move(runner);
}

ThumbnailOperationRunner ThumbnailOperationManager::operationRunner() {
    std::lock_guard<std::mutex> g(gHooksMutex);
    return gRunner;
}

void ThumbnailOperationManager::setMUser(const ThumbnailAccount& user) {
    std::lock_guard<std::mutex> g(lock_);
    user_ = user;
}
std::optional<ThumbnailAccount> ThumbnailOperationManager::mUser() const {
    std::lock_guard<std::mutex> g(lock_);
    return user_;
}
void ThumbnailOperationManager::setMDestinationPath(const QString& path) {
    std::lock_guard<std::mutex> g(lock_);
    destination_ = path;
}
QString ThumbnailOperationManager::mDestinationPath() const {
    std::lock_guard<std::mutex> g(lock_);
    return destination_;
}

int ThumbnailOperationManager::pendingBatches() const {
    std::lock_guard<std::mutex> g(lock_);
    return outstanding_;
}

int ThumbnailOperationManager::ctrlCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return int(active_.size());
}

void ThumbnailOperationManager::enqueueLocked() {
    auto op = std::make_shared<ThumbnailOperation>(pending_, shared_from_this());
    pending_.clear();
    ++outstanding_;
    {
        std::lock_guard<std::mutex> g(queue_->m);
        queue_->tasks.push_back(std::move(op));
    }
    queue_->cv.notify_one();
}

void ThumbnailOperationManager::addToCraeteThumbnail(const QString& imagePath) {
    if (!ThumbnailGenerator::isSupportedFileType(imagePath)) return;
    std::lock_guard<std::mutex> g(lock_);
    if (stopping_ || pending_.contains(imagePath)) return;
    pending_ << imagePath;
    if (pending_.size() >= kBatchSize) enqueueLocked();
}

void ThumbnailOperationManager::creatAndUploadResidualThumbnail() {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (stopping_) return;
        if (!pending_.isEmpty()) enqueueLocked();
        lastUpload_ = true;
    }
    // Nothing left to run: the job is over now.
    operationEnded();
}

ThumbnailController* ThumbnailOperationManager::addController(std::unique_ptr<ThumbnailController> c) {
    ThumbnailController* raw = c.get();
    std::lock_guard<std::mutex> g(lock_);
    active_.push_back(std::move(c));
    return raw;
}

void ThumbnailOperationManager::didThumbnailOperationFinished(ThumbnailController* c) {
    if (!c) return;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = active_.begin(); it != active_.end(); ++it)
            if (it->get() == c) {
                finished_.push_back(std::move(*it));  // joined later, never on its own thread
                active_.erase(it);
                break;
            }
    }
    operationEnded();
}

void ThumbnailOperationManager::batchEnded() {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (outstanding_ > 0) --outstanding_;
    }
    operationEnded();
}

void ThumbnailOperationManager::operationEnded() {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!lastUpload_ || outstanding_ > 0 || !active_.empty() || stopping_) return;
    }
    thumbnailUploadFinished();
}

void ThumbnailOperationManager::thumbnailUploadFinished() {
    if (jobOver_.exchange(true)) return;
    const std::optional<ThumbnailAccount> user = mUser();
    const QString name = user ? user->userName : QString();
    trace(QStringLiteral("Thumbnail job finished for user %1").arg(name));
    thumbnailJobFinishedForUser(name, this);
    std::function<void(const QString&)> observer;
    {
        std::lock_guard<std::mutex> g(gHooksMutex);
        observer = gObserver;
    }
    if (observer) observer(name);
    std::lock_guard<std::mutex> g(lock_);
    overWake_.notify_all();
}

bool ThumbnailOperationManager::waitForJobOver(int ms) {
    std::unique_lock<std::mutex> g(lock_);
    return overWake_.wait_for(g, std::chrono::milliseconds(ms), [&] { return jobOver_.load(); });
}

void ThumbnailOperationManager::reapFinished() {
    std::vector<std::unique_ptr<ThumbnailController>> done;
    {
        std::lock_guard<std::mutex> g(lock_);
        done.swap(finished_);
    }
    done.clear();  // joins their upload threads
}

void ThumbnailOperationManager::stop() {
    stopping_ = true;
    std::deque<std::shared_ptr<ThumbnailOperation>> cancelled;
    {
        std::lock_guard<std::mutex> g(queue_->m);
        queue_->stop = true;
        cancelled.swap(queue_->tasks);
    }
    queue_->cv.notify_all();
    for (auto& op : cancelled) op->cancel();
    {
        std::lock_guard<std::mutex> g(lock_);
        outstanding_ -= int(cancelled.size());
    }
    cancelled.clear();  // they hold this queue; a caller holds it too (or we are its destructor)
    // The running batch ends before its next image.
    if (queue_->worker.get_id() == std::this_thread::get_id()) queue_->worker.detach();
    else if (queue_->worker.joinable()) queue_->worker.join();
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& c : active_) c->backupManager().setUploadCanceled(true);
    }
    // Uploads end after their current run; their callbacks still reach this queue.
    for (;;) {
        ThumbnailController* c = nullptr;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!active_.empty()) c = active_.front().get();
        }
        if (!c) break;
        c->join();
        std::lock_guard<std::mutex> g(lock_);
        if (!active_.empty() && active_.front().get() == c) {
            finished_.push_back(std::move(active_.front()));
            active_.erase(active_.begin());
        }
    }
    reapFinished();
}

// ------------------------------------------------------------ registry

std::shared_ptr<ThumbnailOperationManager> ThumbnailOperationManager::thumbnailCtrlForUser(const ThumbnailAccount& user) {
    std::vector<std::shared_ptr<ThumbnailOperationManager>> retired;
    std::shared_ptr<ThumbnailOperationManager> m;
    {
        std::lock_guard<std::mutex> g(gRegistryMutex);
        retired.swap(gRetired);
        auto& slot = gRegistry[user.userName];
        if (!slot) slot = initWithUser(user);
        m = slot;
    }
    retired.clear();  // outside the lock: a queue's end joins its threads
    return m;
}

void ThumbnailOperationManager::thumbnailJobFinishedForUser(const QString& userName, const ThumbnailOperationManager* which) {
    std::lock_guard<std::mutex> g(gRegistryMutex);
    auto it = gRegistry.find(userName);
    if (it == gRegistry.end() || (which && it.value().get() != which)) return;
    gRetired.push_back(std::move(it.value()));
    gRegistry.erase(it);
}

void ThumbnailOperationManager::stopAll() {
    std::vector<std::shared_ptr<ThumbnailOperationManager>> all;
    {
        std::lock_guard<std::mutex> g(gRegistryMutex);
        all.swap(gRetired);
        for (auto& m : gRegistry) all.push_back(m);
        gRegistry.clear();
    }
    for (auto& m : all) m->stop();
}
