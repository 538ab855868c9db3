#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "common/platform/Plist.h"
#include "daemon/core/CaldrixDaemonPathTable.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/support/PathKeyRules.h"
#include "support/TestPaths.h"

namespace {

// Fill values: the console user's home and the controller's account user.
const char* const kC = "CONSOLEHOME";
const char* const kU = "USER";

struct IdCase {
    int id;
    const char* key;
    std::vector<const char*> args;  // what fills the template, in order
    bool standardized;
};

// Every id of the table with the key and the arguments it fills.
const std::vector<IdCase> kIds = {
    {0, "RemoteTraceFile", {}, false},
    {1, "ApplicationUserDefault", {kC}, false},
    {2, "ApplicationRootFolderPath", {}, false},
    {3, "ApplicationUserFolderPath", {kC}, false},
    {4, "DeamonPreferencePath", {}, false},
    {5, "ApplicationPreferenceFile", {kC}, false},
    {6, "ShortcutPreferencePath", {kC}, false},
    {7, "ShortcutPath", {kC}, false},
    {8, "UserStatusForDedup", {kC, kU}, true},
    {9, "SourceAFilePath", {kU}, false},
    {10, "SourceBFilePath", {kU}, false},
    {11, "Engine1ErrorPath", {kU}, false},
    {12, "Engine2ErrorPath", {kU}, false},
    {13, "SchedulerSourceAFilePath", {kU}, false},
    {14, "SchedulerSourceBFilePath", {kU}, false},
    {15, "SchedulerEngine1ErrorPath", {kU}, false},
    {16, "SchedulerEngine2ErrorPath", {kU}, false},
    {17, "NodeChecklistPath", {kU}, false},
    {18, "BackupsetPath", {kC, kU}, false},
    {19, "RestoresetPath", {kC, kU}, false},
    {20, "ApplicationStatusPath", {}, false},
    {21, "MultiplePCStateFilePath", {}, false},
    {22, "InteractiveTraceFilePath", {}, false},
    {23, "OperationTraceFilePath", {}, false},
    {24, "AppInterfaceTraceFilePath", {}, false},
    {25, "ScheduleTraceFilePath", {}, false},
    {26, "MonitorTraceFilePath", {}, false},
    {27, "DaemonTraceFilePath", {}, false},
    {28, "DeduplicationTraceFilePath", {}, false},
    {29, "OldDeduplicationTraceFilePath", {}, false},
    {30, "InteractiveSessionLog", {}, false},
    {31, "ScheduledBackupLog", {}, false},
    {32, "UserDetailsPath", {"%@"}, false},
    {33, "LoginDetailsFilePath", {kC, "%@"}, false},
    {34, "LastUserLoginDetailsFilePath", {kC}, false},
    {35, "ThinClientFilePath", {}, false},
    {36, "EnumerationVerifySelectionSettings", {kC}, false},
    {37, "BandwidthThrottleFilePath", {kU}, false},
    {38, "BandwidthThrottleFilePathForZeb", {kU}, true},
    {39, "SchedulerBandwidthThrottleFilePath", {kU}, false},
    {40, "LogsFolderPath", {}, false},
    {41, "SessionLogsFolderPath", {kC}, false},
    {42, "SessionLogsNewFolderPath", {kC}, false},
    {43, "InteractiveBackupFolderPath", {kU}, false},
    {44, "InteractiveBackupProgressFilePath", {kU, "%d"}, false},
    {45, "InteractiveBackupRequestListA", {kU}, false},
    {46, "InteractiveBackupRequestListB", {kU}, false},
    {47, "InteractiveBackupRequestIncrementListA", {kU}, false},
    {48, "InteractiveBackupRequestIncrementListB", {kU}, false},
    {49, "InteractiveBackupRequestSizeA", {kU}, false},
    {50, "InteractiveBackupRequestSizeB", {kU}, false},
    {51, "ScheduleBackupRequestListA", {kU}, false},
    {52, "ScheduleBackupRequestListB", {kU}, false},
    {53, "ScheduleBackupRequestIncrementListA", {kU}, false},
    {54, "ScheduleBackupRequestIncrementListB", {kU}, false},
    {55, "ScheduleBackupRequestSizeA", {kU}, false},
    {56, "ScheduleBackupRequestSizeB", {kU}, false},
    {57, "LoginCheckilePath", {kU}, false},
    {59, "UserFolder", {kC, kU}, true},
    {60, "RootUserFolder", {kU}, false},
    {61, "LoginInfo", {kC}, false},
    {62, "SchedulerLoginInfo", {}, false},
    {63, "SchedulerProgress", {}, false},
    {64, "UninstallPath", {}, false},
    {65, "STunnelRelativePath", {}, false},
    {66, "STunnelPath", {kC}, false},
    {67, "STunnelConfName", {kC}, false},
    {68, "STunnelPIDName", {kC}, false},
    {69, "SchedulerSTunnelRelativePath", {}, false},
    {70, "SchedulerSTunnelPath", {}, false},
    {71, "SchedulerSTunnelConfName", {}, false},
    {72, "SchedulerSTunnelPIDName", {}, false},
    {73, "ScheduleBackupFolderPath", {kU}, false},
    {74, "ScheduleBackupProgressFilePath", {kU, "%ld"}, false},
    {75, "ScheduleBackupProgressFilePath_ForLessThan3MB", {kU, "%ld"}, false},
    {76, "SchedulerSettingsFile", {kC}, false},
    {77, "SchedulerState", {}, false},
    {78, "LDBFolder", {}, false},
    {79, "LDBLocalFolder", {}, false},
    {80, "LDBDetailsFilePath", {"%@"}, false},
    {81, "LDBTempFolderPath", {kU}, false},
    {82, "BGFilePath", {}, false},
    {83, "BGLocalFilePath", {}, false},
    {84, "LDBMergeFolderPath", {}, false},
    {85, "LDBListingFolder", {}, false},
    {86, "LDBSearchMergeFolder", {}, false},
    {87, "SyncErrorFile", {kU}, false},
    {88, "LogoutStatePath", {}, false},
    {89, "BackupFailCountFilePath", {"%@"}, false},
    {90, "MonitorExecPath", {}, false},
    {91, "MonitorExecName", {}, false},
    {92, "LogoutCommandOutputFilePath", {}, false},
    {93, "TempdFile", {kU}, false},
    {94, "TempdFileOne", {kU}, false},
    {95, "ApplicationStatus", {}, false},
    {96, "ApplicationFolderName", {}, false},
    {97, "ProxySetting", {}, false},
    {98, "RSyncCancelFilePath", {}, false},
    {99, "LDBError", {"%@"}, false},
    {100, "LDBSource", {"%@"}, false},
    {101, "LDBDestination", {"%@"}, false},
    {102, "LDBRSyncCancelPath", {}, false},
    {103, "LDBListingSSLConfFile", {}, false},
    {104, "LDBListingSSLPIDFile", {}, false},
    {105, "LoggedInUserNamesListPath", {}, false},
    {106, "EncryptionKeyPath", {kU}, true},
    {107, "DefaultKeyPath", {kU}, true},
    {108, "TempEncryptionKeyPath", {kU}, true},
    {109, "DecryptionKeyPath", {kU}, true},
    {110, "ZebUserDetails", {kU}, true},
    {111, "EncKeyPath", {kU}, true},
    {112, "CDPTempFile", {kU}, false},
    {113, "CDPFilePath", {kU}, false},
    {114, "LastSyncUserLoginDetailsFilePath", {kC}, false},
    {115, "UserInfoPath", {kU}, false},
    {116, "DeviceInfoPath", {kU}, false},
    {117, "RootDeviceInfoPath", {}, false},
    {118, "FDADaemonInfo", {}, false},
};

class PathTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        aliceHome = dir.filePath("home/alice");
        carolHome = dir.filePath("home/carol");
        writeFile("passwd", QString("alice:x:1001:1001::%1:/bin/sh\n"
                                    "carol:x:1002:1002::%2:/bin/sh\n"
                                    "nohome:x:1003:1003:::/bin/sh\n")
                                .arg(aliceHome, carolHome)
                                .toUtf8());
        writeFile("console", "carol\n");
        qputenv("CALDRIX_PASSWD_FILE", QFile::encodeName(dir.filePath("passwd")));
        qputenv("CALDRIX_CONSOLE_USER_FILE", QFile::encodeName(dir.filePath("console")));
        qputenv("CALDRIX_RESOURCE_DIR", QFile::encodeName(dir.filePath("res")));
        QDir().mkpath(dir.filePath("res"));
        QVariantMap table;
        for (const auto& r : cx::test::pathKeyRules()) {
            QString t = QString("/t/%1").arg(r.key);
            for (const QString& p : cx::test::placeholderTokens(r.args)) t += "/" + p;
            table.insert(r.key, t + "/./end");
        }
        ASSERT_TRUE(cx::platform::Plist::writeFile(dir.filePath("res/Localizable.plist"), table));
        cx::foundation::resetLocalizedStringCache();
    }
    void TearDown() override {
        for (const char* v : {"CALDRIX_PASSWD_FILE", "CALDRIX_CONSOLE_USER_FILE", "CALDRIX_RESOURCE_DIR"}) qunsetenv(v);
        cx::foundation::resetLocalizedStringCache();
    }
    void writeFile(const QString& name, const QByteArray& bytes) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QString expected(const IdCase& c, const QString& home, const QString& user) const {
        const auto* rule = cx::test::findPathKeyRule(c.key);
        if (!rule) return "no rule for key";
        const QStringList tokens = cx::test::placeholderTokens(rule->args);
        QString path = QString("/t/%1").arg(c.key);
        for (int i = 0; i < tokens.size(); ++i) {
            QString v = i < int(c.args.size()) ? QString(c.args[i]) : tokens[i];
            if (v == kC) v = home;
            if (v == kU) v = user;
            path += "/" + v;
        }
        path += "/./end";
        return c.standardized ? QDir::cleanPath(path) : path;
    }

    QTemporaryDir dir;
    QString aliceHome, carolHome;
    QString account = "acct";
};

}  // namespace

TEST_F(PathTableTest, EveryIdResolvesWithTheConsoleHomeAndTheAccountUser) {
    // The platform's console user (carol) by default; the account from the controller.
    const CaldrixDaemonPathTable table([this] { return account; });
    ASSERT_EQ(kIds.size(), 118u);  // 0...118 without 58
    for (const auto& c : kIds)
        EXPECT_EQ(table.pathForApplicationFile(c.id), expected(c, carolHome, "acct")) << "id " << c.id;

    // Both sources are read at every call.
    writeFile("console", "alice\n");
    account = "other";
    for (const auto& c : kIds)
        EXPECT_EQ(table.pathForApplicationFile(c.id), expected(c, aliceHome, "other")) << "id " << c.id;
}

TEST_F(PathTableTest, IdsOutsideTheRangeAndWithoutKeyAnswerEmptyText) {
    const CaldrixDaemonPathTable table([] { return QString("acct"); });
    for (int id : {-1, 58, 119, 5000}) {
        const QString p = table.pathForApplicationFile(id);
        EXPECT_TRUE(p.isEmpty() && !p.isNull()) << "id " << id;
    }
}

TEST_F(PathTableTest, MissingOrUnsafeNamesFillNoPath) {
    QString console = "carol";
    CaldrixDaemonPathTable table([this] { return account; }, [&console] { return console; });
    for (const QString bad : {"", "../x", "a/b", "..", "."}) {
        console = bad;
        EXPECT_EQ(table.pathForApplicationFile(1), "") << bad.toStdString();   // console home
        EXPECT_EQ(table.pathForApplicationFile(18), "") << bad.toStdString();  // console home, user
        EXPECT_EQ(table.pathForApplicationFile(60), "/t/RootUserFolder/acct/./end");
    }
    console = "nohome";
    EXPECT_EQ(table.pathForApplicationFile(34), "");
    console = "ghost";
    EXPECT_EQ(table.pathForApplicationFile(34), "");

    console = "carol";
    for (const QString bad : {"", "../x", "a/b", "..", "."}) {
        account = bad;
        EXPECT_EQ(table.pathForApplicationFile(60), "") << bad.toStdString();
        EXPECT_EQ(table.pathForApplicationFile(59), "") << bad.toStdString();
        EXPECT_EQ(table.pathForApplicationFile(1), "/t/ApplicationUserDefault/" + carolHome + "/./end");
        EXPECT_EQ(table.pathForApplicationFile(32), "/t/UserDetailsPath/%@/./end");  // no user needed
    }
    // Without any account source the user ids answer "".
    EXPECT_EQ(CaldrixDaemonPathTable().pathForApplicationFile(13), "");
}

TEST_F(PathTableTest, UserDefaultsOfAGivenUser) {
    CaldrixDaemonPathTable table([] { return QString("acct"); });
    EXPECT_EQ(table.pathForApplicationFileConsoleUser(1, "alice"), "/t/ApplicationUserDefault/" + aliceHome + "/./end");
    // Every other id answers nothing, even ids the table knows.
    for (int id : {0, 2, 18, 34, 118, 119, -1}) EXPECT_TRUE(table.pathForApplicationFileConsoleUser(id, "alice").isNull());
    for (const QString bad : {"ghost", "nohome", "../alice", ""}) {
        const QString p = table.pathForApplicationFileConsoleUser(1, bad);
        EXPECT_TRUE(p.isEmpty() && !p.isNull()) << bad.toStdString();
    }
}

TEST_F(PathTableTest, ApplicationNameIsTheShortName) {
    ASSERT_TRUE(cx::platform::Plist::writeFile(dir.filePath("res/Localizable.plist"),
                                               QVariantMap{{"ApplicationName", "Short"},
                                                           {"ApplicationFullName", "Full Name"}}));
    cx::foundation::resetLocalizedStringCache();
    CaldrixDaemonPathTable table;
    EXPECT_EQ(table.applicationName(), "Short");
    EXPECT_TRUE(table.isCaldrixApplication());
}

// What other parts of the system rely on: the shipped Linux layout.
TEST_F(PathTableTest, ShippedLayout) {
    const QString res = cx::test::sourceDir() + "/resources/CaldrixDaemon";
    bool ok = false;
    const QVariantMap shipped = cx::platform::Plist::readDictionary(res + "/Localizable.plist", &ok);
    ASSERT_TRUE(ok);
    for (const auto& c : kIds) EXPECT_TRUE(shipped.contains(c.key)) << c.key;

    qputenv("CALDRIX_RESOURCE_DIR", QFile::encodeName(res));
    cx::foundation::resetLocalizedStringCache();
    const CaldrixDaemonPathTable table([] { return QString("acct"); });
    const QString data = carolHome + "/.local/share/caldrix";
    EXPECT_EQ(table.pathForApplicationFile(27), "/var/log/caldrix/DaemonTrace.log");
    EXPECT_EQ(table.pathForApplicationFile(2), "/var/lib/caldrix");
    EXPECT_EQ(table.pathForApplicationFile(60), "/var/lib/caldrix/acct");
    EXPECT_EQ(table.pathForApplicationFile(34), data + "/CxLoginDetails.plist");
    EXPECT_EQ(table.pathForApplicationFile(33), data + "/%@/CxLoginDetails.plist");
    EXPECT_EQ(table.pathForApplicationFile(42), data + "/Logs/");
    EXPECT_EQ(table.pathForApplicationFile(59), data + "/acct");
    EXPECT_EQ(table.pathForApplicationFile(74), "/var/lib/caldrix/acct/ScheduleBackup/Progress_%ld.txt");
    EXPECT_EQ(table.pathForApplicationFile(78), "/var/lib/caldrix/%@/LDB");
    EXPECT_EQ(table.pathForApplicationFile(118), "/var/lib/caldrix/FDADaemonInfo.plist");
    EXPECT_EQ(table.applicationName(), "Caldrix");
}
