#include "daemon/scheduler/CaldrixZebCDPBackupController.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include "common/platform/AtomicFile.h"
#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "common/platform/UserFileReader.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/enumeration/CaldrixOperationFileExcludeController.h"
#include "daemon/foundation/TvBackupProgressLogger.h"

namespace cx::scheduler {

namespace {

constexpr qint64 kTimerStartDelayMs = 5000;

void trace(const QString& text) { cx::core::daemonTrace(text); }

QString parentOf(const QString& path) {
    const qsizetype at = path.lastIndexOf(u'/');
    if (at < 0) return {};
    return at == 0 ? (path.size() > 1 ? QStringLiteral("/") : QString()) : path.left(at);
}

}  // namespace

CaldrixZebCDPBackupController::CaldrixZebCDPBackupController(CDPDriverHost& host)
    : host_(host), excludeController_(std::make_unique<CaldrixOperationFileExcludeController>()) {}

CaldrixZebCDPBackupController::~CaldrixZebCDPBackupController() {
    invalidateCDPTimer();
    removePreviousCDP();
    std::vector<std::thread> retired;
    {
        std::lock_guard<std::mutex> g(timerMutex_);
        retired.swap(retiredTimers_);
    }
    for (auto& t : retired)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        else if (t.joinable()) t.detach();
}

// ---------------------------------------------------------------- settings

int CaldrixZebCDPBackupController::intervalForFrequency(const QVariant& frequency) {
    bool ok = false;
    const qint64 f = frequency.toString().trimmed().toLongLong(&ok);
    if (!ok) return 0;
    const qint64 seconds = f == 1 ? 30 : 60 * f;
    return seconds >= 1 && seconds <= 3600 ? int(seconds) : 0;
}

CaldrixZebCDPBackupController::State CaldrixZebCDPBackupController::readState() const {
    State s;
    const QString path = paths().stateFile;
    bool ok = false;
    const QVariantMap m = path.isEmpty() ? QVariantMap() : cx::platform::Plist::readDictionary(path, &ok);
    if (!ok) return s;  // missing or garbled: off
    bool numeric = false;
    s.enabled = m.value("Enabled").toString().trimmed().toLongLong(&numeric) != 0 && numeric;
    s.interval = intervalForFrequency(m.value("Frequency"));
    return s;
}

CDPPaths CaldrixZebCDPBackupController::paths() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return userName_.isEmpty() ? CDPPaths{} : host_.pathsFor(userName_, profileName_);
}

bool CaldrixZebCDPBackupController::isDedupKind() const {
    const int kind = host_.accountKind(owner().first);
    return kind == 1 || kind == 2;
}

std::pair<QString, QString> CaldrixZebCDPBackupController::owner() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return {userName_, profileName_};
}

bool CaldrixZebCDPBackupController::isProtectionBackupRunning() const {
    const auto [user, profile] = owner();
    return !user.isEmpty() && host_.isProtectionBackupRunning(user, profile);
}

bool CaldrixZebCDPBackupController::hasWatcher() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return cdpController_ != nullptr;
}

// ---------------------------------------------------------------- life cycle

void CaldrixZebCDPBackupController::initializeCDPControllerForUser(const QString& user, const QString& profile) {
    if (user.isEmpty()) {
        trace(QStringLiteral("CDP Initialization failed : userName:%1 profile:%2").arg(user, profile));
        return;
    }
    removePreviousCDP();
    invalidateCDPTimer();
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        userName_ = user;
        profileName_ = profile;
        identity_ = ::geteuid() == 0 ? cx::platform::fsIdentityOf(profile) : std::nullopt;
        cdpController_ = newWatcher();
    }
    takeChanges();
    initializeCDP();
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        excludeController_ = std::make_unique<CaldrixOperationFileExcludeController>();
        excludeController_->setUserName(user);
        excludeController_->setProfileName(profile);
        excludeController_->setOperationType(0);
        excludeController_->setOperationStartType(2);
        excludeController_->initializeExcludeDictionary();
    }
    trace(QStringLiteral("Initialize CDPController for user:%1 and profile: %2").arg(user, profile));
}

std::shared_ptr<CDPController> CaldrixZebCDPBackupController::newWatcher() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    if (userName_.isEmpty()) return nullptr;
    auto w = std::make_shared<CDPController>(userName_, profileName_, QStringLiteral("Online"), true, host_.watchSource());
    w->setBackupSetPath(host_.pathsFor(userName_, profileName_).backupSet);
    w->setMainController(this);
    return w;
}

void CaldrixZebCDPBackupController::startWatcher(const std::shared_ptr<CDPController>& w) {
    if (w) w->startCDP();  // returns at once; watching begins on the watcher's thread
}

void CaldrixZebCDPBackupController::initializeCDP() {
    updateBackupSetArray();
    const State s = readState();
    currentSelectionStatus_ = s.enabled ? 1 : 0;
    std::shared_ptr<CDPController> w;
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        w = cdpController_;
    }
    if (isDedupKind()) {
        startWatcher(w);  // the enumerator gets the changes whatever the setting
        if (s.enabled && s.interval) {
            startCDPTimerWithInterval(s.interval);
            isCDPRunning_ = true;
        } else if (!s.enabled) {
            isCDPRunning_ = false;
            invalidateCDPTimer();
        }
        return;
    }
    if (s.enabled) {
        startWatcher(w);
        if (s.interval) startCDPTimerWithInterval(s.interval);
        isCDPRunning_ = true;
    } else {
        stopCDPController();
    }
}

void CaldrixZebCDPBackupController::receivedCDPUpdateMessageWithDetails(const QVariantMap& details) {
    const auto [user, profile] = owner();
    if (details.value("userName").toString() != user || details.value("profileName").toString() != profile ||
        user.isEmpty()) {
        trace(QStringLiteral("Received CDP update message for different user or profile"));
        return;
    }
    const State s = readState();
    currentSelectionStatus_ = s.enabled ? 1 : 0;
    trace(QStringLiteral("Received CDP update message with details Enabled=%1 interval=%2").arg(int(s.enabled)).arg(s.interval));
    if (isDedupKind()) {
        if (s.enabled && s.interval) {
            startCDPTimerWithInterval(s.interval);
            isCDPRunning_ = true;
        } else if (!s.enabled) {
            isCDPRunning_ = false;
            invalidateCDPTimer();
        }
        return;
    }
    stopCDPController();
    if (!s.enabled) return;
    std::shared_ptr<CDPController> w;
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        cdpController_ = newWatcher();
        w = cdpController_;
    }
    updateBackupSetArray();
    if (s.interval) {
        startWatcher(w);
        startCDPTimerWithInterval(s.interval);
    }
    isCDPRunning_ = true;
}

void CaldrixZebCDPBackupController::removePreviousCDP() {
    std::shared_ptr<CDPController> old;
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        old = std::move(cdpController_);
    }
    // Stopped outside the lock: the watcher's queue may be waiting for it.
    if (old) old->stopCDP();
    isCDPRunning_ = false;
}

void CaldrixZebCDPBackupController::stopCDPController() {
    isResettingWatcher_ = true;
    removePreviousCDP();
    invalidateCDPTimer();
}

void CaldrixZebCDPBackupController::excludeChanged() {
    trace(QStringLiteral("Reset file fetcher on change of exclude setting"));
    resetFileFatcher();
}

void CaldrixZebCDPBackupController::changeBackupSetArray() {
    const QStringList now = readBackupSet(paths().backupSet, owner().second);
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        if (now == backupSetArray_) return;
    }
    trace(QStringLiteral("Reset file fetcher on change of backup set array"));
    resetFileFatcher();
}

void CaldrixZebCDPBackupController::resetFileFatcher() {
    removePreviousCDP();
    std::shared_ptr<CDPController> w;
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        if (userName_.isEmpty()) return;
        excludeController_->initializeExcludeDictionary();
        cdpController_ = newWatcher();
        w = cdpController_;
    }
    updateBackupSetArray();
    startWatcher(w);
    isCDPRunning_ = true;
}

void CaldrixZebCDPBackupController::updateBackupSetArray() {
    const CDPPaths p = paths();
    const QString profile = owner().second;
    const QStringList set = readBackupSet(p.backupSet, profile);
    const QFileInfo info(p.backupSet);
    std::lock_guard<std::recursive_mutex> g(mutex_);
    backupSetArray_ = set;
    lmdOfBackupSetFile_ = info.exists() ? info.lastModified().toString(Qt::ISODateWithMs) : QString();
}

bool CaldrixZebCDPBackupController::isBackupSetChanged() {
    const CDPPaths p = paths();
    const QFileInfo info(p.backupSet);
    const QString lmd = info.exists() ? info.lastModified().toString(Qt::ISODateWithMs) : QString();
    std::lock_guard<std::recursive_mutex> g(mutex_);
    if (lmd == lmdOfBackupSetFile_) return false;
    return readBackupSet(p.backupSet, profileName_) != backupSetArray_;
}

QStringList CaldrixZebCDPBackupController::backupSetArray() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return backupSetArray_;
}

bool CaldrixZebCDPBackupController::shouldExcludeHiddenFiles() {
    const auto [user, profile] = owner();
    return host_.shouldExcludeHiddenFiles(user, profile);
}

void CaldrixZebCDPBackupController::drainWatcher() {
    std::shared_ptr<CDPController> w;
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        w = cdpController_;
    }
    if (w) w->drain();
}

// ---------------------------------------------------------------- timer

bool CaldrixZebCDPBackupController::timerRunning() const {
    std::lock_guard<std::mutex> g(const_cast<std::mutex&>(timerMutex_));
    return timer_.joinable() && timerStop_ && !timerStop_->load();
}

void CaldrixZebCDPBackupController::invalidateCDPTimer() {
    std::thread t;
    {
        std::lock_guard<std::mutex> g(timerMutex_);
        if (!timer_.joinable()) return;
        if (timerStop_) timerStop_->store(true);
        timerCv_.notify_all();
        t = std::move(timer_);
        timerInterval_ = 0;
    }
    if (t.get_id() == std::this_thread::get_id()) {
        // A pass stopping its own timer: its loop ends by itself, and the thread
        // is joined when the driver ends, so it never outlives what it reaches.
        std::lock_guard<std::mutex> g(timerMutex_);
        retiredTimers_.push_back(std::move(t));
    } else {
        t.join();
    }
    trace(QStringLiteral("Zeb CDP Timer invalidated\n"));
}

void CaldrixZebCDPBackupController::startCDPTimerWithInterval(int seconds) {
    invalidateCDPTimer();
    std::lock_guard<std::mutex> g(timerMutex_);
    timerStop_ = std::make_shared<std::atomic<bool>>(false);
    timerInterval_ = seconds;
    timer_ = std::thread([this, seconds, stop = timerStop_] { timerThread(seconds, stop); });
}

void CaldrixZebCDPBackupController::timerThread(int seconds, std::shared_ptr<std::atomic<bool>> stop) {
    auto wait = [&](qint64 ms) {
        std::unique_lock<std::mutex> g(timerMutex_);
        timerCv_.wait_for(g, std::chrono::milliseconds(cx::platform::Clock::instance().scaledMs(ms)),
                          [&] { return stop->load(); });
        return !stop->load();
    };
    if (!wait(kTimerStartDelayMs)) return;
    const bool kind1 = host_.accountKind(owner().first) == 1;
    // Real time on a kind-1 account: the enumerator starts the backups.
    if (kind1 && seconds == 30) return;
    isResettingWatcher_ = false;
    trace(QStringLiteral("Zeb CDP Timer started\n"));
    while (wait(qint64(seconds) * 1000)) {
        if (host_.accountKind(owner().first) == 1) {
            const auto [user, profile] = owner();
            host_.initiateCDPTimerBackup(user, profile);
        } else {
            checkCDP();
        }
    }
}

// ---------------------------------------------------------------- the pass

bool CaldrixZebCDPBackupController::checkAnyScheduleJobNow() {
    const QDateTime now = cx::platform::Clock::instance().now();
    for (const CaldrixScheduleItem& item : host_.scheduleItems(owner().second)) {
        if (item.scheduleType != 0) continue;
        if (item.status == 1) return true;
        if (!item.scheduleTime.isValid()) continue;
        const qint64 minutes = now.secsTo(item.scheduleTime) / 60;
        if (minutes >= 1 && minutes <= 4) return true;
    }
    return false;
}

void CaldrixZebCDPBackupController::checkCDP() {
    std::lock_guard<std::mutex> pass(passMutex_);
    if (isResettingWatcher_ || !isCDPRunning_) {
        trace(QStringLiteral("Returning form cdp timer method as it is invalidating"));
        return;
    }
    const auto [user, profile] = owner();
    const int kind = host_.accountKind(user);
    if (kind == 0 && isBackupSetChanged()) {
        trace(QStringLiteral("Backup set is changed inside cdp timer, so reset the folder watch list"));
        resetFileFatcher();
    }
    const CDPPaths p = paths();
    {
        std::lock_guard<std::mutex> g(changesMutex_);
        if (cdpChanges_.isEmpty() && !QFileInfo::exists(p.tempFile)) return;
    }
    if (host_.isOnlineBackupRunning(user, profile)) {
        qsizetype n = 0;
        {
            std::lock_guard<std::mutex> g(changesMutex_);
            n = cdpChanges_.size();
        }
        if (n >= kDeferLimit) {
            trace(QStringLiteral("Backup is running so we need to skip Zeb CDP for now"));
            writeCDPFilesToTempFileList(takeChanges());
        }
        return;
    }
    if (checkAnyScheduleJobNow()) {
        trace(QStringLiteral("Skip CDP backup as schedule job is going to start"));
        return;
    }
    const std::optional<QString> error = host_.checkAccount(user, profile);
    cdpFilesFromTempFileList();
    // Taken at once: a change that comes in while this pass runs waits for the next.
    QStringList changed = takeChanges();
    if (changed.isEmpty()) {
        trace(QStringLiteral("No items found for Zeb CDP backup"));
        return;
    }
    // A path gone since it changed has nothing left to send.
    QStringList present;
    for (const QString& path : changed)
        if (existsAsProfile(path)) present << path;
    const QStringList filtered = filterBackupSetForCDP(present);
    if (filtered.isEmpty()) {
        trace(QStringLiteral("No items found after filtering Zeb CDP backup: %1").arg(changed.join(u',')));
        return;
    }
    if (error) {
        host_.writeLogsForCDPOperationSkip(user, profile, *error);
        // Kept for the next pass.
        writeCDPFilesToTempFileList(filtered);
        return;
    }
    if (kind != 1) startCDPBackup(filtered);
}

QStringList CaldrixZebCDPBackupController::filterBackupSetForCDP(const QStringList& paths) {
    const QSet<QString> all(paths.begin(), paths.end());
    QStringList kept;
    for (const QString& path : paths) {
        bool below = false;
        for (QString up = parentOf(path); !up.isEmpty() && !below; up = parentOf(up)) {
            below = all.contains(up);
            if (up == QLatin1String("/")) break;
        }
        if (!below) kept << path;
    }
    return kept;
}

bool CaldrixZebCDPBackupController::isInBackupSet(const QString& path, const QStringList& set) {
    for (QString entry : set) {
        if (entry.isEmpty()) continue;
        if (entry == QLatin1String("/")) return path.startsWith(u'/');
        while (entry.size() > 1 && entry.endsWith(u'/')) entry.chop(1);
        if (path.compare(entry, Qt::CaseInsensitive) == 0) return true;
        if (path.startsWith(entry + u'/')) return true;
    }
    return false;
}

void CaldrixZebCDPBackupController::startCDPBackup(const QStringList& paths) {
    const auto [user, profile] = owner();
    if (user.isEmpty()) return;
    const int kind = host_.accountKind(user);
    const QVariantMap details{{"profileName", profile},
                              {"userName", user},
                              {"operationStartType", 2},
                              {"serverType", kind == 0 ? 0 : 1},
                              {"operationDetailedType", 0},
                              {"operationType", 0},
                              {"zebCDPBackupSet", paths}};
    trace(QStringLiteral("Starting Zeb CDP backup: %1").arg(paths.join(u',')));
    host_.startCDPBackupOperationWithDetails(details);
}

// ---------------------------------------------------------------- the list file

void CaldrixZebCDPBackupController::writeCDPFilesToTempFileList(const QStringList& paths) {
    const QString file = this->paths().tempFile;
    QStringList lines, kept;
    // A name with a line break cannot be a line of the file: it waits in memory.
    for (const QString& p : paths) (p.contains(u'\n') || p.contains(u'\r') ? kept : lines) << p;
    for (const QString& p : kept) addChange(p);
    if (lines.isEmpty() || file.isEmpty()) {
        if (file.isEmpty())
            for (const QString& p : lines) addChange(p);
        return;
    }
    QDir().mkpath(QFileInfo(file).absolutePath());
    QByteArray text;
    QFile existing(file);
    if (existing.exists() && existing.open(QIODevice::ReadOnly)) {
        text = existing.readAll();
        existing.close();
        if (!text.isEmpty() && !text.endsWith('\n')) text.append('\n');
    }
    text.append(lines.join(u'\n').toUtf8());
    if (!cx::platform::writeFileAtomically(file, text, 0600)) {
        trace(QStringLiteral("CDP changes could not be written to %1; kept in memory").arg(file));
        for (const QString& p : lines) addChange(p);
    }
}

void CaldrixZebCDPBackupController::cdpFilesFromTempFileList() {
    const QString file = paths().tempFile;
    QFile f(file);
    if (file.isEmpty() || !f.open(QIODevice::ReadOnly)) return;
    const QByteArray bytes = f.readAll();
    f.close();
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8.decode(bytes);
    if (utf8.hasError()) {
        trace(QStringLiteral("CDP change list %1 is not UTF-8; left in place").arg(file));
        return;
    }
    QFile::remove(file);
    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) addChange(line);
}

// ---------------------------------------------------------------- changes

void CaldrixZebCDPBackupController::addChange(const QString& path) {
    std::lock_guard<std::mutex> g(changesMutex_);
    if (cdpChangeSet_.contains(path)) return;
    cdpChangeSet_.insert(path);
    cdpChanges_ << path;
}

QStringList CaldrixZebCDPBackupController::takeChanges() {
    std::lock_guard<std::mutex> g(changesMutex_);
    cdpChangeSet_.clear();
    return std::exchange(cdpChanges_, {});
}

QStringList CaldrixZebCDPBackupController::pendingChanges() const {
    std::lock_guard<std::mutex> g(changesMutex_);
    return cdpChanges_;
}

CaldrixZebCDPBackupController::ProfileStat CaldrixZebCDPBackupController::statAsProfile(const QString& path) const {
    std::optional<cx::platform::FsIdentity> id;
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        id = identity_;
    }
    ProfileStat r;
    cx::platform::ScopedThreadFsIdentity as(id ? &*id : nullptr);
    if (as.failed()) {
        r.failed = true;
        return r;
    }
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return r;
    r.exists = true;
    r.linkOrSocket = S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode);
    return r;
}

bool CaldrixZebCDPBackupController::existsAsProfile(const QString& path) const {
    const ProfileStat st = statAsProfile(path);
    return !st.failed && st.exists;
}

bool CaldrixZebCDPBackupController::isLinkAsProfile(const QString& path) const {
    const ProfileStat st = statAsProfile(path);
    return st.failed || st.linkOrSocket;
}

bool CaldrixZebCDPBackupController::shouldConsiderForBackup(const QString& path, bool* exists) {
    if (exists) *exists = false;
    if (path.isEmpty()) return false;
    QStringList set;
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        if (excludeController_->isPathExcluded(path) || excludeController_->shouldExcludeFile(path)) return false;
        set = backupSetArray_;
    }
    if (path.contains(QLatin1String("Backups.backupdb"))) return false;
    const ProfileStat st = statAsProfile(path);
    if (st.failed || st.linkOrSocket) return false;
    if (exists) *exists = st.exists;
    if (isInBackupSet(path, set)) return true;
    trace(QStringLiteral("Skipping CDP as File: %1 is not part of backup set: %2").arg(path, set.join(u',')));
    return false;
}

void CaldrixZebCDPBackupController::updateCDP(const QVariantMap& record) {
    const auto [user, profile] = owner();
    if (user.isEmpty()) return;
    const int kind = host_.accountKind(user);
    if (kind == 0 && !isCDPRunning_) return;
    const QString type = record.value("Type").toString();
    const QVariantMap data = record.value("data").toMap();
    const bool move = type == QLatin1String("FolderMove") || type == QLatin1String("Rename");
    const QString changed = move ? data.value("newPath").toString() : data.value("filePath").toString();
    const QString oldPath = move ? data.value("filePath").toString() : QString();
    bool present = false;
    const bool considered = shouldConsiderForBackup(changed, &present);
    const bool dedup = kind == 1 || kind == 2;
    if (dedup) {
        const bool forward = considered || (move && shouldConsiderForBackup(oldPath)) ||
                             (type == QLatin1String("Delete") && data.value("filePath").toString().isEmpty());
        if (forward) host_.forwardToEnumerator(user, profile, record);
    }
    if (type == QLatin1String("Delete")) return;
    if (dedup && currentSelectionStatus_ == 0) return;
    if (considered && present) addChange(changed);
}

void CaldrixZebCDPBackupController::watchedSetNeedsRewalk() {
    const auto [user, profile] = owner();
    if (user.isEmpty()) return;
    trace(QStringLiteral("CDP lost file-system events: the whole backup set is looked at again"));
    const int kind = host_.accountKind(user);
    for (const QString& entry : backupSetArray()) {
        if (kind == 1 || kind == 2) {
            host_.forwardToEnumerator(
                user, profile,
                QVariantMap{{"Type", "FolderMove"},
                            {"backUpType", "Online"},
                            {"data", QVariantMap{{"LMD", QString()}, {"filePath", entry}, {"newPath", entry},
                                                 {"fileSize", 0}, {"isFolder", true}}}});
        } else if (existsAsProfile(entry)) {
            addChange(entry);
        }
    }
}

}  // namespace cx::scheduler
