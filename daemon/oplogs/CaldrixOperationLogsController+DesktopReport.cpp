// The desktop backup report of online backups and restores: the session-upload
// writer's set-up, opening and closing lines, the record copy for the day's
// session file, "BackupTime.txt" and "FileCountInfo.plist".
#include <QFileInfo>

#include "common/SafeNames.h"
#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "daemon/foundation/CaldrixUserData.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+Formatting.h"
#include "daemon/oplogs/CaldrixOperationLogsController.h"
#include "daemon/oplogs/ClientOnlineLogController.h"
#include "daemon/oplogs/LogText.h"
#include "daemon/operations/CaldrixOperationDataModel.h"
#include "daemon/operations/CaldrixOperationPaths.h"

namespace cx::oplogs {

namespace {
const QString kDashes = QString(71, u'-');
const QString kPermissionText = QStringLiteral(
    "Some files/folders were not backed up as permission was denied or the backup set contains files restricted by the OS.");
}  // namespace

QString CaldrixOperationLogsController::sessionUploadFolder() const {
    if (!sessionUploadFolder_.isEmpty()) return sessionUploadFolder_;
    const QString root = cx::operations::tablePath(QStringLiteral("RootUserFolder"), {user_});
    return root.isEmpty() ? QString() : root + QStringLiteral("/SessionUpload");
}

void CaldrixOperationLogsController::initializeDesktopBackupReport() {
    ClientOnlineLogController& w = *online_;
    w.setProfileName(data_.profile);
    const QString upload = sessionUploadFolder();
    if (!upload.isEmpty()) w.SetSessionPath(upload + QStringLiteral("/Int"));
    w.setOperationStartTime(data_.startTime);
    w.setOperationStatus(data_.status);
    w.SetUserName(user_);
    if (const CaldrixUserData* u = ctx_.user.get()) {
        w.SetPassword(u->encodedPwd());
        w.SetPrivateKeyPath(u->encodedPrivKey());
        w.SetServerIP(u->zebServerIP());
        w.setNewServerIP(u->serverIP());
        w.SetPort(u->port());
        w.SetZebUser(u->serverType() != 3);
        w.SetDefaultKeyFlag(u->isDefaultKeyAccount());
        w.setMpcName(u->mpcName());
    }
    if (isCDP()) {
        w.setIsCDP(true);
        w.setSingleSessionFilePerDay(true);
    }
    w.SetExecuterPath(TvLocalizedString(QStringLiteral("ExecuterPathZeb")));
}

void CaldrixOperationLogsController::desktopReportOpeningLines() {
    const int type = opType();
    if (type != 0 && type != 2) return;
    const bool rto = ctx_.opData && ctx_.opData->isRTOEnabled();
    online_->AppendOperationMessage(QStringLiteral("Operation type: ") +
                                    (rto ? QStringLiteral("Restore to Original Location") : data_.isIntOrSchForBackupStr) + u'\n');
    if (type == 0) {
        online_->AppendOperationMessage(fmt(tr(QStringLiteral("Backup set content:\n%@\n")) + kDashes, {data_.dataSetcontent}));
    } else {
        if (!rto) online_->AppendOperationMessage(fmt(QStringLiteral("%@ location: '%@'"), {data_.operationDetailName, data_.opLocation}));
        online_->AppendOperationMessage(fmt(tr(QStringLiteral("Restore set content:\n%@\n")) + kDashes, {data_.dataSetcontent}));
    }
}

cx::activitylog::Record CaldrixOperationLogsController::completedRecordForUpload() const {
    const cx::activitylog::Record full = completedRecord();
    cx::activitylog::Record r;
    for (const char* f : {"uname", "status", "duration", "content", "lpath"})
        for (const cx::activitylog::Field& x : full.fields)
            if (x.name == QLatin1String(f)) r.fields << x;
    r.append("datetime", cx::platform::Clock::instance().now().toString(QStringLiteral("MM-dd-yyyy HH:mm:ss")));
    r.append("optype", data_.isIntOrSchForBackupStrEnglish);
    return r;
}

void CaldrixOperationLogsController::updateTaskCompleteStatusInDesktopBackupReport() {
    const QString accountPath = cx::operations::tablePath(QStringLiteral("UserInfoPath"), {user_});
    if (!accountPath.isEmpty() && cx::platform::Plist::readDictionary(accountPath).value("accstat").toString() == u"C") return;
    writeTrace(QStringLiteral("Update task complete status in desktop Backup Report"));
    ClientOnlineLogController& w = *online_;
    const int type = opType();
    if (!data_.opExtraData.isEmpty()) {
        QString notes = data_.opExtraData;
        w.AppendOperationMessage(u'\n' + notes.replace(QStringLiteral("\n\n"), QStringLiteral("\n")));
    }
    if (!data_.errorStr.isEmpty()) {
        QString e = data_.errorStr;
        w.AppendOperationMessage(e.replace(QStringLiteral("\n\n"), QStringLiteral("\n")));
    }
    const QVariantMap extra = ctx_.opData ? ctx_.opData->operationExtraData() : QVariantMap();
    const bool fdaInNotes = data_.opExtraData.contains(QLatin1String("Full Disk Access")) || data_.opExtraData.contains(kPermissionText);
    if ((extra.contains("EDPermissionDeniedBackupsetFiles") || extra.contains("EDPermissionDeniedBackupsetFolders")) && !fdaInNotes &&
        (type == 0 || type == 1)) {
        const QString app = TvLocalizedString(QStringLiteral("ApplicationExecName"));
        const QString daemon = TvLocalizedString(QStringLiteral("DaemonExecName"));
        const QString help = TvLocalizedString(QStringLiteral("FullDiskAccessHelpPage"));
        if (extra.contains("EFDA_ACCESS_NOT_EXISTS") && extra.contains("EDPermissionDeniedBackupsetFolders"))
            w.AppendOperationMessage(fmt(QStringLiteral("\n%@ operation failed. Reason: Missing permission for one or more files / "
                                                        "folders in the backup set content. To enable access, add %@ and %@ under "
                                                        "Full Disk Access. To know more visit %@.\n"),
                                         {data_.operationDetailName, app, daemon, help}));
        else if (extra.contains("EFDA_ACCESS_NOT_EXISTS"))
            w.AppendOperationMessage(fmt(QStringLiteral("\nSome files / folders could not be backed up due to missing permissions. "
                                                        "To enable access, add %@ and %@ under Full Disk Access. To know more "
                                                        "visit %@.\n"),
                                         {app, daemon, help}));
        else
            w.AppendOperationMessage(u'\n' + kPermissionText);
    }
    if (!data_.finalStatusStr.isEmpty() && !data_.finalStatusStr.contains(QLatin1String("Full Disk Access")) &&
        !data_.finalStatusStr.contains(kPermissionText))
        w.AppendOperationMessage(fmt(QStringLiteral("\n%@\n"), {data_.finalStatusStr}));
    if (type == 0) w.AppendOperationMessage(fmt(QStringLiteral("Bandwidth throttle value: %@"), {getBandwidthThrottleVale()}));
    if (startType() == 1 && !data_.scheduleEmailLogString.isEmpty())
        w.AppendOperationMessage(fmt(QStringLiteral("\n%@\n"), {data_.scheduleEmailLogString}));
    w.AppendOperationMessage(kDashes);
    w.setOperationStatus(data_.status);

    const QString mpc = ctx_.user ? ctx_.user->mpcName() : QString();
    const QString root = sessionUploadFolder();
    if (root.isEmpty() || mpc.isEmpty()) return;
    // The device name becomes a folder of root's and a server folder: one plain component only.
    bool plain = cx::isSafePathComponent(mpc);
    for (const QChar c : mpc) plain = plain && c.category() != QChar::Other_Control;
    if (!plain) {
        writeTrace(QStringLiteral("Session upload skipped: the device name is not a plain name"));
        return;
    }
    const QString folder = root + u'/' + mpc;
    w.AppendMessageSessionUploadPathServerPath(cx::activitylog::serializeRecord(completedRecordForUpload(), 0), folder,
                                               QStringLiteral("/backup_restore_logs_do_not_delete/") + mpc);
    const QDateTime end = QDateTime::fromString(data_.endTime, QStringLiteral("MM-dd-yyyy HH:mm:ss"));
    const bool rsync = ctx_.user && ctx_.user->serverType() == 3;
    const QString backupTime = end.toString(rsync ? QStringLiteral("MM-dd-yyyy hh:mm:ss") : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    cx::activitylog::WriteOptions o;
    cx::activitylog::replaceFile(folder + QStringLiteral("/BackupTime.txt"), backupTime.toUtf8(), o);
    QVariantMap counts;
    counts.insert("opType", data_.operationDetailName);
    if (stats_.fileCountConsideredForEngine) {
        counts.insert("FileCount", QString::number(stats_.fileCountConsideredForEngine));
        counts.insert("totalSize", TvUtility::formatedFileSizeAsString(QVariant::fromValue(stats_.totalBackedUpFileSizeForEngine)));
    }
    if (stats_.fileCountSuccessForEngine) counts.insert("SuccessCount", QString::number(stats_.fileCountSuccessForEngine));
    if (stats_.fileCountSyncForEngine) counts.insert("AlreadyPresent", QString::number(stats_.fileCountSyncForEngine));
    if (stats_.fileCountFailureForEngine) counts.insert("FailureCount", QString::number(stats_.fileCountFailureForEngine));
    if (type == 0 && !isCDP() && ctx_.user && ctx_.user->serverType() != 3) {
        const QString& st = data_.status;
        const QString letter = st == u"Success" || st == u"Success*" ? QStringLiteral("S")
                               : st == u"Canceled"                    ? QStringLiteral("C")
                               : st == u"Failure"                     ? QStringLiteral("F")
                                                                      : QString();
        w.sendDashboardInfoforUser(user_, ctx_.user->password(), 2, letter, data_.operationDetailName,
                                   TvUtility::formatedFileSizeAsString(QVariant::fromValue(stats_.totalBackedUpFileSizeForEngine)),
                                   backupTime, mpc, qint64(stats_.fileCountConsideredForEngine),
                                   qint64(stats_.fileCountSuccessForEngine), qint64(stats_.fileCountFailureForEngine),
                                   qint64(stats_.fileCountSyncForEngine));
    }
    cx::activitylog::replaceFile(folder + QStringLiteral("/FileCountInfo.plist"), cx::platform::Plist::toData(counts), o);
}

}  // namespace cx::oplogs
