#include "daemon/backupsetdb/DatabaseQueue.h"

namespace cx::backupsetdb {

std::shared_ptr<DatabaseQueue> DatabaseQueue::open(const QString& path, const QByteArray& key, QString* error,
                                                   int* code, std::shared_ptr<const void> keepAlive) {
    std::shared_ptr<DatabaseQueue> q(new DatabaseQueue());
    q->path_ = path;
    q->keepAlive_ = std::move(keepAlive);
    if (!q->db_.open(path, key, true)) {
        if (code) *code = q->db_.lastCode();
        if (error) {
            *error = q->db_.lastCode() == cx::sql::kNotADb
                         ? QStringLiteral("%1: wrong database key or not a database").arg(path)
                         : q->db_.lastCode() == cx::sql::kCantOpen && q->db_.refusedLink()
                         ? QStringLiteral("%1: a symbolic link stands for the database or its journal; database refused").arg(path)
                         : QStringLiteral("%1: cannot open database (code %2)").arg(path).arg(q->db_.lastCode());
        }
        return nullptr;
    }
    return q;
}

DatabaseQueue::~DatabaseQueue() { close(); }

bool DatabaseQueue::inDatabase(const std::function<void(cx::sql::Database&)>& block) {
    if (stopped_) return false;
    std::lock_guard lock(mutex_);
    if (stopped_ || !db_.isOpen()) return false;
    block(db_);
    return true;
}

bool DatabaseQueue::inTransaction(const std::function<bool(cx::sql::Database&)>& block) {
    if (stopped_) return false;
    std::lock_guard lock(mutex_);
    if (stopped_ || !db_.isOpen()) return false;
    if (inTransaction_) {
        // Already inside this queue's transaction on this thread: join it.
        return block(db_);
    }
    cx::sql::Transaction tx(db_);
    inTransaction_ = true;
    const bool keep = block(db_);
    inTransaction_ = false;
    if (!tx.isActive()) return false;
    if (keep) return tx.commit();
    tx.rollback();
    return true;
}

void DatabaseQueue::close() {
    std::lock_guard lock(mutex_);
    db_.close();
}

}  // namespace cx::backupsetdb
