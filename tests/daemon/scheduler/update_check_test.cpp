// The update tick: which request files count, when a silent installation
// waits, the package checksum, and the installer's arguments.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "common/platform/Plist.h"
#include "daemon/scheduler/UpdateCheck.h"

using cx::platform::Plist;
using cx::scheduler::UpdateCheck;
using Outcome = cx::scheduler::UpdateCheck::Outcome;

namespace {

class Update : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the request must be root's";
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        root = dir.path() + "/root";
        programs = dir.path() + "/programs";
        QDir().mkpath(root);
        QDir().mkpath(programs);
        writeFile(programs + "/installApp", "#!/bin/sh\n", 0755);
        writeFile(programs + "/launchApp", "#!/bin/sh\n", 0755);
        writeFile(root + "/Caldrix", "package bytes", 0644);
        prefs = root + "/DaemonPreferences.plist";
        setChecksum(QCryptographicHash::hash("package bytes", QCryptographicHash::Sha256).toHex());
        host.rootFolder = root;
        host.programFolder = programs;
        host.daemonPreferences = prefs;
        host.applicationName = "Caldrix";
        host.applicationFullName = "Caldrix Backup";
        host.isApplicationRunning = [this] { return appRunning; };
        host.isAnyBackupOrRestoreRunning = [this] { return backupRunning; };
        host.startDetached = [this](const QString& p, const QStringList& a) {
            started << (QStringList{p} + a);
            return startWorks;
        };
        host.sendUpdateProgress = [this] { ++notices; };
        host.afterUpdateCheck = [this] { ++beats; };
    }
    static void writeFile(const QString& path, const QByteArray& text, int mode) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        f.close();
        ::chmod(QFile::encodeName(path).constData(), mode);
    }
    void setChecksum(const QByteArray& hex) { ASSERT_TRUE(Plist::writeFile(prefs, QVariantMap{{"UpdatePackageSHA256", QString::fromLatin1(hex)}})); }
    void request(const QString& type) { ASSERT_TRUE(Plist::writeFile(requestPath(), QVariantMap{{"InstallType", type}})); }
    QString requestPath() const { return root + "/checkfile.plist"; }

    QTemporaryDir dir;
    QString root, programs, prefs;
    cx::scheduler::UpdateCheckHost host;
    bool appRunning = false, backupRunning = false, startWorks = true;
    QList<QStringList> started;
    int notices = 0, beats = 0;
};

TEST_F(Update, NoRequestStillRunsTheRestOfTheBeat) {
    EXPECT_EQ(UpdateCheck(host).checkForUpdate(), Outcome::NoRequest);
    EXPECT_EQ(beats, 1);
    EXPECT_TRUE(started.isEmpty());
}

TEST_F(Update, SilentRequestWaitsForTheApplicationAndBackupsThenStartsTheInstaller) {
    request("SilentInstall");
    appRunning = true;
    EXPECT_EQ(UpdateCheck(host).checkForUpdate(), Outcome::Waiting);
    appRunning = false;
    backupRunning = true;
    EXPECT_EQ(UpdateCheck(host).checkForUpdate(), Outcome::Waiting);
    EXPECT_TRUE(QFile::exists(requestPath()));
    EXPECT_TRUE(started.isEmpty());
    backupRunning = false;
    EXPECT_EQ(UpdateCheck(host).checkForUpdate(), Outcome::Started);
    ASSERT_EQ(started.size(), 2);
    EXPECT_EQ(started[0], (QStringList{programs + "/launchApp", root, "Caldrix Backup"}));
    EXPECT_EQ(started[1], (QStringList{programs + "/installApp", root, "CaldrixBackup", "Caldrix"}));
    EXPECT_EQ(notices, 1);
    EXPECT_FALSE(QFile::exists(requestPath()));
    QFile flag(root + "/autoLaunchCheckfile.txt");
    ASSERT_TRUE(flag.open(QIODevice::ReadOnly));
    EXPECT_EQ(flag.readAll(), "0");
}

TEST_F(Update, OtherRequestsStartAtOnceWithoutTheCleaner) {
    request("Normal");
    appRunning = backupRunning = true;
    EXPECT_EQ(UpdateCheck(host).checkForUpdate(), Outcome::Started);
    ASSERT_EQ(started.size(), 1);
    EXPECT_EQ(started[0].first(), programs + "/installApp");
    EXPECT_EQ(notices, 0);
}

TEST_F(Update, RequestsOthersCouldWriteAreIgnored) {
    struct Case {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"owned by a user", [&] { request("Normal"); ::chown(QFile::encodeName(requestPath()).constData(), 61001, 61001); }},
        {"writable by others", [&] { request("Normal"); ::chmod(QFile::encodeName(requestPath()).constData(), 0666); }},
        {"a link", [&] {
             Plist::writeFile(dir.path() + "/elsewhere.plist", QVariantMap{{"InstallType", "Normal"}});
             QFile::link(dir.path() + "/elsewhere.plist", requestPath());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(requestPath());
        c.make();
        EXPECT_EQ(UpdateCheck(host).checkForUpdate(), Outcome::Refused);
        EXPECT_TRUE(started.isEmpty());
    }
}

TEST_F(Update, APackageWithoutItsChecksumIsNotInstalled) {
    struct Case {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"another checksum", [&] { setChecksum(QByteArray(64, 'a')); }},
        {"no checksum", [&] { Plist::writeFile(prefs, QVariantMap{}); }},
        {"preferences others may write", [&] { ::chmod(QFile::encodeName(prefs).constData(), 0666); }},
        {"no package", [&] { QFile::remove(root + "/Caldrix"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        request("Normal");
        EXPECT_EQ(UpdateCheck(host).checkForUpdate(), Outcome::NotVerified);
        EXPECT_TRUE(started.isEmpty());
        SetUp();
    }
}

TEST_F(Update, TheRequestStaysWhenTheInstallerCannotStart) {
    request("Normal");
    startWorks = false;
    EXPECT_EQ(UpdateCheck(host).checkForUpdate(), Outcome::StartFailed);
    EXPECT_TRUE(QFile::exists(requestPath()));
    // An installer others may change is never run.
    startWorks = true;
    started.clear();
    ::chmod(QFile::encodeName(programs + "/installApp").constData(), 0777);
    EXPECT_EQ(UpdateCheck(host).checkForUpdate(), Outcome::StartFailed);
    EXPECT_TRUE(started.isEmpty());
}

TEST_F(Update, ASetupNameComesFromTheRequestForOtherApplicationNames) {
    host.applicationName = "Other";
    writeFile(root + "/OtherSetup", "package bytes", 0644);
    ASSERT_TRUE(Plist::writeFile(requestPath(), QVariantMap{{"InstallType", "Normal"}, {"SetupName", "OtherSetup"}}));
    EXPECT_EQ(UpdateCheck(host).checkForUpdate(), Outcome::Started);
    EXPECT_EQ(started.last().last(), "OtherSetup");
    // A name that is a path is not a package of the root folder.
    ASSERT_TRUE(Plist::writeFile(requestPath(), QVariantMap{{"InstallType", "Normal"}, {"SetupName", "../root/Caldrix"}}));
    EXPECT_EQ(UpdateCheck(host).checkForUpdate(), Outcome::NotVerified);
}

}  // namespace
