#include "daemon/oplogs/DefaultEncryptionKeyCheck.h"

#include "common/SafeNames.h"
#include "common/platform/Plist.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvLocalizedString.h"

namespace cx::oplogs {

bool isDefaultKeySetForUser(const QString& user) {
    if (!cx::isSafePathComponent(user)) return false;
    const QString path = cx::PathRules::fillStandardized(TvLocalizedString("DefaultKeyPath"), {user});
    bool ok = false;
    const QVariant plist = cx::platform::Plist::readFile(path, &ok);
    if (!ok) return false;
    const QVariant entry = plist.toMap().value(user);
    return entry.typeId() == QMetaType::QString && entry.toString() == QLatin1String("DEFAULT");
}

}  // namespace cx::oplogs
