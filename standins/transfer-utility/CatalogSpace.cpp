// Browsing and mutations of an account space: listings, searches, trash, put
// back, purge, rename, folders and versions. Every mutation is one transaction.
#include "standins/transfer-utility/Catalog.h"

#include "standins/transfer-utility/Common.h"
#include "standins/transfer-utility/Sql.h"

#include <ctime>
#include <set>
#include <unistd.h>

namespace cx::standin {

namespace {

const char* kThumbSuffixes[] = {"_THINT", "_THSML", "_THTIN", "_THVID"};

// [lo, hi) bounds of the paths strictly below a folder.
std::pair<std::string, std::string> belowRange(const std::string& folder) {
    if (folder.empty() || folder == "/") return {"/", "0"};
    return {folder + "/", folder + "0"};
}

EntryRow readRow(Stmt& s) {
    EntryRow r;
    r.id = s.i64(0);
    r.path = s.text(1);
    r.kind = s.text(2);
    r.inTrash = int(s.i64(3));
    r.mtime = s.i64(4);
    if (!s.isNull(5)) {
        r.ver = int(s.i64(5));
        r.size = s.i64(6);
        r.mtime = s.i64(7);
    }
    return r;
}

const char* kLatestSelect =
    "SELECT e.id, e.path, e.kind, e.in_trash, e.mtime, v.ver, v.size, v.mtime FROM entries e LEFT JOIN versions v "
    "ON v.entry = e.id AND v.ver = (SELECT MAX(ver) FROM versions WHERE entry = e.id) ";
const char* kSnapshotSelect =
    "SELECT e.id, e.path, e.kind, e.in_trash, e.mtime, v.ver, v.size, v.mtime FROM entries e JOIN versions v "
    "ON v.entry = e.id AND v.ver = (SELECT MAX(ver) FROM versions WHERE entry = e.id AND stored_us <= ?1) ";

// The view's trash state as a literal, not a parameter: whether the live-entries
// index (partial, "in_trash = 0") applies depends on it, and a bound value there
// makes the kept statement recompile at every new binding.
const char* trashTerm(const View& view) {
    return view.kind == ViewKind::Trash ? "e.in_trash = 1" : "e.in_trash = 0";
}

class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db) { ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK; }
    ~Transaction() {
        if (ok_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    bool ok() const { return ok_; }
    bool commit() {
        done_ = true;
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }

private:
    sqlite3* db_;
    bool ok_ = false, done_ = false;
};

}  // namespace

bool Catalog::setAccountSetting(const std::string& name, const std::string& column, const std::string& value) {
    static const std::set<std::string> numeric = {"hlimit", "dedup_enabled", "n_acc", "db_size", "rc_id",
                                                   "last_recreate_ns", "upload_rate", "quota"};
    static const std::set<std::string> texts = {"db_type", "status"};
    if (!numeric.count(column) && !texts.count(column)) return false;  // never a column name from outside
    Stmt s(db_, "UPDATE accounts SET " + column + " = ? WHERE name = ?");
    if (numeric.count(column)) s.bind(1, int64_t(std::strtoll(value.c_str(), nullptr, 10)));
    else s.bind(1, value);
    s.bind(2, name);
    return s.run() && sqlite3_changes(db_) == 1;
}

void Catalog::forEachBelow(const std::string& account, const std::string& device, const std::string& folder,
                           const View& view, int64_t afterId, const std::function<bool(const EntryRow&)>& fn) {
    auto [lo, hi] = belowRange(folder);
    std::string sql;
    if (view.kind == ViewKind::Snapshot) {
        sql = std::string(kSnapshotSelect) +
              "WHERE e.account = ?2 AND e.device = ?3 AND e.path > ?4 AND e.path < ?5 AND e.id > ?6 AND e.kind != 'D' "
              "AND e.in_trash IN (0, 1) AND (e.trashed_us IS NULL OR e.trashed_us > ?1) ORDER BY e.id";
    } else {
        sql = std::string(kLatestSelect) +
              "WHERE e.account = ?2 AND e.device = ?3 AND e.path > ?4 AND e.path < ?5 AND e.id > ?6 AND " +
              trashTerm(view) + " ORDER BY e.id";
    }
    Stmt s(cache_, sql);  // kept: a search asks once per entry it lists
    if (view.kind == ViewKind::Snapshot) s.bind(1, view.atMicros);
    s.bind(2, account).bind(3, device).bind(4, lo).bind(5, hi).bind(6, afterId);
    while (s.step()) {
        EntryRow r = readRow(s);
        if (r.kind != "D" && r.ver == 0) continue;  // a file without content is not shown
        if (!fn(r)) break;
    }
}

std::optional<EntryRow> Catalog::entryAt(const std::string& account, const std::string& device,
                                         const std::string& path, const View& view) {
    if (view.kind == ViewKind::Snapshot) {
        Stmt s(cache_, std::string(kSnapshotSelect) +
                        "WHERE e.account = ?2 AND e.device = ?3 AND e.path = ?4 AND e.kind != 'D' AND e.in_trash IN (0, 1) "
                        "AND (e.trashed_us IS NULL OR e.trashed_us > ?1) ORDER BY e.id DESC LIMIT 1");
        s.bind(1, view.atMicros).bind(2, account).bind(3, device).bind(4, path);
        if (s.step()) return readRow(s);
        std::optional<EntryRow> folder;
        forEachBelow(account, device, path, view, 0, [&](const EntryRow&) {
            folder = EntryRow{0, path, "D", 0, 0, 0, 0};
            return false;
        });
        return folder;
    }
    Stmt s(cache_, std::string(kLatestSelect) + "WHERE e.account = ?2 AND e.device = ?3 AND e.path = ?4 AND " +
                       trashTerm(view) + " ORDER BY e.id DESC LIMIT 1");
    s.bind(2, account).bind(3, device).bind(4, path);
    if (s.step()) return readRow(s);
    if (view.kind == ViewKind::Trash) {
        // A folder of the trash view: one that holds trashed items.
        std::optional<EntryRow> folder;
        forEachBelow(account, device, path, view, 0, [&](const EntryRow&) {
            folder = EntryRow{0, path, "D", 1, 0, 0, 0};
            return false;
        });
        return folder;
    }
    return std::nullopt;
}

std::vector<VersionRow> Catalog::versions(const std::string& account, const std::string& device,
                                          const std::string& path, bool trash) {
    std::vector<VersionRow> out;
    Stmt e(db_, "SELECT id FROM entries WHERE account = ? AND device = ? AND path = ? AND in_trash = ? AND kind != 'D' "
                "ORDER BY id DESC LIMIT 1");
    e.bind(1, account).bind(2, device).bind(3, path).bind(4, int64_t(trash ? 1 : 0));
    if (!e.step()) return out;
    Stmt s(db_, "SELECT ver, size, mtime, stored_us, md5 FROM versions WHERE entry = ? ORDER BY ver");
    s.bind(1, e.i64(0));
    while (s.step()) out.push_back(VersionRow{int(s.i64(0)), s.i64(1), s.i64(2), s.i64(3), s.text(4)});
    return out;
}

int64_t Catalog::liveFileCount(const std::string& account) {
    Stmt s(db_, "SELECT COUNT(*) FROM entries WHERE account = ? AND in_trash = 0 AND kind != 'D'");
    s.bind(1, account);
    return s.step() ? s.i64(0) : 0;
}

int64_t Catalog::appendChange(const std::string& account, const std::string& device, const std::string& path,
                              const std::string& oldPath, int inTrash, const std::string& origin) {
    Stmt n(db_, "SELECT next_change FROM accounts WHERE name = ?");
    n.bind(1, account);
    if (!n.step()) return 0;
    int64_t idx = n.i64(0);
    Stmt u(db_, "UPDATE accounts SET next_change = next_change + 1 WHERE name = ?");
    u.bind(1, account);
    Stmt c(db_, "INSERT INTO changes(account, idx, device, path, oldpath, in_trash, origin) VALUES(?,?,?,?,?,?,?)");
    c.bind(1, account).bind(2, idx).bind(3, device).bind(4, path).bind(5, oldPath).bind(6, int64_t(inTrash));
    c.bind(7, origin + ":" + device);
    return u.run() && c.run() ? idx : 0;
}

bool Catalog::releaseObject(const std::string& account, const std::string& object, int64_t* delta,
                            std::vector<std::string>* unlinkAfter) {
    Stmt u(db_, "UPDATE account_objects SET refs = refs - 1 WHERE account = ? AND object = ?");
    u.bind(1, account).bind(2, object);
    if (!u.run()) return false;
    Stmt z(db_, "SELECT size FROM account_objects WHERE account = ? AND object = ? AND refs <= 0");
    z.bind(1, account).bind(2, object);
    if (!z.step()) return true;
    *delta -= z.i64(0);
    Stmt del(db_, "DELETE FROM account_objects WHERE account = ? AND object = ?");
    del.bind(1, account).bind(2, object);
    if (!del.run()) return false;
    Stmt other(db_, "SELECT 1 FROM account_objects WHERE object = ? LIMIT 1");
    other.bind(1, object);
    if (!other.step()) unlinkAfter->push_back(object);
    return true;
}

namespace {
struct Moved {
    int64_t id;
    std::string path, kind;
};

bool isSideEntryOf(const std::string& path, const std::string& base) {
    for (const char* suf : kThumbSuffixes)
        if (path == base + suf) return true;
    return false;
}
}  // namespace

bool isThumbnailName(const std::string& path) {
    for (const char* suf : kThumbSuffixes)
        if (endsWith(path, suf) && path.size() > std::char_traits<char>::length(suf)) return true;
    return false;
}

std::optional<std::vector<std::string>> Catalog::moveToTrash(const std::string& account, const std::string& device,
                                                             const std::string& path) {
    Transaction tx(db_);
    if (!tx.ok()) return std::nullopt;
    std::vector<Moved> rows;
    {
        Stmt s(db_, "SELECT id, path, kind FROM entries WHERE account = ? AND device = ? AND path = ? AND in_trash = 0");
        s.bind(1, account).bind(2, device).bind(3, path);
        if (!s.step()) return std::nullopt;
        rows.push_back({s.i64(0), s.text(1), s.text(2)});
    }
    auto [lo, hi] = belowRange(path);
    {
        Stmt s(db_, "SELECT id, path, kind FROM entries WHERE account = ?1 AND device = ?2 AND in_trash = 0 AND "
                    "((path > ?3 AND path < ?4) OR path IN (?5 || '_THINT', ?5 || '_THSML', ?5 || '_THTIN', ?5 || '_THVID')) "
                    "ORDER BY path");
        s.bind(1, account).bind(2, device).bind(3, rows[0].kind == "D" ? lo : std::string("\x01"));
        s.bind(4, rows[0].kind == "D" ? hi : std::string("\x01")).bind(5, path);
        while (s.step()) rows.push_back({s.i64(0), s.text(1), s.text(2)});
    }
    int64_t now = nowMicros();
    std::vector<std::string> reported;
    for (const Moved& m : rows) {
        int64_t idx = appendChange(account, device, m.path, "", 1, "delete");
        Stmt u(db_, "UPDATE entries SET in_trash = 1, trashed_us = ?, change_index = ?, origin = ? WHERE id = ?");
        u.bind(1, now).bind(2, idx).bind(3, "delete:" + device).bind(4, m.id);
        if (!idx || !u.run()) return std::nullopt;
        bool side = isSideEntryOf(m.path, path) || (isThumbnailName(m.path) && &m != &rows[0]);
        if (&m == &rows[0] || (m.kind != "D" && !side)) reported.push_back(m.path);
    }
    if (!tx.commit()) return std::nullopt;
    return reported;
}

std::optional<std::vector<std::string>> Catalog::purge(const std::string& account, const std::string& device,
                                                       const std::string& path) {
    Transaction tx(db_);
    if (!tx.ok()) return std::nullopt;
    std::vector<Moved> rows;
    if (path.empty()) {
        Stmt s(db_, "SELECT id, path, kind FROM entries WHERE account = ? AND device = ? AND in_trash = 1 ORDER BY path, id");
        s.bind(1, account).bind(2, device);
        while (s.step()) rows.push_back({s.i64(0), s.text(1), s.text(2)});
    } else {
        auto [lo, hi] = belowRange(path);
        Stmt s(db_, "SELECT id, path, kind FROM entries WHERE account = ?1 AND device = ?2 AND in_trash = 1 AND "
                    "(path = ?5 OR (path > ?3 AND path < ?4) OR path IN (?5 || '_THINT', ?5 || '_THSML', ?5 || '_THTIN', "
                    "?5 || '_THVID')) ORDER BY path <> ?5, path, id");
        s.bind(1, account).bind(2, device).bind(3, lo).bind(4, hi).bind(5, path);
        while (s.step()) rows.push_back({s.i64(0), s.text(1), s.text(2)});
    }
    if (rows.empty()) return std::nullopt;
    int64_t delta = 0;
    std::vector<std::string> unlinkAfter, reported;
    std::set<std::string> seen;
    for (const Moved& m : rows) {
        std::vector<std::string> objects;
        {
            Stmt v(db_, "SELECT object FROM versions WHERE entry = ?");
            v.bind(1, m.id);
            while (v.step()) objects.push_back(v.text(0));
        }
        for (const std::string& o : objects)
            if (!releaseObject(account, o, &delta, &unlinkAfter)) return std::nullopt;
        Stmt d(db_, "DELETE FROM versions WHERE entry = ?");
        d.bind(1, m.id);
        int64_t idx = appendChange(account, device, m.path, "", 2, "purge");
        Stmt u(db_, "UPDATE entries SET in_trash = 2, change_index = ?, origin = ? WHERE id = ?");
        u.bind(1, idx).bind(2, "purge:" + device).bind(3, m.id);
        if (!d.run() || !idx || !u.run()) return std::nullopt;
        bool first = !path.empty() && m.path == path;
        if ((first || (m.kind != "D" && !isThumbnailName(m.path))) && seen.insert(m.path).second)
            reported.push_back(m.path);
    }
    Stmt a(db_, "UPDATE accounts SET used = used + ? WHERE name = ?");
    a.bind(1, delta).bind(2, account);
    if (!a.run()) return std::nullopt;
    // Removed under the write lock: a concurrent upload of the same content waits and stores it anew.
    for (const std::string& o : unlinkAfter) ::unlink(objectPath(o).c_str());
    if (!tx.commit()) return std::nullopt;
    return reported;
}

std::optional<std::string> Catalog::putBack(const std::string& account, const std::string& device,
                                            const std::string& path) {
    Transaction tx(db_);
    if (!tx.ok()) return std::nullopt;
    Moved top{};
    int64_t trashedAt = 0;
    {
        Stmt s(db_, "SELECT id, path, kind, COALESCE(trashed_us, 0) FROM entries WHERE account = ? AND device = ? AND "
                    "path = ? AND in_trash = 1 ORDER BY id DESC LIMIT 1");
        s.bind(1, account).bind(2, device).bind(3, path);
        if (!s.step()) return std::nullopt;
        top = {s.i64(0), s.text(1), s.text(2)};
        trashedAt = s.i64(3);
    }
    std::vector<Moved> rows{top};
    {
        auto [lo, hi] = belowRange(path);
        Stmt s(db_, "SELECT id, path, kind FROM entries WHERE account = ?1 AND device = ?2 AND in_trash = 1 AND "
                    "COALESCE(trashed_us, 0) = ?6 AND id != ?7 AND ((path > ?3 AND path < ?4) OR path IN "
                    "(?5 || '_THINT', ?5 || '_THSML', ?5 || '_THTIN', ?5 || '_THVID')) ORDER BY path, id");
        s.bind(1, account).bind(2, device).bind(3, top.kind == "D" ? lo : std::string("\x01"));
        s.bind(4, top.kind == "D" ? hi : std::string("\x01")).bind(5, path).bind(6, trashedAt).bind(7, top.id);
        while (s.step()) rows.push_back({s.i64(0), s.text(1), s.text(2)});
    }
    auto liveKind = [&](const std::string& p) -> std::optional<std::string> {
        Stmt s(db_, "SELECT kind FROM entries WHERE account = ? AND device = ? AND path = ? AND in_trash = 0");
        s.bind(1, account).bind(2, device).bind(3, p);
        if (!s.step()) return std::nullopt;
        return s.text(0);
    };
    auto freeName = [&](const std::string& p) {
        for (int n = 1;; ++n) {
            std::string cand = p + (n == 1 ? std::string(" (restored)") : " (restored " + std::to_string(n) + ")");
            if (!liveKind(cand)) return cand;
        }
    };
    // A clash keeps both: the returned item gets a free name; folders merge.
    std::string newTop = path;
    if (auto k = liveKind(path); k && !(*k == "D" && top.kind == "D")) newTop = freeName(path);
    if (!ensureFolders(account, device, parentPath(newTop), 0, 0)) return std::nullopt;
    for (const Moved& m : rows) {
        std::string target = newTop + m.path.substr(path.size());
        if (auto k = liveKind(target)) {
            if (*k == "D" && m.kind == "D") {  // merged into the live folder
                Stmt d(db_, "UPDATE entries SET in_trash = 2 WHERE id = ?");
                d.bind(1, m.id);
                if (!d.run()) return std::nullopt;
                continue;
            }
            target = freeName(target);
        }
        int64_t idx = appendChange(account, device, target, target == m.path ? "" : m.path, 0, "putback");
        Stmt u(db_, "UPDATE entries SET in_trash = 0, trashed_us = NULL, path = ?, change_index = ?, origin = ? "
                    "WHERE id = ?");
        u.bind(1, target).bind(2, idx).bind(3, "putback:" + device).bind(4, m.id);
        if (!idx || !u.run()) return std::nullopt;
    }
    if (!tx.commit()) return std::nullopt;
    return newTop;
}

RenameOutcome Catalog::rename(const std::string& account, const std::string& device, const std::string& from,
                              const std::string& to) {
    if (from == "/" || to == "/" || startsWith(to, from + "/")) return RenameOutcome::Failed;
    Transaction tx(db_);
    if (!tx.ok()) return RenameOutcome::Failed;
    std::vector<Moved> rows;
    {
        Stmt s(db_, "SELECT id, path, kind FROM entries WHERE account = ? AND device = ? AND path = ? AND in_trash = 0");
        s.bind(1, account).bind(2, device).bind(3, from);
        if (!s.step()) return RenameOutcome::OldMissing;
        rows.push_back({s.i64(0), s.text(1), s.text(2)});
    }
    {
        Stmt s(db_, "SELECT 1 FROM entries WHERE account = ? AND device = ? AND path = ? AND in_trash = 0");
        s.bind(1, account).bind(2, device).bind(3, to);
        if (s.step()) return RenameOutcome::NewExists;
    }
    if (rows[0].kind == "D") {
        auto [lo, hi] = belowRange(from);
        Stmt s(db_, "SELECT id, path, kind FROM entries WHERE account = ? AND device = ? AND in_trash = 0 AND path > ? "
                    "AND path < ? ORDER BY path");
        s.bind(1, account).bind(2, device).bind(3, lo).bind(4, hi);
        while (s.step()) rows.push_back({s.i64(0), s.text(1), s.text(2)});
    }
    if (!ensureFolders(account, device, parentPath(to), 0, 0)) return RenameOutcome::Failed;
    for (const Moved& m : rows) {
        std::string target = to + m.path.substr(from.size());
        int64_t idx = appendChange(account, device, target, m.path, 0, "rename");
        Stmt u(db_, "UPDATE entries SET path = ?, change_index = ?, origin = ? WHERE id = ?");
        u.bind(1, target).bind(2, idx).bind(3, "rename:" + device).bind(4, m.id);
        if (!idx || !u.run()) return RenameOutcome::Failed;
    }
    return tx.commit() ? RenameOutcome::Renamed : RenameOutcome::Failed;
}

bool Catalog::createFolder(const std::string& account, const std::string& device, const std::string& path) {
    Transaction tx(db_);
    if (!tx.ok()) return false;
    {
        Stmt s(db_, "SELECT 1 FROM entries WHERE account = ? AND device = ? AND path = ? AND in_trash = 0");
        s.bind(1, account).bind(2, device).bind(3, path);
        if (s.step()) return false;
    }
    int64_t idx = appendChange(account, device, path, "", 0, "mkdir");
    if (!idx || !ensureFolders(account, device, path, int64_t(::time(nullptr)), idx)) return false;
    return tx.commit();
}

StoreResult Catalog::makeCurrent(const std::string& account, const std::string& device, const std::string& path,
                                 int ver, int maxVersions) {
    StoreResult res;
    Transaction tx(db_);
    if (!tx.ok()) return res;
    int64_t entry = 0;
    int newVer = 0;
    {
        Stmt s(db_, "SELECT e.id, (SELECT MAX(ver) FROM versions WHERE entry = e.id) FROM entries e JOIN versions v "
                    "ON v.entry = e.id AND v.ver = ? WHERE e.account = ? AND e.device = ? AND e.path = ? AND e.in_trash = 0");
        s.bind(1, int64_t(ver)).bind(2, account).bind(3, device).bind(4, path);
        if (!s.step()) {
            res.why = "No such file or directory";
            return res;
        }
        entry = s.i64(0);
        newVer = int(s.i64(1)) + 1;
    }
    Stmt c(db_, "INSERT INTO versions(entry, ver, size, mtime, mode, md5, object, stored_us, soft_link) "
                "SELECT entry, ?, size, mtime, mode, md5, object, ?, soft_link FROM versions WHERE entry = ? AND ver = ?");
    c.bind(1, int64_t(newVer)).bind(2, nowMicros()).bind(3, entry).bind(4, int64_t(ver));
    Stmt r(db_, "UPDATE account_objects SET refs = refs + 1 WHERE account = ? AND object = "
                "(SELECT object FROM versions WHERE entry = ? AND ver = ?)");
    r.bind(1, account).bind(2, entry).bind(3, int64_t(ver));
    if (!c.run() || !r.run()) return res;
    int64_t delta = 0;
    std::vector<std::string> unlinkAfter;
    std::vector<std::pair<int64_t, std::string>> dropped;
    {
        Stmt s(db_, "SELECT ver, object FROM versions WHERE entry = ? AND ver <= ?");
        s.bind(1, entry).bind(2, int64_t(newVer - maxVersions));
        while (s.step()) dropped.emplace_back(s.i64(0), s.text(1));
    }
    for (const auto& [v, obj] : dropped) {
        Stmt d(db_, "DELETE FROM versions WHERE entry = ? AND ver = ?");
        d.bind(1, entry).bind(2, v);
        if (!d.run() || !releaseObject(account, obj, &delta, &unlinkAfter)) return res;
    }
    int64_t idx = appendChange(account, device, path, "", 0, "make-current");
    Stmt u(db_, "UPDATE entries SET change_index = ? WHERE id = ?");
    u.bind(1, idx).bind(2, entry);
    Stmt a(db_, "UPDATE accounts SET used = used + ? WHERE name = ?");
    a.bind(1, delta).bind(2, account);
    if (!idx || !u.run() || !a.run()) return res;
    for (const std::string& o : unlinkAfter) ::unlink(objectPath(o).c_str());
    if (!tx.commit()) return res;
    res.outcome = StoreOutcome::Stored;
    res.version = newVer;
    return res;
}

}  // namespace cx::standin
