#include "daemon/foundation/Pacing.h"

#include "common/platform/Plist.h"
#include "daemon/foundation/TvLocalizedString.h"

namespace cx::foundation {

bool fixedPausesWanted() {
    const QVariantMap s =
        cx::platform::Plist::readDictionary(TvLocalizedString(QStringLiteral("FileEnumerationSettings")));
    return s.value(QStringLiteral("fixedpauses")).toBool();
}

}  // namespace cx::foundation
