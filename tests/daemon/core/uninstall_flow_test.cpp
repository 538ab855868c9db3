// The uninstall flow's helpers: the monitor's autostart entry removed with the
// user's rights and no link followed, the application folder put back from the
// trash only when it is still root's own, and the uninstall script run only
// from root's folders.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/core/UninstallFlow.h"

using cx::core::UninstallerSettings;

namespace {

constexpr uid_t kAnn = 61043;

struct stat statOf(const QString& path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

void touch(const QString& path, uid_t owner = 0, mode_t mode = 0644) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
    f.close();
    ::chown(QFile::encodeName(path).constData(), owner, owner);
    ::chmod(QFile::encodeName(path).constData(), mode);
}

// Every folder from `from` down to `path` made and given to `owner`.
void mkdirsOwned(const QString& from, const QString& path, uid_t owner) {
    QDir().mkpath(path);
    for (QString at = path; at.startsWith(from) && at != from; at = QFileInfo(at).path()) {
        ::chown(QFile::encodeName(at).constData(), owner, owner);
        ::chmod(QFile::encodeName(at).constData(), 0755);
    }
}

class UninstallFlow : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
        ASSERT_TRUE(dir.isValid());
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        home = dir.filePath("home/ann");
        QDir().mkpath(home);
        ::chmod(QFile::encodeName(dir.filePath("home")).constData(), 0755);
        mkdirsOwned(dir.filePath("home"), home, kAnn);
        QFile f(dir.filePath("passwd"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("ann:x:%1:%1::%2:/bin/sh\n").arg(kAnn).arg(home).toUtf8());
        f.close();
        qputenv("CALDRIX_PASSWD_FILE", dir.filePath("passwd").toUtf8());
        s.consoleUser = "ann";
        s.monitorName = "CaldrixMonitor";
        s.installFolder = dir.filePath("opt/caldrix");
        s.supportFolder = dir.filePath("lib");
        QDir().mkpath(dir.filePath("opt"));
    }
    void TearDown() override { qunsetenv("CALDRIX_PASSWD_FILE"); }

    QTemporaryDir dir;
    QString home;
    UninstallerSettings s;
};

}  // namespace

TEST_F(UninstallFlow, TheMonitorsAutostartEntryGoesAndNothingElse) {
    const QString autostart = home + "/.config/autostart";
    mkdirsOwned(home, autostart, kAnn);
    touch(autostart + "/CaldrixMonitor.desktop", kAnn);
    touch(autostart + "/Other.desktop", kAnn);
    EXPECT_TRUE(cx::core::removeCaldrixMonitorFromLoginItems(s));
    EXPECT_FALSE(QFile::exists(autostart + "/CaldrixMonitor.desktop"));
    EXPECT_TRUE(QFile::exists(autostart + "/Other.desktop"));
    EXPECT_FALSE(cx::core::removeCaldrixMonitorFromLoginItems(s));  // nothing left to remove

    // A link of that name is removed itself; what it points to stays.
    const QString target = dir.filePath("root-file");
    touch(target);
    ASSERT_TRUE(QFile::link(target, autostart + "/CaldrixMonitor.desktop"));
    EXPECT_TRUE(cx::core::removeCaldrixMonitorFromLoginItems(s));
    EXPECT_TRUE(QFile::exists(target));

    // An autostart folder that is a link towards root's folder is not entered.
    const QString rootFolder = dir.filePath("root-autostart");
    touch(rootFolder + "/CaldrixMonitor.desktop");
    QDir(autostart).removeRecursively();
    ASSERT_TRUE(QFile::link(rootFolder, autostart));
    EXPECT_FALSE(cx::core::removeCaldrixMonitorFromLoginItems(s));
    EXPECT_TRUE(QFile::exists(rootFolder + "/CaldrixMonitor.desktop"));

    // Without a monitor name nothing matches.
    s.monitorName.clear();
    EXPECT_FALSE(cx::core::removeCaldrixMonitorFromLoginItems(s));
}

TEST_F(UninstallFlow, OnlyRootsOwnFolderGoesBackFromTheTrash) {
    const QString trash = home + "/.local/share/Trash/files";
    const QString info = home + "/.local/share/Trash/info";
    mkdirsOwned(home, trash, kAnn);
    mkdirsOwned(home, info, kAnn);
    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
        bool targetExists;
        bool back;
    } cases[] = {
        {"root's own", 0, 0755, false, true},
        {"the user's", kAnn, 0755, false, false},
        {"writable by the group", 0, 0775, false, false},
        {"a folder in place already", 0, 0755, true, false},
    };
    for (const Case& c : cases) {
        QDir(s.installFolder).removeRecursively();
        QDir(trash + "/caldrix").removeRecursively();
        touch(trash + "/caldrix/CaldrixDaemon", c.owner, 0755);
        ::chown(QFile::encodeName(trash + "/caldrix").constData(), c.owner, c.owner);
        ::chmod(QFile::encodeName(trash + "/caldrix").constData(), c.mode);
        touch(info + "/caldrix.trashinfo", kAnn);
        if (c.targetExists) QDir().mkpath(s.installFolder);
        QString why;
        EXPECT_EQ(cx::core::putBackupAppToApplicationFolder(s, &why), c.back) << c.name;
        EXPECT_EQ(QFile::exists(s.installFolder + "/CaldrixDaemon"), c.back) << c.name;
        EXPECT_EQ(QFile::exists(trash + "/caldrix"), !c.back) << c.name;
        EXPECT_EQ(QFile::exists(info + "/caldrix.trashinfo"), !c.back) << c.name;
        if (!c.back) EXPECT_FALSE(why.isEmpty()) << c.name;
    }

    // A trash that is a link is not followed.
    QDir(s.installFolder).removeRecursively();
    const QString elsewhere = dir.filePath("elsewhere");
    touch(elsewhere + "/caldrix/CaldrixDaemon", 0, 0755);
    QDir(trash).removeRecursively();
    ASSERT_TRUE(QFile::link(elsewhere, trash));
    EXPECT_FALSE(cx::core::putBackupAppToApplicationFolder(s));
    EXPECT_TRUE(QFile::exists(elsewhere + "/caldrix/CaldrixDaemon"));
}

TEST(UninstallScript, RunsOnlyFromRootsFoldersAndThenEndsTheFlow) {
    if (::geteuid() != 0) GTEST_SKIP() << "the trust checks need root-owned folders";
    // Below root's home: every folder above is root's and closed to others (unlike /tmp).
    QTemporaryDir dir(QDir::homePath() + "/cx-uninstall-XXXXXX");
    ASSERT_TRUE(dir.isValid());
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    const QString script = dir.filePath("res/CxAppUninstaller.sh");
    touch(script, 0, 0755);
    ::chmod(QFile::encodeName(dir.filePath("res")).constData(), 0755);
    UninstallerSettings s;
    s.supportFolder = dir.filePath("support");
    touch(s.supportFolder + "/tempUninstallFile.txt");

    QStringList ran;
    auto run = [&](const QString& program, const QStringList& args) {
        ran << program + " " + args.join(' ');
        return 0;
    };
    EXPECT_TRUE(cx::core::executeUninstallerScript(s, script, false, run));
    EXPECT_EQ(ran, QStringList{script + " "});  // the script itself, no shell, no arguments
    EXPECT_TRUE(QFile::exists(s.supportFolder));
    EXPECT_TRUE(cx::core::executeUninstallerScript(s, script, true, run));
    EXPECT_FALSE(QFile::exists(s.supportFolder));  // a clean uninstall removes the support folder

    // Writable by others, a folder above writable by others, or no script: not run.
    ran.clear();
    ::chmod(QFile::encodeName(script).constData(), 0775);
    EXPECT_FALSE(cx::core::executeUninstallerScript(s, script, false, run));
    ::chmod(QFile::encodeName(script).constData(), 0755);
    ::chmod(QFile::encodeName(dir.filePath("res")).constData(), 0777);
    EXPECT_FALSE(cx::core::executeUninstallerScript(s, script, false, run));
    EXPECT_FALSE(cx::core::executeUninstallerScript(s, QString(), false, run));
    EXPECT_TRUE(ran.isEmpty());

    // The real runner waits for the script and gets its exit status.
    EXPECT_EQ(cx::core::runAndWait("/bin/sh", {"-c", "exit 3"}), 3);
    EXPECT_EQ(cx::core::runAndWait(dir.filePath("absent"), {}), -1);
}
