#pragma once
#include <functional>
#include <sys/stat.h>
// Root working on paths a user controls: every folder is opened from "/" one
// component at a time with O_NOFOLLOW, and what is changed or removed is
// reached through descriptors, never by path after a check. A link planted
// anywhere on the way, or swapped in meanwhile, is never followed.
#include <QByteArray>
#include <QList>
#include <QString>
#include <sys/types.h>

namespace cx::platform {

// Opens an absolute folder path without following a link in any component
// ("." and ".." refused). The descriptor (O_RDONLY|O_DIRECTORY), or -1 with errno.
int openFolderNoFollow(const QString& path);

struct TreeChange {
    bool ok = true;        // false when some item could not be changed or removed
    quint64 changed = 0;
    quint64 skipped = 0;   // links left alone, files with more than one name, other file systems
};

// Every item below the folder `dirFd` (not the folder itself) gets uid:gid:
// folders and regular files with one name through their own descriptor, links
// themselves; nothing outside the folder's file system is touched.
TreeChange chownTreeAt(int dirFd, uid_t uid, gid_t gid);
// The same, leaving alone (and not entering) every folder for which `keep`
// answers true (its name, its status).
TreeChange chownTreeAt(int dirFd, uid_t uid, gid_t gid,
                       const std::function<bool(const char* name, const struct stat& st)>& keep);

// Removes the entry `name` (bytes as on disk) of the folder `dirFd` and, when
// it is a folder, everything in it, without following a link and without leaving it.
TreeChange removeTreeAt(int dirFd, const QByteArray& name);

// Names (bytes as on disk) of the entries of the folder `dirFd`, "." and ".." left out.
QList<QByteArray> entryNamesAt(int dirFd);

}  // namespace cx::platform
