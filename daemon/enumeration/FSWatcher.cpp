#include "daemon/enumeration/FSWatcher.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include <cstdio>
#include <unordered_map>
#include <unistd.h>

namespace cx::enumeration {

using cx::platform::FsEvent;
using cx::platform::FSMonitor;

// ------------------------------------------------------------------ DataFilter

namespace {
std::optional<FolderPath> folderList(const QStringList& folders) {
    if (folders.isEmpty()) return std::nullopt;
    FolderPath f;
    f.SetFolders(folders);
    if (f.empty()) return std::nullopt;
    return f;
}
std::vector<BasicRegex> patterns(const QStringList& list) {
    std::vector<BasicRegex> out;
    for (const QString& p : list) out.emplace_back(p.toUtf8().constData());
    return out;
}
}  // namespace

void DataFilter::SetFolderWatchList(const QStringList& folders) { mFolderWatchList = folderList(folders); }
void DataFilter::SetIncludeFileTypes(const QStringList& types) { mFileWatchList = FileTypeNode::CreateTree(types); }
void DataFilter::SetExcludeFiles(const QStringList& names) { mExcludeFiles = FileTypeNode::CreateTree(names); }
void DataFilter::SetExcludeAbsPathList(const QStringList& folders) { mExcludeAbsPathList = folderList(folders); }
void DataFilter::SetExcludeFileNamePattern(const QStringList& list) { mFileNamePatternEx = patterns(list); }
void DataFilter::SetExcludeFolderPattern(const QStringList& list) { mFolderPatternEx = patterns(list); }

int DataFilter::FileChangeEventOpeartion(const FileRef& path, int) {
    enum { Undecided, Pass, Drop } verdict = Undecided;
    int32_t found = 0;
    if (mFolderWatchList) {
        if (mFolderWatchList->compareFoundIndexIPath(path, &found) != 0) return -1;
        verdict = Pass;
    }
    if (mFileWatchList) {
        if (!path.isFile() ||
            FileTypeNode::treeLookUpPathPathLookUpIndex(mFileWatchList.get(), path, path.FileTypeLocation()) != 0)
            return -1;
        verdict = Pass;
    }
    if (mExcludeAbsPathList) verdict = mExcludeAbsPathList->compareFoundIndexIPath(path, &found) == 0 ? Drop : Pass;
    const std::string_view view(path.CString(), size_t(path.length()));
    const int32_t last = FileRef::locateLastComponent(view);
    if (mExcludeFiles && path.length() > 0 && view.back() != '/') {
        // The type part of the last component ("." included); a name without "." has none.
        const auto dot = view.substr(size_t(last)).rfind('.');
        if (dot != std::string_view::npos &&
            FileTypeNode::treeLookUpPathPathLookUpIndex(mExcludeFiles.get(), path, last + int32_t(dot)) == 0)
            return -1;
    }
    if (!mFileNamePatternEx.empty() && BasicRegex::MatchListFilePathFromIndex(mFileNamePatternEx, path, last))
        return -1;
    if (!mFolderPatternEx.empty() && BasicRegex::MatchListFilePathFromIndex(mFolderPatternEx, path, 0)) return -1;
    return verdict == Pass ? 1 : -1;
}

// ------------------------------------------------------------------ FSWatcher

FSWatcher::FSWatcher(FSMonitor::Backend backend, std::shared_ptr<cx::platform::FsEventScript> script)
    : backend_(backend), script_(std::move(script)) {}

FSWatcher::~FSWatcher() {
    stopMonitoring();
    {
        // A loop run on an owner's thread must be over before the filter goes.
        std::unique_lock<std::mutex> lock(monitorMutex_);
        loopEnded_.wait(lock, [&] { return loops_ == 0; });
    }
    std::lock_guard<std::recursive_mutex> lock(gate_->mutex);
    gate_->delegate = nullptr;
}

void FSWatcher::addPaths(const QStringList& paths) {
    {
        std::lock_guard<std::mutex> lock(filterMutex_);
        m_DataFilter.SetFolderWatchList(paths);
    }
    std::lock_guard<std::mutex> lock(monitorMutex_);
    roots_ = paths;
}
void FSWatcher::SetExcludeFiles(const QStringList& names) {
    std::lock_guard<std::mutex> lock(filterMutex_);
    m_DataFilter.SetExcludeFiles(names);
}
void FSWatcher::SetIncludeFileTypes(const QStringList& types) {
    std::lock_guard<std::mutex> lock(filterMutex_);
    m_DataFilter.SetIncludeFileTypes(types);
}
void FSWatcher::SetExcludeAbsPathList(const QStringList& folders) {
    std::lock_guard<std::mutex> lock(filterMutex_);
    m_DataFilter.SetExcludeAbsPathList(folders);
}
void FSWatcher::SetExcludeFileNamePattern(const QStringList& list) {
    std::lock_guard<std::mutex> lock(filterMutex_);
    m_DataFilter.SetExcludeFileNamePattern(list);
}
void FSWatcher::SetExcludeFolderPattern(const QStringList& list) {
    std::lock_guard<std::mutex> lock(filterMutex_);
    m_DataFilter.SetExcludeFolderPattern(list);
}

void FSWatcher::setDelegate(FSWatcherDelegate* delegate, QObject* context) {
    std::lock_guard<std::recursive_mutex> lock(gate_->mutex);
    gate_->delegate = delegate;
    gate_->context = context;
    gate_->hasContext = context != nullptr;
}

void FSWatcher::setWatchedUser(const QString& user) { watchedUser_ = cx::platform::fsIdentityOf(user); }

bool FSWatcher::isDirectory(const QString& path) { return QFileInfo(path).isDir(); }

bool FSWatcher::isOwnProcess(pid_t pid) {
    if (pid <= 0) return false;
    const pid_t self = getpid();
    // Up the parent chain: this process or one it started (at any depth).
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        if (pid == self) return true;
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
        FILE* f = fopen(path, "re");
        if (!f) return false;
        char buf[512];
        const size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        // "pid (comm) state ppid ...": comm may hold spaces and ")".
        const char* close = strrchr(buf, ')');
        int ppid = 0;
        char state = 0;
        if (!close || sscanf(close + 1, " %c %d", &state, &ppid) != 2) return false;
        pid = ppid;
    }
    return false;
}

bool FSWatcher::startMonitoring() { return runLoop(false); }

bool FSWatcher::runLoop(bool ownThread) {
    {
        std::lock_guard<std::mutex> lock(monitorMutex_);
        // The own thread's start does not undo a stop asked for since it was made.
        if (ownThread && state_ == kStopped) return true;
        state_ = kRunning;
        m_FSMonitor = std::make_unique<FSMonitor>(backend_, script_);
        m_FSMonitor->setRoots(roots_);
        m_FSMonitor->setReadAs(watchedUser_);
        ++loops_;
    }
    FSMonitor* reader = m_FSMonitor.get();
    const bool ok = reader->run([this, reader](std::vector<FsEvent>& events) {
        activeBackend_ = reader->backend();
        handleFSData(events);
    });
    activeBackend_ = reader->backend();
    if (!ok) fprintf(stderr, "FSWatcher: %s\n", qPrintable(reader->error()));
    {
        std::lock_guard<std::mutex> lock(monitorMutex_);
        --loops_;
    }
    loopEnded_.notify_all();
    return true;
}

void FSWatcher::startMonitoringOnOwnThread() {
    stopMonitoring();
    if (ownThread_.joinable()) ownThread_.join();
    {
        // Running before the thread begins, so a stop asked at once is not lost.
        std::lock_guard<std::mutex> lock(monitorMutex_);
        state_ = kRunning;
    }
    ownThread_ = std::thread([this] { runLoop(true); });
}

void FSWatcher::stopMonitoring() {
    {
        std::lock_guard<std::mutex> lock(monitorMutex_);
        state_ = kStopped;
        if (m_FSMonitor) m_FSMonitor->stop();
    }
    if (ownThread_.joinable() && ownThread_.get_id() != std::this_thread::get_id()) ownThread_.join();
}

bool FSWatcher::passes(const std::string& path, int type) {
    mFilePath.fileLength(path.data(), int32_t(path.size()));
    return m_DataFilter.FileChangeEventOpeartion(mFilePath, type) == 1;
}

void FSWatcher::handleFSData(std::vector<FsEvent>& events) {
    if (state_ == kStopped) return;
    const auto ownTest = ownProcess_ ? ownProcess_ : std::function<bool(pid_t)>(&FSWatcher::isOwnProcess);
    std::unordered_map<pid_t, bool> own;  // per read: a pid is asked once
    bool lost = false;
    std::vector<FSData> out;
    {
        std::lock_guard<std::mutex> lock(filterMutex_);
        for (FsEvent& e : events) {
            if (e.type == FsEvent::kDropped) {
                lost = true;
                continue;
            }
            if (e.type > 9 || e.type == 5 || e.type == 8) continue;
            if (e.pid > 0) {
                auto it = own.find(e.pid);
                if (it == own.end()) it = own.emplace(e.pid, ownTest(e.pid)).first;
                if (it->second) continue;
            }
            // A folder's paths are tested with "/" after them.
            const std::string suffix = (e.isDir && !e.path2.empty()) ? "/" : "";
            if (e.type == 3) {
                const bool newPasses = !e.path2.empty() && passes(e.path2 + suffix, 3);
                const bool oldPasses = !e.path1.empty() && passes(e.path1 + suffix, 3);
                const int code = newPasses && oldPasses ? 3 : oldPasses ? 12 : newPasses ? 11 : -1;
                if (code >= 0) out.push_back({QFile::decodeName(e.path1.c_str()), QFile::decodeName(e.path2.c_str()), code});
                continue;
            }
            if (e.path1.empty()) continue;
            if (e.type == 9 && !e.path2.empty()) continue;
            if (passes(e.path1, e.type)) out.push_back({QFile::decodeName(e.path1.c_str()), QString(), e.type});
        }
    }
    // The re-walk first: it covers what was lost before these.
    if (lost) deliverRewalk();
    for (FSData& d : out) deliver(std::move(d));
}

void FSWatcher::deliver(FSData data) {
    std::shared_ptr<Gate> gate = gate_;
    std::unique_lock<std::recursive_mutex> lock(gate->mutex);
    if (!gate->delegate) return;
    if (!gate->hasContext) {
        gate->delegate->eventOccured(data);
        return;
    }
    QObject* context = gate->context.data();
    lock.unlock();
    if (!context) return;
    QMetaObject::invokeMethod(
        context,
        [gate, data = std::move(data)] {
            std::lock_guard<std::recursive_mutex> l(gate->mutex);
            if (gate->delegate) gate->delegate->eventOccured(data);
        },
        Qt::QueuedConnection);
}

void FSWatcher::deliverRewalk() {
    std::shared_ptr<Gate> gate = gate_;
    std::unique_lock<std::recursive_mutex> lock(gate->mutex);
    if (!gate->delegate) return;
    if (!gate->hasContext) {
        gate->delegate->watchedSetNeedsRewalk();
        return;
    }
    QObject* context = gate->context.data();
    lock.unlock();
    if (!context) return;
    QMetaObject::invokeMethod(
        context,
        [gate] {
            std::lock_guard<std::recursive_mutex> l(gate->mutex);
            if (gate->delegate) gate->delegate->watchedSetNeedsRewalk();
        },
        Qt::QueuedConnection);
}

}  // namespace cx::enumeration
