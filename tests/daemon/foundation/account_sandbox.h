#pragma once
// A temporary root with its own path table, user database, console user and
// protected storage, for the tests of account records and stored credentials.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextStream>
#include <QVariantMap>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/Plist.h"
#include "daemon/foundation/TvLocalizedString.h"

namespace cx::test {

class AccountSandbox {
public:
    AccountSandbox() {
        root = dir.path();
        ::chmod(QFile::encodeName(root).constData(), 0755);  // fake users must reach their homes
        QDir().mkpath(root + "/res");
        QDir().mkpath(root + "/logs");
        QDir().mkpath(root + "/app");
        qputenv("CALDRIX_RESOURCE_DIR", QFile::encodeName(root + "/res"));
        qputenv("CALDRIX_PASSWD_FILE", QFile::encodeName(root + "/passwd"));
        qputenv("CALDRIX_CONSOLE_USER_FILE", QFile::encodeName(root + "/console"));
        qputenv("CALDRIX_LAST_CONSOLE_USER_FILE", QFile::encodeName(root + "/lastconsole"));
        writeText(root + "/passwd", "root:x:0:0:root:/root:/bin/sh\n");
        table = {
            {"DaemonTraceFilePath", root + "/logs/daemon.log"},
            {"AppInterfaceTraceFilePath", root + "/logs/appinterface.log"},
            {"DeduplicationTraceFilePath", root + "/logs/dedup.log"},
            {"ProtectedStorageFolderPath", root + "/protected"},
            {"StoredPasswordKeyName", "StoredPasswordKey"},
            {"ClientCertificateName", "ClientCertificate"},
            {"ClientCertificatePassphraseName", "ClientCertificatePassphrase"},
            {"TrustArchiveSecretName", "TrustArchiveSecret"},
            {"RunTimeDataFilePath", "%@/.local/share/caldrix/%@/RunTime/%@.data"},
            {"RunTimeEDataFilePath", "%@/.local/share/caldrix/%@/RunTime/%@.edata"},
            {"LastUserLoginDetailsFilePath", "%@/.local/share/caldrix/CxLoginDetails.plist"},
            {"LoginDetailsFilePath", "%@/.local/share/caldrix/%@/CxLoginDetails.plist"},
            {"SyncDetailsUserPath", "%@/.local/share/caldrix/%@/CxSyncLoginDetails.plist"},
            {"LastSyncUserLoginDetailsFilePath", "%@/.local/share/caldrix/CxSyncLastLogin.plist"},
            {"NotificationDetailsFilePath", "%@/.local/share/caldrix/%@/NotificationDetails.plist"},
            {"ApplicationUserDefault", "%@/.local/share/caldrix/Settings.plist"},
            {"ApplicationRootFolderPath", root + "/app"},
            {"LDBDetailsFilePath", root + "/app/%@/LDBDetails.plist"},
            {"LDBDetailsLocalFilePath", root + "/app/%@/LDBLocalDetails.plist"},
            {"UserInfoPath", root + "/app/%@/UserInfo.plist"},
            {"RootMachineInfoPath", root + "/app/MachineInfo.plist"},
            {"macInfoPath", root + "/app/%@/Trust/%@"},
            {"ProxySetting", root + "/app/ProxySetting.plist"},
            {"OpenUpgradeErrorWritingPath", root + "/app/OpenUpgradeError.txt"},
            {"OpenUpgradeErrorReadingPath", root + "/app/OpenUpgradeError.txt"},
        };
        installTable();
    }
    ~AccountSandbox() {
        for (const char* v : {"CALDRIX_RESOURCE_DIR", "CALDRIX_PASSWD_FILE", "CALDRIX_CONSOLE_USER_FILE",
                              "CALDRIX_LAST_CONSOLE_USER_FILE"})
            qunsetenv(v);
        cx::foundation::resetLocalizedStringCache();
    }

    void installTable() {
        cx::platform::Plist::writeFile(root + "/res/Localizable.plist", table);
        cx::foundation::resetLocalizedStringCache();
    }
    void setKey(const QString& key, const QString& value) {
        table.insert(key, value);
        installTable();
    }
    // A person's account with a home of its own (owned by it, 0755).
    QString addUser(const QString& name, int uid) {
        const QString home = root + "/home/" + name;
        QDir().mkpath(home);
        ::chown(QFile::encodeName(home).constData(), uid_t(uid), gid_t(uid));
        ::chmod(QFile::encodeName(root + "/home").constData(), 0755);
        appendText(root + "/passwd",
                   QStringLiteral("%1:x:%2:%2::%3:/bin/sh\n").arg(name).arg(uid).arg(home).toUtf8());
        return home;
    }
    void setConsoleUser(const QString& name) { writeText(root + "/console", name.toUtf8() + "\n"); }
    void setMachineId(const QString& id) {
        cx::platform::Plist::writeFile(root + "/app/MachineInfo.plist", QVariantMap{{"machineId", id}});
    }

    QString trace(const QString& file) const { return QString::fromUtf8(readBytes(root + "/logs/" + file)); }
    QString allTraces() const { return trace("daemon.log") + trace("appinterface.log") + trace("dedup.log"); }

    static QByteArray readBytes(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static void writeText(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(bytes);
    }
    static void appendText(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        f.open(QIODevice::Append);
        f.write(bytes);
    }
    static int modeOf(const QString& path) {
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    }
    static int ownerOf(const QString& path) {
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_uid) : -1;
    }

    QTemporaryDir dir;
    QString root;
    QVariantMap table;
};

}  // namespace cx::test
