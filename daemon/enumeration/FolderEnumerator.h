#pragma once
// The folder walker of a backup set. Two families of walks: the deduplicating
// walk (getFolderSizeForDedup), one pass for up to 500 entries or slices of 500
// with per-slice results, and the size walk (getFolderSize). Folders are read
// with POSIX directory calls relative to their parent's descriptor and items
// are examined with fstatat without following links, so a planted link or a
// rename during the walk never leads the walk elsewhere. Every walk runs at
// background priority (nice 10, idle I/O class); the "FileEnumerationSettings"
// pauses are slept (through the platform clock) only with "fixedpauses".
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QHash>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/stat.h>

#include "common/platform/FsIdentity.h"

// Every operation is optional: the defaults answer NO / nothing and ignore the notice.
class folderEnumeratorDelegateProtocol {
public:
    virtual ~folderEnumeratorDelegateProtocol() = default;
    virtual void willStartSizeCalculationForFolder(const QString& entry) {}
    virtual void didEndCalculation() {}
    virtual void didFoundFile(const QString& path) {}
    virtual void writeSizeInPlist(const QString& entry) {}
    virtual void didCalculateSizeofFolder(const QVariantMap& entryToSize) {}
    virtual void didEncounterError(const QString& error) {}
    virtual void updateLargeSetStatus(bool isLarge) {}
    virtual void resetFileSizeCount() {}
    virtual bool shouldExcludeFromEnumerationForFolder(const QString& path) { return false; }
    virtual void backupsetFileFolderDoesNotExistDuringEnumeration(const QString& entry) {}
    virtual bool shouldExcludeSymbolicLink(const QString& path) { return false; }
    virtual void writeSizeInPlistForBatch(const QVariantList& results) {}
    // An empty map stands for no answer.
    virtual QVariantMap didFetchEnumerationResultForPath(const QString& entry) { return {}; }
    virtual void didEndUpdateRM() {}
    // The same two questions with what the walker already read of the item
    // (fstatat, links not followed), so a delegate need not look it up again.
    // By default they fall back to the path-only forms.
    virtual void didFoundFileWithAttributes(const QString& path, const struct stat& st) { didFoundFile(path); }
    virtual bool shouldExcludeItemFromEnumeration(const QString& path, const struct stat& st) {
        return shouldExcludeFromEnumerationForFolder(path);
    }
    // An item of the set the walk's user may not read (a file, or a folder
    // named by the set): it is not listed.
    virtual void didSkipUnreadableItem(const QString& path, const QString& reason) {}
    // A regular file whose name cannot travel through the utility's lists
    // (not UTF-8, or a control character other than tab and line breaks; a
    // line break still reaches the found-file notices, which keep their own
    // list of such names). It is not listed; the reason says why.
    virtual void didRefuseItemName(const QString& path, const QString& reason, const struct stat& st) {}
    // A folder of the walk that holds nothing at all: there is no file in it to back up.
    virtual void didFindEmptyFolder(const QString& path) {}
};

class FolderEnumerator {
public:
    static constexpr int kSliceLength = 500;
    static constexpr int kPendingFileLimit = 500;
    static constexpr double kDefaultFileDelay = 0.02;
    static constexpr double kDefaultFolderDelay = 0.005;
    static constexpr qint64 kDefaultFileMultiple = 200;
    // Folders deeper than this below an entry are not entered (each open level holds a descriptor).
    static constexpr int kMaxDepth = 400;

    FolderEnumerator();
    ~FolderEnumerator();
    FolderEnumerator(const FolderEnumerator&) = delete;
    FolderEnumerator& operator=(const FolderEnumerator&) = delete;

    void setDelegate(folderEnumeratorDelegateProtocol* d) { delegate_ = d; }
    // Whose rights decide what the deduplicating walks list: the local user's
    // (folders are opened and files tried for reading with that user's
    // file-system identity, on the walking thread only) or, for "" and users
    // of uid 0, the daemon's own. An unknown user may read nothing.
    void setReadAsUser(const QString& profile);
    quint64 unreadableItemCount() const { return unreadableItemCount_; }
    folderEnumeratorDelegateProtocol* delegate() const { return delegate_; }

    void shouldEnumerateFolder(bool run) { enumerateFolder_ = run; }
    bool isEnumerating() const { return enumerateFolder_.load(); }
    // Clears the run flag, empties the size map and both lists, traces the stop.
    void stopEnumeration();
    // Empties the size map and permissionDeniedFolders (not osPermissionDeniedFolders).
    void clearData();

    void getFolderSizeForDedup(const QStringList& entries);
    void enumerateForDedup(const QStringList& entries);
    void enumerateForDedupInBatches(const QStringList& entries, int batchSize);
    void getFolderSize(const QStringList& entries);

    // Why an item that is not a regular file or folder is not backed up as content.
    static QString passedOverReason(mode_t mode);
    static QString emptyFolderReason();
    quint64 refusedNameCount() const { return refusedNameCount_; }

    // A symbolic link (this platform has no other alias files); NO for an empty path.
    static bool isAlias(const QString& path);
    // Cloud-storage rule: counts an item that is, or links into, a cloud-storage folder.
    void resolveSymbolicLinkFile(const QString& path);
    QHash<QString, qint64> fileListWithSize() const;

    double sleepForFileEnum() const { return sleepForFileEnum_.load(); }
    void setSleepForFileEnum(double s) { sleepForFileEnum_ = s; }
    double sleepForFolderEnum() const { return sleepForFolderEnum_.load(); }
    void setSleepForFolderEnum(double s) { sleepForFolderEnum_ = s; }
    qint64 fileCount() const { return fileCount_; }
    // A value of 0 or below falls back to the default (it is used as a modulus).
    void setFileCount(qint64 n) { fileCount_ = n > 0 ? n : kDefaultFileMultiple; }
    bool fileMultiplesInSubFolder() const { return fileMultiplesInSubFolder_; }
    void setFileMultiplesInSubFolder(bool v) { fileMultiplesInSubFolder_ = v; }
    // The delays above are slept only with "fixedpauses" (cx::foundation::fixedPausesWanted);
    // otherwise every walk runs at background priority without pausing.
    bool fixedPauses() const { return fixedPauses_.load(); }
    void setFixedPauses(bool v) { fixedPauses_ = v; }

    QStringList permissionDeniedFolders() const;
    QStringList osPermissionDeniedFolders() const;
    quint64 excludedFileCount() const { return excludedFileCount_; }
    void setExcludedFileCount(quint64 v) { excludedFileCount_ = v; }
    quint64 excludedFolderCount() const { return excludedFolderCount_; }
    void setExcludedFolderCount(quint64 v) { excludedFolderCount_ = v; }
    quint64 excludeCloudStorageCount() const { return excludeCloudStorageCount_; }
    void setExcludeCloudStorageCount(quint64 v) { excludeCloudStorageCount_ = v; }

    // Reads the pacing plist again ("filedelay", "folderdelay", "FileMultiple",
    // "FileMultiplesWithinSubFolder", "fixedpauses"); absent keys give the defaults.
    void loadSettings();
    void loadSettings(qint64 defaultFileMultiple);

private:
    // The set walker of enumeration-driven backups shares the one-pass tree walk.
    friend class CaldrixFileSystemEnumerator;
    // What another walker adds to the one-pass tree walk.
    struct TreeWalkRules {
        // Asked first for every item: true keeps the walk out of the item's descendants.
        std::function<bool(const QString& path)> skipDescendants;
        // Each folder one level below the entry, with the exclusion answer; while
        // set, those folders are not tested for being another volume.
        std::function<void(const QString& path, bool excluded)> topLevelFolder;
    };
    enum class TreeMode { OnePass, Batched };
    struct SkipTable;
    void treeWalk(const QString& entry, TreeMode mode, const TreeWalkRules* rules = nullptr);
    void countExcludedFile(const QString& path);
    void pace(double seconds) const;
    void addPermissionError(int err, const QString& path, TreeMode mode);
    void trace(const QString& text) const;
    bool entryKind(const QString& path, bool* exists, bool* isFolder) const;
    quint64 folderDataSize(const QString& folder);
    class ReaderScope;
    // Whether the walk's user may open the item for reading ("" when so, else why not);
    // ENOENT: gone, not a refusal.
    QString readRefusal(int dirFd, const char* name, ReaderScope& as, bool* gone) const;
    void skipUnreadable(const QString& path, const QString& reason);
    // Set entries seen with the walk's user's rights; false (reported) when not reachable.
    bool userMayReach(const QString& entry);

    folderEnumeratorDelegateProtocol* delegate_ = nullptr;
    std::atomic<bool> enumerateFolder_{false};
    QString parentFolderPAth_;
    bool isRootVolume_ = false;
    std::atomic<double> sleepForFolderEnum_{kDefaultFolderDelay};
    std::atomic<double> sleepForFileEnum_{kDefaultFileDelay};
    qint64 fileCount_ = kDefaultFileMultiple;
    bool fileMultiplesInSubFolder_ = true;
    std::atomic<bool> fixedPauses_{false};
    std::atomic<quint64> excludedFileCount_{0};
    std::atomic<quint64> excludedFolderCount_{0};
    std::atomic<quint64> excludeCloudStorageCount_{0};
    std::atomic<quint64> unreadableItemCount_{0};
    std::atomic<quint64> refusedNameCount_{0};
    bool readAsOther_ = false;                           // a user other than the daemon's decides
    std::optional<cx::platform::FsIdentity> readAs_;     // that user (none: unknown, reads nothing)
    QString readAsName_;

    mutable std::mutex listMutex_;
    QHash<QString, qint64> mFileList_;
    QStringList permissionDeniedFolders_;
    QStringList osPermissionDeniedFolders_;
};
