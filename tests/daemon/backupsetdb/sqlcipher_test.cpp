// The keyed-database wrapper: keys, bound values, chunked lists, prefix ranges,
// consistent copies and companion files.
#include "common/sqlcipher/SqlCipher.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
