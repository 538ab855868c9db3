#include "common/platform/FsEventMonitor.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <algorithm>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace cx::platform {

void FsEventScript::push(std::vector<FsEvent> events) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        batches_.push_back(std::move(events));
    }
    cv_.notify_all();
}

std::vector<FsEvent> FsEventScript::take(const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return stop.load() || !batches_.empty(); });
    if (stop.load() || batches_.empty()) return {};
    auto out = std::move(batches_.front());
    batches_.pop_front();
    return out;
}

void FsEventScript::wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
}

FSMonitor::FSMonitor(Backend backend, std::shared_ptr<FsEventScript> script)
    : wanted_(backend), script_(std::move(script)) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

FSMonitor::~FSMonitor() {
    stop();
    if (wakeFd_ >= 0) close(wakeFd_);
}

void FSMonitor::stop() {
    stop_ = true;
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof one);
    }
    if (script_) script_->wake();
}

bool FSMonitor::run(const Handler& handler) {
    if (wanted_ == Backend::Script) {
        active_ = Backend::Script;
        return runScript(handler);
    }
    if (wanted_ == Backend::Fanotify || wanted_ == Backend::Auto) {
        bool allFanotify = !roots_.isEmpty();
        for (const QString& r : roots_) allFanotify = allFanotify && fanotifyAvailable(r);
        if (allFanotify) {
            active_ = Backend::Fanotify;
            return runFanotify(handler);
        }
        if (wanted_ == Backend::Fanotify) {
            error_ = QStringLiteral("fanotify marks cannot be placed on the watched folders");
            return false;
        }
    }
    active_ = Backend::Inotify;
    return runInotify(handler);
}

bool FSMonitor::runScript(const Handler& handler) {
    if (!script_) {
        error_ = QStringLiteral("no event script");
        return false;
    }
    if (ready_) ready_();
    while (!stop_) {
        auto events = script_->take(stop_);
        if (!events.empty() && !stop_) handler(events);
    }
    return true;
}

namespace {

std::string joinPath(const std::string& dir, const char* name) {
    if (!name || !*name) return dir;
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

bool isUnder(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::string normalised(const QString& folder) {
    std::string s = QFile::encodeName(folder).toStdString();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Waits for the source or the wake-up; false when stopped.
int waitReadable(int fd, int wakeFd, int timeoutMs) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int n = poll(fds, 2, timeoutMs);
    if (n <= 0) return n;
    if (fds[1].revents) return -2;
    return 1;
}

// ----------------------------------------------------------------- inotify

class InotifyTrees {
public:
    static constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

    InotifyTrees(int fd, const std::optional<FsIdentity>& readAs) : fd_(fd), readAs_(readAs) {}

    // Watches the folder and every folder below it; with `report`, what is
    // found below is reported as created (it may predate the watch).
    void addTree(const std::string& top, bool report, std::vector<FsEvent>& out) {
        ScopedThreadFsIdentity as(readAs_ ? &*readAs_ : nullptr);
        if (as.failed()) {
            out.push_back({FsEvent::kDropped, top, {}, true, -1});
            return;
        }
        std::vector<std::string> stack{top};
        while (!stack.empty()) {
            std::string dir = std::move(stack.back());
            stack.pop_back();
            const int wd = inotify_add_watch(fd_, dir.c_str(), kMask);
            if (wd < 0) {
                // Vanished meanwhile: nothing to watch. Anything else (no
                // watches left, no right to list): changes there would be lost.
                if (errno != ENOENT && errno != ENOTDIR) {
                    fprintf(stderr, "inotify_add_watch %s: %s\n", dir.c_str(), strerror(errno));
                    out.push_back({FsEvent::kDropped, dir, {}, true, -1});
                }
                continue;
            }
            setPath(wd, dir);
            const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (dfd < 0) continue;
            DIR* d = fdopendir(dfd);
            if (!d) {
                close(dfd);
                continue;
            }
            while (dirent* e = readdir(d)) {
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                bool isDir = e->d_type == DT_DIR;
                if (e->d_type == DT_UNKNOWN) {
                    struct stat st{};
                    isDir = fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
                }
                const std::string child = joinPath(dir, e->d_name);
                if (report) out.push_back({isDir ? 7 : 0, child, {}, isDir, -1});
                if (isDir) stack.push_back(child);
            }
            closedir(d);
        }
    }

    void removeTree(const std::string& top) {
        std::vector<int> gone;
        for (const auto& [wd, path] : paths_)
            if (path == top || isUnder(path, top)) gone.push_back(wd);
        for (int wd : gone) {
            inotify_rm_watch(fd_, wd);
            forget(wd);
        }
    }

    void moveTree(const std::string& from, const std::string& to) {
        for (auto& [wd, path] : paths_) {
            if (path == from)
                path = to;
            else if (isUnder(path, from))
                path = to + path.substr(from.size());
        }
    }

    const std::string* pathOf(int wd) const {
        auto it = paths_.find(wd);
        return it == paths_.end() ? nullptr : &it->second;
    }
    void forget(int wd) { paths_.erase(wd); }
    bool isRoot(int wd) const { return roots_.count(wd) != 0; }
    void markRoot(const std::string& path) {
        for (const auto& [wd, p] : paths_)
            if (p == path) roots_.insert(wd);
    }

private:
    void setPath(int wd, const std::string& path) { paths_[wd] = path; }

    int fd_;
    const std::optional<FsIdentity>& readAs_;
    std::unordered_map<int, std::string> paths_;
    std::unordered_set<int> roots_;
};

struct PendingMove {
    uint32_t cookie;
    std::string path;
    bool isDir;
    bool fromEarlierRead;
};

}  // namespace

bool FSMonitor::runInotify(const Handler& handler) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        error_ = QStringLiteral("inotify_init1: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        fprintf(stderr, "%s\n", qPrintable(error_));
        return false;
    }
    InotifyTrees trees(fd, readAs_);
    {
        std::vector<FsEvent> startup;
        for (const QString& r : roots_) {
            const std::string root = normalised(r);
            trees.addTree(root, false, startup);
            trees.markRoot(root);
        }
        if (!startup.empty()) handler(startup);
    }
    if (ready_) ready_();

    std::vector<PendingMove> pending;
    alignas(inotify_event) char buf[131072];
    std::vector<FsEvent> out;
    auto flushPending = [&](bool all) {
        for (auto it = pending.begin(); it != pending.end();) {
            if (all || it->fromEarlierRead) {
                // Moved to a place no watch sees: out of the watched trees.
                out.push_back({3, it->path, {}, it->isDir, -1});
                if (it->isDir) trees.removeTree(it->path);
                it = pending.erase(it);
            } else {
                it->fromEarlierRead = true;
                ++it;
            }
        }
    };

    while (!stop_) {
        const int w = waitReadable(fd, wakeFd_, pending.empty() ? -1 : 20);
        if (w == -2) break;
        out.clear();
        if (w == 0) {
            flushPending(true);
            if (!out.empty()) handler(out);
            continue;
        }
        if (w < 0) continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) continue;
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            p += sizeof(inotify_event) + ev->len;
            if (ev->mask & IN_Q_OVERFLOW) {
                out.push_back({FsEvent::kDropped, {}, {}, false, -1});
                continue;
            }
            if (ev->mask & IN_IGNORED) {
                trees.forget(ev->wd);
                continue;
            }
            const std::string* dirPath = trees.pathOf(ev->wd);
            if (!dirPath) continue;
            const std::string dir = *dirPath;
            const bool isDir = ev->mask & IN_ISDIR;
            const std::string path = ev->len ? joinPath(dir, ev->name) : dir;
            if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                // Only a watched root's own removal or move is news: its
                // parent is not watched, so nothing else reports it.
                if (trees.isRoot(ev->wd)) {
                    out.push_back({(ev->mask & IN_DELETE_SELF) ? 1 : 3, dir, {}, true, -1});
                    trees.removeTree(dir);
                }
                continue;
            }
            if (ev->mask & IN_CREATE) {
                out.push_back({isDir ? 7 : 0, path, {}, isDir, -1});
                if (isDir) trees.addTree(path, true, out);
            } else if (ev->mask & IN_DELETE) {
                out.push_back({1, path, {}, isDir, -1});
            } else if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
                // One write gives a modify and a close: one change.
                if (!out.empty() && out.back().type == 4 && out.back().path1 == path) continue;
                out.push_back({4, path, {}, isDir, -1});
            } else if (ev->mask & IN_ATTRIB) {
                out.push_back({2, path, {}, isDir, -1});
            } else if (ev->mask & IN_MOVED_FROM) {
                pending.push_back({ev->cookie, path, isDir, false});
            } else if (ev->mask & IN_MOVED_TO) {
                auto it = std::find_if(pending.begin(), pending.end(),
                                       [&](const PendingMove& m) { return m.cookie == ev->cookie; });
                if (it != pending.end()) {
                    out.push_back({3, it->path, path, isDir, -1});
                    if (isDir) trees.moveTree(it->path, path);
                    pending.erase(it);
                } else {
                    // From outside the watched trees.
                    out.push_back({3, {}, path, isDir, -1});
                    if (isDir) trees.addTree(path, false, out);
                }
            }
        }
        // A move's two halves may straddle two reads; an unpaired half of the
        // read before this one is a move out.
        flushPending(false);
        if (!out.empty() && !stop_) handler(out);
    }
    close(fd);
    return true;
}

// ----------------------------------------------------------------- fanotify

namespace {

constexpr uint64_t kFanMask = FAN_CREATE | FAN_DELETE | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ATTRIB | FAN_RENAME |
                              FAN_ONDIR;

int openFanotify() {
    return fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
}

}  // namespace

bool FSMonitor::fanotifyAvailable(const QString& folder) {
    const int fd = openFanotify();
    if (fd < 0) return false;
    const bool ok = fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kFanMask, AT_FDCWD,
                                  QFile::encodeName(folder).constData()) == 0;
    close(fd);
    return ok;
}

bool FSMonitor::runFanotify(const Handler& handler) {
    const int fd = openFanotify();
    if (fd < 0) {
        error_ = QStringLiteral("fanotify_init: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    // One mark and one open folder (to resolve handles) per file system.
    struct Fs {
        int32_t fsid[2];
        int mountFd;
    };
    std::vector<Fs> filesystems;
    std::vector<std::string> roots;
    for (const QString& r : roots_) {
        const std::string root = normalised(r);
        roots.push_back(root);
        const int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (rootFd < 0) continue;
        struct statfs sfs{};
        if (fstatfs(rootFd, &sfs) != 0) {
            close(rootFd);
            continue;
        }
        int32_t id[2];
        memcpy(id, &sfs.f_fsid, sizeof id);
        const bool known = std::any_of(filesystems.begin(), filesystems.end(),
                                       [&](const Fs& f) { return f.fsid[0] == id[0] && f.fsid[1] == id[1]; });
        if (known || fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kFanMask, rootFd, nullptr) != 0) {
            if (!known) fprintf(stderr, "fanotify_mark %s: %s\n", root.c_str(), strerror(errno));
            close(rootFd);
            continue;
        }
        filesystems.push_back({{id[0], id[1]}, rootFd});
    }
    if (filesystems.empty()) {
        close(fd);
        error_ = QStringLiteral("no fanotify mark could be placed");
        return false;
    }

    if (ready_) ready_();
    // Folder handle -> path; folders that move or go clear it.
    std::unordered_map<std::string, std::string> folderPaths;
    auto resolve = [&](const fanotify_event_info_fid* info, const file_handle* h) -> std::optional<std::string> {
        int32_t id[2];
        memcpy(id, &info->fsid, sizeof id);
        std::string key(reinterpret_cast<const char*>(id), sizeof id);
        key.append(reinterpret_cast<const char*>(h), sizeof(file_handle) + h->handle_bytes);
        if (auto it = folderPaths.find(key); it != folderPaths.end()) return it->second;
        auto fs = std::find_if(filesystems.begin(), filesystems.end(),
                               [&](const Fs& f) { return f.fsid[0] == id[0] && f.fsid[1] == id[1]; });
        if (fs == filesystems.end()) return std::nullopt;
        const int dfd = open_by_handle_at(fs->mountFd, const_cast<file_handle*>(h), O_PATH | O_CLOEXEC);
        if (dfd < 0) return std::nullopt;
        char link[64], target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dfd);
        const ssize_t len = readlink(link, target, sizeof target - 1);
        close(dfd);
        if (len <= 0) return std::nullopt;
        std::string path(target, size_t(len));
        if (folderPaths.size() > 4096) folderPaths.clear();
        folderPaths.emplace(std::move(key), path);
        return path;
    };
    auto watched = [&](const std::string& path) {
        return std::any_of(roots.begin(), roots.end(),
                           [&](const std::string& r) { return path == r || isUnder(path, r) || r == "/"; });
    };

    alignas(fanotify_event_metadata) char buf[131072];
    std::vector<FsEvent> out;
    while (!stop_) {
        const int w = waitReadable(fd, wakeFd_, -1);
        if (w == -2) break;
        if (w <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) continue;
        out.clear();
        // Records are only 4-byte aligned: each header is copied out.
        for (ssize_t off = 0; off + ssize_t(sizeof(fanotify_event_metadata)) <= n;) {
            fanotify_event_metadata mdCopy;
            memcpy(&mdCopy, buf + off, sizeof mdCopy);
            const fanotify_event_metadata* md = &mdCopy;
            const char* record = buf + off;
            if (md->event_len < sizeof mdCopy || off + ssize_t(md->event_len) > n) break;
            off += md->event_len;
            if (md->fd >= 0) close(md->fd);
            if (md->mask & FAN_Q_OVERFLOW) {
                out.push_back({FsEvent::kDropped, {}, {}, false, -1});
                continue;
            }
            std::optional<std::string> path, oldPath, newPath;
            bool unresolved = false;
            const char* end = record + md->event_len;
            for (const char* ip = record + md->metadata_len; ip + sizeof(fanotify_event_info_fid) <= end;) {
                const auto* info = reinterpret_cast<const fanotify_event_info_fid*>(ip);
                if (info->hdr.len == 0) break;
                ip += info->hdr.len;
                const int t = info->hdr.info_type;
                if (t != FAN_EVENT_INFO_TYPE_DFID_NAME && t != FAN_EVENT_INFO_TYPE_OLD_DFID_NAME &&
                    t != FAN_EVENT_INFO_TYPE_NEW_DFID_NAME)
                    continue;
                const auto* h = reinterpret_cast<const file_handle*>(info->handle);
                const char* name = reinterpret_cast<const char*>(h->f_handle) + h->handle_bytes;
                auto dir = resolve(info, h);
                if (!dir) {
                    unresolved = true;
                    continue;
                }
                std::string full = strcmp(name, ".") == 0 ? *dir : joinPath(*dir, name);
                if (t == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME)
                    oldPath = std::move(full);
                else if (t == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME)
                    newPath = std::move(full);
                else
                    path = std::move(full);
            }
            const bool isDir = md->mask & FAN_ONDIR;
            const pid_t pid = md->pid;
            if (md->mask & FAN_RENAME) {
                if (isDir) folderPaths.clear();
                const bool o = oldPath && watched(*oldPath), nw = newPath && watched(*newPath);
                if (o || nw) out.push_back({3, oldPath.value_or(std::string()), newPath.value_or(std::string()), isDir, pid});
                continue;
            }
            if (!path) {
                // The folder went before its event was read: the folder's own
                // event (reported by its still existing parent) covers it.
                (void)unresolved;
                continue;
            }
            if (!watched(*path)) continue;
            if (md->mask & FAN_CREATE) out.push_back({isDir ? 7 : 0, *path, {}, isDir, pid});
            if (md->mask & FAN_ATTRIB) out.push_back({2, *path, {}, isDir, pid});
            if (md->mask & (FAN_MODIFY | FAN_CLOSE_WRITE)) {
                if (out.empty() || out.back().type != 4 || out.back().path1 != *path)
                    out.push_back({4, *path, {}, isDir, pid});
            }
            if (md->mask & FAN_DELETE) {
                if (isDir) folderPaths.clear();
                out.push_back({1, *path, {}, isDir, pid});
            }
        }
        if (!out.empty() && !stop_) handler(out);
    }
    for (auto& f : filesystems) close(f.mountFd);
    close(fd);
    return true;
}

}  // namespace cx::platform
