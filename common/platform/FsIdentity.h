#pragma once
// A local user's file-system identity taken on by one thread only: fsuid,
// fsgid and supplementary groups, each set with the raw system call, which on
// Linux changes the calling thread's credentials and no other thread's (the C
// library's setgroups would change every thread of the process). What the
// thread then opens, lists or reads is what that user may, not what root may.
// Outside root nothing changes.
#include <QString>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace cx::platform {

struct FsIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups, the primary one included
};

// The identity of a local user from the user database; nullopt when unknown.
std::optional<FsIdentity> fsIdentityOf(const QString& userName);

class ScopedThreadFsIdentity {
public:
    // nullptr: nothing changes.
    explicit ScopedThreadFsIdentity(const FsIdentity* id);
    ~ScopedThreadFsIdentity();
    ScopedThreadFsIdentity(const ScopedThreadFsIdentity&) = delete;
    ScopedThreadFsIdentity& operator=(const ScopedThreadFsIdentity&) = delete;

    // The identity was asked for, root runs this thread, and it could not be
    // taken on: the caller must not go on as root.
    bool failed() const { return failed_; }

private:
    bool active_ = false;
    bool failed_ = false;
    uid_t oldUid_ = 0;
    gid_t oldGid_ = 0;
    std::vector<gid_t> oldGroups_;
};

}  // namespace cx::platform
