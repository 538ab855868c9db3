#pragma once
// Continuous protection's filter of watched changes: which reported changes
// become paths in the queue of files to back up, and the exclusion tests the
// continuous-protection code shares. The owner feeds it the watcher's FSData
// (on its own thread) and drains filesToBackup() elsewhere.
#include "common/platform/FsEventMonitor.h"
#include "common/platform/FsIdentity.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace cx::core {

// A locked first-in-first-out list of paths.
class LockedPathQueue {
public:
    void append(const QString& path);
    QStringList takeAll();
    QStringList snapshot() const;
    qsizetype size() const;

private:
    mutable std::mutex mutex_;
    QStringList items_;
};

class CdpEventFilter {
public:
    // Files (and the links they reach) are read with this user's rights.
    void setWatchedUser(const QString& user);
    void setShouldExcludeHiddenFile(bool v) { mShouldExcludeHiddenFile = v; }
    bool shouldExcludeHiddenFiles() const { return mShouldExcludeHiddenFile; }
    // The cloud-storage test of the console user's folders (the enumeration's helper).
    void setCloudPathTest(std::function<bool(const QString&)> test) { cloudTest_ = std::move(test); }

    void eventOccured(const cx::platform::FSData& event);
    bool checkForVolume(const QString& path) const;
    bool shouldExcludeFile(const QString& path) const;
    bool shouldExcludeSymbolicLink(const QString& path) const;
    static bool fileIsInvisible(const QString& path) { return false; }  // no invisible flag here
    // The Finder's busy-file marker in the item's Finder information ("brokMACS"), links followed.
    bool isTemporaryFile(const QString& path) const;
    // Rebuilds the index; the list ends with "/" afterwards when it held it.
    void createFileAndFolderlist(QStringList& backupSet);
    QStringList pathsContainingSymbolicLinks(const QStringList& paths) const;
    bool doesPathContainSymbolicLink(const QString& path) const;
    QStringList pathsContainingCloudLinks(const QStringList& paths) const;

    LockedPathQueue& filesToBackup() { return mFilesToBackup; }
    bool rootVolIsInBackupSet() const { return mRootVolIsInBackupSet; }

private:
    template <class F>
    auto asUser(F&& f) const;

    std::atomic<bool> mRootVolIsInBackupSet{false};
    mutable std::shared_mutex indexMutex_;
    QSet<QString> mFoldersInBackupSet;
    QSet<QString> mFilesInBackupSet;
    std::atomic<bool> mShouldExcludeHiddenFile{false};
    std::optional<cx::platform::FsIdentity> user_;
    std::function<bool(const QString&)> cloudTest_;
    LockedPathQueue mFilesToBackup;
};

}  // namespace cx::core
