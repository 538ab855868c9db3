// The controller's housekeeping: trace limits, support folders given to the
// console user without following planted links, the permission repair, the
// uninstaller's request, tunnel children only, and sleep and wake handed on.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/Plist.h"
#include "common/platform/ProcessTable.h"
#include "common/platform/SleepWakeMonitor.h"
#include "daemon/scheduler/CaldrixControllerHousekeeping.h"
#include "tests/common/platform/FakeSleepWakeSource.h"

using cx::scheduler::CaldrixControllerHousekeeping;
using cx::scheduler::HousekeepingSettings;

namespace {

constexpr uid_t kAnnUid = 61042;

struct stat statOf(const QString& path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

void writeFile(const QString& path, qint64 size, mode_t mode = 0644) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QByteArray(size, 'x'));
    f.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
}

class Housekeeping : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        home = dir.filePath("home/ann");
        QDir().mkpath(home);
        ::chmod(QFile::encodeName(dir.filePath("home")).constData(), 0755);
        ::chown(QFile::encodeName(home).constData(), kAnnUid, kAnnUid);
        QFile f(dir.filePath("passwd"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("ann:x:%1:%1::%2:/bin/sh\n").arg(kAnnUid).arg(home).toUtf8());
        f.close();
        qputenv("CALDRIX_PASSWD_FILE", dir.filePath("passwd").toUtf8());

        settings.rootFolder = dir.filePath("lib");
        settings.logsFolder = dir.filePath("log");
        settings.userFolder = "%@/.local/share/caldrix";
        settings.sessionLogsFolder = "%@/.local/share/caldrix/Logs/";
        settings.uninstallRequest = dir.filePath("lib/Uninstall");
        settings.tunnelName = QStringLiteral("cx-tunnel-%1").arg(::getpid());
        settings.scheduleLog = dir.filePath("log/ScheduledBackupSession.log");
        settings.traces = {{dir.filePath("log/DaemonTrace.log"), 204800},
                           {settings.scheduleLog, 204800},
                           {dir.filePath("log/MonitorTrace.log"), 102400}};
    }
    void TearDown() override { qunsetenv("CALDRIX_PASSWD_FILE"); }

    std::unique_ptr<CaldrixControllerHousekeeping> make() {
        CaldrixControllerHousekeeping::Host h;
        h.trace = [this](const QString& t) { traces << t; };
        h.shouldRetainLogs = [this] { return retain; };
        h.consoleUser = [] { return QStringLiteral("ann"); };
        h.systemSleep = [this](bool s) { journal->add(s ? "pipeline:sleep" : "pipeline:wake"); };
        h.sendToMonitors = [this](const QJsonObject& m, int tag) { sent << qMakePair(m, tag); };
        h.exitAfterStoppingWork = [this](const QString& reason) { exits << reason; };
        h.kill = [this](pid_t pid) {
            killed << pid;
            return true;
        };
        return std::make_unique<CaldrixControllerHousekeeping>(settings, std::move(h));
    }

    QTemporaryDir dir;
    QString home;
    HousekeepingSettings settings;
    bool retain = false;
    QStringList traces, exits;
    QList<QPair<QJsonObject, int>> sent;
    QList<pid_t> killed;
    std::shared_ptr<cx::test::SleepJournal> journal = std::make_shared<cx::test::SleepJournal>();
};

}  // namespace

TEST_F(Housekeeping, TracesOverTheirLimitsGoUnlessLogsAreRetained) {
    struct Case {
        const char* file;
        qint64 size;
        bool removed;
    } cases[] = {{"log/MonitorTrace.log", 102401, true},
                 {"log/DaemonTrace.log", 204800, false},
                 {"log/ScheduledBackupSession.log", 204801, true}};
    for (bool keep : {true, false}) {
        for (const Case& c : cases) writeFile(dir.filePath(c.file), c.size);
        retain = keep;
        traces.clear();
        make()->cleanupLogFiles();
        for (const Case& c : cases)
            EXPECT_EQ(QFile::exists(dir.filePath(c.file)), keep || !c.removed) << c.file << " retained " << keep;
        EXPECT_EQ(traces.contains("Removing ScheduleBackupLog"), !keep);
    }
    // A monitor trace of exactly its limit stays.
    writeFile(dir.filePath("log/MonitorTrace.log"), 102400);
    make()->cleanupLogFiles();
    EXPECT_TRUE(QFile::exists(dir.filePath("log/MonitorTrace.log")));
}

TEST_F(Housekeeping, SupportFoldersAreMadeAndTheUserFolderIsTheUsersWithoutFollowingLinks) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    // Root's leftovers inside, and a link planted towards root's file elsewhere.
    const QString folder = home + "/.local/share/caldrix";
    QDir().mkpath(folder + "/sub");
    writeFile(folder + "/sub/old.plist", 10);
    const QString outside = dir.filePath("secret");
    writeFile(outside, 10, 0600);
    ASSERT_TRUE(QFile::link(outside, folder + "/sub/planted"));

    make()->checkForApplicationSupportFolders();

    for (const QString& p : {folder, folder + "/sub", folder + "/sub/old.plist", folder + "/Logs"})
        EXPECT_EQ(statOf(p).st_uid, kAnnUid) << p.toStdString();
    EXPECT_EQ(statOf(folder).st_mode & 07777, 0755u);
    EXPECT_EQ(statOf(outside).st_uid, 0u);
    EXPECT_EQ(statOf(outside).st_mode & 07777, 0600u);
    for (const QString& p : {settings.rootFolder, settings.logsFolder}) {
        EXPECT_EQ(statOf(p).st_uid, 0u);
        EXPECT_EQ(statOf(p).st_mode & 07777, 0755u) << p.toStdString();
    }
}

TEST_F(Housekeeping, AUserFolderThatIsALinkIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    const QString elsewhere = dir.filePath("etc-like");
    QDir().mkpath(elsewhere);
    ::chmod(QFile::encodeName(elsewhere).constData(), 0700);
    writeFile(elsewhere + "/shadow", 10, 0600);
    QDir().mkpath(home + "/.local/share");
    ::chown(QFile::encodeName(home + "/.local").constData(), kAnnUid, kAnnUid);
    ::chown(QFile::encodeName(home + "/.local/share").constData(), kAnnUid, kAnnUid);
    ASSERT_TRUE(QFile::link(elsewhere, home + "/.local/share/caldrix"));

    make()->checkForApplicationSupportFolders();

    EXPECT_EQ(statOf(elsewhere).st_uid, 0u);
    EXPECT_EQ(statOf(elsewhere).st_mode & 07777, 0700u);
    EXPECT_EQ(statOf(elsewhere + "/shadow").st_uid, 0u);
    EXPECT_TRUE(QFileInfo(home + "/.local/share/caldrix").isSymLink());
}

TEST_F(Housekeeping, PermissionRepairTakesWriteFromOthersAndTellsTheMonitors) {
    writeFile(settings.rootFolder + "/a/open.plist", 1, 0666);
    ::chmod(QFile::encodeName(settings.rootFolder + "/a").constData(), 0777);
    ::chmod(QFile::encodeName(settings.rootFolder).constData(), 0775);
    const QString outside = dir.filePath("outside");
    writeFile(outside, 1, 0666);
    ASSERT_TRUE(QFile::link(outside, settings.rootFolder + "/a/link"));

    auto h = make();
    ASSERT_TRUE(h->setPermission());
    EXPECT_EQ(statOf(settings.rootFolder).st_mode & 07777, 0755u);
    EXPECT_EQ(statOf(settings.rootFolder + "/a").st_mode & 07777, 0755u);
    EXPECT_EQ(statOf(settings.rootFolder + "/a/open.plist").st_mode & 07777, 0644u);
    EXPECT_EQ(statOf(outside).st_mode & 07777, 0666u);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].first.value("type").toString(), "SetPermisson");
    EXPECT_EQ(sent[0].second, 9);

    // No root folder: no message.
    settings.rootFolder = dir.filePath("absent");
    sent.clear();
    EXPECT_FALSE(make()->setPermission());
    EXPECT_TRUE(sent.isEmpty());
}

TEST_F(Housekeeping, OnlyTheDaemonsOwnUninstallRequestEndsIt) {
    struct Case {
        const char* name;
        QVariant kill;
        mode_t mode;
        bool ends;
    } cases[] = {
        {"absent", QVariant(), 0644, false},
        {"no", QVariant(false), 0644, false},
        {"text", QVariant(QStringLiteral("YES")), 0644, false},
        {"writable by others", QVariant(true), 0666, false},
        {"yes", QVariant(true), 0644, true},
    };
    for (const Case& c : cases) {
        QFile::remove(settings.uninstallRequest);
        QDir().mkpath(settings.rootFolder);
        if (c.kill.isValid()) {
            ASSERT_TRUE(cx::platform::Plist::writeFile(settings.uninstallRequest, QVariantMap{{"KILLDAEMON", c.kill}}));
            ::chmod(QFile::encodeName(settings.uninstallRequest).constData(), c.mode);
        }
        exits.clear();
        traces.clear();
        EXPECT_EQ(make()->checkKillForUninstall(), c.ends) << c.name;
        EXPECT_EQ(exits.size(), c.ends ? 1 : 0) << c.name;
        EXPECT_EQ(traces.contains("cleanupLogFiles2"), c.ends) << c.name;
        if (c.kill.isValid()) EXPECT_EQ(QFile::exists(settings.uninstallRequest), !c.ends) << c.name;
    }
}

TEST_F(Housekeeping, OnlyTunnelChildrenOfTheDaemonAreSignalled) {
    // A child carrying the tunnel's name, and a grandchild carrying it too.
    QProcess child;
    child.start("/bin/sh", {"-c", "sleep 30; true", settings.tunnelName});
    QProcess parent;
    // The name is put together inside, so the parent's own command line does not hold it.
    parent.start("/bin/sh", {"-c", "/bin/sh -c 'sleep 30; true' \"cx-tun\"\"nel-$1\" & wait", "outer",
                             QString::number(::getpid())});
    ASSERT_TRUE(child.waitForStarted() && parent.waitForStarted());
    const pid_t grandParent = pid_t(parent.processId());
    QDeadlineTimer deadline(10000);
    bool grandchildSeen = false;
    while (!grandchildSeen && !deadline.hasExpired()) {
        for (pid_t p : CaldrixControllerHousekeeping::childrenRunning(settings.tunnelName, grandParent))
            grandchildSeen = p > 0;
        if (!grandchildSeen) QThread::msleep(20);
    }
    ASSERT_TRUE(grandchildSeen);

    auto h = make();
    EXPECT_EQ(h->cleanExecutables(), 1);
    EXPECT_EQ(killed, QList<pid_t>{pid_t(child.processId())});
    killed.clear();
    h->killPreviousTarvexSchRsyncExcutables();
    EXPECT_EQ(killed.size(), 5);

    killed.clear();
    EXPECT_TRUE(h->killFileManagerWithProcessID(pid_t(child.processId())));
    EXPECT_FALSE(h->killFileManagerWithProcessID(1));
    EXPECT_FALSE(h->killFileManagerWithProcessID(0));
    EXPECT_EQ(killed, QList<pid_t>{pid_t(child.processId())});

    child.kill();
    parent.kill();
    child.waitForFinished();
    parent.waitForFinished();
    for (pid_t p : CaldrixControllerHousekeeping::childrenRunning(settings.tunnelName, grandParent)) ::kill(p, SIGKILL);
}

TEST_F(Housekeeping, SleepAndWakeReachThePipelineBeforeTheLockGoes) {
    auto s = std::make_unique<cx::test::FakeSleepWakeSource>(journal);
    auto* source = s.get();
    cx::platform::SleepWakeMonitor monitor(std::move(s));
    auto h = make();
    h->attachSleepWakeMonitor(monitor);
    ASSERT_TRUE(monitor.start());
    source->announce(true);
    source->announce(false);
    EXPECT_EQ(journal->take(), (QStringList{"lock", "pipeline:sleep", "release", "pipeline:wake", "lock"}));

    // Once the housekeeping is gone nothing reaches it.
    h.reset();
    source->announce(true);
    EXPECT_EQ(journal->take(), QStringList{"release"});
}

TEST_F(Housekeeping, ConsoleUserValidity) {
    struct Case {
        QString name;
        bool valid;
    } cases[] = {{"", false},     {" ", false},      {"loginwindow", false}, {"root", false},
                 {"nobody", false}, {"daemon", false}, {"nohome", false},      {"ann", true}};
    for (const Case& c : cases)
        EXPECT_EQ(CaldrixControllerHousekeeping::isValidConsoleUserName(c.name), c.valid) << c.name.toStdString();
}

#include "common/platform/Clock.h"
#include "daemon/scheduler/RtcWakeScheduler.h"

TEST(RtcWakeScheduler, TheAlarmLiesAsFarAheadOfRealTimeAsTheWakeOfTheDaemonsClock) {
    QTemporaryDir dir;
    const QString alarm = dir.filePath("wakealarm");
    writeFile(alarm, 0);
    // The daemon's clock runs two days ahead (a test or demo clock).
    cx::platform::FakeClock clock(QDateTime::currentDateTime().addDays(2));
    cx::platform::Clock::setInstance(&clock);
    QStringList traces;
    auto wake = cx::scheduler::makeRtcWakeScheduler(alarm, [&](const QString& t) { traces << t; });
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    EXPECT_TRUE(wake(clock.now().addSecs(3600)));
    QFile f(alarm);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const qint64 at = f.readAll().trimmed().toLongLong();
    EXPECT_GE(at, before + 3600 - 1);
    EXPECT_LE(at, QDateTime::currentSecsSinceEpoch() + 3600 + 1);

    // A wake already passed, or no alarm on the machine: refused and traced.
    EXPECT_FALSE(wake(clock.now().addSecs(-60)));
    auto none = cx::scheduler::makeRtcWakeScheduler(dir.filePath("absent"), [&](const QString& t) { traces << t; });
    EXPECT_FALSE(none(clock.now().addSecs(3600)));
    cx::platform::Clock::setInstance(nullptr);
    ASSERT_EQ(traces.size(), 2);
    EXPECT_TRUE(traces[1].contains("no real-time clock wake alarm"));
}
