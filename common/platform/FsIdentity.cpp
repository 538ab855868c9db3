#include "common/platform/FsIdentity.h"

#include <grp.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QFile>

#include "common/platform/UserDatabase.h"

namespace cx::platform {

namespace {

// Per thread (see the header): not the C library's setgroups.
bool setThreadGroups(const std::vector<gid_t>& groups) {
    return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

std::vector<gid_t> threadGroups() {
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> out(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0 && ::getgroups(n, out.data()) != n) out.clear();
    return out;
}

}  // namespace

std::optional<FsIdentity> fsIdentityOf(const QString& userName) {
    const auto rec = UserDatabase::byName(userName);
    if (!rec) return std::nullopt;
    FsIdentity id{rec->uid, rec->gid, {}};
    const QByteArray name = QFile::encodeName(rec->name);
    int n = 32;
    for (int tries = 0; tries < 4; ++tries) {
        id.groups.assign(static_cast<size_t>(n), 0);
        const int asked = n;
        if (::getgrouplist(name.constData(), rec->gid, id.groups.data(), &n) >= 0) {
            id.groups.resize(static_cast<size_t>(n));
            return id;
        }
        if (n <= asked) n = asked * 2;
    }
    id.groups = {rec->gid};  // the primary group only rather than root's
    return id;
}

ScopedThreadFsIdentity::ScopedThreadFsIdentity(const FsIdentity* id) {
    if (!id || ::geteuid() != 0) return;
    oldGroups_ = threadGroups();
    // Groups first: once fsuid is not 0 the thread keeps CAP_SETGID, but the
    // order back is the reverse, so the two stay paired.
    if (!setThreadGroups(id->groups.empty() ? std::vector<gid_t>{id->gid} : id->groups)) {
        failed_ = true;
        return;
    }
    oldGid_ = static_cast<gid_t>(::setfsgid(id->gid));
    oldUid_ = static_cast<uid_t>(::setfsuid(id->uid));
    active_ = true;
    // setfsuid answers the previous value, never an error: read both back.
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != id->uid ||
        static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != id->gid)
        failed_ = true;
}

ScopedThreadFsIdentity::~ScopedThreadFsIdentity() {
    if (!active_) {
        if (failed_) setThreadGroups(oldGroups_);
        return;
    }
    ::setfsuid(oldUid_);
    ::setfsgid(oldGid_);
    setThreadGroups(oldGroups_);
}

}  // namespace cx::platform
