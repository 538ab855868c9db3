#pragma once
// The change watcher of continuous protection: reads the file-system event
// stream (cx::platform::FSMonitor), drops the changes the daemon and its
// children make and those outside the watched folders, and hands the rest to
// its delegate as FSData. docs/change-watching.md gives the event mapping.
#include "common/platform/FsEventMonitor.h"
#include "daemon/enumeration/PathFilter.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace cx::enumeration {

using cx::platform::FSData;

class FSWatcherDelegate {
public:
    virtual ~FSWatcherDelegate() = default;
    virtual void eventOccured(const FSData& data) = 0;
    // The kernel lost events (or a folder could not be watched): the watched
    // set must be walked again. Asked once per read that lost any.
    virtual void watchedSetNeedsRewalk() {}
};

class DataFilter {
public:
    void SetFolderWatchList(const QStringList& folders);
    void SetIncludeFileTypes(const QStringList& types);
    void SetExcludeFiles(const QStringList& names);
    void SetExcludeAbsPathList(const QStringList& folders);
    void SetExcludeFileNamePattern(const QStringList& patterns);
    void SetExcludeFolderPattern(const QStringList& patterns);
    // 1 passes, -1 drops.
    int FileChangeEventOpeartion(const FileRef& path, int operation);

private:
    std::optional<FolderPath> mFolderWatchList;
    std::unique_ptr<FileTypeNode> mFileWatchList;
    std::unique_ptr<FileTypeNode> mExcludeFiles;
    std::optional<FolderPath> mExcludeAbsPathList;
    std::vector<BasicRegex> mFileNamePatternEx;
    std::vector<BasicRegex> mFolderPatternEx;
};

class FSWatcher {
public:
    enum { kRunning = 0, kStopped = 1 };

    explicit FSWatcher(cx::platform::FSMonitor::Backend backend = cx::platform::FSMonitor::Backend::Auto,
                       std::shared_ptr<cx::platform::FsEventScript> script = nullptr);
    // Stops the reading loop, waits for it to end, and no delivery reaches the
    // delegate afterwards.
    ~FSWatcher();
    FSWatcher(const FSWatcher&) = delete;
    FSWatcher& operator=(const FSWatcher&) = delete;

    void addPaths(const QStringList& paths);
    void SetExcludeFiles(const QStringList& names);
    void SetIncludeFileTypes(const QStringList& types);
    void SetExcludeAbsPathList(const QStringList& folders);
    void SetExcludeFileNamePattern(const QStringList& patterns);
    void SetExcludeFolderPattern(const QStringList& patterns);
    // With a context, deliveries are queued to its thread (dropped once it is
    // gone); without, they run on the reading thread.
    void setDelegate(FSWatcherDelegate* delegate, QObject* context = nullptr);
    void setShouldExcludeHiddenFiles(bool v) { shouldExcludeHiddenFiles_ = v; }
    bool shouldExcludeHiddenFiles() const { return shouldExcludeHiddenFiles_; }
    // The user whose folders are watched: folders are listed with that user's rights.
    void setWatchedUser(const QString& user);
    // Which processes are the daemon's own (default: this process and its descendants).
    void setOwnProcessTest(std::function<bool(pid_t)> test) { ownProcess_ = std::move(test); }

    // Runs the reading loop on the calling thread until stopMonitoring; true once it ended.
    bool startMonitoring();
    // The same on a thread of the watcher's own, joined by stopMonitoring and the destructor.
    void startMonitoringOnOwnThread();
    void stopMonitoring();
    bool isRunning() const { return state_ != kStopped; }
    int getState() const { return state_; }
    // The source the running loop reads (Auto until it began).
    cx::platform::FSMonitor::Backend activeBackend() const { return activeBackend_; }
    static bool isDirectory(const QString& path);
    static bool isOwnProcess(pid_t pid);

    // One read's events (the loop calls this; tests may too).
    void handleFSData(std::vector<cx::platform::FsEvent>& events);

private:
    struct Gate {
        // Recursive: a delegate may change the delegate from its own call.
        std::recursive_mutex mutex;
        FSWatcherDelegate* delegate = nullptr;
        QPointer<QObject> context;
        bool hasContext = false;
    };
    bool runLoop(bool ownThread);
    void deliver(FSData data);
    void deliverRewalk();
    bool passes(const std::string& path, int type);

    cx::platform::FSMonitor::Backend backend_;
    std::shared_ptr<cx::platform::FsEventScript> script_;
    std::atomic<cx::platform::FSMonitor::Backend> activeBackend_{cx::platform::FSMonitor::Backend::Auto};
    std::atomic<int> state_{kStopped};
    std::atomic<bool> shouldExcludeHiddenFiles_{false};
    std::function<bool(pid_t)> ownProcess_;
    std::optional<cx::platform::FsIdentity> watchedUser_;
    QStringList roots_;

    std::mutex filterMutex_;
    DataFilter m_DataFilter;
    FileRef mFilePath;

    std::mutex monitorMutex_;
    std::condition_variable loopEnded_;
    int loops_ = 0;
    std::unique_ptr<cx::platform::FSMonitor> m_FSMonitor;
    std::thread ownThread_;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace cx::enumeration
