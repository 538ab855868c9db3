// A prepared SQLite statement that finalises itself; shared by the catalogue and
// the portable layout index.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <unordered_map>

namespace cx::standin {

// Prepared statements of one connection, kept by their SQL text: parsing the SQL
// again for every file costs more than running it. A statement in use is taken out
// and given back reset, so the same text may run nested.
class StmtCache {
public:
    explicit StmtCache(sqlite3* db = nullptr) : db_(db) {}
    ~StmtCache() { clear(); }
    StmtCache(const StmtCache&) = delete;
    StmtCache& operator=(const StmtCache&) = delete;
    void attach(sqlite3* db) {
        clear();
        db_ = db;
    }
    // Finalises every kept statement (before the connection closes).
    void clear() {
        for (auto& [sql, s] : kept_) sqlite3_finalize(s);
        kept_.clear();
    }
    sqlite3_stmt* take(const char* sql) {
        auto it = kept_.find(sql);
        if (it != kept_.end()) {
            sqlite3_stmt* s = it->second;
            kept_.erase(it);
            return s;
        }
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
        return s;
    }
    void give(sqlite3_stmt* s) {
        if (!s) return;
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        if (!kept_.emplace(sqlite3_sql(s), s).second) sqlite3_finalize(s);
    }

private:
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> kept_;
};

class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
    Stmt(sqlite3* db, const std::string& sql) : Stmt(db, sql.c_str()) {}
    Stmt(StmtCache& cache, const char* sql) : cache_(&cache), s_(cache.take(sql)) {}
    Stmt(StmtCache& cache, const std::string& sql) : Stmt(cache, sql.c_str()) {}
    ~Stmt() {
        if (cache_) cache_->give(s_);
        else sqlite3_finalize(s_);
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    bool ok() const { return s_ != nullptr; }
    Stmt& bind(int i, const std::string& v) {
        sqlite3_bind_text(s_, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind(int i, int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Stmt& bind(int i, int v) { return bind(i, int64_t(v)); }
    bool step() { return s_ && sqlite3_step(s_) == SQLITE_ROW; }
    bool run() {
        if (!s_) return false;
        int rc = sqlite3_step(s_);
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    }
    void reset() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    bool isNull(int c) { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
    int64_t i64(int c) { return sqlite3_column_int64(s_, c); }
    std::string text(int c) {
        const unsigned char* t = sqlite3_column_text(s_, c);
        return t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(s_, c))) : std::string();
    }

private:
    StmtCache* cache_ = nullptr;
    sqlite3_stmt* s_ = nullptr;
};

}  // namespace cx::standin
