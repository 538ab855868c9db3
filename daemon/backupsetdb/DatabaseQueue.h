#pragma once
// A database queue: one keyed database file behind a lock, so that every block
// handed to it runs alone, either plainly or inside a transaction. Once stopped
// (or closed) it skips the work it is given and says so.
#include "common/sqlcipher/SqlCipher.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace cx::backupsetdb {

class DatabaseQueue {
public:
    // Opens (creating) the file; nullptr and an error text when it cannot be
    // opened or the key does not fit. Nothing on disk is removed on failure.
    // keepAlive stays held as long as the queue (the folder descriptor the path
    // goes through). cipher.pageSize is that of a new file; an existing file
    // keeps the page size it has.
    static std::shared_ptr<DatabaseQueue> open(const QString& path, const QByteArray& key,
                                               QString* error = nullptr, int* code = nullptr,
                                               std::shared_ptr<const void> keepAlive = {},
                                               const cx::sql::CipherSettings& cipher = {});
    ~DatabaseQueue();

    // False (and the block not run) when the queue is stopped or closed.
    bool inDatabase(const std::function<void(cx::sql::Database&)>& block);
    // Runs the block between BEGIN and COMMIT; the block returns false to roll back.
    bool inTransaction(const std::function<bool(cx::sql::Database&)>& block);

    // Write-ahead log upkeep off the writer's path: the writer's own automatic
    // checkpoint is switched off and a second connection (opened with key)
    // copies the log back into the file on its own thread whenever a commit
    // leaves at least `pages` new pages in the log. False (and the automatic
    // checkpoint kept) when that connection cannot be opened.
    bool startBackgroundCheckpoints(const QByteArray& key, int pages);

    void stop() { stopped_ = true; }
    bool isStopped() const { return stopped_; }
    void close();
    QString path() const { return path_; }
    // Threads waiting for the queue while another one holds it.
    int waiting() const { return waiting_.load(); }

private:
    DatabaseQueue() = default;
    std::recursive_mutex mutex_;
    cx::sql::Database db_;
    QString path_;
    std::atomic<bool> stopped_{false};
    std::shared_ptr<const void> keepAlive_;
    bool inTransaction_ = false;
    std::atomic<int> waiting_{0};

    struct Checkpointer;
    static int walHook(void* self, sqlite3*, const char*, int frames);
    void stopCheckpointer();
    std::unique_ptr<Checkpointer> checkpointer_;
};

}  // namespace cx::backupsetdb
