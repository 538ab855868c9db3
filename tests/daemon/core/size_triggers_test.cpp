// Backup-set size triggers: the flag file of each kind moves from a request to
// "under way" on the tick, the calculator gets the paths to measure, requests
// close together wait for the next tick, and nothing unsafe in a flag or at its
// path leads the daemon's writes astray.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <sys/stat.h>

#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"
#include "daemon/core/SizeCalculationTriggers.h"
#include "daemon/foundation/TvLocalizedString.h"

using cx::core::IBackgroundSizeCalculator;
using cx::core::SizeCalculationTriggers;

namespace {

struct RecordingCalculator : IBackgroundSizeCalculator {
    bool calculating = false;
    bool busy = false;
    QList<QStringList> starts;
    QStringList users;
    int stops = 0;
    bool changedCleared = false;
    bool isCalculatingSize() const override { return calculating; }
    bool isBackupSetSizeCalculationGoingOn() const override { return calculating || busy; }
    void stopCalculation() override {
        ++stops;
        calculating = false;
    }
    void calculateSizeForFilePaths(const QStringList& paths, const QString& user, const QString&) override {
        QStringList sorted = paths;
        sorted.sort();
        starts << sorted;
        users << user;
        calculating = true;
    }
    void setShouldBackupsetChanged(bool changed) override { changedCleared = !changed; }
};

class SizeTriggers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        home = dir.filePath("home/tester");
        QDir().mkpath(home);
        const QString res = dir.filePath("res");
        QDir().mkpath(res);
        ASSERT_TRUE(cx::platform::Plist::writeFile(
            res + "/Localizable.plist",
            QVariantMap{{"DaemonTraceFilePath", dir.filePath("log/DaemonTrace.log")},
                        {"BackupsetSizeFlagPath", "%@/.local/share/caldrix/BackupsetSizeFlag.txt"},
                        {"LocalBackupsetSizeFlagPath", "%@/.local/share/caldrix/LocalBackupsetSizeFlag.txt"},
                        {"LocalExpressBackupsetSizeFlagPath", "%@/.local/share/caldrix/LocalExpressBackupsetSizeFlag.txt"},
                        {"BackupsetSizePath", "%@/.local/share/caldrix/%@/BackupsetSize.plist"},
                        {"LocalBackupsetSizePath", "%@/.local/share/caldrix/%@/LocalBackupsetSize.plist"},
                        {"LocalExpressBackupsetSizePath", "%@/.local/share/caldrix/%@/LocalExpressBackupsetSize.plist"}}));
        QFile f(dir.filePath("passwd"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("tester:x:%1:%2::%3:/bin/sh\n").arg(::geteuid()).arg(::getegid()).arg(home).toUtf8());
        f.close();
        qputenv("CALDRIX_RESOURCE_DIR", res.toUtf8());
        qputenv("CALDRIX_PASSWD_FILE", dir.filePath("passwd").toUtf8());
        cx::foundation::resetLocalizedStringCache();
        cx::platform::Clock::setInstance(&clock);

        SizeCalculationTriggers::Host host;
        host.consoleUserName = [] { return QStringLiteral("tester"); };
        host.homeOf = [](const QString& u) { return cx::platform::UserDatabase::homeDirectory(u); };
        host.typeOfUser = [this](const QString&) { return userType; };
        host.checkDedupStatusFromPlist = [this] { return enumerationUnfinished; };
        host.sleepMs = [](int) {};
        triggers = std::make_unique<SizeCalculationTriggers>(std::move(host));
        triggers->setCalculator(cx::core::SizeKindOnline, &online);
        triggers->setCalculator(cx::core::SizeKindLocal, &local);
        triggers->setCalculator(cx::core::SizeKindExpress, &express);
    }
    void TearDown() override {
        cx::platform::Clock::setInstance(nullptr);
        qunsetenv("CALDRIX_RESOURCE_DIR");
        qunsetenv("CALDRIX_PASSWD_FILE");
        cx::foundation::resetLocalizedStringCache();
    }
    QString flagFile(const char* name = "BackupsetSizeFlag.txt") const { return home + "/.local/share/caldrix/" + name; }
    void writeFile(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    QString readFile(const QString& path) const {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("<missing>");
    }
    void writeSizes(const QString& name, const QVariant& sizes) {
        const QString path = home + "/.local/share/caldrix/ann/" + name;
        QDir().mkpath(QFileInfo(path).path());
        ASSERT_TRUE(cx::platform::Plist::writeFile(path, sizes));
    }

    QTemporaryDir dir;
    QString home;
    cx::platform::FakeClock clock{QDateTime::fromSecsSinceEpoch(1'800'000'000)};
    RecordingCalculator online, local, express;
    int userType = 0;
    bool enumerationUnfinished = true;
    std::unique_ptr<SizeCalculationTriggers> triggers;
};

}  // namespace

TEST_F(SizeTriggers, ARequestIsTakenOnTheTickAndTheCalculatorGetsThePathsNotYetMeasured) {
    writeFile(flagFile(), "ann");
    writeSizes("BackupsetSize.plist", QVariantMap{{"/a", "--"}, {"/b", "--"}, {"/c", "12"}});
    triggers->tick();
    EXPECT_EQ(readFile(flagFile()), "ann.progress");
    ASSERT_EQ(online.starts.size(), 1);
    EXPECT_EQ(online.starts.first(), (QStringList{"/a", "/b"}));
    EXPECT_EQ(online.users.first(), "ann");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(flagFile()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // Under way: the next tick leaves it alone.
    triggers->tick();
    EXPECT_EQ(online.starts.size(), 1);
    EXPECT_TRUE(local.starts.isEmpty());
    EXPECT_TRUE(express.starts.isEmpty());
}

TEST_F(SizeTriggers, WhatTheSizePlistHoldsDecidesBetweenAStartAndAReset) {
    const struct {
        const char* name;
        QVariant sizes;
        bool forced;
        QStringList started;  // empty: the request is reset
    } cases[] = {
        {"all measured", QVariantMap{{"/a", "1"}}, false, {}},
        {"all measured, display forced", QVariantMap{{"/a", "1"}, {"/b", "--"}}, true, {"/a", "/b"}},
        {"empty dictionary", QVariantMap{}, false, {}},
        {"no dictionary", QVariantList{"/a", "--"}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        online = RecordingCalculator{};
        online.setShouldCalculateSizeForUIDisplay(c.forced);
        clock.advanceMs(60'000);
        writeFile(flagFile(), "ann");
        writeSizes("BackupsetSize.plist", c.sizes);
        triggers->tick();
        if (c.started.isEmpty()) {
            EXPECT_EQ(readFile(flagFile()), "");
            EXPECT_TRUE(online.starts.isEmpty());
        } else {
            EXPECT_EQ(readFile(flagFile()), "ann.progress");
            ASSERT_EQ(online.starts.size(), 1);
            EXPECT_EQ(online.starts.first(), c.started);
        }
    }
    // Missing plist: reset too.
    writeFile(flagFile(), "ann");
    QFile::remove(home + "/.local/share/caldrix/ann/BackupsetSize.plist");
    triggers->tick();
    EXPECT_EQ(readFile(flagFile()), "");
}

TEST_F(SizeTriggers, ADedupAccountWithUnfinishedEnumerationMeasuresTheNetworkDrivePlist) {
    userType = 1;
    writeFile(flagFile(), "ann");
    writeSizes("BackupsetSize.plist", QVariantMap{{"/plain", "--"}});
    writeSizes("NetworkDriveSize.plist", QVariantMap{{"/net", "--"}});
    triggers->tick();
    ASSERT_EQ(online.starts.size(), 1);
    EXPECT_EQ(online.starts.first(), QStringList{"/net"});
}

TEST_F(SizeTriggers, RequestsThreeSecondsApartStartOnSeparateTicks) {
    writeSizes("LocalBackupsetSize.plist", QVariantMap{{"/a", "--"}});
    writeFile(flagFile("LocalBackupsetSizeFlag.txt"), "ann");
    triggers->tick();
    ASSERT_EQ(local.starts.size(), 1);
    // The calculation ended and the application asks again 3 s later.
    local.calculating = false;
    writeFile(flagFile("LocalBackupsetSizeFlag.txt"), "ann");
    clock.advanceMs(3000);
    triggers->tick();
    EXPECT_EQ(local.starts.size(), 1);
    EXPECT_EQ(readFile(flagFile("LocalBackupsetSizeFlag.txt")), "ann");
    clock.advanceMs(5000);
    triggers->tick();
    EXPECT_EQ(local.starts.size(), 2);
    EXPECT_EQ(readFile(flagFile("LocalBackupsetSizeFlag.txt")), "ann.progress");
}

TEST_F(SizeTriggers, AnEmptyFlagStopsOnlyACalculationThatRuns) {
    triggers->tick();
    EXPECT_EQ(online.stops + local.stops + express.stops, 0);
    online.calculating = true;
    writeFile(flagFile(), "");
    triggers->tick();
    EXPECT_EQ(online.stops, 1);
    EXPECT_EQ(local.stops + express.stops, 0);
}

TEST_F(SizeTriggers, AStartAfterAStopOfTheDaemonTurnsUnderWayBackIntoARequest) {
    writeFile(flagFile(), "ann.progress");
    writeFile(flagFile("LocalBackupsetSizeFlag.txt"), "bob");
    triggers->reStartSizeCalacualtion(2);
    triggers->reStartSizeCalacualtion(0);
    EXPECT_EQ(readFile(flagFile()), "ann");
    EXPECT_EQ(readFile(flagFile("LocalBackupsetSizeFlag.txt")), "bob");
    // Any code but 0 and 1 is the online kind.
    triggers->unscheduleSizeCalculation(7);
    EXPECT_EQ(readFile(flagFile()), "");
}

TEST_F(SizeTriggers, FlagsThatNameNoSafeUserCountAsEmpty) {
    online.calculating = true;
    for (const char* bad : {"../x", "a/b", "..", "../x.progress", "\n"}) {
        SCOPED_TRACE(bad);
        writeFile(flagFile(), bad);
        EXPECT_EQ(triggers->readFlag(2), "");
        triggers->tick();
        EXPECT_TRUE(online.starts.isEmpty());
    }
    EXPECT_FALSE(QFileInfo::exists(home + "/.local/share/x"));
}

TEST_F(SizeTriggers, ALinkPlantedAtTheFlagPathIsReplacedNotFollowed) {
    const QString victim = dir.filePath("victim.txt");
    writeFile(victim, "keep");
    QDir().mkpath(QFileInfo(flagFile()).path());
    ASSERT_TRUE(QFile::link(victim, flagFile()));
    EXPECT_EQ(triggers->readFlag(2), "");  // a link is not read either
    triggers->CalculateSizeOnCaldrixAppLaunchAndSuccessfullLogin("ann");
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_FALSE(QFileInfo(flagFile()).isSymLink());
    EXPECT_EQ(readFile(flagFile()), "ann");
}

TEST_F(SizeTriggers, AForcedRecalculationSkipsBusyKindsAndTheDisplayStopClearsItEverywhere) {
    express.busy = true;
    triggers->CalculateSizeOnCaldrixAppLaunchAndSuccessfullLogin("ann");
    EXPECT_EQ(readFile(flagFile()), "ann");
    EXPECT_EQ(readFile(flagFile("LocalBackupsetSizeFlag.txt")), "ann");
    EXPECT_EQ(readFile(flagFile("LocalExpressBackupsetSizeFlag.txt")), "<missing>");
    EXPECT_TRUE(online.shouldCalculateSizeForUIDisplay() && online.changedCleared);
    EXPECT_FALSE(express.shouldCalculateSizeForUIDisplay());

    online.calculating = true;
    local.calculating = false;
    triggers->StopSizeCalculationOfUIDisplay();
    EXPECT_EQ(online.stops, 1);
    EXPECT_EQ(local.stops, 0);
    for (auto* c : {&online, &local, &express}) EXPECT_FALSE(c->shouldCalculateSizeForUIDisplay());

    // A name that is no path component writes nothing.
    triggers->CalculateSizeOnCaldrixAppLaunchAndSuccessfullLogin("../evil");
    EXPECT_EQ(readFile(flagFile()), "ann");
}

TEST_F(SizeTriggers, StoppingABackgroundCalculatorCancelsTheRequestAndStopsOnlyARunningOne) {
    writeFile(flagFile("LocalExpressBackupsetSizeFlag.txt"), "ann");
    triggers->stopBackgroundSizeCalculator(1);
    EXPECT_EQ(readFile(flagFile("LocalExpressBackupsetSizeFlag.txt")), "");
    EXPECT_EQ(express.stops, 0);
    express.calculating = true;
    triggers->stopBackgroundSizeCalculator(1);
    EXPECT_EQ(express.stops, 1);
}
