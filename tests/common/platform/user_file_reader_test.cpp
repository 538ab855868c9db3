// Files in users' homes that root reads: a pipe, a link to a device or to a
// file of someone else, a huge file or a folder in their place is refused at
// once; the identity a read takes on stays on the reading thread.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/platform/FsIdentity.h"
#include "common/platform/Plist.h"
#include "common/platform/UserFileReader.h"

using cx::platform::readUserFile;

namespace {

constexpr uid_t kUid = 61301;

class UserFileReader : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        ::chmod(QFile::encodeName(tmp.path()).constData(), 0755);
        passwd = tmp.filePath("passwd");
        QFile f(passwd);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("carol:x:%1:%1::%2:/bin/sh\n").arg(kUid).arg(tmp.path()).toUtf8());
        f.close();
        saved = qgetenv("CALDRIX_PASSWD_FILE");
        qputenv("CALDRIX_PASSWD_FILE", QFile::encodeName(passwd));
    }
    void TearDown() override {
        if (saved.isNull()) qunsetenv("CALDRIX_PASSWD_FILE");
        else qputenv("CALDRIX_PASSWD_FILE", saved);
    }
    QString write(const QString& name, const QByteArray& bytes, mode_t mode = 0644) {
        const QString p = tmp.filePath(name);
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        ::chmod(QFile::encodeName(p).constData(), mode);
        return p;
    }
    QTemporaryDir tmp;
    QString passwd;
    QByteArray saved;
};

}  // namespace

TEST_F(UserFileReader, OnlyABoundedRegularFileIsReadAndNothingWaits) {
    const QString plist = tmp.filePath("set.plist");
    ASSERT_TRUE(cx::platform::Plist::writeFile(plist, QVariantList{"/home/x/a"}));
    const QString fifo = tmp.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    ASSERT_TRUE(QFile::link("/dev/zero", tmp.filePath("zero")));
    ASSERT_TRUE(QFile::link(plist, tmp.filePath("link-to-plist")));
    const QString sparse = tmp.filePath("sparse");
    {
        const int fd = ::open(QFile::encodeName(sparse).constData(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, qint64(1) << 30), 0);
        ::close(fd);
    }
    write("just-over", QByteArray(cx::platform::kUserFileMaxBytes + 1, 'x'));
    QDir().mkpath(tmp.filePath("folder"));

    const struct {
        const char* name;
        bool ok, missing;
    } cases[] = {
        {"set.plist", true, false}, {"fifo", false, false},      {"zero", false, false},
        {"link-to-plist", false, false}, {"sparse", false, false}, {"just-over", false, false},
        {"folder", false, false},   {"absent", false, true},
    };
    for (const auto& c : cases) {
        for (const QString& user : {QString(), QStringLiteral("carol")}) {
            QElapsedTimer t;
            t.start();
            const auto r = readUserFile(tmp.filePath(c.name), user);
            EXPECT_EQ(r.ok, c.ok) << c.name << " " << user.toStdString() << " " << r.why.toStdString();
            EXPECT_EQ(r.missing, c.missing) << c.name;
            EXPECT_EQ(r.why.isEmpty(), c.ok) << c.name;
            if (!c.ok) EXPECT_TRUE(r.bytes.isEmpty()) << c.name;
        }
    }
    bool ok = false;
    EXPECT_EQ(cx::platform::readUserPlist(plist, "carol", &ok).toList(), QVariantList{"/home/x/a"});
    EXPECT_TRUE(ok);
    QString why;
    cx::platform::readUserPlist(tmp.filePath("fifo"), "carol", &ok, &why);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(why.isEmpty());
}

// Read as the user: a file only root may read is refused, an unknown user reads
// nothing, and the identity never leaks to another thread or outlives the read.
TEST_F(UserFileReader, ReadsWithTheUsersRightsOnTheReadingThreadOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const QString rootOnly = write("root-only", "secret", 0600);
    const QString users = write("users", "mine", 0600);
    ASSERT_EQ(::chown(QFile::encodeName(users).constData(), kUid, kUid), 0);

    EXPECT_FALSE(readUserFile(rootOnly, "carol").ok);
    EXPECT_EQ(readUserFile(users, "carol").bytes, "mine");
    EXPECT_FALSE(readUserFile(users, "no-such-user").ok);
    EXPECT_EQ(readUserFile(rootOnly, QString()).bytes, "secret");  // the caller's own rights
    EXPECT_EQ(readUserFile(rootOnly, "carol").bytes, QByteArray());

    // While one thread holds the user's identity, another keeps root's.
    const auto id = cx::platform::fsIdentityOf("carol");
    ASSERT_TRUE(id);
    const int groupsBefore = ::getgroups(0, nullptr);
    std::atomic<int> stage{0};
    bool otherReadRootOnly = false, heldReadRootOnly = true;
    std::thread holder([&] {
        cx::platform::ScopedThreadFsIdentity as(&*id);
        EXPECT_FALSE(as.failed());
        const int fd = ::open(QFile::encodeName(rootOnly).constData(), O_RDONLY | O_CLOEXEC);
        heldReadRootOnly = fd >= 0;
        if (fd >= 0) ::close(fd);
        stage = 1;
        while (stage.load() != 2) std::this_thread::yield();
    });
    while (stage.load() != 1) std::this_thread::yield();
    const int fd = ::open(QFile::encodeName(rootOnly).constData(), O_RDONLY | O_CLOEXEC);
    otherReadRootOnly = fd >= 0;
    if (fd >= 0) ::close(fd);
    stage = 2;
    holder.join();
    EXPECT_FALSE(heldReadRootOnly);
    EXPECT_TRUE(otherReadRootOnly);
    EXPECT_EQ(::getgroups(0, nullptr), groupsBefore);
}

// Root writes a user's plist with the user's rights: into the user's own folder
// the file is the user's; through a folder link to a root-only place nothing
// lands there; an unknown user writes nothing.
TEST_F(UserFileReader, WritesAPlistAsTheUserAndNeverThroughAPlantedFolderLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on another identity";
    const QString home = tmp.filePath("home");
    ASSERT_TRUE(QDir().mkpath(home));
    ASSERT_EQ(::chown(QFile::encodeName(home).constData(), kUid, kUid), 0);
    const QVariantMap value{{QStringLiteral("FILE_INDEX_FOR_DEDUP_USER"), QStringLiteral("7")}};

    const QString own = home + "/Library/state.plist";
    ASSERT_TRUE(cx::platform::writeUserPlist(own, "carol", value, 0644));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(own).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, kUid);
    ASSERT_EQ(::stat(QFile::encodeName(home + "/Library").constData(), &st), 0);
    EXPECT_EQ(st.st_uid, kUid) << "the folder made on the way is the user's too";
    bool ok = false;
    EXPECT_EQ(cx::platform::readUserPlist(own, "carol", &ok).toMap(), value);

    const QString rootOnly = tmp.filePath("rootonly");
    ASSERT_TRUE(QDir().mkpath(rootOnly));
    ::chmod(QFile::encodeName(rootOnly).constData(), 0700);
    ASSERT_EQ(::symlink(QFile::encodeName(rootOnly).constData(), QFile::encodeName(home + "/planted").constData()), 0);
    EXPECT_FALSE(cx::platform::writeUserPlist(home + "/planted/state.plist", "carol", value, 0644));
    EXPECT_TRUE(QDir(rootOnly).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());

    EXPECT_FALSE(cx::platform::writeUserPlist(home + "/other.plist", "nobody-known", value, 0644));
    EXPECT_FALSE(QFileInfo::exists(home + "/other.plist"));
}
