#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "daemon/core/ProcessLookup.h"

namespace {

class ProcessLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        proc = dir.filePath("proc");
        QDir().mkpath(proc);
        write(dir.filePath("passwd"), "root:x:0:0::/root:/bin/sh\nalice:x:1000:1000::/home/alice:/bin/sh\n"
                                      "bob:x:1001:1001::/home/bob:/bin/sh\n");
        qputenv("CALDRIX_PROC_DIR", QFile::encodeName(proc));
        qputenv("CALDRIX_PASSWD_FILE", QFile::encodeName(dir.filePath("passwd")));
        qputenv("CALDRIX_CONSOLE_USER_FILE", QFile::encodeName(dir.filePath("console")));
        // pid, comm, real uid, effective uid, executable
        add(100, "CaldrixMonitor", 1000, 1000, "/opt/caldrix/bin/CaldrixMonitor");
        add(101, "CaldrixMonitor", 1001, 1001, "/opt/caldrix/bin/CaldrixMonitor");
        add(102, "CaldrixDaemon", 0, 0, "/opt/caldrix/bin/CaldrixDaemon");
        add(103, "gnome-session-b", 1000, 1000, "/usr/libexec/gnome-session-binary");
        add(104, "helper", 1000, 0, "/usr/bin/helper");  // set-uid: effective root
    }
    void TearDown() override {
        qunsetenv("CALDRIX_PROC_DIR");
        qunsetenv("CALDRIX_PASSWD_FILE");
        qunsetenv("CALDRIX_CONSOLE_USER_FILE");
    }
    static void write(const QString& path, const QByteArray& text) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    void add(int pid, const char* comm, int uid, int euid, const QString& exe) {
        const QString d = proc + "/" + QString::number(pid);
        QDir().mkpath(d);
        write(d + "/comm", QByteArray(comm) + "\n");
        write(d + "/status", QString("Name:\t%1\nUid:\t%2\t%3\t%3\t%3\n").arg(comm).arg(uid).arg(euid).toUtf8());
        QFile::link(exe, d + "/exe");
    }
    QTemporaryDir dir;
    QString proc;
};

}  // namespace

TEST_F(ProcessLookupTest, AllPidsByShortName) {
    pid_t pids[4] = {};
    size_t count = 0;
    int err = -1;
    EXPECT_EQ(GetAllPIDsForProcessName("CaldrixMonitor", pids, 4, &count, &err), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(GetAllPIDsForProcessName("CaldrixMonitor", pids, 1, &count, nullptr), -5);
    EXPECT_EQ(GetAllPIDsForProcessName("nothing", pids, 4, &count, nullptr), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(GetAllPIDsForProcessName(nullptr, pids, 4, &count, nullptr), -2);
    EXPECT_EQ(GetAllPIDsForProcessName("x", pids, 0, &count, nullptr), -2);
    // Longer than the kernel keeps: never matches.
    EXPECT_EQ(GetAllPIDsForProcessName("gnome-session-binary", pids, 4, &count, nullptr), -1);

    EXPECT_EQ(GetPIDForProcessName("CaldrixDaemon"), 102);
    EXPECT_EQ(GetPIDForProcessName("CaldrixMonitor"), -1);  // two of them
    EXPECT_EQ(GetPIDForProcessName("nothing"), -1);

    qputenv("CALDRIX_PROC_DIR", QFile::encodeName(dir.filePath("no-proc")));
    EXPECT_EQ(GetAllPIDsForProcessName("CaldrixDaemon", pids, 4, &count, &err), -3);
    EXPECT_NE(err, 0);
}

TEST_F(ProcessLookupTest, ByExecutableAndEffectiveUser) {
    EXPECT_EQ(processIDsForUserName("CaldrixMonitor", "alice"), 1);
    EXPECT_EQ(processIDsForUserName("gnome-session-binary", "alice"), 1);
    EXPECT_EQ(processIDsForUserName("gnome-session-binary", "bob"), 0);
    EXPECT_EQ(processIDsForUserName("helper", "alice"), 0);  // effective user is root
    EXPECT_EQ(processIDsForUserName("helper", "root"), 1);
}

TEST_F(ProcessLookupTest, ConsoleUsersProcesses) {
    EXPECT_EQ(processIDsForName("CaldrixMonitor"), QList<int>{-1});  // nobody at the console
    write(dir.filePath("console"), "bob\n");
    EXPECT_EQ(processIDsForName("CaldrixMonitor"), QList<int>{101});
    EXPECT_TRUE(processIDsForName("CaldrixDaemon").isEmpty());
}
