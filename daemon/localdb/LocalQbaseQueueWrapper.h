#pragma once
// One local file database behind a serial database queue, so the local-backup
// updater, delete requests and the restore search share one open file: insert
// batches run in order on a background queue of width one, delete batches and
// the restore selections on the caller's thread.
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <memory>
#include <mutex>

#include "daemon/backupsetdb/DatabaseQueue.h"
#include "common/platform/SerialQueue.h"
#include "daemon/restore/LocalRestoreDatabase.h"

namespace cx::localdb {

// Receives the answers of queries (the rows, or a failure text).
class LocalQueryDelegate {
public:
    virtual ~LocalQueryDelegate() = default;
    virtual void queryFinishedWithOutput(const QVariant& output) = 0;
    virtual void queryFailedWithError(const QString&) {}
};

class LocalQbaseQueueWrapper : public cx::restore::LocalRestoreDatabase {
public:
    // Opens (creating) the database at `dbPath`, its folder and its schema.
    // nullptr with the reason when the file cannot be opened or keyed (a wrong
    // key or a damaged file is left as it is).
    static std::shared_ptr<LocalQbaseQueueWrapper> initWithDbPathandIsDedupUser(const QString& dbPath, bool dedup,
                                                                                QString* error = nullptr);
    // The same for a database that must already exist (readers never create one).
    static std::shared_ptr<LocalQbaseQueueWrapper> openExisting(const QString& dbPath, bool dedup, QString* error = nullptr);
    ~LocalQbaseQueueWrapper() override;

    // 0: insert batch (rows of the direct batch layout); 1: delete batch (paths); other: nothing.
    void updateLocalDatabaseoperationType(const QVariantList& batch, int operationType);
    // What became of one insert batch.
    struct BatchResult {
        int failedRows = 0;  // rows not in the database
        bool lasting = false;  // the whole batch was refused (disk full, I/O, still locked)
        QString reason;
    };
    // Queues one transaction writing the rows; returns at once with the queued
    // operation, which fills `result` (when given) before it ends.
    cx::platform::SerialQueue::TaskPtr localDBInsertOperation(const QVariantList& rows,
                                                              std::shared_ptr<BatchResult> result = {});
    // Writes the rows in one transaction on the caller's thread; a busy or locked
    // database is waited for and the batch tried again, a lasting error rolls the
    // whole batch back.
    BatchResult writeRows(const QVariantList& rows);
    static constexpr int kBusyAttempts = 3;
    static constexpr int kBusyRetryWaitMs = 2000;
    // Deletes the paths in one transaction; returns when done. A busy or locked
    // database is waited for and tried again like a batch; false (traced) when
    // the rows could not be removed.
    bool localDBDeleteOperation(const QStringList& paths);

    // Runs the selection of a restore request and hands the rows to the delegate
    // (nothing on failure or for an unknown kind).
    void selectQueryLocalDatabase(const QVariantMap& request);
    std::optional<QVariantList> selectQueryLocalDatabase(const QVariantMap& request, QString* error) override;

    std::optional<QVariantList> selectQueryForFolderVersionRestore(const QVariantMap& data);
    std::optional<QVariantList> selectQueryForFile(const QVariantMap& data);
    std::optional<QVariantList> selectQueryForRooth(const QVariantMap& data);
    std::optional<QVariantList> selectQueryForFolderRestoreisRTOEnabled(const QString& folder, bool rto);

    void setDelegate(std::shared_ptr<LocalQueryDelegate> d);
    bool isDedupUser() const { return dedup_; }
    void setIsDedupUser(bool v) { dedup_ = v; }
    QString path() const { return path_; }
    // Runs a block on the database queue (reads of tests and tools).
    bool inDatabase(const std::function<void(cx::sql::Database&)>& block) { return queue_->inDatabase(block); }

private:
    LocalQbaseQueueWrapper() = default;
    static std::shared_ptr<LocalQbaseQueueWrapper> open(const QString& dbPath, bool dedup, bool create, QString* error);

    std::shared_ptr<cx::backupsetdb::DatabaseQueue> queue_;
    std::unique_ptr<cx::platform::SerialQueue> background_;
    std::mutex delegateMutex_;
    std::shared_ptr<LocalQueryDelegate> delegate_;
    QString path_;
    bool dedup_ = false;
};

}  // namespace cx::localdb
