#pragma once
// What a local restore asks of a destination's local file database. The
// database code sits above the restore code, so it installs its implementation
// here at start-up (and tests install theirs).
#include <QByteArray>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

namespace cx::restore {

class LocalRestoreDatabase {
public:
    virtual ~LocalRestoreDatabase() = default;
    // One restore selection ({"operationType": 2|3|4|5, "data": ..., "RTO_ENABLED"}).
    // The rows, or nothing with *error set when the database cannot be read.
    virtual std::optional<QVariantList> selectQueryLocalDatabase(const QVariantMap& request, QString* error) = 0;
};

// dbPath: the ".tvenc" file; dedup: the account kind.
using LocalRestoreDatabaseFactory =
    std::function<std::shared_ptr<LocalRestoreDatabase>(const QString& dbPath, bool dedup, QString* error)>;
void setLocalRestoreDatabaseFactory(LocalRestoreDatabaseFactory f);
std::shared_ptr<LocalRestoreDatabase> openLocalRestoreDatabase(const QString& dbPath, bool dedup, QString* error);

}  // namespace cx::restore
