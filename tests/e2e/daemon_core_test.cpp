// The daemon process end to end: start-up records, SIGTERM, who may ask for
// what, and every received message type.
#include <gtest/gtest.h>

#include <QThread>

#include <QDeadlineTimer>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include "common/MessageTypes.h"
#include "common/platform/Plist.h"
#include "support/Sandbox.h"
#include "support/StandInAccount.h"

using cx::test::FrameClient;
using cx::test::Sandbox;

namespace {

QString readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool waitForFileText(const QString& path, const QString& text, int ms = 5000) {
    for (int i = 0; i < ms / 20; ++i) {
        if (readAll(path).contains(text)) return true;
        ::usleep(20000);
    }
    return readAll(path).contains(text);
}

class DaemonCore : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
        box = std::make_unique<Sandbox>();
        ASSERT_TRUE(box->isValid()) << box->error().toStdString();
    }
    QString interactiveTrace() const { return readAll(box->tablePath("InteractiveTraceFilePath")); }
    QString appInterfaceTrace() const { return readAll(box->tablePath("AppInterfaceTraceFilePath")); }
    QString markerPath() const {
        return box->tablePath("uninstallationCheck").replace("%@", "caldrix");
    }
    void writeLoginPlist(const QString& profile, const QString& user) {
        const QString home = box->user(profile)->home;
        const QString path = box->tablePath("LastUserLoginDetailsFilePath").replace("%@", home);
        QDir().mkpath(QFileInfo(path).absolutePath());
        ASSERT_TRUE(cx::platform::Plist::writeFile(path, QVariantMap{{"Username", user}}));
    }
    // alice's account on the stand-in utility, whose runs wait until stopped
    // (before the daemon starts).
    void installAccount() {
        account.user = "a@example.com";
        account.profile = "alice";
        account.faultRules = {"* stall"};
        QString why;
        ASSERT_TRUE(account.install(*box, &why)) << why.toStdString();
    }
    // Starts an online backup of alice's account through the entrance; it runs
    // until stopped.
    void startBackup(FrameClient& app) {
        ASSERT_TRUE(app.send(cx::msg::name::clientCoreOperation,
                             QJsonObject{{"actionType", 0}, {"operationStartType", 0}, {"userName", "a@example.com"},
                                         {"profileName", "alice"}, {"operationType", 0},
                                         {"operationDetailedType", 0}, {"serverType", 0}}));
        ASSERT_TRUE(app.waitFor("operationProgress"));
        // A backup walks and records the set before its first run of the utility.
        ASSERT_TRUE(waitForFileText(account.runLog, "end", 30000)) << "the utility did not start";
    }
    // Whether a completion arrived within ms (waits no longer once it has).
    bool completed(FrameClient& app, int ms) {
        for (QDeadlineTimer t(ms);; app.pump(20)) {
            for (const auto& f : app.framesOfType("operationProgress"))
                if (f.object.value("progressType").toInt() == 6) return true;
            if (t.hasExpired()) return false;
        }
    }
    QVariantList runningJobs() const {
        return cx::platform::Plist::readDictionary(box->tablePath("CurrentJobs"))
            .value("CoreOperations").toMap().value("a@example.com").toList();
    }
    cx::test::StandInAccount account;
    std::unique_ptr<Sandbox> box;
};

}  // namespace

TEST_F(DaemonCore, StartUpReportsInterruptedJobsOnceAndKeepsItsRecords) {
    const QString jobs = box->tablePath("CurrentJobs");
    QDir().mkpath(QFileInfo(jobs).absolutePath());
    ASSERT_TRUE(cx::platform::Plist::writeFile(
        jobs, QVariantMap{{"DaemonJobs", QVariantMap{{"a@example.com", QVariantMap{{"IntBackup", "alice"}}}}}}));
    ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
    ASSERT_TRUE(box->waitForTrace("End of awakeFromNib : Daemon", 10000));

    EXPECT_TRUE(interactiveTrace().contains("------Daemon quit during operation in progress : "));
    EXPECT_TRUE(interactiveTrace().contains("IntBackup"));
    EXPECT_FALSE(QFileInfo::exists(jobs));

    // The start-up lines come in their order.
    const QString trace = box->daemonTrace();
    const qsizetype a = trace.indexOf("------Start of awakeFromNib: Daemon start--------");
    const qsizetype b = trace.indexOf("cleanupLogFiles1");
    const qsizetype c = trace.indexOf("initializeCDPControllerForUser from awakefromnib");
    const qsizetype d = trace.indexOf("End of awakeFromNib : Daemon");
    EXPECT_GE(a, 0);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);

    // The console user's home is recorded, readable by all, written by root.
    const QString home = box->tablePath("ApplicationRootFolderPath") + "/userhomePath.txt";
    EXPECT_EQ(readAll(home), box->user("alice")->home);
    struct stat st{};
    ASSERT_EQ(::stat(QFile::encodeName(home).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);

    // The full-disk-access state is written once: a second start leaves it.
    const QString fda = box->tablePath("FDADaemonInfo");
    const QVariantMap first = cx::platform::Plist::readDictionary(fda);
    EXPECT_EQ(first.value("isFDAGrantedForDaemon").toString(), "YES");
    EXPECT_EQ(first.value("isDaemonRestarted").toString(), "YES");
    ASSERT_TRUE(cx::platform::Plist::writeFile(fda, QVariantMap{{"isFDAGrantedForDaemon", "NO"}}));
    box->stopDaemon();
    ASSERT_TRUE(box->startDaemon());
    ASSERT_TRUE(box->waitForTrace("End of awakeFromNib : Daemon", 10000));
    EXPECT_EQ(cx::platform::Plist::readDictionary(fda), (QVariantMap{{"isFDAGrantedForDaemon", "NO"}}));
}

TEST_F(DaemonCore, SigtermWithoutTheMarkerTidiesInProgressLogsThenShutsDownInOrder) {
    installAccount();
    ASSERT_TRUE(box->startDaemon());
    ASSERT_TRUE(box->waitForTrace("End of awakeFromNib : Daemon", 10000));
    auto app = box->application("alice", "a@example.com", "alice");
    ASSERT_TRUE(app);
    startBackup(*app);

    ASSERT_EQ(::kill(pid_t(box->daemonPid()), SIGTERM), 0);
    EXPECT_TRUE(waitForFileText(box->tablePath("AppInterfaceTraceFilePath"), "uninstallationCheck File Does not exist"));
    // The backup gives way (its schedules stay), the application is told, and
    // the daemon ends cleanly.
    EXPECT_TRUE(completed(*app, 20000)) << "the application was not told the backup ended";
    {
        int code = -2;
        EXPECT_TRUE(box->waitForDaemonExit(30000, &code));
        EXPECT_EQ(code, 0);
    }
    EXPECT_TRUE(box->daemonTrace().contains("Operation Cancelled for a@example.com with cancellation type 6"));
    EXPECT_FALSE(box->daemonTrace().contains("removeAllSchJobFromAllProfileForAUserFromPlistandProfile"));
}

// Children of `pid` by /proc, zombies left out.
static QList<int> livingChildrenOf(qint64 pid) {
    QList<int> out;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const int n = entry.toInt(&ok);
        if (!ok) continue;
        const QString stat = readAll("/proc/" + entry + "/stat");
        const QStringList after = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (after.size() > 1 && after.at(1).toLongLong() == pid && after.at(0) != "Z") out << n;
    }
    return out;
}

static bool alive(int pid) {
    const QString stat = readAll(QString("/proc/%1/stat").arg(pid));
    return !stat.isEmpty() && stat.mid(stat.lastIndexOf(')') + 2, 1) != "Z";
}

TEST_F(DaemonCore, SigtermDuringARunningBackupEndsItsChildrenAndExitsZero) {
    installAccount();
    ASSERT_TRUE(box->startDaemon());
    ASSERT_TRUE(box->waitForTrace("End of awakeFromNib : Daemon", 10000));
    auto app = box->application("alice", "a@example.com", "alice");
    ASSERT_TRUE(app);
    startBackup(*app);
    // The stalled utility run is the daemon's child while the backup runs.
    const qint64 pid = box->daemonPid();
    QList<int> children;
    for (QDeadlineTimer t(10000); children.isEmpty() && !t.hasExpired(); QThread::msleep(20)) children = livingChildrenOf(pid);
    ASSERT_FALSE(children.isEmpty()) << "no child process while the backup runs";

    ASSERT_EQ(::kill(pid_t(pid), SIGTERM), 0);
    // Ends by itself, before the sandbox's SIGKILL for the group could help.
    {
        int code = -2;
        EXPECT_TRUE(box->waitForDaemonExit(30000, &code));
        EXPECT_EQ(code, 0);
    }
    for (int child : children) EXPECT_FALSE(alive(child)) << "child " << child << " outlived the daemon";
    const QString trace = box->daemonTrace();
    EXPECT_TRUE(trace.contains("Stopped accepting requests"));
    EXPECT_TRUE(trace.contains("Shutdown: complete"));
    // In order: requests stop before the operations are waited for.
    EXPECT_LT(trace.indexOf("Stopped accepting requests"), trace.indexOf("Shutdown: complete"));
}

TEST_F(DaemonCore, SigtermWithTheMarkerStopsTheConsoleAccountsOperationsKeepsSchedulesAndEnds) {
    writeLoginPlist("alice", "a@example.com");
    // A marker older than the daemon does not count.
    QDir().mkpath(QFileInfo(markerPath()).absolutePath());
    QFile(markerPath()).open(QIODevice::WriteOnly);
    installAccount();
    ASSERT_TRUE(box->startDaemon());
    ASSERT_TRUE(box->waitForTrace("End of awakeFromNib : Daemon", 10000));
    EXPECT_FALSE(QFileInfo::exists(markerPath()));

    auto app = box->application("alice", "a@example.com", "alice");
    ASSERT_TRUE(app);
    startBackup(*app);
    QFile marker(markerPath());
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    ASSERT_FALSE(runningJobs().isEmpty()) << "the backup left no job record";

    ASSERT_EQ(::kill(pid_t(box->daemonPid()), SIGTERM), 0);
    // The backup ends: its completion reaches the application and its job record goes.
    EXPECT_TRUE(completed(*app, 20000)) << "no completion after the stop";
    for (QDeadlineTimer t(5000); !t.hasExpired() && !runningJobs().isEmpty(); QThread::msleep(20)) {
    }
    EXPECT_TRUE(runningJobs().isEmpty());
    EXPECT_TRUE(box->daemonTrace().contains("Operation Cancelled for a@example.com with cancellation type 10"));
    EXPECT_FALSE(QFileInfo::exists(markerPath()));
    EXPECT_TRUE(waitForFileText(box->tablePath("AppInterfaceTraceFilePath"),
                                "ongoing  operation canceled on overinstallation/uninstallation"));
    EXPECT_FALSE(box->daemonTrace().contains("removeAllSchJobFromAllProfileForAUserFromPlistandProfile"));
    {
        int code = -2;
        EXPECT_TRUE(box->waitForDaemonExit(30000, &code));
        EXPECT_EQ(code, 0);
    }
}

TEST_F(DaemonCore, RequestsForOthersAndMachineWideRequestsFromOtherUsersAreRefused) {
    ASSERT_TRUE(box->startDaemon());
    ASSERT_TRUE(box->waitForTrace("End of awakeFromNib : Daemon", 10000));
    auto alice = box->application("alice", "a@example.com", "alice");
    auto bob = box->application("bob", "b@example.com", "bob");
    ASSERT_TRUE(alice && bob);

    // A root-owned account folder that a valid sign-in hands to its profile.
    const QString rootUserFolder = box->tablePath("RootUserFolder");
    const QString good = QString(rootUserFolder).replace("%@", "a@example.com");
    ASSERT_TRUE(QDir().mkpath(good));

    struct Case {
        FrameClient* client;
        QString type;
        QJsonObject data;
        QString why;
    };
    const QList<Case> refused{
        {alice.get(), "AutoLogin", {{"caldrixUserName", "../../etc"}, {"profileName", "alice"}}, "not a valid name"},
        {alice.get(), "NormalLogin", {{"caldrixUserName", "x/y"}, {"profileName", "alice"}}, "not a valid name"},
        {alice.get(), "AutoLogin", {{"caldrixUserName", "a@example.com"}, {"profileName", "ghost"}}, "names the profile"},
        {bob.get(), "Shutdown", {{"userResponseForShutdown", "1000"}}, "only root or the console user"},
        {bob.get(), "MachineDelete", {{"caldrixUserName", "b@example.com"}}, "only root or the console user"},
        {bob.get(), "clientCoreOperation",
         {{"actionType", 3}, {"userName", "a@example.com"}, {"profileName", "alice"}, {"operationType", 0}},
         "names the profile"},
        {bob.get(), "clientCoreOperation",
         {{"actionType", 3}, {"userName", "a@example.com"}, {"operationType", 0}}, "names the account"},
        {alice.get(), "LocalReIndexing", {{"DBPath", "/etc/passwd"}, {"UserName", "a@example.com"}}, "database path"},
    };
    for (const Case& c : refused) {
        const qsizetype before = box->daemonTrace().count("Refused \"" + c.type + "\"");
        ASSERT_TRUE(c.client->send(c.type, c.data));
        bool seen = false;
        for (int i = 0; i < 250 && !seen; ++i) {
            ::usleep(20000);
            const QString t = box->daemonTrace();
            seen = t.count("Refused \"" + c.type + "\"") > before;
        }
        EXPECT_TRUE(seen) << c.type.toStdString() << ": " << c.why.toStdString();
        EXPECT_TRUE(box->daemonTrace().contains(c.why)) << c.why.toStdString();
    }
    // The connections stay, and nothing outside the account folders changed owner.
    EXPECT_TRUE(alice->isConnected() && bob->isConnected());
    EXPECT_FALSE(QFileInfo::exists(QString(rootUserFolder).replace("%@", "../../etc") + "/pause.txt"));
    struct stat st{};
    ASSERT_EQ(::stat(QFile::encodeName(good).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    // A valid sign-in keeps the account folder root's and gives the profile
    // only its own folder in it.
    const QString own = good + QStringLiteral("/user-%1").arg(box->user("alice")->uid);
    ASSERT_TRUE(alice->send("AutoLogin", QJsonObject{{"caldrixUserName", "a@example.com"}, {"profileName", "alice"},
                                                     {"Time", "Second"}}));
    auto ownerAndMode = [](const QString& p) {
        struct stat st{};
        return ::lstat(QFile::encodeName(p).constData(), &st) == 0 ? std::pair<uid_t, mode_t>{st.st_uid, st.st_mode & 07777}
                                                                   : std::pair<uid_t, mode_t>{~0u, 0};
    };
    // The folder is made, then handed over: wait for the hand-over, not the name.
    for (QDeadlineTimer t(5000); !t.hasExpired() && ownerAndMode(own).first != box->user("alice")->uid;
         QThread::msleep(20)) {
    }
    EXPECT_EQ(ownerAndMode(good), (std::pair<uid_t, mode_t>{0, 0711}));
    EXPECT_EQ(ownerAndMode(own), (std::pair<uid_t, mode_t>{box->user("alice")->uid, 0700}));

    // bob's sign-in naming alice's account is refused and changes nothing.
    const qsizetype signIns = box->daemonTrace().count("Utility Data: NormalLogin");
    for (const char* type : {"NormalLogin", "AutoLogin"}) {
        const qsizetype before = box->daemonTrace().count("belongs to another user of this machine");
        ASSERT_TRUE(bob->send(type, QJsonObject{{"caldrixUserName", "a@example.com"}, {"profileName", "bob"}}));
        EXPECT_TRUE(box->waitForTrace(QString("Refused \"%1\"").arg(type), 5000));
        for (QDeadlineTimer t(5000); !t.hasExpired(); QThread::msleep(20))
            if (box->daemonTrace().count("belongs to another user of this machine") > before) break;
        EXPECT_GT(box->daemonTrace().count("belongs to another user of this machine"), before) << type;
    }
    EXPECT_EQ(box->daemonTrace().count("Utility Data: NormalLogin"), signIns);
    EXPECT_EQ(ownerAndMode(good), (std::pair<uid_t, mode_t>{0, 0711}));
    EXPECT_FALSE(QFileInfo::exists(good + QStringLiteral("/user-%1").arg(box->user("bob")->uid)));

    // alice's own sign-in still works.
    ASSERT_TRUE(alice->send("NormalLogin", QJsonObject{{"caldrixUserName", "a@example.com"}, {"profileName", "alice"}}));
    for (QDeadlineTimer t(5000); !t.hasExpired(); QThread::msleep(20))
        if (box->daemonTrace().count("Utility Data: NormalLogin") > signIns) break;
    EXPECT_GT(box->daemonTrace().count("Utility Data: NormalLogin"), signIns);
    EXPECT_EQ(ownerAndMode(good), (std::pair<uid_t, mode_t>{0, 0711}));
}

TEST_F(DaemonCore, EveryReceivedTypeWithWellFormedDataIsHandledWithoutHarm) {
    ASSERT_TRUE(box->startDaemon());
    ASSERT_TRUE(box->waitForTrace("End of awakeFromNib : Daemon", 10000));
    // Root's connection, identified for the console user's profile.
    auto client = box->application("alice", "a@example.com");
    ASSERT_TRUE(client);
    const QJsonObject common{{"caldrixUserName", "a@example.com"}, {"profileName", "alice"},
                             {"UserName", "a@example.com"}, {"Profile", "alice"},
                             {"userName", "a@example.com"}, {"ProfileName", "alice"}};
    for (const auto& entry : cx::msg::receivedTable()) {
        const QString type = QString::fromLatin1(entry.name);
        if (type == "PingMessage" || type == "PingFromMonitor") continue;
        QJsonObject data = common;
        if (type == "Shutdown") data.insert("userResponseForShutdown", "0");  // never "1000" here
        if (type == "Enumeration") data.insert("type", "EnumerationNow"), data.insert("ExcludeSettings", true);
        if (type == "DeleteFilesFromDB") data.insert("Location", "Network");
        if (type == "clientCoreOperation") data.insert("actionType", 4);
        if (type == "SaveRootDeviceInfo") data.insert("DeviceInfo", QJsonObject{{"device_id", "d1"}});
        if (type == "BackupSetChanged") data.insert("ChangeType", "Local");
        ASSERT_TRUE(client->send(type, data)) << type.toStdString();
    }
    // Each handler left its mark, and the daemon still serves.
    for (const char* text : {"Enumeration Received with Details", "DeleteFilesFromDB Received",
                             "FireBackupTimer Message Received", "AutoLogin Received User",
                             "saveDeviceInfoWithDict", "MachineDelete Received",
                             "fetchCloudSymbolicLink", "checkForBackup",
                             "CalculateSizeOnCaldrixAppLaunchAndSuccessfullLogin", "StopSizeCalculationOfUIDisplay"})
        EXPECT_TRUE(box->waitForTrace(text)) << text;
    // "EnumerationNow" reaches the real enumeration, which finds no database key in the sandbox.
    EXPECT_TRUE(waitForFileText(box->tablePath("DeduplicationTraceFilePath"),
                                "No backup-set database for user: a@example.com in profile: alice"));
    EXPECT_TRUE(waitForFileText(box->tablePath("InteractiveTraceFilePath"),
                                "Received Message related top core operation from client"));
    EXPECT_TRUE(waitForFileText(box->tablePath("AppInterfaceTraceFilePath"), "Shutdown_log:Received user response"));
    EXPECT_FALSE(box->daemonTrace().contains("Refused"));
    EXPECT_TRUE(box->daemonRunning());
    auto monitor = box->monitor("alice", "a@example.com");
    ASSERT_TRUE(monitor);
    EXPECT_TRUE(monitor->waitFor("ResetProfileUser"));
}
