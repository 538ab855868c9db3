#include "daemon/localdb/LocalQbaseQueueWrapper.h"

#include <QFileInfo>

#include <chrono>
#include <thread>

#include "common/platform/Clock.h"

#include "daemon/localdb/LocalDatabaseFormat.h"
#include "daemon/localdb/LocalDatabaseSelections.h"

namespace cx::localdb {

namespace {
bool isBusyCode(int code) { return code == cx::sql::kBusy || code == cx::sql::kLocked || code == cx::sql::kCantOpen; }
}  // namespace

std::shared_ptr<LocalQbaseQueueWrapper> LocalQbaseQueueWrapper::initWithDbPathandIsDedupUser(const QString& dbPath,
                                                                                             bool dedup, QString* error) {
    return open(dbPath, dedup, true, error);
}

std::shared_ptr<LocalQbaseQueueWrapper> LocalQbaseQueueWrapper::openExisting(const QString& dbPath, bool dedup,
                                                                             QString* error) {
    if (!QFileInfo(dbPath).isFile()) {
        if (error) *error = QStringLiteral("no local database at %1").arg(dbPath);
        return nullptr;
    }
    return open(dbPath, dedup, false, error);
}

std::shared_ptr<LocalQbaseQueueWrapper> LocalQbaseQueueWrapper::open(const QString& dbPath, bool dedup, bool create,
                                                                     QString* error) {
    QString why;
    const QByteArray key = configuredDatabaseKey(&why);
    if (key.isEmpty()) {
        if (error) *error = why;
        return nullptr;
    }
    if (create && !makeFolder(QFileInfo(dbPath).absolutePath(), error)) return nullptr;
    std::shared_ptr<LocalQbaseQueueWrapper> w(new LocalQbaseQueueWrapper());
    w->path_ = dbPath;
    w->dedup_ = dedup;
    w->queue_ = cx::backupsetdb::DatabaseQueue::open(dbPath, key, error);
    if (!w->queue_) return nullptr;
    bool created = true;
    // Write-ahead mode cannot be switched inside a transaction, so it comes first.
    w->queue_->inDatabase([&](cx::sql::Database& db) {
        if (!hasMainSchema(db) && create) db.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    });
    if (create) {
        w->queue_->inTransaction([&](cx::sql::Database& db) {
            if (hasMainSchema(db)) return true;
            created = createMainSchema(db, dedup);
            return created;
        });
    } else {
        w->queue_->inDatabase([&](cx::sql::Database& db) { created = hasMainSchema(db); });
    }
    if (!created) {
        if (error) *error = QStringLiteral("%1 holds no local file database").arg(dbPath);
        return nullptr;
    }
    w->background_ = std::make_unique<cx::platform::SerialQueue>(QStringLiteral("LocalQbaseQueue"));
    return w;
}

LocalQbaseQueueWrapper::~LocalQbaseQueueWrapper() {
    if (background_) {
        background_->cancelAllOperations();
        background_.reset();
    }
    if (queue_) queue_->close();
}

void LocalQbaseQueueWrapper::updateLocalDatabaseoperationType(const QVariantList& batch, int operationType) {
    if (operationType == 0) {
        localDBInsertOperation(batch);
    } else if (operationType == 1) {
        QStringList paths;
        for (const QVariant& v : batch) paths << v.toString();
        localDBDeleteOperation(paths);
    }
}

cx::platform::SerialQueue::TaskPtr LocalQbaseQueueWrapper::localDBInsertOperation(const QVariantList& rows,
                                                                                 std::shared_ptr<BatchResult> result) {
    return background_->submit([this, rows, result] {
        const BatchResult r = writeRows(rows);
        if (result) *result = r;
    });
}

LocalQbaseQueueWrapper::BatchResult LocalQbaseQueueWrapper::writeRows(const QVariantList& rows) {
    BatchResult out;
    for (int attempt = 1; attempt <= kBusyAttempts; ++attempt) {
        out = {};
        bool busy = false;
        const bool ran = queue_->inDatabase([&](cx::sql::Database& db) {
            // Take the write lock first: a locked database then fails once, not at every statement.
            cx::sql::Transaction tx(db, true);
            if (!tx.isActive()) {
                busy = isBusyCode(db.lastErrorCode());
                out.reason = db.lastErrorMessage();
                return;
            }
            auto traceBusy = [&](int code) {
                if (isBusyCode(code)) interactiveTrace(QStringLiteral("local db Error : %1").arg(db.lastErrorMessage()));
            };
            for (const QVariant& row : rows) {
                const RowResult r = writeFileRow(db, row.toList(), dedup_, traceBusy);
                traceBusy(r.code);
                if (r.written) continue;
                if (isBusyCode(r.code)) {
                    busy = true;
                    out.reason = db.lastErrorMessage();
                    return;
                }
                if (r.code != cx::sql::kOk) {
                    out.lasting = true;
                    out.reason = r.problem.isEmpty() ? db.lastErrorMessage() : r.problem;
                    return;
                }
                // A row the format refuses (bad path, case clash): that file only.
                ++out.failedRows;
                if (out.reason.isEmpty()) out.reason = r.problem;
                daemonTrace(QStringLiteral("Local database row not written: %1").arg(r.problem));
            }
            if (!tx.commit()) {
                busy = true;
                out.reason = db.lastErrorMessage();
                return;
            }
            db.exec(QStringLiteral("PRAGMA shrink_memory;"));
        });
        if (!ran) {
            out.lasting = true;
            out.reason = QStringLiteral("the local database %1 is closed").arg(path_);
        }
        if (!busy || out.lasting) break;
        daemonTrace(QStringLiteral("Local database busy (attempt %1 of %2): %3").arg(attempt).arg(kBusyAttempts).arg(out.reason));
        if (attempt == kBusyAttempts) {
            out.lasting = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(cx::platform::Clock::instance().scaledMs(kBusyRetryWaitMs)));
    }
    if (out.lasting) {
        out.failedRows = int(rows.size());
        out.reason = QStringLiteral("The local database %1 could not be written: %2").arg(path_, out.reason);
        daemonTrace(out.reason);
    }
    return out;
}

bool LocalQbaseQueueWrapper::localDBDeleteOperation(const QStringList& paths) {
    QString reason;
    for (int attempt = 1; attempt <= kBusyAttempts; ++attempt) {
        bool busy = false, done = false;
        const bool ran = queue_->inDatabase([&](cx::sql::Database& db) {
            cx::sql::Transaction tx(db, true);
            if (!tx.isActive()) {
                busy = isBusyCode(db.lastErrorCode());
                reason = db.lastErrorMessage();
                return;
            }
            for (const QString& p : paths) {
                // A path that is not there is no failure; a database that gives way is.
                if (!deletePathFromMainTables(db, p) && isBusyCode(db.lastErrorCode())) {
                    busy = true;
                    reason = db.lastErrorMessage();
                    return;
                }
            }
            if (!tx.commit()) {
                busy = isBusyCode(db.lastErrorCode());
                reason = db.lastErrorMessage();
                return;
            }
            done = true;
        });
        if (done) return true;
        if (!ran) reason = QStringLiteral("the local database %1 is closed").arg(path_);
        if (!ran || !busy || attempt == kBusyAttempts) break;
        daemonTrace(QStringLiteral("Local database busy at a delete (attempt %1 of %2): %3").arg(attempt).arg(kBusyAttempts).arg(reason));
        std::this_thread::sleep_for(std::chrono::milliseconds(cx::platform::Clock::instance().scaledMs(kBusyRetryWaitMs)));
    }
    daemonTrace(QStringLiteral("Rows of %1 paths not removed from the local database %2: %3").arg(paths.size()).arg(path_, reason));
    return false;
}

void LocalQbaseQueueWrapper::setDelegate(std::shared_ptr<LocalQueryDelegate> d) {
    std::lock_guard<std::mutex> g(delegateMutex_);
    delegate_ = std::move(d);
}

void LocalQbaseQueueWrapper::selectQueryLocalDatabase(const QVariantMap& request) {
    QString error;
    const auto rows = selectQueryLocalDatabase(request, &error);
    std::shared_ptr<LocalQueryDelegate> d;
    {
        std::lock_guard<std::mutex> g(delegateMutex_);
        d = delegate_;
    }
    if (rows && d) d->queryFinishedWithOutput(*rows);
}

std::optional<QVariantList> LocalQbaseQueueWrapper::selectQueryLocalDatabase(const QVariantMap& request, QString* error) {
    bool ok = false;
    const int kind = request.value(QStringLiteral("operationType")).toInt(&ok);
    const QVariant data = request.value(QStringLiteral("data"));
    std::optional<QVariantList> out;
    switch (ok ? kind : -1) {
    case 2: out = selectQueryForFolderVersionRestore(data.toMap()); break;
    case 3: out = selectQueryForFile(data.toMap()); break;
    case 4: out = selectQueryForRooth(data.toMap()); break;
    case 5:
        out = selectQueryForFolderRestoreisRTOEnabled(data.toString(), request.value(QStringLiteral("RTO_ENABLED")).toBool());
        break;
    default:
        if (error) *error = QStringLiteral("unknown local selection %1").arg(request.value(QStringLiteral("operationType")).toString());
        return std::nullopt;
    }
    if (!out && error) *error = QStringLiteral("the local database %1 could not be read").arg(path_);
    return out;
}

std::optional<QVariantList> LocalQbaseQueueWrapper::selectQueryForFolderVersionRestore(const QVariantMap& data) {
    const QString root = data.value(QStringLiteral("RootPath")).toString();
    bool ok = false;
    const qint64 version = data.value(QStringLiteral("folderVersionInfo")).toString().toLongLong(&ok);
    if (root.isEmpty() || !ok) {
        daemonTrace(QStringLiteral("Failed to execute query: %1").arg(QStringLiteral("folder version request without root or version")));
        return std::nullopt;
    }
    daemonTrace(QStringLiteral("sqlString: %1 ").arg(QStringLiteral("folder version > %1 under %2").arg(version).arg(root)));
    QVariantList rows;
    bool failed = false;
    QString message;
    const bool ran = queue_->inDatabase([&](cx::sql::Database& db) {
        rows = searchEncryptedNameInsidePathForFolderVersion(db, root, version, &failed);
        if (failed) message = db.lastErrorMessage();
    });
    if (!ran || failed) {
        daemonTrace(QStringLiteral("Failed to execute query: %1").arg(message));
        return std::nullopt;
    }
    return rows;
}

std::optional<QVariantList> LocalQbaseQueueWrapper::selectQueryForFile(const QVariantMap& data) {
    if (data.size() != 1) return std::nullopt;
    QVariantList rows;
    bool failed = false;
    const bool ran = queue_->inDatabase([&](cx::sql::Database& db) {
        rows = searchEncryptedNameForPaths(db, data.firstKey(), data.first().toStringList(), &failed);
    });
    if (!ran || failed) return std::nullopt;
    return rows;
}

std::optional<QVariantList> LocalQbaseQueueWrapper::selectQueryForRooth(const QVariantMap& data) {
    const QString key = data.value(QStringLiteral("SearchKey")).toString();
    const QString root = data.value(QStringLiteral("PathRootForSearch")).toString();
    if (root.isEmpty()) return std::nullopt;
    QVariantList rows;
    bool failed = false;
    const bool ran = queue_->inDatabase([&](cx::sql::Database& db) { rows = searchForKeyInsidePath(db, key, root, &failed); });
    if (!ran || failed) return std::nullopt;
    return rows;
}

std::optional<QVariantList> LocalQbaseQueueWrapper::selectQueryForFolderRestoreisRTOEnabled(const QString& folder, bool rto) {
    if (folder.isEmpty()) return std::nullopt;
    QVariantList rows;
    bool failed = false;
    const bool ran = queue_->inDatabase([&](cx::sql::Database& db) { rows = searchEncryptedNameInsidePath(db, folder, rto, &failed, true); });
    if (!ran || failed) return std::nullopt;
    return rows;
}

}  // namespace cx::localdb
