// The schedule archive after an older-path job: next run times, one-time
// records removed, state files reset, bad archives left alone.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "daemon/execution/OlderScheduleUpdate.h"

using cx::CaldrixScheduleItem;
using cx::execution::OlderJobEnd;

namespace {

QDateTime at(int day, int h, int m) { return QDateTime(QDate(2026, 3, day), QTime(h, m, 0)); }

QString me() { return QString::fromLocal8Bit(getpwuid(geteuid())->pw_name); }

CaldrixScheduleItem item(int frequency, int status, const QDateTime& time, const QString& user = "acct: " + me()) {
    CaldrixScheduleItem i = CaldrixScheduleItem::init();
    i.frequency = frequency;
    i.status = status;
    i.scheduleTime = time;
    i.username = user;
    i.caldrixUserName = user;
    i.profileName = me();
    return i;
}

struct OlderScheduleUpdate : ::testing::Test {
    QTemporaryDir dir;
    cx::platform::FakeClock clock{at(10, 0, 0)};
    cx::execution::OlderScheduleOwner owner;
    cx::execution::OlderScheduleHooks hooks;
    void SetUp() override {
        cx::platform::Clock::setInstance(&clock);
        owner = {me(), dir.path(), dir.path() + "/Schedules.archive"};
        hooks.schedulerStatePath = dir.path() + "/SchedulerState.txt";
        hooks.logoutStatePath = dir.path() + "/LogoutState.plist";
    }
    void TearDown() override { cx::platform::Clock::setInstance(nullptr); }
    QList<CaldrixScheduleItem> run(const QList<CaldrixScheduleItem>& items, OlderJobEnd job, const QDateTime& now) {
        EXPECT_TRUE(cx::ScheduleArchive::write(owner.archivePath, items));
        clock.set(now);
        job.scheduled = true;
        const auto r = cx::execution::postScheduleSettings(owner, job, hooks);
        EXPECT_TRUE(r.archiveWritten) << r.error.toStdString();
        const auto read = cx::ScheduleArchive::read(owner.archivePath);
        EXPECT_TRUE(read.ok);
        return read.items;
    }
};

}  // namespace

TEST_F(OlderScheduleUpdate, NextRunTimeOfTheEndedJobsRecord) {
    struct Case {
        const char* name;
        int frequency;
        qint64 hours;
        QDateTime time, ended;
        bool late, cancelled;
        QDateTime due, expected;
        int frequencyAfter;
    } cases[] = {
        {"daily ends 40 min later", 2, 0, at(10, 2, 0), at(10, 2, 40), false, false, {}, at(11, 2, 0), 2},
        {"daily started late, ends next day", 2, 0, at(10, 2, 0), at(11, 1, 0), true, false, at(10, 2, 0), at(12, 2, 0), 2},
        {"daily days behind catches up", 2, 0, at(5, 2, 0), at(10, 3, 0), false, false, {}, at(11, 2, 0), 2},
        {"hourly +4 h, step past", 1, 4, at(10, 10, 15), at(10, 17, 30), false, false, {}, at(10, 21, 15), 1},
        {"hourly +4 h, step ahead", 1, 4, at(10, 10, 15), at(10, 11, 0), false, false, {}, at(10, 14, 15), 1},
        {"hourly without a step moves on an hour", 1, 0, at(10, 10, 15), at(10, 17, 30), false, false, {}, at(10, 18, 15), 1},
        {"weekly", 3, 0, at(3, 9, 0), at(3, 9, 30), false, false, {}, at(10, 9, 0), 3},
        {"monthly", 4, 0, QDateTime(QDate(2026, 1, 31), QTime(8, 0)), QDateTime(QDate(2026, 1, 31), QTime(8, 5)), false, false, {},
         QDateTime(QDate(2026, 2, 28), QTime(8, 0)), 4},
        {"cancelled daily waits for tomorrow", 2, 0, at(10, 2, 0), at(10, 2, 10), false, true, {}, at(11, 2, 0), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaldrixScheduleItem i = item(c.frequency, CaldrixScheduleItem::EInProgress, c.time);
        i.selectHourTime = c.hours;
        OlderJobEnd job;
        job.cancelled = c.cancelled;
        job.scheduleTimePassed = c.late;
        job.oldScheduleTime = c.due;
        const auto after = run({i}, job, c.ended);
        ASSERT_EQ(after.size(), 1);
        EXPECT_EQ(after[0].scheduleTime, c.expected) << after[0].scheduleTime.toString().toStdString();
        EXPECT_EQ(after[0].status, CaldrixScheduleItem::EWaiting);
        EXPECT_EQ(after[0].frequency, c.frequencyAfter);
    }
}

TEST_F(OlderScheduleUpdate, OneTimeRecordsGoOthersStay) {
    const QList<CaldrixScheduleItem> before = {
        item(CaldrixScheduleItem::EOnce, CaldrixScheduleItem::EInProgress, at(10, 2, 0)),
        item(CaldrixScheduleItem::EDaily, CaldrixScheduleItem::EWaiting, at(10, 5, 0), "other: " + me()),
        item(CaldrixScheduleItem::EOnce, CaldrixScheduleItem::EWaiting, at(12, 5, 0), "third: " + me()),
    };
    const auto after = run(before, {}, at(10, 2, 30));
    ASSERT_EQ(after.size(), 2);
    EXPECT_EQ(after[0].username, "other: " + me());
    EXPECT_EQ(after[0].scheduleTime, at(10, 5, 0));
    EXPECT_EQ(after[1].username, "third: " + me());

    // A cancelled one-time job goes as well.
    OlderJobEnd cancelled;
    cancelled.cancelled = true;
    EXPECT_TRUE(run({item(CaldrixScheduleItem::EOnce, CaldrixScheduleItem::EInProgress, at(10, 2, 0))}, cancelled, at(10, 2, 30))
                    .isEmpty());
}

TEST_F(OlderScheduleUpdate, OlderRecordsAndInvalidAccounts) {
    // A record of an older application has no ": " in its user name.
    auto legacy = item(CaldrixScheduleItem::EDaily, CaldrixScheduleItem::EWaiting, at(10, 5, 0), "acct");
    auto invalidDaily = item(CaldrixScheduleItem::EDaily, CaldrixScheduleItem::EWaiting, at(3, 4, 0), "gone: " + me());
    auto invalidOnce = item(CaldrixScheduleItem::EOnce, CaldrixScheduleItem::EWaiting, at(3, 4, 0), "gone: " + me());
    OlderJobEnd job;
    job.validUser = false;
    job.invalidAccount = "gone";
    const auto after = run({legacy, invalidDaily, invalidOnce}, job, at(10, 3, 0));
    ASSERT_EQ(after.size(), 2);
    EXPECT_EQ(after[0].username, "acct: " + me());
    EXPECT_EQ(after[0].scheduleTime, at(10, 5, 0));
    EXPECT_EQ(after[1].scheduleTime, at(11, 4, 0));
}

TEST_F(OlderScheduleUpdate, RecordOfAJobCancelledForASetChangeIsPutBack) {
    OlderJobEnd job;
    job.cancelledForBackupSetChange = true;
    job.accountKind = 2;
    job.resetItem = item(CaldrixScheduleItem::EDaily, CaldrixScheduleItem::EWaiting, at(10, 2, 0), "back: " + me());
    const auto after = run({}, job, at(10, 2, 30));
    ASSERT_EQ(after.size(), 1);
    EXPECT_EQ(after[0].username, "back: " + me());
}

TEST_F(OlderScheduleUpdate, StateFilesAreResetAndBadArchivesLeftAlone) {
    cx::platform::Plist::writeFile(hooks.logoutStatePath,
                                   QVariantList{QVariantMap{{"BackupProgressState", true}}, QVariantMap{{"Other", 1}}});
    // Not a scheduled job: nothing at all.
    EXPECT_FALSE(cx::execution::postScheduleSettings(owner, {}, hooks).ran);
    EXPECT_FALSE(QFile::exists(hooks.schedulerStatePath));

    OlderJobEnd job;
    job.scheduled = true;
    job.user = "acct";
    // No archive: the state files are reset all the same, no archive appears.
    auto r = cx::execution::postScheduleSettings(owner, job, hooks);
    EXPECT_TRUE(r.ran);
    EXPECT_FALSE(r.archiveWritten);
    EXPECT_FALSE(QFile::exists(owner.archivePath));
    QFile state(hooks.schedulerStatePath);
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    EXPECT_EQ(state.readAll(), "0");
    const QVariantList logout = cx::platform::Plist::readFile(hooks.logoutStatePath).toList();
    ASSERT_EQ(logout.size(), 2);
    EXPECT_FALSE(logout[0].toMap().value("BackupProgressState").toBool());
    EXPECT_EQ(logout[1].toMap().value("Other").toInt(), 1);
    EXPECT_EQ(r.dashboardRequest.value("ChannelType").toString(), "Scheduler");
    EXPECT_EQ(r.dashboardRequest.value("BackupType").toString(), "online");
    EXPECT_EQ(r.dashboardRequest.value("UserName").toString(), "acct");

    // A corrupt archive is never overwritten.
    QFile bad(owner.archivePath);
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("not an archive");
    bad.close();
    r = cx::execution::postScheduleSettings(owner, job, hooks);
    EXPECT_FALSE(r.archiveWritten);
    EXPECT_FALSE(r.error.isEmpty());
    ASSERT_TRUE(bad.open(QIODevice::ReadOnly));
    EXPECT_EQ(bad.readAll(), "not an archive");
}

TEST_F(OlderScheduleUpdate, WaitsForARunningContinuousBackupThenRefreshesTheDashboard) {
    int asked = 0, waited = 0;
    hooks.continuousBackupRunning = [&] { return ++asked < 4; };
    hooks.wait = [&](int ms) { waited += ms; };
    QVariantMap refreshed;
    hooks.updateScheduler = [&](const QVariantMap& r) { refreshed = r; };
    cx::platform::FakeClock fast(at(10, 0, 0), 1000);  // 5 s become 5 ms
    cx::platform::Clock::setInstance(&fast);
    OlderJobEnd job;
    job.scheduled = true;
    job.user = "acct";
    cx::execution::postScheduleSettings(owner, job, hooks);
    EXPECT_EQ(waited, 3 * 3000);
    QElapsedTimer t;
    t.start();
    while (refreshed.isEmpty() && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(refreshed.value("Profile").toString(), me());
}
