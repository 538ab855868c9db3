// Remote-management sessions end to end: the real daemon against the
// maker-server stand-in (HTTPS and the notify websocket on one TLS port that
// the path table names, its root pinned in protected storage). Delays run
// 20 times faster (CALDRIX_CLOCK_DIVISOR), so the 10 s token tick and browser
// poll take half a second.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include "common/MessageTypes.h"
#include "common/TransportEncoding.h"
#include "common/platform/Plist.h"
#include "daemon/foundation/StringExtensions.h"
#include "standins/maker-server/MakerServer.h"
#include "standins/maker-server/RemoteManagementStandIn.h"
#include "standins/maker-server/StandInThread.h"
#include "support/FrameClient.h"
#include "support/Sandbox.h"

using cx::standins::MakerServer;
using cx::standins::RemoteManagementStandIn;
using cx::test::FakeUser;
using cx::test::FrameClient;
using cx::test::Sandbox;

namespace {

constexpr char kUser[] = "Ann@Example.com";
constexpr char kPassword[] = "Remote-Pw&1=x";
constexpr char kSlashToken[] = "Sl4shT0kenQz";
constexpr char kClientId[] = "0a1b2c3d4e5f";
constexpr int kClockDivisor = 20;

template <class F>
bool waitUntil(F&& f, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!f()) {
        if (t.elapsed() > timeoutMs) return false;
        QThread::msleep(20);
    }
    return true;
}

QString b64u(const QString& s) {
    return QString::fromLatin1(s.toUtf8().toBase64()).replace(QLatin1Char('/'), QLatin1String(kSlashToken));
}

class RemoteSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
        // Time itself runs as fast as the delays, so the 120 s guards pass with them.
        qputenv("CALDRIX_CLOCK_DIVISOR", QByteArray::number(kClockDivisor));
        qputenv("CALDRIX_CLOCK_START", QByteArray::number(QDateTime::currentSecsSinceEpoch()));
        thread.call([this] {
            server = new MakerServer;
            ASSERT_TRUE(server->start());
            server->addAccount(kUser, {kPassword, {}});
        });
        thread.atExit([this] { delete server; });
        Sandbox::Options o;
        o.pathOverrides = {{"AccountWebServerAddress", server->baseUrl()},
                           {"ReachabilityPageURL", server->baseUrl()},
                           {"RemoteManagePort", QString::number(server->port())},
                           {"RemoteUrlSlashToken", kSlashToken},
                           {"RemoteClientIdentifier", kClientId}};
        box = std::make_unique<Sandbox>(o);
        ASSERT_TRUE(box->isValid()) << box->error().toStdString();
        alice = *box->user("alice");
        // The stand-in's throwaway root is the pinned root.
        const QString store = box->tablePath("ProtectedStorageFolderPath");
        QDir().mkpath(store);
        ::chmod(QFile::encodeName(store).constData(), 0700);
        const QString pinned = store + "/" + cx::platform::Plist::readDictionary(box->resourceDir() + "/Localizable.plist")
                                                 .value("PinnedRootCertificateName")
                                                 .toString();
        QFile f(pinned);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(server->certificate().toDer().toBase64());
        f.close();
        ::chmod(QFile::encodeName(pinned).constData(), 0600);
    }
    void TearDown() override {
        box.reset();
        qunsetenv("CALDRIX_CLOCK_DIVISOR");
        qunsetenv("CALDRIX_CLOCK_START");
    }
    QString filled(const QString& key, const QStringList& values) const {
        QString p = box->tablePath(key);
        for (const QString& v : values) p.replace(p.indexOf("%@"), 2, v);
        return p;
    }
    void writeAlicePlist(const QString& path, const QVariant& value) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        ASSERT_TRUE(cx::platform::Plist::writeFile(path, value)) << path.toStdString();
        for (QString p = path; p.startsWith(alice.home) && p != alice.home; p = QFileInfo(p).absolutePath())
            ::chown(QFile::encodeName(p).constData(), alice.uid, alice.gid);
    }
    // What a sign-in leaves: both login plists, the password still in them
    // (the daemon's start-up moves it into the credential files).
    void signIn(bool websocketFlow) {
        QVariantMap d{{"Username", kUser},
                      {"isZeb", true},
                      {"Plan", "Personal"},
                      {"remote_manage_server_https", "127.0.0.1"},
                      {"Password", tarvexExtension::encryptedString(kPassword)},
                      {"EPassword", "encoded-pw"}};
        if (websocketFlow) d.insert("remote_manage_websock_server", "yes");
        writeAlicePlist(filled("LastUserLoginDetailsFilePath", {alice.home}), d);
        writeAlicePlist(filled("LoginDetailsFilePath", {alice.home, kUser}), d);
    }
    RemoteManagementStandIn& remote() { return server->remote(); }
    QString trace() const { return box->daemonTrace(); }
    QString remoteTrace() const {
        QFile f(box->tablePath("RemoteTraceFile"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    cx::standins::StandInThread thread;
    MakerServer* server = nullptr;
    std::unique_ptr<Sandbox> box;
    FakeUser alice;
};

}  // namespace

TEST_F(RemoteSession, WebsocketFlowConnectsPingsAndReconnectsWithANewTokenAfter4009) {
    thread.call([this] { remote().setNotifyTimeout(30); });
    signIn(true);
    ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();

    // Token, registration record, then the notify websocket.
    ASSERT_TRUE(waitUntil([&] { return remote().openNotifyConnections() == 1; }, 60000))
        << remoteTrace().toStdString() << trace().toStdString();
    EXPECT_EQ(remote().callCount("RemoteLogin.jsp"), 1);
    const auto login = remote().calls("RemoteLogin.jsp").first();
    EXPECT_EQ(login.form.value("uid"), kUser);
    EXPECT_EQ(login.form.value("pwd"), kPassword) << "form-encoded, decoded intact";
    // The registration record goes through the settings-database websocket.
    // (After the account-status read of "userinformation".)
    cx::standins::DbRequest registration;
    for (const auto& r : remote().dbRequests())
        if (r.message.value("channeltype") == "insert") {
            registration = r;
            break;
        }
    const QJsonObject data = registration.message;
    EXPECT_EQ(registration.path, QStringLiteral("/ws/zebnotifydb/%1/").arg(b64u(QString(kUser).toLower())));
    EXPECT_EQ(data.value("table").toString(), "userinformation");
    EXPECT_EQ(data.value("channeltype").toString(), "insert");
    EXPECT_EQ(data.value("content").toArray().first().toObject().value("dk").toString(), "0");

    const auto c = remote().notifyConnections().first();
    const QString user = QString(kUser).toLower();
    const QString mid = QString::fromUtf8(c.header("mid"));
    ASSERT_FALSE(mid.isEmpty());
    EXPECT_EQ(c.path, QStringLiteral("/ws/zebnotify/%1/%2/").arg(b64u(user), b64u(mid + "_alice")));
    EXPECT_EQ(c.header("client"), kClientId);
    EXPECT_EQ(c.header("cname"), user.toUtf8());
    EXPECT_EQ(c.header("pname"), "alice");
    EXPECT_EQ(c.header("aname"), user.toUtf8());
    EXPECT_EQ(c.header("anameb64"), b64u(user).toUtf8());
    EXPECT_TRUE(c.header("cnameb64").isEmpty()) << "the parent is given empty";
    EXPECT_FALSE(cx::transport::decrtyptServerTime(QString::fromLatin1(c.header("st"))).isEmpty());

    // "timeout" 30: pings every 28 s (1.4 s here).
    EXPECT_TRUE(waitUntil([&] { return remoteTrace().contains("Websocket ping interval 28 s"); }, 5000));
    EXPECT_TRUE(waitUntil([&] { return remoteTrace().count("Sending Ping message") >= 2; }, 30000)) << remoteTrace().toStdString();

    // The server refuses the token: close 4009, a new token, a reconnect that carries it.
    qint64 refuseBefore = 0;
    thread.call([&] {
        remote().setClockOffset(5000);
        refuseBefore = remote().serverSeconds() - 1000;
        remote().setRefuseTokensBefore(refuseBefore);
        remote().closeNotify(4009);
    });
    auto reconnected = [&] {
        for (const auto& n : remote().notifyConnections())
            if (n.closeCode == -1 && cx::transport::decrtyptServerTime(QString::fromLatin1(n.header("st"))).toLongLong() >= refuseBefore)
                return true;
        return false;
    };
    ASSERT_TRUE(waitUntil(reconnected, 60000)) << remoteTrace().toStdString();
    EXPECT_EQ(remote().callCount("RemoteLogin.jsp"), 2) << "one reset; the 120 s guard holds the next";
    EXPECT_TRUE(remoteTrace().contains("Reconnecting websocket for user"));
    EXPECT_FALSE(trace().contains(kPassword));
    EXPECT_FALSE(remoteTrace().contains(kPassword));
}

TEST_F(RemoteSession, PollingFlowRegistersPollsPostsTheQueueForALiveBrowserAndRemovesAStaleOne) {
    signIn(false);
    ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
    ASSERT_TRUE(waitUntil([&] { return remote().callCount("cdpush") >= 1; }, 60000)) << remoteTrace().toStdString();
    const auto reg = remote().calls("cdpush").first();
    const QString user = QString(kUser).toLower();
    EXPECT_TRUE(reg.body.startsWith("?cname=")) << reg.body.toStdString();
    EXPECT_EQ(reg.form.value("cname"), user);
    EXPECT_EQ(reg.form.value("aname"), user);
    EXPECT_EQ(reg.form.value("pname"), "alice");
    EXPECT_EQ(reg.form.value("ver"), "zeb007");
    EXPECT_EQ(reg.form.value("type"), "mac");
    EXPECT_EQ(reg.form.value("ct"), "0");
    EXPECT_TRUE(reg.form.contains("osname"));
    const QString mid = reg.form.value("mid");
    ASSERT_FALSE(mid.isEmpty());

    // The start's account-status check ("noop": enabled) and propagation pull, then a poll every 10 s (half a second here).
    ASSERT_TRUE(waitUntil([&] { return remote().callCount("sub") >= 5; }, 30000));
    EXPECT_EQ(remote().calls("sub").at(0).form.value("cname"), user + mid + "alice_accstatus");
    EXPECT_EQ(remote().calls("sub").at(1).form.value("cname"), user + "_prop_serv");
    for (const auto& s : remote().calls("sub").mid(2)) EXPECT_EQ(s.form.value("cname"), user + "_browser");

    // A live browser of this computer and profile: the queue goes out under its channel names.
    const qint64 clock = cx::transport::decrtyptServerTime(remote().calls("sub").last().form.value("st")).toLongLong();
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    thread.call([&] { remote().setBrowsers({{"b1", clock + 100000, mid + "alice"}}); });
    const QStringList names{user + mid + "alice_setting", user + mid + "alice_sch", user + mid + "alice_archivecleanup",
                            user + mid + "_log"};
    auto postedAfter = [&](const QString& cname) {
        for (const auto& p : remote().calls("push"))
            if (p.atMs >= before && p.form.value("cname") == cname) return true;
        return false;
    };
    for (const QString& n : names)
        EXPECT_TRUE(waitUntil([&] { return postedAfter(n); }, 30000)) << n.toStdString();
    EXPECT_TRUE(waitUntil([&] { return postedAfter(user + mid + "alice_sysalive"); }, 30000)) << "alive time while watched";
    const auto log = [&] {
        for (const auto& p : remote().calls("push"))
            if (p.form.value("cname") == user + mid + "_log") return p.form.value("content");
        return QString();
    }();
    EXPECT_EQ(cx::transport::decodePerRequirement(log), "\r\n") << "no records yet";
    EXPECT_EQ(remote().callCount("cbpush"), 0);

    // The application reports changed settings: queued and posted under the settings channel.
    auto app = box->application("alice", kUser);
    ASSERT_TRUE(app);
    const qint64 asked = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(app->send(cx::msg::name::RemoteManage,
                          QJsonObject{{"ChannelType", "Settings"}, {"UserName", kUser}, {"Profile", "alice"}}));
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const auto& p : remote().calls("push"))
                if (p.atMs >= asked && p.form.value("cname") == user + mid + "alice_setting") return true;
            return false;
        },
        30000));

    // The same browser, now more than 299 s behind the session's clock: removed.
    const qint64 later = cx::transport::decrtyptServerTime(remote().calls("sub").last().form.value("st")).toLongLong();
    thread.call([&] { remote().setBrowsers({{"b1", later - 1000, mid + "alice"}}); });
    ASSERT_TRUE(waitUntil([&] { return remote().callCount("cbpush") >= 1; }, 30000)) << remoteTrace().toStdString();
    const auto removal = remote().calls("cbpush").first();
    EXPECT_EQ(removal.form.value("bid"), "b1");
    EXPECT_EQ(removal.form.value("rm"), "1");
    EXPECT_EQ(removal.form.value("cname"), user + "_browser");
}

TEST_F(RemoteSession, ACertificateNotUnderThePinnedRootGetsNoSessionAndNothingSent) {
    // Another root pinned: the stand-in's chain does not end in it.
    const QString store = box->tablePath("ProtectedStorageFolderPath");
    const QString pinned = store + "/" + cx::platform::Plist::readDictionary(box->resourceDir() + "/Localizable.plist")
                                             .value("PinnedRootCertificateName")
                                             .toString();
    QFile f(pinned);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(server->serverCertificate().toDer().toBase64());
    f.close();
    signIn(true);
    ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
    ASSERT_TRUE(waitUntil([&] { return remoteTrace().contains("Remote access not started as ST not available"); }, 60000))
        << remoteTrace().toStdString();
    EXPECT_EQ(remote().callCount("RemoteLogin.jsp"), 0) << "refused before any request was answered";
    EXPECT_EQ(remote().notifyConnections().size(), 0);
    EXPECT_FALSE(trace().contains(kPassword));
}

// Delays only run faster here (time itself is real), so the restart record's
// two minutes are measured against the real clock.
TEST_F(RemoteSession, AStartSixtySecondsAfterThePreviousWaitsTwoMinutesThenResetsEveryProfile) {
    qunsetenv("CALDRIX_CLOCK_START");
    signIn(false);
    const QDateTime previous = QDateTime::currentDateTime().addSecs(-60);
    ASSERT_TRUE(cx::platform::Plist::writeFile(box->tablePath("RemoteLoginCount"), QVariantMap{{"lastTimeDaemonStarted", previous}}));
    ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
    ASSERT_TRUE(waitUntil([&] { return remoteTrace().contains("Skipping Remote Manage due to Daemon Quit within  2 mins."); }, 60000))
        << remoteTrace().toStdString();
    QThread::msleep(2000);  // 40 s of the two minutes: still no session
    EXPECT_EQ(remote().callCount("RemoteLogin.jsp"), 0);
    EXPECT_EQ(remote().callCount("cdpush"), 0);
    // 120 s (6 s here) later every eligible profile is reset: token and registration.
    ASSERT_TRUE(waitUntil([&] { return remote().callCount("cdpush") >= 1; }, 60000)) << remoteTrace().toStdString();
    EXPECT_EQ(remote().callCount("RemoteLogin.jsp"), 1);
    EXPECT_TRUE(remoteTrace().contains("Resetting isDaemonStartedWithin5mins to NO for login script call"));
    // A skipped start leaves the recorded date as it was.
    const QDateTime kept = cx::platform::Plist::readDictionary(box->tablePath("RemoteLoginCount")).value("lastTimeDaemonStarted").toDateTime();
    EXPECT_EQ(kept.toSecsSinceEpoch(), previous.toSecsSinceEpoch());
}

TEST_F(RemoteSession, EmptyTokensAreFetchedThreeTimesThenTheSessionWaitsWithoutOne) {
    qunsetenv("CALDRIX_CLOCK_START");
    thread.call([this] { remote().setTokenMode(RemoteManagementStandIn::TokenMode::Empty); });
    signIn(false);
    ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
    ASSERT_TRUE(waitUntil([&] { return remoteTrace().contains("Remote access not started as ST not available"); }, 60000))
        << remoteTrace().toStdString();
    EXPECT_EQ(remote().callCount("RemoteLogin.jsp"), 3) << "two retries, 120 s apart";
    const auto logins = remote().calls("RemoteLogin.jsp");
    EXPECT_GE(logins[1].atMs - logins[0].atMs, 120000 / kClockDivisor - 200);
    EXPECT_TRUE(remoteTrace().contains("Fetch ST with retry time for remote access Username:Ann@Example.com profile:alice retryCount:2"));
    EXPECT_EQ(remote().callCount("cdpush"), 0) << "no token, no request";
    EXPECT_EQ(remote().callCount("sub"), 0);
}

TEST_F(RemoteSession, BucketAdoptionPushesTheDevicePullsFourRecordsWritesTheSetsAndConsumesTheRecord) {
    signIn(false);
    const QString user = QString(kUser).toLower();
    const QString recordPath = filled("RemoteManageAdoptDetails", {alice.home, kUser});
    writeAlicePlist(recordPath, QVariantMap{{"device_id", "D7"}, {"Profile", "p1"}, {"uid", "M9"}, {"dtime", "1734400000"},
                                            {"isPropogationSkip", 0}});
    // The sets in the full-client form (CR LF; the thin form is a unit-test table).
    thread.call([&] {
        remote().setRecord(user + "M9p1Default BackupSet_p1", "C:/home/alice/Docs\r\n/home/alice/Docs/a.txt\r\n");
        remote().setRecord(user + "M9p1LocalBackupSet_p1", "/home/alice/Local\r\n");
        remote().setRecord(user + "M9p1_setting", R"(<item txt_mpc="Old" lst_fullexclude="0"/>)");
        remote().setRecord(user + "M9p1_sch", R"(<item bksetname="Default BackupSet_p1" freq="1"/>)");
    });
    ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();

    const QString support = alice.home + "/" + box->tablePath("ApplicationSupportFolderPath") + "/" + kUser + "/";
    // The four pulls run side by side: wait for both sets.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(support + "tempLocalBackupReferenceFile.plist") &&
                                       QFile::exists(support + "backupReferenceFile.plist") && !QFile::exists(recordPath); },
                          60000))
        << remoteTrace().toStdString();
    EXPECT_EQ(cx::platform::Plist::readFile(support + "backupReferenceFile.plist").toStringList(), QStringList{"/home/alice/Docs"});
    EXPECT_EQ(cx::platform::Plist::readFile(support + "localBackupReferenceFile.plist").toStringList(), QStringList{"/home/alice/Local"});
    QFileInfo set(support + "backupReferenceFile.plist");
    EXPECT_EQ(set.ownerId(), alice.uid) << "written with the profile user's rights";

    // The device push carries the wrapped device id; the four pulls name the adopted computer's records.
    ASSERT_TRUE(waitUntil([&] { return remote().callCount("cbpush") >= 1; }, 30000));
    const auto push = remote().calls("cbpush").first();
    EXPECT_EQ(push.form.value("did"), box->tablePath("RemoteDeviceIdPrefix") + "D7" + box->tablePath("RemoteDeviceIdSuffix"));
    EXPECT_EQ(push.form.value("pname"), "p1");
    EXPECT_EQ(push.form.value("mid"), "M9");
    EXPECT_EQ(push.form.value("cname"), user + "_browser");
    // The settings and schedule pulls may still be under way once both sets are written.
    const auto pulled = [&] {
        QStringList out;
        for (const auto& s : remote().calls("sub"))
            if (!s.form.value("cname").endsWith("_browser")) out << s.form.value("cname");
        return out;
    };
    const QStringList wanted{user + "M9p1Default BackupSet_p1", user + "M9p1LocalBackupSet_p1", user + "M9p1_setting", user + "M9p1_sch"};
    EXPECT_TRUE(waitUntil(
        [&] {
            const QStringList got = pulled();
            return std::all_of(wanted.begin(), wanted.end(), [&](const QString& r) { return got.contains(r); });
        },
        30000))
        << pulled().join(", ").toStdString();
}

TEST_F(RemoteSession, WebsocketFlowDkTrueStartsTheSessionDisabledAndTellsTheMonitor) {
    const QString user = QString(kUser).toLower();
    // "dk" true: the session starts disabled (no notify websocket); "lbs" all "NA" leaves an empty last status.
    thread.call([&] { remote().setDbContent("userinformation", QJsonArray{QJsonObject{{"dk", true}, {"lbs", "NA_NA_NA"}}}); });
    signIn(true);
    ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
    ASSERT_TRUE(waitUntil([&] { return remoteTrace().contains("Remote access not started as disable state is YES"); }, 60000))
        << remoteTrace().toStdString();
    EXPECT_TRUE(remoteTrace().contains("\"block\":true,\"disable\":true")) << remoteTrace().toStdString();
    EXPECT_EQ(remote().openNotifyConnections(), 0);
    const QString status = filled("LastBackupStatus", {kUser});
    EXPECT_TRUE(QFile::exists(status));
    EXPECT_EQ(QFileInfo(status).size(), 0);
    const auto read = remote().dbRequests().first();
    EXPECT_EQ(read.message.value("table"), "userinformation");
    EXPECT_EQ(read.message.value("operation"), "pkey");
    EXPECT_EQ(read.message.value("cname"), user);
}

TEST_F(RemoteSession, ADashboardDeleteRemovesTheUsersFilesRecordsTheComputerAndStartsNoSession) {
    const QString user = QString(kUser).toLower();
    thread.call([&] {
        remote().setDbContent("userinformation",
                              QJsonArray{QJsonObject{{"AddField4", 1}, {"cname", user}, {"aname", user}, {"pname", "alice"},
                                                     {"mid", "M1"}, {"hname", "host"}, {"nname", "mpc"}}});
    });
    signIn(true);
    ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
    // The logout goes out after every file is removed: wait for it, not for the first file to go.
    ASSERT_TRUE(waitUntil([&] { return remoteTrace().contains("logoutOnMachineDelete message sent"); }, 60000))
        << remoteTrace().toStdString();
    EXPECT_FALSE(QFile::exists(filled("LastUserLoginDetailsFilePath", {alice.home})));
    EXPECT_FALSE(QFile::exists(filled("LoginDetailsFilePath", {alice.home, kUser})));
    EXPECT_EQ(remote().openNotifyConnections(), 0) << "no session for a deleted computer";
    const QVariantList info = cx::platform::Plist::readFile(filled("RemoteManageInfoPath", {alice.home})).toList();
    ASSERT_EQ(info.size(), 1);
    EXPECT_EQ(info[0].toMap().value("nname"), "mpc");
    EXPECT_EQ(info[0].toMap().value("loginType").toInt(), 0);
}

TEST_F(RemoteSession, MachineDeleteFromTheConsoleUserRemovesTheSettingsAndFromAnotherUserIsRefused) {
    signIn(false);
    ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
    ASSERT_TRUE(waitUntil([&] { return remote().callCount("cdpush") >= 1; }, 60000)) << remoteTrace().toStdString();
    const QString login = filled("LastUserLoginDetailsFilePath", {alice.home});
    const FakeUser bob = *box->user("bob");

    // Not the console user: refused before anything is touched.
    auto other = FrameClient::connectAs(box->port(), bob.uid, bob.gid);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->identify(FrameClient::Role::Application, "bob", kUser));
    ASSERT_TRUE(other->send("MachineDelete", QJsonObject{{"caldrixUserName", kUser}}));
    ASSERT_TRUE(waitUntil([&] { return trace().contains("Refused \"MachineDelete\""); }, 30000)) << trace().toStdString();
    EXPECT_TRUE(QFile::exists(login));

    auto own = FrameClient::connectAs(box->port(), alice.uid, alice.gid);
    ASSERT_TRUE(own);
    ASSERT_TRUE(own->identify(FrameClient::Role::Application, "alice", kUser));
    ASSERT_TRUE(own->send("MachineDelete", QJsonObject{{"caldrixUserName", kUser}}));
    ASSERT_TRUE(waitUntil([&] { return !QFile::exists(login); }, 60000)) << remoteTrace().toStdString();
    EXPECT_TRUE(remoteTrace().contains("Machine deleted from classic view :stopping and removing connected channel for User:" +
                                       QString(kUser) + " in Profile:alice"));
    const QVariantList info = cx::platform::Plist::readFile(filled("RemoteManageInfoPath", {alice.home})).toList();
    ASSERT_EQ(info.size(), 1);
    EXPECT_EQ(info[0].toMap().value("cname"), kUser);
    EXPECT_EQ(info[0].toMap().value("pname"), "alice");
    EXPECT_TRUE(own->framesOfType("logoutOnMachineDelete").isEmpty()) << "the application asked: no logout is sent back";
}
