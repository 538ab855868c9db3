#define SQLITE_HAS_CODEC 1
#include "common/sqlcipher/SqlCipher.h"

#include <sqlcipher/sqlite3.h>

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

namespace cx::sql {

// ---------------------------------------------------------------- Statement

Statement::~Statement() { finalize(); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), lastCode_(other.lastCode_) {
    other.stmt_ = nullptr;
    other.db_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        finalize();
        db_ = other.db_;
        stmt_ = other.stmt_;
        lastCode_ = other.lastCode_;
        other.stmt_ = nullptr;
        other.db_ = nullptr;
    }
    return *this;
}

void Statement::finalize() {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
}

int Statement::parameterCount() const { return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0; }

Statement& Statement::bind(int index, const QString& value) {
    if (!stmt_) return *this;
    if (value.isNull()) {
        // A null QString is the empty text, never SQL NULL: the columns compare to ''.
        lastCode_ = sqlite3_bind_text(stmt_, index, "", 0, SQLITE_STATIC);
        return *this;
    }
    const QByteArray utf8 = value.toUtf8();
    lastCode_ = sqlite3_bind_text(stmt_, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind(int index, qint64 value) {
    if (stmt_) lastCode_ = sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::bind(int index, double value) {
    if (stmt_) lastCode_ = sqlite3_bind_double(stmt_, index, value);
    return *this;
}

Statement& Statement::bind(int index, const QByteArray& blob) {
    if (stmt_) lastCode_ = sqlite3_bind_blob(stmt_, index, blob.constData(), int(blob.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bindNull(int index) {
    if (stmt_) lastCode_ = sqlite3_bind_null(stmt_, index);
    return *this;
}

Statement& Statement::bindVariant(int index, const QVariant& value) {
    if (!value.isValid() || value.isNull()) {
        if (value.typeId() == QMetaType::QString) return bind(index, QString());
        return bindNull(index);
    }
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return bind(index, value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return bind(index, value.toDouble());
    case QMetaType::QByteArray:
        return bind(index, value.toByteArray());
    default:
        return bind(index, value.toString());
    }
}

Statement& Statement::bindAll(const QVariantList& values) {
    for (int i = 0; i < values.size(); ++i) bindVariant(i + 1, values.at(i));
    return *this;
}

bool Statement::step() {
    if (!stmt_) {
        lastCode_ = kError;
        return false;
    }
    lastCode_ = sqlite3_step(stmt_);
    if (db_) db_->setCode(lastCode_ == SQLITE_ROW || lastCode_ == SQLITE_DONE ? kOk : lastCode_);
    return lastCode_ == SQLITE_ROW;
}

bool Statement::exec() {
    while (step()) {
    }
    return lastCode_ == SQLITE_DONE;
}

void Statement::reset() {
    if (stmt_) sqlite3_reset(stmt_);
    lastCode_ = kOk;
}

void Statement::clearBindings() {
    if (stmt_) sqlite3_clear_bindings(stmt_);
}

int Statement::columnCount() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

bool Statement::isNull(int column) const {
    return !stmt_ || sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

QString Statement::text(int column) const {
    if (!stmt_ || sqlite3_column_type(stmt_, column) == SQLITE_NULL) return QString();
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    if (!data) return QString();
    return QString::fromUtf8(data, size);
}

qint64 Statement::int64(int column) const { return stmt_ ? sqlite3_column_int64(stmt_, column) : 0; }
int Statement::int32(int column) const { return stmt_ ? sqlite3_column_int(stmt_, column) : 0; }
double Statement::real(int column) const { return stmt_ ? sqlite3_column_double(stmt_, column) : 0.0; }

QByteArray Statement::blob(int column) const {
    if (!stmt_) return {};
    const void* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return data ? QByteArray(static_cast<const char*>(data), size) : QByteArray();
}

QVariant Statement::value(int column) const {
    if (!stmt_) return {};
    switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return QVariant(int64(column));
    case SQLITE_FLOAT: return QVariant(real(column));
    case SQLITE_BLOB: return QVariant(blob(column));
    case SQLITE_NULL: return QVariant();
    default: return QVariant(text(column));
    }
}

// ----------------------------------------------------------------- Database

namespace {
bool isCipherPageSize(int size) {
    for (int known : kCipherPageSizes)
        if (known == size) return true;
    return false;
}
}  // namespace

// The order in which an existing file's page size is tried. A write-ahead log
// names its page size in its (unencrypted) header; the main file is a whole
// number of pages; the caller's size goes first among the sizes left.
QList<int> Database::pageSizesToTry(const QByteArray& nativePath, qint64 fileSize, qint64 walSize, int preferred) {
    QList<int> order;
    if (walSize >= 32) {
        const int fd = ::open((nativePath + "-wal").constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            unsigned char head[12];
            if (::pread(fd, head, sizeof head, 0) == ssize_t(sizeof head)) {
                const quint32 magic = quint32(head[0]) << 24 | quint32(head[1]) << 16 | quint32(head[2]) << 8 | head[3];
                const int size = int(quint32(head[8]) << 24 | quint32(head[9]) << 16 | quint32(head[10]) << 8 | head[11]);
                if ((magic == 0x377f0682u || magic == 0x377f0683u) && isCipherPageSize(size)) order << size;
            }
            ::close(fd);
        }
    }
    QList<int> rest{preferred};
    for (int size : kCipherPageSizes)
        if (size != preferred) rest << size;
    for (bool whole : {true, false})
        for (int size : rest)
            if ((fileSize % size == 0) == whole && !order.contains(size)) order << size;
    return order;
}

Database::~Database() { close(); }

bool Database::open(const QString& path, const QByteArray& key, bool create, const CipherSettings& cipher) {
    close();
    path_ = path;
    key_ = key;
    cipher_ = cipher;
    const QByteArray native = QFile::encodeName(path);
    refusedLink_ = false;
    qint64 fileSize = 0;
    qint64 walSize = 0;
    // The journal files are opened by name too: none of them may be a link either.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        struct stat linkCheck {};
        if (::lstat((native + suffix).constData(), &linkCheck) != 0) continue;
        if (S_ISLNK(linkCheck.st_mode)) {
            refusedLink_ = true;
            lastCode_ = kCantOpen;
            return false;
        }
        if (suffix[0] == '\0') fileSize = linkCheck.st_size;
        else if (std::strcmp(suffix, "-wal") == 0) walSize = linkCheck.st_size;
    }
    // The library's memory statistics take one process-wide lock per allocation
    // and release; nothing here reads them. Settable only before the first open.
    static std::once_flag noMemoryStatistics;
    std::call_once(noMemoryStatistics, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
    if (create) flags |= SQLITE_OPEN_CREATE;
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(native.constData(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        lastCode_ = rc;
        if (handle) sqlite3_close(handle);
        return false;
    }
    db_ = handle;
    sqlite3_extended_result_codes(db_, 0);
    // Before the schema probe: a writer that has just finished may still hold its lock.
    sqlite3_busy_timeout(db_, 5000);
    if (!key.isEmpty()) {
        rc = sqlite3_key(db_, key.constData(), int(key.size()));
        if (rc != SQLITE_OK) {
            lastCode_ = rc;
            close();
            return false;
        }
    }
    // A new file gets the asked page size; an existing one is tried with each
    // size it may have, the likeliest first. A failed try reads page 1 only and
    // writes nothing; the key is derived once for all tries.
    const QList<int> sizes = !key.isEmpty() && (fileSize > 0 || walSize > 0)
                                 ? pageSizesToTry(native, fileSize, walSize, cipher.pageSize)
                                 : QList<int>{cipher.pageSize};
    int code = kOk;
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        if (!key.isEmpty()) {
            const QString pins = i == 0 ? QStringLiteral("PRAGMA cipher_page_size = %1; PRAGMA kdf_iter = %2; "
                                                         "PRAGMA cipher_use_hmac = %3;")
                                              .arg(sizes[i])
                                              .arg(cipher.kdfIter)
                                              .arg(cipher.useHmac ? QStringLiteral("ON") : QStringLiteral("OFF"))
                                        : QStringLiteral("PRAGMA cipher_page_size = %1;").arg(sizes[i]);
            if (!exec(pins)) {
                close();
                return false;
            }
            cipher_.pageSize = sizes[i];
        }
        // Touch the schema: a wrong key or a file that is no database fails here.
        Statement probe = prepare(QStringLiteral("SELECT count(*) FROM sqlite_master"));
        if (probe.isValid() && probe.step()) {
            code = kOk;
            break;
        }
        code = lastCode_ != kOk ? lastCode_ : probe.code();
        if (code == kOk) code = kError;
        // Only "not a database" can be a page size that does not fit.
        if (code != kNotADb) break;
    }
    if (code != kOk) {
        close();
        lastCode_ = code;
        return false;
    }
    // Owner-only access to the file the daemon keeps, set on the file itself, never through a link.
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, 0600);
        ::close(fd);
    }
    lastCode_ = kOk;
    return true;
}

void Database::close() {
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

bool Database::exec(const QString& sql) {
    if (!db_) {
        lastCode_ = kCantOpen;
        return false;
    }
    const QByteArray utf8 = sql.toUtf8();
    const int rc = sqlite3_exec(db_, utf8.constData(), nullptr, nullptr, nullptr);
    lastCode_ = rc;
    return rc == SQLITE_OK;
}

Statement Database::prepare(const QString& sql) {
    if (!db_) {
        lastCode_ = kCantOpen;
        return Statement();
    }
    const QByteArray utf8 = sql.toUtf8();
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, utf8.constData(), int(utf8.size()), &stmt, nullptr);
    lastCode_ = rc;
    if (rc != SQLITE_OK) {
        if (stmt) sqlite3_finalize(stmt);
        return Statement();
    }
    return Statement(this, stmt);
}

int Database::lastErrorCode() const { return db_ ? sqlite3_errcode(db_) : kCantOpen; }
int Database::lastExtendedErrorCode() const { return db_ ? sqlite3_extended_errcode(db_) : kCantOpen; }

QString Database::lastErrorMessage() const {
    if (!db_) return QStringLiteral("database is not open");
    return QString::fromUtf8(sqlite3_errmsg(db_));
}

qint64 Database::lastInsertRowId() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }
int Database::changes() const { return db_ ? sqlite3_changes(db_) : 0; }

int Database::maxVariables() const {
    return db_ ? sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1) : 999;
}

bool Database::tableExists(const QString& table, const QString& schema) {
    // The schema name picks a table of names; it is one of a few fixed words.
    const QString master = schema == QLatin1String("main") ? QStringLiteral("sqlite_master")
                                                           : QStringLiteral("second_db.sqlite_master");
    Statement st = prepare(QStringLiteral("SELECT 1 FROM %1 WHERE type = 'table' AND name = ?").arg(master));
    st.bind(1, table);
    return st.step();
}

QString Database::integrityCheck() {
    Statement st = prepare(QStringLiteral("PRAGMA integrity_check"));
    QStringList lines;
    while (st.step()) lines << st.text(0);
    if (lines.isEmpty()) return lastErrorMessage();
    return lines.join(QLatin1Char('\n'));
}

bool Database::backupTo(const QString& destinationPath, QString* error) {
    if (!db_) {
        if (error) *error = QStringLiteral("source database is not open");
        return false;
    }
    removeFiles(destinationPath);
    Database dest;
    if (!dest.open(destinationPath, key_, true, cipher_)) {
        if (error) *error = QStringLiteral("cannot open %1 (code %2)").arg(destinationPath).arg(dest.lastCode());
        return false;
    }
    sqlite3_backup* backup = sqlite3_backup_init(dest.handle(), "main", db_, "main");
    if (!backup) {
        if (error) *error = dest.lastErrorMessage();
        dest.close();
        removeFiles(destinationPath);
        return false;
    }
    int rc;
    do {
        rc = sqlite3_backup_step(backup, -1);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(10);
    } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        if (error) *error = QString::fromUtf8(sqlite3_errstr(rc));
        dest.close();
        removeFiles(destinationPath);
        return false;
    }
    dest.close();
    return true;
}

static const char* const kCompanions[] = {"-wal", "-shm", "-journal"};

bool Database::removeFiles(const QString& path, QString* error) {
    bool ok = true;
    const QByteArray base = QFile::encodeName(path);
    if (::unlink(base.constData()) != 0 && errno != ENOENT) {
        ok = false;
        if (error) *error = QString::fromLocal8Bit(strerror(errno));
    }
    for (const char* suffix : kCompanions) {
        const QByteArray companion = base + suffix;
        ::unlink(companion.constData());
    }
    return ok;
}

bool Database::moveFiles(const QString& from, const QString& to, QString* error) {
    const QByteArray src = QFile::encodeName(from);
    const QByteArray dst = QFile::encodeName(to);
    // Companions first: a main file without its WAL would lose committed pages.
    for (const char* suffix : kCompanions) {
        const QByteArray s = src + suffix;
        const QByteArray d = dst + suffix;
        if (::rename(s.constData(), d.constData()) != 0 && errno == ENOENT) ::unlink(d.constData());
    }
    if (::rename(src.constData(), dst.constData()) != 0) {
        if (error) *error = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    return true;
}

// -------------------------------------------------------------- Transaction

Transaction::Transaction(Database& db, bool immediate) : db_(db) {
    active_ = db_.exec(immediate ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("BEGIN"));
}

Transaction::~Transaction() {
    if (active_) rollback();
}

bool Transaction::commit() {
    if (!active_) return false;
    active_ = false;
    if (db_.exec(QStringLiteral("COMMIT"))) return true;
    db_.exec(QStringLiteral("ROLLBACK"));
    return false;
}

void Transaction::rollback() {
    if (!active_) return;
    active_ = false;
    db_.exec(QStringLiteral("ROLLBACK"));
}

// ------------------------------------------------------------------ helpers

QString placeholders(int count) {
    QString out;
    out.reserve(count * 2);
    for (int i = 0; i < count; ++i) {
        if (i) out += QLatin1Char(',');
        out += QLatin1Char('?');
    }
    return out;
}

QString escapeLike(const QString& text) {
    QString out;
    out.reserve(text.size() + 8);
    for (QChar c : text) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('%') || c == QLatin1Char('_')) out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

PrefixRange prefixRange(const QString& prefix) {
    PrefixRange r{prefix, prefix};
    if (prefix.isEmpty()) {
        r.high = QString(QChar(0xFFFD));
        return r;
    }
    const QChar last = prefix.back();
    if (!last.isSurrogate() && last.unicode() < 0xD7FF) {
        r.high.back() = QChar(last.unicode() + 1);
    } else {
        // Past any text starting with the prefix under byte order of UTF-8.
        r.high = prefix + QString::fromUcs4(U"\U0010FFFF");
    }
    return r;
}

}  // namespace cx::sql
