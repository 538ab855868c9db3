// Start-up clean-ups that root runs in folders a user controls, raced by a
// loop that swaps a link to a root-owned target in at the checked names: the
// target keeps its owner, mode and contents, and nothing outside is removed.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/platform/Plist.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/UserDS.h"
#include "daemon/foundation/TvLocalizedString.h"

namespace {

constexpr uid_t kUid = 61001;
constexpr int kRounds = 2000;

QByteArray native(const QString& p) { return QFile::encodeName(p); }

// A link goes as a link; a folder with everything in it.
void removeEntry(const QString& p) {
    if (QFileInfo(p).isSymLink() || !QFileInfo(p).isDir()) QFile::remove(p);
    else QDir(p).removeRecursively();
}

// Swaps two names back and forth until stopped.
class Swapper {
public:
    Swapper(QList<std::pair<QByteArray, QByteArray>> pairs) : pairs_(std::move(pairs)) {
        thread_ = std::thread([this] {
            while (!stop_.load(std::memory_order_relaxed))
                for (const auto& [a, b] : pairs_) ::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE);
        });
    }
    ~Swapper() {
        stop_ = true;
        thread_.join();
    }

private:
    QList<std::pair<QByteArray, QByteArray>> pairs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class StartupCleanupRace : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "handing folders to another user needs root";
        ASSERT_TRUE(dir.isValid());
        const QString res = dir.filePath("res");
        ASSERT_TRUE(QDir().mkpath(res));
        home = dir.filePath("home/ann");
        ASSERT_TRUE(QDir().mkpath(home + "/.local/share"));
        ASSERT_TRUE(cx::platform::Plist::writeFile(
            res + "/Localizable.plist",
            QVariantMap{{"ApplicationSupportFolderPath", ".local/share/caldrix"},
                        {"ThumbFolderPath", dir.filePath("var/%@/Thumbnails")},
                        {"DaemonTraceFilePath", dir.filePath("log/DaemonTrace.log")}}));
        const QString passwd = dir.filePath("passwd");
        QFile f(passwd);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("ann:x:%1:%1::%2:/bin/sh\n").arg(kUid).arg(home).toUtf8());
        f.close();
        qputenv("CALDRIX_RESOURCE_DIR", res.toUtf8());
        qputenv("CALDRIX_PASSWD_FILE", passwd.toUtf8());
        cx::foundation::resetLocalizedStringCache();

        // The root-owned target every planted link points to.
        outside = dir.filePath("outside");
        ASSERT_TRUE(QDir().mkpath(outside));
        ASSERT_EQ(::chmod(native(outside).constData(), 0700), 0);
        for (const char* name : {"/secret", "/keep"}) {
            QFile s(outside + name);
            ASSERT_TRUE(s.open(QIODevice::WriteOnly));
            s.write("root's own");
            s.close();
            ASSERT_EQ(::chmod(native(outside + name).constData(), 0600), 0);
        }
    }
    void TearDown() override {
        qunsetenv("CALDRIX_RESOURCE_DIR");
        qunsetenv("CALDRIX_PASSWD_FILE");
        cx::foundation::resetLocalizedStringCache();
    }
    // The target's owner, mode and contents as they were made.
    ::testing::AssertionResult targetUntouched() const {
        struct stat st {};
        if (::lstat(native(outside).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
            (st.st_mode & 07777) != 0700)
            return ::testing::AssertionFailure() << "the target folder changed (mode " << std::oct << st.st_mode
                                                 << ", owner " << std::dec << st.st_uid << ")";
        for (const char* name : {"/secret", "/keep"}) {
            QFile s(outside + name);
            if (::lstat(native(outside + name).constData(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 07777) != 0600 ||
                !s.open(QIODevice::ReadOnly) || s.readAll() != "root's own")
                return ::testing::AssertionFailure() << outside.toStdString() << name << " changed or is gone";
        }
        return ::testing::AssertionSuccess();
    }

    QTemporaryDir dir;
    QString home;
    QString outside;
    UserDS registry;
};

}  // namespace

TEST_F(StartupCleanupRace, HandingTheSupportFolderToItsUserNeverReachesWhatASwappedLinkNames) {
    CaldrixDaemonController controller(&registry);
    controller.console().setHomeDirProfile({{home, "ann"}});
    const QString support = home + "/.local/share/caldrix";
    ASSERT_TRUE(QDir().mkpath(support + "/sub"));
    {
        QFile f(support + "/sub/file");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ASSERT_EQ(::symlink(native(outside).constData(), native(home + "/.local/share/alt").constData()), 0);
    ASSERT_EQ(::symlink(native(outside).constData(), native(support + "/subalt").constData()), 0);
    // Held through every swap: each round starts with the real folder root's again.
    const int realFd = ::open(native(support).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(realFd, 0);

    Swapper swapper({{native(support), native(home + "/.local/share/alt")},
                     {native(support + "/sub"), native(support + "/subalt")}});
    int handed = 0;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(::fchown(realFd, 0, 0), 0);
        ASSERT_EQ(::fchmod(realFd, 0700), 0);
        controller.handlePermissionIssue();
        struct stat st {};
        if (::fstat(realFd, &st) == 0 && st.st_uid == kUid) ++handed;
        ASSERT_TRUE(targetUntouched()) << "round " << round;
    }
    ::close(realFd);
    // The folder itself was handed over whenever it was in place.
    EXPECT_GT(handed, 0);
}

TEST_F(StartupCleanupRace, RemovingThumbnailFoldersNeverLeavesTheFolderThroughASwappedLink) {
    CaldrixDaemonController controller(&registry);
    controller.account().lastLoginDetails = QVariantMap{{"Username", "acct"}};
    const QString thumbs = dir.filePath("var/acct/Thumbnails");
    ASSERT_TRUE(QDir().mkpath(thumbs));
    int removed = 0;
    for (int round = 0; round < kRounds; ++round) {
        // A fresh folder each round, with a link to the target beside it and inside it.
        const QString t = thumbs + "/Thumbs_1";
        ASSERT_TRUE(QDir().mkpath(t + "/d"));
        {
            QFile f(t + "/d/file");
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        ASSERT_EQ(::symlink(native(outside).constData(), native(thumbs + "/alt").constData()), 0);
        ASSERT_EQ(::symlink(native(outside).constData(), native(t + "/dalt").constData()), 0);
        {
            Swapper swapper({{native(t), native(thumbs + "/alt")}, {native(t + "/d"), native(t + "/dalt")}});
            controller.deleteTempFolders();
        }
        if (!QFileInfo::exists(t) && !QFileInfo(t).isSymLink()) ++removed;
        ASSERT_TRUE(targetUntouched()) << "round " << round;
        removeEntry(t);
        removeEntry(thumbs + "/alt");
    }
    EXPECT_GT(removed, 0);
}

TEST_F(StartupCleanupRace, ThumbnailFoldersGoAndOtherEntriesStay) {
    CaldrixDaemonController controller(&registry);
    controller.account().lastLoginDetails = QVariantMap{{"Username", "acct"}};
    const QString thumbs = dir.filePath("var/acct/Thumbnails");
    ASSERT_TRUE(QDir().mkpath(thumbs + "/Thumbs_a/deep/er"));
    ASSERT_TRUE(QDir().mkpath(thumbs + "/Other"));
    {
        QFile f(thumbs + "/Thumbs_file");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        QFile g(thumbs + "/Thumbs_a/deep/er/x");
        ASSERT_TRUE(g.open(QIODevice::WriteOnly));
    }
    ASSERT_EQ(::symlink(native(outside).constData(), native(thumbs + "/Thumbs_link").constData()), 0);
    ASSERT_EQ(::symlink(native(outside).constData(), native(thumbs + "/Thumbs_a/deep/link").constData()), 0);
    controller.deleteTempFolders();
    EXPECT_EQ(QDir(thumbs).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), QStringList{"Other"});
    EXPECT_TRUE(targetUntouched());
}
