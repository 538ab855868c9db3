#pragma once
// Restored items belong to the user who asked for them. The engines write as
// the service's user; afterwards what they created below the restore location
// is handed to the requesting user, with descriptor-relative calls that never
// follow a link: the walk opens each folder with O_NOFOLLOW from "/", and an
// item is changed through a descriptor of the very object that was checked.
#include <QString>
#include <sys/types.h>

namespace cx::restore {

struct OwnershipResult {
    bool ok = false;
    quint64 changed = 0;  // items handed over
    quint64 skipped = 0;  // links, shared files, items the restore did not make
    QString why;          // when !ok
};

// Hands over every folder and regular file below `location` (not `location`
// itself, made for the user before the restore) that root owns, whose status
// changed at or after `since` (seconds) and, for files, that has one name only.
// Links are never followed nor changed. Without a start time (`since` <= 0)
// nothing is walked: !ok.
OwnershipResult giveRestoredItemsToUser(const QString& location, uid_t uid, gid_t gid, qint64 since);
// The same for a user name; !ok when the user is unknown.
OwnershipResult giveRestoredItemsToUser(const QString& location, const QString& userName, qint64 since);

}  // namespace cx::restore
