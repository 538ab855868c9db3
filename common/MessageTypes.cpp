#include "common/MessageTypes.h"

#include <QHash>

namespace cx::msg {
namespace {

#define CX_ENTRY(n) Entry{n, name::n}
constexpr Entry kTable[] = {
    CX_ENTRY(OpenDesktopNotification), CX_ENTRY(ShowDesktopNotification), CX_ENTRY(SetToolTip),
    CX_ENTRY(PingMessage), CX_ENTRY(ScheduledBackupStatus), CX_ENTRY(OpenWindowforUpgrade),
    CX_ENTRY(OpenWindowToViewFile), CX_ENTRY(SetPauseState), CX_ENTRY(SetResumeState),
    CX_ENTRY(SetPermisson), CX_ENTRY(InProgressLog), CX_ENTRY(BackupRestore),
    CX_ENTRY(StopLocalBackupAndRestartOnlineBackup), CX_ENTRY(ScThrottlechanged),
    CX_ENTRY(PingFromMonitor), CX_ENTRY(Logout), CX_ENTRY(RemoteManage), CX_ENTRY(AutoLogin),
    CX_ENTRY(NormalLogin), CX_ENTRY(FullDiskAccess), CX_ENTRY(LogReports), CX_ENTRY(RegisterAlerts),
    CX_ENTRY(Enumeration), CX_ENTRY(FileEnumeration), CX_ENTRY(DeleteOperation),
    CX_ENTRY(DeleteFilesFromDB), CX_ENTRY(ExcludeChanged), CX_ENTRY(EnumerationNow),
    CX_ENTRY(SaveRootDeviceInfo), CX_ENTRY(ArchiveCleanup), CX_ENTRY(FireBackupTimer),
    CX_ENTRY(BackupSetChanged), CX_ENTRY(ResetBackupStatus), CX_ENTRY(clientCoreOperation),
    CX_ENTRY(bandwidthThrottleChanged), CX_ENTRY(CDPTimer), CX_ENTRY(StopSizeCalculation),
    CX_ENTRY(CalculateSize), CX_ENTRY(RecreateArchiveCleanupDB), CX_ENTRY(LocalReIndexing),
    CX_ENTRY(StopAllChannel), CX_ENTRY(logoutOnMachineDelete), CX_ENTRY(DeduplicationState),
    CX_ENTRY(FDAMessage), CX_ENTRY(MachineDelete), CX_ENTRY(StopSync), CX_ENTRY(Shutdown),
    CX_ENTRY(cloudpath),
};
#undef CX_ENTRY

const QHash<QString, int>& byName() {
    static const QHash<QString, int> map = [] {
        QHash<QString, int> m;
        for (const Entry& e : kTable) m.insert(QString::fromLatin1(e.name), e.code);
        return m;
    }();
    return map;
}

}  // namespace

std::span<const Entry> receivedTable() { return kTable; }

int codeForName(const QString& name) { return byName().value(name, 0); }

int codeForName(const QJsonValue& type) { return type.isString() ? codeForName(type.toString()) : 0; }

QString nameForCode(int code) {
    for (const Entry& e : kTable)
        if (e.code == code) return QString::fromLatin1(e.name);
    return {};
}

}  // namespace cx::msg
