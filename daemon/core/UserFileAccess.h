#pragma once
// Work inside a user's home folder is done with that user's file-system
// identity (Linux fsuid/fsgid, per thread), so a link the user planted can
// never turn a root write into a write to a system file, and new files belong
// to the user. The scope names the user for this thread; each file operation
// takes on the identity only while it runs (FsIdentityGuard), so traces and
// protected storage keep the daemon's own rights. Outside root nothing changes.
#include <QString>
#include <sys/types.h>

namespace cx::core {

class ScopedUserFileAccess {
public:
    // `profile`: the local user whose files follow; empty: the daemon's own files.
    explicit ScopedUserFileAccess(const QString& profile);
    ~ScopedUserFileAccess();
    ScopedUserFileAccess(const ScopedUserFileAccess&) = delete;
    ScopedUserFileAccess& operator=(const ScopedUserFileAccess&) = delete;
    static QString currentProfile();

private:
    QString previous_;
};

class FsIdentityGuard {
public:
    FsIdentityGuard();
    ~FsIdentityGuard();
    FsIdentityGuard(const FsIdentityGuard&) = delete;
    FsIdentityGuard& operator=(const FsIdentityGuard&) = delete;

private:
    bool active_ = false;
    uid_t oldUid_ = 0;
    gid_t oldGid_ = 0;
};

}  // namespace cx::core
