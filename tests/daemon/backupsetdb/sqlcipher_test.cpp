// The keyed-database wrapper: keys, bound values, chunked lists, prefix ranges,
// consistent copies, companion files and the page size of existing files.
#include "common/sqlcipher/SqlCipher.h"

#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace cx::sql;

namespace {

class SqlCipherTest : public ::testing::Test {
protected:
    QString path(const char* name) { return dir.path() + "/" + name; }
    QTemporaryDir dir;
};

TEST_F(SqlCipherTest, WrongKeyFailsClearlyAndLeavesTheFileAlone) {
    {
        Database db;
        ASSERT_TRUE(db.open(path("a.db"), "0a1b2c3d"));
        ASSERT_TRUE(db.exec("CREATE TABLE t (x)"));
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES ('kept')"));
    }
    QFile f(path("a.db"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray before = f.readAll();
    f.close();
    EXPECT_FALSE(before.contains("kept")) << "file is not encrypted";

    Database wrong;
    EXPECT_FALSE(wrong.open(path("a.db"), "ffffffff"));
    EXPECT_EQ(wrong.lastCode(), kNotADb);
    EXPECT_FALSE(wrong.isOpen());

    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before);
    Database right;
    ASSERT_TRUE(right.open(path("a.db"), "0a1b2c3d"));
    auto st = right.prepare("SELECT x FROM t");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "kept");
}

TEST_F(SqlCipherTest, BoundTextRoundTripsExactlyAndNeverActsAsSql) {
    Database db;
    ASSERT_TRUE(db.open(path("b.db"), "0a1b2c3d"));
    ASSERT_TRUE(db.exec("CREATE TABLE t (v)"));
    const QStringList values{"it's", "a\"b", "100%", "my_docs", "line\nfeed", "x'); DROP TABLE t; --",
                             QString::fromUtf8("caf\xc3\xa9"), QString(QChar(0xFFFD)) + "bad", "A.txt", "a.txt"};
    auto ins = db.prepare("INSERT INTO t VALUES (?)");
    for (const QString& v : values) {
        ins.reset();
        ins.bind(1, v);
        ASSERT_TRUE(ins.exec());
    }
    for (const QString& v : values) {
        auto st = db.prepare("SELECT count(*) FROM t WHERE v = ?");
        st.bind(1, v);
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.int64(0), 1) << v.toStdString();
    }
    EXPECT_TRUE(db.tableExists("t"));
}

TEST_F(SqlCipherTest, LikeEscapingAndPrefixRangesTreatWildcardsAsCharacters) {
    Database db;
    ASSERT_TRUE(db.open(path("c.db"), "0a1b2c3d"));
    ASSERT_TRUE(db.exec("CREATE TABLE f (NAME text)"));
    for (const char* n : {"'/a/my_docs/'", "'/a/myXdocs/'", "'/a/my_docs/sub/'", "'/a/My_docs/'", "'/a/100%/'", "'/a/1000/'"}) {
        auto st = db.prepare("INSERT INTO f VALUES (?)");
        st.bind(1, QString::fromUtf8(n));
        ASSERT_TRUE(st.exec());
    }
    auto count = [&](const QString& prefix) {
        const PrefixRange r = prefixRange(prefix);
        auto st = db.prepare("SELECT count(*) FROM f WHERE NAME >= ? AND NAME < ?");
        st.bind(1, r.low).bind(2, r.high);
        st.step();
        return st.int64(0);
    };
    EXPECT_EQ(count("'/a/my_docs/"), 2);
    EXPECT_EQ(count("'/a/100%/"), 1);
    auto like = db.prepare("SELECT count(*) FROM f WHERE NAME LIKE ? ESCAPE '\\'");
    like.bind(1, "'/a/" + escapeLike("my_docs") + "/%");
    like.step();
    EXPECT_EQ(like.int64(0), 3);  // LIKE still folds ASCII case: the range is the case-exact form
}

TEST_F(SqlCipherTest, ChunksCoverTheListOnceInOrder) {
    QList<int> items;
    for (int i = 0; i < 2500; ++i) items << i;
    QList<int> seen;
    int chunks = 0;
    forEachChunk<int>(items, 999, [&](const QList<int>& part) {
        EXPECT_LE(part.size(), 999);
        seen += part;
        ++chunks;
        return true;
    });
    EXPECT_EQ(seen, items);
    EXPECT_EQ(chunks, 3);
    EXPECT_TRUE(forEachChunk<int>({}, 10, [](const QList<int>&) { return false; }));
    EXPECT_EQ(placeholders(3), "?,?,?");
}

TEST_F(SqlCipherTest, BackupCopyIsConsistentWhileAnotherHandleWrites) {
    Database src;
    ASSERT_TRUE(src.open(path("main.db"), "0a1b2c3d"));
    ASSERT_TRUE(src.exec("PRAGMA journal_mode = WAL;"));
    ASSERT_TRUE(src.exec("CREATE TABLE t (id integer primary key, pad text)"));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        Database w;
        ASSERT_TRUE(w.open(path("main.db"), "0a1b2c3d"));
        auto st = w.prepare("INSERT INTO t (pad) VALUES (?)");
        for (int i = 0; i < 20000 && !stop; ++i) {
            st.reset();
            st.bind(1, QString(200, QChar('x')));
            st.exec();
        }
    });
    for (int round = 0; round < 3; ++round) {
        QString err;
        ASSERT_TRUE(src.backupTo(path("copy.db"), &err)) << err.toStdString();
        Database copy;
        ASSERT_TRUE(copy.open(path("copy.db"), "0a1b2c3d", false));
        EXPECT_EQ(copy.integrityCheck(), "ok");
    }
    stop = true;
    writer.join();
}

TEST_F(SqlCipherTest, RemoveAndMoveTakeTheWalCompanionsAlong) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        QFile f(path("d.db") + suffix);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    ASSERT_TRUE(Database::moveFiles(path("d.db"), path("e.db")));
    for (const char* suffix : {"", "-wal", "-shm"}) {
        EXPECT_FALSE(QFile::exists(path("d.db") + suffix));
        EXPECT_TRUE(QFile::exists(path("e.db") + suffix));
    }
    ASSERT_TRUE(Database::removeFiles(path("e.db")));
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(QFile::exists(path("e.db") + suffix));
}

// Whether the library itself, pinned to exactly one page size, reads the file:
// what a reader of an earlier build (which pins 1 KiB) sees.
bool opensPinnedAt(const QString& file, const QByteArray& key, int pageSize) {
    sqlite3* h = nullptr;
    bool ok = sqlite3_open_v2(QFile::encodeName(file).constData(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
              sqlite3_key(h, key.constData(), int(key.size())) == SQLITE_OK;
    const QByteArray pins = QStringLiteral("PRAGMA cipher_page_size = %1; PRAGMA kdf_iter = 64000; PRAGMA cipher_use_hmac = ON; "
                                           "SELECT count(*) FROM sqlite_master;")
                                .arg(pageSize)
                                .toUtf8();
    ok = ok && sqlite3_exec(h, pins.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(h);
    return ok;
}

QByteArray bytesOf(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

CipherSettings withPages(int pageSize) {
    CipherSettings c;
    c.pageSize = pageSize;
    return c;
}

TEST_F(SqlCipherTest, ExistingFilesOpenWithThePageSizeTheyWereWrittenWith) {
    struct Case {
        int written;    // page size of the new file
        int preferred;  // page size the reader would give a new file
        bool liveLog;   // the writer still open, its rows only in the write-ahead log
    };
    const Case cases[] = {{1024, 1024, false}, {1024, 4096, false}, {4096, 1024, false}, {4096, 4096, false},
                          {1024, 4096, true},  {4096, 1024, true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "written " << c.written << ", reader " << c.preferred << ", live log " << c.liveLog);
        const QString file = path(qPrintable(QStringLiteral("p%1.db").arg(++n)));
        const int other = c.written == 1024 ? 4096 : 1024;
        auto writer = std::make_unique<Database>();
        ASSERT_TRUE(writer->open(file, "0a1b2c3d", true, withPages(c.written)));
        EXPECT_EQ(writer->cipherSettings().pageSize, c.written);
        ASSERT_TRUE(writer->exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"));
        ASSERT_TRUE(writer->exec("CREATE TABLE t (id integer primary key, pad text)"));
        ASSERT_TRUE(writer->exec("INSERT INTO t (pad) SELECT hex(randomblob(100)) FROM "
                                 "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) SELECT x FROM c)"));
        if (c.liveLog) {
            EXPECT_GT(QFileInfo(file + "-wal").size(), 0);
        } else {
            writer.reset();
        }
        const QByteArray before = bytesOf(file);

        Database reader;
        ASSERT_TRUE(reader.open(file, "0a1b2c3d", false, withPages(c.preferred))) << reader.lastCode();
        EXPECT_EQ(reader.cipherSettings().pageSize, c.written);
        auto count = reader.prepare("SELECT count(*) FROM t");
        ASSERT_TRUE(count.step());
        EXPECT_EQ(count.int64(0), 3000);
        count = Statement();
        EXPECT_EQ(reader.integrityCheck(), "ok");
        // A copy keeps the page size: the cache copy of a main file.
        ASSERT_TRUE(reader.backupTo(file + ".copy"));
        reader.close();

        // Neither size fits a wrong key: refused as before, nothing written.
        Database wrong;
        EXPECT_FALSE(wrong.open(file, "ffffffff", true, withPages(c.preferred)));
        EXPECT_EQ(wrong.lastCode(), kNotADb);
        EXPECT_FALSE(wrong.isOpen());
        if (!c.liveLog) {
            EXPECT_EQ(bytesOf(file), before);
        }

        writer.reset();
        EXPECT_EQ(QFileInfo(file).size() % c.written, 0);
        EXPECT_TRUE(opensPinnedAt(file, "0a1b2c3d", c.written));
        EXPECT_FALSE(opensPinnedAt(file, "0a1b2c3d", other));
        EXPECT_TRUE(opensPinnedAt(file + ".copy", "0a1b2c3d", c.written));
        Database again;
        ASSERT_TRUE(again.open(file, "0a1b2c3d", false, withPages(c.preferred)));
        count = again.prepare("SELECT count(*) FROM t");
        ASSERT_TRUE(count.step());
        EXPECT_EQ(count.int64(0), 3000);
    }
}

TEST_F(SqlCipherTest, DamagedHeadOrShortFileIsRefusedWithoutTouchingIt) {
    Database good;
    ASSERT_TRUE(good.open(path("good.db"), "0a1b2c3d", true, withPages(4096)));
    ASSERT_TRUE(good.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
    good.close();
    const QByteArray whole = bytesOf(path("good.db"));
    ASSERT_GE(whole.size(), 8192);
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    QByteArray salt = whole;
    salt.replace(0, 16, QByteArray(16, '\x5a'));
    QByteArray page = whole;
    page.replace(100, 50, QByteArray(50, '\0'));
    const Case cases[] = {{"salt overwritten", salt},
                          {"first page damaged", page},
                          {"cut inside the first page", whole.left(700)},
                          {"plain text", QByteArray(3000, 'x')}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = path("damaged.db");
        Database::removeFiles(file);
        {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.bytes);
        }
        for (int preferred : kCipherPageSizes) {
            Database db;
            EXPECT_FALSE(db.open(file, "0a1b2c3d", true, withPages(preferred)));
            EXPECT_EQ(db.lastCode(), kNotADb);
            EXPECT_FALSE(db.isOpen());
        }
        EXPECT_EQ(bytesOf(file), c.bytes);
        EXPECT_FALSE(QFileInfo::exists(file + "-journal"));
    }
}

}  // namespace
