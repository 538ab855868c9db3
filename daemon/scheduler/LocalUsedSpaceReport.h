#pragma once
// The space a local backup occupies: measured from the local backup's database
// folder (with the profile's rights, links not followed), kept in
// "LocalDriveUsedSpace", and reported to the account web server
// ("/cgi-bin/update_local_backup_info.cgi") when a local backup ran since the
// last report (the "localBackup" marker). The daily timer reports at most every
// ten days after the last successful report.
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "daemon/core/URLRequest.h"

namespace cx::scheduler {

struct LocalUsedSpaceHost {
    // A path-table key filled with the arguments ("" when unusable).
    std::function<QString(const QString& key, const QStringList& args)> path;
    std::function<QString(const QString& profile)> home;
    std::function<QString()> consoleUser;
    std::function<int(const QString& account)> accountKind;
    // Bytes under the folder, read as the profile; nullopt when it cannot be measured.
    std::function<std::optional<qint64>(const QString& folder, const QString& profile)> measure;
    std::function<QString(const QString& account, const QString& profile)> password;
    // The computer's folder name on the server for the account.
    std::function<QString(const QString& account)> computerFolderName;
    QString webServer;  // "AccountWebServerAddress"
    QString userAgent;
    // True when the request got an answer without error.
    std::function<bool(const URLRequest&)> send;
    std::function<QDateTime()> now;
    std::function<void(const QString&)> trace;
};

class LocalUsedSpaceReport {
public:
    static constexpr qint64 kReportEverySecs = 864000;
    static constexpr const char* kDateFormat = "MM/dd/yyyy HH:mm:ss";

    explicit LocalUsedSpaceReport(LocalUsedSpaceHost host) : host_(std::move(host)) {}

    // At start-up: the date of "LocalBackupUsedSpace" becomes now.
    void markStart();
    // The daily timer: measures for the console user once ten days passed.
    bool uploadLocalBackupQuota();
    // Measures and, when due, reports; account empty: the profile's signed-in account.
    void uploadLocalBackupQuotaForUser(const QString& account, const QString& profile);
    void folderSizeCalculationDidFinish(const QString& account, const QString& profile, qint64 size);

    static qint64 measureFolder(const QString& folder, const QString& profile);
    static QByteArray reportBody(const QString& account, const QString& password, const QString& host, qint64 size);

private:
    QString loginAccount(const QString& profile) const;
    void writeDate();
    LocalUsedSpaceHost host_;
};

}  // namespace cx::scheduler
