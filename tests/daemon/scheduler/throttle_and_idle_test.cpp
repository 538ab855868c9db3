// Throttle files of the older path, the pause file, and the idle state with
// its marker.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include "common/platform/Plist.h"
#include "daemon/scheduler/ThrottleAndIdle.h"

namespace s = cx::scheduler;

namespace {

QByteArray read(const QString& p) {
    QFile f(p);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

TEST(ThrottleRule, KeyOfEachSettingAndState) {
    EXPECT_EQ(s::throttleKeyFor({}, true), "BandwidthThrottleKey");
    EXPECT_EQ(s::throttleKeyFor({{"EnableBandwidthThrottleKey", false}}, true), "BandwidthThrottleKey");
    EXPECT_EQ(s::throttleKeyFor({{"EnableBandwidthThrottleKey", true}}, true), "BandwidthThrottleForIdleKey");
    EXPECT_EQ(s::throttleKeyFor({{"EnableBandwidthThrottleKey", "1"}}, false), "BandwidthThrottleAutoPauseKey");
    const QVariantMap prefs{{"BandwidthThrottleKey", 10}, {"ann", QVariantMap{{"BandwidthThrottleKey", 20}}}};
    EXPECT_EQ(s::throttleSettingsFor(prefs, "ann").value("BandwidthThrottleKey").toInt(), 20);
    EXPECT_EQ(s::throttleSettingsFor(prefs, "bob").value("BandwidthThrottleKey").toInt(), 10);
}

class Throttle : public ::testing::Test {
protected:
    void SetUp() override {
        host.preferencesPath = dir.path() + "/prefs.plist";
        host.path = [this](const QString& key, const QString& account) { return dir.path() + "/" + account + "/" + key + ".txt"; };
        host.isSystemIdle = [this] { return idle.isIdle(); };
        host.send = [this](const QJsonObject& m) { sent << m; };
        ASSERT_TRUE(cx::platform::Plist::writeFile(
            host.preferencesPath,
            QVariantMap{{"EnableBandwidthThrottleKey", true}, {"BandwidthThrottleForIdleKey", 100}, {"BandwidthThrottleAutoPauseKey", 30}}));
    }
    QString file() const { return dir.path() + "/ann/BandwidthThrottleFilePathForZeb.txt"; }

    QTemporaryDir dir;
    std::optional<bool> idleAnswer;
    int changes = 0;
    s::IdleState idle{dir.path() + "/run/SystemIdleState", [this] { return idleAnswer; }, [this](bool) { ++changes; }};
    s::OlderPathThrottle::Host host;
    QList<QJsonObject> sent;
};

TEST_F(Throttle, IdleAndActiveLimitsReachTheFilesOnceEach) {
    s::OlderPathThrottle t(host);
    t.setAccount("ann", true);
    t.setRun("Backup", "ann");
    idleAnswer = true;
    idle.poll();
    EXPECT_TRUE(t.bandwidthThrottingValueWriteToFile());
    EXPECT_EQ(read(file()), "100");
    EXPECT_EQ(read(dir.path() + "/ann/CxThrottleB.txt"), "100");
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].value("State").toString(), "BandwidthChanged");
    EXPECT_EQ(sent[0].value("data").toArray(), (QJsonArray{"BandwidthThrottleForIdleKey", "100"}));
    EXPECT_EQ(sent[0].value("UserName").toString(), "ann");
    EXPECT_FALSE(t.bandwidthThrottingValueWriteToFile());  // unchanged: nothing sent
    EXPECT_EQ(sent.size(), 1);
    idleAnswer = false;
    idle.poll();
    EXPECT_TRUE(t.bandwidthThrottingValueWriteToFile());
    EXPECT_EQ(read(file()), "30");
    EXPECT_EQ(t.currentKey(), "BandwidthThrottleAutoPauseKey");
}

TEST_F(Throttle, PausedRunsKeepTheirMinusOneAndThePauseFileFollows) {
    s::OlderPathThrottle t(host);
    t.setAccount("ann", true);
    QDir().mkpath(dir.path() + "/ann");
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("-1");
    f.close();
    t.setPaused(true);
    EXPECT_FALSE(t.bandwidthThrottingValueWriteToFile());
    EXPECT_EQ(read(file()), "-1");
    // No scheduled-job account: no pause file.
    t.setPauseState(true);
    EXPECT_FALSE(QFile::exists(dir.path() + "/ann/pause.txt"));
    t.setRun("Backup", "ann");
    t.setPauseState(true);
    EXPECT_EQ(read(dir.path() + "/ann/pause.txt"), "1");
    t.setPauseState(false);
    EXPECT_EQ(read(dir.path() + "/ann/pause.txt"), "0");
    // Missing settings leave the value alone.
    QFile::remove(host.preferencesPath);
    t.setPaused(false);
    EXPECT_FALSE(t.bandwidthThrottingValueWriteToFile());
    EXPECT_EQ(read(file()), "-1");
}

TEST_F(Throttle, TheIdleMarkerExistsExactlyWhileIdle) {
    const QString marker = dir.path() + "/run/SystemIdleState";
    idle.poll();  // no answer: nothing
    EXPECT_FALSE(QFile::exists(marker));
    EXPECT_EQ(changes, 0);
    idleAnswer = true;
    idle.poll();
    idle.poll();
    EXPECT_TRUE(QFile::exists(marker));
    EXPECT_EQ(changes, 1);
    idleAnswer = false;
    idle.poll();
    EXPECT_FALSE(QFile::exists(marker));
    EXPECT_EQ(changes, 2);
}

}  // namespace
