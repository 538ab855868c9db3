#pragma once
// The system's process table, read from /proc. CALDRIX_PROC_DIR names a folder
// laid out like /proc (<pid>/comm, <pid>/status, <pid>/exe, <pid>/cmdline) for tests.
#include <QList>
#include <QString>
#include <optional>
#include <sys/types.h>

namespace cx::platform {

struct ProcessEntry {
    pid_t pid = 0;
    uid_t uid = 0;           // real user id
    uid_t euid = 0;          // effective user id
    QString name;            // the kernel's short command name
    QString executablePath;  // the executable, else the first argument; "" when hidden
    pid_t ppid = 0;          // the parent
    QString commandLine;     // the arguments joined by blanks; "" when hidden
};

class ProcessTable {
public:
    // Every process, or nothing when the table cannot be read at all.
    static std::optional<QList<ProcessEntry>> list();
    // One process, nothing when it does not exist (any more).
    static std::optional<ProcessEntry> entry(pid_t pid);
};

}  // namespace cx::platform
