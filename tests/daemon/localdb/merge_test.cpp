// Journals reach the main tables of a destination's database: the merge of one
// journal (inserts, then deletes), the sweep of a folder, the stops that keep a
// journal for a later merge, the direct batch, and the folder merge that one
// caller at a time runs.
#include <gtest/gtest.h>

#include <QDirIterator>

#include "common/platform/Clock.h"
#include "common/platform/NotificationCenter.h"
#include "daemon/localdb/LDBMerges.h"
#include "daemon/localdb/LocalCxDatabaseWrapper.h"
#include "daemon/localdb/LocalDatabaseFormat.h"
#include "support/LocalDbFixture.h"

using namespace cx::localdb;
using namespace cx::localdb::test;

namespace {

QVariantList record(const QString& path, const QString& size = "12", const QString& version = "2") {
    return {path, "01/02/2024 10:00:00", size, "NA", "NA", false, "NA", "NA", version, "fid", "mpc", "enc"};
}

class Merge : public ::testing::Test {
protected:
    void SetUp() override {
        machine();
        cx::platform::Clock::setInstance(&clock);
        folder = dir.filePath("Drive/CaldrixBackup/ann/LDB");
        LocalCxDatabaseWrapper w;
        ASSERT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(folder, "ann", true));
        mainDb = folder + "/ann.tvenc";
    }
    void TearDown() override { cx::platform::Clock::setInstance(nullptr); }

    // A finished journal holding inserts of `inserts` and deletes of `deletes`.
    QString journal(const QStringList& inserts, const QStringList& deletes = {}, const QString& size = "12") {
        LocalCxDatabaseWrapper w;
        EXPECT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(folder, "ann", false));
        for (const QString& p : inserts) EXPECT_TRUE(w.insertRecordshouldEncryptlistingCGIerror(record(p, size), false, false));
        for (const QString& p : deletes) EXPECT_TRUE(w.deleteRecordshouldEncryptlistingCGIerror(p, false, false));
        const QString finished = finishedJournalPath(w.tempFilePath());
        w.unInitializeDatabase();
        EXPECT_TRUE(QFileInfo::exists(finished));
        clock.advanceMs(1000);
        return finished;
    }
    QList<QStringList> files() {
        return query(mainDb, "SELECT f.NAME || t.NAME, t.FILE_SIZE, t.FILE_OR_FOLDER FROM tvfile t JOIN tvfolder f USING (DIRID) ORDER BY 1");
    }

    cx::platform::FakeClock clock{QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30), Qt::UTC), 1000};
    QTemporaryDir dir;
    QString folder, mainDb;
};

TEST_F(Merge, JournalInsertsComeBeforeDeletesAndAMergeAgainChangesNothing) {
    const QString first = journal({"/home/ann/a.txt", "/home/ann/b.txt", "/home/ann/old/c.txt"});
    LocalCxDatabaseWrapper w;
    QString error;
    ASSERT_TRUE(w.mergeDatabasemasterDBPathmainDBNameerror(first, folder + "/", "ann", &error)) << error.toStdString();
    // The second journal inserts a file into the folder "old" that it also deletes:
    // inserts are applied first, so the file goes with its folder.
    const QString second = journal({"/home/ann/old/new.txt"}, {"/home/ann/old/"});
    ASSERT_TRUE(w.mergeDatabasemasterDBPathmainDBNameerror(second, folder + "/", "ann", &error));
    const QList<QStringList> expected{{"'/home/ann/''a.txt'", "12", "2"}, {"'/home/ann/''b.txt'", "12", "2"}};
    EXPECT_EQ(files(), expected);
    EXPECT_TRUE(query(mainDb, "SELECT 1 FROM tvfolder WHERE NAME = '''/home/ann/old/'''").isEmpty());
    // Merging the first journal again updates rows, it adds none.
    ASSERT_TRUE(w.mergeDatabasemasterDBPathmainDBNameerror(first, folder + "/", "ann", &error));
    EXPECT_EQ(files().size(), 3);
    EXPECT_EQ(query(mainDb, "SELECT count(*) FROM tvfile WHERE NAME = '''c.txt'''"), (QList<QStringList>{{"1"}}));
}

TEST_F(Merge, SweepMergesFinishedJournalsOnlyAndRemovesThem) {
    const QString done = journal({"/home/ann/a.txt"});
    // An open journal and another name are not finished journals.
    LocalCxDatabaseWrapper open;
    ASSERT_TRUE(open.initializeDatabaseAtPathmainDBNamelistingCGIerror(folder, "ann", false));
    ASSERT_TRUE(open.insertRecordshouldEncryptlistingCGIerror(record("/home/ann/open.txt"), false, false));
    open.closeDatabase();
    const QString upper = folder + "/x.TVT";
    QFile::copy(done, upper);

    LocalCxDatabaseWrapper w;
    EXPECT_TRUE(w.cleanupDatabaseAtPathmainDBNameerror(folder + "/", "ann"));
    EXPECT_FALSE(QFileInfo::exists(done));
    EXPECT_TRUE(QFileInfo::exists(open.tempFilePath()));
    EXPECT_TRUE(QFileInfo::exists(upper));
    EXPECT_EQ(files(), (QList<QStringList>{{"'/home/ann/''a.txt'", "12", "2"}}));
    EXPECT_FALSE(w.cleanupDatabaseAtPathmainDBNameerror(folder + "/", "ann")) << "nothing left to merge";
}

TEST_F(Merge, ABusyDatabaseKeepsTheJournalAndTheLaterMergeCompletesWithoutDuplicates) {
    QStringList paths;
    for (int i = 0; i < 120; ++i) paths << QStringLiteral("/home/ann/f%1/x%2.txt").arg(i % 7).arg(i);
    const QString j = journal(paths);
    {
        cx::sql::Database holder;
        ASSERT_TRUE(holder.open(mainDb, kKey, false));
        ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE"));
        LocalCxDatabaseWrapper w;
        QString error;
        EXPECT_FALSE(w.cleanupDatabaseAtPathmainDBNameerror(folder + "/", "ann", &error) && !QFileInfo::exists(j));
        EXPECT_TRUE(QFileInfo::exists(j)) << "a journal that did not reach its end is kept";
        holder.exec("ROLLBACK");
    }
    LocalCxDatabaseWrapper w;
    EXPECT_TRUE(w.cleanupDatabaseAtPathmainDBNameerror(folder + "/", "ann"));
    EXPECT_FALSE(QFileInfo::exists(j));
    EXPECT_EQ(query(mainDb, "SELECT count(*), count(DISTINCT DIRID || NAME) FROM tvfile"), (QList<QStringList>{{"120", "120"}}));
}

TEST_F(Merge, AFailureOtherThanAnExistingRowStopsTheMergeAndKeepsTheJournal) {
    // A statement of the main database that fails at run time (as a full disk would).
    {
        cx::sql::Database db;
        ASSERT_TRUE(db.open(mainDb, kKey, false));
        ASSERT_TRUE(db.exec("CREATE TRIGGER fail AFTER INSERT ON tvfile WHEN NEW.NAME = '''bad.txt''' "
                            "BEGIN INSERT INTO no_such_table VALUES (1); END"));
    }
    const QString j = journal({"/home/ann/a.txt", "/home/ann/bad.txt", "/home/ann/c.txt"});
    LocalCxDatabaseWrapper w;
    QString error;
    EXPECT_FALSE(w.mergeDatabasemasterDBPathmainDBNameerror(j, folder + "/", "ann", &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(w.cleanupDatabaseAtPathmainDBNameerror(folder + "/", "ann") && !QFileInfo::exists(j));
    EXPECT_TRUE(QFileInfo::exists(j));
    // A main database that cannot be opened answers NO as well.
    LocalCxDatabaseWrapper other;
    EXPECT_FALSE(other.mergeDatabasemasterDBPathmainDBNameerror(j, folder + "/", "nobody", &error));
}

TEST_F(Merge, DirectBatchWritesInsertsAndDeletesAndIgnoresOtherOperations) {
    LocalCxDatabaseWrapper w;
    const QVariantList rows{QVariant(QVariantList{"/m/a/x", "d", "1", "NA", "NA", false, "NA", "NA", "3", "f", "m", "e"}),
                            QVariant(QVariantList{"/m/a/y", "d", "2", "NA", "NA", false, "NA", "NA", "3", "f", "m", "e"}),
                            QVariant(QVariantList{"/m/b/z", "d", "3", "NA", "NA", false, "NA", "NA", "3", "f", "m", "e"})};
    QString error;
    EXPECT_TRUE(w.updateMasterDatabaseTablemainDBNameerrorandDataArrayoperationType(folder + "/", "ann", &error, rows, "insert"));
    EXPECT_TRUE(files().isEmpty()) << "only \"Insert\" and \"Delete\" write";
    EXPECT_TRUE(w.updateMasterDatabaseTablemainDBNameerrorandDataArrayoperationType(folder + "/", "ann", &error, rows, "Insert"));
    EXPECT_EQ(files().size(), 3);
    EXPECT_TRUE(w.updateMasterDatabaseTablemainDBNameerrorandDataArrayoperationType(folder + "/", "ann", &error,
                                                                                   {"/m/a/", "/m/b/z"}, "Delete"));
    EXPECT_TRUE(files().isEmpty());
    EXPECT_FALSE(w.updateMasterDatabaseTablemainDBNameerrorandDataArrayoperationType(dir.filePath("none/"), "ann", &error, rows, "Insert"));
}

TEST_F(Merge, FolderMergeTakesFinishedJournalsOfTheFolderOnlyAndPostsTheNotice) {
    const QString good = journal({"/home/ann/a.txt"});
    // A journal in a sub-folder and one with the older column layout stay.
    const QString sub = folder + "/sub/j.tvt";
    QDir().mkpath(folder + "/sub");
    QFile::copy(good, sub);
    const QString older = folder + "/older.tvt";
    {
        cx::sql::Database db;
        ASSERT_TRUE(db.open(older, kKey));
        ASSERT_TRUE(db.exec("CREATE TABLE FILE_TABLE_TEMP(FILEPATH char(1024) primary key,FILE_LMD char(256),FILE_SIZE __int64, "
                            "ENC_METHOD char(3), ENC_PSWD char(300), FILE_OR_FOLDER bool, OPERATION_TYPE char(32),BKSET_LMD "
                            "char(50), SYNC_DATE char(50))"));
    }
    std::atomic<int> notices{0};
    const int token = cx::platform::NotificationCenter::defaultCenter().addObserver(
        "updateRestoreView", [&](const cx::platform::Notification&) { ++notices; });
    EXPECT_TRUE(DataBaseWrapper::common().updateMasterDataBaseuser(folder + "/", "ann"));
    EXPECT_FALSE(QFileInfo::exists(good));
    EXPECT_TRUE(QFileInfo::exists(sub));
    EXPECT_TRUE(QFileInfo::exists(older));
    EXPECT_EQ(files().size(), 1);
    EXPECT_EQ(notices.load(), 1);
    // Only the older journal is left: NO, the notice is still posted.
    EXPECT_FALSE(DataBaseWrapper::common().updateMasterDataBaseuser(folder + "/", "ann"));
    EXPECT_EQ(notices.load(), 2);
    cx::platform::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_FALSE(DataBaseWrapper::common().updateMasterDataBaseuser(dir.filePath("missing/"), "ann"));
}

}  // namespace
