#include "daemon/scheduler/LocalUsedSpaceReport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include "common/platform/AtomicFile.h"
#include "common/platform/FsIdentity.h"
#include "common/platform/Plist.h"
#include "common/platform/UserFileReader.h"

namespace cx::scheduler {

namespace {

QString enc(const QString& v) { return QString::fromLatin1(QUrl::toPercentEncoding(v)); }

QString readText(const QString& path, const QString& profile) {
    if (path.isEmpty() || !QFileInfo::exists(path)) return {};
    return QString::fromUtf8(cx::platform::readUserFile(path, profile).bytes).trimmed();
}

}  // namespace

QByteArray LocalUsedSpaceReport::reportBody(const QString& account, const QString& password, const QString& host,
                                            qint64 size) {
    return QStringLiteral("username=%1&password=%2&host_description=%3&enabled=1&quota_used=%4")
        .arg(enc(account), enc(password), enc(host), QString::asprintf("%f", double(size)))
        .toUtf8();
}

qint64 LocalUsedSpaceReport::measureFolder(const QString& folder, const QString& profile) {
    const auto id = ::geteuid() == 0 ? cx::platform::fsIdentityOf(profile) : std::nullopt;
    cx::platform::ScopedThreadFsIdentity as(id ? &*id : nullptr);
    if (as.failed() || !QFileInfo(folder).isDir()) return -1;
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        struct stat st {};
        if (::lstat(QFile::encodeName(it.filePath()).constData(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
    }
    return total;
}

void LocalUsedSpaceReport::writeDate() {
    const QString path = host_.path(QStringLiteral("LocalBackupUsedSpace"), {});
    if (!path.isEmpty())
        cx::platform::writeFileAtomically(path, host_.now().toString(QString::fromLatin1(kDateFormat)).toUtf8(), 0644);
}

void LocalUsedSpaceReport::markStart() { writeDate(); }

bool LocalUsedSpaceReport::uploadLocalBackupQuota() {
    host_.trace(QStringLiteral("uploadLocalBackupQuota called"));
    QFile f(host_.path(QStringLiteral("LocalBackupUsedSpace"), {}));
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QDateTime last = QDateTime::fromString(QString::fromUtf8(f.readAll()).trimmed(), QString::fromLatin1(kDateFormat));
    if (!last.isValid()) return false;
    const qint64 elapsed = last.secsTo(host_.now());
    if (elapsed < kReportEverySecs) return false;
    host_.trace(QStringLiteral("timeInterval %1").arg(double(elapsed), 0, 'f'));
    uploadLocalBackupQuotaForUser({}, host_.consoleUser());
    return true;
}

QString LocalUsedSpaceReport::loginAccount(const QString& profile) const {
    const QString home = host_.home(profile);
    const QString login = home.isEmpty() ? QString() : host_.path(QStringLiteral("LastUserLoginDetailsFilePath"), {home});
    if (login.isEmpty() || !QFileInfo::exists(login)) return {};
    return cx::platform::readUserPlist(login, profile).toMap().value("Username").toString();
}

void LocalUsedSpaceReport::uploadLocalBackupQuotaForUser(const QString& account, const QString& profile) {
    const QString signedIn = loginAccount(profile);
    if (signedIn.isEmpty() || (!account.isEmpty() && account != signedIn)) {
        host_.trace(QStringLiteral("UserName mismatch found in uploadLocalBackupQuota for user %1 profile %2").arg(account, profile));
        return;
    }
    const QString home = host_.home(profile);
    const QString destination = readText(host_.path(QStringLiteral("DestinationDrivePath"), {home, signedIn}), profile);
    if (destination.isEmpty()) return;
    QString folder = host_.path(QStringLiteral("LDBLocalFolder"), {destination, signedIn});
    const int kind = host_.accountKind(signedIn);
    if (kind == 1 || kind == 2) {
        const QString info = host_.path(QStringLiteral("DeviceInfoPath"), {signedIn});
        const QString serverRoot = info.isEmpty() ? QString()
                                                  : cx::platform::Plist::readDictionary(info).value("server_root").toString();
        if (!serverRoot.isEmpty()) folder += u'/' + serverRoot;
        if (!folder.endsWith(u'/')) folder += u'/';
    }
    const auto size = host_.measure ? host_.measure(folder, profile) : std::optional<qint64>(measureFolder(folder, profile));
    if (!size || *size < 0) return;  // a failed measurement changes nothing
    folderSizeCalculationDidFinish(signedIn, profile, *size);
}

void LocalUsedSpaceReport::folderSizeCalculationDidFinish(const QString& account, const QString& profile, qint64 size) {
    if (size == -1 || size == -2) return;
    const QString home = host_.home(profile);
    const QString stored = host_.path(QStringLiteral("LocalDriveUsedSpace"), {home, account});
    if (!stored.isEmpty()) {
        // In the profile's home: written with its rights.
        const auto id = ::geteuid() == 0 ? cx::platform::fsIdentityOf(profile) : std::nullopt;
        cx::platform::ScopedThreadFsIdentity as(id ? &*id : nullptr);
        if (!as.failed()) cx::platform::writeFileAtomically(stored, QByteArray::number(size), 0644);
    }
    const QString marker = host_.path(QStringLiteral("UserFolder"), {home, account}) + QStringLiteral("/localBackup");
    if (size <= 0 || !QFileInfo::exists(marker)) return;
    QString password = host_.password ? host_.password(account, profile) : QString();
    URLRequest request;
    QString base = host_.webServer;
    while (base.endsWith(u'/')) base.chop(1);
    request.url = QUrl(base + QStringLiteral("/cgi-bin/update_local_backup_info.cgi"));
    request.method = "POST";
    request.setValueForHTTPHeaderField(host_.userAgent.toUtf8(), "User-Agent");
    request.setValueForHTTPHeaderField("application/x-www-form-urlencoded", "Content-Type");
    request.body = reportBody(account, password, host_.computerFolderName ? host_.computerFolderName(account) : QString(), size);
    password.fill(u'\0');
    host_.trace(QStringLiteral("called update_local_backup_info"));
    const bool ok = host_.send && host_.send(request);
    request.body.fill('\0');
    if (ok) {
        // Reported: the marker goes and the next daily report waits ten days.
        QFile::remove(marker);
        writeDate();
    } else {
        host_.trace(QStringLiteral("update_local_backup_info failed; the report is tried again"));
    }
}

}  // namespace cx::scheduler
