#pragma once
// Background work (walks, checksum runs, the transfer engines) yields to the
// person at the machine the Linux way: a nice value of 10 and the idle I/O
// class, instead of sleeping between items.

#include <sys/types.h>

namespace cx::platform {

inline constexpr int kBackgroundNice = 10;

// Gives the process `pid` (its threads started later inherit it) the
// background CPU and I/O priority. False when the kernel refused either.
bool lowerProcessPriority(pid_t pid);

// The calling thread runs at background priority while this lives; the
// thread's earlier values come back at the end (pooled threads serve others).
class ScopedBackgroundPriority {
public:
    ScopedBackgroundPriority();
    ~ScopedBackgroundPriority();
    ScopedBackgroundPriority(const ScopedBackgroundPriority&) = delete;
    ScopedBackgroundPriority& operator=(const ScopedBackgroundPriority&) = delete;

    bool lowered() const { return lowered_; }

private:
    pid_t tid_;
    int oldNice_ = 0;
    int oldIoPrio_ = -1;
    bool lowered_ = false;
};

// Nice value and I/O class of a thread or process (tests and traces).
int niceOf(pid_t id);
int ioClassOf(pid_t id);  // 1 real time, 2 best effort, 3 idle; 0 none set; -1 error
inline constexpr int kIoClassIdle = 3;

}  // namespace cx::platform
