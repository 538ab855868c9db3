#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include "common/platform/Plist.h"
#include "daemon/foundation/CxSupportFileManager.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/support/PathKeyRules.h"
#include "support/TestPaths.h"

namespace {

// Fill values of the fixture: the profile's home, the account user, the drive
// and the console user's home (another user than the profile).
const char* const kH = "HOME";
const char* const kU = "USER";
const char* const kD = "DRIVE";
const char* const kC = "CONSOLEHOME";

struct IdCase {
    int id;
    const char* key;
    std::vector<const char*> args;  // what fills the template, in order
    bool standardized;
};

// Every id of the registry with the key and the arguments it fills.
const std::vector<IdCase> kIds = {
    {0, "ApplicationUserDefault", {kH}, false},
    {1, "RestoreSetSizePathTS", {kH, kU}, true},
    {2, "RestoresetPathTS", {kH, kU}, true},
    {3, "RestoresetPathSnapShot", {kH, kU}, true},
    {4, "ApplicationPreferenceFile", {kH}, false},
    {5, "MonitorUserDefaultsFile", {kH}, true},
    {6, "DestinationDrivePermissionCheck", {kH, kU}, true},
    {7, "DestinationDrivePath", {kH, kU}, true},
    {8, "ExpressDestinationDrivePath", {kH, kU}, true},
    {9, "WifdUzadiPath", {kH}, true},
    {10, "ApplicationRootFolderPath", {}, false},
    {11, "ApplicationUserFolderPath", {kH}, true},
    {12, "UserStatusForDedup", {kH, kU}, true},
    {13, "DeamonPreferencePath", {}, false},
    {14, "ShortcutPreferencePath", {kH}, true},
    {15, "ShortcutPath", {kH}, true},
    {16, "SourceAFilePath", {kU}, true},
    {17, "SourceBFilePath", {kU}, true},
    {18, "Engine1ErrorPath", {kU}, true},
    {19, "Engine2ErrorPath", {kU}, true},
    {20, "NodeChecklistPath", {kU}, false},
    {21, "BackupsetPath", {kH, kU}, true},
    {22, "LocalBackupsetPath", {kH, kU}, true},
    {23, "LocalExpressBackupsetPath", {kH, kU}, true},
    {24, "TempLocalBackupsetPath", {kU}, true},
    {25, "ApplicationStatusPath", {}, false},
    {26, "ApplicationFolderName", {}, false},
    {27, "MultiplePCStateFilePath", {}, false},
    {28, "InteractiveTraceFilePath", {}, false},
    {29, "AppInterfaceTraceFilePath", {}, false},
    {30, "MonitorTraceFilePath", {}, false},
    {31, "DaemonTraceFilePath", {}, false},
    {32, "DeduplicationTraceFilePath", {}, false},
    {33, "RemoteTraceFile", {}, false},
    {34, "ScheduleTraceFilePath", {}, false},
    {35, "OperationTraceFilePath", {}, false},
    {36, "InteractiveSessionLog", {}, false},
    {37, "ScheduledBackupLog", {}, false},
    {38, "UserDetailsPath", {kU}, false},
    {39, "UserInfoPath", {kU}, false},
    {40, "LoginDetailsFilePath", {kH, "%@"}, true},
    {41, "SyncDetailsFilePath", {kU}, true},
    {42, "LogsFolderPath", {}, false},
    {43, "SessionLogsFolderPath", {kH}, true},
    {44, "SessionLogsNewFolderPath", {kH}, true},
    {45, "InteractiveBackupFolderPath", {kU}, true},
    {46, "InteractiveBackupProgressFilePath", {kU, "%d"}, true},
    {47, "InteractiveBackupRequestListA", {kU}, true},
    {48, "InteractiveBackupRequestListB", {kU}, true},
    {49, "InteractiveBackupRequestIncrementListA", {kU}, true},
    {50, "InteractiveBackupRequestIncrementListB", {kU}, true},
    {51, "InteractiveBackupRequestSizeA", {kU}, true},
    {52, "InteractiveBackupRequestSizeB", {kU}, true},
    {53, "LoginCheckilePath", {kU}, true},
    {54, "LastUserLoginDetailsFilePath", {kH}, true},
    {55, "ThinClientFilePath", {}, false},
    {56, "LastSyncUserLoginDetailsFilePath", {kH}, true},
    {57, "SyncFolderReference", {}, true},
    {58, "SyncUnlinkFilePath", {}, true},
    {59, "SyncEnableStateFilePath", {}, true},
    {60, "UserFolder", {kH, kU}, true},
    {61, "RootUserFolder", {kU}, false},
    {62, "LoginInfo", {kH}, true},
    {63, "STunnelRelativePath", {}, false},
    {64, "STunnelPath", {kH}, true},
    {65, "STunnelConfName", {kH}, true},
    {66, "SchedulerSTunnelPath", {}, false},
    {67, "STunnelPIDName", {kH}, true},
    {68, "BandwidthThrottleFilePath", {kU}, true},
    {69, "BandwidthThrottleFilePathForZeb", {kU}, true},
    {70, "SchedulerSettingsFile", {kH}, false},
    {71, "SchedulerState", {}, false},
    {72, "SchedulerSTunnelConfName", {}, false},
    {73, "SchedulerSTunnelPIDName", {}, false},
    {74, "RemoteEnumerationFileListPath", {}, true},
    {75, "LDBFolder", {kU}, false},
    {76, "LDBDetailsFilePath", {kU}, false},
    {77, "LDBTempFolderPath", {kU}, false},
    {78, "BGFilePath", {}, true},
    {79, "LDBLocalFolder", {kD, kU}, false},
    {80, "WifiLDBLocalFolder", {kD, kU}, false},
    {81, "LDBDetailsLocalFilePath", {kU}, false},
    {82, "LDBTempLocalFolderPath", {kU}, false},
    {83, "BGLocalFilePath", {}, true},
    {84, "BackupsetSizePath", {kH, kU}, true},
    {85, "LocalBackupsetSizePath", {kH, kU}, true},
    {86, "LocalExpressBackupsetSizePath", {kH, kU}, true},
    {87, "RestoreSetSizePath", {kH, kU}, true},
    {88, "RestoresetSizePathSnapShot", {kH, kU}, true},
    {89, "BackupsetSizeFlagPath", {kH}, true},
    {90, "LocalBackupsetSizeFlagPath", {kH}, true},
    {91, "LocalExpressBackupsetSizeFlagPath", {kH}, true},
    {92, "SyncErrorFile", {kU}, true},
    {93, "SyncCommandOutput", {kU}, true},
    {94, "TempFile", {kU}, true},
    {95, "TempFileOne", {kU}, true},
    {98, "ProxySetting", {}, true},
    {99, "LoggedInUserNamesListPath", {}, false},
    {100, "EncryptionKeyPath", {kU}, true},
    {101, "DefaultKeyPath", {kU}, true},
    {102, "TempEncryptionKeyPath", {kU}, true},
    {103, "DecryptionKeyPath", {kU}, true},
    {104, "ZebUserDetails", {kU}, true},
    {105, "RSyncCancelFilePath", {}, true},
    {106, "WebManagementLogFilePath", {}, false},
    {107, "SelectiveSyncFilePath", {kU}, true},
    {108, "SyncDaemonTraceLogFilePath", {}, false},
    {109, "SyncWatcherTraceLogFilePath", {}, false},
    {110, "SyncFinderPluginLogFilePath", {}, false},
    {111, "ApplicationBandwidthThrottleForRestore", {kU}, false},
    {112, "EncPrefKeyPath", {}, true},
    {113, "EncKeyPath", {kU}, true},
    {114, "CDPFilePath", {kU}, false},
    {115, "LocalDriveUsedSpace", {kH, kU}, false},
    {116, "MonitorPreferenceFile", {kH}, false},
    {117, "RestoresetPath", {kH, kU}, true},
    {118, "LocalRestoresetPath", {kH, kU}, true},
    {119, "ExpressRestoresetPath", {kH, kU}, true},
    {120, "DrivePermissions", {kH, kU}, true},
    {121, "LocalRestoreSetSizePath", {kH, kU}, true},
    {122, "ExpressRestoreSetSizePath", {kH, kU}, true},
    {123, "DatabaseReIndexingStatusPath", {}, false},
    {124, "BackupFailCountFilePath", {kU}, false},
    {125, "DeviceInfoPath", {kU}, false},
    {126, "RootDeviceInfoPath", {}, false},
    {127, "DBPathXMLFilePath", {"%@", kU}, false},
    {128, "NetworkBackupsetPath", {kH, kU}, true},
    {129, "LocalFolderForDestinationDrive", {kD, kU}, false},
    {130, "CloudStorageBackupSetFilePath", {kH, kU}, false},
    {131, "RestoreSearchLastRowID", {kC, kU}, true},
};

class SupportFileRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        home = dir.filePath("home/alice");
        consoleHome = dir.filePath("home/carol");
        writeFile("passwd", QString("alice:x:1001:1001::%1:/bin/sh\n"
                                    "carol:x:1002:1002::%2:/bin/sh\n"
                                    "nohome:x:1003:1003:::/bin/sh\n")
                                .arg(home, consoleHome)
                                .toUtf8());
        writeFile("console", "carol\n");
        qputenv("CALDRIX_PASSWD_FILE", QFile::encodeName(dir.filePath("passwd")));
        qputenv("CALDRIX_CONSOLE_USER_FILE", QFile::encodeName(dir.filePath("console")));
        qputenv("CALDRIX_RESOURCE_DIR", QFile::encodeName(dir.filePath("res")));
        QDir().mkpath(dir.filePath("res"));
        cx::foundation::resetLocalizedStringCache();
        CxSupportFileManager::setTraceSink([this](const QString& t) { traces << t; });
    }
    void TearDown() override {
        CxSupportFileManager::setTraceSink({});
        for (const char* v : {"CALDRIX_PASSWD_FILE", "CALDRIX_CONSOLE_USER_FILE", "CALDRIX_RESOURCE_DIR"}) qunsetenv(v);
        cx::foundation::resetLocalizedStringCache();
    }
    void writeFile(const QString& name, const QByteArray& bytes) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    void installTable(const QVariantMap& table) {
        ASSERT_TRUE(cx::platform::Plist::writeFile(dir.filePath("res/Localizable.plist"), table));
        cx::foundation::resetLocalizedStringCache();
    }
    // A template per key that shows each placeholder and whether the result
    // was standardized ("/./" survives only unstandardized).
    static QString probeTemplate(const cx::test::PathKeyRule& rule) {
        QString t = QString("/t/%1").arg(rule.key);
        for (const QString& p : cx::test::placeholderTokens(rule.args)) t += "/" + p;
        return t + "/./end";
    }
    void installProbeTable() {
        QVariantMap table;
        for (const auto& r : cx::test::pathKeyRules()) table.insert(r.key, probeTemplate(r));
        installTable(table);
    }
    QString value(const char* arg) const {
        const QString a = arg;
        if (a == kH) return home;
        if (a == kU) return "acct";
        if (a == kD) return "/media/alice/Disk";
        if (a == kC) return consoleHome;
        return a;
    }
    QString expected(const IdCase& c) const {
        const auto* rule = cx::test::findPathKeyRule(c.key);
        if (!rule) return "no rule for key";
        const QStringList tokens = cx::test::placeholderTokens(rule->args);
        QString path = QString("/t/%1").arg(c.key);
        for (int i = 0; i < tokens.size(); ++i) path += "/" + (i < int(c.args.size()) ? value(c.args[i]) : tokens[i]);
        path += "/./end";
        return c.standardized ? QDir::cleanPath(path) : path;
    }
    CxSupportFileManager configured(const QString& profile = "alice", const QString& user = "acct") {
        CxSupportFileManager m;
        m.setProfileName(profile);
        m.setUserName(user);
        m.setCaldrixUserName(user);
        m.setDestinationDriveisChanged("/media/alice/Disk", false);
        return m;
    }

    QTemporaryDir dir;
    QString home, consoleHome;
    QStringList traces;
};

}  // namespace

TEST_F(SupportFileRegistryTest, EveryIdResolvesWithItsKeyAndArguments) {
    installProbeTable();
    const CxSupportFileManager m = configured();
    ASSERT_EQ(kIds.size(), 130u);  // 0...131 without 96 and 97
    for (const auto& c : kIds) EXPECT_EQ(m.pathForApplicationFile(c.id), expected(c)) << "id " << c.id;
    EXPECT_TRUE(traces.isEmpty());
}

TEST_F(SupportFileRegistryTest, IdsOutsideTheRangeAndWithoutKeyAnswerEmptyText) {
    installProbeTable();
    const CxSupportFileManager m = configured();
    for (int id : {-1, -1000, 96, 97, 132, 100000}) {
        const QString p = m.pathForApplicationFile(id);
        EXPECT_TRUE(p.isEmpty() && !p.isNull()) << "id " << id;
    }
}

TEST_F(SupportFileRegistryTest, UnsafeOrUnknownNamesFillNoPath) {
    installProbeTable();
    // A profile without a home: traced on every call, home ids answer "".
    CxSupportFileManager ghost = configured("ghost");
    ghost.setProfileName("ghost");
    EXPECT_EQ(traces, QStringList({"Could not fetch home directory for profile ghost",
                                   "Could not fetch home directory for profile ghost"}));
    EXPECT_EQ(ghost.pathForApplicationFile(21), "");  // home, user
    EXPECT_EQ(ghost.pathForApplicationFile(0), "");   // home
    EXPECT_EQ(ghost.pathForApplicationFile(61), "/t/RootUserFolder/acct/./end");
    EXPECT_EQ(configured("nohome").pathForApplicationFile(0), "");

    for (const QString bad : {"../etc", "a/b", "..", "."}) {
        traces.clear();
        const CxSupportFileManager p = configured(bad);
        EXPECT_EQ(traces.size(), 1) << bad.toStdString();
        EXPECT_EQ(p.pathForApplicationFile(54), "") << bad.toStdString();
        EXPECT_EQ(p.pathForApplicationFile(60), "") << bad.toStdString();

        const CxSupportFileManager u = configured("alice", bad);
        EXPECT_EQ(u.pathForApplicationFile(61), "") << bad.toStdString();   // user
        EXPECT_EQ(u.pathForApplicationFile(21), "") << bad.toStdString();   // home, user
        EXPECT_EQ(u.pathForApplicationFile(0), "/t/ApplicationUserDefault/" + home + "/./end");
    }
    // No account user yet: ids that need one answer "".
    CxSupportFileManager fresh;
    fresh.setProfileName("alice");
    EXPECT_EQ(fresh.pathForApplicationFile(61), "");
    EXPECT_EQ(fresh.pathForApplicationFile(31), "/t/DaemonTraceFilePath/./end");
}

TEST_F(SupportFileRegistryTest, DriveMustBeACleanAbsolutePath) {
    installProbeTable();
    CxSupportFileManager m = configured();
    EXPECT_EQ(m.pathForApplicationFile(79), "/t/LDBLocalFolder//media/alice/Disk/acct/./end");
    for (const QString bad : {"", "Disk", "/media/../etc", "/media/alice/Disk/.."}) {
        CxSupportFileManager d = configured();
        d.setDestinationDriveisChanged(bad, true);
        for (int id : {79, 80, 129}) EXPECT_EQ(d.pathForApplicationFile(id), "") << bad.toStdString() << " id " << id;
    }
    // A null drive is ignored, like the other setters' null texts.
    m.setDestinationDriveisChanged(QString(), false);
    EXPECT_EQ(m.destinationDrive(), "/media/alice/Disk");
}

TEST_F(SupportFileRegistryTest, AccountUserWinsOverTheSecondUserName) {
    installProbeTable();
    CxSupportFileManager m = configured();
    const QString& live = m.caldrixUserName();
    m.setUserName("other");
    EXPECT_EQ(m.pathForApplicationFile(61), "/t/RootUserFolder/acct/./end");
    m.setCaldrixUserName("second");
    EXPECT_EQ(live, "second");  // the getter hands out the registry's own text
    EXPECT_EQ(m.pathForApplicationFile(61), "/t/RootUserFolder/second/./end");
    m.setCaldrixUserName(QString());
    m.setProfileName(QString());
    EXPECT_EQ(m.caldrixUserName(), "second");
    EXPECT_EQ(m.pathForApplicationFile(0), "/t/ApplicationUserDefault/" + home + "/./end");
}

TEST_F(SupportFileRegistryTest, ConsoleHomeIdFollowsTheConsoleUser) {
    installProbeTable();
    const CxSupportFileManager m = configured();
    EXPECT_EQ(m.pathForApplicationFile(131), QDir::cleanPath("/t/RestoreSearchLastRowID/" + consoleHome + "/acct"
                                                             "/end"));
    writeFile("console", "");
    EXPECT_EQ(m.pathForApplicationFile(131), "");
    writeFile("console", "../carol\n");
    EXPECT_EQ(m.pathForApplicationFile(131), "");
}

TEST_F(SupportFileRegistryTest, LoginDetailsAndApplicationName) {
    installTable({{"LastUserLoginDetailsFilePath", "%@/CxLoginDetails.plist"},
                  {"ApplicationName", "Short"},
                  {"ApplicationFullName", "Full Name"}});
    const CxSupportFileManager m = configured();
    EXPECT_EQ(m.applicationName(), "Full Name");
    EXPECT_TRUE(m.isCaldrixApplication());
    EXPECT_EQ(m.loginDetailForKey("Username"), "");  // no file yet
    QDir().mkpath(home);
    ASSERT_TRUE(cx::platform::Plist::writeFile(home + "/CxLoginDetails.plist",
                                               QVariantMap{{"Username", "acct"}, {"zebsrvrport", "4437"}}));
    EXPECT_EQ(m.loginDetailForKey("zebsrvrport"), "4437");
    EXPECT_EQ(m.loginDetailForKey("Username"), "acct");
    EXPECT_EQ(m.loginDetailForKey("missing"), "");
    // Another profile reads its own file.
    EXPECT_EQ(configured("carol").loginDetailForKey("Username"), "");
}

TEST_F(SupportFileRegistryTest, WithoutASinkTheLineGoesToTheDaemonTrace) {
    const QString tracePath = dir.filePath("log/DaemonTrace.log");
    installTable({{"DaemonTraceFilePath", tracePath}});
    CxSupportFileManager::setTraceSink({});
    CxSupportFileManager m;
    m.setProfileName("ghost");
    // The logger writes on its own queue.
    QString text;
    for (int i = 0; i < 500 && !text.contains("ghost"); ++i) {
        QThread::msleep(10);
        QFile f(tracePath);
        if (f.open(QIODevice::ReadOnly)) text = QString::fromUtf8(f.readAll());
    }
    EXPECT_TRUE(text.contains("Could not fetch home directory for profile ghost")) << text.toStdString();
}

// The shipped table: every key the daemon looks up is there, each template holds
// exactly the placeholders of its key's rule, and nothing is left that would
// need the daemon's own home.
TEST_F(SupportFileRegistryTest, ShippedTableMatchesTheRules) {
    const QString path = cx::test::sourceDir() + "/resources/CaldrixDaemon/Localizable.plist";
    bool ok = false;
    const QVariantMap shipped = cx::platform::Plist::readDictionary(path, &ok);
    ASSERT_TRUE(ok) << path.toStdString();
    QStringList ruled;
    for (const auto& r : cx::test::pathKeyRules()) {
        ruled << r.key;
        ASSERT_TRUE(shipped.contains(r.key)) << r.key;
        const QString t = shipped.value(r.key).toString();
        EXPECT_EQ(cx::PathRules::placeholders(t), cx::test::placeholderTokens(r.args)) << r.key;
        EXPECT_FALSE(t.startsWith('~') || t.contains("/Users/") || t.contains("/Library/")) << r.key;
        if (QString(r.rule) == "J") {
            EXPECT_FALSE(t.startsWith('/')) << r.key;
        } else if (t.contains('/') && !QString(r.key).contains("RelativePath") && !t.contains("://")) {
            // Absolute, or starting with the home or drive it is filled with.
            EXPECT_TRUE(t.startsWith('/') || (t.startsWith("%@/") && !r.args.isEmpty())) << r.key;
            // Already standard (a trailing "/" is kept where callers append to it).
            QString body = t;
            if (body.endsWith('/')) body.chop(1);
            EXPECT_EQ(QDir::cleanPath(body), body) << r.key;
        }
    }
    for (const auto& k : shipped.keys()) EXPECT_TRUE(ruled.contains(k)) << "no rule for " << k.toStdString();
    for (const auto& c : kIds) EXPECT_TRUE(shipped.contains(c.key)) << c.key;
}

// What other parts of the system rely on: the Linux layout of a few ids.
TEST_F(SupportFileRegistryTest, ShippedLayout) {
    qputenv("CALDRIX_RESOURCE_DIR", QFile::encodeName(cx::test::sourceDir() + "/resources/CaldrixDaemon"));
    cx::foundation::resetLocalizedStringCache();
    const CxSupportFileManager m = configured();
    const QString data = home + "/.local/share/caldrix";
    EXPECT_EQ(m.pathForApplicationFile(21), data + "/acct/Backupset.plist");
    EXPECT_EQ(m.pathForApplicationFile(54), data + "/CxLoginDetails.plist");
    EXPECT_EQ(m.pathForApplicationFile(40), data + "/%@/CxLoginDetails.plist");
    EXPECT_EQ(m.pathForApplicationFile(44), data + "/Logs");
    EXPECT_EQ(m.pathForApplicationFile(60), data + "/acct");
    EXPECT_EQ(m.pathForApplicationFile(0), home + "/.config/caldrix/UserDefaults.plist");
    EXPECT_EQ(m.pathForApplicationFile(10), "/var/lib/caldrix");
    EXPECT_EQ(m.pathForApplicationFile(61), "/var/lib/caldrix/acct");
    EXPECT_EQ(m.pathForApplicationFile(46), "/var/lib/caldrix/acct/InteractiveBackup/Progress_%d.txt");
    EXPECT_EQ(m.pathForApplicationFile(31), "/var/log/caldrix/DaemonTrace.log");
    EXPECT_EQ(m.pathForApplicationFile(79), "/media/alice/Disk/CaldrixBackup/acct/LDB");
    EXPECT_EQ(m.pathForApplicationFile(127), "%@/CaldrixBackup/dbpaths.xml");
    EXPECT_EQ(m.pathForApplicationFile(131), consoleHome + "/.local/share/caldrix/acct/RestoreSearchLastRowID.plist");
    EXPECT_EQ(m.applicationName(), "Caldrix Backup");
    EXPECT_EQ(TvLocalizedString("TCPPortFile"), "/run/caldrix/TCPPort.plist");
}
