#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QThread>

#include "daemon/remote/AutoUpdateCheck.h"
#include "tests/daemon/oplogs/web_fixture.h"

using cx::test::AccountSandbox;
using cx::test::WebFixture;

class AutoUpdateTest : public WebFixture {
protected:
    void SetUp() override {
        WebFixture::SetUp();
        box.setKey("ApplicationWebServerAddress", server->baseUrl());
        box.setKey("checkForLatestVersion", "CaldrixLinux");
        box.setKey("MonitorName", "CaldrixMonitor");
        box.setKey("UpdateOnDaemonRestart", box.root + "/app/UpdateOnDaemonRestart");
        box.setKey("NewMonitorExecPath", box.root + "/bin/CaldrixMonitor");
        box.setKey("MonitorExecPath", box.root + "/bin/missing");
        box.setKey("updateDate", box.root + "/app/updateDate");
        AccountSandbox::writeText(box.root + "/app/updateDate", "2026-01-01");
        host.consoleUser = [] { return QString("erin"); };
        host.isRunning = [this](const QString& name, const QString& user) {
            asked = name + "/" + user;
            return monitorRunning;
        };
        host.installedVersion = [this] { return installed; };
        host.sendToMonitors = [this](const QJsonObject& m, int tag) {
            sent.append(m);
            tags.append(tag);
        };
        host.later = [this](int ms, std::function<void()> f) {
            delays.append(ms);
            f();
        };
        host.launch = [this](const QString& path, const QString& user) {
            launches.append(path + " as " + user);
            return true;
        };
    }
    AutoUpdateCheck::Host host;
    bool monitorRunning = true;
    QString installed = "6.7.9", asked;
    QList<QJsonObject> sent;
    QList<int> tags, delays;
    QStringList launches;
};

TEST_F(AutoUpdateTest, VersionTable) {
    const struct {
        const char* server;
        const char* installed;
        bool update;
    } cases[] = {{"6.7.10", "6.7.9", true}, {"6.7", "6.7.0", false}, {"6.7.0", "6.7", true},
                 {"6.7.10", "6.7.10", false}, {"6.8", "6.10", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " vs " + c.installed);
        server->setVersionReply(QByteArray("{\"version\":\"") + c.server + "\",\"setupname\":\"x\"}");
        installed = c.installed;
        AutoUpdateCheck check(host);
        EXPECT_EQ(check.checkForVersionScript(), c.update);
    }
    const auto r = server->requests().last();
    EXPECT_EQ(r.path, "/caldrix/app/getAppVersionAndSetup");
    EXPECT_EQ(r.query, "appname=CaldrixLinux");
    EXPECT_TRUE(r.header("user-agent").startsWith("Caldrix Mac:"));
}

TEST_F(AutoUpdateTest, BadRepliesMeanNoUpdate) {
    for (const QByteArray& reply : {QByteArray("not json"), QByteArray("[\"6.9\"]"), QByteArray("{\"setupname\":\"x\"}")}) {
        server->setVersionReply(reply);
        AutoUpdateCheck check(host);
        EXPECT_FALSE(check.checkForVersionScript()) << reply.constData();
    }
    server->failNext("/caldrix/app/getAppVersionAndSetup", 3);
    AutoUpdateCheck check(host);
    EXPECT_FALSE(check.checkForVersionScript());
    check.handleAutoUpdate();
    EXPECT_TRUE(sent.isEmpty());
    EXPECT_TRUE(launches.isEmpty());
}

TEST_F(AutoUpdateTest, ARunningMonitorIsToldAfterFiveSecondsUnlessCleanInstallation) {
    AutoUpdateCheck check(host);
    check.handleAutoUpdate();
    EXPECT_EQ(asked, "CaldrixMonitor/erin");
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.first().value("type").toString(), "AutoUpdate");
    EXPECT_EQ(sent.first().value("data").toObject().value("type").toString(), "AutoUpdate");
    EXPECT_EQ(tags, QList<int>{1});
    EXPECT_EQ(delays, QList<int>{5000});
    EXPECT_FALSE(QFile::exists(box.root + "/app/UpdateOnDaemonRestart"));

    QFile::remove(box.root + "/app/updateDate");  // clean installation
    check.handleAutoUpdate();
    EXPECT_EQ(sent.size(), 1);
}

TEST_F(AutoUpdateTest, WithoutAMonitorTheMarkerIsLeftAndTheMonitorStarted) {
    monitorRunning = false;
    QFile::remove(box.root + "/app/updateDate");  // even on a clean installation
    AutoUpdateCheck check(host);
    check.handleAutoUpdate();
    EXPECT_EQ(AccountSandbox::readBytes(box.root + "/app/UpdateOnDaemonRestart"), "1");
    EXPECT_EQ(launches, QStringList{box.root + "/bin/CaldrixMonitor as erin"});
    EXPECT_EQ(delays, QList<int>{3000});
    EXPECT_TRUE(sent.isEmpty());
}

TEST(LaunchAsUserTest, StartsTheProgramAsTheUserWithoutAShell) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    AccountSandbox box;
    box.addUser("erin", 63031);
    const QString bin = box.root + "/bin";
    QDir().mkpath(bin);
    ::chmod(QFile::encodeName(bin).constData(), 0755);
    const QString out = box.root + "/out";
    QDir().mkpath(out);
    ::chmod(QFile::encodeName(out).constData(), 0777);
    const QString program = bin + "/CaldrixMonitor";
    AccountSandbox::writeText(program, "#!/bin/sh\nid -u > \"" + out.toUtf8() + "/launched\"\necho \"$HOME\" >> \"" +
                                           out.toUtf8() + "/launched\"\n");
    ::chmod(QFile::encodeName(program).constData(), 0755);
    ASSERT_TRUE(AutoUpdateCheck::launchAsUser(program, "erin"));
    QElapsedTimer t;
    t.start();
    while (AccountSandbox::readBytes(out + "/launched").count('\n') < 2 && t.elapsed() < 10000) QThread::msleep(20);
    EXPECT_EQ(AccountSandbox::readBytes(out + "/launched"), "63031\n" + (box.root + "/home/erin\n").toUtf8());

    // Refused: a program others may change, a relative path, root, unknown users.
    ::chmod(QFile::encodeName(program).constData(), 0777);
    EXPECT_FALSE(AutoUpdateCheck::launchAsUser(program, "erin"));
    ::chmod(QFile::encodeName(program).constData(), 0755);
    EXPECT_FALSE(AutoUpdateCheck::launchAsUser("bin/CaldrixMonitor", "erin"));
    EXPECT_FALSE(AutoUpdateCheck::launchAsUser(program, "root"));
    EXPECT_FALSE(AutoUpdateCheck::launchAsUser(program, "nobody-here"));
    EXPECT_FALSE(AutoUpdateCheck::launchAsUser(bin + "/missing", "erin"));
}
