#pragma once
// Files of the enumeration: path-table look-ups with their filling, and reads
// and writes of files inside a user's home. Root never writes a user's home
// with its own identity: the calling thread takes the file-system identity of
// the home's owner for the write (Linux fsuid), so a link the user planted
// cannot turn the write into one of a system file, and the file belongs to the
// user. Outside root nothing changes.
#include "daemon/core/UserFileAccess.h"
#include <QString>
#include <QStringList>
#include <QVariant>
#include <sys/types.h>

namespace cx::enumeration {

// Home folder of a local user ("" when unknown).
QString homeOfProfile(const QString& profile);

// The template of a path key; keys the table does not hold yet fall back to
// the Linux layout written in docs/enumeration.md (the table answers a missing
// key with the key itself, which is never a usable path).
QString pathTemplate(const char* key);
// The template filled, in order, with the arguments.
QString filledPath(const char* key, const QStringList& args);
// A template of the form "%@/<rel>/%@/<file>" filled with the profile's home and the user.
QString homeUserPath(const char* key, const QString& profile, const QString& user);

// Scoped file-system identity of a local user (per thread): the daemon core's
// user-file scope with its identity taken on for the whole scope. Inactive when
// not root or when the user is unknown.
class ScopedFsIdentity {
public:
    explicit ScopedFsIdentity(const QString& profile) : access_(profile) {}
    ScopedFsIdentity(const ScopedFsIdentity&) = delete;
    ScopedFsIdentity& operator=(const ScopedFsIdentity&) = delete;

private:
    cx::core::ScopedUserFileAccess access_;  // names the user for this thread
    cx::core::FsIdentityGuard guard_;        // then takes on that user's identity
};

// Plist in a user's home, read and written (atomically, mode 0600, missing
// folders made 0700) with the user's identity. A missing or unreadable file
// reads as an invalid QVariant.
QVariant readUserPlist(const QString& profile, const QString& path);
QVariantMap readUserDictionary(const QString& profile, const QString& path);
bool writeUserPlist(const QString& profile, const QString& path, const QVariant& value);
bool removeUserFile(const QString& profile, const QString& path);

// Items a walk left out, kept for the backup job that uses the walk to report:
// a root-owned 0600 file beside the account user's newline list
// ("UnreadableItems.plist", [{path, reason, kind}]; no kind: unreadable). A
// full walk starts the list afresh; the job takes it.
enum class WalkItemKind {
    Unreadable = 0,   // the profile's user may not read it
    RefusedName = 1,  // a file whose name cannot travel (counts as not backed up)
    PassedOver = 2,   // not content to back up: a link, a special file, an empty folder
};
struct WalkItem {
    QString path, reason;
    WalkItemKind kind = WalkItemKind::Unreadable;
};
bool recordUnreadableItem(const QString& user, const QString& path, const QString& reason);
bool recordWalkItems(const QString& user, const QList<WalkItem>& items);
void clearUnreadableItems(const QString& user);
QList<WalkItem> takeWalkItems(const QString& user);

// "MM-dd-yyyy HH:mm:ss" of whole seconds since 1970 in the local time zone.
QString lmdText(qint64 secondsSince1970);

}  // namespace cx::enumeration
