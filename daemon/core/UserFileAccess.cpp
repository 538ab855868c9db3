#include "daemon/core/UserFileAccess.h"

#include <sys/fsuid.h>
#include <unistd.h>

#include "common/SafeNames.h"
#include "common/platform/UserDatabase.h"

namespace cx::core {

namespace {
thread_local QString tCurrentProfile;
}

ScopedUserFileAccess::ScopedUserFileAccess(const QString& profile) : previous_(tCurrentProfile) {
    tCurrentProfile = profile;
}

ScopedUserFileAccess::~ScopedUserFileAccess() {
    tCurrentProfile = previous_;
}

QString ScopedUserFileAccess::currentProfile() {
    return tCurrentProfile;
}

FsIdentityGuard::FsIdentityGuard() {
    const QString profile = tCurrentProfile;
    if (::geteuid() != 0 || profile.isEmpty() || !cx::isSafePathComponent(profile)) return;
    const auto rec = cx::platform::UserDatabase::byName(profile);
    if (!rec) return;
    oldGid_ = static_cast<gid_t>(::setfsgid(rec->gid));
    oldUid_ = static_cast<uid_t>(::setfsuid(rec->uid));
    active_ = true;
}

FsIdentityGuard::~FsIdentityGuard() {
    if (!active_) return;
    ::setfsuid(oldUid_);
    ::setfsgid(oldGid_);
}

}  // namespace cx::core
