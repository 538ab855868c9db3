#include "daemon/scheduler/CDPController.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include "common/platform/Clock.h"
#include "common/platform/SerialQueue.h"
#include "common/platform/UserFileReader.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/foundation/TvBackupProgressLogger.h"

namespace cx::scheduler {

namespace {

constexpr qint64 kStartDelayMs = 2000;

void dedupTrace(const QString& text) { TvBackupProgressLogger::progressLogger()->logDedupTraceflush(text, true); }

QString lastComponent(const QString& path) { return path.mid(path.lastIndexOf(u'/') + 1); }

QString parentOf(const QString& path) {
    const qsizetype at = path.lastIndexOf(u'/');
    return at <= 0 ? QString() : path.left(at);
}

// Folders where programs keep the temporary copy of a document they save.
bool isTemporarySaveFolder(const QString& path) {
    return path.contains(QLatin1String("/private/var/folders/")) || path.startsWith(QLatin1String("/tmp/")) ||
           path.startsWith(QLatin1String("/var/tmp/"));
}

}  // namespace

QStringList readBackupSet(const QString& path, const QString& profile) {
    if (path.isEmpty() || !QFileInfo::exists(path)) return {};
    const QVariant v = cx::platform::readUserPlist(path, profile);
    QStringList set;
    if (v.typeId() == QMetaType::QVariantList)
        for (const QVariant& e : v.toList())
            set << (e.typeId() == QMetaType::QVariantMap ? e.toMap().value("path").toString() : e.toString());
    else if (v.typeId() == QMetaType::QVariantMap)
        set = v.toMap().keys();
    set.removeAll(QString());
    return set;
}

CDPController::CDPController(const QString& userName, const QString& profileName, const QString& bckUpType,
                             bool fromZeb, CDPWatchSource source)
    : userName_(userName),
      profileName_(profileName),
      bckUpType_(bckUpType),
      isCDPFromZebAccount_(fromZeb),
      source_(std::move(source)),
      user_(::geteuid() == 0 ? cx::platform::fsIdentityOf(profileName) : std::nullopt) {
    filter_.setWatchedUser(profileName);
    queue_ = std::make_unique<cx::platform::SerialQueue>(QStringLiteral("eventQueue"));
    cx::core::daemonTrace(QStringLiteral("CDP controller initializing %1 %2").arg(userName_, profileName_));
}

CDPController::~CDPController() {
    stopCDP();
    cx::core::daemonTrace(QStringLiteral("CDP controller releasing %1 %2").arg(userName_, profileName_));
}

QStringList CDPController::folderWatchList() const {
    std::lock_guard<std::mutex> g(mutex_);
    return folderWatchList_;
}

void CDPController::startCDP() {
    std::lock_guard<std::mutex> g(mutex_);
    if (watchThread_.joinable()) return;  // a watcher is started once
    isCDPStopped_ = false;
    QStringList set = readBackupSet(backupSetPath_, profileName_);
    cx::core::daemonTrace(QStringLiteral("In CDP controller set watch list for backup set:%1| isZeb: %2")
                              .arg(set.join(u','))
                              .arg(int(isCDPFromZebAccount_)));
    filter_.createFileAndFolderlist(set);
    set.removeAll(QStringLiteral("/"));
    if (set.isEmpty()) return;  // idle
    folderWatchList_ = set;
    mWatcher = std::make_unique<cx::enumeration::FSWatcher>(source_.backend, source_.script);
    mWatcher->setShouldExcludeHiddenFiles(shouldExcludeHiddenFile());
    mWatcher->addPaths(set);
    mWatcher->SetExcludeFiles({QStringLiteral(".DS_Store")});
    mWatcher->setWatchedUser(profileName_);
    mWatcher->setDelegate(this);
    watchThread_ = std::thread([this, set] { watchThread(set); });
}

void CDPController::watchThread(QStringList) {
    std::unique_lock<std::mutex> g(mutex_);
    const qint64 delay = cx::platform::Clock::instance().scaledMs(kStartDelayMs);
    stopCv_.wait_for(g, std::chrono::milliseconds(delay), [this] { return isCDPStopped_.load(); });
    // Started under the lock, so stopCDP sees either no loop or a running one.
    if (!isCDPStopped_ && mWatcher) mWatcher->startMonitoringOnOwnThread();
}

void CDPController::stopCDP() {
    std::unique_ptr<cx::enumeration::FSWatcher> watcher;
    std::thread thread;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!isCDPStopped_.exchange(true)) cx::core::daemonTrace(QStringLiteral("Stop CDP controller"));
        stopCv_.notify_all();
        if (mWatcher) mWatcher->stopMonitoring();
        thread = std::move(watchThread_);
    }
    if (thread.joinable()) thread.join();
    {
        std::lock_guard<std::mutex> g(mutex_);
        watcher = std::move(mWatcher);
    }
    watcher.reset();  // no delivery reaches this object afterwards
    // Queued events find the watcher stopped; wait for the one that may run.
    drain();
}

void CDPController::drain() {
    if (queue_) queue_->sync([] {});
}

namespace {
bool isContentChange(const cx::platform::FSData& d) {
    return (d.type == 4 || d.type == 6 || d.type == 9) && d.path2.isEmpty();
}
}  // namespace

void CDPController::eventOccured(const cx::platform::FSData& data) {
    if (isCDPStopped_) return;
    bool queue = false;
    {
        std::lock_guard<std::mutex> g(pendingMutex_);
        if (isContentChange(data)) {
            const auto it = lastTouch_.constFind(data.path1);
            if (it != lastTouch_.cend()) {
                const cx::platform::FSData& last = pending_[size_t(*it)];
                if (last.type == data.type && isContentChange(last)) return;
            }
        }
        lastTouch_.insert(data.path1, qsizetype(pending_.size()));
        if (!data.path2.isEmpty()) lastTouch_.insert(data.path2, qsizetype(pending_.size()));
        pending_.push_back(data);
        queue = !passQueued_;
        passQueued_ = true;
    }
    if (queue) queue_->async([this] { filterPending(); });
}

void CDPController::filterPending() {
    std::vector<cx::platform::FSData> batch;
    {
        std::lock_guard<std::mutex> g(pendingMutex_);
        batch.swap(pending_);
        lastTouch_.clear();
        passQueued_ = false;
    }
    if (isCDPStopped_) return;
    std::vector<QVariantMap> records;
    records.reserve(batch.size());
    {
        // The profile's identity once for the whole batch; the records are handed on as the daemon.
        cx::platform::ScopedThreadFsIdentity as(user_ ? &*user_ : nullptr);
        if (as.failed()) return;
        for (const cx::platform::FSData& event : batch) {
            QString oldPath = event.path1, newPath = event.path2;
            if (oldPath.startsWith(QLatin1String("//"))) oldPath.remove(0, 1);
            if (newPath.startsWith(QLatin1String("//"))) newPath.remove(0, 1);
            if (filter_.checkForVolume(oldPath)) continue;
            QVariantMap record = buildRecord(event.type, oldPath, newPath);
            if (record.isEmpty()) continue;
            record.insert(QStringLiteral("backUpType"), bckUpType_);
            records.push_back(std::move(record));
        }
    }
    for (QVariantMap& r : records) {
        if (isCDPStopped_) return;
        updateCDP(std::move(r));
    }
}

void CDPController::watchedSetNeedsRewalk() {
    if (isCDPStopped_) return;
    queue_->async([this] {
        if (auto* m = mainController_.load(); m && !isCDPStopped_) m->watchedSetNeedsRewalk();
    });
}

bool CDPController::shouldExcludeHiddenFile() const {
    auto* m = mainController_.load();
    if (!m || !isCDPFromZebAccount_ || isCDPStopped_) return false;
    return m->shouldExcludeHiddenFiles();
}

namespace {
// Callers hold the profile's identity.
bool isLinkRaw(const QString& path) {
    if (path.isEmpty()) return false;
    const QByteArray p = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(p.constData(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode)) return true;
    return ::lgetxattr(p.constData(), "user.com.dropbox.placeholder", nullptr, 0) >= 0;
}
}  // namespace

bool CDPController::shouldExcludeSymbolicLink(const QString& path) const {
    cx::platform::ScopedThreadFsIdentity as(user_ ? &*user_ : nullptr);
    if (as.failed()) return false;
    return isLinkRaw(path);
}

bool CDPController::shouldExcludeFromEnumeration(const QString& path) const {
    auto* m = mainController_.load();
    if (!m) return false;
    if (!isCDPStopped_)
        if (const auto dedup = m->enumeratorExcludes(path)) return *dedup;
    return shouldExcludeFile(path);
}

bool CDPController::shouldReenumerateForExcludedFolder(const QVariantMap& details) const {
    const QString oldPath = details.value("filePath").toString(), newPath = details.value("newPath").toString();
    if (shouldExcludeFromEnumeration(newPath) || !shouldExcludeFromEnumeration(oldPath)) return false;
    auto* m = mainController_.load();
    bool inSet = false;
    if (m && !isCDPStopped_)
        for (const QString& entry : m->backupSetArray())
            if (!entry.isEmpty() && newPath.contains(entry)) inSet = true;
    dedupTrace(QStringLiteral("Start enumeration to update renamed folder %1 isRenamedFolderNotExcluded %2")
                   .arg(newPath)
                   .arg(int(inSet)));
    return inSet;
}

QString CDPController::ConvertToString(const QDateTime& date) {
    return date.toLocalTime().toString(QStringLiteral("MM-dd-yyyy HH:mm:ss"));
}

// Callers hold the profile's identity (filterEvents takes it once per event).
CDPController::Stat CDPController::statAsUser(const QString& path) const {
    Stat s;
    if (path.isEmpty()) return s;
    const QByteArray p = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(p.constData(), &st) != 0) return s;
    s.exists = true;
    s.isDir = S_ISDIR(st.st_mode);
    s.isLinkOrSocket = S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode);
    s.size = st.st_size;
    s.mtime = QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec);
    return s;
}

// As isLinkRaw, with the item's lstat already taken.
bool CDPController::isLink(const QString& path, const Stat& known) const {
    if (path.isEmpty() || !known.exists) return false;
    if (known.isLinkOrSocket) return true;
    return ::lgetxattr(QFile::encodeName(path).constData(), "user.com.dropbox.placeholder", nullptr, 0) >= 0;
}

QVariantMap CDPController::fileDetails(const QString& path) const {
    return {{"LMD", QString()}, {"filePath", path}, {"fileSize", 0}, {"isFolder", statAsUser(path).isDir}};
}

QVariantMap CDPController::createdDetails(const QString& path) const {
    return {{"LMD", QString()}, {"filePath", path}, {"fileSize", 0}, {"isFolder", false}};
}

QVariantMap CDPController::moveDetails(const QString& oldPath, const QString& newPath) const {
    const Stat s = statAsUser(newPath);
    return {{"LMD", s.exists ? ConvertToString(s.mtime) : QString()},
            {"filePath", oldPath},
            {"newPath", newPath},
            {"fileSize", s.exists ? s.size : qint64(0)},
            {"isFolder", false}};
}

void CDPController::filterEvents(const cx::platform::FSData& event) {
    if (isCDPStopped_) return;
    QString oldPath = event.path1, newPath = event.path2;
    if (oldPath.startsWith(QLatin1String("//"))) oldPath.remove(0, 1);
    if (newPath.startsWith(QLatin1String("//"))) newPath.remove(0, 1);
    // Another volume that holds nothing of the set.
    if (filter_.checkForVolume(oldPath)) return;
    QVariantMap record;
    {
        // Every look at the disk is the profile's; the record is handed on as the daemon.
        cx::platform::ScopedThreadFsIdentity as(user_ ? &*user_ : nullptr);
        if (as.failed()) return;
        record = buildRecord(event.type, oldPath, newPath);
    }
    if (record.isEmpty()) return;
    record["backUpType"] = bckUpType_;
    updateCDP(std::move(record));
}

QVariantMap CDPController::buildRecord(int type, const QString& oldPath, const QString& newPath) const {
    const Stat atOld = statAsUser(oldPath), atNew = statAsUser(newPath);
    // Names are case-sensitive here: an item found under the name is that name.
    const bool exactCase = atOld.exists;
    QVariantMap record;
    auto link = [](const QString& p) { return isLinkRaw(p); };

    switch (type) {
    case 0:
        if (!oldPath.isEmpty() && !link(oldPath)) record = {{"Type", "Creation"}, {"data", createdDetails(oldPath)}};
        break;
    case 4:
    case 6:
    case 9:
        if (newPath.isEmpty() && !oldPath.isEmpty() && !isLink(oldPath, atOld))
            record = {{"Type", "Content_Modified"},
                      {"data", QVariantMap{{"LMD", QString()}, {"filePath", oldPath}, {"fileSize", 0}, {"isFolder", atOld.isDir}}}};
        break;
    case 7:
        if (!oldPath.isEmpty() && !link(oldPath)) record = {{"Type", "Creation"}, {"data", fileDetails(oldPath)}};
        break;
    case 3:
    case 11: {
        if (type == 11 && !newPath.isEmpty() && isTemporarySaveFolder(oldPath)) {
            if (link(newPath)) break;
            if (atNew.isDir) {
                QVariantMap d = moveDetails(oldPath, newPath);
                d["isFolder"] = true;
                record = {{"Type", "FolderMove"}, {"data", d}};
            } else {
                record = {{"Type", "Creation"}, {"data", fileDetails(newPath)}};
            }
            break;
        }
        if (atNew.exists && (!atOld.exists || !exactCase)) {
            if (link(newPath)) break;
            QVariantMap d = moveDetails(oldPath, newPath);
            if (atNew.isDir) {
                d["isFolder"] = true;
                const bool move = shouldReenumerateForExcludedFolder(d) ||
                                  (type == 11 && !shouldExcludeFromEnumeration(newPath));
                record = {{"Type", move ? "FolderMove" : "Rename"}, {"data", d}};
            } else if (type == 3) {
                record = {{"Type", "Rename"}, {"data", d}};
            } else if (!shouldExcludeFile(oldPath) || !shouldExcludeFile(newPath)) {
                record = {{"Type", "Creation"}, {"data", fileDetails(newPath)}};
            } else {
                record = {{"data", d}};  // both excluded: no type
            }
        } else if (type == 3 && !link(newPath)) {
            QVariantMap d = moveDetails(oldPath, newPath);
            d["isFolder"] = atNew.isDir;
            record = {{"Type", "Rename"}, {"data", d}};
        }
        break;
    }
    case 1:
    case 12: {
        if (oldPath.isEmpty()) break;
        QVariantMap d{{"LMD", QString()}, {"filePath", oldPath}, {"fileSize", QStringLiteral("0")}};
        if (!newPath.isEmpty()) d["newPath"] = newPath;
        d["isFolder"] = atNew.isDir;
        if (type == 12 && atOld.exists) {
            dedupTrace(QStringLiteral("Ignore rename delete case if file exist at given path: %1\n").arg(oldPath));
            break;
        }
        QString kind = QStringLiteral("Delete");
        if (type == 12 && !newPath.isEmpty() &&
            !(lastComponent(oldPath) != lastComponent(newPath) && parentOf(oldPath) == parentOf(newPath))) {
            dedupTrace(QStringLiteral("Parent Rename case to consider for re-enuemration: %1 -> %2\n").arg(oldPath, newPath));
            if (shouldReenumerateForExcludedFolder(d)) kind = QStringLiteral("FolderMove");
        }
        record = {{"Type", kind}, {"data", d}};
        break;
    }
    default: break;
    }
    return record;
}

void CDPController::updateCDP(QVariantMap record) {
    auto* m = mainController_.load();
    if (m && !isCDPStopped_) m->updateCDP(record);
}

}  // namespace cx::scheduler
