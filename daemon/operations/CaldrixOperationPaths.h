#pragma once
// Paths of core operations: path-table lookups filled with a home and a user,
// root-private folders made without following links, and the check of folders
// a client names (restore location, local destination).
#include <QString>
#include <QStringList>
#include <sys/types.h>

namespace cx::operations {

// The path-table value of `key` filled with `args` and standardised; "" when
// the table has no absolute path for it or a name argument is unsafe.
QString tablePath(const QString& key, const QStringList& args = {});

// Removes `path` if present (links are removed, never followed) and creates it
// again, mode 0700, every missing parent 0700; no component may be a link.
bool recreatePrivateFolder(const QString& path, QString* error = nullptr);
// Removes a folder tree without following links.
bool removeTree(const QString& path);

// A folder named by a client, for an operation of `user` (uid/gid, groups).
struct ClientFolderCheck {
    QString canonical;   // cleaned absolute path
    bool exists = false;
    QString why;         // reason of a refusal
};
// Absolute, no "."/".."/empty components, no NUL, no link on the way, and
// writable by `userName` (the existing folder, or the nearest existing parent
// when it must be created).
bool checkClientFolder(const QString& path, const QString& userName, ClientFolderCheck* result);
// Creates the missing components of a checked folder, each owned by `userName`,
// without following links (descriptor-relative calls from "/").
bool createClientFolder(const ClientFolderCheck& checked, const QString& userName, QString* why);
// Whether `userName` may write into the existing folder `path` (mode bits,
// owner and groups; root's own rights do not count).
bool userMayWrite(const QString& path, const QString& userName);

}  // namespace cx::operations
