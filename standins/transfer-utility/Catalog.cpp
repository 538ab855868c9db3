#include "standins/transfer-utility/Catalog.h"

#include "standins/transfer-utility/Common.h"
#include "standins/transfer-utility/Sql.h"

#include <sys/random.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cx::standin {

int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS accounts(name TEXT PRIMARY KEY COLLATE NOCASE, salt TEXT, pw_hash TEXT,
  key_type TEXT, key_hash TEXT, kind INTEGER, status TEXT, quota INTEGER, used INTEGER DEFAULT 0,
  next_change INTEGER DEFAULT 1);
CREATE TABLE IF NOT EXISTS devices(account TEXT COLLATE NOCASE, device_id TEXT, nick TEXT,
  deleted INTEGER DEFAULT 0, PRIMARY KEY(account, device_id));
CREATE TABLE IF NOT EXISTS entries(id INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT COLLATE NOCASE,
  device TEXT, path TEXT, kind TEXT, in_trash INTEGER DEFAULT 0, change_index INTEGER, origin TEXT,
  fullpath_seekid TEXT);
CREATE UNIQUE INDEX IF NOT EXISTS entries_live ON entries(account, device, path) WHERE in_trash = 0;
CREATE INDEX IF NOT EXISTS entries_path ON entries(account, device, path);
CREATE TABLE IF NOT EXISTS versions(entry INTEGER, ver INTEGER, size INTEGER, mtime INTEGER, mode INTEGER,
  md5 TEXT, object TEXT, stored_us INTEGER, soft_link INTEGER DEFAULT 0, PRIMARY KEY(entry, ver));
CREATE TABLE IF NOT EXISTS account_objects(account TEXT COLLATE NOCASE, object TEXT, size INTEGER,
  refs INTEGER, PRIMARY KEY(account, object));
CREATE INDEX IF NOT EXISTS account_objects_object ON account_objects(object);
CREATE TABLE IF NOT EXISTS changes(account TEXT COLLATE NOCASE, idx INTEGER, device TEXT, path TEXT,
  oldpath TEXT, in_trash INTEGER, origin TEXT, PRIMARY KEY(account, idx));
)";

// The layout's number in the file's user_version: a catalogue already at it skips the
// schema transaction on open (one read in place of a write lock per run). Raise it
// with every change to kSchema or kAddedColumns.
constexpr int kLayoutVersion = 1;

// Columns added after the first layout; adding one that exists fails harmlessly.
const char* kAddedColumns[] = {
    "ALTER TABLE entries ADD COLUMN mtime INTEGER DEFAULT 0",
    "ALTER TABLE entries ADD COLUMN trashed_us INTEGER",
    "ALTER TABLE accounts ADD COLUMN hlimit INTEGER DEFAULT 0",
    "ALTER TABLE accounts ADD COLUMN dedup_enabled INTEGER DEFAULT 1",
    "ALTER TABLE accounts ADD COLUMN db_type TEXT DEFAULT 'new db'",
    "ALTER TABLE accounts ADD COLUMN n_acc INTEGER DEFAULT 0",
    "ALTER TABLE accounts ADD COLUMN db_size INTEGER DEFAULT 0",
    "ALTER TABLE accounts ADD COLUMN rc_id INTEGER DEFAULT 1",
    "ALTER TABLE accounts ADD COLUMN last_recreate_ns INTEGER DEFAULT 0",
    "ALTER TABLE accounts ADD COLUMN upload_rate INTEGER DEFAULT 1250000",
    "ALTER TABLE devices ADD COLUMN uid TEXT DEFAULT ''",
    "ALTER TABLE devices ADD COLUMN os TEXT DEFAULT ''",
    "ALTER TABLE devices ADD COLUMN loc TEXT DEFAULT ''",
    "ALTER TABLE devices ADD COLUMN server_root TEXT DEFAULT ''",
    "ALTER TABLE devices ADD COLUMN bucket_type TEXT DEFAULT 'D'",
    "ALTER TABLE devices ADD COLUMN ctime INTEGER DEFAULT 0",
    "ALTER TABLE devices ADD COLUMN ip TEXT DEFAULT ''",
    "ALTER TABLE devices ADD COLUMN seq INTEGER DEFAULT 0",
};


}  // namespace

namespace {
const char* kDeviceColumns =
    "SELECT account, device_id, nick, deleted, uid, os, loc, server_root, bucket_type, ctime, ip";
Device readDevice(Stmt& s) {
    Device d;
    d.account = s.text(0);
    d.id = s.text(1);
    d.nickName = s.text(2);
    d.deleted = s.i64(3) != 0;
    d.uid = s.text(4);
    d.os = s.text(5);
    d.loc = s.text(6);
    d.serverRoot = s.text(7);
    d.bucketType = s.text(8);
    d.ctime = s.i64(9);
    d.ip = s.text(10);
    return d;
}
}  // namespace

std::string randomHex(size_t bytes) {
    // Straight from the kernel: the library's generator would set up its
    // providers first, a cost every short run would pay.
    std::string raw(bytes, '\0');
    for (size_t got = 0; got < bytes;) {
        const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n > 0) got += size_t(n);
        else if (n < 0 && errno != EINTR) std::abort();  // no randomness: never hand out a guessable value
    }
    static const char* d = "0123456789abcdef";
    std::string s;
    for (char c : raw) {
        s.push_back(d[static_cast<unsigned char>(c) >> 4]);
        s.push_back(d[static_cast<unsigned char>(c) & 15]);
    }
    return s;
}

std::string secretHash(const std::string& salt, const std::string& secret) { return sha256Hex(salt + secret); }

Catalog::~Catalog() {
    cache_.clear();
    if (db_) sqlite3_close(db_);  // an open batch is rolled back: none of its files was reported
    if (turnFd_ >= 0) ::close(turnFd_);
}

bool Catalog::exec(const char* sql) {
    bool ok = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    if (waiting_) setWaiting(false);
    return ok;
}

bool Catalog::execKept(const char* sql) {
    Stmt s(cache_, sql);
    bool ok = s.ok() && s.run();
    if (waiting_) setWaiting(false);
    return ok;
}

// Waiting processes mark themselves with a shared lock on byte 0 of "catalog.turn",
// so that a run holding a batch open can see them and hand the write lock over.
void Catalog::setWaiting(bool on) {
    waiting_ = on;
    if (turnFd_ < 0) return;
    struct flock fl {};
    fl.l_type = on ? F_RDLCK : F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    ::fcntl(turnFd_, F_SETLK, &fl);
}

bool Catalog::othersWaiting() {
    if (turnFd_ < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    return ::fcntl(turnFd_, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;  // locks of this process never show
}

void Catalog::yieldToWaiters() {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (othersWaiting() && std::chrono::steady_clock::now() < until) ::usleep(100);
}

// Busy handler: polls often (a batch ends within a few milliseconds once someone
// waits) and gives up after 30 s like the former timeout.
int Catalog::busyWait(void* self, int count) {
    auto* c = static_cast<Catalog*>(self);
    auto now = std::chrono::steady_clock::now();
    if (count == 0) {
        c->busySince_ = now;
        c->setWaiting(true);
    }
    if (now - c->busySince_ > std::chrono::seconds(30)) {
        c->setWaiting(false);
        return 0;
    }
    ::usleep(count < 50 ? 200 : 1000);
    return 1;
}

// A process that waited holds the write lock by the time it commits or rolls back.
int Catalog::lockTaken(void* self) {
    auto* c = static_cast<Catalog*>(self);
    if (c->waiting_) c->setWaiting(false);
    return 0;
}

std::unique_ptr<Catalog> Catalog::open(const std::string& stateRoot, std::string* why) {
    std::unique_ptr<Catalog> c(new Catalog(stateRoot));
    ::mkdir((stateRoot + "/objects").c_str(), 0700);
    ::mkdir((stateRoot + "/objects/tmp").c_str(), 0700);
    if (sqlite3_open_v2((stateRoot + "/catalog.db").c_str(), &c->db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        if (why) *why = c->db_ ? sqlite3_errmsg(c->db_) : "cannot open catalogue";
        return nullptr;
    }
    c->cache_.attach(c->db_);
    c->turnFd_ = ::open((stateRoot + "/catalog.turn").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    sqlite3_busy_handler(c->db_, &Catalog::busyWait, c.get());
    sqlite3_commit_hook(c->db_, &Catalog::lockTaken, c.get());
    sqlite3_rollback_hook(c->db_, [](void* self) { lockTaken(self); }, c.get());
    c->exec("PRAGMA journal_mode=WAL");
    c->exec("PRAGMA synchronous=NORMAL");
    c->exec("PRAGMA cache_size=-32768");  // a batch's pages stay in memory until it commits
    c->exec("PRAGMA temp_store=MEMORY");  // the savepoint of each file in a batch
    // Every run is a new process with a cold page cache of its own: mapped pages
    // are read without a copy per page (until the run first stores a file, see
    // store()), and a kept log file is not made anew.
    c->mapped_ = c->exec("PRAGMA mmap_size=1073741824");
    int persist = 1;
    sqlite3_file_control(c->db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    c->exec("PRAGMA journal_size_limit=16777216");  // a kept log does not keep a large run's size
    {
        Stmt v(c->db_, "PRAGMA user_version");
        if (v.step() && v.i64(0) == kLayoutVersion) return c;
    }
    if (!c->exec("BEGIN IMMEDIATE") || !c->exec(kSchema)) {
        if (why) *why = sqlite3_errmsg(c->db_);
        c->exec("ROLLBACK");
        return nullptr;
    }
    for (const char* sql : kAddedColumns) c->exec(sql);
    c->exec(("PRAGMA user_version = " + std::to_string(kLayoutVersion)).c_str());
    if (!c->exec("COMMIT")) {
        if (why) *why = sqlite3_errmsg(c->db_);
        c->exec("ROLLBACK");
        return nullptr;
    }
    return c;
}

std::optional<Account> Catalog::account(const std::string& name) {
    Stmt s(cache_, "SELECT name, salt, pw_hash, key_type, key_hash, kind, status, quota, used, hlimit, dedup_enabled, "
                "db_type, n_acc, db_size, rc_id, last_recreate_ns, upload_rate, next_change FROM accounts WHERE name = ?");
    s.bind(1, name);
    if (!s.step()) return std::nullopt;
    Account a;
    a.name = s.text(0);
    a.salt = s.text(1);
    a.passwordHash = s.text(2);
    a.keyType = s.text(3);
    a.keyHash = s.text(4);
    a.kind = int(s.i64(5));
    a.status = s.text(6);
    a.quota = s.i64(7);
    a.used = s.i64(8);
    a.hlimit = s.i64(9);
    a.dedupEnabled = s.i64(10) != 0;
    a.dbType = s.text(11);
    a.nAcc = s.i64(12);
    a.dbSize = s.i64(13);
    a.rcId = s.i64(14);
    a.lastRecreateNs = s.i64(15);
    a.uploadRate = s.i64(16);
    a.lastIndex = s.i64(17) - 1;
    return a;
}

bool Catalog::putAccount(const Account& a) {
    Stmt s(db_,
           "INSERT INTO accounts(name, salt, pw_hash, key_type, key_hash, kind, status, quota) VALUES(?,?,?,?,?,?,?,?) "
           "ON CONFLICT(name) DO UPDATE SET salt=excluded.salt, pw_hash=excluded.pw_hash, key_type=excluded.key_type, "
           "key_hash=excluded.key_hash, kind=excluded.kind, status=excluded.status, quota=excluded.quota");
    s.bind(1, a.name).bind(2, a.salt).bind(3, a.passwordHash).bind(4, a.keyType).bind(5, a.keyHash);
    s.bind(6, int64_t(a.kind)).bind(7, a.status).bind(8, a.quota);
    return s.run();
}

bool Catalog::setAccountStatus(const std::string& name, const std::string& status) {
    Stmt s(cache_, "UPDATE accounts SET status = ? WHERE name = ?");
    s.bind(1, status).bind(2, name);
    return s.run() && sqlite3_changes(db_) == 1;
}

bool Catalog::setAccountQuota(const std::string& name, int64_t quota) {
    Stmt s(cache_, "UPDATE accounts SET quota = ? WHERE name = ?");
    s.bind(1, quota).bind(2, name);
    return s.run() && sqlite3_changes(db_) == 1;
}

std::optional<Device> Catalog::device(const std::string& account, const std::string& id) {
    Stmt s(cache_, std::string(kDeviceColumns) + " FROM devices WHERE account = ? AND device_id = ?");
    s.bind(1, account).bind(2, id);
    if (!s.step()) return std::nullopt;
    return readDevice(s);
}

std::vector<Device> Catalog::devices(const std::string& account) {
    Stmt s(cache_, std::string(kDeviceColumns) + " FROM devices WHERE account = ? ORDER BY seq, device_id");
    s.bind(1, account);
    std::vector<Device> out;
    while (s.step()) out.push_back(readDevice(s));
    return out;
}

bool Catalog::putDevice(const Device& d) {
    Stmt s(cache_, "INSERT OR REPLACE INTO devices(account, device_id, nick, deleted, uid, os, loc, server_root, "
                "bucket_type, ctime, ip, seq) VALUES(?,?,?,?,?,?,?,?,?,?,?, "
                "COALESCE((SELECT seq FROM devices WHERE account = ?1 AND device_id = ?2), "
                "(SELECT COALESCE(MAX(seq), 0) + 1 FROM devices WHERE account = ?1)))");
    s.bind(1, d.account).bind(2, d.id).bind(3, d.nickName).bind(4, int64_t(d.deleted ? 1 : 0));
    s.bind(5, d.uid).bind(6, d.os).bind(7, d.loc).bind(8, d.serverRoot).bind(9, d.bucketType);
    s.bind(10, d.ctime).bind(11, d.ip);
    return s.run();
}

namespace {
std::optional<StoredVersion> readVersion(Stmt& s) {
    if (!s.step()) return std::nullopt;
    StoredVersion v;
    v.entry = s.i64(0);
    v.rowId = s.i64(0);
    v.kind = s.text(1);
    v.ver = int(s.i64(2));
    v.size = s.i64(3);
    v.mtime = s.i64(4);
    v.mode = int(s.i64(5));
    v.md5 = s.text(6);
    v.object = s.text(7);
    return v;
}
}  // namespace

std::optional<StoredVersion> Catalog::live(const std::string& account, const std::string& device,
                                           const std::string& path) {
    return version(account, device, path, false, 0);
}

std::optional<StoredVersion> Catalog::version(const std::string& account, const std::string& device,
                                              const std::string& path, bool trash, int ver) {
    std::string sql =
        "SELECT e.id, e.kind, v.ver, v.size, v.mtime, v.mode, v.md5, v.object FROM entries e JOIN versions v "
        "ON v.entry = e.id WHERE e.account = ? AND e.device = ? AND e.path = ? AND ";
    sql += trash ? "e.in_trash = 1 " : "e.in_trash = 0 ";
    sql += ver > 0 ? "AND v.ver = ? ORDER BY e.id DESC LIMIT 1" : "ORDER BY e.id DESC, v.ver DESC LIMIT 1";
    Stmt s(cache_, sql.c_str());
    s.bind(1, account).bind(2, device).bind(3, path);
    if (ver > 0) s.bind(4, int64_t(ver));
    return readVersion(s);
}

std::string Catalog::objectPath(const std::string& object) const {
    return root_ + "/objects/" + object.substr(0, 2) + "/" + object;
}

StoreResult Catalog::store(const StoreRequest& r) {
    StoreResult res;
    endRead();
    // A growing file makes every mapping of it stale: writing runs read by copy.
    if (mapped_) mapped_ = !exec("PRAGMA mmap_size=0");
    auto dropTemp = [&] { ::unlink(r.tempFile.c_str()); };
    if (inBatch_ && !batchLost_.empty()) {
        res.why = batchLost_;
        dropTemp();
        return res;
    }
    if (batching_ && !inBatch_) {
        if (!exec("BEGIN IMMEDIATE")) {
            res.why = sqlite3_errmsg(db_);
            dropTemp();
            return res;
        }
        inBatch_ = true;
        batchFiles_ = 0;
        batchStart_ = std::chrono::steady_clock::now();
    }
    // In a batch the file is a savepoint of its own: a failed file leaves the others.
    if (!(batching_ ? execKept("SAVEPOINT file") : exec("BEGIN IMMEDIATE"))) {
        res.why = sqlite3_errmsg(db_);
        dropTemp();
        return res;
    }
    auto abandon = [&] {
        if (!batching_) {
            exec("ROLLBACK");
            return;
        }
        knownFolders_.clear();  // folders recorded for this file are gone with it
        execKept("ROLLBACK TO file");
        execKept("RELEASE file");
    };
    auto finish = [&] {
        if (!batching_) return exec("COMMIT");
        if (!execKept("RELEASE file")) return false;
        ++batchFiles_;
        return true;
    };
    auto fail = [&](const std::string& why) {
        res.outcome = StoreOutcome::Failed;
        res.why = why.empty() ? std::string(sqlite3_errmsg(db_)) : why;
        abandon();
        // Some errors end the whole transaction: the batch's earlier files are gone too.
        if (batching_ && inBatch_ && sqlite3_get_autocommit(db_) && batchLost_.empty()) batchLost_ = res.why;
        dropTemp();
        return res;
    };

    int64_t entry = 0;
    int curVer = 0;
    std::string curMd5, curKind;
    int64_t curSize = -1;
    {
        Stmt s(cache_, "SELECT id, kind FROM entries WHERE account = ? AND device = ? AND path = ? AND in_trash = 0");
        s.bind(1, r.account).bind(2, r.device).bind(3, r.path);
        if (s.step()) {
            entry = s.i64(0);
            curKind = s.text(1);
        }
    }
    if (entry) {
        Stmt s(cache_, "SELECT ver, md5, size FROM versions WHERE entry = ? ORDER BY ver DESC LIMIT 1");
        s.bind(1, entry);
        if (s.step()) {
            curVer = int(s.i64(0));
            curMd5 = s.text(1);
            curSize = s.i64(2);
        }
    }
    if (curKind == "D") return fail("Is a directory");
    if (curVer > 0 && curMd5 == r.md5 && curSize == r.size && curKind == r.kind) {
        Stmt u(cache_, "UPDATE versions SET mtime = ?, mode = ? WHERE entry = ? AND ver = ?");
        u.bind(1, r.mtime).bind(2, int64_t(r.mode)).bind(3, entry).bind(4, int64_t(curVer));
        if (!u.run()) return fail("");
        if (!finish()) return fail("");
        dropTemp();
        res.outcome = StoreOutcome::InSync;
        res.version = curVer;
        return res;
    }

    std::string object = r.md5 + "-" + std::to_string(r.size);
    bool accountHasObject = false;
    {
        Stmt s(cache_, "SELECT refs FROM account_objects WHERE account = ? AND object = ?");
        s.bind(1, r.account).bind(2, object);
        accountHasObject = s.step();
    }
    int64_t quota = 0, used = 0, change = 1;
    {
        Stmt s(cache_, "SELECT quota, used, next_change FROM accounts WHERE name = ?");
        s.bind(1, r.account);
        if (!s.step()) return fail("account vanished");
        quota = s.i64(0);
        used = s.i64(1);
        change = s.i64(2);
    }
    if (!accountHasObject && quota > 0 && used + r.size > quota) {
        abandon();
        dropTemp();
        res.outcome = StoreOutcome::OverQuota;
        return res;
    }

    // Placed inside the transaction: a concurrent purge cannot remove it before it is referenced.
    // Content already there stays (it is the same bytes); the folder is made on first need.
    std::string objPath = objectPath(object);
    auto place = [&] { return ::renameat2(AT_FDCWD, r.tempFile.c_str(), AT_FDCWD, objPath.c_str(), RENAME_NOREPLACE); };
    int placed = place();
    if (placed != 0 && errno == ENOENT) {
        ::mkdir((root_ + "/objects/" + object.substr(0, 2)).c_str(), 0700);
        placed = place();
    }
    if (placed != 0 && errno == EEXIST) {
        dropTemp();
    } else if (placed != 0 && errno == EINVAL) {  // a file system without no-replace renames
        struct stat st;
        if (::stat(objPath.c_str(), &st) == 0) dropTemp();
        else if (::rename(r.tempFile.c_str(), objPath.c_str()) != 0) return fail(errnoText(errno));
    } else if (placed != 0) {
        return fail(errnoText(errno));
    }

    if (!entry) {
        if (!ensureFolders(r.account, r.device, parentPath(r.path), r.mtime, change)) return fail("");
        Stmt s(cache_, "INSERT INTO entries(account, device, path, kind, in_trash, change_index, origin, fullpath_seekid, "
                    "mtime) VALUES(?,?,?,?,0,?,?,?,?)");
        s.bind(1, r.account).bind(2, r.device).bind(3, r.path).bind(4, r.kind).bind(5, change);
        s.bind(6, r.origin + ":" + r.device).bind(7, r.fullPathSeekId).bind(8, r.mtime);
        if (!s.run()) return fail("");
        entry = sqlite3_last_insert_rowid(db_);
    } else {
        Stmt s(cache_, "UPDATE entries SET kind = ?, change_index = ?, origin = ?, fullpath_seekid = ? WHERE id = ?");
        s.bind(1, r.kind).bind(2, change).bind(3, r.origin + ":" + r.device).bind(4, r.fullPathSeekId).bind(5, entry);
        if (!s.run()) return fail("");
    }
    int newVer = curVer + 1;
    {
        Stmt s(cache_, "INSERT INTO versions(entry, ver, size, mtime, mode, md5, object, stored_us) VALUES(?,?,?,?,?,?,?,?)");
        s.bind(1, entry).bind(2, int64_t(newVer)).bind(3, r.size).bind(4, r.mtime).bind(5, int64_t(r.mode));
        s.bind(6, r.md5).bind(7, object).bind(8, nowMicros());
        if (!s.run()) return fail("");
    }
    {
        Stmt s(cache_, "INSERT INTO account_objects(account, object, size, refs) VALUES(?,?,?,1) "
                    "ON CONFLICT(account, object) DO UPDATE SET refs = refs + 1");
        s.bind(1, r.account).bind(2, object).bind(3, r.size);
        if (!s.run()) return fail("");
    }
    int64_t delta = accountHasObject ? 0 : r.size;

    // Versions beyond the kept number go, and content nobody references any more with them.
    std::vector<std::pair<int64_t, std::string>> dropped;
    if (newVer > r.maxVersions) {
        Stmt s(cache_, "SELECT ver, object FROM versions WHERE entry = ? AND ver <= ?");
        s.bind(1, entry).bind(2, int64_t(newVer - r.maxVersions));
        while (s.step()) dropped.emplace_back(s.i64(0), s.text(1));
    }
    std::vector<std::string> unlinkAfter;
    for (const auto& [ver, obj] : dropped) {
        Stmt d(cache_, "DELETE FROM versions WHERE entry = ? AND ver = ?");
        d.bind(1, entry).bind(2, ver);
        if (!d.run()) return fail("");
        Stmt u(cache_, "UPDATE account_objects SET refs = refs - 1 WHERE account = ? AND object = ?");
        u.bind(1, r.account).bind(2, obj);
        if (!u.run()) return fail("");
        Stmt z(cache_, "SELECT size FROM account_objects WHERE account = ? AND object = ? AND refs <= 0");
        z.bind(1, r.account).bind(2, obj);
        if (z.step()) {
            delta -= z.i64(0);
            Stmt del(cache_, "DELETE FROM account_objects WHERE account = ? AND object = ?");
            del.bind(1, r.account).bind(2, obj);
            if (!del.run()) return fail("");
            Stmt other(cache_, "SELECT 1 FROM account_objects WHERE object = ? LIMIT 1");
            other.bind(1, obj);
            if (!other.step()) unlinkAfter.push_back(obj);
        }
    }
    {
        Stmt s(cache_, "UPDATE accounts SET used = used + ?, next_change = next_change + 1 WHERE name = ?");
        s.bind(1, delta).bind(2, r.account);
        if (!s.run()) return fail("");
        Stmt c(cache_, "INSERT INTO changes(account, idx, device, path, oldpath, in_trash, origin) VALUES(?,?,?,?,'',0,?)");
        c.bind(1, r.account).bind(2, change).bind(3, r.device).bind(4, r.path).bind(5, r.origin + ":" + r.device);
        if (!c.run()) return fail("");
    }
    if (batching_) {
        if (!finish()) return fail("");
        unlinkAtCommit_.insert(unlinkAtCommit_.end(), unlinkAfter.begin(), unlinkAfter.end());
    } else {
        for (const auto& obj : unlinkAfter) ::unlink(objectPath(obj).c_str());
        if (!exec("COMMIT")) return fail("");
    }
    res.outcome = StoreOutcome::Stored;
    res.version = newVer;
    res.addedBytes = accountHasObject ? 0 : r.size;
    return res;
}

void Catalog::beginRead() {
    if (!inBatch_ && !reading_) reading_ = exec("BEGIN");
}

void Catalog::endRead() {
    if (!reading_) return;
    reading_ = false;
    exec("COMMIT");
}

bool Catalog::commitBatch(std::string* why) {
    endRead();
    if (!inBatch_) return true;
    inBatch_ = false;
    knownFolders_.clear();
    batchFiles_ = 0;
    std::vector<std::string> drop = std::move(unlinkAtCommit_);
    unlinkAtCommit_.clear();
    if (!batchLost_.empty()) {
        if (why) *why = batchLost_;
        batchLost_.clear();
        exec("ROLLBACK");
        return false;
    }
    // Still under the write lock: content a later file of the batch took up again stays.
    for (const auto& obj : drop) {
        Stmt other(cache_, "SELECT 1 FROM account_objects WHERE object = ? LIMIT 1");
        other.bind(1, obj);
        if (!other.step()) ::unlink(objectPath(obj).c_str());
    }
    if (exec("COMMIT")) return true;
    if (why) *why = sqlite3_errmsg(db_);
    exec("ROLLBACK");
    return false;
}

std::string parentPath(const std::string& path) {
    size_t s = path.rfind('/');
    if (s == std::string::npos || s == 0) return "/";
    return path.substr(0, s);
}

bool Catalog::ensureFolders(const std::string& account, const std::string& device, const std::string& folder,
                            int64_t mtime, int64_t change) {
    if (folder.empty() || folder == "/") return true;
    // Within an open batch this process holds the write lock, so a folder recorded
    // (or found) earlier in the batch is still there; its parents were handled first.
    bool remember = batching_ && inBatch_;
    if (remember && knownFolders_.count(folder)) return true;
    std::vector<std::string> chain;
    for (std::string p = folder; p != "/"; p = parentPath(p)) {
        if (remember && knownFolders_.count(p)) break;
        chain.push_back(p);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        Stmt s(cache_, "INSERT INTO entries(account, device, path, kind, in_trash, change_index, origin, fullpath_seekid, mtime) "
                    "SELECT ?1, ?2, ?3, 'D', 0, ?4, 'folder', '', ?5 WHERE NOT EXISTS (SELECT 1 FROM entries "
                    "WHERE account = ?1 AND device = ?2 AND path = ?3 AND in_trash = 0)");
        s.bind(1, account).bind(2, device).bind(3, *it).bind(4, change).bind(5, mtime);
        if (!s.run()) return false;
        if (remember) knownFolders_.insert(*it);
    }
    return true;
}

std::string Catalog::dump(const std::string& account) {
    std::string out;
    std::string sql =
        "SELECT e.account, e.device, e.path, e.kind, e.in_trash, e.id, v.ver, v.size, v.mtime, v.mode, v.md5 "
        "FROM entries e JOIN versions v ON v.entry = e.id ";
    if (!account.empty()) sql += "WHERE e.account = ? ";
    sql += "ORDER BY e.account, e.device, e.path, e.id, v.ver";
    Stmt s(cache_, sql.c_str());
    if (!account.empty()) s.bind(1, account);
    while (s.step()) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", unsigned(s.i64(9)));
        out += s.text(0) + "\t" + s.text(1) + "\t" + s.text(2) + "\t" + s.text(3) + "\t" + std::to_string(s.i64(4)) +
               "\t" + std::to_string(s.i64(5)) + "\t" + std::to_string(s.i64(6)) + "\t" + std::to_string(s.i64(7)) +
               "\t" + std::to_string(s.i64(8)) + "\t" + mode + "\t" + s.text(10) + "\n";
    }
    std::string q = "SELECT name, used FROM accounts ";
    if (!account.empty()) q += "WHERE name = ? ";
    q += "ORDER BY name";
    Stmt a(cache_, q.c_str());
    if (!account.empty()) a.bind(1, account);
    while (a.step()) out += "used\t" + a.text(0) + "\t" + std::to_string(a.i64(1)) + "\n";
    return out;
}

}  // namespace cx::standin
