#include "daemon/oplogs/BackupSummary.h"

#include <QHash>

#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TransportCoding.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/oplogs/DomainResponseHandler.h"
#include "daemon/oplogs/ProxyController.h"
#include "daemon/oplogs/URLConnection.h"

namespace cx::oplogs {

namespace {
QString enc(const QString& v) { return tarvexExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(v); }
void interactiveTrace(const QString& t) { TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(t, true); }
}  // namespace

qint64 summaryOperationType(const QString& text) {
    static const QHash<QString, qint64> table = {
        {"Backup", 1},         {"Schedule Backup", 2},   {"Restore", 3},          {"Search", 4},
        {"Delete", 5},         {"Rename", 6},            {"Continuous Backup", 7}, {"Archive Cleanup", 8},
        {"PutBack", 9},        {"Periodic Cleanup", 10}, {"Schedule Restore", 11}};
    return table.value(text, 0);
}

QString summaryBackupSetName(const QString& backupType, const QString& profile) {
    if (backupType == u"Online backup") return QStringLiteral("Online Backup_") + profile;
    if (backupType == u"Network and external drive backup") return QStringLiteral("NetworkAndExternal Drive Backup_") + profile;
    return QStringLiteral("Backup_") + profile;
}

QByteArray summaryBody(const BackupSummary& s, qint64 backupTypeNumber) {
    QString os = TvUtility::getMacOSVersion();
    if (os.isEmpty()) os = QStringLiteral("Mac OS X ");
    const QString body =
        QStringLiteral("username=%1&password=%2&device_type=%3&backup_status=%4&backup_type=%5&backup_quota=%6"
                       "&backup_date=%7&device_name=%8&backup_file_count=%9")
            .arg(enc(s.user), enc(s.password), QString::number(s.deviceType), enc(s.status), QString::number(backupTypeNumber),
                 enc(s.quota), enc(s.date), enc(s.deviceName), QString::number(s.fileCount)) +
        QStringLiteral("&backup_success_file_count=%1&backup_failure_file_count=%2&existing_file_count=%3&os=%4&backup_set_name=%5")
            .arg(QString::number(s.successCount), QString::number(s.failureCount), QString::number(s.existingCount), enc(os),
                 enc(summaryBackupSetName(s.backupType, s.profile)));
    return body.toUtf8();
}

bool sendBackupSummary(const BackupSummary& s, bool shared) {
    if (!DomainResponseHandler::isValidResponse()) {
        interactiveTrace(shared ? QStringLiteral("Proxy Failure:Send dashboard response failed")
                                : QStringLiteral("Proxy Failure:Send dashboard info for user failed"));
        return false;
    }
    QString base = TvLocalizedString(QStringLiteral("AccountWebServerAddress"));
    while (base.endsWith(u'/')) base.chop(1);
    URLRequest request;
    request.url = QUrl(base + QStringLiteral("/cgi-bin/caldrix_backup_summary.cgi"));
    request.method = "POST";
    request.setValueForHTTPHeaderField(TvUtility::getUserAgent().toUtf8(), "User-Agent");
    request.setValueForHTTPHeaderField("application/x-www-form-urlencoded", "Content-Type");
    request.body = summaryBody(s, shared ? 2 : summaryOperationType(s.backupType));
    URLConnection connection(request);
    if (auto c = storedProxyCredentials()) connection.SetUserNamePassword(c->user, c->password);
    std::optional<URLResponse> response;
    std::optional<URLError> error;
    const std::optional<QByteArray> data = connection.sendSynchronousRequestreturningResponseerror(request, &response, &error);
    request.body.fill('\0');
    const QString reply = data ? QString::fromUtf8(*data) : QString();
    interactiveTrace(QStringLiteral("Sent backup status %1 dashboard response: %2, for user: %3")
                         .arg(s.status, cx::foundation::encodePerRequirement(reply), s.user));
    return true;
}

bool OnlineLogController::sendDashboardInfoforUser(const QString& user, const QString& password, qint64 deviceType,
                                                   const QString& status, const QString& backupType, const QString& quota,
                                                   const QString& date, const QString& deviceName, qint64 fileCount,
                                                   qint64 successCount, qint64 failureCount, qint64 existingCount) {
    return sendBackupSummary(BackupSummary{user, password, deviceType, status, backupType, quota, date, deviceName, profileName,
                                           fileCount, successCount, failureCount, existingCount},
                             true);
}

}  // namespace cx::oplogs
