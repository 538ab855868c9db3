// A destination's local file database through the queue wrapper: the exact
// schema other programs read, the row rules of insert batches, deletes, the
// four restore selections, and databases that must be left alone.
#include <gtest/gtest.h>

#include <QCryptographicHash>

#include "common/platform/Clock.h"
#include "daemon/localdb/LocalDatabaseFormat.h"
#include "daemon/localdb/LocalDatabaseInstall.h"
#include "daemon/localdb/LocalQbaseQueueWrapper.h"
#include "daemon/restore/LocalRestoreDatabase.h"
#include "support/LocalDbFixture.h"

using namespace cx::localdb;
using namespace cx::localdb::test;

namespace {

// The statements as the shared format states them.
const QStringList kFolderAndIndexes = {
    "CREATE table if not exists tvfolder (DIRID integer primary key autoincrement, NAME char(1024) not null collate "
    "nocase,FILE_LMD char(256),FILE_SIZE __int64,LEVEL_NO integer DEFAULT 0,UNIQUE(NAME))",
    "CREATE index tvfolder_indx ON tvfolder (NAME)",
};
const QString kFileDedup =
    "CREATE table if not exists tvfile (FILEID integer primary key autoincrement, DIRID integer not null, NAME "
    "char(1024) not null collate nocase,FILE_LMD char(256),FILE_SIZE __int64,FILE_OR_FOLDER integer DEFAULT 0,BKSET_LMD "
    "char(50), SYNC_DATE char(50),BACKUP_STATUS integer DEFAULT 0,BKSET_NAME char(50),CHECKSUM char(256),THUMB integer "
    "DEFAULT 0, FOLDER_ID char(1024),MPC char(50),ENC_NAME char(1024),foreign key (DIRID) references tvfolder "
    "(DIRID),UNIQUE(dirid, name))";
const QString kFileIndex = "CREATE index tvfile_indx ON tvfile (NAME)";

// What the schema table keeps of a statement: SQLite upper-cases the leading
// keywords and drops "if not exists".
QString asStored(QString s) {
    s.replace("CREATE table if not exists ", "CREATE TABLE ");
    s.replace("CREATE index ", "CREATE INDEX ");
    return s;
}

QStringList storedSchema(const QString& db) {
    QStringList out;
    for (const QStringList& r : query(db, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' ORDER BY rowid"))
        out << r.first();
    return out;
}

QByteArray fileBytes(const QString& p) {
    QFile f(p);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// An ordinary account's batch row: path, date, size, 5 unread, version, folder id, mpc, stored name.
QVariantList row(const QString& path, const QString& version = "1", const QString& enc = "e") {
    return {path, "01/02/2024 10:00:00", "12", "NA", "NA", false, "NA", "NA", version, "fid", "mpc", enc};
}
QVariantList dedupRow(const QString& path, const QString& checksum, const QString& version = "1") {
    return {path, checksum, "01/02/2024 10:00:00", "12", "NA", "NA", false, "NA", "NA", version, "fid", "mpc", "e"};
}

class QueueWrapper : public ::testing::Test {
protected:
    void SetUp() override {
        machine();
        ASSERT_TRUE(dir.isValid());
    }
    QString dbPath(const QString& name = "LDB/ann.tvenc") const { return dir.filePath(name); }
    std::shared_ptr<LocalQbaseQueueWrapper> open(bool dedup = false) {
        QString why;
        auto w = LocalQbaseQueueWrapper::initWithDbPathandIsDedupUser(dbPath(), dedup, &why);
        EXPECT_TRUE(w) << why.toStdString();
        return w;
    }
    void insert(LocalQbaseQueueWrapper& w, const QList<QVariantList>& rows) {
        QVariantList batch;
        for (const auto& r : rows) batch << QVariant(r);
        ASSERT_TRUE(w.localDBInsertOperation(batch)->wait());
    }
    QList<QStringList> files() const {
        return query(dbPath(), "SELECT d.NAME, f.NAME, f.FILE_OR_FOLDER, f.FILE_LMD, f.ENC_NAME FROM tvfile f JOIN tvfolder d "
                               "ON f.DIRID = d.DIRID ORDER BY f.FILEID");
    }
    QTemporaryDir dir;
};

struct Recorder : LocalQueryDelegate {
    void queryFinishedWithOutput(const QVariant& o) override { outputs << o; }
    QVariantList outputs;
};

}  // namespace

TEST_F(QueueWrapper, NewDatabaseHasExactlyTheSharedSchemaRootRowAndWriteAheadMode) {
    for (const bool dedup : {false, true}) {
        SCOPED_TRACE(dedup ? "deduplicating" : "ordinary");
        const QString path = dbPath(dedup ? "D/ann.tvenc" : "O/ann.tvenc");
        QString why;
        auto w = LocalQbaseQueueWrapper::initWithDbPathandIsDedupUser(path, dedup, &why);
        ASSERT_TRUE(w) << why.toStdString();
        QString file = kFileDedup;
        if (!dedup) file.replace("CHECKSUM char(256)", "HASH_VALUE __int64");
        const QStringList expected = {asStored(kFolderAndIndexes[0]), asStored(kFolderAndIndexes[1]), asStored(file),
                                      asStored(kFileIndex)};
        EXPECT_EQ(storedSchema(path), expected);
        // The only other object is SQLite's own counter of the autoincrement keys.
        EXPECT_EQ(query(path, "SELECT name FROM sqlite_master WHERE sql IS NOT NULL AND name LIKE 'sqlite_%'"),
                  QList<QStringList>{{"sqlite_sequence"}});
        const QList<QStringList> root = {{"1", "'/'", "", "1024", "0"}};
        EXPECT_EQ(query(path, "SELECT DIRID, NAME, FILE_LMD, FILE_SIZE, LEVEL_NO FROM tvfolder"), root);
        EXPECT_EQ(query(path, "PRAGMA journal_mode"), QList<QStringList>{{"wal"}});
        w.reset();
        // Opening it again changes nothing.
        w = LocalQbaseQueueWrapper::initWithDbPathandIsDedupUser(path, dedup, &why);
        ASSERT_TRUE(w);
        EXPECT_EQ(query(path, "SELECT DIRID, NAME, FILE_LMD, FILE_SIZE, LEVEL_NO FROM tvfolder"), root);
        EXPECT_EQ(storedSchema(path), expected);
    }
}

TEST_F(QueueWrapper, InsertBatchesFollowTheRowRules) {
    auto w = open();
    ASSERT_TRUE(w);
    insert(*w, {row("/top.txt"), row("/Users/ann/Docs/a.txt", "2"), row("/Users/ann/Docs/b.jpg")});
    EXPECT_EQ(query(dbPath(), "SELECT NAME FROM tvfolder ORDER BY DIRID"),
              (QList<QStringList>{{"'/'"}, {"'/Users/ann/Docs/'"}, {"'/Users/ann/'"}, {"'/Users/'"}}));
    EXPECT_EQ(query(dbPath(), "SELECT DIRID, NAME, FILE_SIZE, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, BKSET_NAME, HASH_VALUE, "
                              "THUMB, FOLDER_ID, MPC FROM tvfile WHERE NAME = '''top.txt'''"),
              (QList<QStringList>{{"1", "'top.txt'", "12", "NA", "NA", "1", "Default Backupset", "1234566", "0", "fid", "mpc"}}));
    EXPECT_EQ(query(dbPath(), "SELECT THUMB FROM tvfile WHERE NAME = '''b.jpg'''"), QList<QStringList>{{"1"}});

    // A second batch in the same folder adds no folder row; version 1 keeps the
    // stored version, another version replaces it; a name with other case is a
    // different file on this system and never overwrites the first one's row.
    insert(*w, {row("/Users/ann/Docs/a.txt", "1", "e2"), row("/Users/ann/Docs/b.jpg", "3"), row("/Users/ann/Docs/A.txt", "1", "e3")});
    EXPECT_EQ(query(dbPath(), "SELECT COUNT(*) FROM tvfolder"), QList<QStringList>{{"4"}});
    EXPECT_EQ(files(), (QList<QStringList>{{"'/'", "'top.txt'", "1", "01/02/2024 10:00:00", "e"},
                                           {"'/Users/ann/Docs/'", "'a.txt'", "2", "01/02/2024 10:00:00", "e2"},
                                           {"'/Users/ann/Docs/'", "'b.jpg'", "3", "01/02/2024 10:00:00", "e"}}));

    // Bad paths are refused row by row; the rest of the batch is written.
    insert(*w, {row("relative.txt"), row("/a/../etc/passwd"), row("/a//b"), row("/ok/c.txt")});
    EXPECT_EQ(query(dbPath(), "SELECT COUNT(*) FROM tvfile"), QList<QStringList>{{"4"}});
    EXPECT_EQ(query(dbPath(), "SELECT NAME FROM tvfolder WHERE NAME LIKE '%etc%' OR NAME LIKE '%..%'"), QList<QStringList>{});
}

TEST_F(QueueWrapper, DeduplicatingRowsWithoutChecksumOnlyRefreshExistingEntries) {
    auto w = open(true);
    ASSERT_TRUE(w);
    insert(*w, {dedupRow("/m/a.txt", "c1"), dedupRow("/m/new.txt", "")});
    insert(*w, {dedupRow("/m/a.txt", "", "4")});
    EXPECT_EQ(query(dbPath(), "SELECT NAME, CHECKSUM, FILE_OR_FOLDER FROM tvfile"), (QList<QStringList>{{"'a.txt'", "c1", "4"}}));
}

TEST_F(QueueWrapper, DeleteBatchesRemoveFoldersByLiteralPrefixAndFilesByName) {
    auto w = open();
    ASSERT_TRUE(w);
    insert(*w, {row("/a/b_c/x"), row("/a/b_c/y/z"), row("/a/b_cd/x"), row("/a/bxc/x"), row("/a/x"), row("/a/X")});
    w->updateLocalDatabaseoperationType({"/a/b_c/", "/a/x"}, 1);
    EXPECT_EQ(query(dbPath(), "SELECT d.NAME || f.NAME FROM tvfile f JOIN tvfolder d ON f.DIRID = d.DIRID ORDER BY f.FILEID"),
              (QList<QStringList>{{"'/a/b_cd/''x'"}, {"'/a/bxc/''x'"}}));
    EXPECT_EQ(query(dbPath(), "SELECT COUNT(*) FROM tvfolder WHERE NAME LIKE '''/a/b\\_c/%' ESCAPE '\\'"), QList<QStringList>{{"0"}});
    // Unknown kinds of update do nothing.
    w->updateLocalDatabaseoperationType({"/a/bxc/"}, 7);
    EXPECT_EQ(query(dbPath(), "SELECT COUNT(*) FROM tvfile"), QList<QStringList>{{"2"}});
}

// A delete that meets a database another connection is writing waits and tries
// again; one that never gets the database says so instead of reporting success.
TEST_F(QueueWrapper, DeletesWaitForABusyDatabaseAndReportWhenTheyCannotRun) {
    cx::platform::FakeClock fast(QDateTime::currentDateTime(), 1000);
    cx::platform::Clock::setInstance(&fast);
    auto w = open();
    ASSERT_TRUE(w);
    insert(*w, {row("/a/x"), row("/a/y")});
    {
        cx::sql::Database other;
        ASSERT_TRUE(other.open(dbPath(), kKey, false));
        ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
        EXPECT_FALSE(w->localDBDeleteOperation({"/a/x"}));
        ASSERT_TRUE(other.exec("COMMIT"));
    }
    EXPECT_EQ(query(dbPath(), "SELECT COUNT(*) FROM tvfile"), QList<QStringList>{{"2"}});
    EXPECT_TRUE(w->localDBDeleteOperation({"/a/x", "/a/not-there"}));
    EXPECT_EQ(query(dbPath(), "SELECT f.NAME FROM tvfile f"), QList<QStringList>{{"'y'"}});
    cx::platform::Clock::setInstance(nullptr);
}

TEST_F(QueueWrapper, RestoreSelections) {
    auto w = open();
    ASSERT_TRUE(w);
    insert(*w, {row("/u/Docs/a.txt", "1"), row("/u/Docs/sub/b.txt", "3"), row("/u/Docsx/c.txt", "5"),
                row("/u/Docs/gone.txt", "9"), row("/top.txt")});
    // A file marked absent stays out of everything but the folder-version selection.
    insert(*w, {row("/u/Docs/gone.txt", "9")});
    w->inDatabase([](cx::sql::Database& db) {
        db.exec("UPDATE tvfile SET FILE_LMD = '0000/00/00 00:00:00' WHERE NAME = '''gone.txt'''");
    });
    auto names = [](const std::optional<QVariantList>& rows, const char* key) {
        QStringList out;
        for (const QVariant& r : rows.value_or(QVariantList())) out << r.toMap().value(key).toString();
        return out;
    };

    const auto all = w->selectQueryLocalDatabase({{"operationType", 5}, {"data", "//"}, {"RTO_ENABLED", true}}, nullptr);
    EXPECT_EQ(names(all, "FilePath"), (QStringList{"/u/Docs/a.txt", "/u/Docs/sub/b.txt", "/u/Docsx/c.txt", "/top.txt"}));
    const auto docs = w->selectQueryLocalDatabase({{"operationType", 5}, {"data", "/u/Docs"}}, nullptr);
    EXPECT_EQ(names(docs, "VersionInfo"), (QStringList{"1", "3"}));
    EXPECT_FALSE(docs->first().toMap().contains("FilePath"));
    EXPECT_EQ(docs->first().toMap().keys(),
              (QStringList{"FileModificationDate", "FileSize", "VersionInfo", "encFilename", "folderID", "mpcName"}));

    const auto byName = w->selectQueryLocalDatabase({{"operationType", 3}, {"data", QVariantMap{{"u/Docs", QStringList{"a.txt", "gone.txt", "A.TXT"}}}}}, nullptr);
    EXPECT_EQ(names(byName, "VersionInfo"), QStringList{"1"});

    const auto search = w->selectQueryLocalDatabase(
        {{"operationType", 4}, {"data", QVariantMap{{"SearchKey", "sub"}, {"PathRootForSearch", "/u"}}}}, nullptr);
    EXPECT_EQ(names(search, "FileName"), QStringList{"/u/Docs/sub/b.txt"});
    const auto literal = w->selectQueryLocalDatabase(
        {{"operationType", 4}, {"data", QVariantMap{{"SearchKey", "%"}, {"PathRootForSearch", "/u"}}}}, nullptr);
    EXPECT_TRUE(literal && literal->isEmpty()) << "a wildcard in the key is an ordinary character";

    const auto versions = w->selectQueryLocalDatabase(
        {{"operationType", 2}, {"data", QVariantMap{{"RootPath", "/u/Docs"}, {"folderVersionInfo", "2"}}}}, nullptr);
    EXPECT_EQ(names(versions, "VersionInfo"), (QStringList{"3", "9"}));

    // Through the delegate: rows for a known kind, no call for an unknown one.
    auto rec = std::make_shared<Recorder>();
    w->setDelegate(rec);
    w->selectQueryLocalDatabase(QVariantMap{{"operationType", 6}, {"data", "//"}});
    EXPECT_TRUE(rec->outputs.isEmpty());
    w->selectQueryLocalDatabase(QVariantMap{{"operationType", 5}, {"data", "//"}});
    ASSERT_EQ(rec->outputs.size(), 1);
    EXPECT_EQ(rec->outputs.first().toList().size(), 4);
    // The database stays open: a later batch still writes.
    insert(*w, {row("/later.txt")});
    EXPECT_EQ(query(dbPath(), "SELECT COUNT(*) FROM tvfile"), QList<QStringList>{{"6"}});
}

TEST_F(QueueWrapper, DatabasesThatCannotBeReadAreLeftAsTheyAre) {
    // Another key.
    const QString other = dbPath("K/ann.tvenc");
    {
        QDir().mkpath(QFileInfo(other).path());
        cx::sql::Database db;
        ASSERT_TRUE(db.open(other, "99999999"));
        ASSERT_TRUE(db.exec("CREATE TABLE t(x)"));
    }
    // Not a database at all.
    const QString garbage = dbPath("G/ann.tvenc");
    writeBytes(garbage, QByteArray(4096, 'x'));
    for (const QString& p : {other, garbage}) {
        const QByteArray before = fileBytes(p);
        QString why;
        EXPECT_FALSE(LocalQbaseQueueWrapper::initWithDbPathandIsDedupUser(p, false, &why)) << p.toStdString();
        EXPECT_FALSE(why.isEmpty());
        EXPECT_FALSE(LocalQbaseQueueWrapper::openExisting(p, false, &why));
        EXPECT_EQ(fileBytes(p), before) << "a database that could not be read was changed";
    }
    // A reader never creates a database where none is.
    QString why;
    EXPECT_FALSE(LocalQbaseQueueWrapper::openExisting(dbPath("none/ann.tvenc"), false, &why));
    EXPECT_TRUE(why.contains("no local database"));
    EXPECT_FALSE(QFileInfo::exists(dbPath("none")));
}

TEST_F(QueueWrapper, TheRestoreSideReadsThroughTheInstalledReader) {
    {
        auto w = open();
        ASSERT_TRUE(w);
        insert(*w, {row("/u/a.txt")});
    }
    installLocalDatabases();
    QString why;
    auto reader = cx::restore::openLocalRestoreDatabase(dbPath(), false, &why);
    ASSERT_TRUE(reader) << why.toStdString();
    const auto rows = reader->selectQueryLocalDatabase({{"operationType", 5}, {"data", "/u"}, {"RTO_ENABLED", true}}, &why);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1);
    EXPECT_EQ(rows->first().toMap().value("FilePath").toString(), "/u/a.txt");
    EXPECT_FALSE(reader->selectQueryLocalDatabase({{"operationType", 9}}, &why));
    EXPECT_FALSE(cx::restore::openLocalRestoreDatabase(dbPath("missing.tvenc"), false, &why));
}

TEST(LocalDatabaseFormat, JournalNamesScrambleAndCanonicalPaths) {
    const QDateTime t(QDate(2024, 5, 1), QTime(10, 20, 30), Qt::UTC);
    EXPECT_EQ(journalTimeText(t), "2024-05-01 10-20-30 +0000");
    for (const QString& name : {journalPath("/d/LDB", t, -1), journalPath("/d/LDB", t, 3)}) {
        // Nothing that FAT or exFAT refuses in a file name.
        const QString file = name.mid(name.lastIndexOf('/') + 1);
        for (const QChar c : QStringLiteral("\\:*?\"<>|")) EXPECT_FALSE(file.contains(c)) << file.toStdString();
    }
    EXPECT_TRUE(journalPath("/d/LDB", t, 3).endsWith(".tvt.wifi_3.progress"));
    EXPECT_EQ(finishedJournalPath(journalPath("/d/LDB", t, 3)), "/d/LDB/2024-05-01 10-20-30 +0000.tvt.wifi_3");
    EXPECT_EQ(finishedJournalPath(journalPath("/d/LDB", t, -1)), "/d/LDB/2024-05-01 10-20-30 +0000.tvt");

    const QString p = "/Users/ann/it's\\x.txt";
    EXPECT_NE(scramblePath(p), p);
    EXPECT_EQ(unscramblePath(scramblePath(p)), p);
    EXPECT_EQ(scramblePath(p).count('/'), p.count('/'));
    EXPECT_EQ(scramblePath(p).count('\''), 1);

    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"/a/b", "/a/b"}, {"/a/b/", "/a/b"}, {"/", "/"}, {"a/b", ""}, {"/a/../b", ""},
                 {"/a/./b", ""},   {"/a//b", ""},     {"", ""}};
    for (const Case& c : cases) EXPECT_EQ(canonicalDatabasePath(c.in), QString(c.out)) << c.in;
    EXPECT_TRUE(canonicalDatabasePath(QString("/a") + QChar(0) + "b").isEmpty());
}
