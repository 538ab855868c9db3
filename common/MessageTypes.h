#pragma once
// The message types of the loopback link between the daemon and its clients
// (application and monitor). Only names travel on the wire; the codes are the
// daemon's own numbers, used in its dispatch. Sender and receiver both take the
// names from here so they cannot drift apart.
#include <QJsonValue>
#include <QString>
#include <span>

namespace cx::msg {

// Codes of the names the daemon receives. 0 is "nothing to do": it is shared by
// "OpenDesktopNotification" and every name outside the table. 16, 17, 18, 36,
// 46 and 52 belong to no name.
enum Code : int {
    OpenDesktopNotification = 0,
    ShowDesktopNotification = 1,
    SetToolTip = 2,
    PingMessage = 3,
    ScheduledBackupStatus = 4,
    OpenWindowforUpgrade = 5,
    OpenWindowToViewFile = 6,
    SetPauseState = 7,
    SetResumeState = 8,
    SetPermisson = 9,
    InProgressLog = 10,
    BackupRestore = 11,
    StopLocalBackupAndRestartOnlineBackup = 12,
    ScThrottlechanged = 13,
    PingFromMonitor = 14,
    Logout = 15,
    RemoteManage = 19,
    AutoLogin = 20,
    NormalLogin = 21,
    FullDiskAccess = 22,
    LogReports = 23,
    RegisterAlerts = 24,
    Enumeration = 25,
    FileEnumeration = 26,
    DeleteOperation = 27,
    DeleteFilesFromDB = 28,
    ExcludeChanged = 29,
    EnumerationNow = 30,
    SaveRootDeviceInfo = 31,
    ArchiveCleanup = 32,
    FireBackupTimer = 33,
    BackupSetChanged = 34,
    ResetBackupStatus = 35,
    clientCoreOperation = 37,
    bandwidthThrottleChanged = 38,
    CDPTimer = 39,
    StopSizeCalculation = 40,
    CalculateSize = 41,
    RecreateArchiveCleanupDB = 42,
    LocalReIndexing = 43,
    StopAllChannel = 44,
    logoutOnMachineDelete = 45,
    DeduplicationState = 47,
    FDAMessage = 48,
    MachineDelete = 49,
    StopSync = 50,
    Shutdown = 51,
    cloudpath = 53,
};

// Socket tags of the daemon's writers. They never reach the wire; they are kept
// so callers can say which kind of frame they write.
inline constexpr int kLengthTag = 76565;
inline constexpr int kResetProfileUserTag = 16;
inline constexpr int kApplicationMessageTag = 100;

// Every name, as it travels (misspellings included).
namespace name {
inline constexpr char OpenDesktopNotification[] = "OpenDesktopNotification";
inline constexpr char ShowDesktopNotification[] = "ShowDesktopNotification";
inline constexpr char SetToolTip[] = "SetToolTip";
inline constexpr char PingMessage[] = "PingMessage";
inline constexpr char ScheduledBackupStatus[] = "ScheduledBackupStatus";
inline constexpr char OpenWindowforUpgrade[] = "OpenWindowforUpgrade";
inline constexpr char OpenWindowToViewFile[] = "OpenWindowToViewFile";
inline constexpr char SetPauseState[] = "SetPauseState";
inline constexpr char SetResumeState[] = "SetResumeState";
inline constexpr char SetPermisson[] = "SetPermisson";
inline constexpr char InProgressLog[] = "InProgressLog";
inline constexpr char BackupRestore[] = "BackupRestore";
inline constexpr char StopLocalBackupAndRestartOnlineBackup[] = "StopLocalBackupAndRestartOnlineBackup";
inline constexpr char ScThrottlechanged[] = "ScThrottlechanged";
inline constexpr char PingFromMonitor[] = "PingFromMonitor";
inline constexpr char Logout[] = "Logout";
inline constexpr char RemoteManage[] = "RemoteManage";
inline constexpr char AutoLogin[] = "AutoLogin";
inline constexpr char NormalLogin[] = "NormalLogin";
inline constexpr char FullDiskAccess[] = "FullDiskAccess";
inline constexpr char LogReports[] = "LogReports";
inline constexpr char RegisterAlerts[] = "RegisterAlerts";
inline constexpr char Enumeration[] = "Enumeration";
inline constexpr char FileEnumeration[] = "FileEnumeration";
inline constexpr char DeleteOperation[] = "DeleteOperation";
inline constexpr char DeleteFilesFromDB[] = "DeleteFilesFromDB";
inline constexpr char ExcludeChanged[] = "ExcludeChanged";
inline constexpr char EnumerationNow[] = "EnumerationNow";
inline constexpr char SaveRootDeviceInfo[] = "SaveRootDeviceInfo";
inline constexpr char ArchiveCleanup[] = "ArchiveCleanup";
inline constexpr char FireBackupTimer[] = "FireBackupTimer";
inline constexpr char BackupSetChanged[] = "BackupSetChanged";
inline constexpr char ResetBackupStatus[] = "ResetBackupStatus";
inline constexpr char clientCoreOperation[] = "clientCoreOperation";
inline constexpr char bandwidthThrottleChanged[] = "bandwidthThrottleChanged";
inline constexpr char CDPTimer[] = "CDPTimer";
inline constexpr char StopSizeCalculation[] = "StopSizeCalculation";
inline constexpr char CalculateSize[] = "CalculateSize";
inline constexpr char RecreateArchiveCleanupDB[] = "RecreateArchiveCleanupDB";
inline constexpr char LocalReIndexing[] = "LocalReIndexing";
inline constexpr char StopAllChannel[] = "StopAllChannel";
inline constexpr char logoutOnMachineDelete[] = "logoutOnMachineDelete";
inline constexpr char DeduplicationState[] = "DeduplicationState";
inline constexpr char FDAMessage[] = "FDAMessage";
inline constexpr char MachineDelete[] = "MachineDelete";
inline constexpr char StopSync[] = "StopSync";
inline constexpr char Shutdown[] = "Shutdown";
inline constexpr char cloudpath[] = "cloudpath";

// Names the daemon only sends (it would map them to 0 on receipt).
inline constexpr char ResetProfileUser[] = "ResetProfileUser";
inline constexpr char Progress[] = "Progress";
inline constexpr char operationProgress[] = "operationProgress";
inline constexpr char IncorrectEncryptionKey[] = "IncorrectEncryptionKey";
inline constexpr char UpdateFileCount[] = "UpdateFileCount";
inline constexpr char UpdateFileSize[] = "UpdateFileSize";
inline constexpr char scanningStatus[] = "scanningStatus";
inline constexpr char updateTimerDetails[] = "updateTimerDetails";
inline constexpr char archiveCleanup[] = "archiveCleanup";
inline constexpr char ArchiveCleanupDBRecreationComplete[] = "ArchiveCleanupDBRecreationComplete";
inline constexpr char BackupWillRestart[] = "BackupWillRestart";
inline constexpr char FullDiskAccessCheck[] = "FullDiskAccessCheck";
inline constexpr char logoutOnCancelAccount[] = "logoutOnCancelAccount";
inline constexpr char logoutOnAdopt[] = "logoutOnAdopt";
inline constexpr char StopSyncOnLogout[] = "StopSyncOnLogout";
inline constexpr char versionRestore[] = "versionRestore";
inline constexpr char refreshView[] = "refreshView";
inline constexpr char enumDisplayFile[] = "enumDisplayFile";
inline constexpr char UpdateLoginItem[] = "UpdateLoginItem";
inline constexpr char AutoUpdate[] = "AutoUpdate";
inline constexpr char Name5000[] = "5000";
}  // namespace name

// Top-level keys of a message; "Progress" frames carry the last three as well.
namespace key {
inline constexpr char type[] = "type";
inline constexpr char data[] = "data";
inline constexpr char operation[] = "operation";
inline constexpr char State[] = "State";
inline constexpr char UserName[] = "UserName";
// Data keys of the identification messages.
inline constexpr char caldrixUserName[] = "caldrixUserName";
inline constexpr char profileName[] = "profileName";
}  // namespace key

struct Entry {
    Code code;
    const char* name;
};
// The received table, in code order.
std::span<const Entry> receivedTable();

// The code of a name: exact, case-sensitive; 0 for any other name, an empty
// name and any JSON value that is not a string.
int codeForName(const QString& name);
int codeForName(const QJsonValue& type);
// The name of a code, "" for codes without one (0 gives "OpenDesktopNotification").
QString nameForCode(int code);

}  // namespace cx::msg
