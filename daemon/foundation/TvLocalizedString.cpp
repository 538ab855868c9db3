#include "daemon/foundation/TvLocalizedString.h"

#include <QVariantMap>
#include <memory>
#include <mutex>

#include "common/platform/Bundle.h"
#include "common/platform/Plist.h"

namespace {

// Once loaded the table is never written; readers take a shared_ptr copy so a
// reset from a test cannot free a table still in use.
std::mutex gLoadMutex;
std::shared_ptr<const QVariantMap> gTable;

std::shared_ptr<const QVariantMap> table() {
    std::lock_guard lock(gLoadMutex);
    if (!gTable) {
        const QString path = cx::platform::Bundle::mainBundle().pathForResource("Localizable", "plist");
        bool ok = false;
        QVariantMap map = cx::platform::Plist::readDictionary(path, &ok);
        if (ok && !map.isEmpty()) gTable = std::make_shared<const QVariantMap>(std::move(map));
    }
    return gTable;
}

}  // namespace

QString TvLocalizedString(const QString& key, const QString&) {
    if (key.isNull()) return QString("");
    const auto t = table();
    if (!t) return key;
    const auto it = t->constFind(key);
    return it == t->constEnd() ? key : it.value().toString();
}

namespace cx::foundation {
void resetLocalizedStringCache() {
    std::lock_guard lock(gLoadMutex);
    gTable.reset();
}
}  // namespace cx::foundation
