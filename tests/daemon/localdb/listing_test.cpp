// A server listing becomes the listing database and then the account's older
// database: folder headers, file lines, chunks cut inside a character, blocks
// cut by a chunk, the server's refusal, and the final merge that keeps the old
// synchronisation columns or leaves the old database alone.
#include <gtest/gtest.h>

#include <QCryptographicHash>

#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "daemon/localdb/CxDatabaseWrapper.h"
#include "daemon/localdb/LDBDetails.h"
#include "daemon/localdb/LDBListingReader.h"
#include "daemon/localdb/LDBMerges.h"
#include "daemon/operations/CaldrixOperationPaths.h"
#include "support/LocalDbFixture.h"

using namespace cx::localdb;
using namespace cx::localdb::test;

namespace {

TEST(ListingLines, FolderHeaders) {
    const QList<QPair<QString, QString>> cases{
        {"/a/b/c/d/Documents/Work:", "/Documents/Work"},
        {"/a/b:", "/"},
        {"/a/b/c/d/e:", "/e"},
        {"/a/b/c/d/:", "/"},
        {"", "/"},
    };
    for (const auto& [header, folder] : cases) EXPECT_EQ(LDBListingReader::folderOfHeader(header), folder) << header.toStdString();
}

TEST(ListingLines, EntryLines) {
    struct Case {
        QString line;
        bool parsed;
        QString name, date;
        qint64 size;
        bool folder;
    };
    const QList<Case> cases{
        {"-rw-r--r-- 1 u g 2048 2014-05-06 x 10:15report 2.pdf", true, "report 2.pdf", "2014-05-06", 2048, false},
        {"-rw-r--r-- 1 u g 7 2014-05-06 x 10:15 notes.txt", true, "notes.txt", "2014-05-06", 7, false},
        // Runs of spaces separate fields but stay inside a name as the server wrote them.
        {"-rw-r--r--  1 u  g   9 2014-05-06 x 10:15a  b   c.txt ", true, "a  b   c.txt ", "2014-05-06", 9, false},
        {"-rw-r--r-- 1 u g 9 2014-05-06 x 10:15   spaced.txt", true, "spaced.txt", "2014-05-06", 9, false},
        {"drwxr-xr-x 1 u g 0 2014-05-06 x 10:15 Sub", true, "Sub", "2014-05-06", 0, true},
        {"-rw-r--r-- 1 u g 2048", false, {}, {}, 0, false},
        {"-rw-r--r-- 1 u g 2048 2014-05-06 x 10:15", false, {}, {}, 0, false},
        {"-rw-r--r-- 1 u g 2048 2014-05-06", false, {}, {}, 0, false},
    };
    for (const Case& c : cases) {
        const auto e = LDBListingReader::parseEntryLine(c.line);
        ASSERT_EQ(e.has_value(), c.parsed) << c.line.toStdString();
        if (!e) continue;
        EXPECT_EQ(e->name, c.name) << c.line.toStdString();
        EXPECT_EQ(e->date, c.date);
        EXPECT_EQ(e->size, c.size);
        EXPECT_EQ(e->isFolder, c.folder);
    }
}

class Listing : public ::testing::Test {
protected:
    void SetUp() override {
        machine();
        cx::platform::Clock::setInstance(&clock);
        listingFolder = cx::operations::tablePath("LDBListingFolder", {"ann"});
        ldbFolder = cx::operations::tablePath("LDBFolder", {"ann"});
        ASSERT_FALSE(listingFolder.isEmpty());
        ASSERT_FALSE(ldbFolder.isEmpty());
        cx::operations::removeTree(listingFolder);
        cx::operations::removeTree(ldbFolder);
        CxDatabaseWrapper w;
        ASSERT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(listingFolder, "ann", true));
    }
    void TearDown() override {
        cx::operations::removeTree(listingFolder);
        cx::operations::removeTree(ldbFolder);
        cx::platform::Clock::setInstance(nullptr);
    }
    QStringList listed(const QString& db) {
        QStringList out;
        for (const QStringList& r : query(db, "SELECT FILEPATH, FILE_SIZE FROM FILE_TABLE ORDER BY 1", {})) out << r.join('|');
        return out;
    }
    QString file(const QByteArray& bytes) {
        const QString p = scratch.filePath("filelist_final.ldb");
        writeBytes(p, bytes);
        return p;
    }
    std::unique_ptr<LDBListingReader> reader() {
        auto r = std::make_unique<LDBListingReader>(listingFolder, "ann", LDBPathSettings{});
        r->setPausesUs(0, 0);
        return r;
    }
    cx::platform::FakeClock clock{QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30), Qt::UTC), 1000};
    QTemporaryDir scratch;
    QString listingFolder, ldbFolder;
};

TEST_F(Listing, FileBecomesRowsAcrossChunksCutInsideCharactersAndBlocks) {
    QByteArray text = "/s/r/v/u/Docs:\n-rw-r--r-- 1 u g 5 2014-05-06 x 10:15 a.txt\n"
                      "drwxr-xr-x 1 u g 0 2014-05-06 x 10:15 Sub\n"
                      "-rw-r--r-- 1 u g 6 2014-05-06 x 10:15 a.txt\n\n"
                      "/s/r/v/u/backup_restore_logs_do_not_delete/Mac:\n-rw-r--r-- 1 u g 1 2014-05-06 x 10:15 log.xml\n\n";
    // A long block whose name with a two-byte character straddles the first chunk's end.
    text += "/s/r/v/u/Big:\n";
    int i = 0;
    while (text.size() < LDBListingReader::kChunkBytes - 200)
        text += "-rw-r--r-- 1 u g 1 2014-05-06 x 10:15 f" + QByteArray::number(i++) + "\n";
    const QByteArray line = "-rw-r--r-- 1 u g 3 2014-05-06 x 10:15 caf\xc3\xa9.txt\n";
    const QByteArray pad = "-rw-r--r-- 1 u g 1 2014-05-06 x 10:15 pad";
    const qsizetype k = LDBListingReader::kChunkBytes - 1 - line.indexOf('\xc3') - text.size() - pad.size() - 1;
    ASSERT_GT(k, 0);
    text += pad + QByteArray(k, 'p') + "\n";
    ++i;
    ASSERT_EQ(text.size() + line.indexOf('\xc3'), LDBListingReader::kChunkBytes - 1) << "the character is cut by the chunk";
    text += line;
    text += "\n/s/r/v/u/Tail:\n-rw-r--r-- 1 u g 8 2014-05-06 x 10:15 last one.txt";  // no blank line at the end
    auto r = reader();
    ASSERT_TRUE(r->parseAndCreateLDBFile(file(text)));
    const QStringList rows = listed(listingFolder + "/ann.tv");
    EXPECT_TRUE(rows.contains("\\\\Docs\\a.txt|5")) << rows.mid(0, 3).join(' ').toStdString();
    EXPECT_TRUE(rows.contains(QString::fromUtf8("\\\\Big\\caf\xc3\xa9.txt|3")));
    EXPECT_TRUE(rows.contains("\\\\Tail\\last one.txt|8"));
    EXPECT_EQ(rows.size(), i + 3) << "a.txt once, no folder line, no log entry";
    for (const QString& row : rows) EXPECT_FALSE(row.contains("backup_restore_logs_do_not_delete")) << row.toStdString();
    EXPECT_EQ(r->rowsWritten(), rows.size());
}

TEST_F(Listing, ABlankLineAtTheEndStillWritesTheLastBlock) {
    auto r = reader();
    ASSERT_TRUE(r->parseAndCreateLDBFile(file("/s/r/v/u/D:\n-rw-r--r-- 1 u g 5 2014-05-06 x 10:15 a.txt\n\n")));
    EXPECT_EQ(listed(listingFolder + "/ann.tv"), QStringList{"\\\\D\\a.txt|5"});
}

TEST_F(Listing, TextThatIsNotReadWholeIsReported) {
    {
        auto r = reader();
        EXPECT_FALSE(r->parseAndCreateLDBFile(file("/s/r/v/u/D:\n-rw-r--r-- 1 u g 5 2014-05-06 x 10:15 bad\xff.txt\n\n")));
        EXPECT_GT(r->undecodedBytes(), 0);
    }
    {
        auto r = reader();
        EXPECT_FALSE(r->parseAndCreateLDBFile(file("/s/r/v/u/D:\n-rw-r--r-- 1 u g 5 2014-05-06 x 10:15 cut\xc3")));
    }
    {
        auto r = reader();
        EXPECT_FALSE(r->parseAndCreateLDBFile(scratch.filePath("missing.ldb")));
    }
    auto r = reader();
    EXPECT_FALSE(r->parseAndCreateLDBFile(file(" Invalid account.\n")));
    EXPECT_TRUE(r->invalidAccount());
    EXPECT_FALSE(QFileInfo::exists(listingFolder)) << "the server's refusal removes the listing folder";
}

TEST_F(Listing, SearchTextOfTheStorageServerBecomesRows) {
    auto r = reader();
    const QString text = "[2014-05-06 10:15:00][1024][1][x][/Docs/a.txt]\n"
                         "noise\n"
                         "[2014-05-06 10:15:00][1][1][x][.]\n"
                         "[2014-05-06 10:15:00][1][1][x][/backup_restore_logs_do_not_delete/x.xml]\n";
    EXPECT_EQ(r->syncSearchTheZebFile(text, "/"), 1);
    EXPECT_EQ(listed(listingFolder + "/ann.tv"), QStringList{"\\\\Docs\\a.txt|1024"});
}

TEST_F(Listing, FinalMergeKeepsSynchronisationColumnsOrLeavesTheDatabaseAlone) {
    // The old database: a synchronised row (quote in its name), a plain one, one the listing lacks.
    {
        CxDatabaseWrapper w;
        ASSERT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(ldbFolder, "ann", true));
        ASSERT_TRUE(w.insertRecordshouldEncryptlistingCGIerror({"\\\\D\\it''s", "old", 1, "NA", "NA", false, "B1", "S1"}, false, true));
        ASSERT_TRUE(w.insertRecordshouldEncryptlistingCGIerror({"\\\\D\\plain", "old", 2, "NA", "NA", false, "NA", "NA"}, false, true));
        ASSERT_TRUE(w.insertRecordshouldEncryptlistingCGIerror({"\\\\D\\gone", "old", 3, "NA", "NA", false, "B", "S"}, false, true));
        w.closeDatabase();
    }
    const QString ldb = ldbFolder + "/ann.tv";
    auto digest = [&] {
        QFile f(ldb);
        f.open(QIODevice::ReadOnly);
        return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
    };
    // No listing database: the old one stays byte for byte.
    cx::operations::removeTree(listingFolder);
    const QByteArray before = digest();
    EXPECT_FALSE(mergeFinalLDBtoLocalLDB("ann", nullptr));
    EXPECT_EQ(digest(), before);

    CxDatabaseWrapper w;
    ASSERT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(listingFolder, "ann", true));
    w.closeDatabase();
    writeBytes(cx::operations::tablePath("LDBDetailsFilePath", {"ann"}), {});
    ASSERT_TRUE(cx::platform::Plist::writeFile(cx::operations::tablePath("LDBDetailsFilePath", {"ann"}), QVariantMap{{"x", 1}}));
    auto r = reader();
    // The remnant the reader still holds is written by the merge.
    r->didReadData("/s/r/v/u/D:\n-rw-r--r-- 1 u g 10 new x 10:15 it's\n-rw-r--r-- 1 u g 20 new x 10:15 plain");
    EXPECT_TRUE(mergeFinalLDBtoLocalLDB("ann", r.get()));
    EXPECT_EQ(query(ldb, "SELECT FILEPATH, FILE_LMD, FILE_SIZE, BKSET_LMD, SYNC_DATE FROM FILE_TABLE ORDER BY 1", {}),
              (QList<QStringList>{{"\\\\D\\it''s", "old", "1", "B1", "S1"}, {"\\\\D\\plain", "new", "20", "NA", "NA"}}));
    EXPECT_FALSE(QFileInfo::exists(listingFolder));
    EXPECT_TRUE(ldbDetailForKey("ann", "Is listing done for recalculate").toBool());
    EXPECT_EQ(ldbDetailForKey("ann", "Login Date").toString(), clock.now().toString("yyyy/MM/dd HH:mm:ss"));
    EXPECT_FALSE(QFileInfo::exists(ldb + ".incoming"));
}

}  // namespace
