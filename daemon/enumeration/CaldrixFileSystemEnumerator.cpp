#include "daemon/enumeration/CaldrixFileSystemEnumerator.h"

#include <QFileInfo>

#include "common/LinuxLocations.h"
#include "common/platform/BackgroundPriority.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvUtility+Volumes.h"

namespace {

void daemonTrace(const QString& text) { TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(text, true); }
void interactiveTrace(const QString& text) {
    TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(text, true);
}

bool isAscii(const QString& s) {
    for (QChar c : s)
        if (c.unicode() > 0x7f) return false;
    return true;
}

QString lastComponent(const QString& path) {
    const qsizetype at = path.lastIndexOf(QLatin1Char('/'));
    return at < 0 ? path : path.mid(at + 1);
}

}  // namespace

CaldrixFileSystemEnumerator::CaldrixFileSystemEnumerator() { walker_.loadSettings(kDefaultFileMultiple); }

void CaldrixFileSystemEnumerator::setDelegate(fileSystemEnumeratorProtocol* d) {
    delegate_ = d;
    walker_.setDelegate(d);
}

void CaldrixFileSystemEnumerator::initializeEnumeration() {
    interactiveTrace(QStringLiteral("Initialize Enumeration "));
    {
        std::lock_guard lock(walker_.listMutex_);
        walker_.permissionDeniedFolders_.clear();
        walker_.osPermissionDeniedFolders_.clear();
    }
    walker_.shouldEnumerateFolder(true);
    walker_.loadSettings(kDefaultFileMultiple);
    walker_.setExcludedFileCount(0);
    walker_.setExcludedFolderCount(0);
    std::lock_guard lock(mutex_);
    folderContents_.clear();
}

void CaldrixFileSystemEnumerator::stopEnumeration() {
    walker_.shouldEnumerateFolder(false);
    interactiveTrace(QStringLiteral("Enumeration Stopped "));
}

void CaldrixFileSystemEnumerator::setShouldStopEnumeration(bool stop) {
    if (stop) stopEnumeration();
    else walker_.shouldEnumerateFolder(true);
}

void CaldrixFileSystemEnumerator::completeEnumeration() {
    interactiveTrace(QStringLiteral("Enumeration Completed "));
    if (delegate_) delegate_->didEndEnumeration();
}

void CaldrixFileSystemEnumerator::clearData() {
    std::lock_guard lock(walker_.listMutex_);
    walker_.permissionDeniedFolders_.clear();
    walker_.osPermissionDeniedFolders_.clear();
}

QStringList CaldrixFileSystemEnumerator::folderContents() const {
    std::lock_guard lock(mutex_);
    return folderContents_;
}

QString CaldrixFileSystemEnumerator::parentFolderPath() const {
    std::lock_guard lock(mutex_);
    return parentFolderPath_;
}

bool CaldrixFileSystemEnumerator::isBackupStoreVolumeTop(const QString& entry) {
    // The desktop's "/Volumes/<name>": a folder directly inside a volumes root.
    const QString clean = entry.size() > 1 && entry.endsWith(QLatin1Char('/')) ? entry.chopped(1) : entry;
    if (!cx::locations::isUnderVolumesRoot(clean)) return false;
    if (!cx::locations::isVolumesRootFolder(QFileInfo(clean).path())) return false;
    return TvUtility::isTimeMachineVolume(clean);
}

void CaldrixFileSystemEnumerator::flushFolderContents() {
    QStringList lines;
    {
        std::lock_guard lock(mutex_);
        lines.swap(folderContents_);
    }
    daemonTrace(QStringLiteral("TM FolderNames: %1").arg(lines.join(QLatin1String(", "))));
}

void CaldrixFileSystemEnumerator::enumerateSet(const QStringList& entries) {
    initializeEnumeration();
    const cx::platform::ScopedBackgroundPriority gentle;
    for (const QString& entry : entries) {
        {
            std::lock_guard lock(mutex_);
            parentFolderPath_ = entry;
        }
        walker_.parentFolderPAth_ = entry;
        walker_.isRootVolume_ = entry == QLatin1String("/");
        if (delegate_) delegate_->resetFileSizeCount();
        if (!walker_.isEnumerating()) break;
        // An entry the walk's user may not reach is reported by the walker and not walked.
        if (!walker_.userMayReach(entry)) {
            if (delegate_) delegate_->writeSizeInPlist(entry);
            continue;
        }
        if (isAlias(entry)) {
            resolveSymbolicLinkFile(entry);
            if (delegate_) delegate_->writeSizeInPlist(entry);
            continue;
        }
        bool exists = false, isFolder = false;
        walker_.entryKind(entry, &exists, &isFolder);
        if (!exists) {
            if (delegate_) delegate_->backupsetFileFolderDoesNotExistDuringEnumeration(entry);
        } else if (isFolder) {
            if (delegate_ && delegate_->shouldExcludeFromEnumerationForFolder(entry))
                walker_.setExcludedFolderCount(walker_.excludedFolderCount() + 1);
            else
                enumerateFolder(entry);
        } else if (delegate_) {
            if (!delegate_->shouldCheckForFileExclusion()) {
                delegate_->didFoundFile(entry);
            } else if (delegate_->shouldExcludeFromEnumerationForFolder(entry)) {
                walker_.countExcludedFile(entry);
            } else {
                delegate_->didConsiderBackupsetContentFileForBackup(entry);
                delegate_->didFoundFile(entry);
            }
        }
        if (delegate_) delegate_->didCalculateSizeofFolder({{entry, qint64(0)}});
        if (!walker_.isEnumerating()) break;
        if (delegate_) delegate_->writeSizeInPlist(entry);
    }
    completeEnumeration();
}

qint64 CaldrixFileSystemEnumerator::enumerateFolder(const QString& folder) {
    const bool listing = delegate_ && delegate_->shouldWriteFolderContents() && isBackupStoreVolumeTop(folder);
    if (listing) daemonTrace(QStringLiteral("TM FolderName Begin %1\n").arg(folder));
    FolderEnumerator::TreeWalkRules rules;
    rules.skipDescendants = [this](const QString& path) {
        if (!path.contains(QLatin1String("/@Recently-Snapshot/")) || isAscii(lastComponent(path))) return false;
        interactiveTrace(QStringLiteral("Skipping as decoding failed for backup url:%1").arg(path));
        if (delegate_) delegate_->updateExcludeLogForFile(path);
        return true;
    };
    if (listing)
        rules.topLevelFolder = [this](const QString& path, bool excluded) {
            bool full = false;
            {
                std::lock_guard lock(mutex_);
                folderContents_ << QStringLiteral("%1 %2").arg(path, excluded ? QStringLiteral("1") : QStringLiteral("0"));
                full = folderContents_.size() >= kFolderContentsBatch;
            }
            if (full) flushFolderContents();
        };
    walker_.treeWalk(folder, FolderEnumerator::TreeMode::OnePass, &rules);
    if (listing) {
        flushFolderContents();
        daemonTrace(QStringLiteral("TM FolderName End %1\n").arg(folder));
    }
    return 0;
}
