#include <sys/stat.h>

#include <QDir>
#include <QThread>
#include <atomic>
#include <thread>

#include "daemon/foundation/TvUtility+AccountState.h"
#include "daemon/oplogs/LoginScriptController.h"
#include "tests/daemon/oplogs/web_fixture.h"

using cx::platform::Plist;
using cx::test::AccountSandbox;
using cx::test::WebFixture;

namespace {
const QString kScript = "/cgi-bin/v1/user-details.cgi";
const QString kUser = "ann@x.com";
const int kUid = 63011;

struct RecordingDelegate : DaemonControllerDelegate, SchedulerControllerDelegate {
    void sendIPCForAccountCancelledLoginScriptDelegateandProfile(const QString&, const QString&) override {}
    void checkForRemoteManageIpChangeWithUserInfoLoginScriptDelegateForProfile(const QVariantMap& l,
                                                                             const QString& p) override {
        ++addressChanges;
        lastLogin = l;
        profile = p;
    }
    void deduplicationCheckMethodWithDetailsLoginScriptDelegate(const QVariantMap& d) override { dedup.append(d); }
    void updateUserDataAndCurrentSchedularPlistLoginScriptDelegate(const QVariantMap& d) override { server = d; }
    std::atomic<int> addressChanges{0};
    QVariantMap lastLogin, server;
    QString profile;
    QVariantList dedup;
};
}  // namespace

class LoginScriptTest : public WebFixture {
protected:
    void SetUp() override {
        WebFixture::SetUp();
        home = box.addUser("erin", kUid);
        box.setMachineId("machine-1");
        QDir().mkpath(box.root + "/protected");
        ::chmod(QFile::encodeName(box.root + "/protected").constData(), 0700);
        const QString base = home + "/.local/share/caldrix";
        QDir().mkpath(base + "/" + kUser);
        for (const QString& d : {home + "/.local", home + "/.local/share", base, base + "/" + kUser})
            ::chown(QFile::encodeName(d).constData(), kUid, kUid);
        lastLogin = base + "/CxLoginDetails.plist";
        loginDetails = base + "/" + kUser + "/CxLoginDetails.plist";
        userInfo = box.root + "/app/" + kUser + "/UserInfo.plist";
        box.setKey("AccountWebServerAddress", server->baseUrl());
        box.setKey("UserDetailsPath", box.root + "/app/%@/UserDetails.plist");
        box.setKey("DeduplicationSettingFilePath", box.root + "/app/%@/DeduplicationSetting.plist");
        box.setKey("ScriptCallTime", box.root + "/app/%@/ScriptCallTime.plist");
        box.setKey("DeamonPreferencePath", box.root + "/app/DaemonPreferences.plist");
        box.setKey("DeviceInfoPath", box.root + "/app/%@/DeviceInfo.plist");
        box.setKey("RootDeviceInfoPath", box.root + "/app/RootDeviceInfo.plist");
        QDir().mkpath(box.root + "/app/" + kUser);
        const QVariantMap login{{"Username", kUser}, {"blockUser", "N"},
                                {"remote_manage_server_https", "rm1.example"}};
        Plist::writeFile(lastLogin, login);
        Plist::writeFile(loginDetails, login);
        Plist::writeFile(userInfo, QVariantMap{{"accstat", "Y"}, {"remote_manage_server_https", "rm1.example"}});
        Plist::writeFile(box.root + "/app/" + kUser + "/DeviceInfo.plist", QVariantMap{{"device_id", "dev-9"}});
        c()->setPasswordSource([this](const QString&, const QString&) { return password; });
    }
    void TearDown() override {
        c()->setPasswordSource({});
        WebFixture::TearDown();
    }
    static LoginScriptController* c() { return LoginScriptController::sharedController(); }
    bool call(const QString& backupType = "Online backup", bool fromScheduler = true) {
        c()->configureWithUserdaemonDelegatecurrentProfileschedulerDelegatebackupTypeisFromSchedulerCall(
            kUser, &delegate, "erin", &delegate, backupType, fromScheduler);
        const bool r = c()->makeScriptCallPerDay();
        c()->cleanupMemberVariable();
        return r;
    }
    void account(const QMap<QString, QString>& attributes) {
        QMap<QString, QString> a{{"acctype", "TVSYNC"}, {"zebsrvr", "store.example"}, {"zebsrvrip", "10.0.0.1"},
                                 {"zebwebsrvrip", "web.example"}, {"quota", "10737418240"},
                                 {"quota_used", "1048576"}, {"remote_manage_server_https", "rm1.example"}};
        for (auto i = attributes.cbegin(); i != attributes.cend(); ++i) a.insert(i.key(), i.value());
        server->addAccount(kUser, {"s3cret &=+%", a});
    }
    QString status() const { return Plist::readDictionary(userInfo).value("accstat").toString(); }
    QString homeValue(const QString& path, const QString& key) const {
        return Plist::readDictionary(path).value(key).toString();
    }

    QString home, lastLogin, loginDetails, userInfo;
    QString password = "s3cret &=+%";
    RecordingDelegate delegate;
};

TEST_F(LoginScriptTest, AccountStatusesAreStoredAndDecideTheResult) {
    struct Case {
        const char* name;
        QMap<QString, QString> attributes;
        bool result;
        QString status;
        QString block;
        bool trustCleared;
    };
    const Case cases[] = {
        {"active", {{"accstat", "Y"}}, true, "Y", "N", false},
        {"cancelled", {{"accstat", "C"}}, false, "C", "N", true},
        {"expired", {{"accstat", "E"}}, false, "E", "N", false},
        {"maintenance", {{"accstat", "M"}}, false, "M", "N", false},
        {"maintenance by configuration", {{"accstat", "Y"}, {"cnfgstatus", "M"}}, false, "M", "N", false},
        {"blocked", {{"accstat", "B"}}, false, "B", "Y", false},
        {"block flag", {{"accstat", "Y"}, {"block_flag", "Y"}}, false, "B", "Y", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TvUtility::updateTrustInfoForUserwithValue(kUser, 1);
        ASSERT_TRUE(TvUtility::readTrustInfoForUser(kUser));
        Plist::writeFile(userInfo, QVariantMap{{"accstat", "Y"}, {"remote_manage_server_https", "rm1.example"}});
        account(k.attributes);
        EXPECT_EQ(call(), k.result);
        EXPECT_EQ(status(), k.status);
        EXPECT_EQ(homeValue(lastLogin, "blockUser"), k.block);
        EXPECT_EQ(homeValue(loginDetails, "blockUser"), k.block);
        EXPECT_EQ(TvUtility::readTrustInfoForUser(kUser), !k.trustCleared);
    }
    // The login plists stay the profile user's.
    EXPECT_EQ(AccountSandbox::ownerOf(lastLogin), kUid);
    // Every value of the form reached the server intact; the password never reached a trace.
    const auto requests = server->requests();
    ASSERT_FALSE(requests.isEmpty());
    EXPECT_EQ(requests.last().form.value("username"), kUser);
    EXPECT_EQ(requests.last().form.value("password"), "s3cret &=+%");
    EXPECT_FALSE(box.allTraces().contains("s3cret"));
}

TEST_F(LoginScriptTest, RefusedCredentialsStorePAndBadRepliesFailCleanly) {
    server->setUserDetailsRawReply(
        R"(<root><result message="FAILURE" desc="USERNAME OR PASSWORD NOT FOUND"/></root>)");
    EXPECT_FALSE(call());
    EXPECT_EQ(status(), "P");

    Plist::writeFile(userInfo, QVariantMap{{"accstat", "Y"}});
    for (const QByteArray& bad : {QByteArray("this is not xml"), QByteArray("")}) {
        server->setUserDetailsRawReply(bad);
        QFile::remove(box.root + "/app/" + kUser + "/ScriptCallTime.plist");
        EXPECT_FALSE(call());
        EXPECT_EQ(status(), "Y");
        EXPECT_TRUE(QFile::exists(box.root + "/app/" + kUser + "/ScriptCallTime.plist"));  // the call time is recorded
        EXPECT_FALSE(TvUtility::shouldCallLoginScripttimeInterval(kUser, 300));
    }
}

TEST_F(LoginScriptTest, AnUnreachableServerFailsExceptForScheduledLocalJobs) {
    box.setKey("AccountWebServerAddress", QStringLiteral("https://127.0.0.1:%1").arg(silentPort()));
    // Shorten nothing in the product: a refused port answers at once.
    ::close(silent_);
    silent_ = -1;
    EXPECT_FALSE(call("Online backup"));
    EXPECT_TRUE(call("Local backup"));
    EXPECT_FALSE(call("Local backup", false));
}

TEST_F(LoginScriptTest, NoStoredPasswordSendsNothingAndKeepsTheStatus) {
    account({{"accstat", "Y"}});
    password.clear();
    EXPECT_FALSE(call());
    EXPECT_EQ(server->requestCount(kScript), 0);
    EXPECT_EQ(status(), "Y");
}

TEST_F(LoginScriptTest, QuotaAndServerDetails) {
    account({{"accstat", "Y"}, {"quota_used", "-5"}});
    ASSERT_TRUE(call());
    const QVariantMap q = Plist::readDictionary(box.root + "/app/" + kUser + "/UserDetails.plist");
    EXPECT_EQ(tarvexExtension::decryptedString(q.value("TOTALQUOTASIZE").toString()), "10240.000000");
    EXPECT_EQ(tarvexExtension::decryptedString(q.value("USEDQUOTASIZE").toString()), "0.000000");
    EXPECT_EQ(delegate.server.value("serverName").toString(), "store.example");
    EXPECT_EQ(delegate.server.value("userAtServer").toString(), kUser + "@store.example::tarvex");
    EXPECT_EQ(delegate.server.value("quotaServerName").toString(), "web.example");

    Plist::writeFile(box.root + "/app/DaemonPreferences.plist", QVariantMap{{"SKeyL", true}});
    ASSERT_TRUE(call());
    EXPECT_EQ(delegate.server.value("userAtServer").toString(), kUser + "@localhost::tarvex");
}

TEST_F(LoginScriptTest, ChangedAddressesRewriteTheThreePlistsOnce) {
    account({{"accstat", "Y"}});
    ASSERT_TRUE(call());
    EXPECT_EQ(delegate.addressChanges, 0);  // unchanged: nothing rewritten

    account({{"accstat", "Y"}, {"remote_manage_server_https", "rm2.example"}, {"remote_manage_server", "old.example"}});
    ASSERT_TRUE(call());
    EXPECT_EQ(delegate.addressChanges, 1);
    EXPECT_EQ(delegate.profile, "erin");
    for (const QString& p : {lastLogin, loginDetails, userInfo})
        EXPECT_EQ(homeValue(p, "remote_manage_server_https"), "rm2.example") << p.toStdString();
    EXPECT_EQ(homeValue(lastLogin, "remotemanageServer"), "old.example");
    EXPECT_EQ(homeValue(userInfo, "remote_manage_server"), "old.example");
    ASSERT_TRUE(call());
    EXPECT_EQ(delegate.addressChanges, 1);

    // A last-login plist of another account: nothing updated.
    Plist::writeFile(lastLogin, QVariantMap{{"Username", "bob@x.com"}});
    account({{"accstat", "Y"}, {"remote_manage_server_https", "rm3.example"}});
    ASSERT_TRUE(call());
    EXPECT_EQ(delegate.addressChanges, 1);
    EXPECT_EQ(homeValue(loginDetails, "remote_manage_server_https"), "rm2.example");
}

TEST_F(LoginScriptTest, DeduplicationSettingFollowsTheAccount) {
    account({{"accstat", "Y"}, {"dedup_enabled", "true"}});
    ASSERT_TRUE(call());
    const QString dedup = box.root + "/app/" + kUser + "/DeduplicationSetting.plist";
    EXPECT_TRUE(Plist::readDictionary(dedup).value("deduplicationEnabled").toBool());
    ASSERT_EQ(delegate.dedup.size(), 1);
    EXPECT_EQ(delegate.dedup.first().toMap().value("DeviceId").toString(), "dev-9");
    ASSERT_TRUE(call());
    EXPECT_EQ(delegate.dedup.size(), 1);  // unchanged: no message

    Plist::writeFile(dedup, QVariantMap{{"OptimizeCpu", true}, {"deduplicationEnabled", true}});
    ASSERT_TRUE(call());
    EXPECT_FALSE(Plist::readDictionary(dedup).value("deduplicationEnabled").toBool());
    EXPECT_TRUE(Plist::readDictionary(dedup).value("OptimizeCpu").toBool());
    ASSERT_EQ(delegate.dedup.size(), 2);
    EXPECT_FALSE(delegate.dedup.last().toMap().value("Deduplication").toBool());
}

TEST_F(LoginScriptTest, ASecondConcurrentCallerGetsTheRunningCallsResult) {
    account({{"accstat", "C"}});
    server->setDelay(kScript, 600);
    std::atomic<int> second{-1};
    std::thread other([&] {
        QThread::msleep(200);
        c()->configureWithUserdaemonDelegatecurrentProfileschedulerDelegatebackupTypeisFromSchedulerCall(
            kUser, nullptr, "erin", nullptr, "Online backup", false);
        second = c()->makeScriptCallPerDay() ? 1 : 0;
        c()->cleanupMemberVariable();
    });
    EXPECT_FALSE(call());
    other.join();
    EXPECT_EQ(second, 0);  // not a false success
    EXPECT_EQ(server->requestCount(kScript), 1);
}
