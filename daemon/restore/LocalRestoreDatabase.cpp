#include "daemon/restore/LocalRestoreDatabase.h"

#include <mutex>

namespace cx::restore {
namespace {
std::mutex gMutex;
LocalRestoreDatabaseFactory gFactory;
}  // namespace

void setLocalRestoreDatabaseFactory(LocalRestoreDatabaseFactory f) {
    std::lock_guard<std::mutex> g(gMutex);
    gFactory = std::move(f);
}

std::shared_ptr<LocalRestoreDatabase> openLocalRestoreDatabase(const QString& dbPath, bool dedup, QString* error) {
    LocalRestoreDatabaseFactory f;
    {
        std::lock_guard<std::mutex> g(gMutex);
        f = gFactory;
    }
    if (!f) {
        if (error) *error = QStringLiteral("no local database reader in this daemon");
        return nullptr;
    }
    return f(dbPath, dedup, error);
}

}  // namespace cx::restore
