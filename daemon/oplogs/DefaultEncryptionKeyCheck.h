#pragma once
// Whether an account uses the default encryption key: its entry in the
// "DefaultKeyPath" plist is exactly "DEFAULT". Runs of the transfer utility
// for such accounts get no private-key argument.
#include <QString>

namespace cx::oplogs {

// False for a missing or unreadable plist, a missing entry, any other text,
// and an account name that cannot fill a path.
bool isDefaultKeySetForUser(const QString& user);

}  // namespace cx::oplogs
