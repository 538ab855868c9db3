#pragma once
// Which local user an account belongs to on this machine. The first accepted
// sign-in binds the account to the uid of its profile; a sign-in for that
// account from another local user is refused. The record is root's (0600) in
// the application root folder. The account's root-side folder stays root's;
// what the user's programs write for the account (the account-name check file)
// goes into a folder of that user inside it.
#include <QString>
#include <optional>
#include <sys/types.h>

namespace cx::core {

class AccountOwners {
public:
    // `recordPath`: the record's file ("" binds nothing and refuses every check).
    explicit AccountOwners(QString recordPath) : path_(std::move(recordPath)) {}
    // True when `account` is bound to `uid` now (bound here when it was not);
    // false with *why when it belongs to another uid or the record fails.
    bool bind(const QString& account, uid_t uid, QString* why);
    // The uid the account is bound to, if any.
    std::optional<uid_t> ownerOf(const QString& account) const;

private:
    QString path_;
};

// The folder of local user `uid` in the account's root-side folder, where
// that user's programs write for the account ("" for an unusable name).
QString accountUserFilesFolder(const QString& account, uid_t uid);

// Keeps the account's root-side folder root's (0711, made when missing) and
// makes the user's own folder in it (owned by uid:gid, 0700), through
// descriptors that never follow a link. False with *why on failure.
bool prepareAccountFolders(const QString& account, uid_t uid, gid_t gid, QString* why);

}  // namespace cx::core
