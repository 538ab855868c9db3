#include "daemon/core/CdpEventFilter.h"

#include "common/LinuxLocations.h"
#include "daemon/foundation/CollectionExtensions.h"
#include "daemon/foundation/TvBackupProgressLogger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <sys/xattr.h>

namespace cx::core {

void LockedPathQueue::append(const QString& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.append(path);
}
QStringList LockedPathQueue::takeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(items_, {});
}
QStringList LockedPathQueue::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
}
qsizetype LockedPathQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

namespace {
void dedupTrace(const QString& text) {
    if (auto* logger = TvBackupProgressLogger::progressLogger()) logger->logDedupTraceflush(text, true);
}
QString lastComponent(const QString& path) { return path.mid(path.lastIndexOf('/') + 1); }
const QString kBackupStore = QString::fromLatin1(cx::locations::kBackupStoreFolderName);
}  // namespace

void CdpEventFilter::setWatchedUser(const QString& user) { user_ = cx::platform::fsIdentityOf(user); }

template <class F>
auto CdpEventFilter::asUser(F&& f) const {
    cx::platform::ScopedThreadFsIdentity as(user_ ? &*user_ : nullptr);
    using R = decltype(f());
    // Root must not read a user's files with its own rights.
    if (as.failed()) return R{};
    return f();
}

void CdpEventFilter::eventOccured(const cx::platform::FSData& event) {
    const int type = event.type;
    if (checkForVolume(event.path1)) {
        dedupTrace(QStringLiteral("CDP skip others volume %1 %2 %3").arg(type).arg(event.path1, event.path2));
        return;
    }
    if (type > 11 || type == 1 || type == 2 || type == 5 || type == 7 || type == 8 || type == 10 || type == 12) return;
    if (type == 3 || type == 11) {
        if (shouldExcludeFile(event.path2)) return;
        const QString oldName = lastComponent(event.path1);
        if (oldName.startsWith('.')) {
            // ".name.ext.suffix" renamed onto "name.ext": an editor's working copy saved.
            const QStringList oldPieces = oldName.split('.');
            const QStringList newPieces = lastComponent(event.path2).split('.');
            if (oldPieces.size() > 3 && oldPieces.at(oldPieces.size() - 2) == newPieces.last()) return;
        }
        if (event.path2.contains(kBackupStore)) return;
        mFilesToBackup.append(event.path2);
        return;
    }
    if (type == 9) dedupTrace(QStringLiteral("Event file modified during cdp for path: %1\n").arg(event.path1));
    if (type == 0 || type == 4 || type == 6 || type == 9) {
        if (shouldExcludeFile(event.path1)) return;
        if (event.path1.contains(kBackupStore)) return;
        if (isTemporaryFile(event.path1)) return;
        mFilesToBackup.append(event.path1);
    }
}

bool CdpEventFilter::checkForVolume(const QString& path) const {
    if (!mRootVolIsInBackupSet || !cx::locations::isUnderVolumesRoot(path)) return false;
    std::shared_lock<std::shared_mutex> lock(indexMutex_);
    return !cx::foundation::fileHasPrefix(mFoldersInBackupSet, path) && !mFilesInBackupSet.contains(path);
}

bool CdpEventFilter::shouldExcludeFile(const QString& path) const {
    const QString name = lastComponent(path);
    if (mShouldExcludeHiddenFile) {
        if (name.startsWith('.')) return true;
    } else if (name.startsWith(QLatin1String(".~")) || path.endsWith(QLatin1String(".DS_Store")) ||
               path.endsWith(QLatin1String("..namedfork/rsrc"))) {
        return true;
    }
    if (name.contains(QLatin1String(".sb-"))) return true;
    if (path.endsWith(QLatin1String("Icon\r"))) return true;
    if (fileIsInvisible(path)) return true;
    if (path.endsWith(QLatin1String("Spotlight"))) return true;
    // Another volume: excluded only when it lies inside no selected folder and
    // is no selected file (the same direction as the volume test).
    return checkForVolume(path);
}

bool CdpEventFilter::shouldExcludeSymbolicLink(const QString& path) const {
    const QByteArray p = QFile::encodeName(path);
    return asUser([&] {
        struct stat st{};
        if (lstat(p.constData(), &st) != 0) return false;
        return S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode);
    });
}

bool CdpEventFilter::isTemporaryFile(const QString& path) const {
    const QByteArray p = QFile::encodeName(path);
    return asUser([&] {
        char info[64];
        const ssize_t n = getxattr(p.constData(), "user.com.apple.FinderInfo", info, sizeof info);
        if (n < 8) return false;
        return QByteArray::fromRawData(info, int(n)).contains("brokMACS");
    });
}

void CdpEventFilter::createFileAndFolderlist(QStringList& backupSet) {
    if (!backupSet.contains(QStringLiteral("/"))) {
        mRootVolIsInBackupSet = false;
        return;
    }
    backupSet.removeAll(QStringLiteral("/"));
    QSet<QString> folders, files;
    for (const QString& p : backupSet) {
        const bool isDir = asUser([&] { return QFileInfo(p).isDir(); });
        (isDir ? folders : files).insert(p);
    }
    {
        std::unique_lock<std::shared_mutex> lock(indexMutex_);
        mFoldersInBackupSet = std::move(folders);
        mFilesInBackupSet = std::move(files);
    }
    mRootVolIsInBackupSet = true;
    backupSet.append(QStringLiteral("/"));
}

bool CdpEventFilter::doesPathContainSymbolicLink(const QString& path) const {
    const QStringList parts = QDir::cleanPath(path).split('/', Qt::SkipEmptyParts);
    return asUser([&] {
        QString partial;
        for (const QString& part : parts) {
            partial += '/' + part;
            struct stat st{};
            if (lstat(QFile::encodeName(partial).constData(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
        }
        return false;
    });
}

QStringList CdpEventFilter::pathsContainingSymbolicLinks(const QStringList& paths) const {
    QStringList out;
    for (const QString& p : paths)
        if (doesPathContainSymbolicLink(p)) out.append(p);
    return out;
}

QStringList CdpEventFilter::pathsContainingCloudLinks(const QStringList& paths) const {
    QStringList out;
    if (!cloudTest_) return out;
    for (const QString& p : paths)
        if (cloudTest_(p)) out.append(p);
    return out;
}

}  // namespace cx::core
