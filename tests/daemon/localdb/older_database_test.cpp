// The older, unkeyed file database: journals of INSERT, DELETE, UPDATE and
// RENAME rows merged into FILE_TABLE, the six-column upgrade, folder sizes,
// the quota total and the carry-over of synchronisation columns.
#include <gtest/gtest.h>

#include "common/platform/Clock.h"
#include "daemon/localdb/CxDatabaseWrapper.h"
#include "daemon/localdb/LDBMerges.h"
#include "support/LocalDbFixture.h"

using namespace cx::localdb;
using namespace cx::localdb::test;

namespace {

QVariantList entry(const QString& path, qint64 size, bool folder = false) {
    return {path, "lmd", size, "M", "P", folder, "NA", "NA"};
}

class OlderDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        machine();
        cx::platform::Clock::setInstance(&clock);
        folder = dir.filePath("LDB") + "/";
    }
    void TearDown() override { cx::platform::Clock::setInstance(nullptr); }
    // A main database holding rows (path, size) written straight into FILE_TABLE.
    void mainWith(const QList<QPair<QString, qint64>>& rows) {
        CxDatabaseWrapper w;
        ASSERT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(folder, "ann", true));
        for (const auto& r : rows) ASSERT_TRUE(w.insertRecordshouldEncryptlistingCGIerror(entry(r.first, r.second), false, true));
        w.closeDatabase();
    }
    // Journal rows given as full 9-value rows; returns the finished journal.
    QString journalWith(const QList<QVariantList>& rows) {
        CxDatabaseWrapper w;
        EXPECT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(folder, "ann", false));
        for (const auto& r : rows) EXPECT_TRUE(w.updateRecordshouldEncryptlistingCGIerror(r, false, false)) << r.value(0).toString().toStdString();
        const QString open = w.tempFilePath();
        w.unInitializeDatabase();
        clock.advanceMs(1000);
        return open.chopped(QStringLiteral(".progress").size());
    }
    QList<QStringList> rows() {
        return query(folder + "ann.tv", "SELECT FILEPATH, FILE_LMD, FILE_SIZE, ENC_METHOD, BKSET_LMD, SYNC_DATE FROM FILE_TABLE ORDER BY 1", {});
    }
    cx::platform::FakeClock clock{QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30), Qt::UTC), 1000};
    QTemporaryDir dir;
    QString folder;
};

QVariantList op(const QString& type, const QString& path, const QString& lmd = "new", qint64 size = 7, bool folder = false) {
    return {path, lmd, size, "X", "Y", folder, type, "B", "S"};
}

TEST_F(OlderDatabase, JournalRowsOfEveryOperationAreApplied) {
    mainWith({{"\\\\a\\b\\x", 1}, {"\\\\a\\b\\y\\z", 2}, {"\\\\a\\bc", 3}, {"\\\\k\\f", 4}, {"\\\\r\\x", 5}, {"\\\\u", 6}});
    const QString j = journalWith({op("INSERT", "\\\\k\\f"), op("INSERT", "\\\\n"), op("DELETE", "\\\\a\\b\\"),
                                   op("UPDATE", "\\\\u", "up", 9), op("UPDATE", "\\\\none"),
                                   op("RENAME", "\\\\r\\", "\\\\z\\", 0, true)});
    CxDatabaseWrapper w;
    EXPECT_TRUE(w.cleanupDatabaseAtPathmainDBNameerror(folder, "ann"));
    EXPECT_FALSE(QFileInfo::exists(j));
    const QList<QStringList> expected{
        {"\\\\a\\bc", "lmd", "3", "M", "NA", "NA"},
        {"\\\\k\\f", "new", "7", "M", "B", "S"},  // an existing row keeps its method
        {"\\\\n", "new", "7", "X", "B", "S"},
        {"\\\\u", "up", "9", "M", "NA", "NA"},
        {"\\\\z\\x", "lmd", "5", "M", "NA", "NA"},
    };
    EXPECT_EQ(rows(), expected);
}

TEST_F(OlderDatabase, ASixColumnTableIsUpgradedAndRecordCountsAreChecked) {
    {
        QDir().mkpath(folder);
        cx::sql::Database db;
        ASSERT_TRUE(db.open(folder + "ann.tv", {}));
        ASSERT_TRUE(db.exec("CREATE TABLE FILE_TABLE(FILEPATH char(1024) primary key,FILE_LMD char(256),FILE_SIZE __int64, "
                            "ENC_METHOD char(3), ENC_PSWD char(300), FILE_OR_FOLDER bool)"));
        ASSERT_TRUE(db.exec("INSERT INTO FILE_TABLE VALUES ('\\old', 'l', 1, 'M', 'P', 0)"));
    }
    journalWith({op("INSERT", "\\new")});
    CxDatabaseWrapper w;
    EXPECT_TRUE(w.cleanupDatabaseAtPathmainDBNameerror(folder, "ann"));
    EXPECT_EQ(rows(), (QList<QStringList>{{"\\new", "new", "7", "X", "B", "S"}, {"\\old", "l", "1", "M", "NA", "NA"}}));

    CxDatabaseWrapper j;
    ASSERT_TRUE(j.initializeDatabaseAtPathmainDBNamelistingCGIerror(folder, "ann", false));
    EXPECT_FALSE(j.insertRecordshouldEncryptlistingCGIerror({1, 2, 3}, false, false));
    EXPECT_FALSE(j.updateRecordshouldEncryptlistingCGIerror(entry("\\p", 1), false, false)) << "8 values are no journal row";
    EXPECT_FALSE(j.deleteRecordshouldEncryptlistingCGIerror("\\p", false, true)) << "a delete fits only the journal";
    // The main table exists: a caller who asks for the error hears of it, the handle stays usable.
    CxDatabaseWrapper again;
    QString error;
    EXPECT_FALSE(again.initializeDatabaseAtPathmainDBNamelistingCGIerror(folder, "ann", true, &error));
    EXPECT_TRUE(error.contains("already exists"));
    EXPECT_NE(again.dataBaseHandle(), nullptr);
}

TEST_F(OlderDatabase, AFailingStatementRollsTheMergeBackAndKeepsTheJournal) {
    mainWith({{"\\\\r\\x", 5}});
    {
        cx::sql::Database db;
        ASSERT_TRUE(db.open(folder + "ann.tv", {}));
        ASSERT_TRUE(db.exec("CREATE TRIGGER fail AFTER INSERT ON FILE_TABLE WHEN NEW.FILEPATH = '\\bad' "
                            "BEGIN INSERT INTO no_such_table VALUES (1); END"));
    }
    const QString j = journalWith({op("INSERT", "\\a"), op("INSERT", "\\bad"), op("RENAME", "\\\\r\\", "\\\\z\\", 0, true)});
    CxDatabaseWrapper w;
    QString error;
    w.cleanupDatabaseAtPathmainDBNameerror(folder, "ann", &error);
    EXPECT_TRUE(QFileInfo::exists(j));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(rows(), (QList<QStringList>{{"\\\\r\\x", "lmd", "5", "M", "NA", "NA"}})) << "nothing half-applied";
}

TEST_F(OlderDatabase, FolderSizeQuotaAndCarryOver) {
    mainWith({{"\\a\\x", 1000}, {"\\a\\y\\z", 24}, {"\\ab\\x", 5000}, {"\\it's", 1}});
    CxDatabaseWrapper w;
    qint64 count = -1;
    EXPECT_EQ(w.getFolderSizefolderPathfilesCountmainDBNameshouldEncrypterror(folder, "\\a", &count, "ann", false), 1024);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(w.usedQuotaForUsermasterDBPathmainDBNamerootPathshouldEncrypterror("ann", folder, "ann", "", false), 6025.0);
    QString error;
    EXPECT_EQ(w.usedQuotaForUsermasterDBPathmainDBNamerootPathshouldEncrypterror("ann", folder, "bob", "", false, &error), 0.0);
    EXPECT_FALSE(error.isEmpty());

    // Carry-over: rows with a synchronisation value pass their columns to the listing's rows.
    const QString listing = dir.filePath("listing") + "/";
    {
        CxDatabaseWrapper l;
        ASSERT_TRUE(l.initializeDatabaseAtPathmainDBNamelistingCGIerror(listing, "ann", true));
        ASSERT_TRUE(l.insertRecordshouldEncryptlistingCGIerror({"\\a\\x", "L", 1, "LM", "LP", false, "NA", "NA"}, false, true));
        ASSERT_TRUE(l.insertRecordshouldEncryptlistingCGIerror({"\\it's", "L", 1, "LM", "LP", false, "NA", "NA"}, false, true));
        ASSERT_TRUE(l.insertRecordshouldEncryptlistingCGIerror({"\\ab\\x", "L", 1, "LM", "NA", false, "NA", "NA"}, false, true));
        l.closeDatabase();
    }
    {
        cx::sql::Database db;
        ASSERT_TRUE(db.open(folder + "ann.tv", {}));
        ASSERT_TRUE(db.exec("UPDATE FILE_TABLE SET SYNC_DATE = 'S1' WHERE FILEPATH = '\\it''s'"));
        ASSERT_TRUE(db.exec("UPDATE FILE_TABLE SET ENC_PSWD = 'NA'"));
    }
    ASSERT_TRUE(mergeDatabaseAtPathtoDatabaseAtPath(folder + "ann.tv", listing + "ann.tv"));
    EXPECT_EQ(query(listing + "ann.tv", "SELECT FILEPATH, FILE_LMD, FILE_SIZE, ENC_METHOD, SYNC_DATE FROM FILE_TABLE ORDER BY 1", {}),
              (QList<QStringList>{{"\\a\\x", "L", "1", "LM", "NA"}, {"\\ab\\x", "L", "1", "LM", "NA"}, {"\\it's", "lmd", "1", "LM", "S1"}}));
}

}  // namespace
