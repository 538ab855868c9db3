#include <gtest/gtest.h>

#include <QDir>
#include <optional>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcess>
#include <QCoreApplication>
#include <QThread>
#include <QSslConfiguration>

#include "common/platform/Plist.h"
#include "daemon/core/UserRecordSetup.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/User.h"
#include "tests/daemon/foundation/account_sandbox.h"
#include "tests/support/TestPaths.h"

using cx::platform::Plist;
using cx::test::AccountSandbox;

class UserRecordSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = box.addUser("erin", 63001);
        box.setConsoleUser("erin");
        base = home + "/.local/share/caldrix";
        QDir().mkpath(base + "/erin@x.com/RunTime");
        for (const QString& d : {home + "/.local", home + "/.local/share", base, base + "/erin@x.com",
                                 base + "/erin@x.com/RunTime"})
            ::chown(QFile::encodeName(d).constData(), 63001, 63001);
        host.getConsoleUserName = [] { return QString("erin"); };
        host.mIsZebUser = [this] { return zeb; };
        host.currentDaemonOperationProfile = [] { return QString("erin"); };
        host.getZebSrvPort = [](const QString& p) { return p == "erin" ? QString("4437") : QString("443"); };
        host.privateKeyValueForUser = [](const QString&) { return QString("from-scheduler"); };
        host.sendToMonitors = [this](const QVariantMap& m, long tag) { sent << QPair<QVariantMap, long>(m, tag); };
    }
    void TearDown() override {
        if (server.state() != QProcess::NotRunning) {
            server.kill();
            server.waitForFinished();
        }
    }
    void writeLogin(const QVariantMap& details) {
        Plist::writeFile(base + "/erin@x.com/CxLoginDetails.plist", details);
    }
    void writeCredential(const QString& ext, const QString& text) {
        AccountSandbox::writeText(base + "/erin@x.com/RunTime/erin@x.com." + ext, text.toUtf8());
    }
    // Starts the stand-in server and trusts its throwaway certificate.
    bool startServer(const QString& reply) {
        const QString portFile = box.root + "/maker.port", certFile = box.root + "/maker.pem";
        server.start(cx::test::programPath("maker-server"),
                     {"--port-file", portFile, "--cert-file", certFile, "--upgrade-reply", reply, "--record",
                      box.root + "/maker.log"});
        QElapsedTimer t;
        t.start();
        while (!QFile::exists(portFile) && t.elapsed() < 15000) QThread::msleep(20);
        if (!QFile::exists(portFile)) return false;
        port = AccountSandbox::readBytes(portFile).trimmed().toInt();
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.addCaCertificates(QSslCertificate::fromPath(certFile));
        QSslConfiguration::setDefaultConfiguration(conf);
        box.setKey("UpgradeSiteAddress", QStringLiteral("https://127.0.0.1:%1").arg(port));
        return port > 0;
    }
    // Runs the event loop until the opener has finished; its error flag, or nullopt on time-out.
    std::optional<bool> waitForOpen(UserRecordSetup& setup, int ms) {
        std::optional<bool> result;
        QObject::connect(&setup, &UserRecordSetup::upgradePageOpenFinished, &setup,
                         [&](const QUrl&, bool reported) { result = reported; });
        QElapsedTimer t;
        t.start();
        while (!result && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return result;
    }
    void installOpener(const QByteArray& body) {
        const QString script = box.root + "/opener.sh";
        AccountSandbox::writeText(script, "#!/bin/sh\n" + body);
        ::chmod(QFile::encodeName(script).constData(), 0755);
        box.setKey("URLOpenerPath", script);
    }

    AccountSandbox box;
    QString home, base;
    bool zeb = false;
    UserRecordSetup::Host host;
    QList<QPair<QVariantMap, long>> sent;
    QProcess server;
    int port = 0;
};

TEST_F(UserRecordSetupTest, RecordOfAnOrdinaryAccount) {
    writeLogin({{"Username", "erin@x.com"}, {"serverName", "srv.example"}, {"EncType", "PRIVATE"}});
    writeCredential("data", "cipher");
    writeCredential("edata", tarvexExtension::encryptedString("encpw"));
    AccountSandbox::writeText(box.root + "/app/erin@x.com/C4Y5L7I5W6P1Y7Q9", "pvt");
    User* u = User::sharedUser();
    u->setEncodedPwd("");
    UserRecordSetup setup(host);
    setup.buildUserObjectinProfile("erin@x.com", "None");
    EXPECT_EQ(u->UserName(), "erin@x.com");
    EXPECT_EQ(u->Password(), "cipher");
    EXPECT_EQ(u->Port(), "--port=65368");
    EXPECT_EQ(u->EncodedPwd(), "");
    EXPECT_EQ(u->ZebServerIP(), "srv.example");
    EXPECT_EQ(u->PrivateKey(), "pvt");

    zeb = true;
    writeLogin({{"Username", "erin@x.com"}, {"serverName", "srv2"}, {"EncType", "DEFAULT"}});
    u->setPrivateKey("");
    setup.buildUserObjectinProfile("erin@x.com", "erin");
    EXPECT_EQ(u->Port(), "--port=4437");
    EXPECT_EQ(u->EncodedPwd(), "encpw");
    EXPECT_EQ(u->EncodedPrivKey(), "from-scheduler");
    EXPECT_EQ(u->PrivateKey(), "");  // default key: none handed out

    QFile::remove(base + "/erin@x.com/CxLoginDetails.plist");
    u->setUserName("unchanged");
    setup.buildUserObjectinProfile("erin@x.com", "erin");
    EXPECT_EQ(u->UserName(), "unchanged");
}

TEST_F(UserRecordSetupTest, SignInPasswordsMoveIntoCredentialFiles) {
    const QString last = base + "/CxLoginDetails.plist";
    const QVariantMap details{{"Username", "erin@x.com"}, {"Password", tarvexExtension::encryptedString("pw1")},
                              {"EPassword", "ep1"}, {"auth", 1}};
    Plist::writeFile(last, details);
    writeLogin(details);
    UserRecordSetup setup(host);
    setup.updateUserCredentialsWithProfileandUserName("erin", "erin@x.com");
    EXPECT_EQ(tarvexExtension::newDecryptString(
                  QString::fromUtf8(AccountSandbox::readBytes(base + "/erin@x.com/RunTime/erin@x.com.data"))),
              "pw1");
    EXPECT_EQ(AccountSandbox::readBytes(base + "/erin@x.com/RunTime/erin@x.com.edata"), "ep1");
    EXPECT_FALSE(Plist::readDictionary(last).contains("Password"));
    EXPECT_FALSE(Plist::readDictionary(last).contains("EPassword"));
    EXPECT_FALSE(box.allTraces().contains("ep1"));
}

TEST_F(UserRecordSetupTest, UpgradeRequestOverTlsOpensThePageAsTheConsoleUser) {
    ASSERT_TRUE(startServer("SUCCESS:tok en/&x\n"));
    installOpener("echo \"$(id -u) $1\" > \"$HOME/opened.txt\"\n");
    UserRecordSetup setup(host);
    QNetworkReply* reply = setup.setupConnectionForURLwithHTTPBodywithOutPutFormat(
        QUrl(QStringLiteral("https://127.0.0.1:%1/accountUpgrade").arg(port)), "user=erin&pwd=s3cr3t", 0);
    EXPECT_EQ(setup.getAccessTokenConnection(), reply);
    const auto reported = waitForOpen(setup, 20000);
    ASSERT_TRUE(reported);
    EXPECT_FALSE(*reported);
    const QString opened = QString::fromUtf8(AccountSandbox::readBytes(home + "/opened.txt")).trimmed();
    const QString expectedUid = ::geteuid() == 0 ? "63001" : QString::number(::geteuid());
    EXPECT_EQ(opened.toStdString(),
              (expectedUid + " https://127.0.0.1:" + QString::number(port) + "/caldrix/desktop/Auto?token=tok%20en%2F%26x")
                  .toStdString());
    EXPECT_TRUE(sent.isEmpty());
    EXPECT_FALSE(QFile::exists(box.root + "/app/OpenUpgradeError.txt"));

    const QJsonDocument rec = QJsonDocument::fromJson(AccountSandbox::readBytes(box.root + "/maker.log").split('\n').first());
    EXPECT_EQ(rec["method"].toString(), "POST");
    EXPECT_EQ(rec["body"].toString(), "user=erin&pwd=s3cr3t");
    EXPECT_EQ(rec["headers"]["Content-Type"].toString(), "application/x-www-form-urlencoded");
    EXPECT_FALSE(box.allTraces().contains("s3cr3t"));
}

TEST_F(UserRecordSetupTest, OpenerErrorsSendThePageToTheMonitors) {
    ASSERT_TRUE(startServer("SUCCESS:abc"));
    installOpener("echo 'no display' >&2\nexit 3\n");
    UserRecordSetup setup(host);
    setup.setupConnectionForURLwithHTTPBodywithOutPutFormat(
        QUrl(QStringLiteral("https://127.0.0.1:%1/accountUpgrade").arg(port)), "x=1", 0);
    ASSERT_TRUE(waitForOpen(setup, 20000));
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].second, 5);
    EXPECT_EQ(sent[0].first.value("type").toString(), "OpenWindowforUpgrade");
    EXPECT_EQ(sent[0].first.value("data").toString(),
              QStringLiteral("open \"https://127.0.0.1:%1/caldrix/desktop/Auto?token=abc\"").arg(port));
    EXPECT_FALSE(QFile::exists(box.root + "/app/OpenUpgradeError.txt"));
}

TEST_F(UserRecordSetupTest, OnlySuccessRepliesOfTheHttpsSiteOpenAnything) {
    box.setKey("UpgradeSiteAddress", "http://insecure.example");
    EXPECT_TRUE(UserRecordSetup::upgradePageUrl("t").isEmpty());
    box.setKey("UpgradeSiteAddress", "https://site.example/");
    EXPECT_EQ(UserRecordSetup::upgradePageUrl("a b").toString(QUrl::FullyEncoded),
              "https://site.example/caldrix/desktop/Auto?token=a%20b");

    installOpener("echo opened > \"$HOME/opened.txt\"\n");
    UserRecordSetup setup(host);
    setup.ConnectionDidReceivedDataconnection("SUCCESS:t", nullptr);  // not the pending request
    ASSERT_TRUE(startServer("FAILURE:denied"));
    setup.setupConnectionForURLwithHTTPBodywithOutPutFormat(
        QUrl(QStringLiteral("https://127.0.0.1:%1/accountUpgrade").arg(port)), "x=1", 0);
    EXPECT_FALSE(waitForOpen(setup, 3000));
    EXPECT_FALSE(QFile::exists(home + "/opened.txt"));
}

TEST_F(UserRecordSetupTest, NotificationSettingsOfTheScheduleProfile) {
    host.currentScheduleProfileName = [] { return QString(); };
    host.currentUserName = [] { return QString("erin"); };
    UserRecordSetup setup(host);
    EXPECT_FALSE(setup.notificationDetailsForUser("erin@x.com: Backup"));
    Plist::writeFile(base + "/erin@x.com/NotificationDetails.plist", QVariantMap{{"NotifyFaiulreValue", 5}});
    const auto m = setup.notificationDetailsForUser("erin@x.com: Backup");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->value("NotifyFaiulreValue").toInt(), 5);
}
