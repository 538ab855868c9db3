#include "daemon/enumeration/ThumbnailController.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/AtomicFile.h"
#include "common/platform/Clock.h"
#include "common/platform/NoFollowFs.h"
#include "common/platform/Plist.h"
#include "daemon/enumeration/EnumerationFiles.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"

namespace {

void trace(const QString& text) { TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(text, true); }

std::mutex& hookLock() {
    static std::mutex m;
    return m;
}
std::function<void(const QString&)>& jobOverHook() {
    static std::function<void(const QString&)> h;
    return h;
}

bool removeEntry(const QString& parent, const QByteArray& name) {
    const int dir = cx::platform::openFolderNoFollow(parent);
    if (dir < 0) return false;
    const bool ok = cx::platform::removeTreeAt(dir, name).ok;
    ::close(dir);
    return ok;
}

}  // namespace

// ------------------------------------------------------------ controller

ThumbnailController::ThumbnailController(const QString& folder, const QVariantMap& details)
    : folder_(folder), details_(details) {
    auto text = [&](const char* k) { return details_.value(QLatin1StringView(k)).toString(); };
    backupManager_.setBackupDelegate(this);
    backupManager_.SetUserName(text("username"));
    backupManager_.SetPassword(text("password"));
    backupManager_.SetServerIP(text("server"));
    backupManager_.setNewServerIP(text("serverIP"));
    backupManager_.SetPortStr(text("port"));
    if (details_.value(QStringLiteral("isZebUser")).toBool()) backupManager_.SetZebUser(true);
    backupManager_.SetDefaultKeyFlag(details_.value(QStringLiteral("isDefaultKey")).toBool());
    backupManager_.SetPrivateKeyPath(text("privateKeyPath"));
    backupManager_.SetExecutorPath(text("ExePath"));
    backupManager_.setSyncFolderPath(text("SyncFolderPath"));
    backupManager_.setDeviceID(text("deviceID"));
    backupManager_.setAccountKind(details_.value(QStringLiteral("accountKind")).toInt());
    generator_.setDelegate(this);
    generator_.setInternediateSize1(QSizeF(1280, 960));
    generator_.setIntermediateSize2(QSizeF(135, 135));
    generator_.setIntermediateSize3(QSizeF(40, 40));
    generator_.setDestinationFolder(folder_);
    generator_.setImageOwner(text("localUser"));
}

ThumbnailController::~ThumbnailController() { join(); }

void ThumbnailController::join() {
    if (upload_.joinable() && upload_.get_id() != std::this_thread::get_id()) upload_.join();
}

void ThumbnailController::startThumbnailGenerationAndUploadForFiles(const QStringList& images, bool lastBatch) {
    for (const QString& i : images) generator_.saveSourceFilesList(i);
    if (lastBatch) generator_.writeSourceFilesList();
    generator_.setDestinationFolder(folder_);
    generator_.generateThumbnailsSync();
}

void ThumbnailController::didThumbnailGeneratorFinished(ThumbnailGenerator*) {
    const QString destination = u'/' + details_.value(QStringLiteral("destination")).toString();
    upload_ = std::thread([this, destination] { backupManager_.backupFolderTo(folder_, destination); });
}

void ThumbnailController::didThumbnailGenerationFailed(ThumbnailGenerator*) {
    removeThumbnailFolder();
    finish();
}

void ThumbnailController::didThumbnailBackupStarted(ThumbnailBackupManager*) {
    cx::platform::writeFileAtomically(folder_ + QStringLiteral("/thumbnail_progress"), QByteArray(), 0600);
}

void ThumbnailController::didThumbnailBackupFinished(ThumbnailBackupManager* m) {
    if (m->isBackupSuccess()) removeThumbnailFolder();
    else trace(QStringLiteral("Thumbnail folder %1 kept after a failed upload; removed when stale").arg(folder_));
    removeStaleThumbnailFolders(QFileInfo(folder_).absolutePath(), QFileInfo(folder_).fileName());
    finish();
}

void ThumbnailController::finish() {
    if (delegate_) delegate_->didThumbnailOperationFinished(this);
}

void ThumbnailController::removeThumbnailFolder() {
    const QFileInfo fi(folder_);
    if (fi.exists()) removeEntry(fi.absolutePath(), QFile::encodeName(fi.fileName()));
}

int ThumbnailController::removeStaleThumbnailFolders(const QString& parent, const QString& keep) {
    const int dir = cx::platform::openFolderNoFollow(parent);
    if (dir < 0) return 0;
    const qint64 now = cx::platform::Clock::instance().nowMs() / 1000;
    int removed = 0;
    for (const QByteArray& n : cx::platform::entryNamesAt(dir)) {
        if (!n.startsWith("Thumbs_") || QFile::decodeName(n) == keep) continue;
        struct stat st {};
        if (::fstatat(dir, n.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (now - st.st_mtim.tv_sec < kStaleFolderSeconds) continue;
        if (cx::platform::removeTreeAt(dir, n).ok) {
            ++removed;
            trace(QStringLiteral("Stale thumbnail folder %1/%2 removed").arg(parent, QFile::decodeName(n)));
        }
    }
    ::close(dir);
    return removed;
}

// ------------------------------------------------------------ queue

ThumbnailOperationManager::ThumbnailOperationManager(const ThumbnailAccount& user, const QString& destinationPath)
    : user_(user), destination_(destinationPath) {
    worker_ = std::thread([this] { run(); });
}

ThumbnailOperationManager::~ThumbnailOperationManager() { stop(); }

void ThumbnailOperationManager::setJobOverHook(std::function<void(const QString&)> hook) {
    std::lock_guard<std::mutex> g(hookLock());
    jobOverHook() = std::move(hook);
}

int ThumbnailOperationManager::ctrlCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return int(active_.size());
}

void ThumbnailOperationManager::addImage(const QString& path) {
    if (!ThumbnailGenerator::isSupportedFileType(path)) return;
    std::lock_guard<std::mutex> g(lock_);
    if (stopping_ || lastUpload_) return;
    pending_ << path;
    if (pending_.size() >= ThumbnailGenerator::kBatchSize) {
        queue_.push_back({pending_, false});
        pending_.clear();
        wake_.notify_all();
    }
}

void ThumbnailOperationManager::backupFinished() {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (lastUpload_.exchange(true)) return;
        if (!pending_.isEmpty()) queue_.push_back({pending_, true});
        pending_.clear();
        wake_.notify_all();
    }
    checkOver();
}

void ThumbnailOperationManager::run() {
    for (;;) {
        Batch b;
        {
            std::unique_lock<std::mutex> g(lock_);
            wake_.wait(g, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            b = queue_.front();
            queue_.pop_front();
            running_ = true;
        }
        reapFinished();
        createAndUploadThumbnails(b);
        {
            std::lock_guard<std::mutex> g(lock_);
            running_ = false;
        }
        checkOver();
    }
}

void ThumbnailOperationManager::createAndUploadThumbnails(const Batch& b) {
    if (b.images.isEmpty()) return;
    const QString root = cx::enumeration::filledPath("RootUserFolder", {user_.userName});
    if (root.isEmpty()) {
        trace(QStringLiteral("No thumbnails for %1: no user folder").arg(user_.userName));
        return;
    }
    QDir().mkpath(root);
    ::chmod(QFile::encodeName(root).constData(), 0700);
    const QString stamp = cx::platform::Clock::instance().now().toString(QStringLiteral("MM-dd-yyyy-HH-mm-ss.zzz"));
    const QString folder = QStringLiteral("%1/Thumbs_%2_%3_%4").arg(root, user_.userName, stamp).arg(ctrlCount());
    removeEntry(root, QFile::encodeName(QFileInfo(folder).fileName()));
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0) {
        trace(QStringLiteral("No thumbnails: folder %1 cannot be made").arg(folder));
        return;
    }
    const bool dedup = user_.accountKind == 1 || user_.accountKind == 2;
    QString exe = user_.executorPath;
    if (exe.isEmpty()) exe = TvLocalizedString(dedup ? QStringLiteral("ExecuterPathDedupZeb") : QStringLiteral("ExecuterPathZeb"));
    // The key reaches the uploader only through its 0600 credential file for the run.
    const QVariantMap details{{QStringLiteral("username"), user_.userName},
                              {QStringLiteral("password"), user_.encodedPwd},
                              {QStringLiteral("server"), user_.zebServerIP},
                              {QStringLiteral("port"), user_.port},
                              {QStringLiteral("isZebUser"), true},
                              {QStringLiteral("isDefaultKey"), user_.isDefaultKey},
                              {QStringLiteral("privateKeyPath"), user_.isDefaultKey ? QString() : user_.privateKey},
                              {QStringLiteral("ExePath"), exe},
                              {QStringLiteral("destination"), destination_},
                              {QStringLiteral("SyncFolderPath"), QStringLiteral("/")},
                              {QStringLiteral("serverIP"), user_.serverIP},
                              {QStringLiteral("deviceID"), user_.deviceID},
                              {QStringLiteral("accountKind"), user_.accountKind},
                              {QStringLiteral("localUser"), user_.localUser}};
    auto c = std::make_unique<ThumbnailController>(folder, details);
    c->setDelegate(this);
    ThumbnailController* raw = c.get();
    {
        std::lock_guard<std::mutex> g(lock_);
        active_.push_back(std::move(c));
    }
    raw->startThumbnailGenerationAndUploadForFiles(b.images, b.last || b.images.size() < ThumbnailGenerator::kBatchSize);
}

void ThumbnailOperationManager::didThumbnailOperationFinished(ThumbnailController* c) {
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = active_.begin(); it != active_.end(); ++it)
            if (it->get() == c) {
                finished_.push_back(std::move(*it));
                active_.erase(it);
                break;
            }
    }
    checkOver();
}

void ThumbnailOperationManager::reapFinished() {
    std::vector<std::unique_ptr<ThumbnailController>> done;
    {
        std::lock_guard<std::mutex> g(lock_);
        done.swap(finished_);
    }
    done.clear();  // joins their upload threads
}

void ThumbnailOperationManager::checkOver() {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!lastUpload_ || running_ || !queue_.empty() || !active_.empty() || stopping_) return;
    }
    thumbnailUploadFinished();
}

void ThumbnailOperationManager::thumbnailUploadFinished() {
    if (jobOver_.exchange(true)) return;
    trace(QStringLiteral("Thumbnail job finished for user %1").arg(user_.userName));
    std::function<void(const QString&)> hook;
    {
        std::lock_guard<std::mutex> g(hookLock());
        hook = jobOverHook();
    }
    if (hook) hook(user_.userName);
    std::lock_guard<std::mutex> g(lock_);
    wake_.notify_all();
}

bool ThumbnailOperationManager::waitForJobOver(int ms) {
    std::unique_lock<std::mutex> g(lock_);
    return wake_.wait_for(g, std::chrono::milliseconds(ms), [&] { return jobOver_.load(); });
}

void ThumbnailOperationManager::stop() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
        wake_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
    std::vector<std::unique_ptr<ThumbnailController>> all;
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

namespace cx::enumeration {

namespace {
std::mutex& registryLock() {
    static std::mutex m;
    return m;
}
std::vector<std::shared_ptr<ThumbnailOperationManager>>& registry() {
    static std::vector<std::shared_ptr<ThumbnailOperationManager>> r;
    return r;
}
}  // namespace

std::shared_ptr<ThumbnailOperationManager> thumbnailQueueForUser(const ThumbnailAccount& user,
                                                                 const QString& destination) {
    std::vector<std::shared_ptr<ThumbnailOperationManager>> over;
    std::shared_ptr<ThumbnailOperationManager> q;
    {
        std::lock_guard<std::mutex> g(registryLock());
        auto& r = registry();
        for (auto it = r.begin(); it != r.end();) {
            if ((*it)->isJobOver()) {
                over.push_back(*it);
                it = r.erase(it);
            } else {
                ++it;
            }
        }
        q = std::make_shared<ThumbnailOperationManager>(user, destination);
        r.push_back(q);
    }
    over.clear();  // queues whose job is over end here, outside the lock
    return q;
}

void stopThumbnailQueues() {
    std::vector<std::shared_ptr<ThumbnailOperationManager>> all;
    {
        std::lock_guard<std::mutex> g(registryLock());
        all.swap(registry());
    }
    for (auto& q : all) q->stop();
}

}  // namespace cx::enumeration
