#include "standins/transfer-utility/Layout.h"

#include "standins/transfer-utility/Common.h"
#include "standins/transfer-utility/Sql.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cx::standin {

namespace {

// Portable media may not support shared memory: a rollback journal, not WAL.
const char* kLayoutSchema = R"(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE IF NOT EXISTS files(id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT UNIQUE, folder_id TEXT,
  enc_name TEXT, UNIQUE(folder_id, enc_name));
CREATE TABLE IF NOT EXISTS versions(file INTEGER, ver INTEGER, size INTEGER, mtime INTEGER, mode INTEGER,
  md5 TEXT, kind TEXT, PRIMARY KEY(file, ver));
)";

const char* kFileSelect =
    "SELECT f.id, f.path, f.folder_id, f.enc_name, v.kind, v.ver, v.size, v.mtime, v.mode, v.md5 FROM files f "
    "JOIN versions v ON v.file = f.id AND v.ver = (SELECT MAX(ver) FROM versions WHERE file = f.id) ";

LayoutFile readFile(Stmt& s) {
    LayoutFile f;
    f.id = s.i64(0);
    f.path = s.text(1);
    f.folderId = s.text(2);
    f.encName = s.text(3);
    f.kind = s.text(4);
    f.ver = int(s.i64(5));
    f.size = s.i64(6);
    f.mtime = s.i64(7);
    f.mode = int(s.i64(8));
    f.md5 = s.text(9);
    return f;
}

bool mkdirs(const std::string& path) {
    std::string partial = path[0] == '/' ? "" : ".";
    for (const std::string& c : splitList(path, '/')) {
        partial += "/" + c;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

std::string versionedName(const std::string& enc, int ver) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "_TVVER%03d", ver);
    return enc + buf;
}

}  // namespace

Layout::~Layout() {
    if (db_) sqlite3_close(db_);
    if (rootFd_ >= 0) ::close(rootFd_);
}

bool Layout::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool Layout::holdsIndex(const std::string& root) {
    struct stat st;
    return ::lstat((root + "/" + kIndexName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::unique_ptr<Layout> Layout::open(const std::string& root, bool create, std::string* why) {
    std::unique_ptr<Layout> l(new Layout());
    l->root_ = root;
    if (create && !mkdirs(root)) {
        *why = errnoText(errno);
        return nullptr;
    }
    if (!create && !holdsIndex(root)) {
        *why = errnoText(ENOENT);
        return nullptr;
    }
    l->rootFd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (l->rootFd_ < 0) {
        *why = errnoText(errno);
        return nullptr;
    }
    struct stat idx;
    if (::fstatat(l->rootFd_, kIndexName, &idx, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(idx.st_mode)) {
        *why = "index is not a regular file";
        return nullptr;
    }
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2((root + "/" + kIndexName).c_str(), &l->db_, flags, nullptr) != SQLITE_OK) {
        *why = l->db_ ? sqlite3_errmsg(l->db_) : "cannot open the layout index";
        return nullptr;
    }
    sqlite3_busy_timeout(l->db_, 30000);
    l->exec("PRAGMA journal_mode=DELETE");
    if (!l->exec("BEGIN IMMEDIATE") || !l->exec(kLayoutSchema) || !l->exec("COMMIT")) {
        *why = sqlite3_errmsg(l->db_);
        l->exec("ROLLBACK");
        return nullptr;
    }
    if (!l->stillPresent()) {
        *why = "layout folder changed while opened";
        return nullptr;
    }
    return l;
}

std::string Layout::mpc() const { return lastComponent(root_); }

bool Layout::stillPresent() const {
    struct stat byPath, byFd;
    return ::stat(root_.c_str(), &byPath) == 0 && ::fstat(rootFd_, &byFd) == 0 && byPath.st_dev == byFd.st_dev &&
           byPath.st_ino == byFd.st_ino;
}

KeyState Layout::checkKey(bool claimPrivate, const std::string& key, bool adopt) {
    auto meta = [&](const char* k) -> std::optional<std::string> {
        Stmt s(db_, "SELECT value FROM meta WHERE key = ?");
        s.bind(1, std::string(k));
        if (!s.step()) return std::nullopt;
        return s.text(0);
    };
    auto type = meta("key_type");
    if (!type) {
        if (!adopt) return KeyState::Ok;
        bool priv = claimPrivate && !key.empty();
        std::string salt = randomHex(16);
        Stmt s(db_, "INSERT OR IGNORE INTO meta(key, value) VALUES('key_type', ?), ('salt', ?), ('key_hash', ?)");
        s.bind(1, std::string(priv ? "PRIVATE" : "DEFAULT")).bind(2, salt).bind(3, priv ? secretHash(salt, key) : std::string());
        s.run();
        type = meta("key_type");  // a concurrent first run may have won
    }
    if (type && *type == "PRIVATE") {
        if (key.empty()) return KeyState::Missing;
        if (secretHash(meta("salt").value_or(""), key) != meta("key_hash").value_or("")) return KeyState::Wrong;
    }
    return KeyState::Ok;
}

std::optional<LayoutFile> Layout::file(const std::string& path) {
    Stmt s(db_, std::string(kFileSelect) + "WHERE f.path = ?");
    s.bind(1, path);
    if (!s.step()) return std::nullopt;
    return readFile(s);
}

std::optional<LayoutFile> Layout::fileByName(const std::string& folderId, const std::string& encName) {
    Stmt s(db_, std::string(kFileSelect) + "WHERE f.folder_id = ? AND f.enc_name = ?");
    s.bind(1, folderId).bind(2, encName);
    if (!s.step()) return std::nullopt;
    return readFile(s);
}

std::vector<LayoutVersion> Layout::versions(int64_t id) {
    std::vector<LayoutVersion> out;
    Stmt s(db_, "SELECT ver, size, mtime, mode, md5, kind FROM versions WHERE file = ? ORDER BY ver");
    s.bind(1, id);
    while (s.step()) out.push_back({int(s.i64(0)), s.i64(1), s.i64(2), int(s.i64(3)), s.text(4), s.text(5)});
    return out;
}

void Layout::forEach(const std::string& folder, const std::function<bool(const LayoutFile&)>& fn) {
    std::string lo = folder.empty() || folder == "/" ? "/" : folder + "/";
    std::string hi = folder.empty() || folder == "/" ? "0" : folder + "0";
    Stmt s(db_, std::string(kFileSelect) + "WHERE f.path > ? AND f.path < ? ORDER BY f.path");
    s.bind(1, lo).bind(2, hi);
    while (s.step())
        if (!fn(readFile(s))) break;
}

std::string Layout::blobName(const LayoutFile& f, int ver) {
    return f.folderId + "/" + (ver == f.ver ? f.encName : versionedName(f.encName, ver));
}

int Layout::openBlob(const LayoutFile& f, int ver) {
    int dir = ::openat(rootFd_, f.folderId.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return -1;
    std::string name = ver == f.ver ? f.encName : versionedName(f.encName, ver);
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(dir);
    errno = e;
    return fd;
}

int Layout::openTemp(std::string* name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = ".cxpart-" + std::to_string(::getpid()) + "-" + std::to_string(++tempCounter_) + "-" + randomHex(4);
        int fd = ::openat(rootFd_, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

void Layout::dropTemp(const std::string& name) { ::unlinkat(rootFd_, name.c_str(), 0); }

std::string Layout::folderIdFor(const std::string& parent) { return sha256Hex("folder:" + parent).substr(0, 16); }
std::string Layout::encNameFor(const std::string& path) { return sha256Hex("name:" + path).substr(0, 32); }

StoreResult Layout::store(const std::string& path, const std::string& kind, int64_t size, int64_t mtime, int mode,
                          const std::string& md5, const std::string& tempName, int maxVersions, LayoutFile* out) {
    StoreResult res;
    auto fail = [&](const std::string& why) {
        res.outcome = StoreOutcome::Failed;
        res.why = why;
        exec("ROLLBACK");
        dropTemp(tempName);
        return res;
    };
    if (!exec("BEGIN IMMEDIATE")) {
        dropTemp(tempName);
        res.why = sqlite3_errmsg(db_);
        return res;
    }
    std::optional<LayoutFile> cur = file(path);
    if (cur && cur->md5 == md5 && cur->size == size && cur->kind == kind) {
        Stmt u(db_, "UPDATE versions SET mtime = ?, mode = ? WHERE file = ? AND ver = ?");
        u.bind(1, mtime).bind(2, int64_t(mode)).bind(3, cur->id).bind(4, int64_t(cur->ver));
        if (!u.run() || !exec("COMMIT")) return fail(sqlite3_errmsg(db_));
        dropTemp(tempName);
        cur->mtime = mtime;
        cur->mode = mode;
        *out = *cur;
        res.outcome = StoreOutcome::InSync;
        res.version = cur->ver;
        return res;
    }
    LayoutFile f;
    if (cur) {
        f = *cur;
    } else {
        f.path = path;
        f.folderId = folderIdFor(parentPath(path));
        f.encName = encNameFor(path);
    }
    if (::mkdirat(rootFd_, f.folderId.c_str(), 0755) != 0 && errno != EEXIST) return fail(errnoText(errno));
    int dir = ::openat(rootFd_, f.folderId.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return fail(errnoText(errno));
    int newVer = cur ? cur->ver + 1 : 1;
    if (cur && ::renameat(dir, f.encName.c_str(), dir, versionedName(f.encName, cur->ver).c_str()) != 0 &&
        errno != ENOENT) {
        int e = errno;
        ::close(dir);
        return fail(errnoText(e));
    }
    auto undoShift = [&] {
        if (cur) ::renameat(dir, versionedName(f.encName, cur->ver).c_str(), dir, f.encName.c_str());
    };
    if (::renameat(rootFd_, tempName.c_str(), dir, f.encName.c_str()) != 0) {
        int e = errno;
        undoShift();
        ::close(dir);
        return fail(errnoText(e));
    }
    auto sqlFail = [&] {
        std::string why = sqlite3_errmsg(db_);
        ::renameat(dir, f.encName.c_str(), rootFd_, tempName.c_str());
        undoShift();
        ::close(dir);
        return fail(why);
    };
    if (!cur) {
        Stmt s(db_, "INSERT INTO files(path, folder_id, enc_name) VALUES(?,?,?)");
        s.bind(1, path).bind(2, f.folderId).bind(3, f.encName);
        if (!s.run()) return sqlFail();
        f.id = sqlite3_last_insert_rowid(db_);
    }
    Stmt v(db_, "INSERT INTO versions(file, ver, size, mtime, mode, md5, kind) VALUES(?,?,?,?,?,?,?)");
    v.bind(1, f.id).bind(2, int64_t(newVer)).bind(3, size).bind(4, mtime).bind(5, int64_t(mode)).bind(6, md5);
    v.bind(7, kind);
    if (!v.run()) return sqlFail();
    std::vector<int> dropped;
    {
        Stmt d(db_, "SELECT ver FROM versions WHERE file = ? AND ver <= ?");
        d.bind(1, f.id).bind(2, int64_t(newVer - maxVersions));
        while (d.step()) dropped.push_back(int(d.i64(0)));
        Stmt x(db_, "DELETE FROM versions WHERE file = ? AND ver <= ?");
        x.bind(1, f.id).bind(2, int64_t(newVer - maxVersions));
        if (!x.run()) return sqlFail();
    }
    if (!exec("COMMIT")) return sqlFail();
    for (int old : dropped) ::unlinkat(dir, versionedName(f.encName, old).c_str(), 0);
    ::close(dir);
    f.kind = kind;
    f.ver = newVer;
    f.size = size;
    f.mtime = mtime;
    f.mode = mode;
    f.md5 = md5;
    *out = f;
    res.outcome = StoreOutcome::Stored;
    res.version = newVer;
    res.addedBytes = size;
    return res;
}

bool Layout::remove(const LayoutFile& f) {
    std::vector<LayoutVersion> vs = versions(f.id);
    if (!exec("BEGIN IMMEDIATE")) return false;
    Stmt v(db_, "DELETE FROM versions WHERE file = ?");
    v.bind(1, f.id);
    Stmt r(db_, "DELETE FROM files WHERE id = ?");
    r.bind(1, f.id);
    if (!v.run() || !r.run()) {
        exec("ROLLBACK");
        return false;
    }
    int dir = ::openat(rootFd_, f.folderId.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) {
        for (const LayoutVersion& lv : vs)
            ::unlinkat(dir, (lv.ver == f.ver ? f.encName : versionedName(f.encName, lv.ver)).c_str(), 0);
        ::close(dir);
        ::unlinkat(rootFd_, f.folderId.c_str(), AT_REMOVEDIR);  // only when it became empty
    }
    return exec("COMMIT");
}

}  // namespace cx::standin
