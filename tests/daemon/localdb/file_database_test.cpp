// The per-use wrapper of a local file database: main database and journal
// files, journal records, the earlier database name, and the read queries
// answered through the delegate (listings, properties, renames, re-index).
#include <gtest/gtest.h>

#include "common/platform/Clock.h"
#include "daemon/localdb/LocalCxDatabaseWrapper.h"
#include "daemon/localdb/LocalDatabaseFormat.h"
#include "support/LocalDbFixture.h"

using namespace cx::localdb;
using namespace cx::localdb::test;

namespace {

struct Answers : LocalQueryDelegate {
    void queryFinishedWithOutput(const QVariant& o) override { outputs << o; }
    void queryFailedWithError(const QString& e) override { errors << e; }
    QVariantList outputs;
    QStringList errors;
};

QVariantList journalRecord(const QString& path) {
    return {path, "01/02/2024 10:00:00", 12, "NA", "NA", false, "NA", "NA", 1, "fid", "mpc", "enc"};
}

QVariantList batchRow(const QString& path, const QString& version = "1") {
    return {path, "01/02/2024 10:00:00", "10", "NA", "NA", false, "NA", "NA", version, "fid", "mpc", "e"};
}

class FileDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        machine();
        cx::platform::Clock::setInstance(&clock);  // the one-second pauses pass at once
        folder = dir.filePath("CaldrixBackup/ann/LDB");
    }
    void TearDown() override { cx::platform::Clock::setInstance(nullptr); }
    // A main database holding the given batch rows.
    void filled(LocalCxDatabaseWrapper& w, const QList<QVariantList>& rows) {
        ASSERT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(folder, "ann", true));
        auto q = LocalQbaseQueueWrapper::initWithDbPathandIsDedupUser(w.mainDatabasePath(), false);
        ASSERT_TRUE(q);
        QVariantList batch;
        for (const auto& r : rows) batch << QVariant(r);
        ASSERT_TRUE(q->localDBInsertOperation(batch)->wait());
    }
    cx::platform::FakeClock clock{QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30), Qt::UTC), 1000};
    QTemporaryDir dir;
    QString folder;
};

}  // namespace

TEST_F(FileDatabase, MainDatabaseIsCreatedOnceAndTheEarlierNameIsTakenOver) {
    LocalCxDatabaseWrapper w;
    ASSERT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(folder, "ann", true));
    EXPECT_EQ(w.mainDatabasePath(), folder + "/ann.tvenc");
    EXPECT_EQ(w.dataBaseHandle(), nullptr) << "the main database stays closed after initialisation";
    ASSERT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(folder, "ann", true));
    EXPECT_EQ(query(folder + "/ann.tvenc", "SELECT DIRID, NAME, FILE_SIZE, LEVEL_NO FROM tvfolder"),
              (QList<QStringList>{{"1", "'/'", "1024", "0"}}));

    // An earlier-named database alone is renamed, and the destination's list follows.
    const QString other = dir.filePath("CaldrixBackup/bob/LDB");
    QDir().mkpath(other);
    {
        cx::sql::Database db;
        ASSERT_TRUE(db.open(other + "/bob_Dedup.tvenc", kKey));
        ASSERT_TRUE(createMainSchema(db, false));
    }
    writeBytes(dir.filePath("CaldrixBackup/dbpaths.xml"),
               "<dbpaths> \n<dbpathinfo serverroot=\"r\" deviceid=\"d\" dbpath=\"/LDBNEW/r/bob_Dedup.tvenc\" nickname=\"n\"/>\n</dbpaths>");
    ASSERT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(other, "bob", true));
    EXPECT_TRUE(QFileInfo::exists(other + "/bob.tvenc"));
    EXPECT_FALSE(QFileInfo::exists(other + "/bob_Dedup.tvenc"));
    QFile list(dir.filePath("CaldrixBackup/dbpaths.xml"));
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    const QByteArray text = list.readAll();
    EXPECT_FALSE(text.contains("_Dedup.tvenc"));
    EXPECT_TRUE(text.contains("dbpath=\"/LDBNEW/r/bob.tvenc\""));

    // Both names present: the earlier one stays, the main one is used.
    writeBytes(other + "/bob_Dedup.tvenc", "earlier");
    ASSERT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(other, "bob", true));
    EXPECT_TRUE(QFileInfo::exists(other + "/bob_Dedup.tvenc"));
    EXPECT_EQ(query(other + "/bob.tvenc", "SELECT COUNT(*) FROM tvfolder"), QList<QStringList>{{"1"}});
}

TEST_F(FileDatabase, JournalsCollectOneRowPerPathAndAreFinishedByName) {
    for (const int wifi : {-1, 3}) {
        SCOPED_TRACE(wifi);
        LocalCxDatabaseWrapper w;
        w.setWifdAzedozIndex(wifi);
        ASSERT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(folder, "ann", false));
        const QString open = w.tempFilePath();
        EXPECT_EQ(open, folder + (wifi < 0 ? "/2024-05-01 10-20-30 +0000.tvt.progress"
                                           : "/2024-05-01 10-20-31 +0000.tvt.wifi_3.progress"));
        QString error;
        EXPECT_TRUE(w.insertRecordshouldEncryptlistingCGIerror(journalRecord("/a/x"), false, false, &error));
        // Wrong value counts are refused without an error text.
        QVariantList eleven = journalRecord("/a/y");
        eleven.removeLast();
        QVariantList thirteen = journalRecord("/a/y");
        thirteen << "extra";
        error.clear();
        EXPECT_FALSE(w.insertRecordshouldEncryptlistingCGIerror(eleven, false, false, &error));
        EXPECT_FALSE(w.insertRecordshouldEncryptlistingCGIerror(thirteen, false, false, &error));
        EXPECT_TRUE(error.isEmpty());
        // One row per path, without regard to case.
        EXPECT_FALSE(w.deleteRecordshouldEncryptlistingCGIerror("/A/X", false, false, &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_TRUE(w.deleteRecordshouldEncryptlistingCGIerror("/a/b/", false, false, &error));
        w.commitTransaction();
        w.unInitializeDatabase();
        const QString done = finishedJournalPath(open);
        EXPECT_FALSE(QFileInfo::exists(open));
        EXPECT_EQ(query(done, "SELECT FILEPATH, OPERATION_TYPE, FILE_LMD, VERSION FROM FILE_TABLE_TEMP ORDER BY rowid"),
                  (QList<QStringList>{{"/a/x", "INSERT", "01/02/2024 10:00:00", "1"}, {"/a/b/", "DELETE", "NA", ""}}));
        clock.advanceMs(1000);
    }
    // A deduplicating account's journal keeps its open name.
    LocalCxDatabaseWrapper d;
    d.setIsDedupServer(true);
    ASSERT_TRUE(d.initializeDatabaseAtPathmainDBNamelistingCGIerror(dir.filePath("x/LDBNEW/mac/"), "ann", false));
    const QString open = d.tempFilePath();
    d.unInitializeDatabase();
    EXPECT_TRUE(QFileInfo::exists(open));
}

TEST_F(FileDatabase, DeduplicatingFoldersOfTheLocalAreaMustEndWithTheMachineFolder) {
    LocalCxDatabaseWrapper w;
    w.setIsDedupServer(true);
    const QString bad = dir.filePath("CaldrixLocal/ann/LDB");
    EXPECT_FALSE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(bad, "ann", true));
    EXPECT_FALSE(QFileInfo::exists(bad));
    EXPECT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(dir.filePath("CaldrixLocal/ann/LDBNEW/mac/"), "ann", true));
}

TEST_F(FileDatabase, ListingsPropertiesAndExistence) {
    LocalCxDatabaseWrapper w;
    filled(w, {batchRow("/top.txt"), batchRow("/Users/ann/a.txt"), batchRow("/Users/ann/x/b.txt", "3"), batchRow("/Users/ann/x/y/c.txt")});
    auto answers = std::make_shared<Answers>();
    w.setDelegate(answers);

    w.fetchChildrenForPath("");
    w.fetchChildrenForPath("Users/ann");
    ASSERT_EQ(answers->outputs.size(), 2);
    const QVariantList root = answers->outputs[0].toList();
    ASSERT_EQ(root.size(), 2);
    EXPECT_EQ(root[0].toMap(), (QVariantMap{{"FileName", "/Users/"}, {"FileType", "D"}}));
    EXPECT_EQ(root[1].toMap().value("FileName").toString(), "top.txt");
    const QVariantList ann = answers->outputs[1].toList();
    ASSERT_EQ(ann.size(), 2);
    EXPECT_EQ(ann[0].toMap().value("FileName").toString(), "/Users/ann/x/");
    EXPECT_EQ(ann[1].toMap(), (QVariantMap{{"FileName", "a.txt"}, {"FileModificationDate", "01/02/2024 10:00:00"},
                                           {"FileSize", "10"}, {"FileType", "F"}, {"VersionInfo", "1"}}));

    answers->outputs.clear();
    w.getProperties({{"pathForInfo", "/Users/ann/x"}, {"isFolder", false}});
    w.closeDatabase();
    w.getProperties({{"pathForInfo", "/Users/ann/x/b.txt"}, {"isFolder", true}});
    w.closeDatabase();
    w.getProperties({{"pathForInfo", "/nothing"}, {"isFolder", true}});
    w.getProperties({{"pathForInfo", "/empty"}, {"isFolder", false}});
    w.closeDatabase();
    ASSERT_EQ(answers->outputs.size(), 4);
    EXPECT_EQ(answers->outputs[0].toMap(), (QVariantMap{{"fileSize", "20.0"}, {"FileCount", "2"}, {"Status", "Success"}}));
    EXPECT_EQ(answers->outputs[1].toMap(),
              (QVariantMap{{"fileSize", "10"}, {"lastModifiedDate", "01/02/2024 10:00:00"}, {"Status", "Success"}}));
    EXPECT_EQ(answers->outputs[2].toMap(), (QVariantMap{{"Status", "Failure"}}));
    EXPECT_EQ(answers->outputs[3].toMap(), (QVariantMap{{"fileSize", "0.0"}, {"FileCount", "0"}, {"Status", "Success"}}));

    EXPECT_TRUE(w.doesFileExistOnPortable("/top.txt"));
    EXPECT_FALSE(w.doesFileExistOnPortable("/TOP.txt"));
    EXPECT_EQ(w.getAllFilesInside("/Users/ann/x"),
              (QStringList{"/Users/ann/x/b.txt", "/Users/ann/x/y/c.txt", "/Users/ann/x/", "/Users/ann/x/y/"}));
    QString error;
    EXPECT_EQ(w.usedQuotaForUsermasterDBPathmainDBNamerootPathshouldEncrypterror("ann", folder + "/", "ann", "/", false, &error), 40);
    EXPECT_EQ(w.usedQuotaForUsermasterDBPathmainDBNamerootPathshouldEncrypterror("ann", folder + "/", "nobody", "/", false, &error), 0);
    EXPECT_FALSE(error.isEmpty());
}

TEST_F(FileDatabase, RenamesMoveRowsAndRefuseCollisions) {
    LocalCxDatabaseWrapper w;
    filled(w, {batchRow("/a/c/f.txt"), batchRow("/ab/g.txt"), batchRow("/b/h.txt"), batchRow("/a/old.txt")});
    auto answers = std::make_shared<Answers>();
    w.setDelegate(answers);
    w.renameFolder({{"OriginalPath", "/a"}, {"RenamedPath", "/z"}});
    w.renameFolder({{"OriginalPath", "/z"}, {"RenamedPath", "/b"}});  // '/b/' exists: nothing changes
    w.renameFile({{"OriginalPath", "/z/old.txt"}, {"RenamedPath", "/elsewhere/new.txt"}});
    w.renameFile({{"OriginalPath", "/../x"}, {"RenamedPath", "/y"}});
    ASSERT_EQ(answers->outputs.size(), 4);
    EXPECT_EQ(answers->outputs[0].toMap().value("Status").toString(), "Success");
    EXPECT_EQ(answers->outputs[1].toMap().value("Status").toString(), "Failure");
    EXPECT_EQ(answers->outputs[1].toMap().value("ErrorDesc").toString(), "Database update failed");
    EXPECT_EQ(answers->outputs[2].toMap().value("Status").toString(), "Success");
    EXPECT_EQ(answers->outputs[3].toMap().value("Status").toString(), "Failure");
    EXPECT_EQ(query(w.mainDatabasePath(), "SELECT d.NAME || f.NAME FROM tvfile f JOIN tvfolder d ON f.DIRID = d.DIRID ORDER BY f.FILEID"),
              (QList<QStringList>{{"'/z/c/''f.txt'"}, {"'/ab/''g.txt'"}, {"'/b/''h.txt'"}, {"'/z/''new.txt'"}}));
}

TEST_F(FileDatabase, ReIndexRebuildsFromAWalk) {
    LocalCxDatabaseWrapper w;
    ASSERT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(folder, "ann", true));
    ASSERT_TRUE(w.initializeReIndex());
    w.addFolderToDatabase({{"FilePath", "/m/docs"}, {"FileModificationTime", "t"}, {"FileSize", 4096}});
    w.addFilesToDatabasewithParent({QVariantMap{{"FilePath", "r.pdf"}, {"FileModificationTime", "t1"}, {"FileSize", 7},
                                                {"VersionNumber", 2}, {"encFilename", "e"}},
                                    QVariantMap{{"FilePath", "../escape"}, {"FileSize", 1}}},
                                   "/m/docs");
    w.addFilesToDatabasewithParent({QVariantMap{{"FilePath", "root.txt"}, {"FileSize", 1}, {"VersionNumber", 1}}}, "/");
    w.concludeReIndex();
    EXPECT_EQ(query(w.mainDatabasePath(), "SELECT NAME, FILE_LMD, FILE_SIZE, LEVEL_NO FROM tvfolder ORDER BY DIRID"),
              (QList<QStringList>{{"'/'", "", "1024", "0"}, {"'/m/docs/'", "t", "4096", "2"}, {"'/m/'", "", "1024", "2"}}));
    EXPECT_EQ(query(w.mainDatabasePath(), "SELECT DIRID, NAME, FILE_OR_FOLDER, HASH_VALUE, ENC_NAME FROM tvfile ORDER BY FILEID"),
              (QList<QStringList>{{"2", "'r.pdf'", "2", "1234566", "e"}, {"1", "'root.txt'", "1", "1234566", ""}}));
}

TEST_F(FileDatabase, AnUnreadableDatabaseAnswersWithItsFailure) {
    LocalCxDatabaseWrapper w;
    ASSERT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(folder, "ann", true));
    QFile::remove(w.mainDatabasePath());
    writeBytes(w.mainDatabasePath(), QByteArray(2048, 'z'));
    auto answers = std::make_shared<Answers>();
    w.setDelegate(answers);
    w.fetchChildrenForPath("");
    w.getProperties({{"pathForInfo", "/x"}, {"isFolder", false}});
    w.searchEncryptedNameInsidePath("//");
    EXPECT_EQ(answers->errors, QStringList{"unable to open database"});
    ASSERT_EQ(answers->outputs.size(), 1);
    EXPECT_EQ(answers->outputs[0].toMap(), (QVariantMap{{"ErrorMssg", "LDB cannot be accessed"}, {"Status", "Failure"}}));
    EXPECT_EQ(QFileInfo(w.mainDatabasePath()).size(), 2048) << "the damaged file was changed";
}
