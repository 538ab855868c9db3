#include "daemon/core/ProcessLookup.h"

#include <cerrno>
#include <cstring>

#include <QFileInfo>

#include "common/platform/ConsoleUser.h"
#include "common/platform/ProcessTable.h"
#include "common/platform/UserDatabase.h"

namespace {

constexpr size_t kCommandNameLength = 16;

bool sameCommandName(const QString& comm, const char* name) {
    return std::strncmp(comm.toUtf8().constData(), name, kCommandNameLength) == 0;
}

}  // namespace

int GetAllPIDsForProcessName(const char* name, pid_t* pids, size_t capacity, size_t* count, int* error) {
    if (!name || !pids || !count || capacity == 0) return -2;
    std::memset(pids, 0, capacity * sizeof(pid_t));
    *count = 0;
    if (error) *error = 0;
    std::optional<QList<cx::platform::ProcessEntry>> table;
    // A table read can race with processes ending; try again a few times.
    for (int attempt = 0; attempt < 10 && !table; ++attempt) table = cx::platform::ProcessTable::list();
    if (!table) {
        if (error) *error = errno ? errno : EIO;
        return -3;
    }
    for (const auto& e : *table) {
        if (e.pid <= 0 || !sameCommandName(e.name, name)) continue;
        if (*count >= capacity) return -5;
        pids[(*count)++] = e.pid;
    }
    return *count > 0 ? 0 : -1;
}

pid_t GetPIDForProcessName(const char* name) {
    pid_t pid = 0;
    size_t count = 0;
    if (GetAllPIDsForProcessName(name, &pid, 1, &count, nullptr) == 0 && count == 1) return pid;
    return -1;
}

int processIDsForUserName(const QString& name, const QString& user) {
    const auto table = cx::platform::ProcessTable::list();
    if (!table || name.isEmpty() || user.isEmpty()) return 0;
    int n = 0;
    for (const auto& e : *table) {
        if (QFileInfo(e.executablePath).fileName() != name) continue;
        const auto rec = cx::platform::UserDatabase::byUid(e.euid);
        if (rec && rec->name == user) ++n;
    }
    return n;
}

QList<int> processIDsForName(const QString& name) {
    const QString console = cx::platform::ConsoleUser::current();
    const auto rec = cx::platform::UserDatabase::byName(console);
    if (console.isEmpty() || !rec) return {-1};
    const QByteArray wanted = name.toUtf8();
    QList<int> ids;
    for (int pass = 0; pass < 3 && ids.isEmpty(); ++pass) {
        const auto table = cx::platform::ProcessTable::list();
        if (!table) continue;
        for (const auto& e : *table)
            if (e.euid == rec->uid && sameCommandName(e.name, wanted.constData())) ids.append(e.pid);
    }
    return ids;
}
