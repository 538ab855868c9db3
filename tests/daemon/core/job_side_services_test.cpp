// The controller's job-side services with a real controller and real TCP
// clients: the access check and its one restart, sync stops on the account's
// other profiles, adoption, removed selections leaving the database with one
// file-count update, the cache-database skip, dashboard items and date texts.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <mutex>
#include <sys/stat.h>

#include "common/MessageTypes.h"
#include "common/platform/NotificationCenter.h"
#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/DashboardProgressItems.h"
#include "daemon/core/AccountOwners.h"
#include "daemon/core/JobSideServices.h"
#include "daemon/core/RunningJobsRecord.h"
#include "daemon/core/UserDS.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "support/FrameClient.h"

using cx::core::JobSideServices;
using cx::test::FrameClient;

namespace {

struct RecordingRemote : cx::core::IRemoteManagementServices {
    std::mutex mutex;
    QStringList calls;
    QHash<QString, QStringList> queues;  // profile -> progress queue
    QStringList channelProfiles;
    void record(const QString& c) {
        std::lock_guard lock(mutex);
        calls << c;
    }
    QStringList seen() {
        std::lock_guard lock(mutex);
        return calls;
    }
    void stopConnectedChannelForUser(const QString& user) override { record("connected:" + user); }
    void stopAdminChannelForUser(const QString& user) override { record("admin:" + user); }
    bool hasConnChannelForProfile(const QString& profile) override { return channelProfiles.contains(profile); }
    void enqueueProgressItem(const QString& profile, const QString& item, bool replace) override {
        if (replace) queues[profile].clear();
        queues[profile] << item;
    }
};

struct FakeEnumeration : cx::core::IEnumerationServices {
    bool exists = false;
    bool running = false;
    bool hasEnumerationController(const QString&, const QString&, const QString&) override { return exists; }
    bool isEnumerationInProgressForUserprofileNamebackupsetType(const QString&, const QString&, const QString&) override {
        return running;
    }
};

struct RecordingJob : cx::core::IOlderPathJob {
    QStringList calls;
    void stopProcess() override { calls << "stop"; }
    void pauseProcess() override { calls << "pause"; }
    void resumeProcess() override { calls << "resume"; }
    void bandwidthThrottleChange(const QVariant& v) override { calls << "bandwidth:" + v.toString(); }
    void setFlag(const QString& name, bool on) override { calls << name + (on ? "=1" : "=0"); }
};

struct RecordingControllers : cx::core::IOlderPathControllers {
    QList<std::shared_ptr<RecordingJob>> made;
    QStringList types;
    bool refuse = false;
    std::shared_ptr<cx::core::IOlderPathJob> startBackup(const QString& type, const QVariantMap&) override {
        return make(type);
    }
    std::shared_ptr<cx::core::IOlderPathJob> startRestore(const QString& type, const QVariantMap&) override {
        return make(type);
    }
    std::shared_ptr<cx::core::IOlderPathJob> make(const QString& type) {
        if (refuse) return nullptr;
        types << type;
        made << std::make_shared<RecordingJob>();
        return made.last();
    }
};

struct FakeScheduler : cx::core::ISchedulerServices {
    QStringList set;
    std::pair<QString, QString> owner{"ann", "tester"};
    bool hasCDPController() override { return true; }
    std::pair<QString, QString> cdpControllerOwner() override { return owner; }
    QStringList cdpBackupSetArray() override { return set; }
};

class JobServices : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Profiles other than root's read their files with their own rights.
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        const QString res = dir.filePath("res");
        QDir().mkpath(res);
        ASSERT_TRUE(cx::platform::Plist::writeFile(
            res + "/Localizable.plist",
            QVariantMap{{"TCPPortFile", dir.filePath("run/TCPPort.plist")},
                        {"DaemonTraceFilePath", trace()},
                        {"FDADaemonInfo", dir.filePath("lib/FDADaemonInfo.plist")},
                        {"LastUserLoginDetailsFilePath", "%@/.local/share/caldrix/CxLoginDetails.plist"},
                        {"BackupsetPath", "%@/.local/share/caldrix/%@/Backupset.plist"},
                        {"LocalBackupsetPath", "%@/.local/share/caldrix/%@/LocalBackupset.plist"},
                        {"DeviceInfoPath", dir.filePath("lib/%@/DeviceInfo.plist")},
                        {"MachineAdoptStatus", dir.filePath("lib/%@/MachineAdoptStatus.plist")},
                        {"CurrentJobs", dir.filePath("lib/CurrentJobs.plist")},
                        {"BGFilePath", dir.filePath("lib/BGFile.plist")},
                        {"ApplicationSupportFolderPath", ".local/share/caldrix"},
                        {"EncKeyPath", dir.filePath("lib/%@/EncKey/")},
                        {"RootUserFolder", dir.filePath("lib/%@")},
                        {"ApplicationRootFolderPath", dir.filePath("lib")}}));
        QFile f(dir.filePath("passwd"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        QByteArray passwd;
        for (const char* p : {"tester", "p2", "p3", "p4"}) {
            const QString home = dir.filePath(QStringLiteral("home/") + p);
            QDir().mkpath(home);
            ::chmod(QFile::encodeName(dir.filePath("home")).constData(), 0755);
            ::chmod(QFile::encodeName(home).constData(), 0755);
            const uid_t uid = QByteArray(p) == "tester" ? ::geteuid() : 61000 + passwd.count('\n');
            passwd += QStringLiteral("%1:x:%2:%2::%3:/bin/sh\n").arg(p).arg(uid).arg(home).toUtf8();
        }
        f.write(passwd);
        f.close();
        QFile console(dir.filePath("console"));
        ASSERT_TRUE(console.open(QIODevice::WriteOnly));
        console.write("tester\n");
        console.close();
        qputenv("CALDRIX_RESOURCE_DIR", res.toUtf8());
        qputenv("CALDRIX_PASSWD_FILE", dir.filePath("passwd").toUtf8());
        qputenv("CALDRIX_CONSOLE_USER_FILE", dir.filePath("console").toUtf8());
        cx::foundation::resetLocalizedStringCache();

        controller = std::make_unique<CaldrixDaemonController>(&registry);
        controller->exitProcess = [this](int code) { exits << code; };
        JobSideServices::Links links;
        links.remote = &remote;
        links.enumeration = &enumeration;
        links.scheduler = &scheduler;
        links.startEnumeration = [this](const QVariantMap& r) { starts << r; };
        links.deleteSelections = [this](const QString&, const QString&, const QString&, const QStringList&,
                                        const QStringList& removed) {
            std::lock_guard lock(deletedMutex);
            deletedPaths << removed;
            return deletion;
        };
        links.checksumCreationStatus = [this](const QString&, const QString&, const QString&) { return checksumStatus; };
        links.copyMainDBToCacheDB = [this](const QString& u, const QString& p) { copies << u + "@" + p; };
        links.setShouldSkipCacheDBCheck = [this](bool skip) { skips << skip; };
        links.olderPath = &older;
        jobs = std::make_unique<JobSideServices>(*controller, std::move(links));
        jobs->deleteUpdateDelayMs = 50;
        cx::core::SubsystemLinks sl;
        sl.requests = jobs.get();
        controller->setServices(sl);
        controller->getMacUsers();
        controller->initializeTCPServer();
    }
    void TearDown() override {
        jobs->shutdown();
        controller->setServices({});
        jobs.reset();
        controller.reset();
        for (const char* v : {"CALDRIX_RESOURCE_DIR", "CALDRIX_PASSWD_FILE", "CALDRIX_CONSOLE_USER_FILE"}) qunsetenv(v);
        cx::foundation::resetLocalizedStringCache();
    }
    QString trace() const { return dir.filePath("log/DaemonTrace.log"); }
    QString traceText() const {
        QFile f(trace());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    std::unique_ptr<FrameClient> app(const QString& profile, const QString& user = "ann") {
        auto c = FrameClient::connectTo(controller->listeningPort());
        EXPECT_TRUE(c && c->identify(FrameClient::Role::Application, profile, user));
        pumpUntil([&] { return registry.userLoggedInProfile(profile) == user; });
        // A deduplicating account's application gets its file count on identifying.
        c->waitFor("UpdateFileCount", 2000);
        return c;
    }
    static bool pumpUntil(const std::function<bool()>& done, int ms = 5000) {
        for (QDeadlineTimer t(ms); !done() && !t.hasExpired();) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return done();
    }
    void writeLogin(const QString& profile, const QString& user) {
        const QString path = dir.filePath("home/" + profile + "/.local/share/caldrix/CxLoginDetails.plist");
        QDir().mkpath(QFileInfo(path).path());
        ASSERT_TRUE(cx::platform::Plist::writeFile(path, QVariantMap{{"Username", user}}, cx::platform::PlistFormat::Xml, 0644));
        ::chmod(QFile::encodeName(QFileInfo(path).path()).constData(), 0755);
        ::chmod(QFile::encodeName(dir.filePath("home/" + profile + "/.local/share")).constData(), 0755);
        ::chmod(QFile::encodeName(dir.filePath("home/" + profile + "/.local")).constData(), 0755);
    }
    void writeBackupSet(const QStringList& paths) {
        const QString path = dir.filePath("home/tester/.local/share/caldrix/ann/Backupset.plist");
        QDir().mkpath(QFileInfo(path).path());
        ASSERT_TRUE(cx::platform::Plist::writeFile(path, QVariant(paths)));
    }
    QVariantMap fdaState() const { return cx::platform::Plist::readDictionary(dir.filePath("lib/FDADaemonInfo.plist")); }

    QTemporaryDir dir;
    UserDS registry;
    std::unique_ptr<CaldrixDaemonController> controller;
    std::unique_ptr<JobSideServices> jobs;
    RecordingRemote remote;
    FakeEnumeration enumeration;
    FakeScheduler scheduler;
    RecordingControllers older;
    QList<int> exits;
    QList<QVariantMap> starts;
    std::mutex deletedMutex;
    QStringList deletedPaths;
    JobSideServices::SelectionDeletion deletion = JobSideServices::SelectionDeletion::Deleted;
    int checksumStatus = 0;
    QStringList copies;
    QList<bool> skips;
};

}  // namespace

TEST_F(JobServices, TheAccessCheckAnswersTheApplicationAndRestartsOnlyOnANewGrant) {
    const struct {
        const char* name;
        std::optional<QVariantMap> before;  // none: no state file
        QString probe;
        QVariantMap after;
        int exits;
    } cases[] = {
        {"first check, granted", std::nullopt, "YES", {{"isFDAGrantedForDaemon", "YES"}, {"isDaemonRestarted", "YES"}}, 0},
        {"granted after a recorded refusal", QVariantMap{{"isFDAGrantedForDaemon", "NO"}, {"isDaemonRestarted", "NO"}}, "YES",
         {{"isFDAGrantedForDaemon", "YES"}, {"isDaemonRestarted", "YES"}}, 1},
        {"granted and restarted already", QVariantMap{{"isFDAGrantedForDaemon", "YES"}, {"isDaemonRestarted", "YES"}}, "YES",
         {{"isFDAGrantedForDaemon", "YES"}, {"isDaemonRestarted", "YES"}}, 0},
        {"access missing", QVariantMap{{"isFDAGrantedForDaemon", "YES"}, {"isDaemonRestarted", "YES"}}, "NO",
         {{"isFDAGrantedForDaemon", "NO"}, {"isDaemonRestarted", "NO"}}, 0},
        {"state without the restart key", QVariantMap{{"isFDAGrantedForDaemon", "NO"}}, "YES",
         {{"isFDAGrantedForDaemon", "YES"}, {"isDaemonRestarted", "YES"}}, 0},
    };
    auto client = app("tester");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exits.clear();
        QFile::remove(dir.filePath("lib/FDADaemonInfo.plist"));
        if (c.before) {
            QDir().mkpath(dir.filePath("lib"));
            ASSERT_TRUE(cx::platform::Plist::writeFile(dir.filePath("lib/FDADaemonInfo.plist"), *c.before));
        }
        jobs->accessProbe = [&c](const QString&, bool) { return c.probe; };
        jobs->CheckFullDiskAccessPermissionOfDaemon({{"profileName", "tester"}, {"caldrixUserName", "ann"}});
        auto frame = client->waitFor("FullDiskAccessCheck");
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->data.toObject().value("IsDaemonFullDiskAccess").toString(), c.probe);
        // Both application writers answer; the second targets the console user's profile, this one.
        ASSERT_TRUE(client->waitFor("FullDiskAccessCheck"));
        EXPECT_EQ(fdaState(), c.after);
        ASSERT_EQ(exits.size(), c.exits);
        if (c.exits) EXPECT_EQ(exits.first(), 0);
    }
}

TEST_F(JobServices, AStateFileThatIsNoPlistIsTracedAndReplacedWithoutARestart) {
    QDir().mkpath(dir.filePath("lib"));
    QFile f(dir.filePath("lib/FDADaemonInfo.plist"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a plist");
    f.close();
    jobs->accessProbe = [](const QString&, bool) { return QStringLiteral("YES"); };
    jobs->CheckFullDiskAccessPermissionOfDaemon({{"profileName", "tester"}, {"caldrixUserName", "ann"}});
    EXPECT_TRUE(exits.isEmpty());
    EXPECT_EQ(fdaState().value("isFDAGrantedForDaemon").toString(), "YES");
}

TEST_F(JobServices, TheUninstallScriptEndsTheDaemonOnlyWhenItRan) {
    QStringList ran;
    jobs->uninstallScriptRunner = [&](const QString& program, const QStringList&) {
        ran << program;
        return 0;
    };
    // A script below /tmp (writable by everyone) or none at all: not run, the daemon goes on.
    QFile f(dir.filePath("res/CxAppUninstaller.sh"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    ::chmod(QFile::encodeName(f.fileName()).constData(), 0755);
    EXPECT_FALSE(jobs->executeUninstallerScript("CxAppUninstaller"));
    EXPECT_FALSE(jobs->executeUninstallerScript("Absent"));
    EXPECT_TRUE(ran.isEmpty());
    EXPECT_TRUE(exits.isEmpty());

    if (::geteuid() != 0) GTEST_SKIP() << "a trusted script needs root-owned folders";
    // Below root's home every folder is root's and closed to others.
    QTemporaryDir trusted(QDir::homePath() + "/cx-res-XXXXXX");
    ASSERT_TRUE(trusted.isValid());
    ::chmod(QFile::encodeName(trusted.path()).constData(), 0755);
    const QString script = trusted.filePath("CxAppUninstaller.sh");
    QFile g(script);
    ASSERT_TRUE(g.open(QIODevice::WriteOnly));
    g.close();
    ::chmod(QFile::encodeName(script).constData(), 0755);
    const QByteArray before = qgetenv("CALDRIX_RESOURCE_DIR");
    qputenv("CALDRIX_RESOURCE_DIR", trusted.path().toUtf8());
    const bool ok = jobs->executeUninstallerScript("CxAppUninstaller");
    qputenv("CALDRIX_RESOURCE_DIR", before);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ran, QStringList{script});
    EXPECT_EQ(exits, QList<int>{0});
}

TEST_F(JobServices, TheMonitorMessageCountsAnyListingErrorAsMissingAccess) {
    EXPECT_EQ(JobSideServices::probeAccess("tester", true), "YES");
    EXPECT_EQ(JobSideServices::probeAccess("nobody-here", true), "NO");
    EXPECT_EQ(JobSideServices::probeAccess("nobody-here", false), "YES");
    auto monitor = FrameClient::connectTo(controller->listeningPort());
    ASSERT_TRUE(monitor && monitor->identify(FrameClient::Role::Monitor, "tester", "ann"));
    pumpUntil([&] { return !monitor->framesOfType("ResetProfileUser").isEmpty(); });
    std::optional<bool> anyError;
    jobs->accessProbe = [&](const QString&, bool any) {
        anyError = any;
        return QStringLiteral("YES");
    };
    jobs->senndFDAMessageToMonitor({{"profileName", "tester"}, {"caldrixUserName", "ann"}});
    EXPECT_EQ(anyError, std::optional<bool>(true));
    auto frame = monitor->waitFor("FDAMessage");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data.toObject().value("IsDaemonFullDiskAccess").toString(), "YES");
}

TEST_F(JobServices, SyncStopGoesToTheAccountsOtherProfilesOnly) {
    writeLogin("tester", "ann");
    writeLogin("p2", "ann");
    writeLogin("p3", "ann");
    writeLogin("p4", "bob");
    controller->getMacUsers();
    // The profiles are the local users (a root "tester" is none of them).
    const QStringList ofAnn = jobs->profilesOfUser("ann");
    EXPECT_TRUE(ofAnn.contains("p2") && ofAnn.contains("p3") && !ofAnn.contains("p4")) << ofAnn.join(',').toStdString();
    auto a1 = app("tester");
    auto a2 = app("p2");
    auto a3 = app("p3");
    auto b4 = app("p4", "bob");
    jobs->stopSyncForUserlogginProfileName("ann", "tester");
    for (auto* c : {a2.get(), a3.get()}) {
        auto frame = c->waitFor("StopSyncOnLogout");
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->data.toObject().value("UserName").toString(), "ann");
    }
    a1->pump(100);
    b4->pump(0);
    EXPECT_TRUE(a1->framesOfType("StopSyncOnLogout").isEmpty());
    EXPECT_TRUE(b4->framesOfType("StopSyncOnLogout").isEmpty());
    EXPECT_EQ(traceText().count("StopSync message sent to App"), 2);

    // The enumeration restart starts each of those profiles once.
    jobs->reStartEnumerationForUser("ann");
    ASSERT_EQ(starts.size(), ofAnn.size());
    EXPECT_EQ(starts.first().value("Username").toString(), "ann");
    EXPECT_EQ(starts.first().value("BackupsetType").toString(), "Online");
}

TEST_F(JobServices, AdoptionOfThisDeviceStopsTheChannelsAndLogsTheAccountOut) {
    QDir().mkpath(dir.filePath("lib/ann"));
    ASSERT_TRUE(cx::platform::Plist::writeFile(dir.filePath("lib/ann/DeviceInfo.plist"),
                                               QVariantMap{{"device_id", "dev-1"}, {"server_root", "r"}}));
    auto client = app("tester");
    // Another device's adoption: only the trace.
    jobs->stopAllOperationOnMachineAdoptforUser("ann", "dev-2", true);
    EXPECT_TRUE(traceText().contains("Device id doesn't match.Hence, not stopping channels"));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("lib/ann/MachineAdoptStatus.plist")));

    controller->stopAllOperationOnMachineAdoptforUserandDeviceIDisFromEngineOperation("ann", "dev-1", true);
    ASSERT_TRUE(client->waitFor("logoutOnAdopt"));
    EXPECT_EQ(cx::platform::Plist::readDictionary(dir.filePath("lib/ann/MachineAdoptStatus.plist")),
              (QVariantMap{{"IsMachineAdopted", "YES"}, {"IsFromEngineOperation", "YES"}}));
    jobs->waitForBackgroundWork();
    EXPECT_EQ(remote.seen(), (QStringList{"connected:ann", "admin:ann"}));
    // A second notice keeps the first record.
    jobs->stopAllOperationOnMachineAdoptforUser("ann", "dev-1", false);
    EXPECT_EQ(cx::platform::Plist::readDictionary(dir.filePath("lib/ann/MachineAdoptStatus.plist")).value("IsFromEngineOperation"),
              "YES");
    EXPECT_TRUE(client->framesOfType("logoutOnAdopt").size() >= 1);
    // No device file: only an empty id is this device.
    jobs->stopAllOperationOnMachineAdoptforUser("bob", "x", false);
    EXPECT_EQ(traceText().count("Device id doesn't match"), 2);
    jobs->stopAllOperationOnMachineAdoptforUser("../evil", "", false);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("lib/evil")));
}

TEST_F(JobServices, RemovedSelectionsLeaveTheDatabaseWithOneFileCountUpdate) {
    writeBackupSet({"/data/a", "/data/b", "/data/a"});
    enumeration.exists = true;
    auto client = app("tester");
    jobs->addMessageHandlers(controller->messageHandlers());
    ASSERT_TRUE(client->send("DeleteOperation", QJsonObject{{"Profile", "tester"},
                                                             {"UserName", "ann"},
                                                             {"BackupsetType", "Online"},
                                                             {"Delete", QJsonArray{"/data/c", "relative/x", "/data/../etc"}}}));
    auto frame = client->waitFor("UpdateFileCount");
    ASSERT_TRUE(frame);
    const QJsonObject data = frame->data.toObject();
    EXPECT_EQ(data.value("deleteAction").toString(), "deleteAction");
    EXPECT_EQ(data.value("fileCount").toInt(-1), 0);
    EXPECT_EQ(data.value("UserName").toString(), "ann");
    {
        std::lock_guard lock(deletedMutex);
        EXPECT_EQ(deletedPaths, QStringList{"/data/c"});
    }
    EXPECT_TRUE(starts.isEmpty());
    // The next update carries no delete action.
    jobs->updateFileDetailsClient("tester", "ann", "Online");
    auto next = client->waitFor("UpdateFileCount");
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->data.toObject().contains("deleteAction"));
}

TEST_F(JobServices, RemovedSelectionsDuringAWalkRestartTheEnumeration) {
    const struct {
        const char* name;
        bool exists, running;
        QStringList set;
    } cases[] = {
        {"walk running", true, true, {"/data/a"}},
        {"no enumerator", false, false, {"/data/a"}},
        {"empty backup set", true, false, {}},
    };
    auto client = app("tester");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        starts.clear();
        enumeration.exists = c.exists;
        enumeration.running = c.running;
        writeBackupSet(c.set);
        const QVariantMap request{{"Profile", "tester"}, {"UserName", "ann"}, {"BackupsetType", "Online"}, {"Delete", QStringList{"/data/a"}}};
        jobs->deleteFilesDB(request);
        auto frame = client->waitFor("UpdateFileCount");
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->data.toObject().value("deleteAction").toString(), "deleteAction");
        EXPECT_EQ(frame->data.toObject().value("backuptype").toString(), "Online");
        ASSERT_EQ(starts.size(), 1);
        EXPECT_EQ(starts.first(), request);
    }
}

TEST_F(JobServices, AFailedDeletionSendsNothing) {
    writeBackupSet({"/data/a"});
    enumeration.exists = true;
    deletion = JobSideServices::SelectionDeletion::Failed;
    auto client = app("tester");
    const auto before = client->framesOfType("UpdateFileCount").size();
    jobs->deleteFilesDB({{"Profile", "tester"}, {"UserName", "ann"}, {"BackupsetType", "Online"}, {"Delete", QStringList{"/data/a"}}});
    jobs->waitForBackgroundWork();
    client->pump(200);
    EXPECT_EQ(client->framesOfType("UpdateFileCount").size(), before);
    EXPECT_TRUE(traceText().contains("stay in the database"));
}

TEST_F(JobServices, ScanningStatusNamesItsState) {
    auto client = app("tester");
    jobs->sendScanningStatusprofileNameloggedUserNameshouldStopisDBUpdate("Online", "tester", "ann", false, false);
    jobs->sendScanningStatusprofileNameloggedUserNameshouldStopisDBUpdate("Online", "tester", "ann", true, false);
    jobs->sendScanningStatusprofileNameloggedUserNameshouldStopisDBUpdate("Online", "tester", "ann", true, true);
    QStringList states;
    for (int i = 0; i < 3; ++i) {
        auto f = client->waitFor("scanningStatus");
        ASSERT_TRUE(f);
        states << f->data.toObject().value("state").toString();
    }
    EXPECT_EQ(states, (QStringList{"start", "stop", "dbCleaning"}));
}

TEST_F(JobServices, TheCacheCheckIsSkippedOnlyWhenTheNewSetSharesNothingWithTheOld) {
    const struct {
        const char* name;
        QStringList before, after;
        bool skip;
    } cases[] = {
        {"[A,B] to [B,C]", {"/A", "/B"}, {"/B", "/C"}, false},
        {"[A] to [C]", {"/A"}, {"/C"}, true},
        {"unchanged", {"/A"}, {"/A"}, false},
    };
    checksumStatus = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        skips.clear();
        copies.clear();
        scheduler.set = c.before;
        writeBackupSet(c.after);
        jobs->updateCacheDBSkipforProfile("ann", "tester");
        EXPECT_EQ(skips, QList<bool>{c.skip});
        EXPECT_EQ(copies.size(), c.skip ? 0 : 1);
    }
    // Another account's controller, or none watching anything: nothing decided.
    skips.clear();
    scheduler.owner = {"bob", "tester"};
    jobs->updateCacheDBSkipforProfile("ann", "tester");
    scheduler.owner = {"ann", "tester"};
    scheduler.set.clear();
    jobs->updateCacheDBSkipforProfile("ann", "tester");
    EXPECT_TRUE(skips.isEmpty());
}

TEST_F(JobServices, AnOlderPathBackupStartsOnceAndLaterStatesReachItsController) {
    auto client = app("tester");
    jobs->addMessageHandlers(controller->messageHandlers());
    const QJsonObject start{{"JobType", "IntBackup"}, {"State", "Start"}, {"Profile", "tester"}, {"UserName", "ann"}};
    ASSERT_TRUE(client->send("BackupRestore", start));
    ASSERT_TRUE(client->send("BackupRestore", start));
    QJsonObject pause = start;
    pause["State"] = "Pause";
    ASSERT_TRUE(client->send("BackupRestore", pause));
    ASSERT_TRUE(pumpUntil([&] { return !older.made.isEmpty() && older.made.first()->calls.contains("pause"); }));
    EXPECT_EQ(older.made.size(), 1);
    const QVariantMap jobsRecord = cx::core::RunningJobsRecord::read(dir.filePath("lib/CurrentJobs.plist"));
    EXPECT_EQ(jobsRecord.value("DaemonJobs").toMap().value("ann").toMap(), (QVariantMap{{"IntBackup", "tester"}}));

    controller->coreFlags().isVerifyNowButtonPressed = true;
    jobs->olderPath().checkForBackup({{"JobType", "IntBackup"}, {"State", "Stop"}, {"UserName", "ann"}, {"BackupSetChanged", 1}});
    jobs->olderPath().checkForBackup({{"JobType", "IntBackup"}, {"State", "BandwidthChanged"}, {"UserName", "ann"}, {"Bandwidthvalue", 40}});
    EXPECT_EQ(older.made.first()->calls,
              (QStringList{"pause", "BackupSetChange=1", "VerifyNow=1", "stop", "bandwidth:40"}));
    EXPECT_FALSE(controller->coreFlags().isVerifyNowButtonPressed);

    jobs->olderPath().jobFinished("ann", "IntBackup", "tester");
    EXPECT_FALSE(jobs->olderPath().hasJob("ann", "IntBackup"));
    EXPECT_TRUE(cx::core::RunningJobsRecord::read(dir.filePath("lib/CurrentJobs.plist")).value("DaemonJobs").toMap().isEmpty());
}

TEST_F(JobServices, ABackupAboutToRestartIsOnlyAnnouncedUntilTheRestartRequest) {
    auto client = app("tester");
    controller->coreFlags().backupWillRestart = true;
    const QVariantMap start{{"JobType", "IntBackup"}, {"State", "Start"}, {"Profile", "tester"}, {"UserName", "ann"}};
    jobs->olderPath().checkForBackup(start);
    ASSERT_TRUE(client->waitFor("BackupWillRestart"));
    EXPECT_TRUE(older.made.isEmpty());
    QVariantMap restart = start;
    restart.insert("ResetBackupFlag", 1);
    jobs->olderPath().checkForBackup(restart);
    EXPECT_EQ(older.made.size(), 1);
    EXPECT_FALSE(controller->coreFlags().backupWillRestart);
}

TEST_F(JobServices, RefusedOlderPathJobsAnswerAndLeaveNoRunningJob) {
    auto client = app("tester");
    const QString permissions = dir.filePath("home/tester/.local/share/caldrix/localDrivesPermissions.plist");
    QDir().mkpath(QFileInfo(permissions).path());
    ASSERT_TRUE(cx::platform::Plist::writeFile(permissions, QVariantMap{{"Forbidden", 0}, {"Allowed", 1}}));
    auto local = [](const char* drive) {
        return QVariantMap{{"JobType", "IntLocalBackup"}, {"State", "Start"}, {"Profile", "tester"}, {"UserName", "ann"}, {"DriveName", drive}};
    };
    jobs->olderPath().checkForBackup(local("Forbidden"));
    EXPECT_TRUE(older.made.isEmpty());
    jobs->olderPath().checkForBackup(local("../etc"));
    auto refused = client->waitFor("Progress");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->object.value("State").toString(), "FailWithError");
    EXPECT_TRUE(older.made.isEmpty());
    jobs->olderPath().checkForBackup({{"JobType", "Mystery"}, {"State", "Start"}, {"Profile", "tester"}, {"UserName", "ann"}});
    EXPECT_TRUE(traceText().contains("unknown job type \"Mystery\""));

    // A job type no controller here runs: answered, and not left in the running jobs.
    older.refuse = true;
    jobs->olderPath().checkForBackup({{"JobType", "IntRestore"}, {"State", "Start"}, {"Profile", "tester"}, {"UserName", "ann"}});
    auto failed = client->waitFor("Progress");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->object.value("operation").toString(), "IntRestore");
    EXPECT_EQ(failed->object.value("State").toString(), "FailWithError");
    EXPECT_TRUE(cx::core::RunningJobsRecord::read(dir.filePath("lib/CurrentJobs.plist")).value("DaemonJobs").toMap().isEmpty());
    older.refuse = false;
    jobs->olderPath().checkForBackup(local("Allowed"));
    EXPECT_EQ(older.types, QStringList{"IntLocalBackup"});
}

TEST_F(JobServices, ARestoreIgnoresPauseAndStopsOnRequest) {
    jobs->olderPath().checkForBackup({{"JobType", "VersionRestore"}, {"State", "Start"}, {"Profile", "tester"}, {"UserName", "ann"}});
    ASSERT_TRUE(jobs->olderPath().hasJob("ann", "IntRestore"));
    jobs->olderPath().checkForBackup({{"JobType", "IntRestore"}, {"State", "Pause"}, {"UserName", "ann"}});
    jobs->olderPath().checkForBackup({{"JobType", "IntRestore"}, {"State", "Stop"}, {"UserName", "ann"}});
    EXPECT_EQ(older.made.first()->calls, QStringList{"stop"});
    EXPECT_TRUE(traceText().contains("\"Pause\" ignored for the restore of ann"));
}

TEST_F(JobServices, ASecondBackupNoticeLeavesTheRecordUnchanged) {
    auto& o = jobs->olderPath();
    o.notifyDaemonWithOpCodeforbackupsetforUserinProfile("bckp", QStringList{"/a"}, "ann", "tester");
    o.notifyDaemonWithOpCodeforbackupsetforUserinProfile("bckp", QStringList{"/b"}, "ann", "tester");
    o.notifyDaemonWithOpCodeforbackupsetforUserinProfile("othr", std::nullopt, "bob", "tester");
    const QVariantMap record = cx::platform::Plist::readDictionary(dir.filePath("lib/BGFile.plist"));
    EXPECT_EQ(record.value("Users").toStringList(), (QStringList{"ann", "bob"}));
    EXPECT_EQ(record.value("ann").toMap().value("OpCode").toString(), "bckp");
    EXPECT_EQ(record.value("ann").toMap().value("backupset").toStringList(), QStringList{"/a"});
    EXPECT_FALSE(record.contains("bob"));
    QFileInfo info(dir.filePath("lib/BGFile.plist"));
    EXPECT_EQ(int(info.permissions() & (QFile::WriteOther | QFile::ReadOther)), int(QFile::ReadOther));
}

TEST_F(JobServices, KeyChecksumsAgreeOnlyWhenAllFourFilesMatch) {
    auto& o = jobs->olderPath();
    // The key folder's path and the file names are joined as they are.
    const QString key = dir.filePath("lib/ann/EncKey");
    QDir().mkpath(dir.filePath("lib/ann"));
    QFile k(key + "ENCL");
    ASSERT_TRUE(k.open(QIODevice::WriteOnly));
    k.write("secret key");
    k.close();
    EXPECT_FALSE(o.validateCheckSums("ann"));  // nothing written yet
    o.createTempCheckSums("ann");
    QFile::copy(key + "ENCLTEMP.chk", key + "ENCL.chk");
    // The application's file, in its user's folder of the account.
    const auto owner = cx::platform::UserDatabase::byName("tester");
    ASSERT_TRUE(owner);
    QString why;
    ASSERT_TRUE(cx::core::AccountOwners(dir.filePath("lib/AccountOwners.plist")).bind("ann", owner->uid, &why)) << why.toStdString();
    const QString own = cx::core::accountUserFilesFolder("ann", owner->uid);
    QDir().mkpath(own);
    QFile::copy(dir.filePath("lib/ann/anntemp.chk"), own + "/ann.chk");
    EXPECT_TRUE(o.validateCheckSums("ann"));
    QFile::remove(own + "/ann.chk");
    EXPECT_FALSE(o.validateCheckSums("ann"));
    EXPECT_FALSE(o.validateCheckSums("../ann"));
}

TEST(DashboardItems, ItemsKeepTheirAttributeOrderAndEscaping) {
    const QString prep = cx::core::progressItemXml({.desc = "MSG_PREP_FILE_LIST", .opType = "0", .username = "ann", .prgtype = "1"});
    EXPECT_EQ(prep, "<item desc=\"MSG_PREP_FILE_LIST\" fname=\"\" type=\"\" fsize=\"\" cumsize=\"\" totrfsize=\"\" trfrate=\"\" "
                    "totpers=\"\" telapse=\"\" tleft=\"\" bckstart=\"0\" opType=\"0\" username=\"ann\" prgtype=\"1\" />");
    const QString item = cx::core::updateProgressInPresistance(
        {{"tansferMode", "[Incremental backup]"}, {"filename", "a&b<c>\"d'.txt"}, {"Remotefilesize", "10"}}, "0", "1",
        "ann: Someone Else");
    EXPECT_TRUE(item.contains("fname=\"a&amp;b&lt;c&gt;&quot;d&#39;.txt\"")) << item.toStdString();
    EXPECT_TRUE(item.contains(" type=\"2\" "));
    EXPECT_TRUE(item.contains(" username=\"ann\" "));
    const struct {
        const char* mode;
        const char* code;
    } modes[] = {{"[Full restore]", "1"}, {"[Full backup]", "1"}, {"Full", "1"}, {"[Incremental Restore]", "2"},
                 {"INCREMENTAL", "2"}, {"[Sync File]", "4"}, {"other", ""}};
    for (const auto& m : modes) EXPECT_EQ(cx::core::transferModeCode(m.mode), m.code) << m.mode;
}

TEST(DashboardItems, AStopLeavesOnlyItsItemQueuedAndReportsABlockedProfile) {
    RecordingRemote remote;
    cx::core::DashboardProgress dashboard(remote);
    QList<QVariantMap> blocked;
    const int token = cx::platform::NotificationCenter::defaultCenter().addObserver(
        "profileBlocked", [&](const cx::platform::Notification& n) { blocked << n.userInfo; });
    const QVariantMap info{{"profileName", "tester"}, {"opType", "0"}, {"userName", "ann"}, {"pType", "1"}};

    // No channel: nothing queued, nothing posted.
    EXPECT_TRUE(dashboard.interactivePreparingList({}, info));
    dashboard.stopProgressChannel({.isBackupCancel = true}, "0", "1", "tester", "ann");
    EXPECT_TRUE(remote.queues.isEmpty());
    EXPECT_TRUE(blocked.isEmpty());

    remote.channelProfiles << "tester";
    EXPECT_TRUE(dashboard.interactivePreparingList({}, QVariantMap{{"profileName", "tester"}, {"opType", "0"}, {"userName", "ann"}}));
    EXPECT_TRUE(remote.queues.value("tester").isEmpty());  // three keys: nothing
    EXPECT_TRUE(dashboard.interactivePreparingList({}, info));
    EXPECT_TRUE(dashboard.interactivePreparingList({}, info));
    EXPECT_EQ(remote.queues.value("tester").size(), 2);
    EXPECT_FALSE(dashboard.interactivePreparingList({.filesEnumerationDone = true}, info));
    EXPECT_EQ(remote.queues.value("tester").size(), 2);

    dashboard.stopProgressChannel({.failureCount = 0}, "0", "1", "tester", "ann");
    ASSERT_EQ(remote.queues.value("tester").size(), 1);
    EXPECT_TRUE(remote.queues.value("tester").first().startsWith("<item desc=\"?stop\""));
    dashboard.stopProgressChannel({.isBackupCancel = true}, "0", "1", "tester", "ann");
    dashboard.stopProgressChannel({.isRestore = true, .isBackupCancel = true}, "2", "1", "tester", "ann");
    cx::platform::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_EQ(blocked.size(), 2);
    EXPECT_EQ(blocked.at(0).value("Status").toString(), "0");
    EXPECT_EQ(blocked.at(1).value("Status").toString(), "1");
    EXPECT_EQ(blocked.at(1).value("Type").toString(), "BackupStatus");
    EXPECT_EQ(blocked.at(1).value("Profile").toString(), "tester");
}

TEST(DateTexts, MonthDayYearTimesBecomeWholeSecondsSince1970) {
    EXPECT_FALSE(JobSideServices::convertDateFormatToUnix(std::nullopt));
    const QDateTime local(QDate(2026, 3, 3), QTime(17, 0, 5));
    EXPECT_EQ(JobSideServices::convertDateFormatToUnix(QStringLiteral("03-03-2026 17:00:05")),
              QString::number(local.toSecsSinceEpoch()));
    EXPECT_EQ(JobSideServices::convertDateFormatToUnix(QStringLiteral("garbage")), QStringLiteral("0"));
    const QDateTime early(QDate(1969, 12, 31), QTime(0, 0, 0));
    EXPECT_EQ(JobSideServices::convertDateFormatToUnix(QStringLiteral("12-31-1969 00:00:00")),
              QString::number(early.toSecsSinceEpoch()));
}

TEST(DateTexts, AScheduleTimeWithThe24HourClockForced) {
    const QDateTime fivePm(QDate(2026, 3, 3), QTime(17, 0));
    EXPECT_EQ(JobSideServices::scheduleTimeString(fivePm, true), "03/03/2026 17:00");
    EXPECT_TRUE(JobSideServices::scheduleTimeString(fivePm, false).startsWith("03/03/2026 05:00"));
}
