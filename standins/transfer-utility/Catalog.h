// The stand-in server's catalogue: accounts, devices, entries, versions and the
// content store of one state root. Every change happens inside a SQLite write
// transaction, so several runs against one account at once stay consistent; an
// upload may put several files in one transaction (a batch, see store()).
#pragma once

#include "standins/transfer-utility/Sql.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

struct sqlite3;

namespace cx::standin {

struct Account {
    std::string name;
    std::string salt, passwordHash;
    std::string keyType = "DEFAULT";
    std::string keyHash;
    int kind = 0;
    std::string status = "active";
    int64_t quota = 0;  // 0: no limit
    int64_t used = 0;
    // Settings the account queries answer with.
    int64_t hlimit = 0;
    bool dedupEnabled = true;
    std::string dbType = "new db";
    int64_t nAcc = 0, dbSize = 0, rcId = 1;
    int64_t lastRecreateNs = 0;
    int64_t uploadRate = 1250000;  // bytes per second
    int64_t lastIndex = 0;         // newest change index (read only)
};

struct Device {
    std::string account, id, nickName;
    bool deleted = false;
    std::string uid, os, loc, serverRoot, bucketType = "D";
    int64_t ctime = 0;  // seconds since 1970
    std::string ip;
};

// One entry seen through a view of the space (live, trash or an instant).
struct EntryRow {
    int64_t id = 0;
    std::string path, kind;  // kind "F" file, "L" link, "D" folder
    int inTrash = 0;
    int ver = 0;  // files: the version the view shows
    int64_t size = 0, mtime = 0;
};

enum class ViewKind { Live, Trash, Snapshot };
struct View {
    ViewKind kind = ViewKind::Live;
    int64_t atMicros = 0;  // Snapshot: the instant, microseconds since 1970
};

struct VersionRow {
    int ver = 0;
    int64_t size = 0, mtime = 0, storedMicros = 0;
    std::string md5;
};

enum class RenameOutcome { Renamed, OldMissing, NewExists, Failed };

struct StoredVersion {
    int64_t entry = 0;
    int64_t rowId = 0;
    std::string kind;  // "F" file, "L" symbolic link
    int ver = 0;
    int64_t size = 0, mtime = 0;
    int mode = 0644;
    std::string md5, object;
};

enum class StoreOutcome { Stored, InSync, OverQuota, Failed };

struct StoreRequest {
    std::string account, device, path, kind;
    int64_t size = 0, mtime = 0;
    int mode = 0644;
    std::string md5;
    std::string tempFile;  // content, in the store's temporary folder; consumed
    std::string fullPathSeekId;
    std::string origin = "backup";
    int maxVersions = 30;
};

struct StoreResult {
    StoreOutcome outcome = StoreOutcome::Failed;
    int version = 0;
    int64_t addedBytes = 0;
    std::string why;
};

class Catalog {
public:
    ~Catalog();
    static std::unique_ptr<Catalog> open(const std::string& stateRoot, std::string* why);
    const std::string& root() const { return root_; }
    std::string tempFolder() const { return root_ + "/objects/tmp"; }

    std::optional<Account> account(const std::string& name);
    bool putAccount(const Account& a);
    bool setAccountStatus(const std::string& name, const std::string& status);
    bool setAccountQuota(const std::string& name, int64_t quota);
    std::optional<Device> device(const std::string& account, const std::string& id);
    std::vector<Device> devices(const std::string& account);  // in creation order
    bool putDevice(const Device& d);
    bool setAccountSetting(const std::string& name, const std::string& column, const std::string& value);

    std::optional<StoredVersion> live(const std::string& account, const std::string& device, const std::string& path);
    // ver 0: the current version; trash: the newest trashed entry of the path.
    std::optional<StoredVersion> version(const std::string& account, const std::string& device,
                                         const std::string& path, bool trash, int ver);
    StoreResult store(const StoreRequest& r);

    // Batches: after beginBatches(), store() leaves its write transaction open and
    // keeps each file in a savepoint of its own, so a failed file still changes
    // nothing; commitBatch() makes every file stored since then permanent at once.
    // Nothing stored in a batch may be reported before commitBatch() returned true.
    void beginBatches() { batching_ = true; }
    bool batchOpen() const { return inBatch_; }
    int batchFiles() const { return batchFiles_; }
    std::chrono::steady_clock::duration batchAge() const {
        return inBatch_ ? std::chrono::steady_clock::now() - batchStart_ : std::chrono::steady_clock::duration{};
    }
    bool commitBatch(std::string* why);
    // Consecutive lookups outside a batch share one read transaction (one snapshot and
    // lock in place of one per lookup); store() and commitBatch() end it first.
    void beginRead();
    void endRead();
    // Another process is waiting for the write lock (see busyWait in Catalog.cpp).
    bool othersWaiting();
    // After a batch ended for a waiting process: waits (bounded) until it got its turn.
    void yieldToWaiters();
    std::string objectPath(const std::string& object) const;

    // One line per version (see the protocol document, admin "dump").
    std::string dump(const std::string& account);

    // Browsing. Entries strictly below `folder` seen through the view, in row-id
    // order, starting after `afterId`; the callback returns false to stop.
    // Folders appear only in the live and trash views (as stored entries).
    void forEachBelow(const std::string& account, const std::string& device, const std::string& folder,
                      const View& view, int64_t afterId, const std::function<bool(const EntryRow&)>& fn);
    // The entry at one path in the view (newest trashed entry for the trash view).
    std::optional<EntryRow> entryAt(const std::string& account, const std::string& device, const std::string& path,
                                    const View& view);
    std::vector<VersionRow> versions(const std::string& account, const std::string& device, const std::string& path,
                                     bool trash);
    int64_t liveFileCount(const std::string& account);

    // Mutations; each is one transaction and appends to the change log.
    // Moves an item (a folder with everything below it) to the trash; returns
    // the paths moved, the item first, or nullopt when nothing live is there.
    std::optional<std::vector<std::string>> moveToTrash(const std::string& account, const std::string& device,
                                                        const std::string& path);
    // Purges trashed items (the path and everything below it; "" = the whole
    // trash) and frees their content; returns the purged paths, item first.
    std::optional<std::vector<std::string>> purge(const std::string& account, const std::string& device,
                                                  const std::string& path);
    // Puts a trashed item back; returns the path it got (a clash keeps both).
    std::optional<std::string> putBack(const std::string& account, const std::string& device, const std::string& path);
    RenameOutcome rename(const std::string& account, const std::string& device, const std::string& from,
                         const std::string& to);
    // false: something live is already there.
    bool createFolder(const std::string& account, const std::string& device, const std::string& path);
    // Stores version `ver` of a live file again as its newest version.
    StoreResult makeCurrent(const std::string& account, const std::string& device, const std::string& path, int ver,
                            int maxVersions);

private:
    explicit Catalog(std::string root) : root_(std::move(root)) {}
    bool exec(const char* sql);
    bool execKept(const char* sql);  // through the statement cache: for statements run per file
    bool ensureFolders(const std::string& account, const std::string& device, const std::string& folder,
                       int64_t mtime, int64_t change);
    int64_t appendChange(const std::string& account, const std::string& device, const std::string& path,
                         const std::string& oldPath, int inTrash, const std::string& origin);
    bool releaseObject(const std::string& account, const std::string& object, int64_t* delta,
                       std::vector<std::string>* unlinkAfter);
    static int busyWait(void* self, int count);
    static int lockTaken(void* self);
    void setWaiting(bool on);
    std::string root_;
    sqlite3* db_ = nullptr;
    StmtCache cache_;
    int turnFd_ = -1;  // byte 0 read-locked while this process waits for the write lock
    bool waiting_ = false;
    std::chrono::steady_clock::time_point busySince_{};
    bool batching_ = false, inBatch_ = false, reading_ = false;
    bool mapped_ = false;  // catalogue read through a memory mapping
    int batchFiles_ = 0;
    std::chrono::steady_clock::time_point batchStart_{};
    std::vector<std::string> unlinkAtCommit_;  // objects a batch stopped referencing
    std::string batchLost_;                    // why the open batch was rolled back
    std::unordered_set<std::string> knownFolders_;  // live folders seen in the open batch
};

std::string randomHex(size_t bytes);
int64_t nowMicros();
std::string parentPath(const std::string& path);  // "/a/b" -> "/a", "/a" -> "/"
// Thumbnail side entries: "<file>_THINT", "_THSML", "_THTIN", "_THVID".
bool isThumbnailName(const std::string& path);
std::string secretHash(const std::string& salt, const std::string& secret);

}  // namespace cx::standin
