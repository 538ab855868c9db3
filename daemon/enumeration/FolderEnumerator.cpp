#include "daemon/enumeration/FolderEnumerator.h"

#include "common/LinuxLocations.h"
#include "common/TransferNames.h"
#include "common/platform/BackgroundPriority.h"
#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"
#include "common/platform/Volumes.h"
#include "daemon/foundation/Pacing.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+Files.h"

#include <QFile>
#include <QSet>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

QByteArray encode(const QString& path) { return QFile::encodeName(path); }

struct DirFrame {
    DIR* dir = nullptr;
    QByteArray path;  // without a trailing "/" (except "/")
    dev_t dev = 0;
    bool hasEntries = false;  // anything besides "." and ".."
};

QByteArray childPath(const QByteArray& parent, const char* name) {
    QByteArray out;
    out.reserve(parent.size() + 1 + static_cast<qsizetype>(std::strlen(name)));
    out.append(parent);
    if (!parent.endsWith('/')) out.append('/');
    out.append(name);
    return out;
}

}  // namespace

// Mount points a walk does not enter: pseudo file systems always; on a walk of
// "/" also the volumes roots, every volume and the kernel/runtime trees.
struct FolderEnumerator::SkipTable {
    QSet<QByteArray> mountPoints;
    QSet<QByteArray> rootFolders;
    bool isRootWalk = false;

    explicit SkipTable(bool rootWalk) : isRootWalk(rootWalk) {
        for (const auto& m : cx::platform::Volumes::mountTable()) {
            const bool skip = cx::locations::isPseudoFileSystemType(m.fsType) ||
                              (rootWalk && (cx::locations::isUnderVolumesRoot(m.mountPoint) ||
                                            cx::locations::isVolumesRootFolder(m.mountPoint)));
            if (skip && m.mountPoint != QLatin1String("/")) mountPoints.insert(encode(m.mountPoint));
        }
        if (rootWalk) {
            for (const QString& f : cx::locations::rootWalkSkippedFolders()) rootFolders.insert(encode(f));
            for (const QString& f : cx::locations::volumesRoots()) rootFolders.insert(encode(f));
        }
    }
    bool skipsFolder(const QByteArray& path, bool isMountPoint) const {
        if (isRootWalk && rootFolders.contains(path)) return true;
        return isMountPoint && mountPoints.contains(path);
    }
};

// Holds the walk's user identity on this thread while the walker itself
// opens and reads; left before every notice and trace line, which write the
// daemon's own files.
class FolderEnumerator::ReaderScope {
public:
    explicit ReaderScope(const FolderEnumerator& e) : e_(e) {}
    ~ReaderScope() { leave(); }
    // false: the identity cannot be taken on, so nothing may be read.
    bool enter() {
        if (!e_.readAsOther_) return true;
        if (!e_.readAs_) return false;
        if (!scope_) scope_.emplace(&*e_.readAs_);
        return !scope_->failed();
    }
    void leave() { scope_.reset(); }

private:
    const FolderEnumerator& e_;
    std::optional<cx::platform::ScopedThreadFsIdentity> scope_;
};

namespace {
const char* kNoIdentity = "the user's permissions cannot be applied";
QString unreadableReason(const QString& why) {
    return QStringLiteral("The user does not have permission to read this item (%1).").arg(why);
}
}  // namespace

FolderEnumerator::FolderEnumerator() { loadSettings(); }

void FolderEnumerator::setReadAsUser(const QString& profile) {
    readAs_.reset();
    readAsOther_ = false;
    readAsName_ = profile;
    if (profile.isEmpty()) return;
    auto id = cx::platform::fsIdentityOf(profile);
    if (id && id->uid == 0) return;  // root's own sets keep root's reach
    readAsOther_ = true;
    readAs_ = std::move(id);
}

void FolderEnumerator::skipUnreadable(const QString& path, const QString& reason) {
    ++unreadableItemCount_;
    trace(QStringLiteral("Skipping %1 for %2: %3").arg(path, readAsName_, reason));
    if (delegate_) delegate_->didSkipUnreadableItem(path, reason);
}

QString FolderEnumerator::readRefusal(int dirFd, const char* name, ReaderScope& as, bool* gone) const {
    *gone = false;
    if (!readAsOther_) return {};
    if (!as.enter()) {
        as.leave();
        return unreadableReason(QString::fromLatin1(kNoIdentity));
    }
    // Non-blocking: a name swapped for a pipe meanwhile does not hold the walk.
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const int err = errno;
    if (fd >= 0) ::close(fd);
    as.leave();
    if (fd >= 0) return {};
    if (err == ENOENT) {
        *gone = true;
        return {};
    }
    return unreadableReason(QString::fromLocal8Bit(std::strerror(err)));
}

FolderEnumerator::~FolderEnumerator() = default;

QString FolderEnumerator::passedOverReason(mode_t mode) {
    if (S_ISLNK(mode)) return QStringLiteral("Symbolic links are not backed up.");
    if (S_ISFIFO(mode)) return QStringLiteral("Named pipes are not backed up.");
    if (S_ISSOCK(mode)) return QStringLiteral("Sockets are not backed up.");
    if (S_ISCHR(mode) || S_ISBLK(mode)) return QStringLiteral("Device files are not backed up.");
    return QStringLiteral("Only regular files are backed up.");
}

QString FolderEnumerator::emptyFolderReason() { return QStringLiteral("Empty folders are not backed up."); }

void FolderEnumerator::loadSettings() { loadSettings(kDefaultFileMultiple); }

void FolderEnumerator::loadSettings(qint64 defaultFileMultiple) {
    const QVariantMap s = cx::platform::Plist::readDictionary(TvLocalizedString("FileEnumerationSettings"));
    bool ok = false;
    double v = s.value("filedelay").toDouble(&ok);
    sleepForFileEnum_ = ok && v >= 0 ? v : kDefaultFileDelay;
    v = s.value("folderdelay").toDouble(&ok);
    sleepForFolderEnum_ = ok && v >= 0 ? v : kDefaultFolderDelay;
    const qint64 n = s.value("FileMultiple").toLongLong(&ok);
    fileCount_ = ok && n > 0 ? n : (defaultFileMultiple > 0 ? defaultFileMultiple : kDefaultFileMultiple);
    fileMultiplesInSubFolder_ =
        s.contains("FileMultiplesWithinSubFolder") ? s.value("FileMultiplesWithinSubFolder").toBool() : true;
    fixedPauses_ = cx::foundation::fixedPausesWanted();
}

void FolderEnumerator::stopEnumeration() {
    enumerateFolder_ = false;
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        mFileList_.clear();
        permissionDeniedFolders_.clear();
        osPermissionDeniedFolders_.clear();
    }
    TvBackupProgressLogger::progressLogger()->logDaemonTraceflush("Enumeration Stopped in FolderEnumerator", true);
}

void FolderEnumerator::clearData() {
    std::lock_guard<std::mutex> lock(listMutex_);
    mFileList_.clear();
    permissionDeniedFolders_.clear();
}

QStringList FolderEnumerator::permissionDeniedFolders() const {
    std::lock_guard<std::mutex> lock(listMutex_);
    return permissionDeniedFolders_;
}

QStringList FolderEnumerator::osPermissionDeniedFolders() const {
    std::lock_guard<std::mutex> lock(listMutex_);
    return osPermissionDeniedFolders_;
}

QHash<QString, qint64> FolderEnumerator::fileListWithSize() const {
    std::lock_guard<std::mutex> lock(listMutex_);
    return mFileList_;
}

bool FolderEnumerator::isAlias(const QString& path) {
    if (path.isEmpty()) return false;
    struct stat st {};
    return ::lstat(encode(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

void FolderEnumerator::resolveSymbolicLinkFile(const QString& path) {
    if (path.isEmpty()) return;
    const QString marker = cx::locations::cloudStorageMarker();
    if (!TvUtility::isDirectory(path) && path.contains(marker)) {
        ++excludeCloudStorageCount_;
        return;
    }
    struct stat st {};
    const QByteArray p = encode(path);
    if (::lstat(p.constData(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1);
    const ssize_t n = ::readlink(p.constData(), buf.data(), buf.size() - 1);
    if (n <= 0) return;
    if (QString::fromUtf8(buf.data(), n).contains(marker)) ++excludeCloudStorageCount_;
}

void FolderEnumerator::pace(double seconds) const {
    // The walk yields through its background priority; sleeping only on request.
    if (!fixedPauses_ || !(seconds > 0)) return;
    qint64 ms = std::llround(seconds * 1000.0);
    if (ms <= 0) ms = 1;
    const qint64 scaled = cx::platform::Clock::instance().scaledMs(ms);
    if (scaled > 0) std::this_thread::sleep_for(std::chrono::milliseconds(scaled));
}

void FolderEnumerator::trace(const QString& text) const {
    TvBackupProgressLogger::progressLogger()->logDedupTraceflush(text, true);
}

void FolderEnumerator::countExcludedFile(const QString& path) {
    if (path.endsWith(QLatin1String(".DS_Store"))) return;
    if (delegate_ && delegate_->shouldExcludeSymbolicLink(path)) return;
    ++excludedFileCount_;
}

void FolderEnumerator::addPermissionError(int err, const QString& path, TreeMode mode) {
    std::lock_guard<std::mutex> lock(listMutex_);
    if (err == EPERM) {
        if (!permissionDeniedFolders_.contains(path)) permissionDeniedFolders_ << path;
    } else if (err == EACCES && mode == TreeMode::OnePass) {
        if (!osPermissionDeniedFolders_.contains(path)) osPermissionDeniedFolders_ << path;
    }
}

bool FolderEnumerator::entryKind(const QString& path, bool* exists, bool* isFolder) const {
    struct stat st {};
    *exists = ::lstat(encode(path).constData(), &st) == 0;
    *isFolder = *exists && S_ISDIR(st.st_mode);
    return *exists;
}

bool FolderEnumerator::userMayReach(const QString& entry) {
    if (!readAsOther_) return true;
    QString refusal;
    {
        ReaderScope as(*this);
        if (!as.enter()) {
            refusal = unreadableReason(QString::fromLatin1(kNoIdentity));
        } else {
            const QByteArray p = encode(entry);
            struct stat st {};
            if (::lstat(p.constData(), &st) != 0) {
                const int err = errno;
                if (err != ENOENT && err != ENOTDIR) refusal = unreadableReason(QString::fromLocal8Bit(std::strerror(err)));
            } else if (S_ISREG(st.st_mode)) {
                const int fd = ::open(p.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
                const int err = errno;
                if (fd >= 0) ::close(fd);
                else if (err != ENOENT) refusal = unreadableReason(QString::fromLocal8Bit(std::strerror(err)));
            }
        }
    }
    if (refusal.isEmpty()) return true;
    skipUnreadable(entry, refusal);
    return false;
}

void FolderEnumerator::getFolderSizeForDedup(const QStringList& entries) {
    const cx::platform::ScopedBackgroundPriority gentle;
    if (entries.size() > kSliceLength) {
        if (delegate_) delegate_->updateLargeSetStatus(true);
        enumerateForDedupInBatches(entries, kSliceLength);
    } else {
        if (delegate_) delegate_->updateLargeSetStatus(false);
        enumerateForDedup(entries);
    }
}

void FolderEnumerator::enumerateForDedup(const QStringList& entries) {
    const cx::platform::ScopedBackgroundPriority gentle;
    for (const QString& entry : entries) {
        parentFolderPAth_ = entry;
        isRootVolume_ = entry == QLatin1String("/");
        if (delegate_) delegate_->resetFileSizeCount();
        if (!enumerateFolder_) {
            if (delegate_) delegate_->didEndCalculation();
            return;
        }
        if (!userMayReach(entry)) {
            if (delegate_) delegate_->writeSizeInPlist(entry);
            continue;
        }
        if (isAlias(entry)) {
            resolveSymbolicLinkFile(entry);
            if (delegate_) delegate_->writeSizeInPlist(entry);
            continue;
        }
        bool exists = false, isFolder = false;
        if (entryKind(entry, &exists, &isFolder)) {
            const bool excluded = delegate_ && delegate_->shouldExcludeFromEnumerationForFolder(entry);
            if (isFolder) {
                if (excluded)
                    ++excludedFolderCount_;
                else
                    treeWalk(entry, TreeMode::OnePass);
            } else if (excluded) {
                countExcludedFile(entry);
            } else if (delegate_) {
                delegate_->didFoundFile(entry);
            }
        } else if (delegate_) {
            delegate_->backupsetFileFolderDoesNotExistDuringEnumeration(entry);
        }
        if (delegate_) delegate_->didCalculateSizeofFolder({{entry, qint64(0)}});
        if (!enumerateFolder_) {
            if (delegate_) delegate_->didEndCalculation();
            return;
        }
        if (delegate_) delegate_->writeSizeInPlist(entry);
    }
    if (delegate_) delegate_->didEndCalculation();
}

void FolderEnumerator::enumerateForDedupInBatches(const QStringList& entries, int batchSize) {
    const cx::platform::ScopedBackgroundPriority gentle;
    if (batchSize <= 0) batchSize = kSliceLength;
    if (entries.isEmpty()) {
        if (delegate_) {
            delegate_->didEndUpdateRM();
            delegate_->didEndCalculation();
        }
        return;
    }
    qsizetype offset = 0;
    bool first = true;
    while (enumerateFolder_ && offset < entries.size()) {
        const qsizetype len = std::min<qsizetype>(batchSize, entries.size() - offset);
        QVariantList results;
        for (qsizetype i = offset; i < offset + len; ++i) {
            const QString& entry = entries[i];
            parentFolderPAth_ = entry;
            isRootVolume_ = entry == QLatin1String("/");
            if (delegate_) delegate_->resetFileSizeCount();
            if (!enumerateFolder_) break;
            if (!userMayReach(entry)) continue;
            if (isAlias(entry)) resolveSymbolicLinkFile(entry);
            bool exists = false, isFolder = false;
            if (!entryKind(entry, &exists, &isFolder)) {
                if (delegate_) delegate_->backupsetFileFolderDoesNotExistDuringEnumeration(entry);
                continue;
            }
            const bool excluded = delegate_ && delegate_->shouldExcludeFromEnumerationForFolder(entry);
            if (isFolder) {
                if (excluded)
                    ++excludedFolderCount_;
                else
                    treeWalk(entry, TreeMode::Batched);
            } else if (excluded) {
                countExcludedFile(entry);
            } else if (delegate_) {
                delegate_->didFoundFile(entry);
            }
            if (delegate_) delegate_->didCalculateSizeofFolder({{entry, qint64(0)}});
            if (!enumerateFolder_) break;
            if (delegate_) {
                const QVariantMap r = delegate_->didFetchEnumerationResultForPath(entry);
                if (!r.isEmpty()) results << r;
            }
        }
        if (delegate_) delegate_->writeSizeInPlistForBatch(results);
        if (first && delegate_) delegate_->didEndUpdateRM();
        first = false;
        offset += len;
    }
    if (delegate_) {
        delegate_->didEndUpdateRM();
        delegate_->didEndCalculation();
    }
}

void FolderEnumerator::treeWalk(const QString& entry, TreeMode mode, const TreeWalkRules* rules) {
    const QByteArray root = encode(entry.size() > 1 && entry.endsWith('/') ? entry.chopped(1) : entry);
    const SkipTable skip(isRootVolume_);
    const QString marker = cx::locations::cloudStorageMarker();
    const bool batched = mode == TreeMode::Batched;
    ReaderScope as(*this);
    std::vector<std::pair<QString, struct stat>> pending;
    qint64 count = 0;

    auto flushPending = [&] {
        for (const auto& p : pending)
            if (delegate_) delegate_->didFoundFileWithAttributes(p.first, p.second);
        pending.clear();
    };
    auto counted = [&] {
        ++count;
        const double d = sleepForFileEnum_.load();
        if (count % fileCount_ == 0 && (!batched || d > 0)) pace(d);
    };
    auto report = [&](const QString& path, const struct stat& st) {
        if (batched) {
            pending.emplace_back(path, st);
            if (pending.size() >= static_cast<size_t>(kPendingFileLimit)) flushPending();
        } else if (delegate_) {
            delegate_->didFoundFileWithAttributes(path, st);
        }
    };

    std::vector<DirFrame> stack;
    {
        if (!as.enter()) {
            as.leave();
            skipUnreadable(entry, unreadableReason(QString::fromLatin1(kNoIdentity)));
            return;
        }
        const int fd = ::open(root.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int openErr = errno;
        as.leave();
        if (fd < 0) {
            const int err = openErr;
            if (readAsOther_ && err != ENOENT && err != ENOTDIR)
                skipUnreadable(entry, unreadableReason(QString::fromLocal8Bit(std::strerror(err))));
            addPermissionError(err, entry, mode);
            trace(QString(batched ? "Enum error: %1" : "Enum error  %1").arg(entry + ": " + QString::fromLocal8Bit(std::strerror(err))));
            return;
        }
        struct stat st {};
        ::fstat(fd, &st);
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            return;
        }
        stack.push_back({d, root, st.st_dev});
    }

    while (!stack.empty()) {
        if (!enumerateFolder_) break;
        DirFrame& top = stack.back();
        errno = 0;
        struct dirent* de = ::readdir(top.dir);
        if (!de) {
            const bool empty = !top.hasEntries && errno == 0;
            const QByteArray folder = top.path;
            ::closedir(top.dir);
            stack.pop_back();
            if (empty && enumerateFolder_ && delegate_) delegate_->didFindEmptyFolder(QString::fromUtf8(folder));
            continue;
        }
        const char* name = de->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        top.hasEntries = true;
        const int dirFd = ::dirfd(top.dir);
        const QByteArray pathBytes = childPath(top.path, name);
        // Bytes that are not UTF-8 become U+FFFD here; such a name is refused
        // below, never listed under a name the file system does not hold.
        const QString path = QString::fromUtf8(pathBytes);
        const bool noDescend = rules && rules->skipDescendants && rules->skipDescendants(path);
        const bool topLevel = rules && rules->topLevelFolder && stack.size() == 1;

        // Items other than folders are read once here, relative to their folder;
        // the delegate gets what was read instead of looking the path up again.
        bool isDir = false;
        struct stat itemStat {};
        if (de->d_type == DT_DIR) {
            isDir = true;
        } else {
            if (::fstatat(dirFd, name, &itemStat, AT_SYMLINK_NOFOLLOW) != 0) {
                // Gone since it was listed, or unreadable: passed over.
                trace(QString(batched ? "Enum error: %1" : "Enum error  %1").arg(path + ": " + QString::fromLocal8Bit(std::strerror(errno))));
                if (!batched) counted();
                continue;
            }
            isDir = S_ISDIR(itemStat.st_mode);
        }

        if (isDir) {
            if (fileMultiplesInSubFolder_) count = 0;
            auto skipFolder = [&](const QString& why) {
                if (batched) trace(QString("Skipping folder - %1").arg(path));
                else if (!why.isEmpty()) trace(why);
                if (!batched) counted();
            };
            const bool excluded = delegate_ && delegate_->shouldExcludeFromEnumerationForFolder(path);
            if (topLevel) rules->topLevelFolder(path, excluded);
            if (excluded) {
                ++excludedFolderCount_;
                skipFolder(QString());
                continue;
            }
            if (!topLevel && isRootVolume_ && skip.skipsFolder(pathBytes, false)) {
                skipFolder(QString("skip others volumes files, file name -  %1").arg(path));
                continue;
            }
            if (cx::locations::isTrashPath(path, false)) {
                skipFolder(QString());
                continue;
            }
            pace(sleepForFolderEnum_.load());
            if (noDescend) {
                counted();
                continue;
            }
            if (static_cast<int>(stack.size()) >= kMaxDepth) {
                trace(QString("Skipping folder - %1 (too deep)").arg(path));
                continue;
            }
            int fd = -1, err = 0;
            if (as.enter()) {
                fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                err = errno;
            } else {
                err = EACCES;
            }
            as.leave();
            if (fd < 0) {
                if (readAsOther_ && err != ENOENT && err != ENOTDIR)
                    skipUnreadable(path, unreadableReason(QString::fromLocal8Bit(std::strerror(err))));
                if (err != ENOENT && err != ENOTDIR) addPermissionError(err, path, mode);
                trace(QString(batched ? "Enum error: %1" : "Enum error  %1").arg(path + ": " + QString::fromLocal8Bit(std::strerror(err))));
                counted();
                continue;
            }
            struct stat st {};
            ::fstat(fd, &st);
            if (!topLevel && skip.skipsFolder(pathBytes, st.st_dev != top.dev)) {
                ::close(fd);
                skipFolder(QString("skip others volumes files, file name -  %1").arg(path));
                continue;
            }
            DIR* d = ::fdopendir(fd);
            if (!d) {
                ::close(fd);
                continue;
            }
            counted();
            stack.push_back({d, pathBytes, st.st_dev});
            continue;
        }

        // Anything that is not a folder, links included (never followed).
        if (cx::locations::isTrashPath(path, false)) {
            resolveSymbolicLinkFile(path);
            if (!batched) counted();
            continue;
        }
        if (isRootVolume_ && cx::locations::isUnderVolumesRoot(path)) {
            trace(QString(batched ? "Skip other volumes - %1" : " skip others volumes , volume name -  %1").arg(path));
            if (!batched) counted();
            continue;
        }
        const cx::TransferNameProblem nameProblem = cx::transferNameProblem(path);
        if (delegate_ && delegate_->shouldExcludeItemFromEnumeration(path, itemStat)) {
            countExcludedFile(path);
        } else if (S_ISREG(itemStat.st_mode) && nameProblem != cx::TransferNameProblem::None &&
                   nameProblem != cx::TransferNameProblem::LineBreak) {
            const QString reason = cx::transferNameSkipReason(nameProblem);
            ++refusedNameCount_;
            trace(QStringLiteral("Not listed %1: %2").arg(path, reason));
            if (delegate_) delegate_->didRefuseItemName(path, reason, itemStat);
        } else if (S_ISREG(itemStat.st_mode)) {
            // Listed only when the walk's user may read it.
            bool gone = false;
            const QString refusal = readRefusal(dirFd, name, as, &gone);
            if (gone) trace(QString("Enum error  %1").arg(path + ": " + QString::fromLocal8Bit(std::strerror(ENOENT))));
            else if (!refusal.isEmpty()) skipUnreadable(path, refusal);
            else report(path, itemStat);
        } else {
            report(path, itemStat);
        }
        counted();
        (void)marker;
    }
    for (DirFrame& f : stack) ::closedir(f.dir);
    flushPending();
}

// ---------------------------------------------------------------- size walk

quint64 FolderEnumerator::folderDataSize(const QString& folder) {
    quint64 total = 0;
    std::vector<QByteArray> todo{encode(folder)};
    int counter = 0;
    while (!todo.empty() && enumerateFolder_) {
        const QByteArray dirPath = todo.back();
        todo.pop_back();
        const int fd = ::open(dirPath.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            continue;
        }
        // Items are read in groups of 1000 between pauses; a cleared run flag ends the folder.
        while (struct dirent* de = ::readdir(d)) {
            const char* name = de->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            const QByteArray p = childPath(dirPath, name);
            struct stat st {};
            if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            const QString path = QFile::decodeName(p);
            if (S_ISDIR(st.st_mode)) {
                if (cx::locations::isTrashPath(path, false)) continue;
                todo.push_back(p);
            } else {
                if (cx::locations::isTrashPath(path, true)) continue;
                if (delegate_) delegate_->didFoundFile(path);
                total += static_cast<quint64>(st.st_size);
                std::lock_guard<std::mutex> lock(listMutex_);
                mFileList_.insert(path, static_cast<qint64>(st.st_size));
            }
            if (counter++ % 100 == 0) pace(0.01);
            if (counter >= 1000) counter = 0;
            if (!enumerateFolder_) break;
        }
        ::closedir(d);
    }
    return total;
}

void FolderEnumerator::getFolderSize(const QStringList& entries) {
    const cx::platform::ScopedBackgroundPriority gentle;
    for (const QString& entry : entries) {
        if (!enumerateFolder_) break;
        if (isAlias(entry)) continue;
        if (delegate_) delegate_->willStartSizeCalculationForFolder(entry);
        qint64 size = 0;
        if (TvUtility::isDirectory(entry)) {
            if (!(delegate_ && delegate_->shouldExcludeFromEnumerationForFolder(entry)))
                size = static_cast<qint64>(folderDataSize(entry));
        } else {
            struct stat st {};
            if (::lstat(encode(entry).constData(), &st) == 0) {
                size = st.st_size;
                {
                    std::lock_guard<std::mutex> lock(listMutex_);
                    mFileList_.insert(entry, size);
                }
                if (delegate_) delegate_->didFoundFile(entry);
            } else if (delegate_) {
                delegate_->backupsetFileFolderDoesNotExistDuringEnumeration(entry);
            }
        }
        if (delegate_) delegate_->didCalculateSizeofFolder({{entry, size}});
        if (!enumerateFolder_) break;
    }
    if (delegate_) delegate_->didEndCalculation();
}
