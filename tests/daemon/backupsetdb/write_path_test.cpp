// The write path: typed records against their dictionary forms, files written
// before the derived keys and checkpoints, rows that must not be rewritten, and
// when the writers' pauses are taken.
#include "support/BackupSetDbFixture.h"

#include "common/platform/Clock.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <mutex>
#include <thread>

using namespace cx::backupsetdb;
using namespace cx::backupsetdb::test;

namespace {

class WritePathTest : public BackupSetDbTest {
protected:
    // Every column of a set's file rows with its stored type, in path order.
    static QStringList dump(const QString& dbPath) {
        return column(dbPath,
                      "SELECT tvfolder.NAME||tvfile.NAME||'|'||quote(tvfile.FILE_LMD)||'|'||quote(tvfile.FILE_SIZE)||'|'||"
                      "quote(FILE_OR_FOLDER)||'|'||quote(BKSET_LMD)||'|'||quote(tvfile.SYNC_DATE)||'|'||quote(BACKUP_STATUS)||'|'||"
                      "quote(BKSET_NAME)||'|'||quote(HASH_VALUE)||'|'||quote(THUMB)||'|'||quote(tvfile.SEEK_ID)||'|'||"
                      "quote(FULLPATHSEEK_ID)||'|'||quote(EXCLUDED)||'|'||quote(CONSIDERED)||'|'||quote(CDP_CONSIDERED)||'|'||"
                      "quote(LINK_CONSIDERED) FROM tvfile JOIN tvfolder ON tvfile.DIRID = tvfolder.DIRID ORDER BY 1");
    }
    // Counts every later UPDATE of a file row (a trigger kept in the file).
    static void countUpdates(const QString& dbPath) {
        cx::sql::Database db;
        ASSERT_TRUE(db.open(dbPath, kTestKey, false));
        ASSERT_TRUE(db.exec("CREATE TABLE IF NOT EXISTS upd (n integer); DELETE FROM upd; INSERT INTO upd VALUES (0);"
                            "CREATE TRIGGER IF NOT EXISTS tvfile_upd AFTER UPDATE ON tvfile BEGIN UPDATE upd SET n = n + 1; END;"));
    }
    static int updates(const QString& dbPath) { return column(dbPath, "SELECT n FROM upd").value(0).toInt(); }
};

// Checksum records with every kind of value a caller hands over.
QList<QVariantMap> mixedRecords() {
    QVariantMap numbers = BackupSetDbTest::record("/data/a/one.jpg", "sum1", 42);
    QVariantMap texts = BackupSetDbTest::record("/data/a/two.txt", "NA", 0, "01-02-2023 03:04:05", "0");
    texts["CHECKSUM_FILESIZE"] = "";
    texts["IS_EXCLUDED"] = true;
    texts["CONSIDERED"] = 1;
    texts["CDP_CONSIDERED"] = "1";
    texts["LINK_CONSIDERED"] = -1;
    QVariantMap odd = BackupSetDbTest::record("/data/b/three", "", 7, "");
    odd["CHECKSUM_FILESIZE"] = "12abc";
    odd.remove("BACKUP_STATUS");
    odd.remove("CHECKSUM_FULLPATHSEEKID");
    QVariantMap root = BackupSetDbTest::record("/top.png", QString(kZeroByteChecksum), 6000000000LL);
    return {numbers, texts, odd, root};
}

TEST_F(WritePathTest, TypedRecordsWriteTheRowsTheDictionariesWrite) {
    // The same records, once as dictionaries and once typed, into two sets.
    auto viaMaps = open(1);
    QVariantList maps;
    for (const QVariantMap& m : mixedRecords()) maps << m;
    ASSERT_TRUE(viaMaps->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
        maps, "prof", "Online", false, false));
    const QStringList expected = dump(viaMaps->dbPath());
    viaMaps.reset();
    ASSERT_EQ(expected.size(), 4);
    // Types as stored: numbers stay numbers, texts texts, a bad size its text.
    EXPECT_TRUE(expected.filter("'/data/a/'").value(0).contains("|42|"));
    EXPECT_TRUE(expected.filter("'/data/b/'").value(0).contains("|'12abc'|"));
    EXPECT_TRUE(expected.filter("'two.txt'").value(0).contains("|''|"));
    EXPECT_TRUE(expected.filter("'/'").value(0).contains("|6000000000|"));

    QDir(dir.path()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(dir.path()));
    auto typed = open(1);
    ChecksumFileRecords recs;
    for (const QVariantMap& m : mixedRecords()) recs << ChecksumFileRecord::fromMap(m);
    ASSERT_TRUE(typed->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
        recs, "prof", "Online", false, false));
    EXPECT_EQ(dump(typed->dbPath()), expected);

    // A record goes to its dictionary and back unchanged.
    for (const ChecksumFileRecord& r : recs) EXPECT_EQ(ChecksumFileRecord::fromMap(r.toMap()), r) << r.describe().toStdString();
    const EnumeratedFileRecord e{"/x/y z", "03-14-2024 09:26:53", 6000000000LL, true};
    EXPECT_EQ(EnumeratedFileRecord::fromMap(e.toMap()), e);
    EXPECT_EQ(EnumeratedFileRecord::fromMap({}), EnumeratedFileRecord{});
}

TEST_F(WritePathTest, FilesOfTheAccountKeyStillOpenAndNewFilesOpenWithIt) {
    // Main and clean-up files as earlier builds wrote them: the account key
    // itself, 1 KiB cipher pages, one file row.
    const QString folder = settingsFor(1).newLayoutFolder;
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString main = folder + "/alice.tv";
    for (const QString& path : {main, folder + "/alice_ac.tv"}) {
        cx::sql::Database db;
        ASSERT_TRUE(db.open(path, kTestKey, true));
        ASSERT_TRUE(db.exec("PRAGMA journal_mode = WAL;"));
        ASSERT_TRUE(schema::createBackupSetTables(db, 1).created);
    }
    {
        cx::sql::Database db;
        ASSERT_TRUE(db.open(main, kTestKey, false));
        ASSERT_TRUE(db.exec("INSERT INTO tvfolder (NAME) VALUES ('''/old/''');"
                            "INSERT INTO tvfile (DIRID, NAME, FILE_SIZE, BKSET_NAME, HASH_VALUE) "
                            "SELECT DIRID, '''kept.txt''', 5, 'Default Backupset_prof', 'h' FROM tvfolder WHERE NAME = '''/old/'''"));
    }

    auto ctl = open(1);
    ASSERT_EQ(ctl->dbPath(), main);
    EXPECT_EQ(ctl->getFileCountAndFileSizeForProfileforBackupType("prof", "Online").value("fileCount").toLongLong(), 1);
    QVariantList recs;
    for (int i = 0; i < 50; ++i) recs << record(QString("/new/d%1/f%2").arg(i % 3).arg(i), "s");
    ASSERT_TRUE(ctl->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
        recs, "prof", "Online", false, false));
    const QString cache = ctl->dbPath_Prev();
    const QString cdp = ctl->cdpDbPath();
    ctl.reset();

    // Every file, old and new, opens with the account key and 1 KiB pages.
    EXPECT_EQ(column(main, "SELECT count(*) FROM tvfile"), QStringList{"51"});
    EXPECT_EQ(column(main, "PRAGMA page_size"), QStringList{"1024"});
    EXPECT_EQ(QFileInfo(main).size() % 1024, 0);
    EXPECT_EQ(column(cache, "SELECT count(*) FROM tvfile"), QStringList{"1"});
    EXPECT_EQ(column(cdp, "SELECT count(*) FROM cdp_temp"), QStringList{"0"});

    // A second controller (fresh key cache) reads what the first wrote.
    auto again = open(1);
    EXPECT_EQ(again->getFileCountAndFileSizeForProfileforBackupType("prof", "Online").value("fileCount").toLongLong(), 51);
    again.reset();

    // Another key still fails clearly and leaves the file alone.
    auto s = settingsFor(1);
    s.databaseKey = "ffffffff";
    DataBaseController wrong("alice", "prof", s);
    EXPECT_FALSE(wrong.initializeMainDataBase(true));
    EXPECT_TRUE(wrong.lastOpenError().contains("wrong database key or not a database")) << wrong.lastOpenError().toStdString();
    EXPECT_EQ(column(main, "SELECT count(*) FROM tvfile"), QStringList{"51"});
}

TEST_F(WritePathTest, RawFileKeysOpenWhatTheAccountKeyOpensAndTheReverse) {
    DatabaseKeys keys(kTestKey, cx::sql::CipherSettings{}.kdfIter);
    const QString old = dir.path() + "/old.tv";
    {
        cx::sql::Database db;
        ASSERT_TRUE(db.open(old, kTestKey, true));
        ASSERT_TRUE(db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (7);"));
    }
    // An existing file: the raw key of its salt, the same on every ask.
    const QByteArray k = keys.keyFor(old);
    ASSERT_TRUE(k.startsWith("x'")) << k.constData();
    EXPECT_EQ(k.size(), 2 + 96 + 1);
    EXPECT_EQ(keys.keyFor(old), k);
    {
        cx::sql::Database db;
        ASSERT_TRUE(db.open(old, k, false));
        auto st = db.prepare("SELECT x FROM t");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.int64(0), 7);
    }
    // A new file made with a prepared raw key opens with the account key.
    const QString fresh = dir.path() + "/fresh.tv";
    keys.prepare({fresh, dir.path() + "/other.tv"});
    const QByteArray f = keys.keyFor(fresh);
    ASSERT_TRUE(f.startsWith("x'"));
    {
        cx::sql::Database db;
        ASSERT_TRUE(db.open(fresh, f, true));
        ASSERT_TRUE(db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (8);"));
    }
    EXPECT_EQ(column(fresh, "SELECT x FROM t"), QStringList{"8"});
    EXPECT_EQ(keys.keyFor(fresh), f);
    // Another account key derives another key: the file does not open with it.
    DatabaseKeys otherKeys(QByteArrayLiteral("ffffffff"), cx::sql::CipherSettings{}.kdfIter);
    cx::sql::Database wrong;
    EXPECT_FALSE(wrong.open(fresh, otherKeys.keyFor(fresh), false));
    EXPECT_EQ(wrong.lastCode(), cx::sql::kNotADb);
}

TEST_F(WritePathTest, UnchangedRowsAreLeftAloneAndChangedOnesUpdated) {
    // Walk records of a set without deduplication.
    auto ctl = open(3);
    const EnumeratedFileRecords first{{"/w/same", "03-14-2024 09:26:53", 10, false},
                                      {"/w/grown", "03-14-2024 09:26:53", 10, false},
                                      {"/w/now-excluded", "03-14-2024 09:26:53", 10, false}};
    ASSERT_TRUE(ctl->addFilestoDBWithFilePathDetailsforProfileNameforBackupType(first, "prof", "Online"));
    ASSERT_TRUE(ctl->updateStatusinDBForFilePathsforProfileNameforBackupTypesetStatus(
        {"/w/same", "/w/grown", "/w/now-excluded"}, "prof", "Online", false));
    countUpdates(ctl->dbPath());
    EnumeratedFileRecords second = first;
    second[1].fileSize = 11;
    second[2].isExcluded = true;
    ASSERT_TRUE(ctl->addFilestoDBWithFilePathDetailsforProfileNameforBackupType(second, "prof", "Online"));
    EXPECT_EQ(updates(ctl->dbPath()), 2);
    EXPECT_EQ(column(ctl->dbPath(), "SELECT NAME||' '||FILE_SIZE||' '||BACKUP_STATUS||' '||EXCLUDED FROM tvfile ORDER BY NAME"),
              (QStringList{"'grown' 11 1 0", "'now-excluded' 10 0 1", "'same' 10 0 0"}));
    ctl.reset();

    // Checksum records: the same records again write nothing; a new checksum rewrites its row.
    QDir(dir.path()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(dir.path()));
    auto dedup = open(1);
    QVariantList recs{record("/c/a", "s1"), record("/c/b", "s2")};
    auto write = [&] {
        return dedup->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
            recs, "prof", "Online", false, false);
    };
    ASSERT_TRUE(write());
    const QStringList before = dump(dedup->dbPath());
    countUpdates(dedup->dbPath());
    ASSERT_TRUE(write());
    EXPECT_EQ(updates(dedup->dbPath()), 0);
    EXPECT_EQ(dump(dedup->dbPath()), before);
    recs[1] = record("/c/b", "s3");
    ASSERT_TRUE(write());
    EXPECT_EQ(updates(dedup->dbPath()), 1);
    EXPECT_EQ(column(dedup->dbPath(), "SELECT HASH_VALUE FROM tvfile ORDER BY NAME"), (QStringList{"s1", "s3"}));
}

// Counts the writers' pauses by their length, without sleeping.
class PauseCounter : public cx::platform::Clock {
public:
    qint64 scaledMs(qint64 ms) const override {
        std::lock_guard l(m);
        ++asked[ms];
        return 0;
    }
    int count(qint64 ms) const {
        std::lock_guard l(m);
        return asked.value(ms);
    }
    mutable std::mutex m;
    mutable QMap<qint64, int> asked;
};

TEST_F(WritePathTest, PausesAreTakenOnlyWhileAWalkCompetesOrWhenFixedPausesAreAsked) {
    constexpr qint64 kCache = 7001, kBatch = 7002, kEnum = 7003, kSlow = 7004;
    struct Case {
        const char* name;
        bool fixed, walking, competing, cacheMode;
        QMap<qint64, int> expected;
    };
    // 1,000 records: the writer looks at pausing after the 500th and the 1,000th
    // (the "NA" count stays 0, so a walk's pause is the slow one).
    const QList<Case> cases{
        {"idle", false, false, false, false, {}},
        {"idle, cache mode", false, false, false, true, {}},
        {"walk alone", false, true, false, false, {}},
        {"walk with waiting work", false, true, true, false, {{kSlow, 2}}},
        {"walk with waiting work, cache mode", false, true, true, true, {{kCache, 3}}},
        {"fixed, idle", true, false, false, false, {{kBatch, 2}}},
        {"fixed, walk", true, true, false, false, {{kSlow, 2}}},
        {"fixed, cache mode", true, false, false, true, {{kCache, 3}}},
    };
    // Both checksum-row writers follow the rule: the records' and the typed rows' of the checksum pass.
    for (const bool typedRows : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(typedRows ? "typed rows" : "records");
        QDir(dir.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        auto s = settingsFor(1);
        s.cachePauseMs = int(kCache);
        s.batchPauseMs = int(kBatch);
        s.enumerationPauseMs = int(kEnum);
        s.enumerationSlowPauseMs = int(kSlow);
        s.fixedPausesWanted = [&c] { return c.fixed; };
        std::atomic<DataBaseController*> self{nullptr};
        std::thread other;
        s.isEnumerationInProgress = [&](const QString&) {
            // Other work asks for the database meanwhile (it runs after the batch).
            DataBaseController* ctl = self.load();
            if (c.competing && ctl && !other.joinable()) {
                other = std::thread([ctl] { ctl->resetBackupStatusForAllFilesInTvfileForProfileforBackupType("prof", "Online"); });
                while (ctl->pendingBackgroundOperations() == 0) std::this_thread::yield();
            }
            return c.walking;
        };
        auto ctl = open(1, &s);
        QVariantList recs;
        for (int i = 0; i < 1000; ++i) recs << record(QString("/p/f%1").arg(i), "s");
        PauseCounter counter;
        cx::platform::Clock::setInstance(&counter);
        self = ctl.get();
        std::vector<cx::backupsetdb::ChecksumRow> rows;
        for (const QVariant& r : recs) rows.push_back(cx::backupsetdb::ChecksumRow::fromRecord(r.toMap()));
        const bool ok =
            typedRows
                ? ctl->writeChecksumRowsforProfileNameforBackupType(rows, "prof", "Online", false, c.cacheMode)
                : ctl->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
                      recs, "prof", "Online", false, c.cacheMode);
        self = nullptr;
        if (other.joinable()) other.join();
        cx::platform::Clock::setInstance(nullptr);
        ASSERT_TRUE(ok);
        for (qint64 p : {kCache, kBatch, kEnum, kSlow}) EXPECT_EQ(counter.count(p), c.expected.value(p)) << "pause of " << p << " ms";
    }
}

}  // namespace
