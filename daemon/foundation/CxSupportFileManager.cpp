#include "daemon/foundation/CxSupportFileManager.h"

#include <QFileInfo>
#include <mutex>

#include "common/SafeNames.h"
#include "common/platform/ConsoleUser.h"
#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"

namespace {

// Fill arguments, in order: h home of the profile, u account user, d drive,
// c home of the console user, @ and i a literal "%@" / "%d" for a later step.
struct Row {
    const char* key;
    const char* args;
    bool standardized;
};

// Where the path table settles a key differently from this numbering, the row
// follows the table's rule for the key (docs/paths.md): ids 9, 11, 14, 15, 54,
// 56, 62, 64 and 89-91 are filled with the home, 45 with the account user only,
// 127 leaves the drive's placeholder and has no place for the user.
constexpr Row kRows[CxSupportFileManager::kLastFileId + 1] = {
    {"ApplicationUserDefault", "h", false},                   // 0
    {"RestoreSetSizePathTS", "hu", true},                     // 1
    {"RestoresetPathTS", "hu", true},                         // 2
    {"RestoresetPathSnapShot", "hu", true},                   // 3
    {"ApplicationPreferenceFile", "h", false},                // 4
    {"MonitorUserDefaultsFile", "h", true},                   // 5
    {"DestinationDrivePermissionCheck", "hu", true},          // 6
    {"DestinationDrivePath", "hu", true},                     // 7
    {"ExpressDestinationDrivePath", "hu", true},              // 8
    {"WifdUzadiPath", "h", true},                             // 9
    {"ApplicationRootFolderPath", "", false},                 // 10
    {"ApplicationUserFolderPath", "h", true},                 // 11
    {"UserStatusForDedup", "hu", true},                       // 12
    {"DeamonPreferencePath", "", false},                      // 13
    {"ShortcutPreferencePath", "h", true},                    // 14
    {"ShortcutPath", "h", true},                              // 15
    {"SourceAFilePath", "u", true},                           // 16
    {"SourceBFilePath", "u", true},                           // 17
    {"Engine1ErrorPath", "u", true},                          // 18
    {"Engine2ErrorPath", "u", true},                          // 19
    {"NodeChecklistPath", "u", false},                        // 20
    {"BackupsetPath", "hu", true},                            // 21
    {"LocalBackupsetPath", "hu", true},                       // 22
    {"LocalExpressBackupsetPath", "hu", true},                // 23
    {"TempLocalBackupsetPath", "u", true},                    // 24
    {"ApplicationStatusPath", "", false},                     // 25
    {"ApplicationFolderName", "", false},                     // 26
    {"MultiplePCStateFilePath", "", false},                   // 27
    {"InteractiveTraceFilePath", "", false},                  // 28
    {"AppInterfaceTraceFilePath", "", false},                 // 29
    {"MonitorTraceFilePath", "", false},                      // 30
    {"DaemonTraceFilePath", "", false},                       // 31
    {"DeduplicationTraceFilePath", "", false},                // 32
    {"RemoteTraceFile", "", false},                           // 33
    {"ScheduleTraceFilePath", "", false},                     // 34
    {"OperationTraceFilePath", "", false},                    // 35
    {"InteractiveSessionLog", "", false},                     // 36
    {"ScheduledBackupLog", "", false},                        // 37
    {"UserDetailsPath", "u", false},                          // 38
    {"UserInfoPath", "u", false},                             // 39
    {"LoginDetailsFilePath", "h@", true},                     // 40
    {"SyncDetailsFilePath", "u", true},                       // 41
    {"LogsFolderPath", "", false},                            // 42
    {"SessionLogsFolderPath", "h", true},                     // 43
    {"SessionLogsNewFolderPath", "h", true},                  // 44
    {"InteractiveBackupFolderPath", "u", true},               // 45
    {"InteractiveBackupProgressFilePath", "ui", true},        // 46
    {"InteractiveBackupRequestListA", "u", true},             // 47
    {"InteractiveBackupRequestListB", "u", true},             // 48
    {"InteractiveBackupRequestIncrementListA", "u", true},    // 49
    {"InteractiveBackupRequestIncrementListB", "u", true},    // 50
    {"InteractiveBackupRequestSizeA", "u", true},             // 51
    {"InteractiveBackupRequestSizeB", "u", true},             // 52
    {"LoginCheckilePath", "u", true},                         // 53
    {"LastUserLoginDetailsFilePath", "h", true},              // 54
    {"ThinClientFilePath", "", false},                        // 55
    {"LastSyncUserLoginDetailsFilePath", "h", true},          // 56
    {"SyncFolderReference", "", true},                        // 57
    {"SyncUnlinkFilePath", "", true},                         // 58
    {"SyncEnableStateFilePath", "", true},                    // 59
    {"UserFolder", "hu", true},                               // 60
    {"RootUserFolder", "u", false},                           // 61
    {"LoginInfo", "h", true},                                 // 62
    {"STunnelRelativePath", "", false},                       // 63
    {"STunnelPath", "h", true},                               // 64
    {"STunnelConfName", "h", true},                           // 65
    {"SchedulerSTunnelPath", "", false},                      // 66
    {"STunnelPIDName", "h", true},                            // 67
    {"BandwidthThrottleFilePath", "u", true},                 // 68
    {"BandwidthThrottleFilePathForZeb", "u", true},           // 69
    {"SchedulerSettingsFile", "h", false},                    // 70
    {"SchedulerState", "", false},                            // 71
    {"SchedulerSTunnelConfName", "", false},                  // 72
    {"SchedulerSTunnelPIDName", "", false},                   // 73
    {"RemoteEnumerationFileListPath", "", true},              // 74
    {"LDBFolder", "u", false},                                // 75
    {"LDBDetailsFilePath", "u", false},                       // 76
    {"LDBTempFolderPath", "u", false},                        // 77
    {"BGFilePath", "", true},                                 // 78
    {"LDBLocalFolder", "du", false},                          // 79
    {"WifiLDBLocalFolder", "du", false},                      // 80
    {"LDBDetailsLocalFilePath", "u", false},                  // 81
    {"LDBTempLocalFolderPath", "u", false},                   // 82
    {"BGLocalFilePath", "", true},                            // 83
    {"BackupsetSizePath", "hu", true},                        // 84
    {"LocalBackupsetSizePath", "hu", true},                   // 85
    {"LocalExpressBackupsetSizePath", "hu", true},            // 86
    {"RestoreSetSizePath", "hu", true},                       // 87
    {"RestoresetSizePathSnapShot", "hu", true},               // 88
    {"BackupsetSizeFlagPath", "h", true},                     // 89
    {"LocalBackupsetSizeFlagPath", "h", true},                // 90
    {"LocalExpressBackupsetSizeFlagPath", "h", true},         // 91
    {"SyncErrorFile", "u", true},                             // 92
    {"SyncCommandOutput", "u", true},                         // 93
    {"TempFile", "u", true},                                  // 94
    {"TempFileOne", "u", true},                               // 95
    {nullptr, "", false},                                     // 96
    {nullptr, "", false},                                     // 97
    {"ProxySetting", "", true},                               // 98
    {"LoggedInUserNamesListPath", "", false},                 // 99
    {"EncryptionKeyPath", "u", true},                         // 100
    {"DefaultKeyPath", "u", true},                            // 101
    {"TempEncryptionKeyPath", "u", true},                     // 102
    {"DecryptionKeyPath", "u", true},                         // 103
    {"ZebUserDetails", "u", true},                            // 104
    {"RSyncCancelFilePath", "", true},                        // 105
    {"WebManagementLogFilePath", "", false},                  // 106
    {"SelectiveSyncFilePath", "u", true},                     // 107
    {"SyncDaemonTraceLogFilePath", "", false},                // 108
    {"SyncWatcherTraceLogFilePath", "", false},               // 109
    {"SyncFinderPluginLogFilePath", "", false},               // 110
    {"ApplicationBandwidthThrottleForRestore", "u", false},   // 111
    {"EncPrefKeyPath", "", true},                             // 112
    {"EncKeyPath", "u", true},                                // 113
    {"CDPFilePath", "u", false},                              // 114
    {"LocalDriveUsedSpace", "hu", false},                     // 115
    {"MonitorPreferenceFile", "h", false},                    // 116
    {"RestoresetPath", "hu", true},                           // 117
    {"LocalRestoresetPath", "hu", true},                      // 118
    {"ExpressRestoresetPath", "hu", true},                    // 119
    {"DrivePermissions", "hu", true},                         // 120
    {"LocalRestoreSetSizePath", "hu", true},                  // 121
    {"ExpressRestoreSetSizePath", "hu", true},                // 122
    {"DatabaseReIndexingStatusPath", "", false},              // 123
    {"BackupFailCountFilePath", "u", false},                  // 124
    {"DeviceInfoPath", "u", false},                           // 125
    {"RootDeviceInfoPath", "", false},                        // 126
    {"DBPathXMLFilePath", "@", false},                        // 127
    {"NetworkBackupsetPath", "hu", true},                     // 128
    {"LocalFolderForDestinationDrive", "du", false},          // 129
    {"CloudStorageBackupSetFilePath", "hu", false},           // 130
    {"RestoreSearchLastRowID", "cu", true},                   // 131
};

std::mutex gSinkMutex;
CxSupportFileManager::TraceSink gSink;

void trace(const QString& text) {
    CxSupportFileManager::TraceSink sink;
    {
        std::lock_guard lock(gSinkMutex);
        sink = gSink;
    }
    if (sink)
        sink(text);
    else
        TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(text, true);
}

// A drive comes from a text file the user's application writes: it must be an
// absolute path that cannot climb out of the mount ("." / ".." components).
bool isUsableDrive(const QString& drive) {
    if (!drive.startsWith(QLatin1Char('/')) || drive.contains(QChar(0))) return false;
    for (const QString& part : drive.split(QLatin1Char('/')))
        if (part == QLatin1String(".") || part == QLatin1String("..")) return false;
    return true;
}

QString consoleHome() {
    const QString user = cx::platform::ConsoleUser::current();
    if (!cx::isSafePathComponent(user)) return QString();
    return cx::platform::UserDatabase::homeDirectory(user);
}

}  // namespace

CxSupportFileManager::CxSupportFileManager()
    : gCaldrixUserName(""), guserName(""), gDestinationDrive(""), profile(""), homeDirectory("") {}

void CxSupportFileManager::setTraceSink(TraceSink sink) {
    std::lock_guard lock(gSinkMutex);
    gSink = std::move(sink);
}

void CxSupportFileManager::setProfileName(const QString& name) {
    if (name.isNull()) return;
    profile = name;
    // The profile's name must never stand in for its home: a path that starts
    // with it would be relative to the daemon's working folder.
    homeDirectory = cx::isSafePathComponent(name) ? cx::platform::UserDatabase::homeDirectory(name) : QString("");
    if (homeDirectory.isEmpty()) {
        homeDirectory = QString("");
        trace(QString("Could not fetch home directory for profile %1").arg(name));
    }
}

void CxSupportFileManager::setUserName(const QString& user) {
    if (!user.isNull()) guserName = user;
}

void CxSupportFileManager::setCaldrixUserName(const QString& user) {
    if (user.isNull()) return;
    gCaldrixUserName = user;
    guserName = user;
}

void CxSupportFileManager::setDestinationDriveisChanged(const QString& drive, bool) {
    if (!drive.isNull()) gDestinationDrive = drive;
}

QString CxSupportFileManager::applicationName() const { return TvLocalizedString("ApplicationFullName"); }

QString CxSupportFileManager::loginDetailForKey(const QString& key) const {
    const QString path = pathForApplicationFile(54);
    if (path.isEmpty() || !QFileInfo(path).isFile()) return QString("");
    const QVariantMap details = cx::platform::Plist::readDictionary(path);
    const auto it = details.constFind(key);
    return it == details.constEnd() ? QString("") : it.value().toString();
}

QString CxSupportFileManager::pathForApplicationFile(int fileId) const {
    if (fileId < 0 || fileId > kLastFileId || !kRows[fileId].key) return QString("");
    const Row& row = kRows[fileId];
    const QString& user = isCaldrixApplication() ? gCaldrixUserName : guserName;
    QStringList args;
    for (const char* a = row.args; *a; ++a) {
        switch (*a) {
        case 'h':
            if (homeDirectory.isEmpty()) return QString("");
            args << homeDirectory;
            break;
        case 'u':
            if (!cx::isSafePathComponent(user)) return QString("");
            args << user;
            break;
        case 'd':
            if (!isUsableDrive(gDestinationDrive)) return QString("");
            args << gDestinationDrive;
            break;
        case 'c': {
            const QString home = consoleHome();
            if (home.isEmpty()) return QString("");
            args << home;
            break;
        }
        case '@': args << cx::PathRules::kTextPlaceholder; break;
        case 'i': args << cx::PathRules::kIntPlaceholder; break;
        }
    }
    const QString tmpl = TvLocalizedString(QString::fromLatin1(row.key));
    const QString path = cx::PathRules::fill(tmpl, args);
    return row.standardized ? cx::PathRules::standardize(path) : path;
}
