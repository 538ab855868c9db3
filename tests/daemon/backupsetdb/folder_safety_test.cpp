// The database folder lies in the user's home while the daemon writes as root:
// links planted on the way or in the folder must never redirect a database.
#include "support/BackupSetDbFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

using namespace cx::backupsetdb;
using namespace cx::backupsetdb::test;

namespace {

class FolderSafetyTest : public BackupSetDbTest {
protected:
    void SetUp() override {
        BackupSetDbTest::SetUp();
        ASSERT_TRUE(QDir().mkpath(dir.path() + "/victim"));
        QFile f(dir.path() + "/victim/keep.txt");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep");
    }
    QStringList victimEntries() const {
        return QDir(dir.path() + "/victim").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    }
    QByteArray victimText() const {
        QFile f(dir.path() + "/victim/keep.txt");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static bool link(const QString& target, const QString& at) {
        return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()) == 0;
    }
};

TEST_F(FolderSafetyTest, PlantedLinksRefuseTheOpenAndTouchNothing) {
    struct Case {
        const char* name;
        std::function<bool(const QString& root, const QString& folder)> plant;
        const char* error;
    };
    const Case cases[] = {
        {"database folder is a link", [this](const QString& root, const QString& folder) {
             return QDir().mkpath(root) && link(dir.path() + "/victim", folder); }, "symbolic link"},
        {"a folder on the way is a link", [this](const QString& root, const QString&) {
             return QDir().mkpath(QFileInfo(root).path()) && link(dir.path() + "/victim", root); }, "symbolic link"},
        {"database file is a link", [this](const QString&, const QString& folder) {
             return QDir().mkpath(folder) && link(dir.path() + "/victim/keep.txt", folder + "/alice.tv"); }, "symbolic link"},
        {"write-ahead file is a link", [this](const QString&, const QString& folder) {
             return QDir().mkpath(folder) && link(dir.path() + "/victim/keep.txt", folder + "/alice.tv-wal"); }, "symbolic link"},
        {"clean-up journal is a link", [this](const QString&, const QString& folder) {
             return QDir().mkpath(folder) && link(dir.path() + "/victim/keep.txt", folder + "/alice_ac.tv-journal"); }, "symbolic link"},
        {"database folder is a file", [](const QString& root, const QString& folder) {
             QDir().mkpath(root);
             QFile f(folder);
             return f.open(QIODevice::WriteOnly); }, "not a folder"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString root = dir.path() + QString("/case%1/LDB").arg(++n);
        const QString folder = root + "/alice";
        ASSERT_TRUE(c.plant(root, folder));
        DataBaseControllerSettings s = settingsFor(1);
        s.newLayoutFolder = folder;
        DataBaseController ctl("alice", "prof", s);
        EXPECT_FALSE(ctl.initializeMainDataBase(true));
        EXPECT_TRUE(ctl.lastOpenError().contains(c.error)) << ctl.lastOpenError().toStdString();
        EXPECT_FALSE(ctl.qbaseq());
        EXPECT_EQ(victimEntries(), QStringList{"keep.txt"});
        EXPECT_EQ(victimText(), "keep");
    }
}

TEST_F(FolderSafetyTest, FolderSwappedForALinkAfterTheOpenDoesNotRedirectWrites) {
    auto ctl = open(1);
    const QString folder = dir.path() + "/LDB_NEW/alice";
    EXPECT_TRUE(ctl->qbaseq()->path().startsWith("/proc/self/fd/")) << ctl->qbaseq()->path().toStdString();
    ASSERT_TRUE(QDir().rename(folder, dir.path() + "/moved"));
    ASSERT_TRUE(link(dir.path() + "/victim", folder));
    ASSERT_TRUE(ctl->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
        {record("/a/b", "s")}, "prof", "Online", false, false));
    ctl->copyMainDBToCacheDB();
    ctl->recreateCleanupDB();
    ctl->recreateTempCDPDB();
    EXPECT_EQ(victimEntries(), QStringList{"keep.txt"});
    EXPECT_EQ(column(dir.path() + "/moved/alice.tv", "SELECT NAME FROM tvfile"), QStringList{"'b'"});
    EXPECT_TRUE(QFile::exists(dir.path() + "/moved/alice_previous.tv"));
}

TEST_F(FolderSafetyTest, DatabaseFolderIsTheDaemonsAndClosedToOthers) {
    const QString folder = dir.path() + "/LDB_NEW/alice";
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    auto ctl = open(1);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat(QFile::encodeName(ctl->dbPath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FolderSafetyTest, FolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
    const QString folder = dir.path() + "/LDB_NEW/alice";
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
    DataBaseController ctl("alice", "prof", settingsFor(1));
    EXPECT_FALSE(ctl.initializeMainDataBase(true));
    EXPECT_TRUE(ctl.lastOpenError().contains("uid 65534")) << ctl.lastOpenError().toStdString();
    EXPECT_TRUE(QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

}  // namespace
