// The daemon's start: who may run it, what it publishes, where it listens.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QNetworkInterface>
#include <QTcpSocket>

#include "common/platform/Plist.h"
#include "support/Sandbox.h"
#include "support/TestPaths.h"

using cx::test::Sandbox;

namespace {

// Every path under the root with its size and modification time.
QStringList snapshot(const QString& root) {
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo fi = it.fileInfo();
        if (fi.fileName() == "daemon.out") continue;  // the harness's own capture
        out << fi.filePath() + ' ' + QString::number(fi.size()) + ' ' +
                   QString::number(fi.lastModified().toMSecsSinceEpoch());
    }
    out.sort();
    return out;
}

#define REQUIRE_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root"

}  // namespace

TEST(DaemonStart, AnotherUidGetsStatusZeroAndNothingIsWritten) {
    REQUIRE_ROOT();
    // The build tree may sit in a folder only root can enter; the other user
    // runs a copy of the program from a folder every user may enter.
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    ::chmod(QFile::encodeName(bin.path()).constData(), 0755);
    QDir().mkpath(bin.filePath("bin"));
    const QString program = bin.filePath("bin/CaldrixDaemon");
    ASSERT_TRUE(QFile::copy(cx::test::programPath("CaldrixDaemon"), program));
    ::chmod(QFile::encodeName(program).constData(), 0755);
    const QString shipped = QFileInfo(cx::test::programPath("CaldrixDaemon")).absolutePath() +
                            "/../share/caldrix/CaldrixDaemon";
    for (QDirIterator f(shipped, QDir::Files, QDirIterator::Subdirectories); f.hasNext();) {
        const QString src = f.next();
        const QString dst = bin.filePath("share/caldrix/CaldrixDaemon/" + QDir(shipped).relativeFilePath(src));
        QDir().mkpath(QFileInfo(dst).absolutePath());
        ASSERT_TRUE(QFile::copy(src, dst));
    }
    Sandbox::Options options;
    options.daemonProgram = program;
    Sandbox box(options);
    ASSERT_TRUE(box.isValid()) << box.error().toStdString();
    // Everything writable, so only the daemon's own refusal keeps it clean.
    QDirIterator it(box.root(), QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    ::chmod(QFile::encodeName(box.root()).constData(), 0777);
    while (it.hasNext()) ::chmod(QFile::encodeName(it.next()).constData(), 0777);
    const QStringList before = snapshot(box.root());
    const auto bob = box.user("bob");
    const auto status = box.runDaemonAs(bob->uid, bob->gid);
    ASSERT_TRUE(status) << "the daemon did not end";
    EXPECT_EQ(*status, 0) << box.daemonOutput().toStdString();
    EXPECT_EQ(snapshot(box.root()), before);
    EXPECT_TRUE(box.daemonOutput().isEmpty()) << box.daemonOutput().toStdString();
}

TEST(DaemonStart, PublishesItsLoopbackPortInARootOwnedPlist) {
    REQUIRE_ROOT();
    Sandbox box;
    ASSERT_TRUE(box.startDaemon()) << box.error().toStdString();
    const QString portFile = box.tablePath("TCPPortFile");
    bool ok = false;
    const QVariant content = cx::platform::Plist::readFile(portFile, &ok);
    ASSERT_TRUE(ok);
    const QVariantMap dict = content.toMap();
    EXPECT_EQ(dict.keys(), QStringList{"port"});
    EXPECT_EQ(dict.value("port").typeId(), QMetaType::LongLong);
    QFile raw(portFile);
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    EXPECT_TRUE(raw.readAll().startsWith("<?xml"));

    struct stat st{};
    ASSERT_EQ(::stat(QFile::encodeName(portFile).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    struct stat folder{};
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(portFile).absolutePath()).constData(), &folder), 0);
    EXPECT_EQ(folder.st_uid, 0u);
    EXPECT_EQ(folder.st_mode & 07777, 0755u);

    const quint16 port = box.port();
    ASSERT_NE(port, 0);
    QTcpSocket loop;
    loop.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(loop.waitForConnected(5000));
    // Any other address of the machine refuses the port.
    for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
        if (a.isLoopback() || a.isLinkLocal()) continue;
        QTcpSocket other;
        other.connectToHost(a, port);
        EXPECT_FALSE(other.waitForConnected(2000)) << a.toString().toStdString();
    }
    // The language default lands in the daemon's own preferences.
    EXPECT_EQ(cx::platform::Plist::readDictionary(box.tablePath("DeamonPreferencePath")).value("AppleLanguages"),
              QVariantList{"en"});
    // The daemon serves the connection: an identified monitor gets the profile table.
    auto monitor = box.monitor("alice", "a@example.com");
    ASSERT_TRUE(monitor);
    EXPECT_TRUE(monitor->waitFor("ResetProfileUser"));
    box.stopDaemon();
    EXPECT_FALSE(box.daemonRunning());
}
