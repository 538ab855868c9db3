// Opening, schema per account kind, stop-and-delete, rebuilds and the cache copy.
#include "support/BackupSetDbFixture.h"

#include "daemon/backupsetdb/BackupSetSchema.h"

#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <sys/stat.h>
#include <thread>

using namespace cx::backupsetdb;
using namespace cx::backupsetdb::test;

namespace {

class LifecycleTest : public BackupSetDbTest {};

// Whether the library, pinned to exactly this page size (as every reader of
// earlier builds pins 1 KiB), reads the file.
bool opensPinnedAt(const QString& file, int pageSize) {
    sqlite3* h = nullptr;
    bool ok = sqlite3_open_v2(QFile::encodeName(file).constData(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
              sqlite3_key(h, kTestKey.constData(), int(kTestKey.size())) == SQLITE_OK;
    const QByteArray pins = QStringLiteral("PRAGMA cipher_page_size = %1; PRAGMA kdf_iter = 64000; PRAGMA cipher_use_hmac = ON; "
                                           "SELECT count(*) FROM sqlite_master;")
                                .arg(pageSize)
                                .toUtf8();
    ok = ok && sqlite3_exec(h, pins.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(h);
    return ok;
}

QStringList schemaNames(const QString& path) {
    return BackupSetDbTest::column(path, "SELECT type||':'||name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY 1");
}

TEST_F(LifecycleTest, EachAccountKindGetsItsTablesIndexesAndRootRow) {
    struct Case {
        int kind;
        bool checksumTable;
        bool rootRow;
        bool pairUnique;
    };
    for (const Case& c : {Case{0, false, false, true}, Case{1, true, true, false}, Case{2, false, true, false},
                          Case{3, false, true, false}}) {
        SCOPED_TRACE(c.kind);
        QTemporaryDir d;
        auto s = settingsFor(c.kind);
        s.newLayoutFolder = d.path() + "/new";
        s.productionFolder = d.path() + "/prod";
        auto ctl = open(c.kind, &s);
        const QString main = ctl->dbPath();
        EXPECT_TRUE(main.startsWith(c.kind == 0 ? d.path() + "/prod/" : d.path() + "/new/"));
        const QStringList names = schemaNames(main);
        for (const char* n : {"table:tvfolder", "table:tvfile", "table:tvfile_cleanup", "index:tvfolder_indx", "index:tvfile_indx"})
            EXPECT_TRUE(names.contains(n)) << n;
        EXPECT_EQ(names.contains("table:tvchecksum"), c.checksumTable);
        const QStringList roots = column(main, "SELECT NAME||'|'||FILE_SIZE FROM tvfolder");
        EXPECT_EQ(roots, c.rootRow ? QStringList{"'/'|1024"} : QStringList{});
        // Production folders are unique per computer, the new layout per name.
        cx::sql::Database db;
        ASSERT_TRUE(db.open(main, kTestKey, false));
        ASSERT_TRUE(db.exec("INSERT INTO tvfolder (NAME, MPC_NAME) VALUES ('''/x/''', 'A')"));
        EXPECT_EQ(db.exec("INSERT INTO tvfolder (NAME, MPC_NAME) VALUES ('''/x/''', 'B')"), c.pairUnique);
        // Case variants are different folders on Linux.
        EXPECT_TRUE(db.exec("INSERT INTO tvfolder (NAME, MPC_NAME) VALUES ('''/X/''', 'A')"));
        EXPECT_EQ(QFileInfo::exists(ctl->cdpDbPath()), c.kind != 0);
        if (c.kind != 0) EXPECT_EQ(schemaNames(ctl->cdpDbPath()), QStringList{"table:cdp_temp"});
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(main).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(LifecycleTest, WrongKeyFailsClearlyAndDeletesNothing) {
    {
        auto ctl = open(1);
        ASSERT_TRUE(ctl->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
            {record("/data/a.txt", "c1")}, "prof", "Online", false, false));
    }
    auto s = settingsFor(1);
    const QString main = s.newLayoutFolder + "/alice.tv";
    const QStringList before = QDir(s.newLayoutFolder).entryList(QDir::Files, QDir::Name);
    s.databaseKey = "99999999";
    TraceCapture trace;
    DataBaseController wrong("alice", "prof", s);
    EXPECT_FALSE(wrong.initializeMainDataBase(true));
    EXPECT_TRUE(wrong.lastOpenError().contains("wrong database key")) << wrong.lastOpenError().toStdString();
    EXPECT_TRUE(trace.contains("wrong database key"));
    EXPECT_EQ(QDir(s.newLayoutFolder).entryList(QDir::Files, QDir::Name), before);
    EXPECT_EQ(column(main, "SELECT NAME FROM tvfile"), QStringList{"'a.txt'"});
}

TEST_F(LifecycleTest, UnsafeUserNameIsRefused) {
    DataBaseController ctl("../etc", "prof", settingsFor(1));
    EXPECT_FALSE(ctl.initializeMainDataBase(true));
    EXPECT_FALSE(ctl.lastOpenError().isEmpty());
}

TEST_F(LifecycleTest, StopAndDeleteWithWalFilesLeavesAnEmptyHealthyDatabase) {
    auto ctl = open(1);
    QVariantList recs;
    for (int i = 0; i < 300; ++i) recs << record(QString("/data/f%1").arg(i), "c");
    ASSERT_TRUE(ctl->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
        recs, "prof", "Online", false, false));
    ASSERT_TRUE(QFile::exists(ctl->dbPath() + "-wal"));
    const QString cleanupBefore = ctl->cleanupDBPath();
    EXPECT_TRUE(ctl->stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlagshouldSkipDBRemovable(false, false));
    EXPECT_EQ(ctl->getFileCountAndFileSizeForProfileforBackupType("prof", "Online").value("fileCount").toLongLong(), 0);
    EXPECT_EQ(column(ctl->dbPath(), "PRAGMA integrity_check"), QStringList{"ok"});
    EXPECT_EQ(column(ctl->dbPath(), "SELECT NAME FROM tvfolder"), QStringList{"'/'"});
    EXPECT_TRUE(QFile::exists(cleanupBefore));
    // The controller works on after the rebuild.
    ASSERT_TRUE(ctl->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
        {record("/data/again", "c")}, "prof", "Online", false, false));
    EXPECT_EQ(ctl->getFileCountAndFileSizeForProfileforBackupType("prof", "Online").value("fileCount").toLongLong(), 1);
}

TEST_F(LifecycleTest, UndeletableFileFallsBackToRenamingTheFileTable) {
    auto s = settingsFor(1);
    s.removeDatabaseFiles = [](const QString&, QString* err) {
        *err = "Operation not permitted";
        return false;
    };
    auto ctl = open(1, &s);
    ASSERT_TRUE(ctl->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
        {record("/data/a", "c"), record("/data/b", "c")}, "prof", "Online", false, false));
    TraceCapture trace;
    EXPECT_TRUE(ctl->stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlagshouldSkipDBRemovable(false, false));
    EXPECT_TRUE(trace.contains("Starting renaming the main table in DB"));
    EXPECT_EQ(column(ctl->dbPath(), "SELECT count(*) FROM tvfile"), QStringList{"0"});
    EXPECT_EQ(column(ctl->dbPath(), "SELECT count(*) FROM tvfile_old0"), QStringList{"2"});
    // A second reset picks the next free name; the new table keeps its indexes.
    EXPECT_TRUE(ctl->deleteAllRecordsforProfileNameforBackupType("prof", "Online"));
    EXPECT_TRUE(schemaNames(ctl->dbPath()).contains("table:tvfile_old1"));
    EXPECT_TRUE(schemaNames(ctl->dbPath()).contains("index:tvfile_indx"));
    ctl->deleteOldTables();
    ctl->resetBackupStatusForAllFilesInTvfileForProfileforBackupType("prof", "Online");  // runs after the drop
    const QStringList names = schemaNames(ctl->dbPath());
    EXPECT_FALSE(names.contains("table:tvfile_old0"));
    EXPECT_FALSE(names.contains("table:tvfile_old1"));
    EXPECT_TRUE(names.contains("table:tvfile"));
}

TEST_F(LifecycleTest, NewBucketAlsoRebuildsTheCleanupDatabaseAndSkipKeepsMain) {
    auto ctl = open(2);
    ASSERT_TRUE(ctl->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
        {record("/data/a", "c")}, "prof", "Online", false, false));
    EXPECT_TRUE(ctl->stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlagshouldSkipDBRemovable(false, true));
    EXPECT_EQ(ctl->getFileCountAndFileSizeForProfileforBackupType("prof", "Online").value("fileCount").toLongLong(), 1);
    {
        cx::sql::Database db;
        ASSERT_TRUE(db.open(ctl->cleanupDBPath(), kTestKey, false));
        ASSERT_TRUE(db.exec("INSERT INTO tvfolder (NAME) VALUES ('''/old/''')"));
    }
    EXPECT_TRUE(ctl->stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlagshouldSkipDBRemovable(true, false));
    EXPECT_EQ(column(ctl->cleanupDBPath(), "SELECT NAME FROM tvfolder"), QStringList{"'/'"});
    EXPECT_EQ(ctl->getFileCountAndFileSizeForProfileforBackupType("prof", "Online").value("fileCount").toLongLong(), 0);
}

TEST_F(LifecycleTest, MainFileWithoutCleanupFileBecomesTheCleanupDatabase) {
    {
        auto ctl = open(1);
        ASSERT_TRUE(ctl->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
            {record("/data/a", "c")}, "prof", "Online", false, false));
        cx::sql::Database::removeFiles(ctl->cleanupDBPath());
    }
    auto ctl = open(1);
    EXPECT_EQ(column(ctl->cleanupDBPath(), "SELECT NAME FROM tvfile"), QStringList{"'a'"});
    EXPECT_EQ(ctl->getFileCountAndFileSizeForProfileforBackupType("prof", "Online").value("fileCount").toLongLong(), 0);
}

TEST_F(LifecycleTest, CacheCopyTakenWhileWritesRunIsConsistent) {
    auto ctl = open(1);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int b = 0; b < 40 && !stop; ++b) {
            QVariantList recs;
            for (int i = 0; i < 200; ++i) recs << record(QString("/w/%1/f%2").arg(b).arg(i), "c");
            ctl->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
                recs, "prof", "Online", false, false);
        }
    });
    for (int i = 0; i < 3; ++i) {
        ctl->copyMainDBToCacheDB();
        ASSERT_TRUE(ctl->isCacheDBExists());
        EXPECT_EQ(column(ctl->dbPath_Prev(), "PRAGMA integrity_check"), QStringList{"ok"});
        // Whole batches only: every batch commits 200 rows at once.
        EXPECT_EQ(column(ctl->dbPath_Prev(), "SELECT count(*) % 200 FROM tvfile"), QStringList{"0"});
    }
    stop = true;
    writer.join();
    ctl->removeCacheDB();
    EXPECT_FALSE(ctl->isCacheDBExists());
    EXPECT_FALSE(ctl->qbaseq_prev());
    EXPECT_FALSE(QFile::exists(ctl->dbPath_Prev() + "-wal"));
}

TEST_F(LifecycleTest, CacheCopyIsOnlyForDedupAccounts) {
    auto ctl = open(1);
    ctl->copyMainDBToCacheDB();
    ASSERT_TRUE(ctl->isCacheDBExists());
    kindValue = 3;
    ctl->copyMainDBToCacheDB();
    EXPECT_FALSE(ctl->isCacheDBExists());
    EXPECT_FALSE(ctl->qbaseq_prev());
    EXPECT_TRUE(ctl->updateStatusinCacheDBForFilePathsforProfileNameforBackupTypesetStatus({"/a"}, "prof", "Online", true));
    EXPECT_TRUE(ctl->updateBackupStatusInCacheDBTvfileForFolderPathsforProfileNameforBackupType({"/a/"}, "prof", "Online"));
}

TEST_F(LifecycleTest, MissingPathsAreReadThenRemovedWithoutWildcards) {
    auto ctl = open(1);
    QDir().mkpath(dir.path() + "/disk/my_docs");
    const QString base = dir.path() + "/disk";
    ASSERT_TRUE(ctl->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
        {record(base + "/my_docs/a", "c", 1, "03-14-2024 09:26:53", "0"), record(base + "/my_docs/sub/b", "c"),
         record(base + "/myXdocs/c", "c"), record(base + "/My_docs/d", "c"), record("/top", "c")},
        "prof", "Online", false, false));
    const QVariantList status = ctl->getSyncStatusForMissingFilePathsforProfileforBackupType(
        {base + "/my_docs/a", "/top", "/not/there"}, "prof", "Online");
    ASSERT_EQ(status.size(), 2);
    EXPECT_EQ(status[0].toMap().value("BACKUP_STATUS").toInt(), 0);
    EXPECT_EQ(status[1].toMap().value("FILE_PATH").toString(), "/top");
    EXPECT_TRUE(ctl->deleteMissingFilePathsBeforeBackupforProfileNameforBackupType({base + "/my_docs", "/top"}, "prof", "Online"));
    QStringList left = column(ctl->dbPath(), "SELECT NAME FROM tvfile ORDER BY NAME");
    EXPECT_EQ(left, (QStringList{"'c'", "'d'"}));
    EXPECT_FALSE(ctl->deleteMissingFilePathsBeforeBackupforProfileNameforBackupType({}, "prof", "Online"));
}

TEST_F(LifecycleTest, ContinuousProtectionChangesAreKeptPerPath) {
    auto ctl = open(1);
    const QVariantList changes{
        QVariantMap{{"Type", "Creation"}, {"filePath", "/a/new.txt"}, {"LMD", "03-14-2024 09:26:53"}, {"fileSize", 12}},
        QVariantMap{{"Type", "Creation"}, {"filePath", "/a/dir"}, {"isFolder", true}},
        QVariantMap{{"Type", "Rename"}, {"filePath", "/a/old"}, {"newPath", "/a/renamed"}, {"isFolder", true}},
        QVariantMap{{"filePath", "/a/no-type"}},
        QVariantMap{{"Type", "Content_Modified"}, {"filePath", "/a/new.txt"}, {"LMD", "03-15-2024 10:00:00"}, {"fileSize", 14}},
    };
    EXPECT_TRUE(ctl->updateCDPChangesDuringBackupWithDetailsforProfileNameforBackupType(changes, "prof", 1));
    const QVariantList modified = ctl->fetchCdp_tempDataForUpdateTypeforProfileforBackupType(3, "prof", 1);
    ASSERT_EQ(modified.size(), 1);
    EXPECT_EQ(modified[0].toMap().value("PATH").toString(), "/a/new.txt");
    EXPECT_EQ(modified[0].toMap().value("SIZE").toLongLong(), 14);
    EXPECT_TRUE(ctl->fetchCdp_tempDataForUpdateTypeforProfileforBackupType(0, "prof", 1).isEmpty());
    const QVariantList renames = ctl->fetchCdp_tempDataForUpdateTypeforProfileforBackupType(1, "prof", 1);
    ASSERT_EQ(renames.size(), 1);
    EXPECT_EQ(renames[0].toMap().value("PATH").toString(), "/a/old/");
    EXPECT_EQ(renames[0].toMap().value("UPDATED_NAME").toString(), "/a/renamed/");
    EXPECT_TRUE(ctl->removeCdpAllTempRecordsForProfileNameforBackupType("prof", 1));
    EXPECT_TRUE(ctl->fetchCdp_tempDataForUpdateTypeforProfileforBackupType(1, "prof", 1).isEmpty());
}

TEST_F(LifecycleTest, NewMainFilesGetLargePagesAndEarlierMainFilesKeepSmallOnes) {
    struct Case {
        const char* name;
        bool earlierMain;  // a main file of an earlier build (1 KiB pages) is there already
        int mainPages;
    };
    for (const Case& c : {Case{"new main file", false, 4096}, Case{"earlier main file", true, 1024}}) {
        SCOPED_TRACE(c.name);
        QTemporaryDir d;
        auto s = settingsFor(1);
        s.newLayoutFolder = d.path() + "/new";
        QString main;
        if (c.earlierMain) {
            main = open(1, &s)->dbPath();
            cx::sql::Database::removeFiles(main);
            cx::sql::Database old;
            cx::sql::CipherSettings small;
            small.pageSize = 1024;
            ASSERT_TRUE(old.open(main, kTestKey, true, small));
            ASSERT_TRUE(old.exec("PRAGMA journal_mode = WAL;"));
            ASSERT_TRUE(schema::createBackupSetTables(old, 1).errors.isEmpty());
            ASSERT_TRUE(old.exec("INSERT INTO tvfile (DIRID, NAME, BKSET_NAME) VALUES (1, '''old''', 'x')"));
        }
        {
            auto ctl = open(1, &s);
            main = ctl->dbPath();
            QVariantList recs;
            for (int i = 0; i < 500; ++i) recs << record(QString("/data/d%1/f%2").arg(i % 7).arg(i), "c");
            ASSERT_TRUE(ctl->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
                recs, "prof", "Online", false, false));
            ctl->copyMainDBToCacheDB();
            ASSERT_TRUE(ctl->isCacheDBExists());
            // Read through a plain handle while the controller holds the file.
            EXPECT_EQ(column(main, "SELECT count(*) FROM tvfile WHERE BKSET_NAME != 'x'"), QStringList{"500"});
            EXPECT_EQ(column(ctl->dbPath_Prev(), "SELECT count(*) FROM tvfile WHERE BKSET_NAME != 'x'"), QStringList{"500"});
            EXPECT_TRUE(opensPinnedAt(ctl->dbPath_Prev(), c.mainPages));
            // The other files of the set keep the page size of earlier builds.
            EXPECT_TRUE(opensPinnedAt(ctl->cleanupDBPath(), 1024));
            EXPECT_TRUE(opensPinnedAt(ctl->cdpDbPath(), 1024));
        }
        EXPECT_TRUE(opensPinnedAt(main, c.mainPages));
        EXPECT_FALSE(opensPinnedAt(main, c.mainPages == 1024 ? 4096 : 1024));
        EXPECT_EQ(column(main, "PRAGMA integrity_check"), QStringList{"ok"});
        EXPECT_EQ(column(main, "SELECT count(*) FROM tvfile WHERE NAME = '''old'''"), QStringList{c.earlierMain ? "1" : "0"});
        // Opened again (the raw key of its salt, then the account key), it keeps its rows and its pages.
        auto again = open(1, &s);
        EXPECT_EQ(again->getFileCountAndFileSizeForProfileforBackupType("prof", "Online").value("fileCount").toLongLong(), 500);
        again.reset();
        EXPECT_TRUE(opensPinnedAt(main, c.mainPages));
    }
}

TEST_F(LifecycleTest, DamagedMainFileHeadIsRefusedClearlyAndKept) {
    QString main;
    {
        auto ctl = open(1);
        main = ctl->dbPath();
        ASSERT_TRUE(ctl->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
            {record("/data/a.txt", "c1")}, "prof", "Online", false, false));
    }
    QByteArray bytes;
    {
        QFile f(main);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        bytes = f.readAll();
        ASSERT_GE(bytes.size(), 4096);
        bytes.replace(0, 16, QByteArray(16, '\x33'));
        f.seek(0);
        f.write(bytes);
    }
    const QString folder = QFileInfo(main).path();
    const QStringList before = QDir(folder).entryList(QDir::Files, QDir::Name);
    TraceCapture trace;
    DataBaseController ctl("alice", "prof", settingsFor(1));
    EXPECT_FALSE(ctl.initializeMainDataBase(true));
    EXPECT_TRUE(ctl.lastOpenError().contains("wrong database key or not a database")) << ctl.lastOpenError().toStdString();
    EXPECT_TRUE(trace.contains("wrong database key or not a database"));
    EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name), before);
    QFile f(main);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), bytes);
}

}  // namespace
