#pragma once
// Fixture trees, a sandbox path table and a passwd override for the enumeration tests.
#include "common/platform/Plist.h"
#include "daemon/backupsetdb/DataBaseController.h"
#include "daemon/foundation/TvLocalizedString.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace cx::enumeration::test {

inline void writeText(const QString& path, const QByteArray& bytes = "x") {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

inline bool makeSocket(const QString& path) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const QByteArray p = QFile::encodeName(path);
    if (p.size() >= static_cast<qsizetype>(sizeof a.sun_path)) {
        ::close(s);
        return false;
    }
    std::memcpy(a.sun_path, p.constData(), p.size());
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// While it lives, the calling thread reads the file system as an unprivileged
// user, so a 0000 folder is unreadable even when the tests run as root.
class Unprivileged {
public:
    Unprivileged() {
        if (::geteuid() == 0) {
            ::setfsgid(65534);
            ::setfsuid(65534);
            active_ = true;
        }
    }
    ~Unprivileged() {
        if (active_) {
            ::setfsuid(0);
            ::setfsgid(0);
        }
    }

private:
    bool active_ = false;
};

// A temporary root with a path table whose files live inside it, a passwd file
// that gives the test user its home there, and a console-user file.
class Sandbox {
public:
    Sandbox() {
        EXPECT_TRUE(dir.isValid());
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        root = dir.path();
        home = root + "/home/alice";
        QDir().mkpath(home);
        QDir().mkpath(root + "/res");
        const QString passwd = root + "/passwd";
        QFile f(passwd);
        f.open(QIODevice::WriteOnly);
        f.write(QString("alice:x:%1:%2::%3:/bin/sh\n").arg(::getuid()).arg(::getgid()).arg(home).toUtf8());
        f.close();
        const QString console = root + "/console";
        QFile c(console);
        c.open(QIODevice::WriteOnly);
        c.write("alice\n");
        c.close();
        table = QVariantMap{
            {"ApplicationUserDefault", "%@/.config/caldrix/UserDefaults.plist"},
            {"ApplicationRootFolderPath", root + "/var/lib/caldrix"},
            {"ApplicationSupportFolderPath", ".local/share/caldrix"},
            {"BackupsetPath", "%@/.local/share/caldrix/%@/Backupset.plist"},
            {"LocalBackupsetPath", "%@/.local/share/caldrix/%@/LocalBackupset.plist"},
            {"DedupBackupsetOrder", "%@/.local/share/caldrix/%@/DedupBackupsetOrder.plist"},
            {"DedupBackupsetSize", "%@/.local/share/caldrix/%@/DedupBackupsetSize.plist"},
            {"BackupsetSizePath", "%@/.local/share/caldrix/%@/BackupsetSize.plist"},
            {"FilePathForNewineFilesList", root + "/var/lib/caldrix/%@/NewlineFilesList.plist"},
            {"PermissionDeniedFolderFilePath", "%@/.local/share/caldrix/%@/PermissionDenied.plist"},
            {"OSPermissionDeniedFolderFilePath", "%@/.local/share/caldrix/%@/OSPermissionDenied.plist"},
            {"FileEnumerationSettings", root + "/var/lib/caldrix/FileEnumerationSettings.plist"},
            {"InteractiveSessionLog", root + "/log/InteractiveSession.log"},
            {"DeduplicationTraceFilePath", root + "/log/Dedup.log"},
            {"DaemonTraceFilePath", root + "/log/Daemon.log"},
            {"InteractiveTraceFilePath", root + "/log/Interactive.log"},
            {"InteractiveBackupFolderPath", root + "/var/lib/caldrix/%@/InteractiveBackup"},
            {"CloudLoginFilePath", "%@/.local/share/caldrix/CloudLogin.plist"},
            {"LastUserLoginDetailsFilePath", "%@/.local/share/caldrix/CxLoginDetails.plist"},
            {"DeviceInfoPath", root + "/var/lib/caldrix/%@/DeviceInfo.plist"},
            {"systemDiskPartitionDetails", root + "/var/lib/caldrix/SystemDiskPartitions.plist"},
            {"ExecuterPathDedupZeb", QString(CALDRIX_TEST_BUILD_DIR) + "/bin/cx-transfer-utility"},
        };
        writeTable();
        qputenv("CALDRIX_PASSWD_FILE", QFile::encodeName(passwd));
        qputenv("CALDRIX_CONSOLE_USER_FILE", QFile::encodeName(console));
        qputenv("CALDRIX_VOLUME_ROOTS", QFile::encodeName(root + "/media:" + root + "/media/*"));
        // No pauses: the walk runs at full speed.
        cx::platform::Plist::writeFile(table.value("FileEnumerationSettings").toString(),
                                       QVariantMap{{"filedelay", 0.0}, {"folderdelay", 0.0}});
    }
    ~Sandbox() {
        for (const char* v : {"CALDRIX_PASSWD_FILE", "CALDRIX_CONSOLE_USER_FILE", "CALDRIX_RESOURCE_DIR",
                              "CALDRIX_VOLUME_ROOTS"})
            qunsetenv(v);
        cx::foundation::resetLocalizedStringCache();
    }
    void writeTable() {
        QDir().mkpath(root + "/var/lib/caldrix");
        cx::platform::Plist::writeFile(root + "/res/Localizable.plist", table);
        qputenv("CALDRIX_RESOURCE_DIR", QFile::encodeName(root + "/res"));
        cx::foundation::resetLocalizedStringCache();
    }
    void setExclusions(const QVariantMap& record) {
        const QString p = home + "/.config/caldrix/UserDefaults.plist";
        QDir().mkpath(QFileInfo(p).path());
        cx::platform::Plist::writeFile(p, QVariantMap{{"acct", record}});
    }

    QTemporaryDir dir;
    QString root, home;
    QVariantMap table;
};

// Settings of a keyed set database inside the sandbox, without pauses; the
// account kind is asked through `kind`.
inline cx::backupsetdb::DataBaseControllerSettings testDatabaseSettings(const Sandbox& sb, std::function<int()> kind) {
    cx::backupsetdb::DataBaseControllerSettings s;
    s.databaseKey = QByteArrayLiteral("0a1b2c3d");
    s.profileHome = sb.home;
    s.typeOfUser = std::move(kind);
    s.isEnumerationInProgress = [](const QString&) { return false; };
    s.currentMPCName = [] { return QStringLiteral("TestMac"); };
    s.machineName = "TestMac";
    s.newLayoutFolder = sb.root + "/LDB_NEW";
    s.productionFolder = sb.root + "/LDB_PROD";
    s.accountDbFolder = sb.root + "/LDB_DEDUP";
    s.cachePauseMs = s.batchPauseMs = s.enumerationPauseMs = s.enumerationSlowPauseMs = 0;
    return s;
}

}  // namespace cx::enumeration::test
