#pragma once
// Thin RAII layer over the keyed SQLite build: a database handle, a prepared
// statement with bound parameters, and a transaction. SQL text is always a
// constant of the caller (or made of placeholders only); every value is bound.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>

struct sqlite3;
struct sqlite3_stmt;

namespace cx::sql {

// Result codes the callers test (same numbers as the library's).
enum ResultCode : int {
    kOk = 0,
    kError = 1,
    kBusy = 5,
    kLocked = 6,
    kCantOpen = 14,
    kConstraint = 19,
    kNotADb = 26,
    kRow = 100,
    kDone = 101,
};

// Cipher settings are pinned explicitly at every open instead of relying on the
// library's compiled-in defaults, so a library update cannot make old files unreadable.
// The cipher page size is not written in the file: pageSize is the size a new
// file gets, and an existing file is opened with whichever of kCipherPageSizes
// it was written with (the size pageSize names is tried first).
struct CipherSettings {
    int pageSize = 1024;
    int kdfIter = 64000;
    bool useHmac = true;
};
// Every page size a keyed file of this program may have: 1 KiB (all files of
// earlier builds) and 4 KiB (new backup-set main files).
inline constexpr int kCipherPageSizes[] = {1024, 4096};
inline constexpr int kLargeCipherPageSize = 4096;

class Database;

class Statement {
public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool isValid() const { return stmt_ != nullptr; }
    int parameterCount() const;

    // 1-based parameter index, as in SQL. Text is bound as UTF-8.
    Statement& bind(int index, const QString& value);
    Statement& bind(int index, const char* value) { return bind(index, QString::fromUtf8(value)); }
    Statement& bind(int index, qint64 value);
    Statement& bind(int index, int value) { return bind(index, qint64(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, const QByteArray& blob);
    Statement& bindNull(int index);
    // QVariant: null -> NULL, integers/bools -> integer, double -> real,
    // QByteArray -> blob, anything else -> its text.
    Statement& bindVariant(int index, const QVariant& value);
    // Binds values to parameters 1..n in order.
    Statement& bindAll(const QVariantList& values);

    // Steps once: true when a row is ready. code() tells DONE or the error.
    bool step();
    // Steps to the end, discarding rows; true when the statement completed.
    bool exec();
    // Makes the statement runnable again; bindings are kept unless cleared.
    void reset();
    void clearBindings();
    int code() const { return lastCode_; }

    int columnCount() const;
    bool isNull(int column) const;
    QString text(int column) const;       // NULL -> null QString
    qint64 int64(int column) const;
    int int32(int column) const;
    double real(int column) const;
    QByteArray blob(int column) const;
    QVariant value(int column) const;

private:
    friend class Database;
    Statement(Database* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    void finalize();
    Database* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    int lastCode_ = kOk;
};

class Database {
public:
    Database() = default;
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens (creating when allowed), keys the handle, pins the cipher settings and
    // reads the schema once so a wrong key fails here, not at the first query.
    // A wrong key leaves the file untouched. An empty key opens without keying.
    // A path whose last component is a symbolic link is refused (kCantOpen,
    // refusedLink()): the daemon writes as root and must not be redirected.
    // An existing keyed file is opened with the page size it was written with
    // (cipher.pageSize applies to a new file only); neither size fitting is
    // kNotADb, as a wrong key is.
    bool open(const QString& path, const QByteArray& key, bool create = true,
              const CipherSettings& cipher = {});
    void close();
    bool isOpen() const { return db_ != nullptr; }
    bool refusedLink() const { return refusedLink_; }
    const QString& path() const { return path_; }
    // The cipher settings of the open file (its detected page size included).
    const CipherSettings& cipherSettings() const { return cipher_; }

    // Runs SQL text without values (DDL, pragmas, fixed statements).
    bool exec(const QString& sql);
    Statement prepare(const QString& sql);

    int lastErrorCode() const;
    int lastExtendedErrorCode() const;
    QString lastErrorMessage() const;
    // The code of the last call made through this wrapper (0 after a success).
    int lastCode() const { return lastCode_; }
    qint64 lastInsertRowId() const;
    int changes() const;
    // The most bound parameters one statement may hold on this build.
    int maxVariables() const;
    bool tableExists(const QString& table, const QString& schema = QStringLiteral("main"));
    // "ok" when the file is sound.
    QString integrityCheck();
    sqlite3* handle() const { return db_; }

    // Consistent copy of this open database into a new file keyed with the same
    // key, through the online backup API (safe while other handles write: the
    // copy restarts itself when the source changes under it).
    bool backupTo(const QString& destinationPath, QString* error = nullptr);

    // Deletes a database file together with its -wal, -shm and -journal files.
    static bool removeFiles(const QString& path, QString* error = nullptr);
    // Moves a database file and its companions; false when the main file did not move.
    static bool moveFiles(const QString& from, const QString& to, QString* error = nullptr);

    // The page sizes an existing keyed file is tried with, in order (see open()).
    static QList<int> pageSizesToTry(const QByteArray& nativePath, qint64 fileSize, qint64 walSize, int preferred);

private:
    friend class Statement;
    void setCode(int code) { lastCode_ = code; }
    sqlite3* db_ = nullptr;
    QString path_;
    QByteArray key_;
    CipherSettings cipher_;
    int lastCode_ = kOk;
    bool refusedLink_ = false;
};

// BEGIN on construction, ROLLBACK on destruction unless committed.
class Transaction {
public:
    explicit Transaction(Database& db, bool immediate = false);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool isActive() const { return active_; }
    bool commit();
    void rollback();

private:
    Database& db_;
    bool active_ = false;
};

// "?,?,?" with n placeholders: the only SQL text built at run time, from a count.
QString placeholders(int count);
// Escapes "\\", "%" and "_" for a LIKE pattern used with ESCAPE '\\'.
QString escapeLike(const QString& text);
// Half-open range [low, high) of texts that begin with prefix under binary
// collation: WHERE col >= low AND col < high matches exactly the texts with that
// prefix, case-sensitive and without wildcards, and can use an index.
struct PrefixRange {
    QString low;
    QString high;
};
PrefixRange prefixRange(const QString& prefix);

// Splits a list into chunks of at most `chunk` elements and calls fn on each;
// stops early when fn returns false. Used where a statement binds one parameter
// per element and the list may be longer than the parameter limit.
template <typename T>
bool forEachChunk(const QList<T>& items, int chunk, const std::function<bool(const QList<T>&)>& fn) {
    if (chunk < 1) chunk = 1;
    for (qsizetype i = 0; i < items.size(); i += chunk) {
        if (!fn(items.mid(i, chunk))) return false;
    }
    return true;
}

}  // namespace cx::sql
