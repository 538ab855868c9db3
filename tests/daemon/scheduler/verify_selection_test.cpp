// Verify selection on a fake clock: the "Days", "Minutes" and "Hours" rules,
// what a running backup or a missing enumeration changes, the immediate
// request, and the give-way of a local backup to the online one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>

#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"
#include "daemon/scheduler/VerifySelection.h"

using cx::platform::Plist;
using cx::scheduler::VerifySelection;

namespace {

QDateTime at(int d, int h, int m = 0, int s = 0) { return QDateTime(QDate(2026, 6, d), QTime(h, m, s)); }

QVariantMap entry(const QString& rule, int n, const QDateTime& last, const QDateTime& time = at(1, 2)) {
    return {{"EnumerationFrequency", rule}, {"VerifySelection", n}, {"LastEnumeratedTime", last}, {"EnumerationTime", time}};
}

TEST(VerifySelectionRules, NextVerificationOfEachRule) {
    struct {
        const char* name;
        QVariantMap entry;
        std::optional<QDateTime> next;
    } cases[] = {
        {"days, the time still ahead that day", entry("Days", 1, at(10, 1)), at(10, 2)},
        {"days, the time passed that day", entry("Days", 1, at(10, 3)), at(11, 2)},
        {"every three days", entry("Days", 3, at(10, 3)), at(13, 2)},
        {"minutes", entry("Minutes", 15, at(10, 3)), at(10, 3, 15)},
        {"minutes, zero counts as one", entry("Minutes", 0, at(10, 3)), at(10, 3, 1)},
        {"hours", entry("Hours", 2, at(10, 3, 0, 40)), at(10, 5, 0, 40)},
        {"unknown rule", entry("Weeks", 1, at(10, 3)), std::nullopt},
        {"no last time", QVariantMap{{"EnumerationFrequency", "Hours"}, {"EnumerationTime", at(1, 2)}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VerifySelection::nextVerification(c.entry), c.next);
    }
}

class Verify : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir.path();
        me = cx::platform::UserDatabase::byUid(::geteuid())->name;
        host.settingsPath = [](const QString& h) { return h + "/.config/caldrix/EnumerationVerifySelection.plist"; };
        host.lastLoginPath = [](const QString& h) { return h + "/.local/share/caldrix/CxLoginDetails.plist"; };
        QDir().mkpath(home + "/.config/caldrix");
        QDir().mkpath(home + "/.local/share/caldrix");
        ASSERT_TRUE(Plist::writeFile(host.lastLoginPath(home), QVariantMap{{"Username", "ann"}}));
        host.profiles = [this] { return QList<cx::scheduler::VerifySelectionHost::Profile>{{me, home}}; };
        host.isDedupServer = [](const QString& a) { return a != "plain"; };
        host.accountKind = [](const QString&) { return 1; };
        host.isOnlineScheduleBackupRunning = [this](const QString&, const QString&) { return scheduleRunning; };
        host.checksumState = [this](const QString&, const QString&) { return checksum; };
        host.copyMainDBToCacheDB = [this](const QString& a, const QString&) { copies << a; };
        host.startEnumeration = [this](const QVariantMap& r) { enumerations << r; };
        host.stopBackupAndRestartEnumerationAndBackup = [this](const QVariantMap& d) { restarts << d; };
        host.runningJobs = [this] { return jobs; };
        host.isDedupStateChanged = [] { return false; };
        host.setVerifyNowPressed = [this] { verifyNow = true; };
        host.checkForBackup = [this](const QVariantMap& r) { backupRequests << r; };
        host.stopPipelineLocalBackup = [this](const QString& a, const QString& p) { pipelineStops << a + "/" + p; };
        host.later = [this](qint64 ms, std::function<void()> w) {
            delays << ms;
            w();
        };
        host.now = [this] { return now; };
        host.scheduleTrace = [](const QString&) {};
        host.dedupTrace = [](const QString&) {};
    }
    void settings(const QVariantMap& m) { ASSERT_TRUE(Plist::writeFile(host.settingsPath(home), m)); }
    QDateTime lastOf(const QString& a) {
        return Plist::readDictionary(host.settingsPath(home)).value(a).toMap().value("LastEnumeratedTime").toDateTime();
    }

    QTemporaryDir dir;
    QString home, me;
    cx::scheduler::VerifySelectionHost host;
    QDateTime now = at(10, 12);
    bool scheduleRunning = false, verifyNow = false;
    int checksum = 2;
    QVariantMap jobs;
    QStringList copies, pipelineStops;
    QList<QVariantMap> enumerations, restarts, backupRequests;
    QList<qint64> delays;
};

TEST_F(Verify, DueAccountsAreEnumeratedAndTheirTimeMovesOn) {
    settings({{"ann", entry("Days", 1, at(9, 3))},         // due (10th 02:00)
              {"bea", entry("Hours", 1, at(10, 11, 30))},  // not yet
              {"cid", entry("Minutes", 5, at(10, 11))},     // due
              {"dan", entry("Weeks", 1, at(1, 1))},         // unknown rule: never
              {"plain", entry("Minutes", 5, at(10, 11))}}); // not deduplicating
    VerifySelection v(host);
    v.checkForEnumeration();
    ASSERT_EQ(enumerations.size(), 2);
    EXPECT_EQ(enumerations[0], (QVariantMap{{"Username", "ann"}, {"Profile", me}, {"BackupsetType", "Online"}, {"IsCallFromTimer", "YES"}}));
    EXPECT_EQ(enumerations[1], (QVariantMap{{"Username", "cid"}, {"Profile", me}, {"BackupsetType", "Online"}}));
    EXPECT_EQ(copies, (QStringList{"ann", "cid"}));
    EXPECT_EQ(lastOf("ann"), now);
    EXPECT_EQ(lastOf("cid"), now);
    EXPECT_EQ(lastOf("bea"), at(10, 11, 30));
    EXPECT_EQ(lastOf("dan"), at(1, 1));
    // The next tick finds nothing due.
    enumerations.clear();
    v.checkForEnumeration();
    EXPECT_TRUE(enumerations.isEmpty());
}

TEST_F(Verify, ARunningBackupOrMissingEnumerationSkipsButTheTimeStillMoves) {
    struct {
        const char* name;
        QVariantMap jobs;
        bool schedule;
        int checksum;
    } cases[] = {
        {"online backup running", {{"ann", QVariantList{QVariantMap{{"operationDetailedType", 0}}}}}, false, 2},
        {"scheduled online backup", {}, true, 2},
        {"no enumeration object", {}, false, 0},
        {"checksums still running", {}, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings({{"ann", entry("Minutes", 5, at(10, 11))}});
        jobs = c.jobs;
        scheduleRunning = c.schedule;
        checksum = c.checksum;
        enumerations.clear();
        VerifySelection(host).checkForEnumeration();
        EXPECT_TRUE(enumerations.isEmpty());
        EXPECT_EQ(lastOf("ann"), now);
    }
    // A local backup does not count as an online one.
    EXPECT_FALSE(VerifySelection(host).isAnyBackupRinning("x"));
    jobs = {{"ann", QVariantList{QVariantMap{{"operationDetailedType", 8}}}}};
    EXPECT_FALSE(VerifySelection(host).isAnyBackupRinning("ann"));
}

TEST_F(Verify, VerifyNowRestartsTheBackupWithEnumeration) {
    settings({{"ann", entry("Hours", 1, at(10, 11, 30))}});
    VerifySelection(host).enumerationNowFromSettinginProfile("ann", me);
    EXPECT_TRUE(verifyNow);
    ASSERT_EQ(restarts.size(), 1);
    EXPECT_EQ(restarts[0], (QVariantMap{{"userName", "ann"}, {"profileName", me}, {"cancelType", 3}}));
    EXPECT_EQ(lastOf("ann"), now);
    // Without the settings file nothing restarts.
    QFile::remove(host.settingsPath(home));
    VerifySelection(host).enumerationNowFromSettinginProfile("ann", me);
    EXPECT_EQ(restarts.size(), 1);
}

TEST_F(Verify, ALocalBackupGivesWayAndTheOnlineBackupStartsTwentySecondsLater) {
    jobs = {{"ann", QVariantMap{{"IntLocalBackup", me}}}};
    VerifySelection(host).stopLocalBackupAndStartOnlineBackup("ann", me);
    ASSERT_EQ(backupRequests.size(), 2);
    EXPECT_EQ(backupRequests[0].value("JobType").toString(), "IntLocalBackup");
    EXPECT_EQ(backupRequests[0].value("State").toString(), "Stop");
    EXPECT_EQ(backupRequests[1], (QVariantMap{{"JobType", "IntBackup"}, {"Profile", me}, {"State", "Start"},
                                              {"RestartBackUp", "IntBackup"}, {"UserName", "ann"}}));
    EXPECT_EQ(delays, QList<qint64>{20000});
    EXPECT_EQ(pipelineStops, QStringList{"ann/" + me});
    // No running-jobs entry: the online backup is still restarted.
    jobs.clear();
    backupRequests.clear();
    VerifySelection(host).stopLocalBackupAndStartOnlineBackup("ann", me);
    ASSERT_EQ(backupRequests.size(), 1);
    EXPECT_EQ(backupRequests[0].value("State").toString(), "Start");
}

}  // namespace
