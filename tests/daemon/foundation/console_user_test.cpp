// Console user, processes, machine identity and OS version.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QTemporaryDir>

#include "common/platform/Plist.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"

using cx::platform::Plist;

namespace {

void writeText(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(text);
}

QString readText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class ConsoleUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        root = tmp.path();
        host = root + "/host";
        QDir().mkpath(root + "/home/alice");
        QDir().mkpath(root + "/var/lib/gdm3");
        writeText(root + "/passwd",
                  "root:x:0:0:root:" + root.toUtf8() + "/root:/bin/bash\n"
                  "gdm:x:120:120:Gnome Display Manager:" + root.toUtf8() + "/var/lib/gdm3:/bin/false\n"
                  "alice:x:1001:1001:Alice:" + root.toUtf8() + "/home/alice:/bin/bash\n"
                  "bob:x:1002:1002:Bob:" + root.toUtf8() + "/home/bob:/bin/bash\n");
        QDir().mkpath(root + "/root");
        qputenv("CALDRIX_PASSWD_FILE", QFile::encodeName(root + "/passwd"));
        qputenv("CALDRIX_CONSOLE_USER_FILE", QFile::encodeName(root + "/console"));
        qputenv("CALDRIX_LAST_CONSOLE_USER_FILE", QFile::encodeName(root + "/last"));
        qputenv("CALDRIX_HOST_ROOT", QFile::encodeName(host));
        writeText(root + "/last", "alice\n");

        table = {
            {"RootMachineInfoPath", root + "/MachineInfo.plist"},
            {"MultiplePCStateFilePath", root + "/MultiplePCState.plist"},
            {"MachineDetails", root + "/MachineDetails.txt"},
            {"RemoteTraceFile", root + "/log/Remote.log"},
            {"DaemonTraceFilePath", root + "/log/Daemon.log"},
            {"ApplicationName", "Caldrix"},
        };
        QDir().mkpath(root + "/res");
        ASSERT_TRUE(Plist::writeFile(root + "/res/Localizable.plist", table));
        qputenv("CALDRIX_RESOURCE_DIR", QFile::encodeName(root + "/res"));
        cx::foundation::resetLocalizedStringCache();
    }
    void TearDown() override {
        for (const char* v : {"CALDRIX_PASSWD_FILE", "CALDRIX_CONSOLE_USER_FILE", "CALDRIX_LAST_CONSOLE_USER_FILE",
                              "CALDRIX_HOST_ROOT", "CALDRIX_RESOURCE_DIR", "CALDRIX_PROC_DIR"})
            qunsetenv(v);
        cx::foundation::resetLocalizedStringCache();
    }
    void setConsole(const QByteArray& name) { writeText(root + "/console", name + "\n"); }
    // A fake process folder laid out like /proc.
    void addProcess(int pid, int uid, const QByteArray& comm, const QString& exe) {
        const QString dir = root + "/proc/" + QString::number(pid);
        writeText(dir + "/status", "Name:\t" + comm + "\nUid:\t" + QByteArray::number(uid) + "\t" +
                                       QByteArray::number(uid) + "\t0\t0\n");
        writeText(dir + "/comm", comm + "\n");
        QFile::link(exe, dir + "/exe");
    }

    QTemporaryDir tmp;
    QString root, host;
    QVariantMap table;
};

}  // namespace

TEST_F(ConsoleUserTest, ConsoleUserFallsBackToTheLastConsoleLogin) {
    struct Case {
        const char* console;
        const char* expected;
    } cases[] = {
        {"alice", "alice"},       // a person with a home folder
        {"", "alice"},            // nobody
        {" ", "alice"},           // blank
        {"loginwindow", "alice"}, // the login screen
        {"gdm", "alice"},         // the greeter's system account holds the login screen
        {"root", "alice"},        // system account
        {"bob", "alice"},         // no home folder
        {"ghost", "alice"},       // not in the user database
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.console);
        setConsole(c.console);
        EXPECT_EQ(TvUtility::getConsoleUserName(), c.expected);
    }
    setConsole("");
    EXPECT_TRUE(TvUtility::currentConsoleUserName().isNull());
    setConsole("loginwindow");
    EXPECT_EQ(TvUtility::currentConsoleUserName(), "loginwindow");
    QFile::remove(root + "/last");
    EXPECT_EQ(TvUtility::lastConsoleUserName(), "");
    EXPECT_EQ(TvUtility::getConsoleUserName(), "");
}

TEST_F(ConsoleUserTest, ProcessesOfAUser) {
    addProcess(100, 1001, "CaldrixMonitor", "/opt/caldrix/bin/CaldrixMonitor");
    addProcess(200, 1002, "editor", "/usr/bin/editor");
    addProcess(300, 1002, "kworker", "");  // no executable
    qputenv("CALDRIX_PROC_DIR", QFile::encodeName(root + "/proc"));

    EXPECT_TRUE(TvUtility::isApplicationRunningForUseruser("CaldrixMonitor", "alice"));
    EXPECT_FALSE(TvUtility::isApplicationRunningForUseruser("CaldrixMonitor", "bob"));
    EXPECT_FALSE(TvUtility::isApplicationRunningForUseruser("CaldrixMonitor", "nobody-here"));
    EXPECT_TRUE(TvUtility::isApplicationRunningForUseruser("editor", "bob"));

    QStringList names = TvUtility::getBSDProcessList();
    names.sort();
    EXPECT_EQ(names, QStringList({"CaldrixMonitor", "editor", "kworker"}));

    const QVariantMap info = TvUtility::infoForPID(100);
    EXPECT_EQ(info.value("name").toString(), "CaldrixMonitor");
    EXPECT_EQ(info.value("executable").toString(), "/opt/caldrix/bin/CaldrixMonitor");
    EXPECT_EQ(info.value("uid").toLongLong(), 1001);
    EXPECT_TRUE(TvUtility::infoForPID(999).isEmpty());

    // No process table at all: assume it runs.
    qputenv("CALDRIX_PROC_DIR", QFile::encodeName(root + "/no-proc"));
    EXPECT_TRUE(TvUtility::isApplicationRunningForUseruser("anything", "alice"));
    EXPECT_TRUE(TvUtility::getBSDProcessList().isEmpty());
}

TEST_F(ConsoleUserTest, RealProcessTableAndKill) {
    EXPECT_FALSE(TvUtility::infoForPID(::getpid()).value("executable").toString().isEmpty());
    EXPECT_EQ(TvUtility::killProcess(0), 0);
    EXPECT_EQ(TvUtility::killProcess(-1), 0);  // would signal every process

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    EXPECT_EQ(TvUtility::killProcess(child), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(ConsoleUserTest, MachineIdentifiers) {
    writeText(host + "/sys/class/dmi/id/product_serial", "C02/X1-9\n");
    writeText(host + "/etc/machine-id", "0123456789abcdef\n");
    // No stored id: the serial, without "/" for remote management.
    EXPECT_EQ(TvUtility::machineID(), "C02/X1-9");
    EXPECT_EQ(TvUtility::machineIDForRemoteMange(), "C02X1-9");
    EXPECT_EQ(TvUtility::machineIDForNullCheck(), "C02/X1-9");
    // A stored id is used as stored, "/" included.
    ASSERT_TRUE(Plist::writeFile(root + "/MachineInfo.plist", QVariantMap{{"machineId", "id/with/slash"}}));
    EXPECT_EQ(TvUtility::machineID(), "id/with/slash");
    EXPECT_EQ(TvUtility::machineIDForRemoteMange(), "id/with/slash");
    EXPECT_EQ(TvUtility::machineIDForNullCheck(), "C02/X1-9");
    QFile::remove(root + "/MachineInfo.plist");
    // Vendor filler in the serial: the machine id file stands in.
    writeText(host + "/sys/class/dmi/id/product_serial", "To Be Filled By O.E.M.\n");
    EXPECT_EQ(TvUtility::machineID(), "0123456789abcdef");
    QFile::remove(host + "/etc/machine-id");
    EXPECT_TRUE(TvUtility::machineID().isNull());
    EXPECT_TRUE(TvUtility::machineIDForRemoteMange().isNull());
    EXPECT_EQ(TvUtility::machineIDForNullCheck(), "null");
}

TEST_F(ConsoleUserTest, MachineNames) {
    writeText(host + "/etc/hostname", "host-01\n");
    writeText(host + "/etc/machine-info", "PRETTY_HOSTNAME=\"Anna's Work PC 2\"\n");
    EXPECT_EQ(TvUtility::machineName(), "AnnasWorkPC2");
    EXPECT_EQ(TvUtility::currentMachineName(), "Anna's Work PC 2");
    EXPECT_FALSE(QFile::exists(root + "/log/Remote.log"));

    // Punctuation only: the host name, with a remote trace line each.
    writeText(host + "/etc/machine-info", "PRETTY_HOSTNAME=\"-- !\"\n");
    EXPECT_EQ(TvUtility::machineName(), "host01");
    EXPECT_EQ(TvUtility::currentMachineName(), "host-01");
    const QString trace = readText(root + "/log/Remote.log");
    EXPECT_TRUE(trace.contains(" : Computer name is empty hence using local Hostname:host-01 nName:host01 \n"));
    EXPECT_TRUE(trace.contains(" : Computer name is empty hence using local host name: host-01 \n"));

    // Multiple-machine folder name of the account user, else the machine name.
    EXPECT_EQ(TvUtility::mpcNameForAccountUser("acct"), "/host01");
    ASSERT_TRUE(Plist::writeFile(root + "/MultiplePCState.plist",
                                 QVariantMap{{"acct", QVariantMap{{"MultipleMacFolderName", "Office"}}}}));
    EXPECT_EQ(TvUtility::mpcNameForAccountUser("acct"), "/Office");
    EXPECT_EQ(TvUtility::mpcNameForAccountUser("other"), "/host01");
    EXPECT_EQ(TvUtility::mpcName(), "/host01");
    TvUtility::setAccountUserNameSource([] { return QString("acct"); });
    EXPECT_EQ(TvUtility::mpcName(), "/Office");
    TvUtility::setAccountUserNameSource(nullptr);
}

TEST_F(ConsoleUserTest, OperatingSystemVersion) {
    writeText(host + "/etc/os-release", "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nPRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\n");
    EXPECT_EQ(TvUtility::MacOSVersion(), "22.4");
    EXPECT_EQ(TvUtility::MacOSVersionWithBugfix(), "22.4.0");
    EXPECT_EQ(TvUtility::getMacOSVersion(), "Mac OS X 22.04");
    EXPECT_TRUE(TvUtility::isOSVersionGreaterThanminorVersion(22, 4));  // its own version
    EXPECT_TRUE(TvUtility::isOSVersionGreaterThanminorVersion(21, 10));
    EXPECT_FALSE(TvUtility::isOSVersionGreaterThanminorVersion(22, 5));
    EXPECT_FALSE(TvUtility::isOSVersionGreaterThanminorVersion(23, 0));
    EXPECT_TRUE(TvUtility::isMojaveOrLaterOS());

    writeText(host + "/etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian trixie/sid\"\n");
    EXPECT_EQ(TvUtility::getMacOSVersion(), "");
    EXPECT_FALSE(TvUtility::isMojaveOrLaterOS());
    EXPECT_EQ(TvUtility::MacOSVersion(), "0.0");
    QFile::remove(host + "/etc/os-release");
    EXPECT_EQ(TvUtility::getMacOSVersion(), "");
    const QString trace = readText(root + "/log/Daemon.log");
    EXPECT_TRUE(trace.contains(" : getMacOSVersion :- versionComponents is less than value  \n"));
    EXPECT_TRUE(trace.contains(" : getMacOSVersion :- osVersionString is nil  \n"));

    EXPECT_FALSE(TvUtility::getHardwareType().isEmpty());
    EXPECT_EQ(TvUtility::getHardwareType(), TvUtility::systemArchitecture());
}

TEST_F(ConsoleUserTest, MachineDetailsReport) {
    // A stored report wins.
    writeText(root + "/MachineDetails.txt", "Model Name: stored");
    EXPECT_EQ(TvUtility::machineDetails(), "Model Name: stored");
    QFile::remove(root + "/MachineDetails.txt");

    // Nothing known about the hardware: the fallback text, not stored.
    const QString cpus = QString::number(::sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(TvUtility::machineDetails(), "Active cpus:    " + cpus + "\n");
    EXPECT_FALSE(QFile::exists(root + "/MachineDetails.txt"));

    writeText(host + "/sys/class/dmi/id/product_name", "ThinkStation P3\n");
    writeText(host + "/proc/cpuinfo", "processor\t: 0\nmodel name\t: Example CPU @ 3.00GHz\n");
    writeText(host + "/proc/meminfo", "MemTotal:       16303428 kB\nMemFree: 1 kB\n");
    const QString report = TvUtility::machineDetails();
    EXPECT_EQ(report, "Model Name: ThinkStation P3\nProcessor Name: Example CPU @ 3.00GHz\n"
                      "Total Number of Processors: " + cpus + "\nMemory: 16 GB");
    EXPECT_EQ(readText(root + "/MachineDetails.txt"), report);
}

TEST_F(ConsoleUserTest, AddressAndUserAgent) {
    const QString ip = TvUtility::getIPAddress();
    QHostAddress parsed;
    ASSERT_TRUE(ip == "error" || (parsed.setAddress(ip) && parsed.protocol() == QAbstractSocket::IPv4Protocol)) << ip.toStdString();
    bool haveOther = false;
    for (const auto& iface : QNetworkInterface::allInterfaces()) {
        if (!(iface.flags() & QNetworkInterface::IsUp) || (iface.flags() & QNetworkInterface::IsLoopBack)) continue;
        for (const auto& entry : iface.addressEntries())
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol) haveOther = true;
    }
    if (haveOther) {
        EXPECT_FALSE(parsed.isLoopback()) << ip.toStdString();
    }

    ASSERT_TRUE(Plist::writeFile(root + "/res/Info.plist", QVariantMap{{"CFBundleVersion", "1234"}}));
    EXPECT_EQ(TvUtility::getUserAgent(), "Caldrix Mac:1234");
}
