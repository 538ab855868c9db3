// The scheduler side of the older path's runs: the weekly next date, the run's
// file lists, the cancellation texts and reports, the close-out after errors.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "common/platform/Plist.h"
#include "daemon/scheduler/OlderPathRunState.h"

using cx::scheduler::OlderPathRunState;

namespace {

QDateTime at(int d, int h, int m = 0) { return QDateTime(QDate(2026, 6, d), QTime(h, m)); }  // 2026-06-01 is a Monday

TEST(WeeklyNextDate, SearchesTheSelectedDaysFromTheRightStart) {
    cx::CaldrixScheduleItem monday;
    monday.scheduleTime = at(1, 9);
    monday.selectedDaysForSchedule = {1};
    EXPECT_EQ(cx::scheduler::nextScheduleDateForSelectedDays(monday, at(3, 12)), at(8, 9));  // Wednesday -> next Monday
    cx::CaldrixScheduleItem none = monday;
    none.selectedDaysForSchedule = {};
    EXPECT_EQ(cx::scheduler::nextScheduleDateForSelectedDays(none, at(3, 12)), at(10, 9));  // 7 days after Wednesday 09:00
    // Less than a day back: from the next day on; days given as texts count too.
    cx::CaldrixScheduleItem texts = monday;
    texts.selectedDaysForSchedule = {QStringLiteral("2")};
    EXPECT_EQ(cx::scheduler::nextScheduleDateForSelectedDays(texts, at(1, 12)), at(2, 9));
    EXPECT_FALSE(cx::scheduler::nextScheduleDateForSelectedDays(std::nullopt, at(1, 12)));
}

class RunState : public ::testing::Test {
protected:
    void SetUp() override {
        h.accountKind = [](const QString&) { return 0; };
        h.consoleUser = [] { return QStringLiteral("alice"); };
        h.stopOnlineEnumeration = [this](const QString& a, const QString& p) { log << "stop enumeration " + a + " " + p; };
        h.setPauseState = [this](bool p) { log << QString("pause %1").arg(p); };
        h.sendToMonitors = [this](const QVariantMap& m, int tag) { log << QString("monitors %1 %2").arg(m.value("type").toString()).arg(tag); };
        h.sessionLog = [this](const QString& t) { session << t; };
        h.summary = [this](const QString& t) { summaries << t; };
        h.engineOneRunning = [this] { return engines; };
        h.engineTwoRunning = [] { return false; };
        h.stopEngines = [this] { log << "stop engines"; };
        h.closeProgressWindow = [this] { ++closes; };
        h.setRSyncCancelFlag = [this] { log << "rsync 3"; };
        h.stopProgressChannel = [this](const QString& t, const QString& c, const QString&, const QString&) { log << "channel " + t + " " + c; };
        h.reportLater = [this](qint64 ms, const QVariantMap& r) { reports << std::make_pair(ms, r); };
        h.writeSchedulerState = [this](const QString& s) { log << "state " + s; };
        h.clearRunMarkers = [this] { log << "markers"; };
    }
    OlderPathRunState::Run backup() {
        OlderPathRunState::Run r;
        r.account = "ann";
        return r;
    }
    OlderPathRunState::Host h;
    QStringList log, session, summaries;
    QList<std::pair<qint64, QVariantMap>> reports;
    int closes = 0;
    bool engines = false;
};

TEST_F(RunState, CancellationTextsInTheirOrder) {
    OlderPathRunState s(h);
    auto r = backup();
    s.beginRun(r);
    s.cancelBackupProcess(QStringLiteral("Quota exceeded"));
    EXPECT_EQ(session.last(), "Quota exceeded");
    EXPECT_EQ(summaries.last(), "Quota exceeded");
    r.backupSetChangedForSchedule = true;
    s.beginRun(r);
    s.setVerifyNowPressed(true);
    s.cancelBackupProcess({});
    EXPECT_TRUE(session.last().contains("Verify Now"));
    EXPECT_FALSE(s.verifyNowPressed());
    s.beginRun(r);
    s.cancelBackupProcess({});  // the flag was used up
    EXPECT_EQ(session.last(), "\nBackup operation cancelled since backup set is changed during on going backup");
    s.setExcludeSettingsModified(true);
    s.cancelBackupProcess({});
    EXPECT_TRUE(session.last().contains("exclude settings are modified"));
    r.backupSetChangedForSchedule = false;
    r.diskEjected = true;
    s.beginRun(r);
    s.cancelBackupProcess({});
    EXPECT_TRUE(session.last().contains("target disk was ejected"));
    r.diskEjected = false;
    s.beginRun(r);
    s.cancelBackupProcess({});
    EXPECT_EQ(session.last(), "\nBackup operation cancelled by the user");
    EXPECT_EQ(summaries.last(), "Backup operation cancelled by the user\n");
}

TEST_F(RunState, ABackupCancelReportsToTheSchedulerChannelAfterEightSecondsARestoreNever) {
    OlderPathRunState s(h);
    s.beginRun(backup());
    s.cancelBackupProcess({});
    EXPECT_EQ(closes, 2);  // both engines had ended: the window is closed twice
    EXPECT_TRUE(log.contains("rsync 3"));
    EXPECT_TRUE(log.contains("pause 0"));
    EXPECT_TRUE(log.contains("monitors SetResumeState 8"));
    EXPECT_TRUE(log.contains("stop enumeration ann alice"));
    EXPECT_TRUE(log.contains("stop engines"));
    EXPECT_TRUE(log.contains("channel Backup 2"));
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0].first, 8000);
    EXPECT_EQ(reports[0].second, (QVariantMap{{"BackupType", "online"}, {"UserName", "ann"}, {"ChannelType", "Scheduler"}, {"Profile", "alice"}}));
    auto restore = backup();
    restore.restore = true;
    s.beginRun(restore);
    s.cancelBackupProcess({});
    EXPECT_EQ(reports.size(), 1);
    EXPECT_TRUE(log.contains("channel Restore 4"));
    EXPECT_EQ(summaries.last(), "\nRestore operation cancelled by the user\n");
}

TEST_F(RunState, CloseOutOnlyOnceAndNotWhileAnEngineRuns) {
    OlderPathRunState s(h);
    s.beginRun(backup());
    engines = true;
    EXPECT_FALSE(s.clearTheBackupStatusDueToErrors(1));
    engines = false;
    EXPECT_TRUE(s.clearTheBackupStatusDueToErrors(1));
    EXPECT_TRUE(session.last().startsWith("Unable to continue backup operation."));
    EXPECT_TRUE(log.contains("state 0"));
    EXPECT_TRUE(log.contains("markers"));
    EXPECT_FALSE(s.clearTheBackupStatusDueToErrors(1));
}

TEST_F(RunState, FileListsAndEscapedPatterns) {
    OlderPathRunState s(h);
    s.setEngineFiles(1, {"/a"});
    s.setEngineFiles(2, {"/b"});
    s.setSyncFiles({"/c"});
    EXPECT_TRUE(s.containsFileInBackupFileLists("/a", 1));
    EXPECT_FALSE(s.containsFileInBackupFileLists("/a", 2));
    EXPECT_TRUE(s.containsFileInBackupFileLists("/b", 2));
    EXPECT_TRUE(s.containsFileInSyncList("/c"));
    s.releaseRequiredDictionaryForBackup();
    EXPECT_FALSE(s.containsFileInSyncList("/c"));
    s.setPartialNameExclusions({"a.b"}, {"x*"});
    s.patternReformation();
    EXPECT_EQ(s.escapedUserPatterns().size(), 1);
    EXPECT_EQ(s.escapedPropagatedPatterns().size(), 1);
}

TEST_F(RunState, ShowProgressWritesThePreferenceOnce) {
    QTemporaryDir dir;
    h.preferencesPath = dir.path() + "/prefs.plist";
    OlderPathRunState s(h);
    EXPECT_TRUE(s.showProgress());
    EXPECT_TRUE(cx::platform::Plist::readDictionary(h.preferencesPath).value("ShowProgressForScheduledJob").toBool());
    EXPECT_FALSE(s.showProgress());
}

}  // namespace
