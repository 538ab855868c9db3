#include "daemon/flows/CaldrixBackupManagerChoice.h"

#include <QFileInfo>
#include <QVariantMap>

#include "common/platform/Plist.h"
#include "common/platform/UserFileReader.h"

namespace cx::flows {

EBackupManagerKind chooseBackupManager(const BackupManagerChoiceInputs& in) {
    switch (in.detailedType) {
    case 1:   // network drive
    case 8:   // local
    case 10:  // express drive
        return EBackupManagerKind::Enumerate;
    case 0:
        if (in.serverType == 3) return EBackupManagerKind::Rsync;
        if (in.startType == 2) return in.accountKind == 1 ? EBackupManagerKind::DBFetch : EBackupManagerKind::Enumerate;
        if (in.shouldEnumerateForOnlineBackup) return EBackupManagerKind::Enumerate;
        return EBackupManagerKind::DBFetch;
    default:
        return EBackupManagerKind::None;
    }
}

QString traceLineForBackupManager(EBackupManagerKind kind) {
    switch (kind) {
    case EBackupManagerKind::Enumerate: return QStringLiteral("Initializing Enumerate type Backup Manager");
    case EBackupManagerKind::DBFetch: return QStringLiteral("Initializing DB Fetch type Backup Manager");
    default: return {};
    }
}

bool checkDedupStatusForOnlineBackupFromPlist(const QString& path, int detailedType, const QString& profile) {
    if (path.isEmpty() || detailedType != 0 || !QFileInfo::exists(path)) return false;
    // The file lies in the profile's home: read as that user.
    const QVariant status = cx::platform::readUserPlist(path, profile).toMap().value(QStringLiteral("EnumerationStatus"));
    return status.typeId() == QMetaType::QString && status.toString() == QLatin1String("0");
}

QString unsupportedBackupReason(EBackupManagerKind kind, const BackupManagerChoiceInputs& in, int localBackupDriveType) {
    switch (kind) {
    case EBackupManagerKind::None:
        return QStringLiteral("Reason: Unknown backup type %1.").arg(in.detailedType);
    case EBackupManagerKind::Rsync:
        return QStringLiteral("Reason: Backups of this kind of account are not available in this version.");
    case EBackupManagerKind::Enumerate:
        // The system's own Wi-Fi storage device takes small files over its own channel.
        if (in.detailedType == 9 && localBackupDriveType == 0)
            return QStringLiteral("Reason: Backups to this Wi-Fi storage device are not available in this version.");
        return {};
    case EBackupManagerKind::DBFetch:
        return {};
    }
    return {};
}

}  // namespace cx::flows
