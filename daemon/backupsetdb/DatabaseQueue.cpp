#include "daemon/backupsetdb/DatabaseQueue.h"

#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1
#endif
#include <sqlcipher/sqlite3.h>

namespace cx::backupsetdb {

std::shared_ptr<DatabaseQueue> DatabaseQueue::open(const QString& path, const QByteArray& key, QString* error,
                                                   int* code, std::shared_ptr<const void> keepAlive,
                                                   const cx::sql::CipherSettings& cipher) {
    std::shared_ptr<DatabaseQueue> q(new DatabaseQueue());
    q->path_ = path;
    q->keepAlive_ = std::move(keepAlive);
    if (!q->db_.open(path, key, true, cipher)) {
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

namespace {
// Takes the queue's lock, counting the time spent waiting for it.
std::unique_lock<std::recursive_mutex> take(std::recursive_mutex& m, std::atomic<int>& waiting) {
    std::unique_lock lock(m, std::try_to_lock);
    if (lock.owns_lock()) return lock;
    ++waiting;
    lock.lock();
    --waiting;
    return lock;
}
}  // namespace

bool DatabaseQueue::inDatabase(const std::function<void(cx::sql::Database&)>& block) {
    if (stopped_) return false;
    auto lock = take(mutex_, waiting_);
    if (stopped_ || !db_.isOpen()) return false;
    block(db_);
    return true;
}

bool DatabaseQueue::inTransaction(const std::function<bool(cx::sql::Database&)>& block) {
    if (stopped_) return false;
    auto lock = take(mutex_, waiting_);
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

struct DatabaseQueue::Checkpointer {
    cx::sql::Database db;
    int pages = 0;
    std::mutex mutex;
    std::condition_variable wake;
    bool due = false;
    bool quit = false;
    int lastFrames = 0;  // log size at the last request (writer's thread only)
    std::thread thread;
};

bool DatabaseQueue::startBackgroundCheckpoints(const QByteArray& key, int pages) {
    std::lock_guard lock(mutex_);
    if (checkpointer_ || !db_.isOpen() || pages <= 0) return checkpointer_ != nullptr;
    auto c = std::make_unique<Checkpointer>();
    if (!c->db.open(db_.path(), key, false, db_.cipherSettings())) return false;
    c->pages = pages;
    Checkpointer* raw = c.get();
    c->thread = std::thread([raw] {
        std::unique_lock l(raw->mutex);
        for (;;) {
            raw->wake.wait(l, [raw] { return raw->due || raw->quit; });
            if (raw->quit) return;
            raw->due = false;
            l.unlock();
            // PASSIVE: never waits for the writer or readers; what it cannot
            // copy now is copied by the next round.
            raw->db.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"));
            l.lock();
        }
    });
    checkpointer_ = std::move(c);
    // Replaces the automatic checkpoint of this connection.
    sqlite3_wal_hook(db_.handle(), &DatabaseQueue::walHook, this);
    return true;
}

int DatabaseQueue::walHook(void* self, sqlite3*, const char*, int frames) {
    auto* q = static_cast<DatabaseQueue*>(self);
    Checkpointer* c = q->checkpointer_.get();
    if (!c) return SQLITE_OK;
    // The log restarts from its beginning once it was copied completely.
    if (frames < c->lastFrames) c->lastFrames = 0;
    if (frames - c->lastFrames >= c->pages) {
        c->lastFrames = frames;
        {
            std::lock_guard l(c->mutex);
            c->due = true;
        }
        c->wake.notify_one();
    }
    return SQLITE_OK;
}

void DatabaseQueue::stopCheckpointer() {
    if (!checkpointer_) return;
    if (db_.isOpen()) sqlite3_wal_hook(db_.handle(), nullptr, nullptr);
    {
        std::lock_guard l(checkpointer_->mutex);
        checkpointer_->quit = true;
    }
    checkpointer_->wake.notify_one();
    if (checkpointer_->thread.joinable()) checkpointer_->thread.join();
    checkpointer_->db.close();
    checkpointer_.reset();
}

void DatabaseQueue::close() {
    std::lock_guard lock(mutex_);
    stopCheckpointer();
    db_.close();
}

}  // namespace cx::backupsetdb
