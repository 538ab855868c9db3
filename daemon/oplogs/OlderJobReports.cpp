#include "daemon/oplogs/OlderJobReports.h"

#include <QFileInfo>
#include <QLocale>

#include "common/SafeNames.h"
#include "common/platform/AtomicFile.h"
#include "common/platform/Bundle.h"
#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/foundation/TvUtility+Formatting.h"
#include "daemon/oplogs/ClientOnlineLogController.h"

namespace cx::oplogs {

using cx::operations::OlderJobReport;

QString olderUploadFolderName(const QString& computerFolder) {
    QString f = computerFolder;
    while (f.startsWith(u'/')) f.remove(0, 1);
    if (f.endsWith(QLatin1String("_MAC"))) f.chop(4);
    return f;
}

QString olderDashboardStatusLetter(const QString& status) {
    if (status.startsWith(QLatin1String("Success"))) return QStringLiteral("S");
    if (status == QLatin1String("Failure")) return QStringLiteral("F");
    return QStringLiteral("C");
}

QVariantMap olderFileCountInfo(const OlderJobReport& r) {
    QVariantMap x{{QStringLiteral("opType"), r.opType}};
    if (r.overQuota) return x;
    x.insert(QStringLiteral("FileCount"), QString::number(r.considered));
    x.insert(QStringLiteral("totalSize"), TvUtility::formatedFileSizeAsString(r.bytes));
    x.insert(QStringLiteral("SuccessCount"), QString::number(r.succeeded));
    if (r.opType == QLatin1String("Backup")) x.insert(QStringLiteral("SuccessSize"), TvUtility::formatedFileSizeAsString(r.bytes));
    if (r.present > 0) x.insert(QStringLiteral("AlreadyPresent"), QString::number(r.present));
    if (r.failed > 0 && !(r.opType == QLatin1String("Local Backup") && r.status == QLatin1String("Cancelled")))
        x.insert(QStringLiteral("FailureCount"), QString::number(r.failed));
    return x;
}

QString olderSessionUploadRecord(const OlderJobReport& r, const QString& appVersion, const QDateTime& now) {
    const QVariantMap x = olderFileCountInfo(r);
    const QString app = TvLocalizedString(QStringLiteral("ApplicationName"));
    QString c = QStringLiteral("Ref : Username - %1!!!%2 Version: %3!!!Computer Name : %4!!!%5!!!%6 Start Time : %7!!!%8 End Time : %9!!!")
                    .arg(r.user, app, appVersion, TvUtility::machineName(), r.status, r.opType, r.startTime, r.opType,
                         QLocale::c().toString(now, QStringLiteral("MM/dd/yyyy hh:mm:ss AP")));
    if (r.opType == QLatin1String("Backup") || r.opType == QLatin1String("Local Backup")) {
        if (x.contains(QStringLiteral("FileCount")))
            c += QStringLiteral("Files considered for backup: %1!!!\n").arg(x.value(QStringLiteral("FileCount")).toString());
        if (x.contains(QStringLiteral("AlreadyPresent")))
            c += QStringLiteral("Files already present%1 in your account: %2!!!\n")
                     .arg(r.userType == 0 ? QStringLiteral("*") : QString(), x.value(QStringLiteral("AlreadyPresent")).toString());
        else
            c += QStringLiteral("Files already present in your account: 0!!!\n");
        if (x.contains(QStringLiteral("SuccessSize")))
            c += QStringLiteral("Files backed up now: %1 Size: %2!!!\n")
                     .arg(x.value(QStringLiteral("SuccessCount")).toString(), x.value(QStringLiteral("SuccessSize")).toString());
        else
            c += QStringLiteral("Files backed up now: %1!!! \n").arg(x.value(QStringLiteral("SuccessCount")).toString());
        if (x.contains(QStringLiteral("FailureCount")))
            c += QStringLiteral("Files failed to backup: %1!!!\n").arg(x.value(QStringLiteral("FailureCount")).toString());
    }
    // CDATA cannot hold its own end marker: split it.
    auto cdata = [](QString t) { return t.replace(QLatin1String("]]>"), QLatin1String("]]]]><![CDATA[>")); };
    auto esc = [](const QString& t) { return t.toHtmlEscaped(); };
    const QString lpath = r.sessionFile.isEmpty() ? QStringLiteral("No File") : r.sessionFile.section(u'/', -1);
    return QStringLiteral("<record><DateTime>%1</DateTime><uname>%2</uname><status>%3</status>"
                          "<content><![CDATA[%4]]></content><optype>%5</optype><lpath><![CDATA[%6]]></lpath>        \n</record>        \n")
        .arg(now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), esc(r.user), esc(r.status), cdata(c),
             esc(r.opType == QLatin1String("Backup") ? QStringLiteral("Interactive Backup") : r.opType), cdata(lpath));
}

bool recordOlderBackupSuccessTime(const OlderJobReport& r, const QString& recordPath, const QDateTime& now) {
    if (r.opType != QLatin1String("Backup") || r.status != QLatin1String("Success") || recordPath.isEmpty()) return false;
    QVariantMap record;
    if (QFileInfo::exists(recordPath)) {
        bool ok = false;
        record = cx::platform::Plist::readDictionary(recordPath, &ok);
        if (!ok) {
            cx::core::daemonTrace(QStringLiteral("Backup failure record %1 cannot be read; success time not written").arg(recordPath));
            return false;
        }
    }
    record.insert(QStringLiteral("BackupSuccessTime"), now);
    return cx::platform::Plist::writeFile(recordPath, record, cx::platform::PlistFormat::Xml, 0644);
}

void reportOlderJob(const OlderJobReport& r, const StatusChannelLookup& channelFor) {
    if (!cx::isSafePathComponent(r.user)) return;
    const QDateTime now = cx::platform::Clock::instance().now();
    const QString root = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("RootUserFolder")), {r.user});
    const QString folderName = olderUploadFolderName(r.computerFolder);
    ClientOnlineLogController log;
    log.setProfileName(r.profile);
    log.setMpcName(folderName);
    log.SetUserName(r.user);
    log.SetPassword(r.storageAccount ? r.encodedPassword : r.password);
    log.SetPrivateKeyPath(r.privateKey);
    log.SetServerIP(r.serverName);
    log.setNewServerIP(r.serverIP);
    log.SetPort(QStringLiteral("--port=") + (r.port.isEmpty() ? QStringLiteral("443") : r.port));
    log.SetExecuterPath(r.executable);
    log.SetZebUser(r.storageAccount);
    log.SetDefaultKeyFlag(r.privateKey.isEmpty());
    log.setOperationStatus(r.status);
    log.setOperationStartTime(r.startTime);

    recordOlderBackupSuccessTime(r, cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("BackupFailCountFilePath")), {r.user}), now);
    // Local jobs keep their record to themselves.
    if (r.opType != QLatin1String("Local Backup") && !root.isEmpty() && cx::isSafePathComponent(folderName)) {
        const QString info = cx::platform::Bundle::mainBundle().pathForResource(QStringLiteral("Info"), QStringLiteral("plist"));
        const QString version = cx::platform::Plist::readDictionary(info).value(QStringLiteral("CFBundleVersion")).toString();
        const QString folder = root + QStringLiteral("/SessionUpload/") + folderName + u'/';
        log.AppendMessageSessionUploadPathServerPath(olderSessionUploadRecord(r, version, now), folder,
                                                     QStringLiteral("/backup_restore_logs_do_not_delete/") + folderName);
        cx::platform::writeFileAtomically(folder + QStringLiteral("BackupTime.txt"),
                                          QLocale::c().toString(now, QStringLiteral("MM/dd/yyyy hh:mm:ss AP")).toUtf8(), 0600);
        cx::platform::writeFileAtomically(folder + QStringLiteral("FileCountInfo.plist"),
                                          cx::platform::Plist::toData(olderFileCountInfo(r)), 0600);
    }
    if (r.opType == QLatin1String("Backup") && r.storageAccount && r.considered != 0)
        log.sendDashboardInfoforUser(r.user, r.password, 2, olderDashboardStatusLetter(r.status), r.opType,
                                     TvUtility::formatedFileSizeAsString(r.bytes), now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                                     folderName, r.considered, r.succeeded, r.failed, r.present);
    if (r.pushStatus >= 0 && channelFor) {
        if (const auto channel = channelFor(r.profile))
            pushBackupStatus(*channel, r.user, r.profile, r.pushStatus,
                             root.isEmpty() ? QString() : root + QStringLiteral("/LastBackupStatus"));
    }
}

}  // namespace cx::oplogs
