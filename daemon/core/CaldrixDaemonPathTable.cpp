#include "daemon/core/CaldrixDaemonPathTable.h"

#include <QStringList>

#include "common/SafeNames.h"
#include "common/platform/ConsoleUser.h"
#include "common/platform/UserDatabase.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvLocalizedString.h"

namespace {

// Fill arguments, in order: c home of the console user, u account user, and a
// literal "%@" (@), "%d" (i) or "%ld" (l) left for the caller.
struct Row {
    const char* key;
    const char* args;
    bool standardized;
};

// Where the path table settles a key differently from this numbering, the row
// follows the table's rule for the key (docs/paths.md): ids 9-12, 17, 57 and 87
// take the account user only, 44 leaves its number placeholder for the caller.
constexpr Row kRows[CaldrixDaemonPathTable::kLastFileId + 1] = {
    {"RemoteTraceFile", "", false},                                    // 0
    {"ApplicationUserDefault", "c", false},                            // 1
    {"ApplicationRootFolderPath", "", false},                          // 2
    {"ApplicationUserFolderPath", "c", false},                         // 3
    {"DeamonPreferencePath", "", false},                               // 4
    {"ApplicationPreferenceFile", "c", false},                         // 5
    {"ShortcutPreferencePath", "c", false},                            // 6
    {"ShortcutPath", "c", false},                                      // 7
    {"UserStatusForDedup", "cu", true},                                // 8
    {"SourceAFilePath", "u", false},                                   // 9
    {"SourceBFilePath", "u", false},                                   // 10
    {"Engine1ErrorPath", "u", false},                                  // 11
    {"Engine2ErrorPath", "u", false},                                  // 12
    {"SchedulerSourceAFilePath", "u", false},                          // 13
    {"SchedulerSourceBFilePath", "u", false},                          // 14
    {"SchedulerEngine1ErrorPath", "u", false},                         // 15
    {"SchedulerEngine2ErrorPath", "u", false},                         // 16
    {"NodeChecklistPath", "u", false},                                 // 17
    {"BackupsetPath", "cu", false},                                    // 18
    {"RestoresetPath", "cu", false},                                   // 19
    {"ApplicationStatusPath", "", false},                              // 20
    {"MultiplePCStateFilePath", "", false},                            // 21
    {"InteractiveTraceFilePath", "", false},                           // 22
    {"OperationTraceFilePath", "", false},                             // 23
    {"AppInterfaceTraceFilePath", "", false},                          // 24
    {"ScheduleTraceFilePath", "", false},                              // 25
    {"MonitorTraceFilePath", "", false},                               // 26
    {"DaemonTraceFilePath", "", false},                                // 27
    {"DeduplicationTraceFilePath", "", false},                         // 28
    {"OldDeduplicationTraceFilePath", "", false},                      // 29
    {"InteractiveSessionLog", "", false},                              // 30
    {"ScheduledBackupLog", "", false},                                 // 31
    {"UserDetailsPath", "@", false},                                   // 32
    {"LoginDetailsFilePath", "c@", false},                             // 33
    {"LastUserLoginDetailsFilePath", "c", false},                      // 34
    {"ThinClientFilePath", "", false},                                 // 35
    {"EnumerationVerifySelectionSettings", "c", false},                // 36
    {"BandwidthThrottleFilePath", "u", false},                         // 37
    {"BandwidthThrottleFilePathForZeb", "u", true},                    // 38
    {"SchedulerBandwidthThrottleFilePath", "u", false},                // 39
    {"LogsFolderPath", "", false},                                     // 40
    {"SessionLogsFolderPath", "c", false},                             // 41
    {"SessionLogsNewFolderPath", "c", false},                          // 42
    {"InteractiveBackupFolderPath", "u", false},                       // 43
    {"InteractiveBackupProgressFilePath", "ui", false},                // 44
    {"InteractiveBackupRequestListA", "u", false},                     // 45
    {"InteractiveBackupRequestListB", "u", false},                     // 46
    {"InteractiveBackupRequestIncrementListA", "u", false},            // 47
    {"InteractiveBackupRequestIncrementListB", "u", false},            // 48
    {"InteractiveBackupRequestSizeA", "u", false},                     // 49
    {"InteractiveBackupRequestSizeB", "u", false},                     // 50
    {"ScheduleBackupRequestListA", "u", false},                        // 51
    {"ScheduleBackupRequestListB", "u", false},                        // 52
    {"ScheduleBackupRequestIncrementListA", "u", false},               // 53
    {"ScheduleBackupRequestIncrementListB", "u", false},               // 54
    {"ScheduleBackupRequestSizeA", "u", false},                        // 55
    {"ScheduleBackupRequestSizeB", "u", false},                        // 56
    {"LoginCheckilePath", "u", false},                                 // 57
    {nullptr, "", false},                                              // 58
    {"UserFolder", "cu", true},                                        // 59
    {"RootUserFolder", "u", false},                                    // 60
    {"LoginInfo", "c", false},                                         // 61
    {"SchedulerLoginInfo", "", false},                                 // 62
    {"SchedulerProgress", "", false},                                  // 63
    {"UninstallPath", "", false},                                      // 64
    {"STunnelRelativePath", "", false},                                // 65
    {"STunnelPath", "c", false},                                       // 66
    {"STunnelConfName", "c", false},                                   // 67
    {"STunnelPIDName", "c", false},                                    // 68
    {"SchedulerSTunnelRelativePath", "", false},                       // 69
    {"SchedulerSTunnelPath", "", false},                               // 70
    {"SchedulerSTunnelConfName", "", false},                           // 71
    {"SchedulerSTunnelPIDName", "", false},                            // 72
    {"ScheduleBackupFolderPath", "u", false},                          // 73
    {"ScheduleBackupProgressFilePath", "ul", false},                   // 74
    {"ScheduleBackupProgressFilePath_ForLessThan3MB", "ul", false},    // 75
    {"SchedulerSettingsFile", "c", false},                             // 76
    {"SchedulerState", "", false},                                     // 77
    {"LDBFolder", "", false},                                          // 78
    {"LDBLocalFolder", "", false},                                     // 79
    {"LDBDetailsFilePath", "@", false},                                // 80
    {"LDBTempFolderPath", "u", false},                                 // 81
    {"BGFilePath", "", false},                                         // 82
    {"BGLocalFilePath", "", false},                                    // 83
    {"LDBMergeFolderPath", "", false},                                 // 84
    {"LDBListingFolder", "", false},                                   // 85
    {"LDBSearchMergeFolder", "", false},                               // 86
    {"SyncErrorFile", "u", false},                                     // 87
    {"LogoutStatePath", "", false},                                    // 88
    {"BackupFailCountFilePath", "@", false},                           // 89
    {"MonitorExecPath", "", false},                                    // 90
    {"MonitorExecName", "", false},                                    // 91
    {"LogoutCommandOutputFilePath", "", false},                        // 92
    {"TempdFile", "u", false},                                         // 93
    {"TempdFileOne", "u", false},                                      // 94
    {"ApplicationStatus", "", false},                                  // 95
    {"ApplicationFolderName", "", false},                              // 96
    {"ProxySetting", "", false},                                       // 97
    {"RSyncCancelFilePath", "", false},                                // 98
    {"LDBError", "@", false},                                          // 99
    {"LDBSource", "@", false},                                         // 100
    {"LDBDestination", "@", false},                                    // 101
    {"LDBRSyncCancelPath", "", false},                                 // 102
    {"LDBListingSSLConfFile", "", false},                              // 103
    {"LDBListingSSLPIDFile", "", false},                               // 104
    {"LoggedInUserNamesListPath", "", false},                          // 105
    {"EncryptionKeyPath", "u", true},                                  // 106
    {"DefaultKeyPath", "u", true},                                     // 107
    {"TempEncryptionKeyPath", "u", true},                              // 108
    {"DecryptionKeyPath", "u", true},                                  // 109
    {"ZebUserDetails", "u", true},                                     // 110
    {"EncKeyPath", "u", true},                                         // 111
    {"CDPTempFile", "u", false},                                       // 112
    {"CDPFilePath", "u", false},                                       // 113
    {"LastSyncUserLoginDetailsFilePath", "c", false},                  // 114
    {"UserInfoPath", "u", false},                                      // 115
    {"DeviceInfoPath", "u", false},                                    // 116
    {"RootDeviceInfoPath", "", false},                                 // 117
    {"FDADaemonInfo", "", false},                                      // 118
};

QString homeOf(const QString& user) {
    if (!cx::isSafePathComponent(user)) return QString();
    return cx::platform::UserDatabase::homeDirectory(user);
}

}  // namespace

CaldrixDaemonPathTable::CaldrixDaemonPathTable(NameSource accountUser, NameSource consoleUser)
    : accountUser_(std::move(accountUser)), consoleUser_(std::move(consoleUser)) {}

void CaldrixDaemonPathTable::setAccountUserSource(NameSource source) { accountUser_ = std::move(source); }

void CaldrixDaemonPathTable::setConsoleUserSource(NameSource source) { consoleUser_ = std::move(source); }

QString CaldrixDaemonPathTable::consoleHome() const {
    return homeOf(consoleUser_ ? consoleUser_() : cx::platform::ConsoleUser::current());
}

QString CaldrixDaemonPathTable::pathForApplicationFile(int fileId) const {
    if (fileId < 0 || fileId > kLastFileId || !kRows[fileId].key) return QString("");
    const Row& row = kRows[fileId];
    QStringList args;
    for (const char* a = row.args; *a; ++a) {
        switch (*a) {
        case 'c': {
            // Without a console home the path would start at "/" itself.
            const QString home = consoleHome();
            if (home.isEmpty()) return QString("");
            args << home;
            break;
        }
        case 'u': {
            const QString user = accountUser_ ? accountUser_() : QString();
            if (!cx::isSafePathComponent(user)) return QString("");
            args << user;
            break;
        }
        case '@': args << cx::PathRules::kTextPlaceholder; break;
        case 'i': args << cx::PathRules::kIntPlaceholder; break;
        case 'l': args << cx::PathRules::kLongPlaceholder; break;
        }
    }
    const QString path = cx::PathRules::fill(TvLocalizedString(QString::fromLatin1(row.key)), args);
    return row.standardized ? cx::PathRules::standardize(path) : path;
}

QString CaldrixDaemonPathTable::pathForApplicationFileConsoleUser(int fileId, const QString& user) const {
    if (fileId != 1) return QString();
    const QString home = homeOf(user);
    if (home.isEmpty()) return QString("");
    return cx::PathRules::fill(TvLocalizedString("ApplicationUserDefault"), {home});
}

QString CaldrixDaemonPathTable::applicationName() const { return TvLocalizedString("ApplicationName"); }
