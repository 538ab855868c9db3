// The update tick through the real daemon (30 times as fast): request files a
// user owns or that are links are ignored; a root-owned silent request waits
// while a backup runs and then starts the shipped installer, which records
// its arguments.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include "common/platform/Plist.h"
#include "support/Sandbox.h"
#include "support/StandInAccount.h"
#include "support/TestPaths.h"

using cx::platform::Plist;
using cx::test::Sandbox;

namespace {

constexpr char kUser[] = "ann";

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

template <class F>
bool waitUntil(F&& done, int ms = 60000) {
    for (int i = 0; i < ms / 50; ++i) {
        if (done()) return true;
        ::usleep(50000);
    }
    return done();
}

class UpdateRequest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
        qputenv("CALDRIX_CLOCK_DIVISOR", "30");
        box = std::make_unique<Sandbox>();
        ASSERT_TRUE(box->isValid()) << box->error().toStdString();
        account.user = kUser;
        account.profile = "alice";
        account.faultRules = {"1 stall"};
        QString why;
        ASSERT_TRUE(account.install(*box, &why)) << why.toStdString();
        // The shipped installer: a recorder in the program folder.
        installer = box->resourceDir() + "/installApp";
        QFile::remove(installer);
        ASSERT_TRUE(QFile::copy(cx::test::sourceDir() + "/tests/support/record-installer.sh", installer));
        ::chmod(QFile::encodeName(installer).constData(), 0755);
        arguments = box->resourceDir() + "/installer-arguments.txt";
        root = box->tablePath("ApplicationRootFolderPath");
        QDir().mkpath(root);
        ::chmod(QFile::encodeName(root).constData(), 0755);
        // The package and its checksum in the root-owned preferences.
        QFile package(root + "/Caldrix");
        ASSERT_TRUE(package.open(QIODevice::WriteOnly));
        package.write("the new version");
        package.close();
        const QString prefs = box->tablePath("DeamonPreferencePath");
        QVariantMap p = Plist::readDictionary(prefs);
        p.insert("UpdatePackageSHA256",
                 QString::fromLatin1(QCryptographicHash::hash("the new version", QCryptographicHash::Sha256).toHex()));
        ASSERT_TRUE(Plist::writeFile(prefs, p, cx::platform::PlistFormat::Xml, 0644));
    }
    void TearDown() override { qunsetenv("CALDRIX_CLOCK_DIVISOR"); }
    QString request() const { return root + "/checkfile.plist"; }
    void writeRequest(const QString& path) const {
        ASSERT_TRUE(Plist::writeFile(path, QVariantMap{{"InstallType", "SilentInstall"}}, cx::platform::PlistFormat::Xml, 0644));
    }
    // Waits for `n` more "ignored" lines of the daemon trace.
    bool ignoredTimes(int n) const {
        return waitUntil([&] { return box->daemonTrace().count("Update request " + request() + " ignored") >= n; }, 30000);
    }

    std::unique_ptr<Sandbox> box;
    cx::test::StandInAccount account;
    QString installer, arguments, root;
};

TEST_F(UpdateRequest, OnlyARootOwnedRequestStartsTheInstallerAfterTheRunningBackup) {
    const auto alice = *box->user("alice");
    // A request alice wrote.
    writeRequest(request());
    ::chown(QFile::encodeName(request()).constData(), alice.uid, alice.gid);
    ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
    ASSERT_TRUE(ignoredTimes(1)) << box->daemonTrace().right(2000).toStdString();
    EXPECT_FALSE(QFile::exists(arguments));
    // A link to a root-owned request elsewhere.
    QFile::remove(request());
    writeRequest(box->path("elsewhere.plist"));
    ASSERT_TRUE(QFile::link(box->path("elsewhere.plist"), request()));
    const int before = int(box->daemonTrace().count("Update request " + request() + " ignored"));
    ASSERT_TRUE(ignoredTimes(before + 1));
    EXPECT_FALSE(QFile::exists(arguments));
    QFile::remove(request());

    // A backup runs (its engine waits until stopped): the silent request waits.
    auto app = box->application("alice", kUser, "alice");
    ASSERT_TRUE(app);
    const QJsonObject backup{{"actionType", 0},      {"operationStartType", 0},    {"userName", kUser},
                             {"profileName", "alice"}, {"operationType", 0},       {"operationDetailedType", 0},
                             {"serverType", 0}};
    ASSERT_TRUE(app->send("clientCoreOperation", backup));
    ASSERT_TRUE(waitUntil([&] { return readAll(account.runLog).contains("run\t"); })) << "the backup did not start";
    writeRequest(request());
    // Several ticks pass (one a second here) without an installation.
    ::usleep(3000000);
    EXPECT_FALSE(QFile::exists(arguments));
    EXPECT_TRUE(QFile::exists(request()));

    QJsonObject stop = backup;
    stop["actionType"] = 3;
    ASSERT_TRUE(app->send("clientCoreOperation", stop));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(arguments); })) << box->daemonTrace().right(3000).toStdString();
    EXPECT_EQ(QString::fromUtf8(readAll(arguments)).split('\n', Qt::SkipEmptyParts),
              (QStringList{root, "CaldrixBackup", "Caldrix"}));
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(request()); }));
}

}  // namespace
