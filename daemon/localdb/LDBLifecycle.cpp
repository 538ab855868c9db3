#include "daemon/localdb/LDBLifecycle.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/SafeNames.h"
#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "common/platform/UserFileReader.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TvUtility+Volumes.h"
#include "daemon/localdb/CxDatabaseWrapper.h"
#include "daemon/localdb/LDBDetails.h"
#include "daemon/localdb/LDBMerges.h"
#include "daemon/localdb/LDBNotices.h"
#include "daemon/localdb/LocalDatabaseFormat.h"
#include "daemon/operations/CaldrixOperationPaths.h"

namespace cx::localdb {

namespace {

QString call(const std::function<QString()>& f) { return f ? f() : QString(); }

// Opens the folder `rel` below the open folder `dirFd`, one component at a
// time, following no link. -1 when a component is missing or a link.
int openBelow(int dirFd, const QStringList& components) {
    int fd = ::dup(dirFd);
    for (const QString& c : components) {
        const int next = ::openat(fd, QFile::encodeName(c).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        if (next < 0) return -1;
        fd = next;
    }
    return fd;
}

}  // namespace

LDBLifecycle::LDBLifecycle(LDBLifecycleHooks hooks) : h_(std::move(hooks)) {}

LDBLifecycle::~LDBLifecycle() { stop(); }

QString LDBLifecycle::ldbUserName() const {
    std::lock_guard<std::mutex> g(m_);
    return ldbUserName_;
}

void LDBLifecycle::initLDB(const QString& applicationRoot) {
    deleteProgressFiles(applicationRoot);
    std::lock_guard<std::mutex> g(m_);
    if (timer_.joinable()) return;
    timer_ = std::thread([this] {
        auto& clock = cx::platform::Clock::instance();
        std::unique_lock<std::mutex> g2(m_);
        for (;;) {
            const qint64 due = clock.nowMs() + kPollSeconds * 1000;
            // The platform clock decides when the tick is due; wake up now and then to look.
            while (!stopping_ && clock.nowMs() < due) cv_.wait_for(g2, std::chrono::milliseconds(clock.scaledMs(1000) + 1));
            if (stopping_) return;
            g2.unlock();
            poll(false);
            g2.lock();
        }
    });
}

void LDBLifecycle::stop() {
    {
        std::lock_guard<std::mutex> g(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (timer_.joinable()) timer_.join();
    std::thread pass, update;
    {
        std::lock_guard<std::mutex> g(m_);
        pass.swap(pass_);
        update.swap(update_);
    }
    if (pass.joinable()) pass.join();
    if (update.joinable()) update.join();
    std::vector<Writer> writers;
    {
        std::lock_guard<std::mutex> g(writersMutex_);
        writers.swap(writers_);
    }
    for (auto& w : writers) w.thread.join();
}

bool LDBLifecycle::waitMs(qint64 ms) {
    auto& clock = cx::platform::Clock::instance();
    const qint64 due = clock.nowMs() + ms;
    std::unique_lock<std::mutex> g(m_);
    while (!stopping_ && clock.nowMs() < due) cv_.wait_for(g, std::chrono::milliseconds(clock.scaledMs(1000) + 1));
    return !stopping_;
}

void LDBLifecycle::deleteProgressFiles(const QString& root) {
    if (root.isEmpty()) return;
    QDirIterator it(root, QDir::Files | QDir::System | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        if (it.fileInfo().suffix() == QLatin1String("progress")) QFile::remove(p);
    }
}

void LDBLifecycle::poll(bool wait) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (stopping_ && !wait) return;
        // A tick is skipped while the previous pass still runs.
        if (!passRunning_.exchange(true)) {
            if (pass_.joinable()) pass_.join();
            pass_ = std::thread([this] {
                updateLocalDBinBackground();
                passRunning_ = false;
            });
        }
    }
    QVariantMap entry;
    const QString first = firstPendingAccount(&entry);
    if (!first.isEmpty() && !inProgress_.load()) {
        {
            std::lock_guard<std::mutex> g(m_);
            ldbUserName_ = first;
        }
        const bool credential = h_.hasStoredCredential ? h_.hasStoredCredential(first)
                                                       : ldbDetailForKey(first, QStringLiteral("Password")).isValid();
        if (!credential) {
            daemonTrace(QStringLiteral("No stored credential for %1: its pending update is dropped").arg(first));
            removePendingAccount(first);
            std::lock_guard<std::mutex> g(m_);
            ldbUserName_.clear();
        } else {
            inProgress_ = true;
            const bool dedup = h_.isDedup && h_.isDedup(first);
            std::lock_guard<std::mutex> g(m_);
            if (update_.joinable()) update_.join();  // the earlier update has ended (inProgress_ was NO)
            update_ = std::thread([this, first, dedup] {
                if (dedup) performPostScheduleOperationForDedupUser(first);
                else updateDatabase(first);
            });
        }
    }
    if (wait) {
        std::thread pass, update;
        {
            std::lock_guard<std::mutex> g(m_);
            pass.swap(pass_);
            update.swap(update_);
        }
        if (pass.joinable()) pass.join();
        if (update.joinable()) update.join();
    }
}

void LDBLifecycle::updateDatabase(const QString& a) {
    inProgress_ = true;
    const QString details = cx::operations::tablePath(QStringLiteral("LDBDetailsFilePath"), {a});
    setLDBDetailforKey(a, true, QStringLiteral("isLDBOperationInProgress"));
    {
        std::lock_guard<std::mutex> g(m_);
        ldbUserName_ = a;
    }
    const QString ldbFolder = cx::operations::tablePath(QStringLiteral("LDBFolder"), {a});
    const QString ldb = ldbFolder.isEmpty() ? QString() : CxDatabaseWrapper::mainDatabasePath(ldbFolder, a);
    const QString mergeFolder = cx::operations::tablePath(QStringLiteral("LDBMergeFolderPath"), {a});
    if (!ldb.isEmpty() && !mergeFolder.isEmpty() && QFileInfo(ldb).isFile()) {
        const QString copy = mergeFolder + u'/' + QFileInfo(ldb).fileName();
        if (!QFileInfo::exists(copy) && makeFolder(mergeFolder)) QFile::copy(ldb, copy);
    }
    auto clean = [&] {
        if (ldb.isEmpty() || !QFileInfo(ldb).isFile()) return;
        CxDatabaseWrapper w;
        w.cleanupDatabaseAtPathmainDBNameerror(ldbFolder, a);
    };
    clean();
    const bool autosync = ldbDetailForKey(a, QStringLiteral("ISAutosyncEnabled")).toBool();
    const bool scheduled = ldbDetailForKey(a, QStringLiteral("IsScheduleBackupRun")).toBool();
    if (autosync && scheduled && h_.accountKind && h_.accountKind(a) == 3 && QFileInfo(ldb).isFile()) hook(h_.performAutosync, a);
    setLDBDetailforKey(a, false, QStringLiteral("IsScheduleBackupRun"));
    setLDBDetailforKey(a, false, QStringLiteral("ISMultiplePCEnabled"));
    setLDBDetailforKey(a, QVariant(), QStringLiteral("MultiplePCName"));
    setLDBDetailforKey(a, QVariant(), QStringLiteral("ISAutosyncEnabled"));
    if (!details.isEmpty() && QFileInfo(details).isFile()) {
        const bool hadLogin = ldbDetailForKey(a, QStringLiteral("Login Date")).isValid();
        setLDBDetailforKey(a, cx::platform::Clock::instance().now().toString(QStringLiteral("yyyy/MM/dd HH:mm:ss")),
                           QStringLiteral("Login Date"));
        const bool haveLdb = QFileInfo(ldb).isFile();
        bool listing = !haveLdb || !hadLogin;
        if (!listing)
            listing = !ldbDetailForKey(a, QStringLiteral("Is listing done for recalculate")).toBool() &&
                      !ldbDetailForKey(a, QStringLiteral("Should perform listing for recalculate")).toBool() &&
                      !ldbDetailForKey(a, QStringLiteral("Account Type")).toBool();
        if (listing) hook(h_.performListing, a);
    }
    clean();
    if (!(h_.isLocalBackupRunning && h_.isLocalBackupRunning())) hook(h_.systemInfoUpdate, a);
    removePendingAccount(a);
    if (!ldbDetailForKey(a, QStringLiteral("Account Type")).toBool()) updateLDBforSize(a);
    finishUpdate(a);
}

void LDBLifecycle::performPostScheduleOperationForDedupUser(const QString& a) {
    inProgress_ = true;
    setLDBDetailforKey(a, true, QStringLiteral("isLDBOperationInProgress"));
    {
        std::lock_guard<std::mutex> g(m_);
        ldbUserName_ = a;
    }
    setLDBDetailforKey(a, false, QStringLiteral("IsScheduleBackupRun"));
    setLDBDetailforKey(a, false, QStringLiteral("ISMultiplePCEnabled"));
    setLDBDetailforKey(a, QVariant(), QStringLiteral("MultiplePCName"));
    setLDBDetailforKey(a, QVariant(), QStringLiteral("ISAutosyncEnabled"));
    if (!(h_.isLocalBackupRunning && h_.isLocalBackupRunning())) hook(h_.systemInfoUpdate, a);
    removePendingAccount(a);
    finishUpdate(a);
}

void LDBLifecycle::finishUpdate(const QString& a) {
    setLDBDetailforKey(a, false, QStringLiteral("isLDBOperationInProgress"));
    setLDBDetailforKey(a, QVariant(), QStringLiteral("BKPTimestamp"));
    inProgress_ = false;
}

void LDBLifecycle::updateLocalDBinBackground() {
    passFor(QStringLiteral("LocalRestoreDestinationDrivePath"));
    passFor(QStringLiteral("DestinationDrivePath"));
}

void LDBLifecycle::passFor(const QString& key) {
    const QString user = call(h_.lastSignedInAccount);
    if (!cx::isSafePathComponent(user)) return;
    const QString home = call(h_.currentUserHome), profile = call(h_.currentUserName);
    auto destinationOf = [&](const QString& account, const QString& fileKey) -> std::optional<QString> {
        const QString file = cx::operations::tablePath(fileKey, {home, account});
        if (file.isEmpty()) return std::nullopt;
        const auto r = cx::platform::readUserFile(file, profile);
        if (!r.ok) return std::nullopt;
        // The file lies in the user's home: only a canonical absolute path is taken.
        return canonicalDatabasePath(QString::fromUtf8(r.bytes).trimmed());
    };
    const auto dest = destinationOf(user, key);
    if (TvUtility::isWifiDiskForUser(user) && dest && !dest->isEmpty())
        renameWifiJournals(cx::operations::tablePath(QStringLiteral("LDBLocalFolder"), {*dest, user}));
    if (!dest) return;
    mergeFor(*dest, user);
    const QString account = call(h_.daemonAccount);
    if (!cx::isSafePathComponent(account)) return;
    const auto own = destinationOf(account, QStringLiteral("DestinationDrivePath"));
    if (!own) return;
    if (!TvUtility::isWifiDiskForUser(account)) mergeFor(*own, account);
}

void LDBLifecycle::mergeFor(const QString& destination, const QString& account) {
    if (destination.isEmpty() || !TvUtility::isMountedVolumeAtPath(destination)) return;
    if (h_.isDedup && h_.isDedup(account)) return;
    const QString folder = cx::operations::tablePath(QStringLiteral("LDBLocalFolder"), {destination, account});
    if (folder.isEmpty() || !QFileInfo(folder + QStringLiteral("/%1.tvenc").arg(account)).isFile()) return;
    DataBaseWrapper::common().updateMasterDataBaseuser(folder + u'/', account);
}

void LDBLifecycle::renameWifiJournals(const QString& folder) {
    // The folder and the list lie on a device the user can write: only paths
    // lexically inside the folder are touched, no link is followed, and the
    // renames happen inside the folder's own directories.
    const QString f = canonicalDatabasePath(folder);
    if (f.isEmpty()) return;
    const QString listPath = f + QStringLiteral("/wifiTvt");
    const int root = ::open(QFile::encodeName(f).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) return;
    struct stat st {};
    if (::fstatat(root, "wifiTvt", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        ::close(root);
        return;
    }
    QStringList list = cx::platform::Plist::readFile(listPath).toStringList();
    QSet<QString> walked;
    QDirIterator it(f, QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        if (it.fileName().contains(QLatin1String("wifi_")) && !it.fileName().contains(QLatin1String("progress"))) walked.insert(p);
    }
    QStringList kept;
    for (const QString& p : list) {
        const QString canonical = canonicalDatabasePath(p);
        if (canonical.isEmpty() || !canonical.startsWith(f + u'/')) {
            daemonTrace(QStringLiteral("wifiTvt entry outside its folder dropped: %1").arg(p));
            continue;
        }
        const QString from = canonical.left(canonical.lastIndexOf(u'.'));  // P without its last extension
        if (walked.contains(from)) {
            const QString to = from.left(from.lastIndexOf(u'.'));
            const QStringList rel = QFileInfo(from).path().mid(f.size() + 1).split(u'/', Qt::SkipEmptyParts);
            const int dir = openBelow(root, rel);
            if (dir >= 0) {
                const QByteArray a = QFile::encodeName(QFileInfo(from).fileName()), b = QFile::encodeName(QFileInfo(to).fileName());
                if (::renameat(dir, a.constData(), dir, b.constData()) != 0)
                    daemonTrace(QStringLiteral("Wi-Fi journal %1 not renamed").arg(from));
                ::close(dir);
            }
        } else if (QFileInfo::exists(canonical) || QFileInfo(canonical).isSymLink()) {
            kept << p;
        }
    }
    if (!kept.isEmpty()) {
        cx::platform::Plist::writeFile(listPath, kept, cx::platform::PlistFormat::Xml, 0644);
    } else {
        QDirIterator all(f, QDir::Files | QDir::NoSymLinks | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        QStringList gone;
        while (all.hasNext()) {
            const QString p = all.next();
            if (all.fileName().contains(QLatin1String("wifi_"))) gone << p;
        }
        for (const QString& p : gone) {
            const QStringList rel = QFileInfo(p).path().mid(f.size() + 1).split(u'/', Qt::SkipEmptyParts);
            const int dir = openBelow(root, rel);
            if (dir >= 0) {
                ::unlinkat(dir, QFile::encodeName(QFileInfo(p).fileName()).constData(), 0);
                ::close(dir);
            }
        }
        ::unlinkat(root, "wifiTvt", 0);
    }
    ::close(root);
}

void LDBLifecycle::addBackedUpFile(const QString& path) {
    if (path.isEmpty()) return;
    std::lock_guard<std::mutex> g(mLocks);
    if (path.startsWith(QLatin1String("/private/"))) return;
    mFilesToBackups.insert(path);
    if (mFilesToBackups.size() < kPathBatch) return;
    backupFileArrays += QStringList(mFilesToBackups.begin(), mFilesToBackups.end());
    mFilesToBackups.clear();
    if (backupFileArrays.size() >= kPathBatch) startWriter(h_.isCDPBackupRunning && h_.isCDPBackupRunning());
}

void LDBLifecycle::updateDBinBackground() {
    bool start = false;
    {
        std::lock_guard<std::mutex> g(mLocks);
        backupFileArrays += QStringList(mFilesToBackups.begin(), mFilesToBackups.end());
        mFilesToBackups.clear();
        start = backupFileArrays.size() >= kPathBatch;
    }
    if (start) startWriter(h_.isCDPBackupRunning && h_.isCDPBackupRunning());
}

void LDBLifecycle::startWriter(bool cdp) {
    std::lock_guard<std::mutex> w(writersMutex_);
    // Finished writers are joined here, so a long-running daemon does not keep one per batch.
    for (auto it = writers_.begin(); it != writers_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = writers_.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    writers_.push_back({std::thread([this, cdp, done] {
                            updateDataIntoMainDBIsCDP(cdp);
                            *done = true;
                        }),
                        done});
}

void LDBLifecycle::updateDataIntoMainDBIsCDP(bool cdp) {
    QStringList batch;
    {
        std::lock_guard<std::mutex> g(mLocks);
        batch.swap(backupFileArrays);
    }
    if (!batch.isEmpty() && h_.writeBackedUpPaths) h_.writeBackedUpPaths(batch, cdp);
}

}  // namespace cx::localdb
