#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "common/ScheduleItem.h"
#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "daemon/scheduler/CaldrixSchedulerController.h"
#include "daemon/scheduler/SchedulerDates.h"
#include "tests/daemon/foundation/account_sandbox.h"

using cx::CaldrixScheduleItem;
using cx::ScheduleArchive;
using cx::platform::FakeClock;
using cx::platform::Plist;
using cx::scheduler::CaldrixSchedulerController;
using cx::scheduler::ScheduleOwner;

namespace {

// Dates are local time in a zone with daylight saving (2026-03-29 02:00 -> 03:00).
const bool kZone = [] {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    return true;
}();

QDateTime at(int y, int mo, int d, int h, int mi, int s = 0) { return QDateTime(QDate(y, mo, d), QTime(h, mi, s)); }

struct FakeHost : cx::scheduler::SchedulerHost {
    QList<ScheduleOwner> owners;
    bool network = true, battery = false, monitor = true;
    QVariantMap batteryInfo;
    int kind = 0;
    QSet<int> busySlots;
    std::optional<QString> confirmation;
    QList<QVariantMap> started, uploadRates;
    QList<std::pair<QVariantMap, int>> stopped;
    struct Skip {
        QString error;
        bool add;
        int type;
        CaldrixScheduleItem item;
    };
    QList<Skip> skips;
    QList<std::pair<int, QString>> failures;
    int halts = 0, questions = 0, monitorMessages = 0;
    QList<QDateTime> wakes;

    QList<ScheduleOwner> scheduleOwners() override { return owners; }
    bool isNetworkReachable() override { return network; }
    bool isBatteryPresent() override { return battery; }
    QVariantMap batteryDetails() override { return batteryInfo; }
    int accountKind(const QString&) override { return kind; }
    void startScheduleOperationWithDetails(const QVariantMap& d) override { started.append(d); }
    void stopOperationForOpDetailswithCancellationType(const QVariantMap& d, int t) override { stopped.append({d, t}); }
    bool doesOperationExistForUseroperationType(const QString&, int type) override { return busySlots.contains(type); }
    void writeLogsForScheduleOperationSkip(const CaldrixScheduleItem& item, const QString& e, bool add, int type) override {
        skips.append({e, add, type, item});
    }
    void recordScheduleFailure(const CaldrixScheduleItem&, int status, const QString& m) override {
        failures.append({status, m});
    }
    std::optional<QString> confirmAccount(const CaldrixScheduleItem&, const QString&, const QString&) override {
        return confirmation;
    }
    void fetchAndUpdateUploadTransferRateForUserandProfile(const QString& a, const QString& p) override {
        uploadRates.append({{"account", a}, {"profile", p}});
    }
    bool isMonitorRunning() override { return monitor; }
    void sendToMonitors(const QJsonObject& m, int tag) override {
        if (m.value("type").toString() == "Shutdown" && tag == 100) ++monitorMessages;
    }
    void shutdownQuestionAsked(qint64) override { ++questions; }
    void haltMachine() override { ++halts; }
    bool wakeSystemAt(const QDateTime& t) override {
        wakes.append(t);
        return true;
    }
};

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)kZone;
        uid = ::geteuid() == 0 ? 63101 : ::getuid();
        home = box.addUser("alice", int(uid));
        for (const QString& d : {home + "/.local", home + "/.local/share", home + "/.local/share/caldrix",
                                 home + "/.local/share/caldrix/acct", home + "/.config"}) {
            QDir().mkpath(d);
            ::chown(QFile::encodeName(d).constData(), uid, uid);
        }
        box.setKey("SchedulerSettingsFile", "%@/.local/share/caldrix/SchedulerSettings.archive");
        box.setKey("SchedulerState", box.root + "/app/SchedulerState.txt");
        box.setKey("SchedulerStatusFilePath", box.root + "/app/SchedulerStatus.txt");
        box.setKey("RootUserFolder", box.root + "/app/%@");
        box.setKey("UserFolder", "%@/.local/share/caldrix/%@");
        box.setKey("NotificationDetailsRootFilePath", box.root + "/app/%@/NotificationDetails.plist");
        box.setKey("ApplicationUserDefault", "%@/.config/UserDefaults.plist");
        box.setKey("DestinationDrivePath", "%@/.local/share/caldrix/%@/DestinationDrive.txt");
        box.setKey("ExpressDestinationDrivePath", "%@/.local/share/caldrix/%@/ExpressDestinationDrive.txt");
        box.setKey("DatabaseReIndexingStatusPath", box.root + "/app/ReIndexing.plist");
        box.setKey("UserDetailsPath", box.root + "/app/%@/UserDetails.plist");
        box.setKey("ScheduleTraceFilePath", box.root + "/logs/schedule.log");
        box.setKey("LogoutStatePath", box.root + "/app/LogoutState.plist");
        QDir().mkpath(box.root + "/app/acct");
        host.owners = {ScheduleOwner{"alice", home, uid}};
        archive = home + "/.local/share/caldrix/SchedulerSettings.archive";
        cx::platform::Clock::setInstance(&clock);
    }
    void TearDown() override { cx::platform::Clock::setInstance(nullptr); }

    CaldrixScheduleItem item(int frequency, const QDateTime& t, int backupType = 0) {
        CaldrixScheduleItem i;
        i.frequency = frequency;
        i.scheduleTime = t;
        i.backupType = backupType;
        i.caldrixUserName = "acct";
        i.username = "acct: alice";
        i.profileName = "alice";
        return i;
    }
    void store(const QList<CaldrixScheduleItem>& items) {
        ScheduleArchive::write(archive, items);
        ::chown(QFile::encodeName(archive).constData(), uid, uid);
    }
    QList<CaldrixScheduleItem> items() { return ScheduleArchive::read(archive).items; }
    void writeUserDefaults(const QVariantMap& entry) {
        const QString p = home + "/.config/UserDefaults.plist";
        Plist::writeFile(p, QVariantMap{{"acct", entry}});
        ::chown(QFile::encodeName(p).constData(), uid, uid);
    }
    void writeUserText(const QString& path, const QByteArray& text) {
        cx::test::AccountSandbox::writeText(path, text);
        ::chown(QFile::encodeName(path).constData(), uid, uid);
    }

    cx::test::AccountSandbox box;
    uid_t uid = 0;
    QString home, archive;
    FakeClock clock{at(2026, 6, 10, 12, 0)};
    FakeHost host;
};

}  // namespace

// ---------------------------------------------------------------- dates

TEST(SchedulerDates, DueWindow) {
    const QDateTime t = at(2026, 6, 10, 10, 0);
    const struct {
        int frequency;
        qint64 afterSeconds;
        bool due;
    } cases[] = {{1, 15 * 60 + 59, true}, {1, 16 * 60, false}, {2, 60 * 60 + 59, true}, {2, 61 * 60, false},
                 {2, -30, false},         {2, 0, true},        {5, 30, true}};
    for (const auto& c : cases) {
        CaldrixScheduleItem i;
        i.frequency = c.frequency;
        i.scheduleTime = t;
        EXPECT_EQ(cx::scheduler::isInDueWindow(i, t.addSecs(c.afterSeconds)), c.due) << c.frequency << " " << c.afterSeconds;
    }
}

TEST(SchedulerDates, NextRunTable) {
    (void)kZone;
    const struct {
        const char* name;
        int frequency;
        qint64 step;
        QVariantList days;
        QDateTime time, now, expected;
    } cases[] = {
        {"hourly every hour", 1, 0, {}, at(2026, 6, 10, 10, 0), at(2026, 6, 10, 12, 20), at(2026, 6, 10, 13, 0)},
        {"hourly step 3", 1, 3, {}, at(2026, 6, 10, 10, 0), at(2026, 6, 10, 12, 20), at(2026, 6, 10, 13, 0)},
        {"hourly step 3, days behind, lands after now", 1, 3, {}, at(2026, 6, 7, 10, 0), at(2026, 6, 10, 12, 20),
         at(2026, 6, 10, 13, 0)},
        {"hourly on the hour does not run twice", 1, 0, {}, at(2026, 6, 10, 10, 0), at(2026, 6, 10, 12, 0),
         at(2026, 6, 10, 13, 0)},
        {"daily same day", 2, 0, {}, at(2026, 6, 10, 9, 0), at(2026, 6, 10, 9, 40), at(2026, 6, 11, 9, 0)},
        {"daily three days missed", 2, 0, {}, at(2026, 6, 7, 9, 0), at(2026, 6, 10, 12, 0), at(2026, 6, 11, 9, 0)},
        {"daily across the spring change keeps the wall time", 2, 0, {}, at(2026, 3, 28, 2, 30), at(2026, 3, 28, 3, 0),
         at(2026, 3, 29, 3, 30)},
        {"daily across the autumn change", 2, 0, {}, at(2026, 10, 24, 8, 0), at(2026, 10, 24, 9, 0),
         at(2026, 10, 25, 8, 0)},
        // 2026-06-08 is a Monday.
        {"weekdays Monday to Wednesday", 5, 0, {qint64(1), qint64(3)}, at(2026, 6, 8, 8, 0), at(2026, 6, 8, 8, 40),
         at(2026, 6, 10, 8, 0)},
        {"weekdays Wednesday to Monday, days as texts", 5, 0, {QString("1"), QString("3")}, at(2026, 6, 10, 8, 0),
         at(2026, 6, 10, 8, 40), at(2026, 6, 15, 8, 0)},
        {"weekdays, empty list", 5, 0, {}, at(2026, 6, 8, 8, 0), at(2026, 6, 8, 8, 40), at(2026, 6, 16, 8, 0)},
        {"weekdays, candidate just passed is not repeated", 5, 0, {qint64(3)}, at(2026, 6, 3, 8, 0),
         at(2026, 6, 10, 8, 0, 30), at(2026, 6, 17, 8, 0)},
        {"unknown frequency unchanged", 42, 0, {}, at(2026, 6, 8, 8, 0), at(2026, 6, 10, 12, 0), at(2026, 6, 8, 8, 0)},
        {"none unchanged", 6, 0, {}, at(2026, 6, 8, 8, 0), at(2026, 6, 10, 12, 0), at(2026, 6, 8, 8, 0)},
    };
    for (const auto& c : cases) {
        CaldrixScheduleItem i;
        i.frequency = c.frequency;
        i.selectHourTime = c.step;
        i.selectedDaysForSchedule = c.days;
        i.scheduleTime = c.time;
        EXPECT_EQ(cx::scheduler::scheduleTimeAfterRun(i, c.now), c.expected) << c.name;
    }
}

TEST(SchedulerDates, CrossedTimesAndMonthly) {
    FakeClock clock(at(2026, 6, 10, 12, 0));
    cx::platform::Clock::setInstance(&clock);
    CaldrixScheduleItem i;
    i.frequency = 2;
    i.scheduleTime = at(2026, 6, 1, 14, 0);
    EXPECT_EQ(cx::scheduler::crossedScheduleTime(i, clock.now()), at(2026, 6, 10, 14, 0));
    i.scheduleTime = at(2026, 6, 1, 9, 0);
    EXPECT_EQ(cx::scheduler::crossedScheduleTime(i, clock.now()), at(2026, 6, 11, 9, 0));
    i.frequency = 0;
    EXPECT_FALSE(cx::scheduler::crossedScheduleTime(i, clock.now()).has_value());
    // Monthly without months (never archived): every month.
    i.frequency = 4;
    i.selectedDaysForSchedule = {QString("5")};
    i.scheduleTime = at(2026, 6, 5, 7, 0);
    EXPECT_EQ(cx::scheduler::scheduleTimeAfterRun(i, clock.now()), at(2026, 7, 5, 7, 0));
    i.selectedDaysForSchedule = {QString("LAST")};
    EXPECT_EQ(cx::scheduler::scheduleTimeAfterRun(i, clock.now()), at(2026, 6, 30, 7, 0));
    clock.set(at(2026, 12, 20, 12, 0));
    i.selectedDaysForSchedule = {QString("5")};
    EXPECT_EQ(cx::scheduler::scheduleTimeAfterRun(i, clock.now()), at(2027, 1, 5, 7, 0));
    cx::platform::Clock::setInstance(nullptr);
}

// ---------------------------------------------------------------- the tick

TEST_F(SchedulerTest, DueDailyJobStartsAndIsResetAfterTheJob) {
    const QDateTime t = at(2026, 6, 10, 11, 30);
    store({item(2, t)});
    host.kind = 2;
    CaldrixSchedulerController s(host);
    s.readSchedulerSettingPlist();
    ASSERT_EQ(host.started.size(), 1);
    const QVariantMap d = host.started.first();
    EXPECT_EQ(d.value("operationStartType").toInt(), 1);
    EXPECT_EQ(d.value("serverType").toInt(), 1);
    EXPECT_EQ(d.value("operationType").toInt(), 0);
    EXPECT_EQ(d.value("operationDetailedType").toInt(), 0);
    EXPECT_EQ(d.value("userName").toString(), "acct");
    EXPECT_EQ(d.value("profileName").toString(), "alice");
    EXPECT_EQ(d.value("scheduledTime").toString(), "06-10-2026 11:30:00");
    EXPECT_EQ(host.uploadRates.size(), 1);  // online: the upload rate is measured first
    EXPECT_EQ(items().first().status, 1);
    EXPECT_TRUE(s.isOnlineScheduleBackupRunningForUSerandprofile("acct", "alice"));

    // While it runs nothing else starts.
    s.readSchedulerSettingPlist();
    EXPECT_EQ(host.started.size(), 1);

    clock.set(at(2026, 6, 10, 12, 40));
    s.resetSchedulerPlistAfterScheduleOperationWithDetails({});
    s.scheduleOperationCompletedWithDetails({{"shouldShutDown", false}});
    s.resetSchedulerFlagOnScheduleOperationCompletion();
    EXPECT_FALSE(s.isAnyScheduleOperationInProgress());
    ASSERT_EQ(items().size(), 1);
    EXPECT_EQ(items().first().status, 0);
    EXPECT_EQ(items().first().scheduleTime, t.addDays(1));
    EXPECT_EQ(cx::test::AccountSandbox::readBytes(box.root + "/app/acct/pause.txt"), "0");
}

TEST_F(SchedulerTest, OnceOnlyItemBlocksOthersAndIsRemovedAfterItsRun) {
    CaldrixScheduleItem daily = item(2, at(2026, 6, 10, 11, 50));
    CaldrixScheduleItem once = item(0, at(2026, 6, 12, 9, 0));
    store({daily, once});
    CaldrixSchedulerController s(host);
    s.readSchedulerSettingPlist();
    EXPECT_TRUE(host.started.isEmpty());  // the due daily item waits for the once-only one

    clock.set(at(2026, 6, 12, 9, 0, 10));
    s.readSchedulerSettingPlist();
    ASSERT_EQ(host.started.size(), 1);
    s.resetSchedulerPlistAfterScheduleOperationWithDetails({});
    s.resetSchedulerFlagOnScheduleOperationCompletion();
    ASSERT_EQ(items().size(), 1);
    EXPECT_EQ(items().first().frequency, 2);
    EXPECT_EQ(cx::test::AccountSandbox::readBytes(box.root + "/app/SchedulerState.txt"), "0");
}

TEST_F(SchedulerTest, FirstOfTwoDueItemsStartsAndMovesToTheEnd) {
    CaldrixScheduleItem a = item(2, at(2026, 6, 10, 11, 40), 2);
    CaldrixScheduleItem b = item(2, at(2026, 6, 10, 11, 45));
    store({a, b});
    CaldrixSchedulerController s(host);
    s.readSchedulerSettingPlist();
    ASSERT_EQ(host.started.size(), 1);
    EXPECT_EQ(host.started.first().value("operationDetailedType").toInt(), 1);  // the network-drive item
    const auto after = items();
    ASSERT_EQ(after.size(), 2);
    EXPECT_EQ(after[0].backupType, 0);
    EXPECT_EQ(after[1].backupType, 2);
    EXPECT_EQ(after[1].status, 1);
}

TEST_F(SchedulerTest, NetworkDownSkipsOneTickThenStarts) {
    store({item(2, at(2026, 6, 10, 11, 50))});
    host.network = false;
    CaldrixSchedulerController s(host);
    s.readSchedulerSettingPlist();
    EXPECT_TRUE(host.started.isEmpty());
    s.readSchedulerSettingPlist();
    EXPECT_EQ(host.started.size(), 1);
}

TEST_F(SchedulerTest, RestartFlagAndMissedJobs) {
    CaldrixScheduleItem old = item(2, at(2026, 6, 8, 9, 0));
    old.scheduleBackupWillRestart = true;
    store({old});
    CaldrixSchedulerController s(host);
    s.readSchedulerSettingPlist();
    ASSERT_EQ(host.started.size(), 1);
    // A cancellation asking for a restart keeps the time and sets the flag again.
    s.resetSchedulerPlistAfterScheduleOperationWithDetails({{"shouldRestartSchedule", 1}});
    s.resetSchedulerFlagOnScheduleOperationCompletion();
    EXPECT_TRUE(items().first().scheduleBackupWillRestart);
    EXPECT_EQ(items().first().scheduleTime, at(2026, 6, 8, 9, 0));
    EXPECT_EQ(items().first().status, 0);

    // Missed item two days old: due when the missed-job state is set.
    CaldrixScheduleItem missed = item(5, at(2026, 6, 8, 9, 0));
    missed.selectedDaysForSchedule = {qint64(1)};
    store({missed});
    writeUserText(home + "/.local/share/caldrix/acct/NotificationDetails.plist",
                  Plist::toData(QVariantMap{{"startMissedJobState", true}}));
    s.readSchedulerSettingPlist();
    EXPECT_EQ(host.started.size(), 2);
}

TEST_F(SchedulerTest, PassedItemsAreMovedForwardAndDroppedOnceOnlyItemsLogged) {
    CaldrixScheduleItem daily = item(2, at(2026, 6, 9, 9, 0));
    store({daily});
    CaldrixSchedulerController s(host);
    s.readSchedulerSettingPlist();
    EXPECT_TRUE(host.started.isEmpty());
    EXPECT_EQ(items().first().scheduleTime, at(2026, 6, 11, 9, 0));

    // An unknown frequency stays as it is and is not rewritten on every tick.
    store({item(42, at(2026, 6, 9, 9, 0))});
    s.readSchedulerSettingPlist();
    EXPECT_EQ(items().first().scheduleTime, at(2026, 6, 9, 9, 0));

    store({item(0, at(2026, 6, 10, 10, 0))});
    s.readSchedulerSettingPlist();
    EXPECT_TRUE(items().isEmpty());
    ASSERT_EQ(host.skips.size(), 1);
}

TEST_F(SchedulerTest, ItemsOfAnotherProfileOrForeignArchivesAreNotActedOn) {
    CaldrixScheduleItem other = item(2, at(2026, 6, 10, 11, 50));
    other.profileName = "bob";
    store({other});
    CaldrixSchedulerController s(host);
    s.readSchedulerSettingPlist();
    EXPECT_TRUE(host.started.isEmpty());

    store({item(2, at(2026, 6, 10, 11, 50))});
    ::chmod(QFile::encodeName(archive).constData(), 0666);
    s.readSchedulerSettingPlist();
    EXPECT_TRUE(host.started.isEmpty());

    // A user without a home.
    ::chmod(QFile::encodeName(archive).constData(), 0644);
    host.owners = {ScheduleOwner{"alice", box.root + "/nohome", uid}};
    s.readSchedulerSettingPlist();
    EXPECT_TRUE(host.started.isEmpty());
}

TEST_F(SchedulerTest, EachRefusalLogsItsTextAndResetsTheItem) {
    const QString mobile = "Your current plan allows data backup only from mobiles. Upgrade your account to backup "
                           "unlimited computers and devices.";
    struct Case {
        const char* name;
        int backupType;
        int scheduleType;
        std::function<void()> arrange;
        QString text;
        int type;
        bool add;
    };
    const QList<Case> cases = {
        {"disabled", 0, 0, [&] { cx::test::AccountSandbox::writeText(box.root + "/app/SchedulerStatus.txt", "0"); },
         "You have disabled all scheduled jobs.", 5, false},
        {"mobile-only plan", 0, 0,
         [&] { Plist::writeFile(box.root + "/app/acct/UserInfo.plist", QVariantMap{{"plan_type", "MobileOnly"}}); },
         mobile, 5, true},
        {"re-indexing", 1, 0,
         [&] {
             cx::test::AccountSandbox::writeText(box.root + "/app/ReIndexing.plist", "x");
             writeUserText(home + "/.local/share/caldrix/acct/DestinationDrive.txt", box.root.toUtf8());
             Plist::writeFile(box.root + "/app/acct/UserInfo.plist", QVariantMap{{"accstat", "A"}});
         },
         "", 5, true},
        {"destination on the root file system", 1, 0,
         [&] { writeUserText(home + "/.local/share/caldrix/acct/DestinationDrive.txt", home.toUtf8()); },
         "Unable to perform scheduled local backup as destination volume has been ejected or lack proper permissions. "
         "Choose another volume to continue.",
         5, true},
        {"expired express account wins over re-indexing", 3, 0,
         [&] {
             cx::test::AccountSandbox::writeText(box.root + "/app/ReIndexing.plist", "x");
             Plist::writeFile(box.root + "/app/acct/UserInfo.plist", QVariantMap{{"accstat", "E"}});
         },
         "Unable to perform the express backup operation.\nReason: Account has been expired.", 5, true},
        {"low battery", 0, 0,
         [&] {
             host.battery = true;
             host.batteryInfo = {{"Current Capacity", 20}, {"Power Source State", "Battery Power"}};
             writeUserDefaults({{"batteryButtonStatus", 1}, {"batteryPercent", ""}});
         },
         "Backup has been skipped due to low battery.", 5, true},
        {"interactive backup running", 0, 0, [&] { host.busySlots = {0}; },
         "Scheduled backup has been skipped because Interactive backup is in progress. The scheduled backup may "
         "reinitiate at the next scheduled frequency.",
         1, true},
        {"rsync quota", 0, 0,
         [&] {
             host.kind = 3;
             Plist::writeFile(box.root + "/app/acct/UserDetails.plist",
                              QVariantMap{{"TOTALQUOTASIZE", 100}, {"USEDQUOTASIZE", 101}});
         },
         "Quota exceeded. For further backups, upgrade your account.", 5, true},
        {"account confirmation", 0, 0, [&] { host.confirmation = QString("Account has been cancelled."); },
         "Account has been cancelled.", 5, true},
        {"restore without a restore path", 0, 1, [] {}, "", 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh state for each case.
        for (const char* f : {"/app/SchedulerStatus.txt", "/app/acct/UserInfo.plist", "/app/ReIndexing.plist",
                              "/app/acct/UserDetails.plist"})
            QFile::remove(box.root + f);
        QFile::remove(home + "/.local/share/caldrix/acct/DestinationDrive.txt");
        host = FakeHost{};
        host.owners = {ScheduleOwner{"alice", home, uid}};
        writeUserDefaults({});
        c.arrange();
        CaldrixScheduleItem i = item(2, at(2026, 6, 10, 11, 50), c.backupType);
        i.scheduleType = c.scheduleType;
        store({i});
        CaldrixSchedulerController s(host);
        s.inititalizeScheduler();
        s.readSchedulerSettingPlist();
        EXPECT_TRUE(host.started.isEmpty());
        ASSERT_EQ(host.skips.size(), 1);
        if (!c.text.isEmpty()) EXPECT_EQ(host.skips.first().error, c.text);
        else EXPECT_FALSE(host.skips.first().error.isEmpty());
        EXPECT_EQ(host.skips.first().type, c.type);
        EXPECT_EQ(host.skips.first().add, c.add);
        EXPECT_FALSE(s.isAnyScheduleOperationInProgress());
        ASSERT_EQ(items().size(), 1);
        EXPECT_EQ(items().first().status, 0);
        EXPECT_EQ(items().first().scheduleTime, at(2026, 6, 11, 11, 50));
    }
}

TEST_F(SchedulerTest, BatteryThresholds) {
    const struct {
        const char* name;
        bool present;
        QVariant percent;  // invalid: absent
        int capacity;
        const char* state;
        bool refused;
    } cases[] = {
        {"empty text means 20, at 20", true, QString(""), 20, "Battery Power", true},
        {"empty text means 20, at 21", true, QString(""), 21, "Battery Power", false},
        {"on external power", true, QString(""), 5, "AC Power", false},
        {"no battery", false, QString(""), 5, "Battery Power", false},
        {"number", true, 30, 30, "Battery Power", true},
        {"absent means 0", true, QVariant(), 1, "Battery Power", false},
        {"text that is no number", true, QString("abc"), 1, "Battery Power", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host = FakeHost{};
        host.owners = {ScheduleOwner{"alice", home, uid}};
        host.battery = c.present;
        host.batteryInfo = {{"Current Capacity", c.capacity}, {"Power Source State", c.state}};
        QVariantMap entry{{"batteryButtonStatus", 1}};
        if (c.percent.isValid()) entry.insert("batteryPercent", c.percent);
        writeUserDefaults(entry);
        store({item(2, at(2026, 6, 10, 11, 50))});
        CaldrixSchedulerController s(host);
        s.checkForBatteryPower();
        s.readSchedulerSettingPlist();
        EXPECT_EQ(host.started.isEmpty(), c.refused);
    }
}

// ---------------------------------------------------------------- cut-off and shutdown

TEST_F(SchedulerTest, CutoffStopsTheRunningJobOnceEvenAfterALateTick) {
    clock.set(at(2026, 6, 10, 17, 50));
    store({item(2, at(2026, 6, 10, 17, 45))});
    Plist::writeFile(box.root + "/app/acct/NotificationDetails.plist",
                     QVariantMap{{"EnableCutoffTimeKey", true}, {"CutoffTimeKey", at(2001, 1, 1, 18, 0)}});
    CaldrixSchedulerController s(host);
    s.readSchedulerSettingPlist();
    ASSERT_EQ(host.started.size(), 1);
    clock.set(at(2026, 6, 10, 17, 59, 50));
    s.readSchedulerSettingPlist();
    EXPECT_TRUE(host.stopped.isEmpty());
    clock.set(at(2026, 6, 10, 18, 7, 0));  // a tick far later than the cut-off minute
    s.readSchedulerSettingPlist();
    ASSERT_EQ(host.stopped.size(), 1);
    EXPECT_EQ(host.stopped.first().second, 1);
    EXPECT_EQ(host.stopped.first().first.value("operationStartType").toInt(), 1);
    ASSERT_EQ(host.failures.size(), 1);
    EXPECT_EQ(host.failures.first().second, "Backup failed due to cutoff");
    s.readSchedulerSettingPlist();
    EXPECT_EQ(host.stopped.size(), 1);
}

TEST_F(SchedulerTest, CutoffSwitchedOffNeverStops) {
    clock.set(at(2026, 6, 10, 17, 50));
    store({item(2, at(2026, 6, 10, 17, 45))});
    Plist::writeFile(box.root + "/app/acct/NotificationDetails.plist",
                     QVariantMap{{"EnableCutoffTimeKey", false}, {"CutoffTimeKey", at(2001, 1, 1, 18, 0)}});
    CaldrixSchedulerController s(host);
    s.readSchedulerSettingPlist();
    clock.set(at(2026, 6, 10, 18, 0, 30));
    s.readSchedulerSettingPlist();
    EXPECT_TRUE(host.stopped.isEmpty());
}

TEST_F(SchedulerTest, LowBatteryStopsARunningJobWithType2) {
    store({item(2, at(2026, 6, 10, 11, 50))});
    CaldrixSchedulerController s(host);
    s.readSchedulerSettingPlist();
    ASSERT_EQ(host.started.size(), 1);
    host.battery = true;
    s.checkForBatteryPower();
    host.batteryInfo = {{"Current Capacity", 10}, {"Power Source State", "Battery Power"}};
    writeUserDefaults({{"batteryButtonStatus", 1}, {"batteryPercent", 15}});
    s.readSchedulerSettingPlist();
    ASSERT_EQ(host.stopped.size(), 1);
    EXPECT_EQ(host.stopped.first().second, 2);
}

TEST_F(SchedulerTest, ShutdownAsksTheMonitorAndPowersOffOnceAfterAMinute) {
    CaldrixSchedulerController s(host);
    s.handleShutdown();
    EXPECT_EQ(host.monitorMessages, 1);
    EXPECT_EQ(host.questions, 1);
    clock.advanceMs(60000);
    s.checkTime();
    EXPECT_EQ(host.halts, 0);
    clock.advanceMs(5000);
    s.checkTime();
    s.checkTime();
    EXPECT_EQ(host.halts, 1);

    // An answer stops the timer: no power-off afterwards.
    s.handleShutdown();
    s.stopShutdownTimer();
    clock.advanceMs(120000);
    s.checkTime();
    EXPECT_EQ(host.halts, 1);

    // Without a monitor the machine powers off at once.
    host.monitor = false;
    s.handleShutdown();
    EXPECT_EQ(host.halts, 2);
}

TEST_F(SchedulerTest, CompletedJobWithShutdownRequestAsks) {
    store({item(2, at(2026, 6, 10, 11, 50))});
    CaldrixSchedulerController s(host);
    s.readSchedulerSettingPlist();
    s.resetSchedulerPlistAfterScheduleOperationWithDetails({});
    s.scheduleOperationCompletedWithDetails({{"shouldShutDown", true}});
    EXPECT_EQ(host.monitorMessages, 1);
}

TEST_F(SchedulerTest, WakeForRunningAndUpcomingJobs) {
    writeUserDefaults({{"SleepWakeupModeKey", true}});
    store({item(2, at(2026, 6, 11, 8, 0)), item(2, at(2026, 6, 10, 23, 0))});
    CaldrixSchedulerController s(host);
    EXPECT_FALSE(s.shouldPreventSystemSleepForOngoingScheduleOperation());
    s.wakeSystemForUpcomingScheduleOperation();
    ASSERT_EQ(host.wakes.size(), 1);
    EXPECT_EQ(host.wakes.first(), at(2026, 6, 10, 23, 0));
    EXPECT_TRUE(s.didWakeUpSystemFromSleepDuringBackup());
    s.resetScheduledSleep();  // woke before the wake date
    EXPECT_FALSE(s.didWakeUpSystemFromSleepDuringBackup());
}

// ---------------------------------------------------------------- start-up upkeep

TEST_F(SchedulerTest, StartupMigratesWeeklyAndResetsInterruptedItems) {
    CaldrixScheduleItem weekly = item(3, at(2026, 6, 11, 14, 0));  // a Thursday
    CaldrixScheduleItem weekdays = item(5, at(2026, 6, 11, 14, 0));
    CaldrixScheduleItem running = item(0, at(2026, 6, 1, 14, 0));
    running.status = 1;
    CaldrixScheduleItem stale = item(0, at(2026, 6, 1, 14, 0));
    CaldrixScheduleItem noProfile = item(2, at(2026, 6, 11, 14, 0));
    noProfile.profileName = "";
    store({weekly, weekdays, running, stale, noProfile});
    CaldrixSchedulerController s(host);
    s.inititalizeScheduler();
    const auto after = items();
    ASSERT_EQ(after.size(), 4);
    EXPECT_EQ(after[0].frequency, 5);
    EXPECT_EQ(after[0].selectedDaysForSchedule, QVariantList{qint64(4)});
    EXPECT_EQ(after[1].dayNumbers(), (QList<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(after[2].status, 0);
    EXPECT_EQ(after[3].profileName, "alice");
}

TEST_F(SchedulerTest, RemoveAllJobsOfAnAccount) {
    CaldrixScheduleItem other = item(2, at(2026, 6, 11, 14, 0));
    other.caldrixUserName = "other";
    store({item(2, at(2026, 6, 11, 14, 0)), other});
    CaldrixSchedulerController s(host);
    s.removeAllSchJobFromAllProfileForAUserFromPlistandProfile("acct", "alice");
    ASSERT_EQ(items().size(), 1);
    EXPECT_EQ(items().first().caldrixUserName, "other");
}

TEST_F(SchedulerTest, ThreadStopsPromptly) {
    FakeClock fast(at(2026, 6, 10, 12, 0), 1000);
    cx::platform::Clock::setInstance(&fast);
    CaldrixSchedulerController s(host);
    s.startScheduler();
    s.stopScheduleWatching();
    s.stopScheduleWatching();
    cx::platform::Clock::setInstance(&clock);
}

// ---------------------------------------------------------------- upload rate

#include "daemon/scheduler/BWUploadRate.h"

TEST(UploadRate, OptionsAndOutputLines) {
    cx::scheduler::UploadRateInputs in;
    in.loginUser = "Ann@X.com";
    in.serverName = "srv1";
    in.port = "4443";
    EXPECT_EQ(cx::scheduler::uploadRateOptions(in),
              (QStringList{"--encode", "--xml-output", "--proxy=", "--timeout=60", "--trf-uprate", "--trf-time=10",
                           "--port=4443", "ann@x.com@srv1::home"}));
    const QString line1 = R"(<item trf_type="upload" bwrate="512"/>)";
    const QString line2 = R"(<item trf_type="upload" bwrate="2048"/>)";
    const struct {
        const char* name;
        QString output;
        std::optional<QString> rate;
    } cases[] = {
        {"one line", "connection established\n" + line1 + "\n", QString("512")},
        {"the later line wins", line1 + "\n" + line2, QString("2048")},
        {"empty rate", R"(<item trf_type="upload" bwrate=""/>)", std::nullopt},
        {"not an upload", R"(<item trf_type="download" bwrate="9"/>)", std::nullopt},
        {"non-digits are ignored", R"(<item trf_type="upload" bwrate="5 --x"/>)", std::nullopt},
        {"short lines", "bwrate=1", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cx::scheduler::uploadRateFromOutput(c.output), c.rate) << c.name;
}

// ---------------------------------------------------------------- account details after the script call

#include "daemon/scheduler/AccountDetailsUpdate.h"

TEST_F(SchedulerTest, ScriptReplyUpdatesItemsAndExistingPlists) {
    box.setKey("LoginDetailsFilePath", "%@/.local/share/caldrix/%@/CxLoginDetails.plist");
    box.setKey("LastUserLoginDetailsFilePath", "%@/.local/share/caldrix/CxLoginDetails.plist");
    box.setKey("UserInfoPath", box.root + "/app/%@/UserInfo.plist");
    box.setKey("PlanFilePath", box.root + "/app/%@/Plan.txt");
    box.setKey("DeamonPreferencePath", box.root + "/app/DaemonPreferences.plist");
    const QString login = home + "/.local/share/caldrix/acct/CxLoginDetails.plist";
    writeUserText(login, Plist::toData(QVariantMap{{"Username", "acct"}}));
    Plist::writeFile(box.root + "/app/acct/UserInfo.plist", QVariantMap{{"accstat", "A"}});
    CaldrixScheduleItem mine = item(2, at(2026, 6, 11, 9, 0));
    CaldrixScheduleItem other = item(2, at(2026, 6, 11, 9, 0));
    other.username = "other: alice";
    other.caldrixUserName = "other";
    store({mine, other});
    const QVariantMap reply{{"serverName", "srv9"}, {"serverIP", "10.0.0.9"}, {"zebsrvr", "z9"},
                            {"zebwebsrvrip", "web9"}, {"zebwebsrvr", "w9"}, {"Plan", "Personal"},
                            {"quotaServerName", "q9"}, {"userAtServer", "acct@srv9::home"}};
    const ScheduleOwner owner{"alice", home, uid};
    cx::scheduler::updateUserDataAndCurrentSchedularPlist(reply, "acct", owner);
    const auto after = items();
    ASSERT_EQ(after.size(), 2);
    EXPECT_EQ(after[0].userAtServer, "acct@localhost::tarvex");  // SSL off
    EXPECT_EQ(after[0].serverName, "srv9");
    EXPECT_EQ(after[0].quotaServerName, "q9");
    EXPECT_TRUE(after[1].serverName.isEmpty());
    const QVariantMap l = Plist::readDictionary(login);
    EXPECT_EQ(l.value("serverName").toString(), "srv9");
    EXPECT_EQ(l.value("serverIP").toString(), "10.0.0.9");
    EXPECT_EQ(l.value("acct").toString(), "srv9");
    EXPECT_EQ(l.value("quotaServername").toString(), "web9");
    EXPECT_EQ(cx::test::AccountSandbox::ownerOf(login), int(uid));
    EXPECT_EQ(Plist::readDictionary(box.root + "/app/acct/UserInfo.plist").value("zebsrvr").toString(), "z9");
    EXPECT_EQ(cx::test::AccountSandbox::readBytes(box.root + "/app/acct/Plan.txt"), "Personal");
    // The last-login plist did not exist and is not created.
    EXPECT_FALSE(QFile::exists(home + "/.local/share/caldrix/CxLoginDetails.plist"));

    // SSL on: the reply's account-at-server; an account without items leaves the plists alone.
    Plist::writeFile(box.root + "/app/DaemonPreferences.plist", QVariantMap{{"SKeyL", true}});
    cx::scheduler::updateUserDataAndCurrentSchedularPlist(reply, "acct", owner);
    EXPECT_EQ(items()[0].userAtServer, "acct@srv9::home");
    QFile::remove(box.root + "/app/acct/Plan.txt");
    cx::scheduler::updateUserDataAndCurrentSchedularPlist(reply, "nobody", owner);
    EXPECT_FALSE(QFile::exists(box.root + "/app/acct/Plan.txt"));
}

// ---------------------------------------------------------------- failure record, plan and quota

#include "daemon/scheduler/SevenDayBackupFailure.h"

TEST_F(SchedulerTest, FailureRecordCountsFromTheNextDayAndKeepsItsKeySpellings) {
    box.setKey("BackupFailCountFilePath", box.root + "/app/%@/BackupFailCount.plist");
    const QString path = box.root + "/app/acct/BackupFailCount.plist";
    CaldrixScheduleItem i = item(2, at(2026, 6, 10, 9, 0));
    cx::scheduler::writeBackupFailureCountToFilebackupFailureMsg(&i, "acct", "Backup failed");
    QVariantMap r = Plist::readDictionary(path);
    EXPECT_EQ(r.value("BackuoFailCount").toInt(), 1);
    EXPECT_EQ(r.value("BackupFailUser").toString(), "acct");
    EXPECT_EQ(r.value("ScheduleTime").toDateTime(), at(2026, 6, 10, 9, 0));
    EXPECT_TRUE(r.contains("PoupNotifyTime"));
    // Same day: not counted.
    cx::scheduler::writeBackupFailureCountToFilebackupFailureMsg(&i, "acct", "Login Failure");
    EXPECT_EQ(Plist::readDictionary(path).value("BackuoFailCount").toInt(), 1);
    clock.set(at(2026, 6, 11, 10, 0));
    cx::scheduler::writeBackupFailureCountToFilebackupFailureMsg(&i, "acct", "Login Failure");
    r = Plist::readDictionary(path);
    EXPECT_EQ(r.value("BackuoFailCount").toInt(), 2);
    EXPECT_EQ(r.value("BackupFailureMsg").toString(), "Login Failure");
    // A record of another account is left alone.
    r.insert("BackupFailUser", "other");
    Plist::writeFile(path, r);
    clock.set(at(2026, 6, 13, 10, 0));
    cx::scheduler::writeBackupFailureCountToFilebackupFailureMsg(&i, "acct", "x");
    EXPECT_EQ(Plist::readDictionary(path).value("BackuoFailCount").toInt(), 2);

    store({i});
    EXPECT_TRUE(cx::scheduler::isScheduleExistForUser("acct: alice", host.owners));
    EXPECT_FALSE(cx::scheduler::isScheduleExistForUser("acct", host.owners));
}

TEST_F(SchedulerTest, PlanQuotaNoticesAndNotificationDetails) {
    box.setKey("PlanFilePath", box.root + "/app/%@/Plan.txt");
    box.setKey("AccountTypeFilePath", box.root + "/app/%@/AccountType.txt");
    Plist::writeFile(box.root + "/app/acct/UserDetails.plist", QVariantMap{{"USEDQUOTASIZE", 512}, {"TOTALQUOTASIZE", 1024}});
    cx::test::AccountSandbox::writeText(box.root + "/app/acct/Plan.txt", "Personal");
    const QVariantMap d = cx::scheduler::constructDetailsforDesktopNotificationWindowForUser("acct", true);
    EXPECT_EQ(d.value("PercentageQuota").toString(), "50");
    EXPECT_EQ(d.value("AccountType").toString(), "Personal");
    EXPECT_EQ(d.value("ShouldForceHide").toString(), "YES");
    EXPECT_EQ(cx::scheduler::constructDetailsforDesktopNotificationWindowForUser("nobody", false)
                  .value("PercentageQuota").toString(), "0");

    cx::scheduler::QuotaNotices notices;
    int given = 0;
    auto sink = [&](const QString&, const QString&) { ++given; };
    EXPECT_TRUE(notices.writeQuotaExcededDetailsToLogSendnotification("acct", sink));
    EXPECT_FALSE(notices.writeHardLimitDetailsToLogSendnotification("acct", sink));
    notices.resetForRun();
    cx::test::AccountSandbox::writeText(box.root + "/app/acct/Plan.txt", "Business");
    EXPECT_FALSE(notices.writeQuotaExcededDetailsToLogSendnotification("acct", sink));
    EXPECT_EQ(given, 1);
    EXPECT_TRUE(cx::scheduler::setIsBusinessUser("Business").business);
    EXPECT_TRUE(cx::scheduler::setIsBusinessUser("Personal").personal);
}

// ---------------------------------------------------------------- what the controller asks of it

#include "daemon/core/CaldrixDaemonController.h"

TEST_F(SchedulerTest, TheControllerSeesTheConsideredItemsTime) {
    const QDateTime t = at(2026, 6, 10, 11, 30);
    store({item(2, t)});
    CaldrixSchedulerController s(host);
    CaldrixDaemonController controller;
    cx::core::SubsystemLinks links;
    links.scheduler = &s;
    controller.setServices(links);
    EXPECT_FALSE(controller.getCurrentConsideredScheduleTime().isValid());
    s.readSchedulerSettingPlist();
    ASSERT_EQ(host.started.size(), 1);
    EXPECT_EQ(controller.getCurrentConsideredScheduleTime(), t);
    controller.setServices({});
}

TEST_F(SchedulerTest, TheControllerKeepsThePlanFlags) {
    box.setKey("PlanFilePath", box.root + "/app/%@/Plan.txt");
    box.setKey("AccountTypeFilePath", box.root + "/app/%@/AccountType.txt");
    struct Case {
        const char* account;
        const char* plan;  // nullptr: no plan file
        const char* flag;  // nullptr: no flag file
        bool business, personal;
    } cases[] = {
        {"b1", "Business", nullptr, true, false},  {"b2", "Personal", "true", true, false},
        {"p1", "Personal", "false", false, true},  {"n1", nullptr, nullptr, false, false},
        {"n2", "Enterprise", nullptr, false, false}, {"../b1", "Business", nullptr, false, false},
    };
    CaldrixDaemonController controller;
    for (const Case& c : cases) {
        const QString folder = box.root + "/app/" + c.account;
        if (c.plan) cx::test::AccountSandbox::writeText(folder + "/Plan.txt", c.plan);
        if (c.flag) cx::test::AccountSandbox::writeText(folder + "/AccountType.txt", c.flag);
        controller.setIsBusinessUser("Business");  // what was set before is cleared
        controller.isBusinessUser(c.account);
        EXPECT_EQ(controller.mIsBusinessUser(), c.business) << c.account;
        EXPECT_EQ(controller.mIsPersonalUser(), c.personal) << c.account;
    }
    controller.setIsBusinessUser("Personal");
    EXPECT_TRUE(controller.mIsPersonalUser());
    controller.setIsBusinessUser("");
    EXPECT_FALSE(controller.mIsPersonalUser() || controller.mIsBusinessUser());
}
