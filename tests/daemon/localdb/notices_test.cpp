// Pending-update notices in the background file, the quota plist in its stored
// form, the quota from the older database with pending journals applied, and
// the clean-up entries removed after the application deleted files.
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/localdb/ArchiveCleanupEntries.h"
#include "common/ActivityLog.h"
#include "daemon/localdb/CxDatabaseWrapper.h"
#include "daemon/localdb/LDBDetails.h"
#include "daemon/localdb/LDBNotices.h"
#include "daemon/operations/CaldrixOperationPaths.h"
#include "support/LocalDbFixture.h"

using namespace cx::localdb;
using namespace cx::localdb::test;

namespace {

class Notices : public ::testing::Test {
protected:
    void SetUp() override {
        machine();
        cx::platform::Clock::setInstance(&clock);
        bg = cx::operations::tablePath("BGFilePath");
        ASSERT_FALSE(bg.isEmpty());
        QFile::remove(bg);
    }
    void TearDown() override { cx::platform::Clock::setInstance(nullptr); }
    cx::platform::FakeClock clock{QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30), Qt::UTC), 1000};
    QString bg;
};

TEST_F(Notices, AccountsAreNotedOnceInOrderAndWorkedOffFirstInFirstOut) {
    notifyDaemonWithOpCode("ann", "bckp", {"/home/ann/a"});
    notifyDaemonWithOpCode("ann", "dscn", {"/other"});
    notifyDaemonWithOpCode("bob", "misc", {"/b"});
    QVariantMap entry;
    EXPECT_EQ(firstPendingAccount(&entry), "ann");
    EXPECT_EQ(entry.value("OpCode").toString(), "bckp");
    EXPECT_EQ(entry.value("backupset").toStringList(), QStringList{"/home/ann/a"});
    EXPECT_FALSE(shouldContinueAutoSyncForUser("bob")) << "another code keeps no entry";
    removePendingAccount("ann");
    EXPECT_EQ(firstPendingAccount(&entry), "bob");
    EXPECT_TRUE(entry.isEmpty());
    EXPECT_FALSE(cx::platform::Plist::readDictionary(bg).contains("ann"));
    removePendingAccount("bob");
    EXPECT_EQ(firstPendingAccount(), "");
}

TEST_F(Notices, AnUnreadableFileIsTakenAsEmptyAndConcurrentNoticesAreAllKept) {
    writeBytes(bg, "not a plist");
    notifyDaemonWithOpCode("ann", "bckp", {});
    EXPECT_EQ(cx::platform::Plist::readDictionary(bg).value("Users").toStringList(), QStringList{"ann"});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 10; ++i) notifyDaemonWithOpCode(QStringLiteral("u%1_%2").arg(t).arg(i), "bckp", {});
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(cx::platform::Plist::readDictionary(bg).value("Users").toStringList().size(), 41);
    notifyDaemonWithOpCode("../x", "bckp", {});
    EXPECT_EQ(cx::platform::Plist::readDictionary(bg).value("Users").toStringList().size(), 41);
}

TEST_F(Notices, QuotaIsStoredScrambledAndComputedFromTheDatabaseWithPendingJournals) {
    const QString account = "quotauser";
    const QString plist = cx::operations::tablePath("UserDetailsPath", {account});
    QFile::remove(plist);
    EXPECT_EQ(getQuotaDetailsForUser(account).value("USEDQUOTASIZE").toDouble(), 0.0);
    updateQuotaDetailsforUser({{"TOTALQUOTASIZE", 100.0}, {"USEDQUOTASIZE", -5.0}}, account);
    QVariantMap stored = cx::platform::Plist::readDictionary(plist);
    EXPECT_EQ(stored.value("TOTALQUOTASIZE").toDouble(), 100.0) << "a new file keeps the given number";
    EXPECT_EQ(tarvexExtension::decryptedString(stored.value("USEDQUOTASIZE").toString()), "0.000000");
    updateQuotaDetailsforUser({{"TOTALQUOTASIZE", 200.0}, {"USEDQUOTASIZE", 1.5}}, account);
    stored = cx::platform::Plist::readDictionary(plist);
    EXPECT_EQ(tarvexExtension::decryptedString(stored.value("TOTALQUOTASIZE").toString()), "200.000000");
    const QVariantMap read = getQuotaDetailsForUser(account);
    EXPECT_EQ(read.value("TOTALQUOTASIZE").toDouble(), 200.0);
    EXPECT_EQ(read.value("USEDQUOTASIZE").toDouble(), 1.5);

    // The older database with 1 MiB, and a pending journal adding another MiB.
    const QString ldb = cx::operations::tablePath("LDBFolder", {account});
    const QString merge = cx::operations::tablePath("LDBTempFolderPath", {account});
    {
        CxDatabaseWrapper w;
        ASSERT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(ldb, account, true));
        ASSERT_TRUE(w.insertRecordshouldEncryptlistingCGIerror({"\\a", "l", 1 << 20, "M", "P", false, "NA", "NA"}, false, true));
        w.closeDatabase();
        ASSERT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(ldb, account, false));
        ASSERT_TRUE(w.insertRecordshouldEncryptlistingCGIerror({"\\b", "l", 1 << 20, "M", "P", false, "NA", "NA"}, false, false));
        w.unInitializeDatabase();
    }
    updateQuotaDetailsforUser({{"TOTALQUOTASIZE", 200.0}, {"USEDQUOTASIZE", 0.0}}, account);
    updateLDBforSize(account);
    EXPECT_DOUBLE_EQ(getQuotaDetailsForUser(account).value("USEDQUOTASIZE").toDouble(), 2.0);
    EXPECT_FALSE(QFileInfo::exists(merge)) << "the merged copy is removed";
    EXPECT_EQ(query(CxDatabaseWrapper::mainDatabasePath(ldb, account), "SELECT count(*) FROM FILE_TABLE", {}),
              (QList<QStringList>{{"1"}})) << "the database itself is not changed";
    qint64 count = 0;
    EXPECT_EQ(getRemoteFolderSizeFromLDBcountUser("", &count, account), 1024.0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(getRemoteFolderSizeFromLDBcountUser("\\a", &count, account), 0.0) << "a file is no folder";
}

// Gives the file and its folders up to the home to the user.
void asAlice(const QString& path, const cx::test::FakeUser& u) {
    for (QString p = path; p.startsWith(u.home) && p != u.home; p = QFileInfo(p).path())
        (void)::chown(QFile::encodeName(p).constData(), u.uid, u.gid);
}

TEST(ArchiveCleanup, ListedPathsLeaveTheCleanupTableAndTheListIsRemoved) {
    // The list lies in the profile user's home and is read and removed as that user.
    const auto alice = machine().user("alice");
    ASSERT_TRUE(alice.has_value());
    struct Home {
        QString p;
        QString path() const { return p; }
    } home{alice->home};
    struct Call {
        QStringList paths;
        QString profile, type, machine;
    };
    std::mutex m;
    QList<Call> calls;
    setArchiveCleanupTargetFactory([&](const QString&, const QString&) {
        ArchiveCleanupTarget t;
        t.removeDeletedFiles = [&](const QStringList& p, const QString& prof, const QString& type) {
            std::lock_guard<std::mutex> g(m);
            calls << Call{p, prof, type, {}};
        };
        t.removeDeletedProductionFiles = [&](const QStringList& p, const QString& prof, const QString& type, const QString& mpc) {
            std::lock_guard<std::mutex> g(m);
            calls << Call{p, prof, type, mpc};
        };
        return t;
    });
    const QString text = cx::operations::tablePath("RestoreDeletedFilesList", {home.path(), "ann"});
    writeBytes(text, "/a/x\n/a/dir/\n");
    asAlice(text, *alice);
    removeEntriesFromTvfileCleanupNow("ann", "alice", 2, home.path());
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].paths, (QStringList{"/a/x", "/a/dir/", ""}));
    EXPECT_EQ(calls[0].type, "Online");
    EXPECT_FALSE(QFileInfo::exists(text));

    const QString plist = cx::operations::tablePath("RestoreDeletedFilesProductionList", {home.path(), "ann"});
    QDir().mkpath(QFileInfo(plist).path());
    ASSERT_TRUE(cx::platform::Plist::writeFile(plist, QVariantMap{{"MacA", QStringList{"/p"}}, {"MacB", QStringList{"/q", "/r/"}}}));
    asAlice(plist, *alice);
    calls.clear();
    removeEntriesFromTvfileCleanupNow("ann", "alice", 0, home.path());
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].machine, "MacA");
    EXPECT_EQ(calls[1].paths, (QStringList{"/q", "/r/"}));
    EXPECT_FALSE(QFileInfo::exists(plist));

    // An unreadable list hands nothing on and is removed all the same.
    writeBytes(plist, "garbage");
    asAlice(plist, *alice);
    calls.clear();
    removeEntriesFromTvfileCleanupNow("ann", "alice", 0, home.path());
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(plist));
    setArchiveCleanupTargetFactory({});
}

}  // namespace

namespace {

TEST(CleaningRecords, DayFileAndUploadRecordsStayWellFormedWithAwkwardNames) {
    machine();
    QTemporaryDir logs;
    QString uploaded, local, server;
    cx::localdb::setCleaningUpload([&](const cx::localdb::CleaningRun&, const QString& r, const QString& l, const QString& s) {
        uploaded = r;
        local = l;
        server = s;
    });
    cx::localdb::CleaningRun run;
    run.account = "a<b]]>c";
    run.status = "Failure";
    run.applicationVersion = "Caldrix Version: 1";
    run.computerName = "Box";
    run.machineFolder = "MyMac_MAC";
    run.startTime = "05-01-2024 10:00:00";
    run.endTime = QDateTime(QDate(2024, 5, 1), QTime(11, 2, 3));
    run.sessionFile = "/x/session ]]> <1>.txt";
    run.sessionLogPath = "/logs/a&b<c";
    run.filesDeleted = 3;
    run.filesInSync = 7;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(cx::localdb::sessionLogsUploadWithOperationsDetails(run, logs.path(), "/up/"));
    const QString day = logs.path() + "/LOGXML/05-01-2024.xml";
    QString error;
    const auto records = cx::activitylog::readDayFile(day, &error);
    ASSERT_TRUE(records.has_value()) << error.toStdString();
    ASSERT_EQ(records->size(), 2);
    const auto& r = records->first();
    EXPECT_EQ(r.value("optype"), "10");
    EXPECT_EQ(r.value("uname"), "a<b]]>c");
    EXPECT_EQ(r.value("lpath"), "session ]]> <1>.txt");
    EXPECT_EQ(r.value("duration"), "01:02:03");
    EXPECT_EQ(r.value("files"), "3");
    EXPECT_EQ(r.value("logname"), "05-01-2024");
    EXPECT_EQ(r.value("datetime"), "May 01, 2024 11:02:03 AM");
    EXPECT_TRUE(r.value("content").contains("Automatic Sync Start Time : 05-01-2024 10:00:00"));
    EXPECT_EQ(server, "/backup_restore_logs_do_not_delete/MyMac");
    EXPECT_EQ(local, "/up/");
    EXPECT_TRUE(uploaded.contains("<optype>Automatic Sync</optype>"));
    EXPECT_TRUE(cx::activitylog::parseDocument(("<records>" + uploaded + "</records>").toUtf8()).has_value()) << uploaded.toStdString();
    cx::localdb::setCleaningUpload({});
}

TEST(Details, AreChangedOnlyInAnExistingFileAndNeverHoldThePassword) {
    machine();
    const QString path = cx::operations::tablePath("LDBDetailsFilePath", {"detuser"});
    QFile::remove(path);
    cx::localdb::setLDBDetailforKey("detuser", "x", "Login Date");
    EXPECT_FALSE(QFileInfo::exists(path)) << "a missing file is not created";
    QDir().mkpath(QFileInfo(path).path());
    ASSERT_TRUE(cx::platform::Plist::writeFile(path, QVariantMap{{"Account Type", true}, {"BKPTimestamp", "t"}}));
    cx::localdb::setLDBDetailforKey("detuser", QVariant(), "BKPTimestamp");
    cx::localdb::setLDBDetailforKey("detuser", "secret", "Password");
    EXPECT_EQ(cx::platform::Plist::readDictionary(path), (QVariantMap{{"Account Type", true}}));
    EXPECT_TRUE(cx::localdb::ldbDetailForKey("detuser", "Account Type").toBool());
    EXPECT_FALSE(cx::localdb::ldbDetailForKey("../x", "Account Type").isValid());
}

}  // namespace
