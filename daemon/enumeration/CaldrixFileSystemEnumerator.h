#pragma once
// The set walker of backups whose file list comes from a walk (local, express,
// network-drive and the online backups routed the same way). It walks each
// entry of the set with the one-pass tree walk of FolderEnumerator (same
// descriptor-relative reads, user rights, unreadable and refused items) and
// adds its own rules: a file entry may be taken without the exclusion test,
// items below "/@Recently-Snapshot/" whose name is not ASCII are not descended,
// and the top of a volume that holds a backup store ("Backups.backupdb") has its
// first-level folders listed in the daemon trace.
#include <QString>
#include <QStringList>
#include <atomic>
#include <mutex>

#include "daemon/enumeration/FolderEnumerator.h"

// The walker's notices: those of FolderEnumerator plus the ones below.
class fileSystemEnumeratorProtocol : public folderEnumeratorDelegateProtocol {
public:
    // Once, when enumerateSet ends (also after a stop).
    virtual void didEndEnumeration() {}
    // A file entry of the set that passed the exclusion test.
    virtual void didConsiderBackupsetContentFileForBackup(const QString& path) { (void)path; }
    // An item kept out by the snapshot-name rule.
    virtual void updateExcludeLogForFile(const QString& path) { (void)path; }
    // Asked once per folder entry: list a backup-store volume's first level (default: no).
    virtual bool shouldWriteFolderContents() { return false; }
    // Asked per file entry: NO takes the file without the exclusion test (default: test).
    virtual bool shouldCheckForFileExclusion() { return true; }
};

class CaldrixFileSystemEnumerator {
public:
    static constexpr qint64 kDefaultFileMultiple = 50;
    // Listing lines are written to the trace in groups of this many.
    static constexpr int kFolderContentsBatch = 100;

    CaldrixFileSystemEnumerator();
    CaldrixFileSystemEnumerator(const CaldrixFileSystemEnumerator&) = delete;
    CaldrixFileSystemEnumerator& operator=(const CaldrixFileSystemEnumerator&) = delete;

    void setDelegate(fileSystemEnumeratorProtocol* d);
    fileSystemEnumeratorProtocol* delegate() const { return delegate_; }
    // Whose rights decide what is listed (see FolderEnumerator::setReadAsUser).
    void setReadAsUser(const QString& profile) { walker_.setReadAsUser(profile); }

    // Resets for a walk: new permission lists, stop flag cleared, settings read,
    // excluded counts 0 (the cloud-storage count keeps growing).
    void initializeEnumeration();
    // Walks the set on the calling thread, then completeEnumeration().
    void enumerateSet(const QStringList& entries);
    // The tree walk of the current entry (`folder`); always 0.
    qint64 enumerateFolder(const QString& folder);
    // From any thread: the walk ends at its next item or entry.
    void stopEnumeration();
    void setShouldStopEnumeration(bool stop);
    bool shouldStopEnumeration() const { return !walker_.isEnumerating(); }
    void completeEnumeration();
    void clearData();

    static bool isAlias(const QString& path) { return FolderEnumerator::isAlias(path); }
    void resolveSymbolicLinkFile(const QString& path) { walker_.resolveSymbolicLinkFile(path); }
    // The top of a volume (a folder directly in a volumes root) holding a backup store.
    static bool isBackupStoreVolumeTop(const QString& entry);

    QStringList permissionDeniedFolders() const { return walker_.permissionDeniedFolders(); }
    QStringList osPermissionDeniedFolders() const { return walker_.osPermissionDeniedFolders(); }
    quint64 excludedFileCount() const { return walker_.excludedFileCount(); }
    quint64 excludedFolderCount() const { return walker_.excludedFolderCount(); }
    quint64 excludeCloudStorageCount() const { return walker_.excludeCloudStorageCount(); }
    quint64 unreadableItemCount() const { return walker_.unreadableItemCount(); }
    QStringList folderContents() const;
    qint64 fileCount() const { return walker_.fileCount(); }
    QString parentFolderPath() const;

private:
    void flushFolderContents();

    FolderEnumerator walker_;
    fileSystemEnumeratorProtocol* delegate_ = nullptr;
    mutable std::mutex mutex_;  // parentFolderPath_, folderContents_
    QString parentFolderPath_;
    QStringList folderContents_;
};
