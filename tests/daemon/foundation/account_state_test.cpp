#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "common/platform/Clock.h"
#include "common/platform/SecretStore.h"
#include "daemon/foundation/TvUtility+AccountState.h"
#include "tests/daemon/foundation/account_sandbox.h"

using namespace TvUtility;
using cx::platform::Plist;

class AccountStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = box.addUser("dave", 62001);
        box.setConsoleUser("dave");
        const QString r = box.root;
        for (auto [k, v] : std::initializer_list<std::pair<const char*, QString>>{
                 {"RetainDetailsFile", r + "/app/Retain.plist"},
                 {"ThinClientFilePath", r + "/app/ThinClient.plist"},
                 {"FileIndexPathForDedupUser", "%@/.local/share/caldrix/%@/FileIndex.plist"},
                 {"RemoteManageInfoPath", "%@/.local/share/caldrix/RemoteManageInfo.plist"},
                 {"ScriptCallTime", r + "/app/%@/ScriptCallTime.plist"},
                 {"CDPFilePath", r + "/app/%@/CDP.plist"},
                 {"LDB_NEW_DEDUP", r + "/app/%@/LDB/"},
                 {"AccountDBTempTextFile", r + "/app/%@/account.downloading"},
                 {"RepoDBTempTextFile", r + "/app/%@/repo.downloading"},
                 {"EncKeyPath", r + "/app/%@/EncKey"},
                 {"LegacyServerNameMap", "web1.example=app1.example, web2.example=app2.example"}})
            box.table.insert(k, v);
        box.installTable();
        box.setMachineId("MACHINE-ONE");
    }
    cx::test::AccountSandbox box;
    QString home;
};

TEST_F(AccountStateTest, SwitchesReadTheirTextValuesOnly) {
    EXPECT_FALSE(shouldRetainLogs());
    Plist::writeFile(box.root + "/app/Retain.plist", QVariantMap{{"ShouldRetainLogs", true},
                                                                 {"ShouldRetainCoreOperationFiles", "1"}});
    EXPECT_FALSE(shouldRetainLogs());  // the boolean true is not the text "1"
    EXPECT_TRUE(shouldRetainCoreOperationFiles());
    Plist::writeFile(box.root + "/app/ThinClient.plist", QVariantMap{{"IsThinClient", true}});
    EXPECT_FALSE(isThinClient());
    EXPECT_EQ(getServername1("web2.example"), "app2.example");
    EXPECT_TRUE(getServername1("other.example").isNull());
    EXPECT_EQ(modifyTarvexUserName("Dave@Example.COM"), "dave@example.com");
}

TEST_F(AccountStateTest, StorageServerPortDefaultsTo443) {
    EXPECT_EQ(getZebSrvPort("dave"), "443");
    EXPECT_EQ(getZebSrvPort("nosuchuser"), "443");
    const QString path = home + "/.local/share/caldrix/CxLoginDetails.plist";
    QDir().mkpath(QFileInfo(path).absolutePath());
    Plist::writeFile(path, QVariantMap{{"zebsrvrport", "4437"}});
    EXPECT_EQ(getZebSrvPort("dave"), "4437");
}

TEST_F(AccountStateTest, LoginDetailsQuestions) {
    const QString path = home + "/.local/share/caldrix/dave@x.com/CxLoginDetails.plist";
    QDir().mkpath(QFileInfo(path).absolutePath());
    EXPECT_TRUE(shouldFollowPollingFlowForUserforProfile("dave@x.com", "dave"));
    EXPECT_FALSE(isUserWithMaxDBSize("dave@x.com"));
    struct Case { qint64 size; bool max; };
    for (const Case c : {Case{1073741823LL, false}, Case{1073741824LL, true}}) {
        Plist::writeFile(path, QVariantMap{{"AccountDBSize", c.size}, {"dedup_enabled", true},
                                           {"remote_manage_websock_server", "yes"}});
        EXPECT_EQ(isUserWithMaxDBSize("DAVE@x.com"), c.max) << c.size;
    }
    EXPECT_TRUE(isRealDedupUserprofile("dave@x.com", "dave"));
    EXPECT_FALSE(shouldFollowPollingFlowForUserforProfile("dave@x.com", "dave"));
    EXPECT_FALSE(isRealDedupUserprofile("../dave@x.com", "dave"));  // never leaves its folder
}

TEST_F(AccountStateTest, DedupFileIndexIsCreatedOnceAndUpdated) {
    const QString path = home + "/.local/share/caldrix/u1/FileIndex.plist";
    EXPECT_EQ(getFileIndexForDedupUser("u1"), "0");
    EXPECT_EQ(cx::test::AccountSandbox::modeOf(path), 0644);
    setFileIndexForDedupUserwithIndex("u1", "17");
    EXPECT_EQ(getFileIndexForDedupUser("u1"), "17");
    Plist::writeFile(path, QVariantMap{{"other", 1}});
    EXPECT_TRUE(getFileIndexForDedupUser("u1").isNull());
    setUserTypeWithDedupServerState(true);
    EXPECT_TRUE(isDedupServer());
    EXPECT_EQ(isDedupUser(), 2);
    setUserTypeWithDedupServerState(false);
    EXPECT_FALSE(isDedupServer());
}

TEST_F(AccountStateTest, TrustArchiveBelongsToThisMachineOnly) {
    const QString archive = box.root + "/app/eve@x.com/Trust/eve@x.com_sec";
    EXPECT_FALSE(readTrustInfoForUser("eve@x.com"));
    updateTrustInfoForUserwithValue("eve@x.com", 1);
    ASSERT_TRUE(QFile::exists(archive));
    EXPECT_EQ(cx::test::AccountSandbox::modeOf(archive), 0600);
    EXPECT_EQ(QDir(QFileInfo(archive).absolutePath()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    EXPECT_TRUE(readTrustInfoForUser("eve@x.com"));

    box.setMachineId("MACHINE-TWO");
    EXPECT_FALSE(readTrustInfoForUser("eve@x.com"));
    box.setMachineId("MACHINE-ONE");
    updateTrustInfoForUserwithValue("eve@x.com", 0);
    EXPECT_FALSE(readTrustInfoForUser("eve@x.com"));
    updateTrustInfoForUserwithValue("eve@x.com", 1);
    // Another installation's secret (or none) does not open the archive.
    cx::platform::SecretStore(box.root + "/protected").write("TrustArchiveSecret", "another installation");
    EXPECT_FALSE(readTrustInfoForUser("eve@x.com"));
    EXPECT_FALSE(readTrustInfoForUser(""));
}

TEST_F(AccountStateTest, MachineDeletionListIsMatchedAndTrimmedOnce) {
    const QString path = home + "/.local/share/caldrix/RemoteManageInfo.plist";
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The user's own folders, as the application makes them: the daemon rewrites the list as dave.
    for (const char* d : {"/.local", "/.local/share", "/.local/share/caldrix"})
        ::chown(QFile::encodeName(home + d).constData(), 62001, 62001);
    const QVariantMap mine{{"cname", "dave@x.com"}, {"pname", "dave"}, {"mid", "MACHINE-ONE"}};
    const QVariantMap other{{"cname", "dave@x.com"}, {"pname", "dave"}, {"mid", "MACHINE-TWO"}};
    Plist::writeFile(path, QVariantList{other, mine, mine});
    EXPECT_TRUE(isMachineDeletedForUserandProfile("dave@x.com", "dave"));
    EXPECT_FALSE(isMachineDeletedForUserandProfile("other@x.com", "dave"));
    removeMachineDeleteEntryForUserandProfile("dave@x.com", "dave");
    EXPECT_EQ(Plist::readFile(path).toList(), (QVariantList{other, mine}));
    if (::geteuid() == 0) EXPECT_EQ(QFileInfo(path).ownerId(), 62001u);
    removeMachineDeleteEntryForUserandProfile("dave@x.com", "dave");
    EXPECT_FALSE(isMachineDeletedForUserandProfile("dave@x.com", "dave"));
}

TEST_F(AccountStateTest, DownloadedDatabasesNeedTheFileAndNoMarker) {
    const QString folder = box.root + "/app/f@x.com/LDB/";
    QDir().mkpath(folder);
    EXPECT_FALSE(isAccountDBDownloadedForUser("f@x.com"));
    cx::test::AccountSandbox::writeText(folder + "f@x.com_account.tv", "db");
    cx::test::AccountSandbox::writeText(box.root + "/app/f@x.com/account.downloading", "");
    EXPECT_FALSE(isAccountDBDownloadedForUser("f@x.com"));
    QFile::remove(box.root + "/app/f@x.com/account.downloading");
    EXPECT_TRUE(isAccountDBDownloadedForUser("f@x.com"));
    EXPECT_FALSE(isRepoDBDownloadedForUser("f@x.com"));
}

TEST_F(AccountStateTest, LoginScriptTimingFollowsThePlatformClock) {
    cx::platform::FakeClock clock(QDateTime::fromSecsSinceEpoch(1700000000));
    cx::platform::Clock::setInstance(&clock);
    EXPECT_TRUE(shouldCallLoginScripttimeInterval("g@x.com", 3600));
    EXPECT_EQ(getLastCalledLoginScriptTime("g@x.com"), 0);
    updateScriptLoginTime("g@x.com");
    clock.advanceMs(1800 * 1000);
    EXPECT_EQ(getLastCalledLoginScriptTime("g@x.com"), 1800);
    EXPECT_FALSE(shouldCallLoginScripttimeInterval("g@x.com", 3600));
    clock.advanceMs(1800 * 1000);
    EXPECT_TRUE(shouldCallLoginScripttimeInterval("g@x.com", 3600));
    deleteScriptLoginTimePlist("g@x.com");
    EXPECT_EQ(getLastCalledLoginScriptTime("g@x.com"), 0);
    cx::platform::Clock::setInstance(nullptr);
}

namespace {
struct CancelRecorder : AccountCancelledReceiver {
    QStringList calls;
    void sendIPCForAccountCancelledLoginScriptDelegateandProfile(const QString& u, const QString& p) override {
        calls << u + "|" + p;
    }
};
}  // namespace

TEST_F(AccountStateTest, AccountStatusGivesTheFailureMessage) {
    const QString info = box.root + "/app/h@x.com/UserInfo.plist";
    QDir().mkpath(QFileInfo(info).absolutePath());
    auto message = [](CancelRecorder* r, bool sched, const QString& type, bool called) {
        return getLoginScriptUserInfoErrorwithProfileNamewithDaemonControllerwithIsFromSchedulerCallwithBackupTypewithScriptCalled(
            "h@x.com", "dave", r, sched, type, called);
    };
    struct Case { const char* status; const char* reason; };
    for (const Case c : {Case{"E", "Account has been expired."}, Case{"M", "Account is under maintenance."},
                         Case{"P", "Username or password mismatch."}, Case{"B", "Account has been blocked."},
                         Case{"C", "Account has been cancelled."}}) {
        Plist::writeFile(info, QVariantMap{{"accstat", c.status}});
        CancelRecorder r;
        EXPECT_EQ(message(&r, false, "Backup", false),
                  QString("Unable to continue the Backup operation.\nReason: %1").arg(c.reason));
        EXPECT_EQ(r.calls.size(), QString(c.status) == "C" ? 1 : 0) << c.status;
    }
    Plist::writeFile(info, QVariantMap{{"accstat", "A"}});
    CancelRecorder r;
    EXPECT_TRUE(message(&r, false, "LOCAL BACKUP now", true).isNull());
    EXPECT_TRUE(message(&r, false, "Backup", false).isNull());
    EXPECT_TRUE(message(&r, false, "Express Backup", true).isNull());
    EXPECT_TRUE(message(&r, false, "Backup", true).startsWith("Possible reasons: \n1."));
    EXPECT_TRUE(message(&r, true, "Backup", true).startsWith("The scheduled backup has failed.\nPossible reasons"));
}

TEST_F(AccountStateTest, ContinuousProtectionCheck) {
    const QString cdp = box.root + "/app/i@x.com/CDP.plist";
    QDir().mkpath(QFileInfo(cdp).absolutePath());
    int asked = 0;
    setAccountStateServices({[&](const QString&, const QString&, const QString& type) {
        ++asked;
        return type == "Online";
    }});
    EXPECT_FALSE(checkCDPEnabledwithProfileNameisFromTimer("i@x.com", "dave", false));
    Plist::writeFile(cdp, QVariantMap{{"Enabled", "1"}, {"Username", "other@x.com"}, {"Frequency", 1}});
    EXPECT_FALSE(checkCDPEnabledwithProfileNameisFromTimer("i@x.com", "dave", false));
    EXPECT_EQ(box.trace("dedup.log"), "");

    Plist::writeFile(cdp, QVariantMap{{"Enabled", "1"}, {"Username", "i@x.com"}, {"Frequency", 1}});
    EXPECT_FALSE(checkCDPEnabledwithProfileNameisFromTimer("i@x.com", "dave", true));
    EXPECT_TRUE(checkCDPEnabledwithProfileNameisFromTimer("i@x.com", "dave", false));
    Plist::writeFile(cdp, QVariantMap{{"Enabled", "1"}, {"Username", "i@x.com"}, {"Frequency", 30}});
    EXPECT_TRUE(checkCDPEnabledwithProfileNameisFromTimer("i@x.com", "dave", true));
    EXPECT_FALSE(checkCDPEnabledwithProfileNameisFromTimer("i@x.com", "dave", false));
    EXPECT_EQ(asked, 1);
    const QString trace = box.trace("dedup.log");
    for (const char* line : {"CDP_> 1. CDP_ENABLED_IN_SETTINGS = [1]", "CDP_> 2. isCalledFromTimer = [1] CDP_REAL_TIME = [1]",
                             "CDP_> 3. isCalledFromTimer = [1] CDP_REAL_TIME = [0] DURATION = [30] isCDPAvailable = [1]",
                             "CDP_> 4. isCalledFromTimer = [0] CDP_REAL_TIME = [1]",
                             "CDP_> 5. isCalledFromTimer = [0] CDP_REAL_TIME = [0]"})
        EXPECT_TRUE(trace.contains(line)) << line;
    setAccountStateServices({});
}

TEST_F(AccountStateTest, StoredPrivateKeyFollowsTheEncodedMarker) {
    const QString dir = box.root + "/app/j@x.com";
    QDir().mkpath(dir);
    EXPECT_TRUE(privateKeyEncodedStringForUser("j@x.com").isNull());
    // Stored shifted left one bit; read back shifted right.
    cx::test::AccountSandbox::writeText(dir + "/C4Y5L7I5W6P1Y7Q9", QString("\u00c2\u00c4").toUtf8());  // "ab" << 1
    cx::test::AccountSandbox::writeText(dir + "/P6R6V5T8Z9Q5V6J5TZFJ", QString("\u00c6").toUtf8());     // "c" << 1
    EXPECT_EQ(privateKeyEncodedStringForUser("j@x.com"), "ab");
    cx::test::AccountSandbox::writeText(dir + "/EncKeyENCL", "");
    EXPECT_EQ(privateKeyEncodedStringForUser("j@x.com"), "c");
    EXPECT_TRUE(privateKeyEncodedStringForUser("../j@x.com").isNull());
}
