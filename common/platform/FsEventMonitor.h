#pragma once
// The file-system event stream of the watched folders, in the kernel event
// codes the change watcher works with. Three sources:
// - fanotify (root): a filesystem mark per file system of the watched folders,
//   events reported by parent folder handle and name, renames with both names,
//   the process id of the process that made the change;
// - inotify (fallback, also without root): a watch per folder of the watched
//   trees, moves paired by their cookie, no process id;
// - a script (tests): events handed in by the test.
// Codes: 0 file created, 1 deleted, 2 status or extended attributes changed,
// 3 renamed (path1 old, path2 new; one of them empty when the other side is
// not known), 4 content modified, 7 folder created, kDropped events were lost
// (queue overflow, a folder that could not be watched): the owner must walk
// the watched set again.
#include "common/platform/FsIdentity.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace cx::platform {

// One change as the kernel reported it (paths are bytes as on the disk).
struct FsEvent {
    static constexpr int kDropped = 999;
    int type = 0;
    std::string path1, path2;
    bool isDir = false;
    pid_t pid = -1;  // -1: not known (inotify)
    bool operator==(const FsEvent&) const = default;
};

// One change handed to the owner of a watcher.
struct FSData {
    QString path1;
    QString path2;
    int type = 0;
};

// Events a test hands to a scripted monitor; shared by every monitor made from it.
class FsEventScript {
public:
    void push(std::vector<FsEvent> events);
    // Waits (up to the wake-up of stop) for events; empty when stopped.
    std::vector<FsEvent> take(const std::atomic<bool>& stop);
    void wake();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::vector<FsEvent>> batches_;
};

class FSMonitor {
public:
    enum class Backend { Auto, Fanotify, Inotify, Script };
    using Handler = std::function<void(std::vector<FsEvent>&)>;

    explicit FSMonitor(Backend backend = Backend::Auto, std::shared_ptr<FsEventScript> script = nullptr);
    ~FSMonitor();
    FSMonitor(const FSMonitor&) = delete;
    FSMonitor& operator=(const FSMonitor&) = delete;

    // The folders whose trees are watched; set before run.
    void setRoots(const QStringList& roots) { roots_ = roots; }
    // Folders are listed (inotify) with this user's rights; nothing = the caller's.
    void setReadAs(std::optional<FsIdentity> id) { readAs_ = std::move(id); }
    // Called on the reading thread once the watches are in place.
    void setReadyCallback(std::function<void()> ready) { ready_ = std::move(ready); }

    // Opens the source and reads until stop(); each read's events go to the
    // handler on the calling thread. False (with error()) when no source could
    // be opened.
    bool run(const Handler& handler);
    void stop();
    Backend backend() const { return active_; }
    QString error() const { return error_; }

    // Whether fanotify filesystem marks can be placed on this folder's file system here.
    static bool fanotifyAvailable(const QString& folder);

private:
    bool runInotify(const Handler& handler);
    bool runFanotify(const Handler& handler);
    bool runScript(const Handler& handler);

    Backend wanted_;
    Backend active_ = Backend::Auto;
    std::shared_ptr<FsEventScript> script_;
    QStringList roots_;
    std::optional<FsIdentity> readAs_;
    std::function<void()> ready_;
    std::atomic<bool> stop_{false};
    int wakeFd_ = -1;
    QString error_;
};

}  // namespace cx::platform
