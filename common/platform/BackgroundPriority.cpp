#include "common/platform/BackgroundPriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace cx::platform {

namespace {

// <linux/ioprio.h> is missing on some systems; the values are the kernel's ABI.
constexpr int kWhoProcess = 1;
constexpr int kClassShift = 13;

int ioprioGet(pid_t id) { return static_cast<int>(::syscall(SYS_ioprio_get, kWhoProcess, id)); }
bool ioprioSet(pid_t id, int value) { return ::syscall(SYS_ioprio_set, kWhoProcess, id, value) == 0; }
int idleClass() { return kIoClassIdle << kClassShift; }

bool niceGet(pid_t id, int* out) {
    errno = 0;
    const int v = ::getpriority(PRIO_PROCESS, static_cast<id_t>(id));
    if (v == -1 && errno != 0) return false;
    *out = v;
    return true;
}

}  // namespace

bool lowerProcessPriority(pid_t pid) {
    if (pid <= 0) return false;
    int current = 0;
    bool ok = niceGet(pid, &current);
    // Never raise a priority somebody lowered further.
    if (ok && current < kBackgroundNice) ok = ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), kBackgroundNice) == 0;
    return ioprioSet(pid, idleClass()) && ok;
}

ScopedBackgroundPriority::ScopedBackgroundPriority() : tid_(static_cast<pid_t>(::syscall(SYS_gettid))) {
    if (!niceGet(tid_, &oldNice_)) return;
    oldIoPrio_ = ioprioGet(tid_);
    // On Linux the "process" forms take a thread id and act on that thread alone.
    lowered_ = lowerProcessPriority(tid_);
}

ScopedBackgroundPriority::~ScopedBackgroundPriority() {
    // Raising again needs CAP_SYS_NICE (the daemon runs as root); without it
    // the thread keeps the lower priority, which is harmless.
    int now = 0;
    if (niceGet(tid_, &now) && now != oldNice_) ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid_), oldNice_);
    if (oldIoPrio_ >= 0) ioprioSet(tid_, oldIoPrio_);
}

int niceOf(pid_t id) {
    int v = 0;
    return niceGet(id, &v) ? v : 0;
}

int ioClassOf(pid_t id) {
    const int v = ioprioGet(id);
    return v < 0 ? -1 : (v >> kClassShift);
}

}  // namespace cx::platform
