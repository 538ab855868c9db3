#include "daemon/localdb/LDBDetails.h"

#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>

#include <mutex>

#include "common/ActivityLog.h"
#include "common/SafeNames.h"
#include "common/platform/Plist.h"
#include "daemon/core/CxUserUtility.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/localdb/LocalDatabaseFormat.h"
#include "daemon/operations/CaldrixOperationPaths.h"

namespace cx::localdb {

namespace {

std::mutex gDetailsLock;
std::mutex gSinksLock;
CleaningUpload gUpload;

QString detailsFile(const QString& account) {
    return cx::isSafePathComponent(account) ? cx::operations::tablePath(QStringLiteral("LDBDetailsFilePath"), {account}) : QString();
}

QString duration(const QString& start, const QDateTime& end) {
    const QDateTime s = QDateTime::fromString(start, QStringLiteral("MM-dd-yyyy HH:mm:ss"));
    if (!s.isValid() || !end.isValid()) return QStringLiteral("--:--:--");
    const qint64 secs = std::max<qint64>(0, s.secsTo(end));
    return QString::asprintf("%02lld:%02lld:%02lld", secs / 3600, (secs / 60) % 60, secs % 60);
}

QString contentText(const CleaningRun& run) {
    const QString type = QStringLiteral("Automatic Sync");
    const QString end = QLocale::c().toString(run.endTime, QStringLiteral("MM/dd/yyyy hh:mm:ss AP"));
    return QStringLiteral("Ref : Username - %1!!!%2!!!Computer Name : %3!!!%4!!!%5 Start Time : %6!!!%7 End Time : %8!!!")
        .arg(run.account, run.applicationVersion, run.computerName, run.status, type, run.startTime, type, end);
}

}  // namespace

QVariant ldbDetailForKey(const QString& account, const QString& key) {
    if (key == QLatin1String("Password")) {
        const QString secret = CxUserUtility::getUserCredentialsFromDictionary(
            QVariantMap{{QStringLiteral("UserName"), account}, {QStringLiteral("profileName"), QString()},
                        {QStringLiteral("credentialKey"), 1}});
        return secret.isEmpty() ? QVariant() : QVariant(tarvexExtension::encryptedString(secret));
    }
    const QString path = detailsFile(account);
    if (path.isEmpty() || !QFileInfo(path).isFile()) return {};
    std::lock_guard<std::mutex> g(gDetailsLock);
    return cx::platform::Plist::readDictionary(path).value(key);
}

void setLDBDetailforKey(const QString& account, const QVariant& value, const QString& key) {
    if (key == QLatin1String("Password")) return;  // secrets stay in the credential store
    const QString path = detailsFile(account);
    if (path.isEmpty() || !QFileInfo(path).isFile()) return;
    std::lock_guard<std::mutex> g(gDetailsLock);
    bool ok = false;
    QVariantMap d = cx::platform::Plist::readDictionary(path, &ok);
    if (!ok) daemonTrace(QStringLiteral("Details of %1 unreadable; rewritten").arg(account));
    if (value.isValid()) d.insert(key, value);
    else d.remove(key);
    if (!cx::platform::Plist::writeFile(path, d, cx::platform::PlistFormat::Xml, 0644))
        daemonTrace(QStringLiteral("Details of %1 not written").arg(account));
}

QString cleaningServerFolder(const QString& machineFolder) {
    QString m = machineFolder;
    if (m.endsWith(QLatin1String("_MAC"))) m.chop(4);
    return QStringLiteral("/backup_restore_logs_do_not_delete/") + m;
}

QString cleaningUploadRecord(const CleaningRun& run) {
    using cx::activitylog::cdataSection;
    using cx::activitylog::escapeText;
    const QString type = QStringLiteral("Automatic Sync");
    const QString content = contentText(run);
    return QStringLiteral("<record><DateTime>%1</DateTime><uname>%2</uname><status>%3</status><content>%4</content>"
                          "<optype>%5</optype><lpath>%6</lpath>        \n</record>")
        .arg(run.endTime.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), escapeText(run.account), escapeText(run.status),
             cdataSection(content), type,
             cdataSection(run.sessionFile.isEmpty() ? QStringLiteral("No File") : QFileInfo(run.sessionFile).fileName()));
}

cx::activitylog::Record cleaningDayFileRecord(const CleaningRun& run, const QString& dayFileName) {
    cx::activitylog::Record r;
    r.append(QStringLiteral("datetime"), QLocale::c().toString(run.endTime, QStringLiteral("MMM dd, yyyy hh:mm:ss AP")));
    r.append(QStringLiteral("uname"), run.account);
    r.append(QStringLiteral("status"), run.status);
    r.append(QStringLiteral("content"), contentText(run), true);
    r.append(QStringLiteral("optype"), QStringLiteral("10"));
    r.append(QStringLiteral("lpath"), run.sessionFile.isEmpty() ? QStringLiteral("No File") : QFileInfo(run.sessionFile).fileName(), true);
    r.append(QStringLiteral("files"), QString::number(run.filesDeleted));
    r.append(QStringLiteral("filesinsync"), QString::number(run.filesInSync));
    r.append(QStringLiteral("logfile"), run.sessionLogPath);
    r.append(QStringLiteral("logname"), QFileInfo(dayFileName).completeBaseName());
    r.append(QStringLiteral("duration"), duration(run.startTime, run.endTime));
    return r;
}

QString absoluteLogXmlFilePath(const QString& sessionLogsFolder, const QDateTime& when) {
    return sessionLogsFolder + QStringLiteral("/LOGXML/") + when.toString(QStringLiteral("MM-dd-yyyy")) + QStringLiteral(".xml");
}

void setCleaningUpload(CleaningUpload upload) {
    std::lock_guard<std::mutex> g(gSinksLock);
    gUpload = std::move(upload);
}

bool sessionLogsUploadWithOperationsDetails(const CleaningRun& run, const QString& sessionLogsFolder,
                                            const QString& uploadFolder) {
    CleaningUpload upload;
    {
        std::lock_guard<std::mutex> g(gSinksLock);
        upload = gUpload;
    }
    const QString dayFile = absoluteLogXmlFilePath(sessionLogsFolder, run.endTime);
    cx::activitylog::WriteOptions options;
    options.fileMode = 0644;
    options.folderMode = 0755;
    const auto written = cx::activitylog::appendRecord(dayFile, cleaningDayFileRecord(run, QFileInfo(dayFile).fileName()), options);
    if (!written.ok) daemonTrace(QStringLiteral("Cleaning record of %1 not written: %2").arg(run.account, written.error));
    QString folder = run.machineFolder.isEmpty() ? run.computerName : run.machineFolder;
    if (upload) upload(run, cleaningUploadRecord(run), uploadFolder, cleaningServerFolder(folder));
    else daemonTrace(QStringLiteral("Cleaning record of %1 not uploaded: no upload installed").arg(run.account));
    return written.ok;
}

}  // namespace cx::localdb
