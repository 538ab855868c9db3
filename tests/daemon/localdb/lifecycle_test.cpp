// Engine records of the older execution path reach the local databases, the
// lifecycle works off noted accounts one at a time and merges a destination's
// journals, a delete request applies pending journals first, Wi-Fi journals are
// renamed only inside their folder, and backed-up paths go out in batches.
#include <gtest/gtest.h>

#include <QDateTime>

#include <unistd.h>

#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/localdb/LDBEngineRecords.h"
#include "daemon/localdb/LDBLifecycle.h"
#include "daemon/localdb/LDBNotices.h"
#include "daemon/localdb/LocalCxDatabaseWrapper.h"
#include "daemon/localdb/LocalDatabaseFormat.h"
#include "daemon/operations/CaldrixOperationPaths.h"
#include "support/LocalDbFixture.h"

using namespace cx::localdb;
using namespace cx::localdb::test;

namespace {

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        machine();
        cx::platform::Clock::setInstance(&clock);
        folder = cx::operations::tablePath("LDBLocalFolder", {drive.path(), "ann"});
        ASSERT_FALSE(folder.isEmpty());
        QFile::remove(cx::operations::tablePath("BGFilePath"));
    }
    void TearDown() override { cx::platform::Clock::setInstance(nullptr); }
    // A source file and its engine record.
    QVariantMap record(const QString& name) {
        const QString path = source.filePath(name);
        writeBytes(path, "data");
        return {{"LDBFilePath", path}, {"LDBFileSize", 4}, {path, "3"}, {"folderID", "f"}, {"mpcName", "m"}, {"encFilename", "e"}};
    }
    EngineRecordJob localJob() {
        EngineRecordJob j;
        j.isLocalBackup = true;
        j.destination = drive.path();
        j.volume = drive.path();
        j.account = "ann";
        return j;
    }
    QStringList journals() {
        return QDir(folder).entryList({"*.tvt*"}, QDir::Files, QDir::Name);
    }
    cx::platform::FakeClock clock{QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30), Qt::UTC), 1000};
    FakeDrive drive;
    QTemporaryDir source;
    QString folder;
};

TEST_F(Lifecycle, LocalEngineRecordsBecomeAJournalThatTheNextPassMerges) {
    LDBEngineRecords records;
    records.setJob(localJob());
    records.insertRecordforEngineflush({}, 1, false);
    EXPECT_TRUE(journals().isEmpty()) << "an empty record without flush changes nothing";
    records.insertRecordforEngineflush(record("a.txt"), 1, false);
    records.insertRecordforEngineflush(record("b.jpg"), 1, false);
    QVariantMap gone = record("gone.txt");
    QFile::remove(gone.value("LDBFilePath").toString());
    records.insertRecordforEngineflush(gone, 1, false);
    ASSERT_EQ(journals().size(), 1);
    EXPECT_TRUE(journals().first().endsWith(".tvt.progress"));
    records.insertRecordforEngineflush({}, 1, true);
    ASSERT_EQ(journals().size(), 1);
    EXPECT_TRUE(journals().first().endsWith(".tvt")) << journals().first().toStdString();

    // The background pass of the signed-in account's destination merges it.
    const QString home = source.filePath("home");
    writeBytes(cx::operations::tablePath("DestinationDrivePath", {home, "ann"}), drive.path().toUtf8());
    LDBLifecycleHooks h;
    h.lastSignedInAccount = [] { return QString("ann"); };
    h.currentUserHome = [home] { return home; };
    LDBLifecycle life(h);
    life.updateLocalDBinBackground();
    EXPECT_TRUE(journals().isEmpty());
    const QString machine = TvUtility::mpcNameForAccountUser("ann");
    const QList<QStringList> rows = query(folder + "/ann.tvenc", "SELECT f.NAME || t.NAME, t.FILE_OR_FOLDER, t.THUMB FROM tvfile t JOIN tvfolder f USING (DIRID) ORDER BY 1");
    ASSERT_EQ(rows.size(), 2) << "the record of a file that is gone is dropped";
    EXPECT_EQ(rows[0][0], "'" + machine + source.path() + "/''a.txt'");
    EXPECT_EQ(rows[1][2], "1") << "images are marked for thumbnails";

    // Unmounted: the pass skips the merge, the journal stays.
    records.insertRecordforEngineflush(record("c.txt"), 1, true);
    drive.mount(false);
    life.updateLocalDBinBackground();
    EXPECT_EQ(journals().size(), 1);
    drive.mount(true);
    life.updateLocalDBinBackground();
    EXPECT_TRUE(journals().isEmpty());
}

TEST_F(Lifecycle, OnlineRecordsGoToOneJournalPerEngineBesideTheOlderDatabase) {
    LDBEngineRecords records;
    EngineRecordJob j;
    j.account = "onl";
    j.backupTimestamp = "stamp";
    records.setJob(j);
    records.insertRecordforEngineflush(record("x.txt"), 2, false);
    const QString p1 = records.journalPathOfEngine(1), p2 = records.journalPathOfEngine(2);
    EXPECT_FALSE(p1.isEmpty());
    EXPECT_FALSE(p2.isEmpty()) << "the first record of either engine opens both journals";
    records.insertRecordforEngineflush(record("y.txt"), 1, true);
    const QString f1 = p1.chopped(9), f2 = p2.chopped(9);
    ASSERT_TRUE(QFileInfo::exists(f1) && QFileInfo::exists(f2));
    const auto rows = query(f2, "SELECT FILEPATH, FILE_SIZE, OPERATION_TYPE, BKSET_LMD FROM FILE_TABLE_TEMP", {});
    ASSERT_EQ(rows.size(), 1);
    EXPECT_TRUE(rows[0][0].startsWith("\\\\")) << rows[0][0].toStdString();
    EXPECT_EQ(rows[0].mid(1), (QStringList{"4", "INSERT", "stamp"}));

    // A deduplicating account's online backup writes nothing.
    LDBEngineRecords none;
    j.dedup = true;
    none.setJob(j);
    none.insertRecordforEngineflush(record("z.txt"), 1, true);
    EXPECT_TRUE(none.journalPathOfEngine(1).isEmpty());
}

TEST_F(Lifecycle, SmallFilePassOpensANewWifiJournalEveryThousandRecords) {
    LDBEngineRecords records;
    EngineRecordJob j = localJob();
    j.smallFilePass = true;
    records.setJob(j);
    for (int i = 0; i < 2500; ++i) records.insertRecordforEngineflush(record(QStringLiteral("s%1").arg(i % 50)), 1, false);
    records.insertRecordforEngineflush({}, 1, true);
    QStringList names = journals();
    ASSERT_EQ(names.size(), 3);
    QList<int> counts;
    for (const QString& n : names) counts << query(folder + "/" + n, "SELECT count(*) FROM FILE_TABLE_TEMP").value(0).value(0).toInt();
    std::sort(counts.begin(), counts.end());
    // One row per path in a journal: 50 distinct sources per journal.
    EXPECT_EQ(counts, (QList<int>{50, 50, 50}));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(names.join(" ").contains(QStringLiteral(".tvt.wifi_%1").arg(i)));
}

TEST_F(Lifecycle, DeleteRequestAppliesPendingJournalsFirstAndRefusesBadPaths) {
    LDBEngineRecords records;
    records.setJob(localJob());
    const QVariantMap a = record("a.txt"), b = record("b.txt");
    records.insertRecordforEngineflush(a, 1, false);
    records.insertRecordforEngineflush(b, 1, true);
    // The destination file lies in the profile user's home and is read as that user.
    const auto alice = machine().user("alice");
    ASSERT_TRUE(alice.has_value());
    const QString home = alice->home;
    const QString file = cx::operations::tablePath("LocalRestoreDestinationDrivePath", {home, "ann"});
    writeBytes(file, drive.path().toUtf8() + "\n");
    for (QString p = file; p.startsWith(home) && p != home; p = QFileInfo(p).path())
        (void)::chown(QFile::encodeName(p).constData(), alice->uid, alice->gid);
    const QString machine = TvUtility::mpcNameForAccountUser("ann");
    const QString stored = machine + a.value("LDBFilePath").toString();
    QString why;
    EXPECT_FALSE(deleteRecordInLocalDB({{"deleteArray", QStringList{"/x/../etc"}}, {"UserName", "ann"}, {"Profile", "alice"}}, false, home, false, &why));
    EXPECT_FALSE(deleteRecordInLocalDB({{"deleteArray", QStringList{stored}}, {"UserName", "ann"}, {"Profile", "alice"}}, true, home, false, &why))
        << "Express reads its own destination file";
    ASSERT_TRUE(deleteRecordInLocalDB({{"deleteArray", QStringList{stored}}, {"UserName", "ann"}, {"Profile", "alice"}}, false, home, false, &why))
        << why.toStdString();
    EXPECT_TRUE(journals().isEmpty()) << "the journal was merged before the delete";
    EXPECT_EQ(query(folder + "/ann.tvenc", "SELECT NAME FROM tvfile"), (QList<QStringList>{{"'b.txt'"}}));
}

TEST_F(Lifecycle, NotedAccountsAreUpdatedOneAtATimeFirstInFirstOut) {
    for (const char* a : {"acc1", "acc2"}) {
        const QString det = cx::operations::tablePath("LDBDetailsFilePath", {a});
        QDir().mkpath(QFileInfo(det).path());
        ASSERT_TRUE(cx::platform::Plist::writeFile(det, QVariantMap{{"BKPTimestamp", "t"}, {"Account Type", true},
                                                                   {"ISAutosyncEnabled", true}, {"MultiplePCName", "M"}}));
        notifyDaemonWithOpCode(a, "bckp", {});
    }
    notifyDaemonWithOpCode("nocred", "bckp", {});
    QStringList order;
    std::mutex m;
    LDBLifecycleHooks h;
    h.hasStoredCredential = [](const QString& a) { return a != "nocred"; };
    h.systemInfoUpdate = [&](const QString& a) {
        std::lock_guard<std::mutex> g(m);
        order << a;
    };
    LDBLifecycle life(h);
    life.poll(true);
    life.poll(true);
    EXPECT_EQ(order, (QStringList{"acc1", "acc2"}));
    EXPECT_EQ(firstPendingAccount(), "nocred");
    life.poll(true);
    EXPECT_EQ(firstPendingAccount(), "") << "an account without a stored credential is dropped";
    const QVariantMap d = cx::platform::Plist::readDictionary(cx::operations::tablePath("LDBDetailsFilePath", {"acc1"}));
    EXPECT_FALSE(d.contains("BKPTimestamp"));
    EXPECT_FALSE(d.contains("ISAutosyncEnabled"));
    EXPECT_FALSE(d.contains("MultiplePCName"));
    EXPECT_TRUE(d.contains("Login Date"));
    EXPECT_FALSE(d.value("isLDBOperationInProgress").toBool());
}

TEST_F(Lifecycle, WifiJournalsAreRenamedOnlyInsideTheirFolder) {
    const QString f = source.filePath("F");
    writeBytes(f + "/a.tvt.wifi_3", "x");
    writeBytes(f + "/sub/b.tvt.wifi_4", "y");
    const QString outside = source.filePath("outside.tvt.wifi_1");
    writeBytes(outside, "z");
    QDir().mkpath(f + "/link");
    QFile::link(source.path(), f + "/linked");
    ASSERT_TRUE(cx::platform::Plist::writeFile(
        f + "/wifiTvt", QStringList{f + "/a.tvt.wifi_3.progress", f + "/sub/b.tvt.wifi_4.progress", f + "/../outside.tvt.wifi_1.progress",
                                    f + "/linked/outside.tvt.wifi_1.progress", f + "/still.tvt.wifi_5.progress"}));
    writeBytes(f + "/still.tvt.wifi_5.progress", "open");
    LDBLifecycle::renameWifiJournals(f);
    EXPECT_TRUE(QFileInfo::exists(f + "/a.tvt"));
    EXPECT_TRUE(QFileInfo::exists(f + "/sub/b.tvt"));
    EXPECT_TRUE(QFileInfo::exists(outside)) << "nothing outside the folder is renamed";
    EXPECT_EQ(cx::platform::Plist::readFile(f + "/wifiTvt").toStringList(), QStringList{f + "/still.tvt.wifi_5.progress"});
    QFile::remove(f + "/still.tvt.wifi_5.progress");
    LDBLifecycle::renameWifiJournals(f);
    EXPECT_FALSE(QFileInfo::exists(f + "/wifiTvt"));
    EXPECT_TRUE(QFileInfo::exists(outside));
}

TEST(BackedUpPaths, GoOutInBatchesOfTwoThousandWithoutPrivatePaths) {
    std::mutex m;
    QList<QStringList> batches;
    LDBLifecycleHooks h;
    h.writeBackedUpPaths = [&](const QStringList& p, bool) {
        std::lock_guard<std::mutex> g(m);
        batches << p;
    };
    {
        LDBLifecycle life(h);
        life.addBackedUpFile("/private/x");
        for (int i = 0; i < 1999; ++i) life.addBackedUpFile(QStringLiteral("/h/%1").arg(i));
        life.addBackedUpFile("/h/0");
        life.stop();
        {
            std::lock_guard<std::mutex> g(m);
            EXPECT_TRUE(batches.isEmpty());
        }
    }
    LDBLifecycle life(h);
    for (int i = 0; i < 2000; ++i) life.addBackedUpFile(QStringLiteral("/h/%1").arg(i));
    life.stop();
    ASSERT_EQ(batches.size(), 1);
    EXPECT_EQ(batches[0].size(), 2000);
    life.addBackedUpFile("/h/last");
    life.updateDBinBackground();
    life.updateDataIntoMainDBIsCDP(false);
    ASSERT_EQ(batches.size(), 2);
    EXPECT_EQ(batches[1], QStringList{"/h/last"});
}

}  // namespace
