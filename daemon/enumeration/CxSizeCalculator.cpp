#include "daemon/enumeration/CxSizeCalculator.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "common/SafeNames.h"
#include "common/platform/BackgroundPriority.h"
#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "common/platform/UserFileReader.h"
#include "daemon/enumeration/CaldrixOperationFileExcludeController.h"
#include "daemon/foundation/Pacing.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+Volumes.h"

namespace {

void daemonTraceFlush(const QString& text) { TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(text, true); }

QByteArray encode(const QString& path) { return QFile::encodeName(path); }

bool isAscii(const QString& s) {
    for (QChar c : s)
        if (c.unicode() > 0x7f) return false;
    return true;
}

const QString kSnapshotFolder = QStringLiteral("/@Recently-Snapshot/");

}  // namespace

// ---------------------------------------------------------------- CxSizeCalculator

CxSizeCalculator::CxSizeCalculator(CxSizeCalculatorDelegate* delegate)
    : delegate_(delegate), excludeController_(std::make_unique<CaldrixOperationFileExcludeController>()) {}

CxSizeCalculator::~CxSizeCalculator() {
    shouldStop_ = true;
    std::thread t;
    {
        std::lock_guard lock(mutex_);
        t = std::move(thread_);
    }
    if (t.joinable()) t.join();
}

void CxSizeCalculator::initializeExcludeControllerWithUserNameprofileName(const QString& user, const QString& profile) {
    // Only between calculations: the running thread reads the rules.
    if (state_.load() != Idle) return;
    excludeController_->setUserName(user);
    excludeController_->setProfileName(profile);
    excludeController_->initializeExcludeDictionary();
    excludeLoaded_ = true;
}

void CxSizeCalculator::loadSettings() {
    const QVariantMap s = cx::platform::Plist::readDictionary(TvLocalizedString("FileEnumerationSettings"));
    bool ok = false;
    const double d = s.value("filedelay").toDouble(&ok);
    sleepForFileEnum_ = ok && d >= 0 ? d : kDefaultFileDelay;
    const qint64 n = s.value("FileMultiple").toLongLong(&ok);
    // A count of 0 or below would pause after every entry: the default instead.
    fileCount_ = ok && n > 0 ? n : kDefaultFileMultiple;
    fixedPauses_ = cx::foundation::fixedPausesWanted();
}

bool CxSizeCalculator::calculateSizeForFilePaths(const QStringList& paths) {
    // Compare-and-swap: two starts at once never run two calculations, and a
    // start while one runs (or stops) neither restarts it nor un-stops it.
    int expected = Idle;
    if (!state_.compare_exchange_strong(expected, Calculating)) {
        daemonTraceFlush(QStringLiteral("Backupset Size calculation already running for type %1; start ignored").arg(kind_.load()));
        return false;
    }
    loadSettings();
    daemonTraceFlush(QStringLiteral("Backupset Size calculation statrted for filepaths :%1 type %2")
                         .arg(paths.join(QLatin1String(", ")))
                         .arg(kind_.load()));
    shouldStop_ = false;
    const QString console = consoleUserName ? consoleUserName() : QString();
    readAs_.reset();
    readAsOther_ = false;
    if (!console.isEmpty() && ::geteuid() == 0) {
        auto id = cx::platform::fsIdentityOf(console);
        if (!id || id->uid != 0) {
            readAsOther_ = true;
            readAs_ = std::move(id);
        }
    }
    std::thread old;
    std::lock_guard lock(mutex_);
    old = std::move(thread_);
    filePaths_ = paths;
    // The previous thread has set the state to idle: it is at its very end.
    if (old.joinable()) old.join();
    thread_ = std::thread([this, paths] { run(paths); });
    return true;
}

bool CxSizeCalculator::isCalculatingSize() const {
    std::lock_guard lock(mutex_);
    return !filePaths_.isEmpty();
}

void CxSizeCalculator::requestStop() {
    int expected = Calculating;
    state_.compare_exchange_strong(expected, Stopping);
    if (delegate_) delegate_->Cancel();
    shouldStop_ = true;
}

void CxSizeCalculator::setShouldStopSizeCalculation(bool stop) {
    if (!stop) {
        shouldStop_ = false;
        return;
    }
    requestStop();
    // Waits for the end instead of sleeping blindly: a start right after a stop then runs.
    std::unique_lock lock(mutex_);
    const qint64 ms = cx::platform::Clock::instance().scaledMs(3000);
    idle_.wait_for(lock, std::chrono::milliseconds(ms > 0 ? ms : 1), [this] { return state_.load() == Idle; });
}

void CxSizeCalculator::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return state_.load() == Idle; });
}

void CxSizeCalculator::pace(qint64* sinceLastPause) {
    if (++*sinceLastPause <= fileCount_) return;
    *sinceLastPause = 0;
    if (!fixedPauses_ || !(sleepForFileEnum_ > 0)) return;
    const qint64 ms = cx::platform::Clock::instance().scaledMs(std::max<qint64>(1, std::llround(sleepForFileEnum_ * 1000)));
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

qint64 CxSizeCalculator::volumeUsedSize(const QString& path) {
    struct statvfs v {};
    if (::statvfs(encode(path).constData(), &v) != 0) return 0;
    const quint64 unit = v.f_frsize ? v.f_frsize : v.f_bsize;
    return qint64((quint64(v.f_blocks) - quint64(v.f_bfree)) * unit);
}

qint64 CxSizeCalculator::folderSize(const QString& folder, bool* listed) {
    // Depth first over descriptors: each folder is opened relative to its parent
    // without following a link, so a swapped name never leads the walk elsewhere.
    struct Frame {
        DIR* dir;
        QByteArray rel;  // relative to `folder`, "" for the folder itself
    };
    std::optional<cx::platform::ScopedThreadFsIdentity> as;
    if (readAsOther_ && readAs_) as.emplace(&*readAs_);
    *listed = true;
    if (readAsOther_ && (!readAs_ || as->failed())) {
        *listed = false;
        return 0;
    }
    const QByteArray root = encode(folder.size() > 1 && folder.endsWith('/') ? folder.chopped(1) : folder);
    const int fd = ::open(root.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Any refusal: the user cannot back this folder up (EPERM and EACCES alike).
        *listed = false;
        return 0;
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        *listed = false;
        return 0;
    }
    const bool snapshot = (folder + QLatin1Char('/')).contains(kSnapshotFolder);
    qint64 total = 0, sinceLastPause = 0;
    bool early = false;
    std::vector<Frame> stack{{d, QByteArray()}};
    while (!stack.empty()) {
        if (shouldStop_ || localChanged_) {
            early = true;
            break;
        }
        Frame& top = stack.back();
        struct dirent* de = ::readdir(top.dir);
        if (!de) {
            ::closedir(top.dir);
            stack.pop_back();
            continue;
        }
        const char* name = de->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        pace(&sinceLastPause);
        const int dirFd = ::dirfd(top.dir);
        struct stat st {};
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since listed
        const QByteArray rel = top.rel.isEmpty() ? QByteArray(name) : top.rel + '/' + name;
        if (S_ISDIR(st.st_mode)) {
            const QString relText = QString::fromUtf8(rel);
            if (snapshot && !isAscii(relText)) {
                daemonTraceFlush(QStringLiteral("Skipping as decoding failed for size calculation url:%1 %2").arg(folder, relText));
            } else if (stack.size() < 400) {
                const int sub = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) {
                    if (DIR* sd = ::fdopendir(sub)) stack.push_back({sd, rel});
                    else ::close(sub);
                }
            }
        } else if (S_ISREG(st.st_mode)) {
            total += st.st_size;
        }
        if (onlineChanged_) {
            early = true;
            break;
        }
    }
    for (Frame& f : stack) ::closedir(f.dir);
    return early ? -1 : total;
}

CxSizeCalculator::ItemSize CxSizeCalculator::sizeOfItem(const QString& path) {
    ItemSize r;
    struct stat st {};
    const bool exists = ::lstat(encode(path).constData(), &st) == 0;
    if (shouldStop_ || (exists && S_ISLNK(st.st_mode)) || (excludeLoaded_ && excludeController_->isPathExcluded(path))) {
        r.size = 0;
        r.count = 0;
        return r;
    }
    if (!exists) return {-1, -1, true};
    if (S_ISDIR(st.st_mode)) {
        const QString clean = path.size() > 1 && path.endsWith('/') ? path.chopped(1) : path;
        if (clean == QLatin1String("/") || TvUtility::listMountedVolumesPaths().contains(clean)) {
            r.size = volumeUsedSize(clean);
            return r;
        }
        if (onlineChanged_) return {-1, -1, true};
        bool listed = true;
        const qint64 size = folderSize(path, &listed);
        r.fileStatus = listed;
        if (size < 0) return {-1, -1, listed};
        r.size = size;
        return r;
    }
    r.size = st.st_size;
    r.count = 1;
    if (kind_ != 0 && isFat32_ && quint64(st.st_size) >= kFat32Limit) r.count = 0;
    if (readAsOther_) {
        std::optional<cx::platform::ScopedThreadFsIdentity> as;
        if (readAs_) as.emplace(&*readAs_);
        if (!readAs_ || as->failed()) {
            r.fileStatus = false;
        } else {
            const int fd = ::open(encode(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            r.fileStatus = fd >= 0;
            if (fd >= 0) ::close(fd);
        }
    } else {
        r.fileStatus = ::access(encode(path).constData(), R_OK) == 0;
    }
    return r;
}

void CxSizeCalculator::run(QStringList paths) {
    const cx::platform::ScopedBackgroundPriority gentle;
    const int kind = kind_.load();
    if (delegate_) delegate_->sizeCalculationDidStart(kind);
    for (qsizetype i = paths.size() - 1; i >= 0; --i) {
        if (interrupted()) break;
        if (isBackground_) {
            const QString flag = readFlag ? readFlag(kind) : QStringLiteral("-");
            if (flag.trimmed().isEmpty()) {
                requestStop();
                break;
            }
        }
        const QString& item = paths[i];
        struct stat st {};
        if (::lstat(encode(item).constData(), &st) != 0) {
            if (delegate_) delegate_->didCalculateSize(0, 0, item, kind, true);
        } else {
            const ItemSize r = sizeOfItem(item);
            const bool skip = r.size < 0 || (r.size == 0 && localChanged_ && expressChanged_);
            if (!skip && delegate_) delegate_->didCalculateSize(r.size, r.count, item, kind, r.fileStatus);
        }
        std::lock_guard lock(mutex_);
        filePaths_.removeOne(item);
    }
    onlineChanged_ = false;
    localChanged_ = false;
    expressChanged_ = false;
    {
        std::lock_guard lock(mutex_);
        filePaths_.clear();
    }
    daemonTraceFlush(QStringLiteral("Backupset Size calculation finished for %1 type: %2").arg(paths.join(QLatin1String(", "))).arg(kind));
    if (delegate_) delegate_->didFinishSizeCalculation(kind);
    {
        std::lock_guard lock(mutex_);
        state_ = Idle;
    }
    idle_.notify_all();
}

// ---------------------------------------------------------------- TvSizeCalculationDelegate

namespace {

const char* const kSizeKeys[3] = {"LocalBackupsetSizePath", "LocalExpressBackupsetSizePath", "BackupsetSizePath"};
const char* const kDetailedKeys[3] = {"NewLocalBackupsetSizePath", "NewLocalExpressBackupsetSizePath",
                                      "NewOnlineBackupsetSizePath"};
const char* const kTypeTexts[3] = {"Local", "Express", "Online"};

int slotOf(int kind) { return kind == 0 ? 0 : kind == 1 ? 1 : 2; }

}  // namespace

TvSizeCalculationDelegate::TvSizeCalculationDelegate(Host host) : host_(std::move(host)) {}

void TvSizeCalculationDelegate::setUserName(const QString& u) {
    QMutexLocker lock(&mutex_);
    userName_ = u;
}
QString TvSizeCalculationDelegate::userName() const {
    QMutexLocker lock(&mutex_);
    return userName_;
}
void TvSizeCalculationDelegate::setConsoleUserName(const QString& u) {
    QMutexLocker lock(&mutex_);
    consoleUserName_ = u;
}
QString TvSizeCalculationDelegate::consoleUserName() const {
    QMutexLocker lock(&mutex_);
    return consoleUserName_;
}

QVariantMap TvSizeCalculationDelegate::backupSetSizeDetails() const {
    QMutexLocker lock(&mutex_);
    return backupSetSizeDetails_;
}

static QString homeUserFile(const std::function<QString(const QString&)>& homeOf, const char* key, const QString& console,
                            const QString& user) {
    if (!cx::isSafePathComponent(console) || !cx::isSafePathComponent(user) || !homeOf) return {};
    const QString home = homeOf(console);
    if (home.isEmpty()) return {};
    return cx::PathRules::fillStandardized(TvLocalizedString(QLatin1String(key)), {home, user});
}

bool TvSizeCalculationDelegate::dedupStatusOn() const {
    const QString path = homeUserFile(host_.homeOf, "UserStatusForDedup", consoleUserName(), userName());
    if (path.isEmpty()) return true;
    bool ok = false;
    const QVariantMap m = cx::platform::readUserPlist(path, consoleUserName(), &ok).toMap();
    return !(ok && m.value(QStringLiteral("EnumerationStatus")).toString() == QLatin1String("0"));
}

bool TvSizeCalculationDelegate::isDedupOnlineCase() const {
    if (slotOf(kind_) != 2 || !host_.typeOfUser) return false;
    const int type = host_.typeOfUser(userName());
    return (type == 1 || type == 2) && dedupStatusOn();
}

QString TvSizeCalculationDelegate::detailedSizeFilePath() const {
    return homeUserFile(host_.homeOf, kDetailedKeys[slotOf(kind_)], consoleUserName(), userName());
}

QString TvSizeCalculationDelegate::sizeFilePath() const {
    if (isDedupOnlineCase()) {
        const QString detailed = detailedSizeFilePath();
        return detailed.isEmpty() ? QString() : QFileInfo(detailed).path() + QStringLiteral("/NetworkDriveSize.plist");
    }
    return homeUserFile(host_.homeOf, kSizeKeys[slotOf(kind_)], consoleUserName(), userName());
}

void TvSizeCalculationDelegate::sizeCalculationDidStart(int) {
    QMutexLocker lock(&mutex_);
    backupSetSizeDetails_.clear();
    backupSetDetailsUpdationCount_ = 0;
}

void TvSizeCalculationDelegate::didCalculateSize(qint64 size, qint64 count, const QString& path, int kind, bool canBackup) {
    const QString user = userName(), console = consoleUserName();
    if (user.isEmpty() || path.isEmpty()) return;
    (void)kind;
    const QString sizePath = sizeFilePath(), detailedPath = detailedSizeFilePath();
    if (sizePath.isEmpty() || detailedPath.isEmpty()) return;
    // Unreadable or missing files count as empty; a missing size file is not created.
    bool sizeOk = false;
    const QVariant sizeValue = cx::platform::readUserPlist(sizePath, console, &sizeOk);
    QVariantMap sizes = sizeOk ? sizeValue.toMap() : QVariantMap();
    QVariantMap detailed = cx::platform::readUserPlist(detailedPath, console).toMap();
    detailed.insert(path, QVariantMap{{"fileCount", count}, {"fileSize", size}, {"fileStatus", canBackup}});
    if (!cx::platform::writeUserPlist(detailedPath, console, detailed, 0644))
        daemonTraceFlush(QStringLiteral("Could not write the detailed size file %1").arg(detailedPath));
    if (sizeOk) {
        sizes.insert(path, QString::number(size));
        if (!cx::platform::writeUserPlist(sizePath, console, sizes, 0644))
            daemonTraceFlush(QStringLiteral("Could not write the size file %1").arg(sizePath));
    }

    QVariantMap details;
    bool pass = false;
    {
        QMutexLocker lock(&mutex_);
        if (backupSetSizeDetails_.isEmpty()) {
            for (auto it = sizes.cbegin(); it != sizes.cend(); ++it) {
                const QVariant d = detailed.value(it.key());
                QVariant s = QStringLiteral("null"), c = QStringLiteral("null");
                if (d.typeId() == QMetaType::QVariantMap) {
                    s = d.toMap().value("fileSize", s);
                    c = d.toMap().value("fileCount", c);
                } else if (it.value().typeId() == QMetaType::QString && it.value().toString() != QLatin1String("--")) {
                    s = it.value();
                }
                backupSetSizeDetails_.insert(it.key(), QVariantMap{{"size", s}, {"count", c}});
            }
        }
        backupSetSizeDetails_.insert(path, QVariantMap{{"size", size}, {"count", count}});
        if (++backupSetDetailsUpdationCount_ >= 3) {
            pass = host_.isThinClient && host_.isThinClient();
            details = backupSetSizeDetails_;
            backupSetDetailsUpdationCount_ = 0;
        }
    }
    if (pass && host_.updateBackupSetSizeDetails)
        host_.updateBackupSetSizeDetails(slotOf(kind_) == 2, user, console, details, false, false);
}

void TvSizeCalculationDelegate::didFinishSizeCalculation(int) {
    const QString user = userName(), console = consoleUserName();
    const int kind = slotOf(kind_);
    {
        QVariantMap details;
        bool pending = false;
        {
            QMutexLocker lock(&mutex_);
            pending = backupSetDetailsUpdationCount_ > 0;
            details = backupSetSizeDetails_;
        }
        if (pending && host_.isThinClient && host_.isThinClient() && host_.updateBackupSetSizeDetails)
            host_.updateBackupSetSizeDetails(kind == 2, user, console, details, true, false);
    }
    uiDisplay_ = false;
    if (user.isEmpty()) return;
    const QString flag = host_.readFlag ? host_.readFlag(kind) : QString();
    if (flag.endsWith(QLatin1String(".progress")) && flag.chopped(9) == user) {
        const QVariantMap sizes = cx::platform::readUserPlist(sizeFilePath(), console).toMap();
        bool unknownLeft = false;
        for (const QVariant& v : sizes)
            if (v.toString() == QLatin1String("--")) unknownLeft = true;
        if (host_.writeFlag) host_.writeFlag(kind, unknownLeft ? user : QString());
        // Another round follows: the application hears once the sizes are all known.
        if (unknownLeft) return;
    }
    if (host_.send)
        host_.send(QJsonObject{{"type", "UpdateFileSize"},
                               {"data", QJsonObject{{"bakcupType", QLatin1String(kTypeTexts[kind])}, {"UserName", user}}}},
                   console, user);
}
