// What the dashboard sends back: backup-set paths in both client forms,
// the settings item with its exclusion lists, schedule items; and the
// session's pulls, device list and account-status check against a fake server.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QThread>
#include <QUrlQuery>

#include "common/TransportEncoding.h"
#include "common/platform/NotificationCenter.h"
#include "common/platform/Plist.h"
#include "daemon/remote/ConnectedChannels.h"
#include "daemon/remote/DashboardLogs.h"
#include "daemon/remote/DashboardSettings.h"
#include "daemon/remote/RemoteManagement.h"
#include "daemon/remote/RemoteRequests.h"
#include "tests/daemon/foundation/account_sandbox.h"

using namespace cx::remote;

namespace {

QString thin(const QByteArray& json) { return QString::fromLatin1(gzip(json).toBase64()); }

TEST(DashboardSettings, AdoptionRecordNames) {
    const auto r = adoptionRecords("Carol", "M9", "p1");
    ASSERT_EQ(r.size(), 4);
    EXPECT_EQ(r[0], qMakePair(QStringLiteral("carolM9p1Default BackupSet_p1"), 0));
    EXPECT_EQ(r[1], qMakePair(QStringLiteral("carolM9p1LocalBackupSet_p1"), 1));
    EXPECT_EQ(r[2], qMakePair(QStringLiteral("carolM9p1_sch"), 3));
    EXPECT_EQ(r[3], qMakePair(QStringLiteral("carolM9p1_setting"), 2));
}

TEST(DashboardSettings, BackupSetPathsInBothForms) {
    const struct {
        const char* name;
        QString content;
        QStringList paths;
    } cases[]{
        {"full: drive prefix and backslashes go", "C:/Users/x\r\n/home/a/../b/\r\n\r\nplain", {"/Users/x", "/home/b", "plain"}},
        {"full: double backslashes removed first", "/a\\\\b/c\\d", {"/ab/cd"}},
        {"thin: base64 gzip JSON", thin(R"([{"path":"D:/data/x/"},{"path":""},{"nopath":1},{"path":"rel"}])"), {"/data/x", "rel"}},
        {"not base64: full text", "%%%/x", {"/x"}},
        {"base64 but not gzip: full text", "YWJj", {"YWJj"}},
    };
    for (const auto& c : cases) EXPECT_EQ(backupSetPaths(c.content), c.paths) << c.name;
    // A gzip that inflates past the bound is refused (and read as full-client text).
    const QByteArray huge(65 * 1024 * 1024 + 1, 'a');
    EXPECT_TRUE(decompressedStringFromString(thin(huge)).isEmpty());
}

TEST(DashboardSettings, SettingsItemListsAndSchedules) {
    const QStringList homes{"/home/ann"};
    // "lst_fullexclude" "0": applied empty; "txt_mpc" never applied.
    auto s = settingsForClient(R"(<item txt_mpc="Other" lst_fullexclude="0" bw="5"/>)", {}, "Caldrix", homes);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->contains("txt_mpc"));
    EXPECT_EQ(s->value("lst_fullexclude").toString(), "");
    EXPECT_EQ(s->value("bw").toString(), "5");
    // "lst_exclude" empties the two older lists.
    s = settingsForClient("<item lst_exclude=\"/a1,/b0\" lst_fullexclude=\"/x1\r\n/y1\" lst_partexclude=\"p1\"/>", {}, "Caldrix", homes);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->value("lst_fullexclude").toString(), "");
    EXPECT_EQ(s->value("lst_partexclude").toString(), "");
    EXPECT_TRUE(s->value("lst_exclude").toString().contains("/a1"));
    // Full list read from the raw text (line breaks kept).
    s = settingsForClient("<item lst_fullexclude=\"/x1\r\n/y1\r\n\"/>", {}, "Caldrix", homes);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->value("lst_fullexclude").toString().contains("/x1\r\n")) << s->value("lst_fullexclude").toString().toStdString();
    EXPECT_FALSE(settingsForClient("not xml", {}, "Caldrix", homes));

    const QVariantList sch = schedulesForClient(
        R"(<item bksetname="Default BackupSet_admin" time="10"/><item desknoti="1" misssch="0"/>)", "bob");
    ASSERT_EQ(sch.size(), 3);
    EXPECT_EQ(sch[0].toMap().value("bksetname"), "Default BackupSet_bob");
    EXPECT_EQ(sch[1].toMap().value("bksetname"), "Default BackupSet_bob");
    EXPECT_EQ(sch[2].toMap().value("bksetname"), "LocalBackupSet_bob");
    EXPECT_EQ(sch[1].toMap().value("desknoti_mac"), "1");
    EXPECT_FALSE(sch[1].toMap().contains("desknoti"));
    EXPECT_EQ(sch[2].toMap().value("misssch_mac"), "0");
}

// A session against a scripted server (no network).
class SessionExchanges : public ::testing::Test {
protected:
    void SetUp() override {
        box.setKey("RemoteDeviceIdPrefix", "AAAA");
        box.setKey("RemoteDeviceIdSuffix", "ZZZZ");
        box.setKey("ApplicationSupportFolderPath", ".local/share/caldrix");
        box.setKey("DeviceInfoPath", box.root + "/app/%@/DeviceInfo.plist");
        box.setKey("RootDeviceInfoPath", box.root + "/app/RootDeviceInfo.plist");
        box.setKey("RemoteManageAdoptDetails", "%@/.local/share/caldrix/%@/RemoteManageAdoptDetails.plist");
        home = box.addUser("alice", 0);
        cx::remote::setRemoteSender([this](const URLRequest& req) {
            QMutexLocker l(&m);
            const QString body = QString::fromUtf8(req.body);
            sent << qMakePair(req.url.path(), body);
            RemoteReply r;
            for (auto it = answers.begin(); it != answers.end(); ++it)
                if (body.contains(it.key())) r.data = it.value();
            if (r.data.isEmpty()) r.data = R"({"type":"noop"})";
            r.json = QJsonDocument::fromJson(r.data).isArray() ? QJsonValue(QJsonDocument::fromJson(r.data).array())
                                                               : QJsonValue(QJsonDocument::fromJson(r.data).object());
            return r;
        });
        host.applyStore = [this](const QString& kind, const QString&, const QString&, const QVariant& v) {
            QMutexLocker l(&m);
            applied << qMakePair(kind, v);
        };
        host.sendToApp = [this](const QJsonObject& msg, int tag, const QString&, const QString&) {
            QMutexLocker l(&m);
            app << qMakePair(msg, tag);
        };
        host.sendToMonitors = [this](const QJsonObject& msg, int tag, const QString&) {
            QMutexLocker l(&m);
            monitor << qMakePair(msg, tag);
        };
        host.stopForAdoption = [this](const QString& user, const QString& device) {
            QMutexLocker l(&m);
            adoptionStops << user + "/" + device;
        };
        start();
    }
    // A new session (its start looks for an adoption record on a thread of its own).
    void start() {
        if (session) session->shutdown();
        session = std::make_shared<ConnectedChannels>(host);
        session->setParams({{"userName", "Ann"},
                            {"profileName", "alice"},
                            {"remote_manage_server_https", "127.0.0.1"},
                            {"passwd", ""},
                            {"disableState", true},
                            {"parentName", ""},
                            {"RemoteServerTime", cx::transport::encryptServerTime("1734440000")}});
    }
    void TearDown() override {
        session->shutdown();
        cx::remote::setRemoteSender(nullptr);
    }
    QByteArray record(const QString& text) {
        return QJsonDocument(QJsonObject{{"870a8a4e", "file"}, {"730c560e", cx::transport::encodePerRequirement(text)}}).toJson();
    }
    int sentTo(const QString& path, const QString& part) {
        QMutexLocker l(&m);
        int n = 0;
        for (const auto& s : sent) n += s.first.endsWith(path) && s.second.contains(part) ? 1 : 0;
        return n;
    }

    cx::test::AccountSandbox box;
    QString home;
    SessionHost host;
    std::shared_ptr<ConnectedChannels> session;
    QMutex m;
    QMap<QString, QByteArray> answers;
    QList<QPair<QString, QString>> sent;
    QList<QPair<QString, QVariant>> applied;
    QList<QPair<QJsonObject, int>> app, monitor;
    QStringList adoptionStops;
};

TEST_F(SessionExchanges, PulledRecordsAreAppliedAndAuthFailuresApplyNothing) {
    const QString set = home + "/.local/share/caldrix/Ann/backupReferenceFile.plist";
    answers.insert("Default%20BackupSet", record("C:/home/alice/Docs\r\n/home/alice/Docs/x\r\n"));
    session->pullDetailsForChannelName("annM9p1Default BackupSet_p1", 0);
    EXPECT_EQ(cx::platform::Plist::readFile(set).toStringList(), QStringList{"/home/alice/Docs"}) << "folded into its folder";
    ASSERT_EQ(app.size(), 1);
    EXPECT_EQ(app[0].second, 100);
    EXPECT_EQ(app[0].first.value("data").toObject().value("ChannelType"), "OnlineBackupSet");

    answers.insert("_setting", record(R"(<item txt_mpc="x" bw="1"/>)"));
    session->pullDetailsForChannelName("annM9p1_setting", 2);
    answers.insert("_sch", record(R"(<item bksetname="LocalBackupSet_x" t="1"/>)"));
    session->pullDetailsForChannelName("annM9p1_sch", 3);
    ASSERT_EQ(applied.size(), 2);
    EXPECT_EQ(applied[0].first, "Settings");
    EXPECT_EQ(applied[1].first, "Scheduler");
    EXPECT_EQ(applied[1].second.toList().first().toMap().value("bksetname"), "LocalBackupSet_alice");

    // "4001": a token reset, nothing applied.
    answers.insert("LocalBackupSet", R"({"870a8a4e":"4001","730c560e":"x"})");
    session->pullDetailsForChannelName("annM9p1LocalBackupSet_p1", 1);
    EXPECT_FALSE(QFile::exists(home + "/.local/share/caldrix/Ann/localBackupReferenceFile.plist"));
    EXPECT_EQ(sentTo("/caldrix/viewjsp/RemoteLogin.jsp", "uid="), 1);
}

TEST_F(SessionExchanges, AdoptionRecordPushesTheDeviceThenPullsAndIsConsumed) {
    const QString recordPath = home + "/.local/share/caldrix/Ann/RemoteManageAdoptDetails.plist";
    answers.insert("did=AAAAD7ZZZZ", R"({"type":"content stored"})");
    for (int skip : {1, 0}) {
        QDir().mkpath(QFileInfo(recordPath).absolutePath());
        ASSERT_TRUE(cx::platform::Plist::writeFile(
            recordPath, QVariantMap{{"device_id", "D7"}, {"Profile", "p1"}, {"uid", "M9"}, {"dtime", "1734400000"}, {"isPropogationSkip", skip}}));
        start();  // the session's start finds the record
        for (int i = 0; i < 500 && QFile::exists(recordPath); ++i) QThread::msleep(10);
        EXPECT_FALSE(QFile::exists(recordPath)) << "consumed, skip " << skip;
        session->shutdown();  // joins the push and pull threads
    }
    EXPECT_EQ(sentTo("/cbpush", "did=AAAAD7ZZZZ&pname=p1&mid=M9&dtime=1734400000"), 2) << "the device is pushed either way";
    EXPECT_EQ(sentTo("/sub", "cname=annM9p1_setting&"), 1) << "pulled only without the skip flag";
    EXPECT_EQ(sentTo("/sub", "cname=annM9p1_sch&"), 1);
}

TEST_F(SessionExchanges, DeviceListStopsForThisComputerAndRemovesOldRecords) {
    QDir().mkpath(box.root + "/app");
    cx::platform::Plist::writeFile(box.root + "/app/RootDeviceInfo.plist", QVariantMap{{"Ann", QVariantMap{{"device_id", "OWN"}}}});
    EXPECT_EQ(session->getDeviceIDForUser("Ann"), "OWN") << "the root plist by user when the user's own is missing";
    const qint64 now = 1734440000;
    session->checkForDeviceInfo(QJsonArray{
        QJsonObject{{"did", "OWN"}, {"dtime", QString::number(now)}, {"pname", "p"}, {"mid", "m"}},
        QJsonObject{{"did", "OLD"}, {"dtime", QString::number(now - ConnectedChannels::kDeviceRecordAgeSeconds)}, {"pname", "p"}, {"mid", "m"}},
        QJsonObject{{"did", "NEW"}, {"dtime", QString::number(now - 10)}, {"pname", "p"}, {"mid", "m"}}});
    EXPECT_EQ(adoptionStops, QStringList{"Ann/OWN"});
    EXPECT_EQ(sentTo("/cbpush", "did=OWN&"), 1);
    EXPECT_EQ(sentTo("/cbpush", "did=OLD&"), 1);
    EXPECT_EQ(sentTo("/cbpush", "did=NEW&"), 0);
    EXPECT_EQ(sentTo("/cbpush", "&rm=1"), 2);
}

TEST_F(SessionExchanges, TheLastBackupStatusIsSentAgainAtStartAndStaysOnDisk) {
    box.setKey("LastBackupStatus", box.root + "/app/%@/LastBackupStatus.txt");
    const QString file = box.root + "/app/Ann/LastBackupStatus.txt";
    const QString text = R"(<item inprogress="0" status="1" time="12-01-2026 10:00:00"/>)";
    cx::test::AccountSandbox::writeText(file, text.toUtf8());
    start();
    for (int i = 0; i < 500 && sentTo("/push", "_bkpstatus&") == 0; ++i) QThread::msleep(10);
    session->shutdown();
    ASSERT_EQ(sentTo("/push", "_bkpstatus&"), 1);
    EXPECT_EQ(sentTo("/push", "&content=" + formValue(cx::transport::encodePerRequirement(text)) + "&st="), 1);
    EXPECT_TRUE(QFile::exists(file)) << "kept for the next resend";

    // Without the file nothing is sent.
    QFile::remove(file);
    start();
    session->updateLastBackupStatusToServer();
    EXPECT_EQ(sentTo("/push", "_bkpstatus&"), 1);
}

TEST_F(SessionExchanges, OnlyTheSessionsOwnFinishedActivitySendsTheLogList) {
    const struct {
        const char* name;
        QString user, profile, type;
        int sent;
    } cases[]{{"backup ended", "Ann", "alice", "BackupStatus", 1},
              {"last activity", "Ann", "alice", "LastActivity", 1},
              {"alerts are not logs", "Ann", "alice", "RegisterAlerts", 0},
              {"another profile", "Ann", "bob", "BackupStatus", 0},
              {"another account", "Bea", "alice", "LastActivity", 0}};
    int total = 0;
    for (const auto& c : cases) {
        session->updateLogs(QVariantMap{{"UserName", c.user}, {"ProfileName", c.profile}, {"Type", c.type}});
        total += c.sent;
        EXPECT_EQ(sentTo("/push", "_log&content="), total) << c.name;
    }
    // An empty list still goes out: the transport form of CR LF.
    EXPECT_EQ(sentTo("/push", "_log&content=" + formValue(cx::transport::encodePerRequirement("\r\n")) + "&"), total);
}

TEST_F(SessionExchanges, AccountStatusSendsTheStartStopMessageOnlyForData) {
    const struct {
        const char* name;
        QByteArray reply;
        int messages;
        bool disable, block;
    } cases[]{{"noop", R"({"type":"noop"})", 0, false, false},
              {"item", record(R"(<item disable="1" block="0" hiddenFlag="0"/>)"), 1, true, false},
              {"missing attributes read false", record(R"(<item hiddenFlag="1"/>)"), 1, false, false},
              {"not JSON", "<html>", 0, false, false}};
    for (const auto& c : cases) {
        monitor.clear();
        answers.insert("_accstatus", c.reply);
        session->checkAccStatus();
        ASSERT_EQ(monitor.size(), c.messages) << c.name;
        if (!c.messages) continue;
        EXPECT_EQ(monitor[0].second, 1) << c.name;
        const QJsonObject d = monitor[0].first.value("data").toObject();
        EXPECT_EQ(d.value("ChannelType"), "StartStop");
        EXPECT_EQ(d.value("disable").toBool(), c.disable) << c.name;
        EXPECT_EQ(d.value("block").toBool(), c.block) << c.name;
    }
}

}  // namespace

namespace {

// The daemon's account-status checks and the removals of a user's settings,
// against recording hooks and a scripted server.
class AccountStatusAndRemoval : public ::testing::Test {
protected:
    void SetUp() override {
        box.setKey("ApplicationSupportFolderPath", ".local/share/caldrix");
        box.setKey("RemoteManageInfoPath", "%@/.local/share/caldrix/RemoteManageInfo.plist");
        box.setKey("lockDetailsPath", box.root + "/app/%@/LockDetails.plist");
        home = box.addUser("alice", 0);
        cx::remote::setRemoteSender([this](const URLRequest& req) {
            QMutexLocker l(&m);
            sent << QString::fromUtf8(req.body);
            RemoteReply r;
            r.data = statusReply;
            const QJsonDocument doc = QJsonDocument::fromJson(r.data);
            if (doc.isObject()) r.json = doc.object();
            return r;
        });
        login = home + "/.local/share/caldrix/Ann/CxLoginDetails.plist";
        last = home + "/.local/share/caldrix/CxLoginDetails.plist";
        for (const QString& p : {login, last}) {
            QDir().mkpath(QFileInfo(p).absolutePath());
            ASSERT_TRUE(cx::platform::Plist::writeFile(p, QVariantMap{{"Username", "Ann"}}));
        }
        RemoteManagement::Host host;
        host.sendToApp = [this](const QJsonObject& msg, int tag, const QString&, const QString&) {
            QMutexLocker l(&m);
            events << QStringLiteral("app %1 %2").arg(msg.value("type").toString()).arg(tag);
        };
        host.sendToMonitors = [this](const QJsonObject& msg, int tag, const QString&) {
            QMutexLocker l(&m);
            events << QStringLiteral("monitor %1 %2").arg(msg.value("type").toString()).arg(tag);
        };
        host.stopAllOperations = [this](const QString& user, const QString& profile) {
            QMutexLocker l(&m);
            events << "stop " + user + "/" + profile;
        };
        // The operation ends on the second look; the files must still be there while it runs.
        host.operationExists = [this](const QString&, const QString&) {
            QMutexLocker l(&m);
            const bool runs = running > 0 && --running > 0;
            events << QString(runs ? "running" : "ended") + (QFile::exists(login) ? ", files kept" : ", files gone");
            return runs;
        };
        host.stopUserWork = [this](const QString& user, const QString& profile) {
            QMutexLocker l(&m);
            events << "work ends " + user + "/" + profile;
        };
        host.profiles = [] { return QStringList{"alice", "bob"}; };
        remote = std::make_unique<RemoteManagement>(std::move(host));
    }
    void TearDown() override {
        remote->stop();
        cx::remote::setRemoteSender(nullptr);
    }
    QByteArray statusItem(const QString& item) const {
        return QJsonDocument(QJsonObject{{"870a8a4e", "file"}, {"730c560e", cx::transport::encodePerRequirement(item)}}).toJson();
    }
    QVariantList infoRecords() const {
        return cx::platform::Plist::readFile(home + "/.local/share/caldrix/RemoteManageInfo.plist").toList();
    }

    cx::test::AccountSandbox box;
    QString home, login, last;
    QMutex m;
    QStringList events, sent;
    QByteArray statusReply = R"({"type":"noop"})";
    int running = 2;
    std::unique_ptr<RemoteManagement> remote;
};

const QVariantMap kDeleteRecord{{"cname", "ann"}, {"aname", "ann"}, {"pname", "alice"}, {"mid", "M1"}, {"nname", "mpc"}};

TEST_F(AccountStatusAndRemoval, StopsTheOperationsWaitsForThemThenRemovesTheFilesAndRecordsTheComputerOnce) {
    remote->stopAllOperationOnMachineDeleteForUser("Ann", "alice", kDeleteRecord);
    EXPECT_EQ(events, (QStringList{"stop Ann/alice", "running, files kept", "ended, files kept",
                                   "app logoutOnMachineDelete 100", "monitor logoutOnMachineDelete 45"}));
    EXPECT_FALSE(QFile::exists(login));
    EXPECT_FALSE(QFile::exists(last));
    ASSERT_EQ(infoRecords().size(), 1);
    EXPECT_EQ(infoRecords()[0].toMap().value("nname"), "mpc");

    // The same delete again (the record comes back until the dashboard drops it): no second record.
    remote->stopAllOperationOnMachineDeleteForUser("Ann", "alice", kDeleteRecord);
    EXPECT_EQ(infoRecords().size(), 1);
}

TEST_F(AccountStatusAndRemoval, UnusableNamesAndAnEmptyRecordTouchNothing) {
    const struct {
        const char* name;
        QString user, profile;
        QVariantMap record;
    } cases[]{{"user with a slash", "Ann/../x", "alice", kDeleteRecord},
              {"profile of dots", "Ann", "..", kDeleteRecord},
              {"empty record", "Ann", "alice", {}}};
    for (const auto& c : cases) {
        remote->stopAllOperationOnMachineDeleteForUser(c.user, c.profile, c.record);
        EXPECT_TRUE(events.isEmpty()) << c.name << ": " << events.join("; ").toStdString();
        EXPECT_TRUE(QFile::exists(login)) << c.name;
        EXPECT_TRUE(infoRecords().isEmpty()) << c.name;
    }
}

const QString kToken = cx::transport::encryptServerTime("1734440000");

TEST_F(AccountStatusAndRemoval, DaemonCheckReadsAMissingAttributeAsSetAndOnlyDataSendsTheStartStopMessage) {
    const struct {
        const char* name;
        QByteArray reply;
        QString token;
        bool enabled;
        QString message;  // the start-stop event, empty for none
    } cases[]{{"noop", R"({"type":"noop"})", kToken, true, ""},
              {"enabled item", statusItem(R"(<item disable="0" block="0"/>)"), kToken, true, "disable=0 block=0"},
              {"disabled item", statusItem(R"(<item disable="1" block="0"/>)"), kToken, false, "disable=1 block=0"},
              {"missing attributes", statusItem(R"(<item hiddenFlag="1"/>)"), kToken, false, "disable=1 block=1"},
              {"not JSON", "<html>", kToken, false, ""},
              {"other type", R"({"type":"busy"})", kToken, false, ""},
              {"empty token: nothing sent", R"({"type":"noop"})", "", false, ""},
              {"token that does not decode", R"({"type":"noop"})", "not a token", false, ""}};
    RemoteManagement::Host host;
    QStringList starts;
    host.sendToMonitors = [&](const QJsonObject& msg, int tag, const QString&) {
        const QJsonObject d = msg.value("data").toObject();
        starts << QStringLiteral("disable=%1 block=%2 tag=%3").arg(int(d.value("disable").toBool())).arg(int(d.value("block").toBool())).arg(tag);
    };
    host.keepStartStop = [](const QString&, const QJsonObject&) {};
    RemoteManagement checks(std::move(host));
    for (const auto& c : cases) {
        starts.clear();
        sent.clear();
        statusReply = c.reply;
        EXPECT_EQ(checks.checkAccStatus(c.token, "Ann", "alice", "M9", "127.0.0.1"), c.enabled) << c.name;
        EXPECT_EQ(starts, c.message.isEmpty() ? QStringList() : QStringList{c.message + " tag=1"}) << c.name;
        if (c.token == kToken) {
            ASSERT_EQ(sent.size(), 1) << c.name;
            EXPECT_TRUE(sent[0].startsWith("?cname=annM9alice_accstatus&seq=1&ps=1&st=")) << sent[0].toStdString();
        }
    }
    EXPECT_TRUE(sent.isEmpty()) << "the last cases send nothing";
    checks.stop();
}

TEST_F(AccountStatusAndRemoval, SingleStatusValues) {
    const struct {
        const char* parameter;
        QByteArray reply;
        bool expected;
    } cases[]{{"hidden", statusItem(R"(<item disable="0" hiddenFlag="1"/>)"), true},
              {"hidden", statusItem(R"(<item disable="1" block="1"/>)"), false},
              {"disable", statusItem(R"(<item disable="1" block="0"/>)"), true},
              {"block", statusItem(R"(<item disable="1" block="0"/>)"), false},
              {"block", statusItem(R"(<item disable="1" block="1"/>)"), true},
              {"other", statusItem(R"(<item disable="1" block="1" other="1"/>)"), false},
              {"disable", R"({"type":"noop"})", false}};
    for (const auto& c : cases) {
        statusReply = c.reply;
        EXPECT_EQ(remote->getAccStatusForParameter(c.parameter, kToken, "Ann", "alice", "M9", "127.0.0.1"), c.expected)
            << c.parameter << " " << c.reply.toStdString();
    }
    EXPECT_FALSE(remote->getAccStatusForParameter("hidden", kToken, "Ann", "alice", "M9", "")) << "no server";
}

TEST_F(AccountStatusAndRemoval, SettingsRemovalWithoutASessionCleansTheProfilesWhoseLastLoginNamesTheUser) {
    const QString bobHome = box.addUser("bob", 0);
    const QString bobLast = bobHome + "/.local/share/caldrix/CxLoginDetails.plist";
    QDir().mkpath(QFileInfo(bobLast).absolutePath());
    ASSERT_TRUE(cx::platform::Plist::writeFile(bobLast, QVariantMap{{"Username", "Other"}}));
    const QString runTime = home + "/.local/share/caldrix/Ann/RunTime/Ann.data";
    const QString lock = box.root + "/app/Ann/LockDetails.plist";
    for (const QString& p : {runTime, lock}) cx::test::AccountSandbox::writeText(p, "x");

    remote->removeAllSettingFilesForUser("Ann", false);
    EXPECT_EQ(events, QStringList{"work ends Ann/alice"}) << "bob's last login names another account; no logout asked";
    EXPECT_FALSE(QFile::exists(login));
    EXPECT_FALSE(QFile::exists(last));
    EXPECT_FALSE(QFile::exists(lock));
    EXPECT_TRUE(QFile::exists(runTime)) << "run-time files go only with a dashboard delete";
    EXPECT_TRUE(QFile::exists(bobLast));
    ASSERT_EQ(infoRecords().size(), 1);
    const QVariantMap r = infoRecords()[0].toMap();
    EXPECT_EQ(r.value("cname"), "Ann");
    EXPECT_EQ(r.value("pname"), "alice");
    EXPECT_EQ(r.value("loginType").toInt(), 0);
    EXPECT_TRUE(r.contains("mid") && r.contains("hname"));

    // Asked again with the logout: the plist is gone, so no profile names the user any more.
    events.clear();
    remote->removeAllSettingFilesForUser("Ann", true);
    EXPECT_TRUE(events.isEmpty()) << events.join("; ").toStdString();
    remote->removeAllSettingFilesForUser("../Ann", true);
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(AccountStatusAndRemoval, SettingsRemovalWithTheLogoutFlagTellsTheApplications) {
    remote->removeAllSettingFilesForUser("Ann", true);
    EXPECT_EQ(events, (QStringList{"work ends Ann/alice", "app logoutOnMachineDelete 100", "monitor logoutOnMachineDelete 45"}));
}

TEST_F(AccountStatusAndRemoval, CancelledAccountLogsTheApplicationsOutUntilStopped) {
    const auto cancelled = remote->accountCancelledHandler();
    cancelled("Ann", "alice");
    EXPECT_EQ(events, (QStringList{"app logoutOnCancelAccount 100", "monitor logoutOnCancelAccount 52"}));
    remote->stop();
    cancelled("Ann", "alice");
    EXPECT_EQ(events.size(), 2) << "a stopped daemon part sends nothing";
}

TEST_F(AccountStatusAndRemoval, SubAccountInstallationAlertsNameTheSettingsLeftOff) {
    box.setKey("lastOperationStatus", "%@/.local/share/caldrix/lastOperationStatus.plist");
    const QString settings = home + "/.local/share/caldrix/Ann/NotificationDetails.plist";
    const struct {
        const char* name;
        QVariantMap notification;  // empty: no plist
        bool scheduled, statusDone;
        QStringList alerts;
    } cases[]{{"no plist, no schedule", {}, false, false,
               {"Show desktop notification option is not selected",
                "Start the missed backup when computer is turned on option is not selected", "There are no scheduled jobs"}},
              {"everything set", {{"desktopNotfnState", true}, {"startMissedJobState", true}}, true, false, {}},
              {"missed jobs left off", {{"desktopNotfnState", true}, {"startMissedJobState", false}}, true, false,
               {"Start the missed backup when computer is turned on option is not selected"}},
              {"already reported once", {}, false, true, {}}};
    for (const auto& c : cases) {
        QFile::remove(settings);
        if (!c.notification.isEmpty()) ASSERT_TRUE(cx::platform::Plist::writeFile(settings, c.notification));
        const QString done = home + "/.local/share/caldrix/lastOperationStatus.plist";
        if (c.statusDone) cx::test::AccountSandbox::writeText(done, "x");
        else QFile::remove(done);
        RemoteManagement::Host host;
        host.hasSchedule = [&](const QString& user, const QString& profile) {
            EXPECT_EQ(user + "/" + profile, "Ann/alice");
            return c.scheduled;
        };
        RemoteManagement alerts(std::move(host));
        QStringList posted;
        const int observer = cx::platform::NotificationCenter::defaultCenter().addObserver(
            "logOperationStatus", [&](const cx::platform::Notification& n) {
                EXPECT_EQ(n.userInfo.value("Type"), "RegisterAlerts");
                EXPECT_EQ(n.userInfo.value("UserName"), "Ann");
                for (const QVariant& a : n.userInfo.value("Data").toList()) {
                    EXPECT_TRUE(a.toMap().value("AlertOperation").toBool());
                    posted << a.toMap().value("AlertString").toString();
                }
            });
        alerts.sendAlertStatusOnOverInstallationForUser("Ann", "alice");
        cx::platform::NotificationCenter::defaultCenter().removeObserver(observer);
        alerts.stop();
        EXPECT_EQ(posted, c.alerts) << c.name;
    }
}

// Propagated settings: where each flow reads them and what is handed to the store.
TEST_F(AccountStatusAndRemoval, PropagationPullsReadTheAccountsRecordAndApplyOnlyData) {
    QList<QPair<QString, QVariant>> applied;
    RemoteManagement::Host host;
    host.useDbWebSocket = false;  // the REST form: same scripted server
    host.applyStore = [&](const QString& kind, const QString& user, const QString& profile, const QVariant& v) {
        QMutexLocker l(&m);
        applied << qMakePair(kind + " " + user + "/" + profile, v);
    };
    host.profiles = [] { return QStringList{"alice"}; };
    RemoteManagement pulls(std::move(host));

    // Polling flow.
    statusReply = statusItem(R"(<item lst_exclude="/a1"/>)");
    pulls.pullPropagationDataForUser("Ann", "M9", "127.0.0.1", kToken, "alice");
    ASSERT_EQ(applied.size(), 1);
    EXPECT_EQ(applied[0].first, "PropagatedData Ann/alice");
    EXPECT_EQ(applied[0].second.toString(), R"(<item lst_exclude="/a1"/>)");
    ASSERT_EQ(sent.size(), 1);
    EXPECT_TRUE(sent[0].startsWith("?cname=ann_prop_serv&seq=1&ps=1&st=")) << sent[0].toStdString();
    statusReply = R"({"type":"noop"})";
    pulls.pullPropagationDataForUser("Ann", "M9", "127.0.0.1", kToken, "alice");
    pulls.pullPropagationDataForUser("Ann", "M9", "127.0.0.1", "", "alice");
    EXPECT_EQ(applied.size(), 1) << "no data, nothing applied";
    EXPECT_EQ(sent.size(), 2) << "no token, nothing sent";

    // Database read of a sub-account: the parent's propagation table, the user only as "cname".
    const auto dbReply = [](const QJsonArray& content) { return QJsonDocument(QJsonObject{{"content", content}}).toJson().toBase64(); };
    sent.clear();
    statusReply = dbReply({QJsonObject{{"lst_exclude", "/b1"}}});
    pulls.pullPropagationDataFromDBForUser("Ann", "Boss", "Boss", "127.0.0.1", kToken, "alice", true);
    ASSERT_EQ(sent.size(), 1);
    const QUrlQuery q(sent[0].mid(1));
    EXPECT_EQ(q.queryItemValue("endpoint", QUrl::FullyDecoded), QString::fromLatin1(QByteArray("boss").toBase64()) + "/prop");
    const QJsonObject message =
        QJsonDocument::fromJson(QByteArray::fromBase64(q.queryItemValue("data", QUrl::FullyDecoded).toLatin1())).object();
    EXPECT_EQ(message.value("table"), "all");
    EXPECT_EQ(message.value("operation"), "custom");
    EXPECT_EQ(message.value("cname"), "Ann");
    for (const char* k : {"aname", "pname", "mid"}) EXPECT_EQ(message.value(k), "boss") << k;
    ASSERT_EQ(applied.size(), 2);
    EXPECT_EQ(applied[1].first, "WebsockPropagationData Ann/alice");
    EXPECT_TRUE(applied[1].second.toMap().value("isSubAcc").toBool());

    statusReply = dbReply({QJsonObject{{"output", "no record"}}});
    pulls.pullPropagationDataFromDBForUser("Ann", "", "Ann", "127.0.0.1", kToken, "alice", false);
    EXPECT_EQ(applied.size(), 2) << "an \"output\" record is no data";
    pulls.stop();
}

}  // namespace
